// Image geometry and pixel type. (Arrives with the identification work.)
#include "control/general_type.h"
#include "frame/trace_scope.h"

namespace pmscan {
int32_t CSGeneralType::SetImageSize(int32_t, int32_t, int32_t, int32_t) {
    PM_TRACE("SGeneral::SetImageSize");
    return 0;
}
void CSGeneralType::SetPixelType(int32_t) {
    PM_TRACE("SGeneral::SetPixelType");
}
void CSGeneralType::InitiateAcquire(int32_t, ProgressCallback, AcquireSetup* setup) {
    PM_TRACE("SGeneral::InitiateAcquire");
    setup->status = 2;
}
} // namespace pmscan
