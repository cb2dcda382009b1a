// Extended-status queries and the warm-up test made before a scan starts.
#include <cstring>

#include "frame/module.h"
#include "frame/trace_scope.h"
#include "protocol/scanner_cmd.h"
#include "protocol/wire.h"

namespace pmscan {

namespace {

constexpr uint32_t kClearedBytes = 16;

// One extended-status exchange into `record` of `room` bytes (at least 16).
// A reply announcing more data than the record holds is drained from the
// scanner and reported as a failure, so nothing is written past the room and
// the next exchange starts in step.
int32_t QueryStatus(ScannerCmd& cmd, uint8_t* record, uint32_t room) {
    DeviceContext* context = Context();
    if (!context || !record)
        return 0;
    std::memset(record, 0, kClearedBytes);
    // Scanners below level 2 know no status command; they count as ready.
    if (context->commandLevel < 2)
        return 1;
    if (!cmd.SendEscCode(wire::kExtStatus))
        return 0;
    if (!cmd.ReadCopy(record, wire::InfoHeader::kSize) || record[0] != wire::kReplyLead)
        return 0;
    uint32_t length = wire::Le16(record + 2);
    return cmd.ReadReplyData(record + wire::InfoHeader::kSize, room - wire::InfoHeader::kSize,
                             length);
}

} // namespace

int32_t ScannerCmd::GetStatus(uint8_t* record) {
    PM_TRACE("Scmdnt::GetStatus");
    return QueryStatus(*this, record, PM_EXT_STATUS_BUFFER_SIZE);
}

int32_t ScannerCmd::GetStatusNoE(uint8_t* record) {
    PM_TRACE("Scmdnt::GetStatusNoE");
    return QueryStatus(*this, record, PM_EXT_STATUS_BUFFER_SIZE);
}

int32_t ScannerCmd::CheckWarmup() {
    PM_TRACE("Scmdnt::CheckWarmup");
    int32_t ok;
    {
        // The status query into the library's own record, whose room is the
        // reply buffer's.
        PM_TRACE("Scmdnt::GetStatus");
        ok = QueryStatus(*this, replyBuffer, kReplyBufferBytes);
    }
    uint8_t mainStatus = replyBuffer[wire::ExtStatus::kMainStatus];
    // The fatal bit wins over the warming-up bit.
    if (!ok || (mainStatus & wire::ExtStatus::kFatal)) {
        lastError = PM_ERROR_NOT_READY;
        return 0;
    }
    if (mainStatus & wire::ExtStatus::kWarmingUp) {
        lastError = PM_ERROR_WARMING_UP;
        return 0;
    }
    return 1;
}

} // namespace pmscan
