// Command-line and environment values, checked before anything is opened.
#include "checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pmscan_hostdevices.h"

namespace pmtool {

namespace {

// Lengths beyond this are no scanner's: 10 m, far past any bed or film.
constexpr double kMaxLengthMm = 10000;

std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

Failure CheckLength(const char* flag, double mm, bool size) {
    const bool ok = std::isfinite(mm) && (size ? mm > 0 : mm >= 0) && mm <= kMaxLengthMm;
    if (ok)
        return {};
    return Fail(kExitUsage, std::string(flag) + " " + Number(mm) + ": " +
                                (size ? "a size in mm must be more than 0 and at most 10000"
                                      : "an offset in mm must be from 0 to 10000"));
}

// Whole decimal number, no sign, no spaces; false when it has more than 10
// digits (no value this tool takes is that large).
bool ParseWhole(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    *value = v;
    return true;
}

} // namespace

Failure CheckScanValues(const ScanOptions& o, const GivenValues& given) {
    if (given.resolution && o.resolution <= 0)
        return Fail(kExitUsage, "-r " + std::to_string(o.resolution) +
                                    ": the resolution must be a positive number of dpi");
    if (Failure f = CheckLength("-l", o.left, false))
        return f;
    if (Failure f = CheckLength("-t", o.top, false))
        return f;
    if (given.width)
        if (Failure f = CheckLength("-x", o.width, true))
            return f;
    if (given.height)
        if (Failure f = CheckLength("-y", o.height, true))
            return f;
    if (o.invert && o.mode != "lineart")
        return Fail(kExitUsage, "--invert applies to --mode lineart only, not " + o.mode);
    if (given.batchCount && !o.batch)
        return Fail(kExitUsage, "--batch-count " + std::to_string(o.batchCount) + " needs --batch");
    if (given.batchCount && o.batchCount < 1)
        return Fail(kExitUsage, "--batch-count " + std::to_string(o.batchCount) +
                                    ": the number of pages must be at least 1");
    return {};
}

Failure ParseTimeout(const std::string& text, const char* what, uint32_t* milliseconds) {
    char reason[160];
    if (!pmhost_parse_timeout(text.c_str(), milliseconds, reason, sizeof reason))
        return Fail(kExitUsage, std::string(what) + text + ": " + reason);
    return {};
}

Failure ParseWarmupTimeout(const std::string& text, uint32_t* milliseconds) {
    uint64_t v = 0;
    if (!ParseWhole(text, &v) || v > 3600)
        return Fail(kExitUsage, "--warmup-timeout " + text +
                                    ": a whole number of seconds from 0 (do not wait) to 3600");
    *milliseconds = uint32_t(v * 1000);
    return {};
}

Failure CheckTraceTarget(const std::string& path, const char* what) {
    if (path.empty() || path == "stderr")
        return {};
    // Opened as the library opens it (appending), so a file that is there
    // already keeps its lines. A FIFO without a reader must not block here.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0 && errno != ENXIO)
        return Fail(kExitUsage, std::string(what) + path +
                                    ": cannot write the trace file: " + std::strerror(errno));
    if (fd >= 0)
        close(fd);
    return {};
}

} // namespace pmtool
