// The tool's planning, for eSCL's units.
#include "area.h"

#include <algorithm>

namespace pmserver {

namespace {

// To the nearest hundredth, as the tool rounds the millimetres it is given.
int32_t ToHundredths(int32_t threeHundredths) {
    return (threeHundredths + 1) / 3;
}

// Rounded as the library rounds the same length.
int32_t HundredthsToPixels(int32_t hundredths, int32_t dpi) {
    return int32_t((int64_t(hundredths) * dpi + 50) / 100);
}

} // namespace

bool PlanArea(int32_t maxWidth, int32_t maxHeight, int32_t dpi, const Region300& region,
              PlannedArea* out, std::string* error) {
    PlannedArea a = {};
    a.left = ToHundredths(region.left);
    a.top = ToHundredths(region.top);
    if (a.left >= maxWidth || a.top >= maxHeight) {
        *error = "the region starts outside the scanner";
        return false;
    }
    a.width = std::min(std::max(1, ToHundredths(region.width)), maxWidth - a.left);
    a.height = std::min(std::max(1, ToHundredths(region.height)), maxHeight - a.top);
    a.pixelLeft = HundredthsToPixels(a.left, dpi);
    a.pixelTop = HundredthsToPixels(a.top, dpi);
    a.pixelWidth = HundredthsToPixels(a.width, dpi);
    a.pixelHeight = HundredthsToPixels(a.height, dpi);
    // The scanner's lines end at its widest line, counted in whole groups
    // of 8 pixels, and a line it sends from `left` is whole groups too.
    const int32_t widest = int32_t((int64_t(maxWidth) * dpi / 100) & ~int64_t(7));
    const int32_t room = widest - a.pixelLeft;
    if (room < 8) {
        *error = "the region starts past the last whole group of 8 pixels the scanner "
                 "delivers at this resolution";
        return false;
    }
    if (((a.pixelWidth + 7) & ~7) > room)
        a.pixelWidth = room & ~7;
    // Rounding to the nearest pixel can reach one line past the bed.
    const int32_t lastLine = int32_t(int64_t(maxHeight) * dpi / 100);
    if (a.pixelTop + a.pixelHeight > lastLine)
        a.pixelHeight = lastLine - a.pixelTop;
    a.pixelHeight = std::max(1, a.pixelHeight);
    *out = a;
    return true;
}

} // namespace pmserver
