#include "frame/trace_text.h"

#include <cstring>

#include "platform/platform.h"

namespace pmscan {

#if defined(_WIN32)

// The log takes the service's own strings: every line is formatted by it.
PMLogText FormatTraceLine(const char* name, std::size_t, bool leaving) {
    return platform::FormatLogArgs(leaving ? "%s, leaving" : "%s, entering", name);
}

PMLogText TraceLine(const TraceText& t, bool leaving) {
    return FormatTraceLine(t.name, t.length, leaving);
}

#else

namespace {

// The room the platform's formatter has: a longer line is left to it, so
// that it is cut exactly where the formatter cuts.
constexpr std::size_t kLineRoom = 1024;
// One line at a time: calls into the library never overlap.
char g_line[kLineRoom];

// memcpy for the short texts of trace lines: fixed-size moves the compiler
// inlines (two overlapping ones cover any length from 8 to 32), memcpy
// beyond that.
inline __attribute__((always_inline)) void CopyShort(char* to, const char* from, std::size_t n) {
    if (n >= 8 && n <= 16) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n > 16 && n <= 32) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else {
        std::memcpy(to, from, n);
    }
}

} // namespace

PMLogText FormatTraceLine(const char* name, std::size_t length, bool leaving) {
    static constexpr char kEntering[] = ", entering";
    static constexpr char kLeaving[] = ", leaving";
    const char* suffix = leaving ? kLeaving : kEntering;
    const std::size_t m = leaving ? sizeof kLeaving - 1 : sizeof kEntering - 1;
    if (!name || length + m >= kLineRoom)
        return platform::FormatLogArgs(leaving ? "%s, leaving" : "%s, entering", name);
    CopyShort(g_line, name, length);
    std::memcpy(g_line + length, suffix, m + 1);
    return g_line;
}

PMLogText TraceLine(const TraceText& t, bool leaving) {
    const char* composed = leaving ? t.leaving : t.entering;
    return composed ? composed : FormatTraceLine(t.name, t.length, leaving);
}

#endif

} // namespace pmscan
