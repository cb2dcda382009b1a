// Where a scan of an eSCL region lies on the scanner, in the library's
// hundredths of an inch and in the pixels that come back: planned as the
// pmscan tool plans the same region, so that both deliver the same image.
#pragma once

#include <cstdint>
#include <string>

namespace pmserver {

struct Region300 {
    int32_t left, top, width, height; // 1/300 in, as eSCL gives them
};

struct PlannedArea {
    int32_t left, top, width, height;                     // hundredths, for PMSetImageSize
    int32_t pixelLeft, pixelTop, pixelWidth, pixelHeight; // the delivered image
};

// `maxWidth` and `maxHeight` are the scanner's, in hundredths. False (with
// the reason) when nothing of the region lies in what the scanner delivers.
bool PlanArea(int32_t maxWidth, int32_t maxHeight, int32_t dpi, const Region300& region,
              PlannedArea* out, std::string* error);

} // namespace pmserver
