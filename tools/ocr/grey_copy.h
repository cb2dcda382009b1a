// The recogniser's copy of a page, made from the rows as they arrive: 8-bit
// grey, reduced by a whole factor to 300 dpi where the scan is finer (600
// and 1200 dpi by 2 and 4, 400 dpi by 1), at the scan's own resolution
// where it is coarser. Lineart comes as black and white, palettes through
// their colours.
#pragma once

#include <cstdint>
#include <vector>

#include "ocr_engine.h"
#include "output/image_writer.h"

namespace pmtool {

inline constexpr int32_t kOcrDpi = 300;

class GreyCopy {
public:
    // Starts a page of `info`'s rows.
    void Begin(const ImageInfo& info);
    // Adds the next row (the form image_format.h describes).
    void Add(const uint8_t* row);
    // The page so far (complete after the last row), leaving the copy empty.
    GreyImage Take();

    static int32_t Factor(int32_t dpi) { return dpi > kOcrDpi ? dpi / kOcrDpi : 1; }

private:
    ImageInfo info_;
    int32_t fx_ = 1, fy_ = 1;     // the reduction across and down
    uint32_t rowsInBand_ = 0;     // rows added to sums_ so far
    std::vector<uint32_t> sums_;  // one band of fy_ rows, summed per output pixel
    std::vector<uint8_t> eight_;  // one row as 8-bit samples
    std::vector<uint8_t> narrow_; // a 16-bit row reduced to 8 bits
    GreyImage page_;
};

} // namespace pmtool
