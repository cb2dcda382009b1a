// libFuzzer target for the image writers' inputs: the tool's conversion of
// library lines into rows and every writer (PNG, TIFF, PNM, JPEG, PDF, each
// compression and a quality), with odd widths, every depth, and line counts
// the input chooses. The first bytes choose the pixel type, preview, format
// and compression, width and height; the rest are the
// library's lines (missing bytes count as 0). Writers go to a temporary file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "output/image_format.h"
#include "output/image_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5)
        return 0;
    const int32_t pixelType = int32_t(data[0] % 10); // 9 is no pixel type
    const bool preview = data[0] & 0x80;
    static const pmtool::FileFormat kFormats[] = {pmtool::FileFormat::Png, pmtool::FileFormat::Tiff,
                                                  pmtool::FileFormat::Pnm, pmtool::FileFormat::Jpeg,
                                                  pmtool::FileFormat::Pdf};
    static const pmtool::Compression kCompressions[] = {
        pmtool::Compression::Default, pmtool::Compression::None, pmtool::Compression::Lzw,
        pmtool::Compression::Deflate, pmtool::Compression::G4,   pmtool::Compression::Jpeg};
    const pmtool::FileFormat format = kFormats[data[1] % 5];
    pmtool::WriterOptions options;
    options.compression = kCompressions[(data[1] / 5) % 6];
    options.quality = 1 + (data[1] / 30) % 100;
    const uint32_t width = 1 + uint32_t(data[2] | ((data[3] & 0x03) << 8)); // 1 to 1024
    const uint32_t height = 1 + uint32_t(data[4] % 16);
    const uint8_t* lines = data + 5;
    const size_t linesSize = size - 5;

    pmtool::ImageInfo info;
    info.width = width;
    info.height = height;
    info.dpiX = info.dpiY = 300;
    if (!pmtool::RowFormatFor(pixelType, preview, &info.row))
        return 0;
    info.paletteSize = pmtool::PaletteFor(pixelType, info.palette);
    std::string why;
    if (!pmtool::CheckWriterOptions(format, info.row, options, &why))
        return 0;

    const size_t lineBytes = pmtool::LineBytesNeeded(pixelType, preview, width);
    std::vector<uint8_t> line(lineBytes);
    std::vector<uint8_t> row(pmtool::RowBytes(info.row, width));
    std::FILE* file = std::tmpfile();
    if (!file)
        return 0;
    {
        std::unique_ptr<pmtool::ImageWriter> writer = pmtool::MakeWriter(format, file, options);
        if (writer && writer->BeginImage(info)) {
            for (uint32_t y = 0; y < height; ++y) {
                for (size_t i = 0; i < lineBytes; ++i) {
                    const size_t at = size_t(y) * lineBytes + i;
                    line[i] = at < linesSize ? lines[at] : 0;
                }
                pmtool::LineToRow(pixelType, preview, line.data(), width, row.data());
                if (!writer->WriteRow(row.data()))
                    break;
            }
            writer->EndImage();
            writer->Finish();
        }
    }
    std::fclose(file);
    return 0;
}
