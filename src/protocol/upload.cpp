// Scan settings upload. (Arrives with the identification work.)
#include "frame/trace_scope.h"
#include "protocol/scanner_cmd.h"

namespace pmscan {
void ScannerCmd::UpdateSettings() {
    PM_TRACE("Scmdnt::UpdateSettings");
}
int32_t ScannerCmd::MaximumWidth(int32_t) {
    PM_TRACE("Scmdnt::MaximumWidth");
    return 0;
}
void ScannerCmd::GetGamma(int16_t) {
    PM_TRACE("Scmdnt::GetGamma");
}
} // namespace pmscan
