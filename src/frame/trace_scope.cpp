#include "frame/trace_scope.h"

#include <cstring>

namespace pmscan {

// A run-time name is copied here, only while a log is held; names from
// PM_TRACE come composed and are never copied.
void TraceScope::Enter(const char* name) {
    std::size_t n = name ? std::strlen(name) : 0;
    if (n > sizeof name_ - 1)
        n = sizeof name_ - 1;
    if (n)
        std::memcpy(name_, name, n);
    name_[n] = '\0';
    own_ = TraceText{name_, uint16_t(n), nullptr, nullptr};
    text_ = &own_;
    Enter();
}

void TraceScope::Enter() {
    log_->vtbl->Log(log_, 1, resourceId_, detailLevel_, TraceLine(*text_, false));
}

void TraceScope::Leave() {
    log_->vtbl->Log(log_, 1, resourceId_, detailLevel_, TraceLine(*text_, true));
}

} // namespace pmscan
