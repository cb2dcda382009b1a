// Documents encoded while the scanner delivers rows: every encoder writes
// its bytes into a ByteSink as soon as its compressor lets them go, and keeps
// at most a row (or the compressor's own window) of its own, so memory does
// not grow with the page size or the page count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "output/image_format.h"

namespace pmserver {

enum class DocFormat { Png, Jpeg, Pdf };

// The eSCL MIME type, and back; false for one the server does not make.
const char* MimeType(DocFormat format);
bool FormatFromMime(const std::string& mime, DocFormat* format);
const char* FileExtension(DocFormat format);

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // False once the bytes cannot go anywhere (the peer left); the encoder
    // then stops and reports failure.
    virtual bool Write(const uint8_t* data, std::size_t size) = 0;
};

struct PageInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t dpi = 0;
    pmtool::RowFormat row = {}; // Gray or Rgb, 1, 8 or 16 bits (no palettes)
};

class DocumentEncoder {
public:
    virtual ~DocumentEncoder() = default;
    // Exactly `height` rows (in the form image_format.h describes) follow.
    virtual bool BeginPage(const PageInfo& page) = 0;
    virtual bool WriteRow(const uint8_t* row) = 0;
    virtual bool EndPage() = 0;
    // Writes what closes the document (the PDF's page tree and index).
    virtual bool Finish() = 0;
    // True when one document holds several pages.
    virtual bool MultiPage() const { return false; }
    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

// JPEG `quality` 1 to 100; ignored by the lossless formats.
std::unique_ptr<DocumentEncoder> MakeEncoder(DocFormat format, ByteSink* sink, int quality = 90);

} // namespace pmserver
