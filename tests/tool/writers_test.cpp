// The JPEG and PDF writers, TIFF's compressions, the byte sinks and the
// 8-bit reduction, each read back with its own library (libjpeg, libtiff,
// poppler's pdfinfo and pdfimages); the tool's sources and device names.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "image_readers.h"
#include "output/byte_sink.h"
#include "output/image_format.h"
#include "output/image_writer.h"
#include "pmscan/pmscan.h"
#include "pmscan/source.h"
#include "scanner.h"
#include "write_images.h"

namespace {

using pmtool::Compression;
using pmtool::FileFormat;
using pmtool::ImageInfo;
using pmtool::RowFormat;
using pmtool::SampleKind;
using pmtool::WriterOptions;
using tooltest::Decoded;
using tooltest::Rgb;
using tooltest::TempDir;

// Large enough for JPEG's 8x8 blocks to show smooth content faithfully, odd
// so rows end inside a byte and inside a block.
constexpr uint32_t kW = 37, kH = 21;

// One scan mode for the tests that walk every mode: `name` labels failures and, in the JPEG test,
// also names the output file; `pixelType` is what InfoOf turns into a row format and palette.
struct Kind {
    const char* name;
    int32_t pixelType;
};
// Between them the entries reach every case of the switch in Row: 1, 4, 8 and 16 bits per sample,
// grey and colour, with and without a palette. A mode added here is picked up by the JPEG test and
// the Flate test, whose expectations follow from the row format and not from the name.
const Kind kKinds[] = {
    {"lineart", PM_PIXEL_MONO2},   {"gray4", PM_PIXEL_MONO16},
    {"gray", PM_PIXEL_MONO256},    {"gray16", PM_PIXEL_MONO4096},
    {"color8", PM_PIXEL_COLOR16},  {"color256", PM_PIXEL_COLOR256},
    {"color", PM_PIXEL_TRUECOLOR}, {"color48", PM_PIXEL_SUPERCOLOR},
};

// Builds the description that both the writer under test and the expected pixels start from. The
// two default resolutions differ on purpose of the checks: a writer that swaps the axes, or stores
// one value for both, fails the resolution and page size comparisons.
ImageInfo InfoOf(int32_t pixelType, int32_t dpiX = 200, int32_t dpiY = 100) {
    ImageInfo info;
    info.width = kW;
    info.height = kH;
    info.dpiX = dpiX;
    info.dpiY = dpiY;
    pmtool::RowFormatFor(pixelType, false, &info.row);
    // PaletteFor fills the palette in place and returns its size, so the two fields are set
    // together. Expected later looks colours up in this same palette.
    info.paletteSize = pmtool::PaletteFor(pixelType, info.palette);
    return info;
}

// Smooth gradients (what JPEG keeps well) with a sharp edge for lineart and
// page-dependent content so pages can be told apart.
std::vector<uint8_t> Row(const ImageInfo& info, uint32_t y, int page) {
    const RowFormat& f = info.row;
    // The row must start as zeros, because the 1-bit and 4-bit cases below only OR their bits into
    // bytes shared with neighbouring pixels.
    std::vector<uint8_t> row(pmtool::RowBytes(f, info.width), 0);
    for (uint32_t x = 0; x < info.width; ++x) {
        for (int c = 0; c < f.channels; ++c) {
            // With kH rows and two pages the highest level is 20 + 36 * 3 + 20 * 3 + 2 * 15 + 10 =
            // 228, so an 8-bit sample does not wrap and the gradient stays smooth for JPEG. Taller
            // images pass 255 and wrap, which suits only exact comparisons.
            const unsigned level = 20 + x * 3 + y * 3 + unsigned(c) * 15 + unsigned(page) * 10;
            // Palette indices in flat patches as large as JPEG's colour blocks.
            const unsigned patch = x / 16 + 3 * (y / 16) + unsigned(page);
            // The sample's index within the row, channels interleaved: channel 2 of pixel 5 in a
            // three-channel row is sample 17. The cases below turn it into a byte and bit
            // position.
            const std::size_t i = std::size_t(x) * unsigned(f.channels) + unsigned(c);
            switch (f.bitDepth) {
            case 1:
                // A checkerboard of 8 x 8 patches that the next page inverts. The leftmost pixel
                // takes the highest bit: pixel 9 of row 0 on page 0 is set (9 / 8 = 1 is odd) and
                // lands in byte 1 as 0x40.
                if ((x / 8 + y / 8 + unsigned(page)) % 2)
                    row[i / 8] |= uint8_t(0x80 >> (i % 8));
                break;
            case 4:
                // Two samples to a byte, the even one in the high half. Palette indices stay in 0
                // to 7; grey takes the top four bits of the level, so level 100 becomes 6.
                row[i / 2] |= uint8_t((f.kind == SampleKind::Palette ? patch % 8 : level >> 4)
                                      << (i % 2 ? 0 : 4));
                break;
            case 8:
                // Multiplying by 43 spreads neighbouring patches over distant palette entries, and
                // the remainder keeps the index below 216: patch 5 gives 215, patch 6 gives 258 -
                // 216 = 42.
                row[i] = f.kind == SampleKind::Palette ? uint8_t(patch * 43 % 216) : uint8_t(level);
                break;
            case 16:
                // Samples are stored high byte first. The low byte follows x alone, from 0 to 252
                // across the row, so a writer that drops or swaps the bytes of a sample changes
                // the data.
                row[2 * i] = uint8_t(level);
                row[2 * i + 1] = uint8_t(x * 7);
                break;
            }
        }
    }
    return row;
}

// The colour (or grey) a reader must see at a pixel, 8 bits per channel;
// 16-bit samples rounded, or cut to their high byte as poppler shows them.
Rgb Expected(const ImageInfo& info, uint32_t x, uint32_t y, int page, bool cut16) {
    // Regenerates the row on each call instead of keeping the pages in memory. This works because
    // Row depends on nothing but its arguments, and every test that writes pages gets them from
    // Row too.
    const std::vector<uint8_t> row = Row(info, y, page);
    // Three bytes per pixel is enough for either result of RowTo8Bit; a grey row uses only the
    // first third.
    std::vector<uint8_t> wide(std::size_t(info.width) * 3);
    RowFormat f = info.row;
    std::vector<uint8_t> reduced;
    const uint8_t* source = row.data();
    if (f.bitDepth == 16) {
        reduced.resize(std::size_t(info.width) * unsigned(f.channels));
        // The count is in samples, not bytes: `reduced` holds one byte for every two bytes of the
        // row.
        pmtool::Reduce16To8(row.data(), reduced.size(), reduced.data());
        if (cut16)
            for (std::size_t i = 0; i < reduced.size(); ++i)
                reduced[i] = row[2 * i];
        // The format has to follow the data: `source` now points to one byte per sample, and a
        // depth of 16 would make RowTo8Bit misread it. `f` is a copy, so the caller's ImageInfo
        // keeps its 16 bits.
        f.bitDepth = 8;
        source = reduced.data();
    }
    pmtool::RowTo8Bit(f, info.palette, source, info.width, wide.data());
    // A grey pixel is repeated in all three channels, so ExpectPixels can compare grey and colour
    // images in the same way.
    if (pmtool::EightBitChannels(f) == 1)
        return {wide[x], wide[x], wide[x]};
    return {wide[3 * x], wide[3 * x + 1], wide[3 * x + 2]};
}

// A decoded image's colour at 8 bits (16-bit samples shifted down).
Rgb Seen(const Decoded& d, uint32_t x, uint32_t y) {
    // Indexed images skip all three rescalings below, whatever their depth: the bit depth
    // describes the index there, not the colour.
    Rgb c = d.Colour(x, y);
    // Scales by 255 / 65535 and rounds to the nearest value, so 65535 gives 255 and 5372 (0x14FC)
    // gives 21, where its high byte alone would be 20.
    if (d.bitDepth == 16 && !d.indexed)
        return {(c.r * 255 + 32767) / 65535, (c.g * 255 + 32767) / 65535,
                (c.b * 255 + 32767) / 65535};
    if (d.bitDepth == 1 && !d.indexed)
        return {c.r * 255, c.g * 255, c.b * 255};
    // 17 is 255 / 15, so the sixteen levels span the whole range: 0 stays 0, 6 becomes 102 and 15
    // becomes 255.
    if (d.bitDepth == 4 && !d.indexed)
        return {c.r * 17, c.g * 17, c.b * 17};
    return c;
}

// Compares every pixel; `tolerance` 0 asks for exact values, else the mean
// and the largest difference per channel must stay within JPEG's reach.
void ExpectPixels(const Decoded& d, const ImageInfo& info, int page, int tolerance,
                  const std::string& what, bool cut16 = false) {
    // The size is settled before any pixel is read, since the loops run over the expected size and
    // would otherwise reach outside a smaller decoded image. A failed ASSERT leaves only this
    // function; the calling test carries on.
    ASSERT_EQ(d.width, info.width) << what;
    ASSERT_EQ(d.height, info.height) << what;
    double sum = 0;
    unsigned worst = 0;
    for (uint32_t y = 0; y < info.height; ++y) {
        for (uint32_t x = 0; x < info.width; ++x) {
            const Rgb want = Expected(info, x, y, page, cut16), got = Seen(d, x, y);
            if (tolerance == 0) {
                // Stops at the first differing pixel, so a broken image gives one message and not
                // one for each of its pixels.
                ASSERT_EQ(got, want) << what << " at " << x << "," << y;
                continue;
            }
            for (auto [a, b] : {std::pair{want.r, got.r}, {want.g, got.g}, {want.b, got.b}}) {
                // The values are unsigned, so the smaller is taken from the larger; a plain
                // difference would wrap to a huge number.
                const unsigned diff = a > b ? a - b : b - a;
                sum += diff;
                worst = std::max(worst, diff);
            }
        }
    }
    if (tolerance > 0) {
        // The sum covers three channels per pixel. A tolerance of 8 allows a mean difference of 2,
        // which also tells pages apart: in the grey and true colour modes each page is 10 levels
        // brighter than the one before, so a page in the wrong place fails.
        EXPECT_LE(sum / (3.0 * info.width * info.height), tolerance / 4.0) << what;
        // A tolerance of 8 allows a single difference of 32. At 64 the bound is 256, more than two
        // 8-bit values can differ by, so this check cannot fail and only the mean, at most 16,
        // decides.
        EXPECT_LE(worst, unsigned(tolerance) * 4) << what;
    }
}

// Pages written through a sink; the rows of `pages` pages.
bool WritePages(FileFormat format, pmtool::ByteSink* sink, const ImageInfo& info, int pages,
                const WriterOptions& options, std::string* error) {
    auto writer = pmtool::MakeWriter(format, sink, options);
    // Declared outside the lambda because the lambda returns a pointer into it: the samples must
    // still exist when WriteRow reads them, and they stay valid until the next row is asked for.
    std::vector<uint8_t> row;
    return tooltest::WriteImages(
        *writer, info, pages,
        [&](uint32_t y, int page) {
            row = Row(info, y, page);
            return row.data();
        },
        error);
}

// Runs WritePages on a file of its own. The writer is destroyed when WritePages returns, so it is
// gone before the file closes, and closing flushes the data that the readers then look for under
// the path.
bool WriteFile(FileFormat format, const std::string& path, const ImageInfo& info, int pages,
               const WriterOptions& options, std::string* error) {
    // This mode empties an existing file, so tests may write case after case to the same path
    // without one result showing through the next. It also allows reading back through the same
    // handle.
    std::FILE* file = std::fopen(path.c_str(), "w+b");
    pmtool::FileSink sink(file);
    const bool ok = WritePages(format, &sink, info, pages, options, error);
    std::fclose(file);
    return ok;
}

// --- JPEG ---------------------------------------------------------------------------

TEST(JpegWriter, GreyAndColourReadBackWithTheirResolution) {
    TempDir dir;
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        const ImageInfo info = InfoOf(k.pixelType);
        const std::string path = dir / (std::string(k.name) + ".jpg");
        std::string error;
        WriterOptions options;
        const bool sixteen = info.row.bitDepth == 16;
        // Success is expected for exactly the modes that are not 16-bit, so a writer that quietly
        // accepted 16-bit rows would fail here as well.
        ASSERT_EQ(WriteFile(FileFormat::Jpeg, path, info, 1, options, &error), !sixteen) << error;
        if (sixteen) {
            // The refusal has to name the option that helps the user, not just say that the depth
            // is unsupported.
            EXPECT_NE(error.find("--depth 8"), std::string::npos) << error;
            continue;
        }
        Decoded d;
        ASSERT_TRUE(tooltest::ReadJpeg(path, &d, &error)) << error;
        // Palette modes are expected as three channels: JPEG has no palette, so their colours must
        // have been looked up before encoding.
        EXPECT_EQ(d.channels, info.row.kind == SampleKind::Gray ? 1 : 3);
        EXPECT_EQ(d.dpiX, 200);
        EXPECT_EQ(d.dpiY, 100);
        // Hard edges are JPEG's worst case: for lineart and the saturated
        // colours of palettes the mean only counts.
        const int tolerance = info.row.bitDepth == 1 || info.row.kind == SampleKind::Palette ? 64
                              : info.row.bitDepth == 4                                       ? 12
                                                                                             : 8;
        ExpectPixels(d, info, 0, tolerance, k.name);
    }
}

