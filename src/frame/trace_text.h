// The texts of trace lines: "<name>, entering" and "<name>, leaving", as the
// platform's log formatter would build them from those two formats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pmscan/pmscan.h"

namespace pmscan {

// A traced function's name, and its two trace lines when they were composed
// beforehand (null otherwise).
struct TraceText {
    const char* name;
    uint16_t length; // strlen(name)
    const char* entering;
    const char* leaving;
};

// platform::FormatLogArgs("%s, entering", name), or with "%s, leaving" when
// `leaving`; `length` is strlen(name). The same text, valid until the next
// trace line is made, without the variadic formatting on the library's
// busiest path.
PMLogText FormatTraceLine(const char* name, std::size_t length, bool leaving);

// The text of a trace line of `t`: taken from the composed lines where the
// platform's log text is plain characters, else as FormatTraceLine makes it.
PMLogText TraceLine(const TraceText& t, bool leaving);

} // namespace pmscan
