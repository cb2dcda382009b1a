// Options, focus, film reset and extended status. (Arrives with the identification work.)
#include "control/general_type.h"
#include "frame/trace_scope.h"

namespace pmscan {
int32_t CSGeneralType::GetExtStatus(uint8_t*) {
    PM_TRACE("SGeneral::GetExtStatus");
    return 0;
}
int32_t CSGeneralType::GetExtStatusNoE(uint8_t*) {
    PM_TRACE("SGeneral::GetExtStatusNoE");
    return 0;
}
int32_t CSGeneralType::GetOptionStatus(uint8_t*, int32_t selector) {
    PM_TRACE("SGeneral::GetOptionStatus");
    return selector == 1 ? 1 : 0;
}
void CSGeneralType::ResetFilmScanner() {
    PM_TRACE("SGeneral::ResetFilmScanner");
}
int8_t CSGeneralType::SetFocusPos(int32_t, uint8_t) {
    PM_TRACE("SGeneral::SetFocusPos");
    return -100;
}
} // namespace pmscan