TEST(JpegWriter, QualityTradesSizeForFidelity) {
    TempDir dir;
    const ImageInfo info = InfoOf(PM_PIXEL_TRUECOLOR);
    std::string error;
    WriterOptions low, high;
    low.quality = 10;
    high.quality = 100;
    ASSERT_TRUE(WriteFile(FileFormat::Jpeg, dir / "low.jpg", info, 1, low, &error)) << error;
    ASSERT_TRUE(WriteFile(FileFormat::Jpeg, dir / "high.jpg", info, 1, high, &error)) << error;
    // Opening at the end makes tellg() the file's size, so the next line compares the sizes
    // without reading either file.
    std::ifstream a(dir / "low.jpg", std::ios::ate), b(dir / "high.jpg", std::ios::ate);
    EXPECT_LT(a.tellg(), b.tellg());
    Decoded d;
    ASSERT_TRUE(tooltest::ReadJpeg(dir / "high.jpg", &d, &error)) << error;
    // A tolerance of 2 allows a mean difference of 0.5 and a largest one of 8, a quarter of what
    // the default quality is given above.
    ExpectPixels(d, info, 0, 2, "quality 100");
}

// --- TIFF compressions ----------------------------------------------------------------

TEST(TiffWriter, EachCompressionReadsBackAndRefusesWhatItCannotHold) {
    const struct {
        const char* mode;
        int32_t pixelType;
        // Default leaves the choice to the writer; the first three cases fix what it must choose:
        // Group 4 for lineart, deflate for 8-bit grey and for 48-bit colour.
        Compression compression;
        int tag; // 0: refused
        int tolerance;
    } cases[] = {
        {"lineart default", PM_PIXEL_MONO2, Compression::Default, COMPRESSION_CCITTFAX4, 0},
        {"gray default", PM_PIXEL_MONO256, Compression::Default, COMPRESSION_ADOBE_DEFLATE, 0},
        {"color48 default", PM_PIXEL_SUPERCOLOR, Compression::Default, COMPRESSION_ADOBE_DEFLATE,
         0},
        {"lineart none", PM_PIXEL_MONO2, Compression::None, COMPRESSION_NONE, 0},
        {"color256 lzw", PM_PIXEL_COLOR256, Compression::Lzw, COMPRESSION_LZW, 0},
        {"gray16 lzw", PM_PIXEL_MONO4096, Compression::Lzw, COMPRESSION_LZW, 0},
        {"gray4 deflate", PM_PIXEL_MONO16, Compression::Deflate, COMPRESSION_ADOBE_DEFLATE, 0},
        {"gray jpeg", PM_PIXEL_MONO256, Compression::Jpeg, COMPRESSION_JPEG, 8},
        {"color jpeg", PM_PIXEL_TRUECOLOR, Compression::Jpeg, COMPRESSION_JPEG, 8},
        {"gray g4", PM_PIXEL_MONO256, Compression::G4, 0, 0},
        {"color8 jpeg", PM_PIXEL_COLOR16, Compression::Jpeg, 0, 0},
        {"color48 jpeg", PM_PIXEL_SUPERCOLOR, Compression::Jpeg, 0, 0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const ImageInfo info = InfoOf(c.pixelType);
        WriterOptions options;
        options.compression = c.compression;
        std::string error;
        const std::string path = dir / "page.tiff";
        // Two pages, because TIFF keeps a compression tag per page and both the tag and the pixels
        // are checked for each.
        const bool written = WriteFile(FileFormat::Tiff, path, info, 2, options, &error);
        ASSERT_EQ(written, c.tag != 0) << error;
        std::string checked;
        // The check made ahead of a scan has to agree with what the writer then does, for accepted
        // and refused combinations alike. Otherwise a scan could start and fail only once the
        // writer sees the first image.
        EXPECT_EQ(pmtool::CheckWriterOptions(FileFormat::Tiff, info.row, options, &checked),
                  c.tag != 0);
        if (!written) {
            EXPECT_EQ(error, checked) << "the same reason before and during a scan";
            continue;
        }
        std::vector<Decoded> pages;
        ASSERT_TRUE(tooltest::ReadTiff(path, &pages, &error)) << error;
        ASSERT_EQ(pages.size(), 2u);
        for (int p = 0; p < 2; ++p) {
            EXPECT_EQ(pages[std::size_t(p)].compression, c.tag);
            // The page number selects the expected content, so pages that are swapped or written
            // twice do not pass.
            ExpectPixels(pages[std::size_t(p)], info, p, c.tolerance,
                         std::string(c.mode) + " page " + std::to_string(p));
        }
    }
}

// --- PDF ------------------------------------------------------------------------------

TEST(PdfWriter, PagesAtTheirSizeWithDctG4OrFlateAsTheModeCalls) {
    const struct {
        const char* mode;
        int32_t pixelType;
        Compression compression;
        const char* encoding; // pdfimages' name; null: refused
        // The bits per component that pdfimages reports. This field and the tolerance are not
        // looked at when the encoding is null.
        int bits;
        int tolerance;
    } cases[] = {
        {"lineart", PM_PIXEL_MONO2, Compression::Default, "ccitt", 1, 0},
        {"gray4", PM_PIXEL_MONO16, Compression::Default, "image", 4, 0},
        {"gray", PM_PIXEL_MONO256, Compression::Default, "jpeg", 8, 8},
        {"gray16", PM_PIXEL_MONO4096, Compression::Default, "image", 16, 0},
        {"color8", PM_PIXEL_COLOR16, Compression::Default, "image", 4, 0},
        {"color256", PM_PIXEL_COLOR256, Compression::Default, "image", 8, 0},
        {"color", PM_PIXEL_TRUECOLOR, Compression::Default, "jpeg", 8, 8},
        {"color48", PM_PIXEL_SUPERCOLOR, Compression::Default, "image", 16, 0},
        {"lineart deflate", PM_PIXEL_MONO2, Compression::Deflate, "image", 1, 0},
        {"color deflate", PM_PIXEL_TRUECOLOR, Compression::Deflate, "image", 8, 0},
        {"gray none", PM_PIXEL_MONO256, Compression::None, "image", 8, 0},
        {"color256 jpeg", PM_PIXEL_COLOR256, Compression::Jpeg, "jpeg", 8, 16},
        {"color lzw", PM_PIXEL_TRUECOLOR, Compression::Lzw, nullptr, 0, 0},
        {"color48 jpeg", PM_PIXEL_SUPERCOLOR, Compression::Jpeg, nullptr, 0, 0},
        {"gray g4", PM_PIXEL_MONO256, Compression::G4, nullptr, 0, 0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // 200 x 100 dpi: 37 pixels are 13.32 pt wide, 21 lines 15.12 pt high.
        const ImageInfo info = InfoOf(c.pixelType);
        WriterOptions options;
        options.compression = c.compression;
        // One string that has to come back in three places: the creator, the producer and the XMP
        // metadata.
        options.creator = "pmscan test";
        const std::string path = dir / "doc.pdf";
        std::string error;
        const bool written = WriteFile(FileFormat::Pdf, path, info, 2, options, &error);
        // ASSERT and not EXPECT: after an unexpected result the file is either missing its pages
        // or should not exist, and reading it would only add misleading failures.
        ASSERT_EQ(written, c.encoding != nullptr) << error;
        if (!written)
            continue;
        tooltest::PdfFacts pdf;
        ASSERT_TRUE(tooltest::ReadPdf(path, &pdf, &error)) << error;
        ASSERT_EQ(pdf.pages, 2);
        ASSERT_EQ(pdf.pageSizes.size(), 2u);
        EXPECT_NEAR(pdf.pageSizes[0].first, kW * 72.0 / 200, 0.01);
        EXPECT_NEAR(pdf.pageSizes[0].second, kH * 72.0 / 100, 0.01);
        EXPECT_EQ(pdf.creator, "pmscan test");
        EXPECT_EQ(pdf.producer, "pmscan test");
        // PDF/A-2b's identification, and the information repeated in XMP.
        for (const char* part : {"pdfaid:part=\"2\"", "pdfaid:conformance=\"B\"",
                                 "xmp:CreatorTool=\"pmscan test\"", "xmp:CreateDate=\"20"})
            EXPECT_NE(pdf.metadata.find(part), std::string::npos) << part << "\n" << pdf.metadata;
        ASSERT_EQ(pdf.images.size(), 2u);
        EXPECT_EQ(pdf.images[0].encoding, c.encoding);
        EXPECT_EQ(pdf.images[0].bitsPerComponent, c.bits);
        // The image's own resolution, next to the page size checked above: a picture scaled
        // wrongly on a page of the right size would pass the one and fail the other.
        EXPECT_NEAR(pdf.images[0].ppiX, 200, 1);
        EXPECT_NEAR(pdf.images[0].ppiY, 100, 1);
        ASSERT_EQ(pdf.decoded.size(), 2u);
        // The last argument asks for 16-bit samples cut to their high byte, as the decoded images
        // come from poppler; it makes no difference to the other depths. The test below checks the
        // low bytes.
        for (int p = 0; p < 2; ++p)
            ExpectPixels(pdf.decoded[std::size_t(p)], info, p, c.tolerance,
                         std::string(c.mode) + " page " + std::to_string(p), true);
    }
}

// Flate pages byte for byte through another decoder (qpdf): 16-bit samples
// whole, and PNG's Up predictor undone where the writer uses it (whole 8- and
// 16-bit samples; not palette indices or packed pixels). The pages are taller
// than the 32 rows the fast effort holds back to choose zlib's strategy on.
TEST(PdfWriter, FlatePagesDecodeToTheirExactSamplesWithUpForWholeSamples) {
    TempDir dir;
    for (const Kind& k : kKinds) {
        // The effort may change how the data is compressed but neither the samples nor the
        // predictor, so both runs share the same expectations.
        for (pmtool::Effort effort : {pmtool::Effort::Fast, pmtool::Effort::Small}) {
            const bool fast = effort == pmtool::Effort::Fast;
            SCOPED_TRACE(std::string(k.name) + (fast ? " fast" : " small"));
            ImageInfo info = InfoOf(k.pixelType);
            info.height = 45;
            WriterOptions options;
            options.compression = Compression::Deflate;
            options.effort = effort;
            const std::string path = dir / "flate.pdf";
            std::string error;
            ASSERT_TRUE(WriteFile(FileFormat::Pdf, path, info, 2, options, &error)) << error;
            std::vector<tooltest::PdfImageStream> images;
            ASSERT_TRUE(tooltest::ReadPdfImageStreams(path, &images, &error)) << error;
            ASSERT_EQ(images.size(), 2u);
            const RowFormat& f = info.row;
            // Decides both checks on the dictionary below: grey and true colour of 8 or 16 bits
            // must have the predictor, while lineart, 4-bit grey and both palette modes must not.
            const bool up = f.bitDepth >= 8 && f.kind != SampleKind::Palette;
            // qpdf shows a dictionary's keys sorted.
            const std::string parameters = "/DecodeParms << /BitsPerComponent " +
                                           std::to_string(f.bitDepth) + " /Colors " +
                                           std::to_string(f.channels) + " /Columns " +
                                           std::to_string(info.width) + " /Predictor 12 >>";
            for (int p = 0; p < 2; ++p) {
                const tooltest::PdfImageStream& image = images[std::size_t(p)];
                // Two checks, because the exact parameters could be missing from a packed or
                // palette page while some other predictor is set. The second one rules out any
                // predictor there.
                EXPECT_EQ(image.dictionary.find(parameters) != std::string::npos, up)
                    << image.dictionary;
                EXPECT_EQ(image.dictionary.find("/Predictor") != std::string::npos, up)
                    << image.dictionary;
                std::string want;
                for (uint32_t y = 0; y < info.height; ++y) {
                    const std::vector<uint8_t> row = Row(info, y, p);
                    // The rows are joined just as Row packs them, with no filter byte in front, so
                    // a predictor that was not undone shows up in the size already.
                    want.append(row.begin(), row.end());
                }
                ASSERT_EQ(image.samples.size(), want.size()) << "page " << p;
                // Compared inside EXPECT_TRUE so that a mismatch prints one short line and not
                // both pages of binary data.
                EXPECT_TRUE(image.samples == want) << "page " << p << ": samples differ";
            }
        }
    }
}

TEST(PdfWriter, APageLeftUnfinishedIsLeftOut) {
    TempDir dir;
    const ImageInfo info = InfoOf(PM_PIXEL_MONO256);
    for (const int finished : {0, 2}) {
        SCOPED_TRACE(finished);
        const std::string path = dir / "cut.pdf";
        std::FILE* file = std::fopen(path.c_str(), "w+b");
        pmtool::FileSink sink(file);
        auto writer = pmtool::MakeWriter(FileFormat::Pdf, &sink);
        // One page more than `finished` is begun. The extra one gets 21 / 2 = 10 rows and no
        // EndImage, as when a scan breaks off.
        for (int page = 0; page <= finished; ++page) {
            ASSERT_TRUE(writer->BeginImage(info)) << writer->error();
            const uint32_t rows = page < finished ? info.height : info.height / 2;
            for (uint32_t y = 0; y < rows; ++y) {
                ASSERT_TRUE(writer->WriteRow(Row(info, y, page).data()));
            }
            if (page < finished) {
                ASSERT_TRUE(writer->EndImage()) << writer->error();
            }
        }
        // The scan of the last page failed half-way.
        EXPECT_EQ(writer->Finish(), finished > 0) << writer->error();
        // The writer goes before the file is closed, as it may still hold on to the sink, which
        // writes to that file.
        writer.reset();
        std::fclose(file);
        if (finished == 0)
            continue; // no page: the caller discards the file
        tooltest::PdfFacts pdf;
        std::string error;
        ASSERT_TRUE(tooltest::ReadPdf(path, &pdf, &error)) << error;
        EXPECT_EQ(pdf.pages, finished);
        ASSERT_EQ(pdf.decoded.size(), std::size_t(finished)) << "the cut page is on no page";
        // Checks the second whole page, which lies right before the cut one. The content of page 0
        // or of the cut page would be 10 levels off on average, against an allowed 2.
        ExpectPixels(pdf.decoded[1], info, 1, 8, "page 2");
    }
}

// --- sinks --------------------------------------------------------------------------

// Every format but TIFF streams: a callback that gets small pieces and never
// seeks receives a complete file; a receiver that stops fails the writer.
TEST(ByteSinks, EveryStreamingFormatGoesThroughACallbackAndAPipe) {
    const struct {
        FileFormat format;
        const char* extension;
    } formats[] = {{FileFormat::Png, "png"},
                   {FileFormat::Pnm, "pnm"},
                   {FileFormat::Jpeg, "jpg"},
                   {FileFormat::Pdf, "pdf"}};
    TempDir dir;
    const ImageInfo info = InfoOf(PM_PIXEL_TRUECOLOR);
    for (const auto& f : formats) {
        SCOPED_TRACE(f.extension);
        std::string bytes;
        // Pieces are appended in the order they arrive; with no way to seek, a writer cannot go
        // back to fill in a length or an offset.
        pmtool::CallbackSink callback([&](const uint8_t* data, std::size_t size) {
            bytes.append(reinterpret_cast<const char*>(data), size);
            return true;
        });
        std::string error;
        ASSERT_TRUE(WritePages(f.format, &callback, info, 1, {}, &error)) << error;
        const std::string path = dir / (std::string("cb.") + f.extension);
        // The temporary stream is closed at the end of this statement, so the reader below finds
        // the complete file.
        std::ofstream(path, std::ios::binary) << bytes;
        if (f.format == FileFormat::Pdf) {
            tooltest::PdfFacts pdf;
            ASSERT_TRUE(tooltest::ReadPdf(path, &pdf, &error)) << error;
            ASSERT_EQ(pdf.decoded.size(), 1u);
            ExpectPixels(pdf.decoded[0], info, 0, 8, "through a callback");
        } else {
            Decoded d;
            ASSERT_TRUE(tooltest::ReadImage(path, &d, &error)) << error;
            ExpectPixels(d, info, 0, f.format == FileFormat::Jpeg ? 8 : 0, "through a callback");
        }

        // A pipe (no seeking) through a file descriptor gets the same bytes.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Only the reading end is made non-blocking: the drain loop below runs until the pipe is
        // empty, and a blocking read would wait there for ever, as the writer is on the same
        // thread.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::string piped;
        pmtool::FdSink fdSink(fds[1]);
        // Passes each piece through the pipe and takes it out again at once. Writing the whole
        // image first could fill the pipe, and the write would then wait for a reader that never
        // gets its turn.
        pmtool::CallbackSink drain([&](const uint8_t* data, std::size_t size) {
            if (!fdSink.Write(data, size))
                return false;
            char buffer[65536];
            ssize_t n;
            while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
                piped.append(buffer, std::size_t(n));
            return true;
        });
        ASSERT_TRUE(WritePages(f.format, &drain, info, 1, {}, &error)) << error;
        close(fds[1]);
        close(fds[0]);
        // Compares sizes only. The two runs are separate, and a PDF records its creation date, so
        // the bytes themselves may differ.
        EXPECT_EQ(piped.size(), bytes.size());

        // A receiver that goes away stops the writer with its reason.
        std::size_t taken = 0;
        // Accepts pieces while the running total is below 20 bytes and refuses the one that
        // reaches it: with pieces of 8 bytes, the third brings 24 and is refused.
        pmtool::CallbackSink stops([&](const uint8_t*, std::size_t size) {
            taken += size;
            return taken < 20;
        });
        EXPECT_FALSE(WritePages(f.format, &stops, info, 1, {}, &error));
        EXPECT_NE(error.find("stopped taking data"), std::string::npos) << error;
    }
    // TIFF goes back over what it wrote: a stream is refused, clearly.
    pmtool::CallbackSink stream([](const uint8_t*, std::size_t) { return true; });
    std::string error;
    EXPECT_FALSE(WritePages(FileFormat::Tiff, &stream, info, 1, {}, &error));
    EXPECT_NE(error.find("seekable"), std::string::npos) << error;
}

// --- 8-bit reduction ------------------------------------------------------------------

TEST(DepthReduction, SixteenBitSamplesRoundToEightAndOtherRowsPass) {
    // Five samples, high byte first. The scale is 257, not 256: 0x8080 is 128 * 257 and must give
    // 128, where adding a half and dropping the low byte would give 129. 0x0080 is just under half
    // a step and goes to 0.
    const uint8_t row[] = {0x00, 0x00, 0x00, 0x80, 0x80, 0x80, 0x7F, 0x7F, 0xFF, 0xFF};
    uint8_t out[5];
    pmtool::Reduce16To8(row, 5, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{0, 0, 128, 127, 255}));

    TempDir dir;
    // 48-bit colour, which the JPEG writer refuses by itself, must now be accepted; 8-bit grey
    // must come through the wrapper unchanged.
    for (int32_t type : {PM_PIXEL_SUPERCOLOR, PM_PIXEL_MONO256}) {
        const ImageInfo info = InfoOf(type);
        std::FILE* file = std::fopen((dir / "r.jpg").c_str(), "w+b");
        auto writer = pmtool::ReducingTo8Bit(pmtool::MakeWriter(FileFormat::Jpeg, file));
        ASSERT_TRUE(writer->BeginImage(info)) << writer->error();
        for (uint32_t y = 0; y < info.height; ++y)
            ASSERT_TRUE(writer->WriteRow(Row(info, y, 0).data()));
        // Finish runs only if EndImage succeeded, so the message printed belongs to the first step
        // that failed.
        ASSERT_TRUE(writer->EndImage() && writer->Finish()) << writer->error();
        writer.reset();
        std::fclose(file);
        Decoded d;
        std::string error;
        ASSERT_TRUE(tooltest::ReadJpeg(dir / "r.jpg", &d, &error)) << error;
        // `info` still describes the original depth; Expected reduces the 16-bit rows itself, by
        // rounding, before it compares.
        ExpectPixels(d, info, 0, 8, "reduced");
    }
}

// --- the tool's sources and device names -----------------------------------------------

TEST(ScanSources, TheOptionUnitDecidesWhatMayBeAsked) {
    using pmtool::OptionUnit;
    using pmtool::ScanSource;
    const struct {
        OptionUnit unit;
        // An empty string means no source was asked for, and the unit decides: the feeder or film
        // unit if there is one, else the flatbed.
        const char* asked;
        bool batch;
        // In this table 9 goes with a source or a batch that the unit present cannot serve, and 1
        // with a request that is wrong in itself: a batch from the flatbed although a feeder is
        // there, or the unknown name "glass".
        int status; // exit status; 0: chosen
        ScanSource chosen;
    } cases[] = {
        {OptionUnit::None, "", false, 0, ScanSource::Flatbed},
        {OptionUnit::Feeder, "", false, 0, ScanSource::Feeder},
        {OptionUnit::Feeder, "", true, 0, ScanSource::Feeder},
        {OptionUnit::Film, "", false, 0, ScanSource::Film},
        {OptionUnit::Feeder, "flatbed", false, 0, ScanSource::Flatbed},
        {OptionUnit::Feeder, "feeder", true, 0, ScanSource::Feeder},
        {OptionUnit::Film, "film", false, 0, ScanSource::Film},
        {OptionUnit::None, "feeder", false, 9, ScanSource::Flatbed},
        {OptionUnit::None, "film", false, 9, ScanSource::Flatbed},
        {OptionUnit::Film, "flatbed", false, 9, ScanSource::Flatbed},
        {OptionUnit::None, "", true, 9, ScanSource::Flatbed},
        {OptionUnit::Feeder, "flatbed", true, 1, ScanSource::Flatbed},
        {OptionUnit::Feeder, "glass", false, 1, ScanSource::Flatbed},
    };
    for (const auto& c : cases) {
        ScanSource chosen = ScanSource::Flatbed;
        pmtool::Failure f = pmtool::ChooseSource(c.unit, c.asked, c.batch, &chosen);
        EXPECT_EQ(f.status, c.status) << c.asked << " unit " << int(c.unit) << ": " << f.message;
        // A Failure counts as true when something went wrong, so `chosen` is compared only after
        // success; the value in the refused rows of the table is a filler.
        if (!f) {
            EXPECT_EQ(chosen, c.chosen) << c.asked << " unit " << int(c.unit);
        }
    }
    // The prefix goes only when "pmscan" is followed directly by the colon, and only that part
    // goes: the colons in "usb:1234:5678" stay. Names without the prefix resolve to themselves,
    // and "pmscanx:sim" is one of those.
    for (auto [name, uri] : std::initializer_list<std::pair<const char*, const char*>>{
             {"pmscan:sim:flatbed", "sim:flatbed"},
             {"pmscan:usb:1234:5678", "usb:1234:5678"},
             {"sim:feeder,pages=2", "sim:feeder,pages=2"},
             {"pmscanx:sim", "pmscanx:sim"}}) {
        std::string resolved;
        ASSERT_TRUE(pmdriver::ResolveUri(name, &resolved)) << name;
        EXPECT_EQ(resolved, uri);
    }
}

} // namespace
