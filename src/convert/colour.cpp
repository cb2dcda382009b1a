// Colour output conversions. (Arrives with the conversion work.)
#include "convert/scanutil.h"
#include "frame/trace_scope.h"

namespace pmscan::Scanutil {
const uint8_t kColourCube[512] = {};
void Pix16Color(const RawLine&, uint8_t*, uint32_t, uint32_t, uint32_t) {
    PM_TRACE("Scanutil::Pix16Color");
}
void Pix256Color(const RawLine&, uint8_t*, uint32_t, uint32_t, uint32_t) {
    PM_TRACE("Scanutil::Pix256Color");
}
void PixTrueColor(const RawLine&, uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
    PM_TRACE("Scanutil::PixTrueColor");
}
void Pix4096Color(const RawLine&, uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
    PM_TRACE("Scanutil::Pix4096Color");
}
void PixSuperColor(const RawLine&, uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, int32_t) {
    PM_TRACE("Scanutil::PixSuperColor");
}
} // namespace pmscan::Scanutil
