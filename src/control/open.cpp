// Scanner object construction, open and identification.
#include "control/general_type.h"
#include "frame/trace_scope.h"

namespace pmscan {

CSGeneralType::CSGeneralType() {
    PM_TRACE("SGeneral::CSGeneralType");
    scannerOpen = 0;
    dataPending = 0;
    blockMode = 0;
    pixelsPerGroup = 0;
    lineStride = 0;
    totalLines = 0;
    linesDelivered = 0;
    pixelTypeSet = 0;
}

CSGeneralType::~CSGeneralType() {
    PM_TRACE("SGeneral::~CSGeneralType");
}

int32_t CSGeneralType::Open() {
    PM_TRACE("SGeneral::Open");
    return 0;
}
void CSGeneralType::Close() {
    PM_TRACE("SGeneral::Close");
    scannerOpen = 0;
    DeviceDriver::Close();
}
int32_t CSGeneralType::GetScanInfo() {
    PM_TRACE("SGeneral::GetScanInfo");
    return 0;
}
void CSGeneralType::GetMaxScan(int16_t, uint16_t*, uint16_t*) {
    PM_TRACE("SGeneral::GetMaxScan");
}

} // namespace pmscan
