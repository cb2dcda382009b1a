// Entering/leaving trace of one function call through the service log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/module.h"
#include "frame/trace_text.h"
#include "pmscan/pmscan.h"

namespace pmscan {

// The literal of a PM_TRACE and its two lines, "<name>, entering" and
// "<name>, leaving"; as a template argument it is one static object per name.
template <std::size_t N> struct TraceLiteral {
    static_assert(N >= 1 && N - 1 <= 259, "trace names are at most 259 characters");
    char name[N];
    char entering[N + 10];
    char leaving[N + 9];
    constexpr TraceLiteral(const char (&s)[N]) : name{}, entering{}, leaving{} {
        constexpr char kEntering[] = ", entering", kLeaving[] = ", leaving";
        for (std::size_t i = 0; i + 1 < N; ++i)
            name[i] = entering[i] = leaving[i] = s[i];
        for (std::size_t i = 0; i < sizeof kEntering; ++i)
            entering[N - 1 + i] = kEntering[i];
        for (std::size_t i = 0; i < sizeof kLeaving; ++i)
            leaving[N - 1 + i] = kLeaving[i];
    }
};

template <TraceLiteral L>
inline constexpr TraceText kTraceText{L.name, sizeof L.name - 1, L.entering, L.leaving};

// A stack object opened at the start of every function of the library. It
// logs "<name>, entering" when created and "<name>, leaving" when destroyed,
// through the log object that was current when it was created. With no log
// object it does nothing at all.
class TraceScope {
public:
    // Inline, so that a call without a log pays one test of the pointer.
    // A name given at run time is copied (at most 259 characters).
    TraceScope(PMLog* log, int32_t resourceId, int32_t detailLevel, const char* name)
        : log_(log), text_(nullptr), detailLevel_(detailLevel), resourceId_(resourceId) {
        if (log_)
            Enter(name);
    }
    // A name composed at compile time: nothing is copied or formatted.
    TraceScope(PMLog* log, int32_t resourceId, int32_t detailLevel, const TraceText& text)
        : log_(log), text_(&text), detailLevel_(detailLevel), resourceId_(resourceId) {
        if (log_)
            Enter();
    }
    ~TraceScope() {
        if (log_)
            Leave();
    }

    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    void Enter(const char* name); // copies the name, logs the entering line
    void Enter();                 // logs the entering line of text_
    void Leave();                 // logs the leaving line

    PMLog* log_;            // the service log when the scope opened; not owned
    const TraceText* text_; // the name and its lines; own_ for a run-time name
    int32_t detailLevel_;   // detail level of both lines
    int32_t resourceId_;    // resource identifier of both lines
    TraceText own_;         // a run-time name, set only while a log is held
    char name_[260];        // its copy, NUL-terminated
};

// The service log pointer (null until PMOpenScanner obtains one).
inline PMLog* ServiceLog() {
    return g_module.serviceLog;
}

// Opens the standard scope of a function: current log, resource 0, level 3.
// `name` must be a string literal. The scope's variable is named after its
// line, so that a scope opened inside another (a traced lambda) shadows none.
#define PM_TRACE_JOIN2(a, b) a##b
#define PM_TRACE_JOIN(a, b) PM_TRACE_JOIN2(a, b)
#define PM_TRACE(name)                                                                             \
    ::pmscan::TraceScope PM_TRACE_JOIN(pmTraceScope_, __LINE__)(::pmscan::ServiceLog(), 0, 3,      \
                                                                ::pmscan::kTraceText<name>)

} // namespace pmscan
