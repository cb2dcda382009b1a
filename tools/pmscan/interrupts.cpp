// Signal handlers of a scan and what they leave for the scan to see.
#include "interrupts.h"

#include <unistd.h>

#include <iterator>

#include "output/output_file.h"

namespace pmtool {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_signal = 0; // the first signal's number

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
static_assert(std::size(kInterruptSignals) == kInterruptSignalCount, "one slot a signal");

// The second signal (the scanner may hang inside a call) removes the
// temporary files and exits at once.
void OnSignal(int signal) {
    if (g_interrupted) {
        OutputFile::RemoveTemporariesNow();
        _exit(InterruptedStatus());
    }
    g_signal = signal;
    g_interrupted = 1;
}

} // namespace

InterruptGuard::InterruptGuard() {
    g_interrupted = 0;
    g_signal = 0;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i)
        sigaction(kInterruptSignals[i], &action, &previous_[i]);
}

InterruptGuard::~InterruptGuard() {
    for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i)
        sigaction(kInterruptSignals[i], &previous_[i], nullptr);
    g_interrupted = 0;
    g_signal = 0;
}

bool InterruptRequested() {
    return g_interrupted != 0;
}

const volatile std::sig_atomic_t* InterruptFlag() {
    return &g_interrupted;
}

int InterruptRequestedHook(void*) {
    return g_interrupted ? 1 : 0;
}

int InterruptedStatus() {
    return kExitSignalBase + (g_signal ? int(g_signal) : SIGINT);
}

Failure Interrupted() {
    return Fail(InterruptedStatus(), "interrupted; the scan was cancelled");
}

} // namespace pmtool
