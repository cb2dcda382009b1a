// Colour correction. (Arrives with the identification work.)
#include "frame/trace_scope.h"
#include "protocol/scanner_cmd.h"

namespace pmscan {
int32_t ScannerCmd::InitClrCoeff(int32_t*, int32_t*) {
    PM_TRACE("Scmdnt::InitClrCoeff");
    return 0;
}
int32_t ScannerCmd::ColorCorrect(uint8_t*, int32_t) {
    PM_TRACE("Scmdnt::ColorCorrect");
    return 1;
}
} // namespace pmscan
