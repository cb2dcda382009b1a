// Options, focus, film-scanner reset and extended status for the caller.
#include "control/general_type.h"
#include "frame/trace_scope.h"
#include "protocol/wire.h"

namespace pmscan {

namespace {
// The caller counts focus positions around 0, the scanner around 64.
constexpr uint8_t kFocusCentre = 64;
constexpr uint8_t kNoFocusPosition = 0xFF;
constexpr int8_t kFocusFailed = -100;
} // namespace

int32_t CSGeneralType::GetExtStatus(uint8_t* buffer) {
    PM_TRACE("SGeneral::GetExtStatus");
    return MayTalk(DuringScan::kRefuse) ? GetStatus(buffer) : 0;
}

int32_t CSGeneralType::GetExtStatusNoE(uint8_t* buffer) {
    PM_TRACE("SGeneral::GetExtStatusNoE");
    return MayTalk(DuringScan::kRefuse) ? GetStatusNoE(buffer) : 0;
}

// Selector 1 returns 0 on success and 1 on failure; other selectors do
// nothing and return 0.
int32_t CSGeneralType::GetOptionStatus(uint8_t* buffer, int32_t selector) {
    PM_TRACE("SGeneral::GetOptionStatus");
    if (selector != 1)
        return 0;
    if (!buffer || !MayTalk(DuringScan::kRefuse) || !SendEscCode(wire::kOptionInfo))
        return 1;
    if (!ReadCopy(buffer, wire::InfoHeader::kSize))
        return 1;
    // The data overwrites the header from the first byte on; more than the
    // caller's room is drained and reported as a failure.
    uint32_t length = wire::Le16(buffer + 2);
    return ReadReplyData(buffer, PM_OPTION_BUFFER_SIZE, length) ? 0 : 1;
}

void CSGeneralType::ResetFilmScanner() {
    PM_TRACE("SGeneral::ResetFilmScanner");
    if (MayTalk(DuringScan::kEndScan) && SendEscCode(wire::kReset))
        CheckAck();
}

int8_t CSGeneralType::SetFocusPos(int32_t mode, uint8_t position) {
    PM_TRACE("SGeneral::SetFocusPos");
    // Moving the optics under a running scan would change its image.
    if (!MayTalk(DuringScan::kRefuse))
        return kFocusFailed;
    uint8_t found = ExeSetFocusPos(mode, uint8_t(position + kFocusCentre));
    if (found == kNoFocusPosition)
        return kFocusFailed;
    return int8_t(uint8_t(found - kFocusCentre));
}

} // namespace pmscan
