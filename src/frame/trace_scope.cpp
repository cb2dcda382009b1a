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
    // Names are short: fixed-size moves the compiler inlines where they fit.
    if (n >= 8 && n <= 16) {
        std::memcpy(name_, name, 8);
        std::memcpy(name_ + n - 8, name + n - 8, 8);
    } else if (n > 16 && n <= 32) {
        std::memcpy(name_, name, 16);
        std::memcpy(name_ + n - 16, name + n - 16, 16);
    } else if (n) {
        std::memcpy(name_, name, n);
    }
    name_[n] = '\0';
    nameLength_ = uint16_t(n);
    log_->vtbl->Log(log_, 1, resourceId_, detailLevel_,
                    platform::FormatTraceLine(name_, nameLength_, false));
}

void TraceScope::Leave() {
    log_->vtbl->Log(log_, 1, resourceId_, detailLevel_,
                    platform::FormatTraceLine(name_, nameLength_, true));
}

} // namespace pmscan
