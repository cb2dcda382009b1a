// The signals that end a scan (SIGINT, SIGTERM, SIGHUP): the first asks the
// scan to stop between two library calls, a second exits at once. One scan
// command at a time holds the handlers.
#pragma once

#include <csignal>

#include "exit_status.h"

namespace pmtool {

inline constexpr int kInterruptSignalCount = 3; // SIGINT, SIGTERM, SIGHUP

// Handlers for the length of one scan command, the earlier ones back after.
// No SA_RESTART: a transfer waiting in poll or read sees the signal.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction previous_[kInterruptSignalCount];
};

// Whether a signal asked the scan to stop; the flag itself, for the
// encoder thread and the device's wait.
bool InterruptRequested();
const volatile std::sig_atomic_t* InterruptFlag();
// A check for pmhost_set_interrupt.
int InterruptRequestedHook(void* context);

// The shell's convention: 128 + the signal's number (130 for Ctrl-C, 143 for
// SIGTERM, 129 for SIGHUP).
int InterruptedStatus();
Failure Interrupted();

} // namespace pmtool
