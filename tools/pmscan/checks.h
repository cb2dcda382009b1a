// Checks of the values a user gives on the command line and in the
// environment, each failing as a usage error that names the value.
#pragma once

#include <cstdint>
#include <string>

#include "exit_status.h"
#include "scan_command.h"

namespace pmtool {

// Which of the scan's values were given (their defaults mean "not given").
struct GivenValues {
    bool resolution = false;
    bool width = false;
    bool height = false;
    bool batchCount = false;
};

Failure CheckScanValues(const ScanOptions& options, const GivenValues& given);

// Transfer timeouts in the device objects' one form (pmhost_parse_timeout:
// whole milliseconds from 1 to PMHOST_MAX_TIMEOUT_MS; no value waits for
// ever, none times out at once). `what` names the value's source in the
// message, before the value ("--timeout ", "PMSCAN_TIMEOUT=").
Failure ParseTimeout(const std::string& text, const char* what, uint32_t* milliseconds);

// The warm-up limit: whole seconds from 0 (fail at once) to an hour.
Failure ParseWarmupTimeout(const std::string& text, uint32_t* milliseconds);

// The trace file must be writable before the library opens it, which it
// does silently. "stderr" is standard error. `what` as for ParseTimeout.
Failure CheckTraceTarget(const std::string& path, const char* what);

} // namespace pmtool
