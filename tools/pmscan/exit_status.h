// The tool's exit statuses: one per kind of failure, so scripts can tell a
// missing scanner from a cold lamp or a full disk.
#pragma once

#include <string>

namespace pmtool {

enum ExitStatus : int {
    kExitOk = 0,
    kExitUsage = 1,        // bad option, bad value, bad device name
    kExitNoDevice = 2,     // no scanner found, or the named one is not there
    kExitPermission = 3,   // the device exists but may not be opened
    kExitWarmingUp = 4,    // the scanner is still warming up
    kExitNotReady = 5,     // the scanner is not ready, reports a fatal error or a jam
    kExitTransfer = 6,     // a transfer failed or timed out, the scanner stopped answering
    kExitAreaTooLarge = 7, // scan area or line exceeds what the scanner takes
    kExitOutput = 8,       // the output file cannot be written
    kExitNoDocument = 9,   // no page in the feeder, or the scanner lacks the unit asked for
    kExitScanner = 10,     // the scanner answered something the library cannot use
    kExitSend = 11,        // the document was not sent to a --to destination (it is kept)
    kExitSignalBase = 128, // stopped by signal N: 128 + N, the scan cancelled
    kExitInterrupted = 130 // stopped by SIGINT (Ctrl-C)
};

// A failure: the exit status and a one-line message naming the cause.
struct Failure {
    int status = kExitOk;
    std::string message;
    explicit operator bool() const { return status != kExitOk; }
};

inline Failure Fail(int status, std::string message) {
    return Failure{status, std::move(message)};
}

// The table for --help.
inline constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0    success\n"
    "  1    usage error (bad option or value, bad device name)\n"
    "  2    no scanner found, or the named device is not there\n"
    "  3    no permission to open the device (see USB access above)\n"
    "  4    the scanner is still warming up; try again shortly\n"
    "  5    the scanner is not ready, reports a fatal error, or the paper jammed\n"
    "  6    transfer failed or timed out\n"
    "  7    scan area (or scan line) larger than the scanner takes\n"
    "  8    the output file cannot be written\n"
    "  9    no page in the feeder, or the scanner has no such unit (feeder, film unit)\n"
    "  10   the scanner sent something the library cannot use\n"
    "  11   the document was not sent to a --to destination; it is kept, the message says where\n"
    "  128+N  stopped by signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP); the scan was "
    "cancelled\n";

} // namespace pmtool
