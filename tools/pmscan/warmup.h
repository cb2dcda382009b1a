// Waiting for a scanner whose lamp is warming up: the status asked every
// poll interval until the warming-up bit clears or the time is up. The waits
// go through a sleep function tests replace, so they count the waits asked
// for instead of waiting.
#pragma once

#include <cstdint>

#include "exit_status.h"
#include "session.h"

namespace pmtool {

// The tool's own waits go through this function; null restores the real
// sleep (which returns early on a signal, so an interrupt is seen at once).
using SleepFunction = void (*)(void* context, uint32_t milliseconds);
void SetSleepFunction(SleepFunction sleep, void* context);

// How often a warming-up scanner is asked again.
inline constexpr uint32_t kWarmupPollMs = 500;

// The time a cold lamp may take, spent in poll intervals, counted from the
// waits asked for.
class WarmupWait {
public:
    WarmupWait(uint32_t limitMs, bool progress) : limit_(limitMs), progress_(progress) {}

    // One poll interval; a failure once the time is up or on an interrupt.
    Failure Wait();
    // Ends the progress line once the lamp is warm.
    void EndLine();

private:
    uint32_t limit_;
    bool progress_;
    uint32_t waited_ = 0;
    bool drawn_ = false;
};

// Polls the status until the warming-up bit clears.
Failure WaitUntilWarm(Session& session, WarmupWait* wait);

} // namespace pmtool
