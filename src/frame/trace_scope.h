// Entering/leaving trace of one function call through the service log.
#pragma once

#include <cstdint>

#include "frame/module.h"
#include "pmscan/pmscan.h"

namespace pmscan {

// A stack object opened at the start of every function of the library. It
// logs "<name>, entering" when created and "<name>, leaving" when destroyed,
// through the log object that was current when it was created. With no log
// object it does nothing at all.
class TraceScope {
public:
    // Inline, so that a call without a log pays one test of the pointer.
    TraceScope(PMLog* log, int32_t resourceId, int32_t detailLevel, const char* name)
        : log_(log), detailLevel_(detailLevel), resourceId_(resourceId) {
        if (log_)
            Enter(name);
    }
    ~TraceScope() {
        if (log_)
            Leave();
    }

    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    void Enter(const char* name); // copies the name, logs the entering line
    void Leave();                 // logs the leaving line

    char name_[260];      // the traced function's name, NUL-terminated, at most 259 chars;
                          // filled only while a log is held
    PMLog* log_;          // the service log when the scope opened; not owned
    int32_t detailLevel_; // detail level of both lines
    int32_t resourceId_;  // resource identifier of both lines
    uint16_t nameLength_; // characters in name_, set with it
};

// The service log pointer (null until PMOpenScanner obtains one).
inline PMLog* ServiceLog() {
    return g_module.serviceLog;
}

// Opens the standard scope of a function: current log, resource 0, level 3.
#define PM_TRACE(name) ::pmscan::TraceScope pmTraceScope_(::pmscan::ServiceLog(), 0, 3, name)

} // namespace pmscan
