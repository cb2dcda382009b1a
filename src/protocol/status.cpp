// Status queries and warm-up. (Arrives with the identification work.)
#include "frame/trace_scope.h"
#include "protocol/scanner_cmd.h"

namespace pmscan {
int32_t ScannerCmd::GetStatus(uint8_t*) {
    PM_TRACE("Scmdnt::GetStatus");
    return 0;
}
int32_t ScannerCmd::GetStatusNoE(uint8_t*) {
    PM_TRACE("Scmdnt::GetStatusNoE");
    return 0;
}
int32_t ScannerCmd::CheckWarmup() {
    PM_TRACE("Scmdnt::CheckWarmup");
    return 0;
}
} // namespace pmscan
