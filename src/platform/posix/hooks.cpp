// POSIX memory, waits, debugger output, repaint and execution state. Each
// service a host can replace goes through its hook when one is installed;
// the Windows services that have no meaning here (window repaint, execution
// state) otherwise do nothing beyond keeping their state.
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/posix/hooks.h"

namespace pmscan::platform::posix {
Hooks g_hooks;
} // namespace pmscan::platform::posix

namespace {

using pmscan::platform::posix::g_hooks;

uint32_t g_executionState = 0x80000000u; // ES_CONTINUOUS
int g_failHeap = -1;
int g_failGlobal = -1;

bool ShouldFail(int& countdown) {
    if (countdown < 0)
        return false;
    if (countdown-- == 0)
        return true;
    return false;
}

} // namespace

namespace pmscan::platform {

void* HeapAllocZero(std::size_t bytes) {
    if (ShouldFail(g_failHeap))
        return nullptr;
    return std::calloc(1, bytes ? bytes : 1);
}
void HeapFree(void* block) {
    std::free(block);
}

void* GlobalAllocZero(std::size_t bytes) {
    if (ShouldFail(g_failGlobal))
        return nullptr;
    return std::calloc(1, bytes ? bytes : 1);
}
void GlobalFree(void* block) {
    std::free(block);
}

void Sleep(uint32_t milliseconds) {
    if (g_hooks.sleep) {
        g_hooks.sleep(g_hooks.sleepContext, milliseconds);
        return;
    }
    timespec ts{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void DebugOutput(const char* text) {
    if (g_hooks.debug) {
        g_hooks.debug(g_hooks.debugContext, text);
        return;
    }
    // Without a debugger the text goes nowhere, unless asked for on stderr.
    const char* target = std::getenv("PMSCAN_DEBUG_OUTPUT");
    if (target && std::strcmp(target, "stderr") == 0)
        std::fputs(text, stderr);
}

int FormatText(char* buffer, std::size_t size, const char* format, ...) {
    if (!buffer || size == 0)
        return 0;
    if (size > 1024)
        size = 1024; // wsprintfA never writes more than 1024 bytes
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return n < int(size) ? n : int(size) - 1;
}

void Repaint(void* window) {
    if (g_hooks.repaint)
        g_hooks.repaint(g_hooks.repaintContext, window);
}

uint32_t SetExecutionState(uint32_t flags) {
    if (g_hooks.executionState)
        return g_hooks.executionState(g_hooks.executionStateContext, flags);
    uint32_t previous = g_executionState;
    g_executionState = flags;
    return previous;
}

namespace testing {
void FailHeapAllocation(int skip) {
    g_failHeap = skip;
}
void FailGlobalAllocation(int skip) {
    g_failGlobal = skip;
}
} // namespace testing

} // namespace pmscan::platform

extern "C" {
PMSCAN_API void pmscan_set_sleep_hook(PMSleepHook hook, void* context) {
    g_hooks.sleep = hook;
    g_hooks.sleepContext = context;
}
PMSCAN_API void pmscan_set_debug_output_hook(PMDebugOutputHook hook, void* context) {
    g_hooks.debug = hook;
    g_hooks.debugContext = context;
}
PMSCAN_API void pmscan_set_repaint_hook(PMRepaintHook hook, void* context) {
    g_hooks.repaint = hook;
    g_hooks.repaintContext = context;
}
PMSCAN_API void pmscan_set_execution_state_hook(PMExecutionStateHook hook, void* context) {
    g_hooks.executionState = hook;
    g_hooks.executionStateContext = context;
}
PMSCAN_API void pmscan_set_log_factory(PMLogFactory factory, void* context) {
    g_hooks.logFactory = factory;
    g_hooks.logFactoryContext = context;
}
}
