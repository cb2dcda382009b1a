// Image files written row by row (PNG with libpng, TIFF with libtiff, PNM by
// hand), and the output file that appears under its name only when complete.
//
// Rows come in the form image_format.h describes; a writer keeps at most one
// row of its own, so memory does not grow with the image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "image_format.h"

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
    virtual bool Finish() = 0;
    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

// Writes to `file`, which the caller keeps open until Finish and closes.
// TIFF needs a seekable file.
std::unique_ptr<ImageWriter> MakeWriter(FileFormat format, std::FILE* file);

// The destination of one output file. Open creates a temporary file beside
// the final name ("-": standard output, written directly, or through an
// unnamed temporary file when the format needs to seek); Commit moves it
// under its name, Discard removes it. The destructor discards.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    bool Open(const std::string& path, bool needsSeek, std::string* error);
    std::FILE* file() const { return file_; }
    bool Commit(std::string* error);
    void Discard();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
    bool toStdout_ = false;
    bool copyToStdout_ = false;
};

} // namespace pmtool
