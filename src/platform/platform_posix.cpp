// POSIX implementation of the platform layer. Windows services that have no
// meaning here (window repaint, execution state) do nothing unless the host
// installs a hook; the log class writes to the file named by PMSCAN_TRACE.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/profile_integer.h"

namespace {

struct Hooks {
    PMSleepHook sleep = nullptr;
    void* sleepContext = nullptr;
    PMDebugOutputHook debug = nullptr;
    void* debugContext = nullptr;
    PMRepaintHook repaint = nullptr;
    void* repaintContext = nullptr;
    PMExecutionStateHook executionState = nullptr;
    void* executionStateContext = nullptr;
    PMLogFactory logFactory = nullptr;
    void* logFactoryContext = nullptr;
};
Hooks g_hooks;
uint32_t g_executionState = 0x80000000u; // ES_CONTINUOUS
int g_failHeap = -1;
int g_failGlobal = -1;

bool ShouldFail(int& countdown) {
    if (countdown < 0)
        return false;
    if (countdown-- == 0)
        return true;
    return false;
}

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

// The thread's log text. Looked up by a call of its own, so that the
// formatter finds the thread-local block once (in a shared library each
// mention of a thread-local variable can cost a lookup).
constexpr std::size_t kLogTextBytes = 1024;
// One buffer for the whole library: calls into it never overlap (one call
// at a time is part of its contract), and a plain static needs no
// thread-local lookup on every trace line.
char g_logText[kLogTextBytes];
inline char* LogTextBuffer() {
    return g_logText;
}

// The text after "%s" when `format` is one of the two trace formats, else
// null; its length goes to `length`. The length first, so that the
// comparisons are of a known size (a few word compares).
const char* TraceSuffix(const char* format, std::size_t* length) {
    static constexpr char kEntering[] = "%s, entering";
    static constexpr char kLeaving[] = "%s, leaving";
    const std::size_t n = std::strlen(format);
    if (n == sizeof kEntering - 1 && std::memcmp(format, kEntering, sizeof kEntering - 1) == 0) {
        *length = n - 2;
        return kEntering + 2;
    }
    if (n == sizeof kLeaving - 1 && std::memcmp(format, kLeaving, sizeof kLeaving - 1) == 0) {
        *length = n - 2;
        return kLeaving + 2;
    }
    return nullptr;
}

// --- settings files ------------------------------------------------------

// Finds `name` in directory `dir`, ignoring letter case as Windows does.
bool FindEntry(const std::string& dir, const std::string& name, std::string& found) {
    std::string exact = dir + "/" + name;
    if (DIR* d = opendir(dir.c_str())) {
        bool hit = false;
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, name.c_str()) == 0) {
                found = exact;
                hit = true;
                break;
            }
            if (!hit && strcasecmp(e->d_name, name.c_str()) == 0) {
                found = dir + "/" + e->d_name;
                hit = true; // keep looking for an exact match
            }
        }
        closedir(d);
        return hit;
    }
    return false;
}

// Maps "<windows dir>\A\B\file.ini" onto the host file system.
bool ResolveProfilePath(const char* path, std::string& resolved) {
    std::string p(path);
    for (char& c : p)
        if (c == '\\')
            c = '/';
    // stat, not open: opening a FIFO for reading would wait for a writer.
    struct stat st;
    if (stat(p.c_str(), &st) == 0) {
        resolved = p;
        return true;
    }
    std::string current = p[0] == '/' ? "" : ".";
    size_t pos = p[0] == '/' ? 1 : 0;
    while (pos <= p.size()) {
        size_t next = p.find('/', pos);
        if (next == std::string::npos)
            next = p.size();
        std::string part = p.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".")
            continue;
        std::string found;
        if (!FindEntry(current.empty() ? "/" : current, part, found))
            return false;
        current = found;
        if (current.size() > 1 && current[0] == '/' && current[1] == '/')
            current.erase(0, 1);
    }
    resolved = current;
    return true;
}

// Profile files are read as GetPrivateProfileString reads them; no INI
// library follows those rules (a library's inline comments, continuation
// lines and merged sections each give other values), so the few rules are
// written out here:
//  - lines end at "\r\n", "\n" or "\r"; a UTF-8 byte-order mark is skipped;
//  - "[name]" opens a section: the name runs to the line's last ']' and is
//    trimmed; a line starting with '[' and without ']' is ignored;
//  - any other line is a key: the trimmed text before the first '=', the
//    value the trimmed text after it; a line without '=' is a key without a
//    value, which reads as missing;
//  - names compare without letter case; only the first section of a name is
//    searched, and in it the first key of the name counts;
//  - ';' starts no comment of its own: such a line is a key that no read
//    names, and inside a value it is part of the value.
// Trimming removes spaces, tabs, \v, \f, \r and \n.
constexpr std::size_t kMaxProfileBytes = 1 << 20; // a larger file is read up to here

