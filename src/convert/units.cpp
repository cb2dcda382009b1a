// Unit conversion. (Arrives with the identification work.)
#include "convert/scanutil.h"
#include "frame/trace_scope.h"

namespace pmscan::Scanutil {
int32_t InchesToPixelsLumoWIA(double, double) {
    PM_TRACE("Scanutil::InchesToPixelsLumoWIA");
    return 0;
}
double PixelsToInchesLumoWIA(double, double) {
    PM_TRACE("Scanutil::PixelsToInchesLumoWIA");
    return 0;
}
} // namespace pmscan::Scanutil
