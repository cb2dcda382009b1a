// Restores the library's module state when a test ends, however it ends: a
// scanner object the test left loaded is detached (as an unload would) and
// the module's pointers go back to what they were when the guard was made.
// A failed ASSERT in the middle of a test cannot leak state into the next.
#pragma once

#include "frame/module.h"
#include "pmscan/pmscan.h"

namespace pmtest {

class ModuleStateGuard {
public:
    ModuleStateGuard() : saved_(pmscan::g_module) {}
    ~ModuleStateGuard() {
        if (pmscan::g_module.scanner && pmscan::g_module.scanner != saved_.scanner)
            DllMain(pmscan::g_module.instance, PM_DLL_PROCESS_DETACH, nullptr);
        pmscan::g_module = saved_;
    }
    ModuleStateGuard(const ModuleStateGuard&) = delete;
    ModuleStateGuard& operator=(const ModuleStateGuard&) = delete;

private:
    pmscan::ModuleState saved_;
};

} // namespace pmtest
