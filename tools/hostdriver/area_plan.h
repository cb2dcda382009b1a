// The one area planner: a region (millimetres, hundredths of an inch or
// eSCL's 1/300 inch) and a resolution in; the pixel area the library will
// deliver, or why it cannot be scanned, out. Every host asks it, so the
// tool, the SANE backend and the server scan the same pixels for the same
// region.
//
// The scanner counts its widest line at each resolution in whole groups of
// 8 pixels, and a line that starts at `left` is a whole number of groups
// too: the width is cut to what fits before that edge. Offsets and sizes
// come to the nearest pixel from their exact length in the region's own
// unit; the height stays inside the bed's whole lines. Whether a region fits
// the bed is judged in whole hundredths, the unit the bed is given in.
#pragma once

#include <cstdint>
#include <string>

#include "pmscan/pmscan.h"

namespace pmdriver {

enum class LengthUnit { Millimetre, Hundredth, ThreeHundredth };

// The bed in hundredths of an inch, as the identification gives it.
struct Bed {
    int32_t width = 0, height = 0;
};
Bed BedOf(const DeviceContext& context);

struct Region {
    LengthUnit unit = LengthUnit::Millimetre;
    double left = 0, top = 0;
    double width = -1, height = -1; // negative: to the bed's edge
};

// What a region past the bed gets: refused (the tool: the user said
// something that does not fit), or brought to the bed's edges (SANE's
// frontends and eSCL clients expect their values made the nearest valid).
enum class Fit { Refuse, Clip };

enum class AreaRefusal {
    None,
    NegativeOffset, // a left or top edge below 0
    Empty,          // a width or height of 0
    LeftPastEdge,   // no group of 8 pixels is left right of the left edge
    TopPastEdge,    // no line is left below the top edge
    TooLarge,       // the area ends past the bed (Fit::Refuse only)
    NoResolution    // a resolution of 0 or less
};

struct AreaPlan {
    int dpi = 0;
    // For PMSetImageSize: hundredths of an inch that cover the pixel area
    // (from the hundredth at or before its first pixel to the one at or
    // after its end).
    int32_t widthH = 0, heightH = 0, leftH = 0, topH = 0;
    // For the record, and exactly what the library delivers: pixels.
    int32_t width = 0, height = 0, left = 0, top = 0;
    AreaRefusal refusal = AreaRefusal::None;
    std::string reason; // a sentence in millimetres when refused
    bool ok() const { return refusal == AreaRefusal::None; }
};

AreaPlan PlanArea(const Bed& bed, const Region& region, int dpi, Fit fit);

// The pixel area and resolution into the record, and the area to the
// library; false when the library refuses it (PMGetScanError says why).
bool ApplyArea(DeviceContext& context, const AreaPlan& plan);

// Millimetres for messages: one decimal, more only where the value has them
// (297.5 stays 297.5, 215.85 stays 215.85).
std::string FormatMm(double mm);

} // namespace pmdriver
