// CCITT group 4 through libtiff: a one-strip TIFF whose strip bytes are the
// code stream. libtiff writes a strip's data in order at the end of the
// file; only those writes reach the sink.
#include "g4_encoder.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstring>

namespace pmtool {

namespace {

// libtiff's messages about the imagined file would only confuse: the
// coder's failures are reported in its own words.
void Silent(const char*, const char*, va_list) {}

tmsize_t NoRead(thandle_t, void*, tmsize_t) {
    return 0;
}
int NoClose(thandle_t) {
    return 0;
}
int NoMap(thandle_t, void**, toff_t*) {
    return 0;
}
void NoUnmap(thandle_t, void*, toff_t) {}

// libtiff's raw-data buffer: without a bound it takes the whole strip, that
// is the whole uncompressed page.
constexpr tmsize_t kCodeBuffer = 64 * 1024;

} // namespace

long G4Encoder::Write(void* handle, void* data, long size) {
    auto* self = static_cast<G4Encoder*>(handle);
    if (self->passing_ && size > 0 && !self->sink_->Write(data, std::size_t(size))) {
        self->sinkFailed_ = true;
        return 0;
    }
    self->position_ += uint64_t(size);
    if (self->position_ > self->size_)
        self->size_ = self->position_;
    return size;
}

uint64_t G4Encoder::Seek(void* handle, uint64_t offset, int whence) {
    auto* self = static_cast<G4Encoder*>(handle);
    if (whence == SEEK_SET)
        self->position_ = offset;
    else if (whence == SEEK_CUR)
        self->position_ += offset;
    else
        self->position_ = self->size_ + offset;
    return self->position_;
}

uint64_t G4Encoder::Size(void* handle) {
    return static_cast<G4Encoder*>(handle)->size_;
}

bool G4Encoder::Begin(uint32_t width, uint32_t height) {
    Abort();
    error_.clear();
    TIFFErrorHandler oldError = TIFFSetErrorHandler(Silent);
    TIFFErrorHandler oldWarning = TIFFSetWarningHandler(Silent);
    position_ = size_ = 0;
    row_ = 0;
    sinkFailed_ = false;
    tiff_ = TIFFClientOpen(
        "g4", "w", this, NoRead,
        [](thandle_t h, void* d, tmsize_t n) { return tmsize_t(Write(h, d, long(n))); },
        [](thandle_t h, toff_t o, int w) { return toff_t(Seek(h, o, w)); }, NoClose,
        [](thandle_t h) { return toff_t(Size(h)); }, NoMap, NoUnmap);
    bool ok = tiff_ != nullptr;
    if (ok) {
        TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
        TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
        TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISWHITE));
        TIFFSetField(tiff_, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_CCITTFAX4));
        TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, height);
        ok = TIFFWriteBufferSetup(tiff_, nullptr, kCodeBuffer) != 0;
    }
    TIFFSetErrorHandler(oldError);
    TIFFSetWarningHandler(oldWarning);
    if (!ok)
        return Fail("cannot start the G4 coder");
    scratch_.assign((width + 7) / 8, 0);
    passing_ = true;
    return true;
}

bool G4Encoder::WriteRow(const uint8_t* row) {
    if (!tiff_)
        return false;
    for (std::size_t i = 0; i < scratch_.size(); ++i)
        scratch_[i] = uint8_t(~row[i]);
    TIFFErrorHandler oldError = TIFFSetErrorHandler(Silent);
    const bool ok = TIFFWriteScanline(tiff_, scratch_.data(), row_++, 0) >= 0;
    TIFFSetErrorHandler(oldError);
    return (ok && !sinkFailed_) || Fail("cannot code a row");
}

bool G4Encoder::End() {
    if (!tiff_)
        return false;
    TIFFErrorHandler oldError = TIFFSetErrorHandler(Silent);
    const bool ok = TIFFFlushData(tiff_) != 0; // the last codes and EOFB
    TIFFSetErrorHandler(oldError);
    if (!ok || sinkFailed_)
        return Fail("cannot finish the code stream");
    Abort();
    return true;
}

void G4Encoder::Abort() {
    passing_ = false;
    if (tiff_) {
        TIFFErrorHandler oldError = TIFFSetErrorHandler(Silent);
        TIFFErrorHandler oldWarning = TIFFSetWarningHandler(Silent);
        TIFFClose(tiff_); // its directory goes nowhere
        TIFFSetErrorHandler(oldError);
        TIFFSetWarningHandler(oldWarning);
    }
    tiff_ = nullptr;
}

bool G4Encoder::Fail(const char* what) {
    if (sinkFailed_)
        error_ = sink_->error();
    else
        error_ = std::string("G4: ") + what;
    Abort();
    return false;
}

} // namespace pmtool