// The file's bytes, or false. Only a regular file is read, opened without
// waiting: a FIFO or a device in the settings file's place reads as missing.
bool ReadProfileFile(const std::string& file, std::string& text) {
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    text.assign(std::size_t(st.st_size) < kMaxProfileBytes ? std::size_t(st.st_size)
                                                           : kMaxProfileBytes,
                '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += std::size_t(n);
    }
    close(fd);
    text.resize(filled);
    return true;
}

bool IsProfileSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view v) {
    while (!v.empty() && IsProfileSpace(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && IsProfileSpace(v.back()))
        v.remove_suffix(1);
    return v;
}

bool SameName(std::string_view a, const char* b) {
    const std::size_t n = std::strlen(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// The value of `key` in the first section `section` of `text`; false when
// the section or the key is missing or the key has no '='.
bool FindProfileValue(std::string_view text, const char* section, const char* key,
                      std::string& value) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    bool inSection = false, seen = false;
    while (!text.empty()) {
        std::size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos)
            text = {};
        else
            text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
        // A NUL ends the line's text, as it ends a Windows string.
        line = Trim(line.substr(0, line.find('\0')));
        if (line.empty())
            continue;
        if (line.front() == '[') {
            const std::size_t close = line.rfind(']');
            if (close == std::string_view::npos)
                continue;
            if (inSection)
                return false; // the first section of the name is over
            inSection = !seen && SameName(Trim(line.substr(1, close - 1)), section);
            seen = seen || inSection;
            continue;
        }
        if (!inSection)
            continue;
        const std::size_t eq = line.find('=');
        if (!SameName(Trim(line.substr(0, eq)), key))
            continue;
        if (eq == std::string_view::npos)
            return false;
        value.assign(Trim(line.substr(eq + 1)));
        return true;
    }
    return false;
}

bool ReadProfileValue(const char* section, const char* key, const char* path, std::string& out) {
    std::string file, text;
    if (!section || !key || !path || !ResolveProfilePath(path, file) ||
        !ReadProfileFile(file, text))
        return false;
    return FindProfileValue(text, section, key, out);
}

// Copies `value` into `buffer` (room `size`) as GetPrivateProfileString
// hands out a value: one pair of matching quotes (" or ') around it is
// dropped, the closing one only when the whole value fits.
std::size_t CopyProfileValue(const std::string& value, char* buffer, std::size_t size) {
    const char* v = value.c_str();
    std::size_t length = std::strlen(v);
    const bool quoted = length >= 2 && (v[0] == '"' || v[0] == '\'') && v[length - 1] == v[0];
    if (quoted) {
        ++v;
        --length;
    }
    std::size_t n = length < size - 1 ? length : size - 1;
    if (quoted && size >= length && n > 0)
        --n;
    std::memcpy(buffer, v, n);
    buffer[n] = '\0';
    return n;
}

} // namespace

