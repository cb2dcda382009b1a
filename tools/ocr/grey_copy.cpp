#include "grey_copy.h"

#include <algorithm>

namespace pmtool {

void GreyCopy::Begin(const ImageInfo& info) {
    info_ = info;
    fx_ = Factor(info.dpiX);
    fy_ = Factor(info.dpiY);
    page_ = GreyImage{};
    page_.width = info.width / uint32_t(fx_);
    page_.dpi = info.dpiX / fx_;
    page_.pixels.reserve(size_t(page_.width) * (info.height / uint32_t(fy_)));
    sums_.assign(page_.width, 0);
    rowsInBand_ = 0;
    RowFormat eightBit = info.row;
    if (info.row.bitDepth == 16) {
        eightBit.bitDepth = 8;
        narrow_.assign(RowBytes(info.row, info.width), 0);
    }
    eight_.assign(size_t(info.width) * std::max(EightBitChannels(eightBit), 1), 0);
}

void GreyCopy::Add(const uint8_t* row) {
    if (page_.width == 0)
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
    for (uint32_t x = 0; x < page_.width; ++x) {
        uint32_t sum = 0;
        for (uint32_t i = x * fx; i < x * fx + fx; ++i) {
            if (colour) {
                const uint8_t* p = eight_.data() + size_t(i) * 3;
                sum += (77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) >> 8;
            } else {
                sum += eight_[i];
            }
        }
        sums_[x] += sum;
    }
    if (++rowsInBand_ < uint32_t(fy_))
        return;
    const uint32_t cell = fx * uint32_t(fy_);
    for (uint32_t x = 0; x < page_.width; ++x)
        page_.pixels.push_back(uint8_t((sums_[x] + cell / 2) / cell));
    std::fill(sums_.begin(), sums_.end(), 0);
    rowsInBand_ = 0;
    ++page_.height;
}

GreyImage GreyCopy::Take() {
    GreyImage page = std::move(page_);
    page_ = GreyImage{};
    return page;
}

} // namespace pmtool
