// One open scanner for the tool's commands: the host library's Scanner, with
// its failures in the tool's words and exit statuses.
#pragma once

#include <cstdint>
#include <string>

#include "exit_status.h"
#include "pmscan/pmscan.h"
#include "pmscan_hostdevices.h"
#include "replies.h"
#include "scanner.h"

namespace pmtool {

using pmdriver::ExtStatus;
using pmdriver::OptionInfo;
using pmdriver::OptionUnit;

class Session {
public:
    // Opens `uri` (empty: PMSCAN_DEVICE, else the first USB scanner) and
    // identifies the scanner. `timeoutMs` 0 keeps the device's default.
    Failure Open(const std::string& uri, uint32_t timeoutMs);

    DeviceContext& context() { return scanner_.context(); }
    const std::string& uri() const { return scanner_.uri(); }
    PMHostDevice* host() { return scanner_.host(); }
    const pmdriver::Identity& identity() const { return scanner_.identity(); }

    Failure QueryStatus(ExtStatus* status);
    Failure QueryOptions(OptionInfo* info);

    // The failure the library reports right now, for an operation that just
    // failed. `what` names the operation ("scan", "open") for the message.
    Failure LibraryFailure(const char* what);

private:
    pmdriver::Scanner scanner_;
};

// Words for the library's error codes; exit status for each.
Failure FailureForScanError(int32_t code, const char* what);

} // namespace pmtool