namespace pmscan::platform {

void* HeapAllocZero(std::size_t bytes) {
    if (ShouldFail(g_failHeap))
        return nullptr;
    return std::calloc(1, bytes ? bytes : 1);
}
void HeapFree(void* block) {
    std::free(block);
}

void* GlobalAllocZero(std::size_t bytes) {
    if (ShouldFail(g_failGlobal))
        return nullptr;
    return std::calloc(1, bytes ? bytes : 1);
}
void GlobalFree(void* block) {
    std::free(block);
}

void Sleep(uint32_t milliseconds) {
    if (g_hooks.sleep) {
        g_hooks.sleep(g_hooks.sleepContext, milliseconds);
        return;
    }
    timespec ts{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void DebugOutput(const char* text) {
    if (g_hooks.debug) {
        g_hooks.debug(g_hooks.debugContext, text);
        return;
    }
    // Without a debugger the text goes nowhere, unless asked for on stderr.
    const char* target = std::getenv("PMSCAN_DEBUG_OUTPUT");
    if (target && std::strcmp(target, "stderr") == 0)
        std::fputs(text, stderr);
}

int FormatText(char* buffer, std::size_t size, const char* format, ...) {
    if (!buffer || size == 0)
        return 0;
    if (size > 1024)
        size = 1024; // wsprintfA never writes more than 1024 bytes
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return n < int(size) ? n : int(size) - 1;
}

void Repaint(void* window) {
    if (g_hooks.repaint)
        g_hooks.repaint(g_hooks.repaintContext, window);
}

uint32_t SetExecutionState(uint32_t flags) {
    if (g_hooks.executionState)
        return g_hooks.executionState(g_hooks.executionStateContext, flags);
    uint32_t previous = g_executionState;
    g_executionState = flags;
    return previous;
}

std::size_t WindowsDirectory(char* buffer, std::size_t size) {
    if (!buffer || size == 0)
        return 0;
    std::string dir;
    if (const char* env = std::getenv("PMSCAN_WINDOWS_DIR"); env && *env) {
        dir = env;
    } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        dir = std::string(xdg) + "/pmscan";
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        dir = std::string(home) + "/.config/pmscan";
    } else {
        dir = "/etc/pmscan";
    }
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.size() + 1 > size) {
        buffer[0] = '\0';
        return 0;
    }
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return dir.size();
}

int32_t ProfileInt(const char* section, const char* key, int32_t fallback, const char* path) {
    // As Windows: the value read as text into 30 characters; an empty or
    // missing one gives the fallback.
    char text[30];
    if (ProfileString(section, key, "", text, sizeof text, path) == 0)
        return fallback;
    return ParseInteger(text, IntegerDigits::kProfile);
}

std::size_t ProfileString(const char* section, const char* key, const char* fallback, char* buffer,
                          std::size_t size, const char* path) {
    if (!buffer || size == 0)
        return 0;
    std::string value;
    if (!ReadProfileValue(section, key, path, value)) {
        value = fallback ? fallback : "";
        const std::size_t n = value.size() < size - 1 ? value.size() : size - 1;
        std::memcpy(buffer, value.data(), n);
        buffer[n] = '\0';
        return n;
    }
    return CopyProfileValue(value, buffer, size);
}

int32_t CreateLog(PMLog** log) {
    *log = nullptr;
    if (g_hooks.logFactory) {
        int32_t result = g_hooks.logFactory(g_hooks.logFactoryContext, log);
        if (result < 0)
            *log = nullptr;
        return result;
    }
    return CreateFileLog(log);
}

PMLogText FormatLogArgs(const char* format, ...) {
    char* const buffer = LogTextBuffer();
    constexpr std::size_t kRoom = kLogTextBytes;
    va_list args;
    va_start(args, format);
    // Nearly every line is "<name>, entering" or "<name>, leaving", two per
    // call of the library: those are joined directly, exactly as vsnprintf
    // would build them. Anything else, and a name that would not fit, goes
    // through vsnprintf.
    std::size_t m = 0;
    if (const char* suffix = TraceSuffix(format, &m)) {
        const char* name = va_arg(args, const char*);
        if (name) {
            const std::size_t n = std::strlen(name);
            if (n + m < kRoom) {
                CopyShort(buffer, name, n);
                CopyShort(buffer + n, suffix, m + 1);
                va_end(args);
                return buffer;
            }
        }
        va_end(args);
        va_start(args, format);
    }
    int n = std::vsnprintf(buffer, kRoom, format, args);
    va_end(args);
    if (n < 0)
        buffer[0] = '\0';
    return buffer;
}

PMLogText FormatTraceLine(const char* name, std::size_t length, bool leaving) {
    static constexpr char kEntering[] = ", entering";
    static constexpr char kLeaving[] = ", leaving";
    const char* suffix = leaving ? kLeaving : kEntering;
    const std::size_t m = leaving ? sizeof kLeaving - 1 : sizeof kEntering - 1;
    if (!name || length + m >= kLogTextBytes)
        return FormatLogArgs(leaving ? "%s, leaving" : "%s, entering", name);
    char* const buffer = LogTextBuffer();
    CopyShort(buffer, name, length);
    std::memcpy(buffer + length, suffix, m + 1);
    return buffer;
}

PMLogText TraceLine(const TraceText& t, bool leaving) {
    const char* composed = leaving ? t.leaving : t.entering;
    return composed ? composed : FormatTraceLine(t.name, t.length, leaving);
}

namespace testing {
void FailHeapAllocation(int skip) {
    g_failHeap = skip;
}
void FailGlobalAllocation(int skip) {
    g_failGlobal = skip;
}
} // namespace testing

} // namespace pmscan::platform

extern "C" {
PMSCAN_API void pmscan_set_sleep_hook(PMSleepHook hook, void* context) {
    g_hooks.sleep = hook;
    g_hooks.sleepContext = context;
}
PMSCAN_API void pmscan_set_debug_output_hook(PMDebugOutputHook hook, void* context) {
    g_hooks.debug = hook;
    g_hooks.debugContext = context;
}
PMSCAN_API void pmscan_set_repaint_hook(PMRepaintHook hook, void* context) {
    g_hooks.repaint = hook;
    g_hooks.repaintContext = context;
}
PMSCAN_API void pmscan_set_execution_state_hook(PMExecutionStateHook hook, void* context) {
    g_hooks.executionState = hook;
    g_hooks.executionStateContext = context;
}
PMSCAN_API void pmscan_set_log_factory(PMLogFactory factory, void* context) {
    g_hooks.logFactory = factory;
    g_hooks.logFactoryContext = context;
}
}
