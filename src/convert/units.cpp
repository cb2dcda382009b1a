// Conversion between hundredths of an inch and pixels at a resolution.
#include <cstdint>

#include "convert/scanutil.h"
#include "frame/trace_scope.h"

namespace pmscan::Scanutil {

int32_t InchesToPixelsLumoWIA(double hundredths, double dpi) {
    PM_TRACE("Scanutil::InchesToPixelsLumoWIA");
    // Multiplying by 0.01 (slightly above one hundredth as a double) keeps an
    // exact multiple of 100 from landing just below the whole number.
    double pixels = (hundredths * dpi + 50.0) * 0.01;
    // A caller's resolution can push the product out of the 32-bit range;
    // saturate instead of converting an unrepresentable value. NaN gives 0.
    if (!(pixels > -2147483649.0))
        return pixels < 0 ? INT32_MIN : 0;
    if (pixels >= 2147483648.0)
        return INT32_MAX;
    return int32_t(pixels);
}

double PixelsToInchesLumoWIA(double pixels, double dpi) {
    PM_TRACE("Scanutil::PixelsToInchesLumoWIA");
    return pixels / dpi * 100.0;
}

} // namespace pmscan::Scanutil
