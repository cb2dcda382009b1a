// Monochrome output conversions. (Arrives with the conversion work.)
#include "convert/scanutil.h"
#include "frame/trace_scope.h"

namespace pmscan::Scanutil {
const uint8_t kPreviewGrey[256] = {};
void Pix2Mono(const RawLine&, uint8_t*, uint32_t, uint32_t, uint32_t) {
    PM_TRACE("Scanutil::Pix2Mono");
}
void Pix16Mono(const RawLine&, uint8_t*, uint32_t, uint32_t) {
    PM_TRACE("Scanutil::Pix16Mono");
}
void Pix256MonoFinal(const RawLine&, uint8_t*, uint32_t, uint32_t, uint32_t) {
    PM_TRACE("Scanutil::Pix256MonoFinal");
}
void Pix256MonoPreview(const RawLine&, uint8_t*, uint32_t, uint32_t) {
    PM_TRACE("Scanutil::Pix256MonoPreview");
}
void Pix4096Mono(const RawLine&, uint8_t*, uint32_t, uint32_t, uint32_t) {
    PM_TRACE("Scanutil::Pix4096Mono");
}
} // namespace pmscan::Scanutil
