// POSIX log class and formatter: the log object writes one line per Log
// call to the file named by PMSCAN_TRACE ("stderr" for the standard error),
// unless the host installs a log factory.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/hooks.h"

namespace {

// --- built-in log class: one line per Log call to PMSCAN_TRACE ---------------

struct FileLog {
    PMLog base;
    FILE* file;
    bool ownsFile;
    uint32_t references;
};

int32_t PMSCAN_CALL FileLogQuery(PMLog*, const void*, void** out) {
    if (out)
        *out = nullptr;
    return int32_t(0x80004002u);
}
uint32_t PMSCAN_CALL FileLogAddRef(PMLog* self) {
    return ++reinterpret_cast<FileLog*>(self)->references;
}
uint32_t PMSCAN_CALL FileLogRelease(PMLog* self) {
    auto* log = reinterpret_cast<FileLog*>(self);
    uint32_t left = --log->references;
    if (left == 0) {
        if (log->ownsFile)
            std::fclose(log->file);
        else
            std::fflush(log->file);
        std::free(log);
    }
    return left;
}
int32_t PMSCAN_CALL FileLogInitialize(PMLog*, void*) {
    return 0;
}
int32_t PMSCAN_CALL FileLogHResult(PMLog*, int32_t) {
    return 0;
}
int32_t PMSCAN_CALL FileLogLog(PMLog* self, int32_t, int32_t, int32_t, PMLogText text) {
    auto* log = reinterpret_cast<FileLog*>(self);
    std::fputs(text ? text : "", log->file);
    std::fputc('\n', log->file);
    return 0;
}
const PMLogVtbl kFileLogVtbl = {FileLogQuery,      FileLogAddRef,  FileLogRelease,
                                FileLogInitialize, FileLogHResult, FileLogLog};

int32_t CreateFileLog(PMLog** out) {
    *out = nullptr;
    const char* target = std::getenv("PMSCAN_TRACE");
    if (!target || !*target)
        return int32_t(0x80040154u); // REGDB_E_CLASSNOTREG: no log service
    FILE* file = nullptr;
    bool owns = false;
    if (std::strcmp(target, "stderr") == 0) {
        file = stderr;
    } else {
        file = std::fopen(target, "a");
        owns = true;
    }
    if (!file)
        return int32_t(0x80004005u);
    auto* log = static_cast<FileLog*>(std::calloc(1, sizeof(FileLog)));
    if (!log) {
        if (owns)
            std::fclose(file);
        return int32_t(0x8007000Eu);
    }
    log->base.vtbl = &kFileLogVtbl;
    log->file = file;
    log->ownsFile = owns;
    log->references = 1;
    *out = &log->base;
    return 0;
}

// The text FormatLogArgs returns; one for the whole library, since calls
// into it never overlap (one call at a time is part of its contract).
constexpr std::size_t kLogTextBytes = 1024;
char g_logText[kLogTextBytes];

} // namespace

namespace pmscan::platform {

int32_t CreateLog(PMLog** log) {
    *log = nullptr;
    if (posix::g_hooks.logFactory) {
        int32_t result = posix::g_hooks.logFactory(posix::g_hooks.logFactoryContext, log);
        if (result < 0)
            *log = nullptr;
        return result;
    }
    return CreateFileLog(log);
}

PMLogText FormatLogArgs(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(g_logText, kLogTextBytes, format, args);
    va_end(args);
    if (n < 0)
        g_logText[0] = '\0';
    return g_logText;
}

} // namespace pmscan::platform
