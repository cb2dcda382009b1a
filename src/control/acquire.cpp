// Acquisition loop. (Arrives with the scan work.)
#include "control/general_type.h"
#include "frame/trace_scope.h"

namespace pmscan {
void CSGeneralType::AcquireImage(uint8_t*, uint32_t, AcquireResult* result) {
    PM_TRACE("SGeneral::AcquireImage");
    result->status = 2;
}
int32_t CSGeneralType::GetScanLine(RawLine*) {
    PM_TRACE("SGeneral::GetScanLine");
    return 0;
}
int32_t CSGeneralType::GetScanLineByte(uint8_t*) {
    PM_TRACE("SGeneral::GetScanLineByte");
    return 0;
}
int32_t CSGeneralType::GetScanLineTrClr(uint8_t*) {
    PM_TRACE("SGeneral::GetScanLineTrClr");
    return 0;
}
void CSGeneralType::AbortScan() {
    PM_TRACE("SGeneral::AbortScan");
}
} // namespace pmscan
