// The hooks a host installs with the pmscan_set_* functions (pmscan.h),
// shared by the POSIX services that honour them.
#pragma once

#include "pmscan/pmscan.h"

namespace pmscan::platform::posix {

struct Hooks {
    PMSleepHook sleep = nullptr;
    void* sleepContext = nullptr;
    PMDebugOutputHook debug = nullptr;
    void* debugContext = nullptr;
    PMRepaintHook repaint = nullptr;
    void* repaintContext = nullptr;
    PMExecutionStateHook executionState = nullptr;
    void* executionStateContext = nullptr;
    PMLogFactory logFactory = nullptr;
    void* logFactoryContext = nullptr;
};

extern Hooks g_hooks;

} // namespace pmscan::platform::posix
