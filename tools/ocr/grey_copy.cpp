/*
 * Turns scanned rows into a smaller grey page by averaging cells of fx_ by fy_ pixels, and cuts
 * that page into bands at blank rows. Begin must come first, as it sizes the buffers; Add then
 * sums each row into sums_ and calls EmitRow when a cell's rows are complete. The caller takes a
 * band when one is ready, and once more at the page's end for the rest.
 */
#include "grey_copy.h"

#include <algorithm>

namespace pmtool {

namespace {

// Ink: darker than half way. A row with none is blank; a speck or two of
// dust does not make a row ink.
constexpr uint8_t kInk = 128;

// The allowance is a whole-number division: a row 2550 pixels wide may hold 2 dark pixels, one
// under 1000 wide none.
bool Blank(const uint8_t* row, uint32_t width) {
    uint32_t ink = 0;
    for (uint32_t x = 0; x < width; ++x)
        ink += row[x] < kInk ? 1 : 0;
    return ink <= width / 1000;
}

} // namespace

void GreyCopy::Begin(const ImageInfo& info, uint32_t minBandRows) {
    info_ = info;
    fx_ = Factor(info.dpiX);
    fy_ = Factor(info.dpiY);
    band_ = GreyImage{};
    band_.width = info.width / uint32_t(fx_);
    band_.dpi = info.dpiX / fx_;
    const int32_t dpiDown = info.dpiY / fy_;
    minBand_ = minBandRows > 0 ? minBandRows : uint32_t(std::max(dpiDown, 1));
    sums_.assign(band_.width, 0);
    rowsInBand_ = rows_ = bandTop_ = 0;
    ready_ = false;
    RowFormat eightBit = info.row;
    if (info.row.bitDepth == 16) {
        eightBit.bitDepth = 8;
        narrow_.assign(RowBytes(info.row, info.width), 0);
    }
    eight_.assign(size_t(info.width) * std::max(EightBitChannels(eightBit), 1), 0);
}

void GreyCopy::Add(const uint8_t* row) {
    if (band_.width == 0)
        return;
    RowFormat format = info_.row;
    if (format.bitDepth == 16) {
        Reduce16To8(row, size_t(info_.width) * unsigned(format.channels), narrow_.data());
        format.bitDepth = 8;
        row = narrow_.data();
    }
    RowTo8Bit(format, info_.palette, row, info_.width, eight_.data());
    const bool colour = EightBitChannels(format) == 3;
    const uint32_t fx = uint32_t(fx_);
    // The copy's width was rounded down, so up to fx_ - 1 pixels at the right edge are left out.
    for (uint32_t x = 0; x < band_.width; ++x) {
        uint32_t sum = 0;
        for (uint32_t i = x * fx; i < x * fx + fx; ++i) {
            if (colour) {
                const uint8_t* p = eight_.data() + size_t(i) * 3;
                // The weights add up to 256 and 128 rounds to nearest, so white stays 255: (255 *
                // 256 + 128) >> 8.
                sum += (77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) >> 8;
            } else {
                sum += eight_[i];
            }
        }
        sums_[x] += sum;
    }
    // Rows short of a full cell at the page's end never become a row of the copy.
    if (++rowsInBand_ == uint32_t(fy_))
        EmitRow();
}

void GreyCopy::EmitRow() {
    const uint32_t cell = uint32_t(fx_ * fy_);
    const size_t at = band_.pixels.size();
    if (band_.pixels.capacity() == 0)
        band_.pixels.reserve(size_t(band_.width) * minBand_ * 2);
    // Half a cell is added to round to nearest: a 2 by 2 cell summing to 510 gives (510 + 2) / 4 =
    // 128.
    for (uint32_t x = 0; x < band_.width; ++x)
        band_.pixels.push_back(uint8_t((sums_[x] + cell / 2) / cell));
    std::fill(sums_.begin(), sums_.end(), 0);
    rowsInBand_ = 0;
    ++band_.height;
    ++rows_;
    if (!ready_ && band_.height >= minBand_ && Blank(band_.pixels.data() + at, band_.width))
        ready_ = true;
}

GreyImage GreyCopy::TakeBand(uint32_t* top) {
    *top = bandTop_;
    GreyImage band = std::move(band_);
    // Width and resolution are put back because Add ignores rows while the width is 0.
    band_ = GreyImage{};
    band_.width = band.width;
    band_.dpi = band.dpi;
    bandTop_ = rows_;
    ready_ = false;
    return band;
}

} // namespace pmtool
