// The recogniser's copy of a page, made from the rows as they arrive: 8-bit
// grey, reduced by a whole factor to 300 dpi where the scan is finer (600
// and 1200 dpi by 2 and 4, 400 dpi by 1), at the scan's own resolution
// where it is coarser. Lineart comes as black and white, palettes through
// their colours.
//
// The copy is handed out in bands, so a page's top is read while its bottom
// is still being scanned: a band ends at the first blank row (no ink) once
// it is at least an inch tall, so no band cuts a line of text in two; a page
// without blank rows is one band.
#pragma once

#include <cstdint>
#include <vector>

#include "ocr_engine.h"
#include "output/image_writer.h"

namespace pmtool {

inline constexpr int32_t kOcrDpi = 300;

class GreyCopy {
public:
    // Starts a page of `info`'s rows; bands of at least `minBandRows` rows
    // of the copy (0: an inch of it).
    void Begin(const ImageInfo& info, uint32_t minBandRows = 0);
    // Adds the next row (the form image_format.h describes).
    void Add(const uint8_t* row);
    // Whether a band is complete (it ends at a blank row).
    bool BandReady() const { return ready_; }
    // The rows held (a complete band, or at the page's end the rest), and
    // the page row they begin at; the copy then holds none.
    GreyImage TakeBand(uint32_t* top);
    // The copy's size so far: its width, and the rows made from the page.
    uint32_t width() const { return band_.width; }
    uint32_t rows() const { return rows_; }

    static int32_t Factor(int32_t dpi) { return dpi > kOcrDpi ? dpi / kOcrDpi : 1; }

private:
    void EmitRow();

    ImageInfo info_;
    int32_t fx_ = 1, fy_ = 1;     // the reduction across and down
    uint32_t minBand_ = 0;        // rows a band has before it may end
    uint32_t rowsInBand_ = 0;     // scanned rows added to sums_ so far
    uint32_t rows_ = 0;           // rows of the copy made so far
    uint32_t bandTop_ = 0;        // the page row band_ begins at
    bool ready_ = false;          // band_ ends at a blank row
    std::vector<uint32_t> sums_;  // one band of fy_ rows, summed per output pixel
    std::vector<uint8_t> eight_;  // one row as 8-bit samples
    std::vector<uint8_t> narrow_; // a 16-bit row reduced to 8 bits
    GreyImage band_;
};

} // namespace pmtool
