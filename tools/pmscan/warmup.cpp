// The warm-up wait.
#include "warmup.h"

#include <time.h>

#include <cstdio>
#include <string>

#include "interrupts.h"

namespace pmtool {

namespace {

// Polls a scanner until its lamp is warm, within a time limit. WaitUntilWarm alternates a status
// query with WarmupWait::Wait, which sleeps one step through g_sleep and adds it to the time
// spent. That total lives in the WarmupWait, so reusing the object continues the same allowance.
void RealSleep(void*, uint32_t milliseconds) {
    // The nanosecond part has to stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec t = {time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

SleepFunction g_sleep = RealSleep;
void* g_sleepContext = nullptr;

} // namespace

void SetSleepFunction(SleepFunction sleep, void* context) {
    g_sleep = sleep ? sleep : RealSleep;
    g_sleepContext = sleep ? context : nullptr;
}

Failure WarmupWait::Wait() {
    if (waited_ >= limit_) {
        EndLine();
        if (limit_ == 0)
            return Fail(kExitWarmingUp, "scanner is warming up; try again in a moment, or "
                                        "let pmscan wait with --warmup-timeout SECONDS");
        return Fail(kExitWarmingUp, "scanner still warming up after " +
                                        std::to_string(limit_ / 1000) +
                                        " s; try again, or wait longer with --warmup-timeout");
    }
    if (progress_) {
        std::fprintf(stderr, "\rwarming up the lamp: %u s (waiting up to %u s)", waited_ / 1000,
                     limit_ / 1000);
        std::fflush(stderr);
        drawn_ = true;
    }
    // The last step is cut to what is left: a limit of 1200 ms gives 500, 500 and 200, and the
    // next call fails. So waited_ never passes limit_ and the unsigned subtraction cannot wrap.
    const uint32_t step = limit_ - waited_ < kWarmupPollMs ? limit_ - waited_ : kWarmupPollMs;
    g_sleep(g_sleepContext, step);
    waited_ += step;
    return InterruptRequested() ? Interrupted() : Failure{};
}

void WarmupWait::EndLine() {
    if (drawn_)
        std::fputc('\n', stderr);
    drawn_ = false;
}

Failure WaitUntilWarm(Session& session, WarmupWait* wait) {
    for (;;) {
        ExtStatus status;
        // A signal may be what made the query fail, so a requested interrupt is reported ahead of
        // the query's own failure.
        if (Failure f = session.QueryStatus(&status))
            return InterruptRequested() ? Interrupted() : f;
        if (!status.warmingUp) {
            wait->EndLine();
            return {};
        }
        if (Failure f = wait->Wait())
            return f;
    }
}

} // namespace pmtool
