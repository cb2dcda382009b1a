// CCITT group 4 (T.6) coding of 1-bit rows through libtiff's encoder,
// without a TIFF file, for PDF pages of black and white: no Debian library
// offers the coder on its own, and libtiff's is the well-tried one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "byte_sink.h"

typedef struct tiff TIFF;

namespace pmtool {

class G4Encoder {
public:
    explicit G4Encoder(ByteSink* sink) : sink_(sink) {}
    G4Encoder(const G4Encoder&) = delete;
    G4Encoder& operator=(const G4Encoder&) = delete;
    ~G4Encoder() { Abort(); }

    bool Begin(uint32_t width, uint32_t height);
    // A row packed from the top bit, 1 = white (the rows of image_format.h).
    bool WriteRow(const uint8_t* row);
    // Writes the last codes and the end-of-block mark.
    bool End();
    void Abort();
    const std::string& error() const { return error_; }

private:
    bool Fail(const char* what);
    // libtiff's client functions: the strip's bytes go to the sink while
    // `passing_`; the TIFF header and directory around them go nowhere.
    static long Write(void* handle, void* data, long size);
    static uint64_t Seek(void* handle, uint64_t offset, int whence);
    static uint64_t Size(void* handle);

    ByteSink* sink_;
    TIFF* tiff_ = nullptr;
    bool passing_ = false;
    bool sinkFailed_ = false;
    uint64_t position_ = 0; // where libtiff believes it writes
    uint64_t size_ = 0;     // the extent of that imagined file
    uint32_t row_ = 0;
    std::vector<uint8_t> scratch_; // one row, inverted to min-is-white
    std::string error_;
};

} // namespace pmtool
