#include "frame/trace_scope.h"

#include <cstring>

#include "platform/platform.h"

namespace pmscan {

// Every call of the library opens a scope, the per-line conversions
// included: without a log the name is never read, so it is copied only here.
void TraceScope::Enter(const char* name) {
    std::size_t n = name ? std::strlen(name) : 0;
    if (n > sizeof name_ - 1)
        n = sizeof name_ - 1;
    if (n)
        std::memcpy(name_, name, n);
    name_[n] = '\0';
    log_->vtbl->Log(log_, 1, resourceId_, detailLevel_,
                    platform::FormatLogArgs("%s, entering", name_));
}

void TraceScope::Leave() {
    log_->vtbl->Log(log_, 1, resourceId_, detailLevel_,
                    platform::FormatLogArgs("%s, leaving", name_));
}

} // namespace pmscan
