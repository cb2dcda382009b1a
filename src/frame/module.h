// Module-wide state of the library: plain data, zero at load time.
#pragma once

#include "pmscan/pmscan.h"

namespace pmscan {

class CSGeneralType;

struct ModuleState {
    void* instance;         // module instance handle, set at process attach
    CSGeneralType* scanner; // the one scanner object, process attach to detach
    PMLog* serviceLog;      // log object from the last PMOpenScanner, may be null
    DeviceContext* context; // the driver's record from the last PMOpenScanner
};

extern ModuleState g_module;

// The stored DeviceContext, or null before the first PMOpenScanner.
inline DeviceContext* Context() {
    return g_module.context;
}

} // namespace pmscan
