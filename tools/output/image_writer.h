// Image files written row by row: PNG with libpng, TIFF with libtiff, PNM by
// hand.
//
// Rows come in the form image_format.h describes; a writer keeps at most one
// row of its own, so memory does not grow with the image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "image_format.h"
#include "output_file.h"

namespace pmtool {

enum class FileFormat { Png, Tiff, Pnm };

// "png", "tiff"/"tif", "pnm"/"pbm"/"pgm"/"ppm"; false for anything else.
bool ParseFileFormat(const std::string& name, FileFormat* format);
// From the file name's extension, ignoring case; false when it names none.
bool FormatFromFileName(const std::string& path, FileFormat* format);
const char* FileFormatName(FileFormat format);

struct ImageInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t dpiX = 0, dpiY = 0;
    RowFormat row = {};
    PaletteEntry palette[256] = {};
    int paletteSize = 0;
};

class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    // Starts an image (a page of a multi-page TIFF, or the next image of a PNM
    // stream). Rows follow, exactly `height` of them, then EndImage.
    virtual bool BeginImage(const ImageInfo& info) = 0;
    virtual bool WriteRow(const uint8_t* row) = 0;
    virtual bool EndImage() = 0;
    // Flushes everything the encoder holds; the file may be closed after.
    // Without EndImage for the last image begun (a page failed half-way),
    // that image is left out: a multi-page file keeps the pages ended.
    virtual bool Finish() = 0;
    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

// Writes to `file`, which the caller keeps open until Finish and closes.
// TIFF needs a seekable file.
std::unique_ptr<ImageWriter> MakeWriter(FileFormat format, std::FILE* file);

} // namespace pmtool
