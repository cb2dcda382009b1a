// One JPEG image through libjpeg-turbo, row by row into a ByteSink: the JPEG
// file writer uses it, and the PDF writer for its DCT pages.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <memory>
#include <string>

#include "byte_sink.h"

namespace pmtool {

class JpegEncoder {
public:
    explicit JpegEncoder(ByteSink* sink);
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;
    ~JpegEncoder();

    // `components` 1 (grey) or 3 (RGB); the resolution goes into the JFIF
    // header. Rows of width * components bytes follow, then End.
    bool Begin(uint32_t width, uint32_t height, int components, int quality, int32_t dpiX,
               int32_t dpiY);
    bool WriteRow(const uint8_t* row);
    // Writes the end of the image; false when rows are missing.
    bool End();
    // Drops an image begun and not ended; nothing more is written.
    void Abort();
    const std::string& error() const { return error_; }

    struct State; // libjpeg's structures, kept out of this header

private:
    std::unique_ptr<State> state_;
    ByteSink* sink_;
    std::string error_;
    bool started_ = false;
};

} // namespace pmtool
