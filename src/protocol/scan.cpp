// Scan start and block transfer. (Arrives with the scan work.)
#include "assembly/image_construct.h"
#include "frame/trace_scope.h"
#include "platform/platform.h"
#include "protocol/scanner_cmd.h"

namespace pmscan {
uint32_t ScannerCmd::InitiateScan(uint32_t) {
    PM_TRACE("Scmdnt::InitiateScan");
    return 0;
}
uint8_t* ScannerCmd::NextScanStep(uint16_t) {
    PM_TRACE("Scmdnt::NextScanStep");
    return nullptr;
}
void ScannerCmd::dispose() {
    PM_TRACE("Scmdnt::dispose");
    if (imageConstruct) {
        imageConstruct->~ImageConstruct();
        platform::GlobalFree(imageConstruct);
        imageConstruct = nullptr;
    }
}
uint8_t ScannerCmd::ExeSetFocusPos(int32_t, uint8_t) {
    PM_TRACE("Scmdnt::ExeSetFocusPos");
    return 0xFF;
}
} // namespace pmscan
