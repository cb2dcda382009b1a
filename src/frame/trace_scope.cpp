#include "frame/trace_scope.h"

#include <cstring>

#include "frame/module.h"
#include "platform/platform.h"

namespace pmscan {

PMLog* ServiceLog() {
    return g_module.serviceLog;
}

TraceScope::TraceScope(PMLog* log, int32_t resourceId, int32_t detailLevel, const char* name)
    : log_(log), detailLevel_(detailLevel), resourceId_(resourceId) {
    // Every call of the library opens a scope, the per-line conversions
    // included: without a log the name is never read, so it is not copied.
    if (!log_)
        return;
    std::size_t n = name ? std::strlen(name) : 0;
    if (n > sizeof name_ - 1)
        n = sizeof name_ - 1;
    if (n)
        std::memcpy(name_, name, n);
    name_[n] = '\0';
    log_->vtbl->Log(log_, 1, resourceId_, detailLevel_,
                    platform::FormatLogArgs("%s, entering", name_));
}

TraceScope::~TraceScope() {
    if (log_)
        log_->vtbl->Log(log_, 1, resourceId_, detailLevel_,
                        platform::FormatLogArgs("%s, leaving", name_));
}

} // namespace pmscan
