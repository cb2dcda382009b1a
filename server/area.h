// Where a scan of an eSCL region lies on the scanner: the host library's
// one planner, given eSCL's 1/300 inch, so that the server delivers the
// pixels the pmscan tool delivers for the same region.
#pragma once

#include <cstdint>

#include "area_plan.h"

namespace pmserver {

struct Region300 {
    int32_t left, top, width, height;
};

inline pmdriver::AreaPlan PlanEsclArea(const pmdriver::Bed& bed, int32_t dpi, const Region300& r) {
    pmdriver::Region region;
    region.unit = pmdriver::LengthUnit::ThreeHundredth;
    region.left = r.left;
    region.top = r.top;
    region.width = r.width;
    region.height = r.height;
    return pmdriver::PlanArea(bed, region, dpi, pmdriver::Fit::Clip);
}

} // namespace pmserver
