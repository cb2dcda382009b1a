/*
 * pmscan-host: plays the still-image driver against the library, the way a
 * WIA driver loads the DLL. Built twice from this one source: for 32-bit
 * Windows (run under Wine, loading pmscan.dll) and natively (loading
 * libpmscan.so), so the two outputs can be compared line by line.
 *
 *   pmscan-host exports LIBRARY   load, resolve every export (by name, and on
 *                                 Windows by ordinal), PMGetScanError before
 *                                 any open, unload
 *   pmscan-host scans LIBRARY     full scans against the simulator, the
 *                                 settings file, tracing, unload
 *   pmscan-host precision LIBRARY full-width scans of beds whose width is not
 *                                 round, with the x87 FPU set to 24-, 53- and
 *                                 64-bit precision in turn (Windows; natively
 *                                 the same scans three times)
 *   pmscan-host version LIBRARY   the DLL's version resource (Windows only)
 *
 * stdout carries only results that must be the same on both platforms (one
 * checksum line per image and the platform calls each scan made); checks and
 * diagnostics go to stderr. The exit code is 0 when every check held.
 *
 * The platform services the library uses (Sleep, debugger output, repaint,
 * execution state, the log class) are replaced while scanning, so no scan
 * waits for real: natively through the library's host hooks, on Windows by
 * pointing the DLL's import slots at recording functions of this program.
 */
#if defined(_WIN32)
#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#else
#include <dlfcn.h>
#include <sys/stat.h>
#endif

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pmscan/pmscan.h"
#include "pmscan_com.h"
#include "pmscan_sim.h"
#if defined(_WIN32)
#include "import_patch.h"
#endif

/* ------------------------------------------------------------------------ */
/* Checks                                                                    */

static int g_failures;

static void Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("FAIL: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    ++g_failures;
}

#define CHECK(condition, ...)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            Fail(__VA_ARGS__);                                                                     \
    } while (0)

/* ------------------------------------------------------------------------ */
/* Loading the library                                                       */

#if defined(_WIN32)
typedef HMODULE Library;
static Library OpenLibrary(const char* path) {
    return LoadLibraryA(path);
}
static int CloseLibrary(Library library) {
    return FreeLibrary(library) ? 0 : -1;
}
static void* Symbol(Library library, const char* name) {
    FARPROC proc = GetProcAddress(library, name);
    void* address;
    memcpy(&address, &proc, sizeof address);
    return address;
}
static void* SymbolByOrdinal(Library library, unsigned ordinal) {
    FARPROC proc = GetProcAddress(library, MAKEINTRESOURCEA(ordinal));
    void* address;
    memcpy(&address, &proc, sizeof address);
    return address;
}
#else
typedef void* Library;
static Library OpenLibrary(const char* path) {
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
static int CloseLibrary(Library library) {
    return dlclose(library);
}
static void* Symbol(Library library, const char* name) {
    return dlsym(library, name);
}
#endif

/* The export table a driver relies on: undecorated names at fixed ordinals. */
static const struct {
    const char* name;
    unsigned ordinal;
} kExports[] = {
    {"DllMain", 1},         {"PMGetScanError", 6},     {"PMSetImageSize", 15},
    {"PMSetPixelType", 17}, {"PMInitAcquire", 21},     {"PMAcquireImage", 22},
    {"PMAbortScan", 32},    {"PMCloseScanner", 38},    {"PMGetExtStatus", 39},
    {"PMOpenScanner", 40},  {"PMGetOptionStatus", 45}, {"PMEject", 51},
    {"PMReset", 52},        {"PMSetFocus", 54},        {"PMFeed", 55},
    {"PMEnableOption", 56}, {"PMGetExtStatusNoE", 57}, {"PMSendParamE", 58},
};
#define EXPORT_COUNT (sizeof kExports / sizeof kExports[0])

/* The exports the host calls, with the library's calling convention. */
typedef struct Api {
    int32_t(PMSCAN_CALL* OpenScanner)(DeviceContext*);
    void(PMSCAN_CALL* CloseScanner)(void);
    int32_t(PMSCAN_CALL* SetImageSize)(int32_t, int32_t, int32_t, int32_t);
    void(PMSCAN_CALL* SetPixelType)(int32_t);
    void(PMSCAN_CALL* InitAcquire)(int32_t, ProgressCallback, AcquireSetup*);
    void(PMSCAN_CALL* AcquireImage)(void*, uint32_t, AcquireResult*);
    int32_t(PMSCAN_CALL* GetScanError)(void);
} Api;

static void Bind(void* target, void* address) {
    memcpy(target, &address, sizeof address);
}

/* Resolves every export; on Windows also by ordinal, checks both agree and
 * that the ordinals between them are empty. Returns 1 when all were found. */
static int ResolveExports(Library library, Api* api) {
    int found = 1;
    for (size_t i = 0; i < EXPORT_COUNT; ++i) {
        void* byName = Symbol(library, kExports[i].name);
        CHECK(byName != NULL, "export %s not found by name", kExports[i].name);
        found &= byName != NULL;
#if defined(_WIN32)
        void* byOrdinal = SymbolByOrdinal(library, kExports[i].ordinal);
        CHECK(byOrdinal == byName, "export %s: ordinal %u gives %p, the name %p", kExports[i].name,
              kExports[i].ordinal, byOrdinal, byName);
#endif
    }
#if defined(_WIN32)
    /* Ordinals 1..58 outside the table are empty, and nothing lies beyond. */
    for (unsigned ordinal = 1; ordinal <= 64; ++ordinal) {
        int listed = 0;
        for (size_t i = 0; i < EXPORT_COUNT; ++i)
            listed |= kExports[i].ordinal == ordinal;
        if (!listed)
            CHECK(SymbolByOrdinal(library, ordinal) == NULL, "ordinal %u is not empty", ordinal);
    }
    /* A decorated alias would mean the table holds more than the 18 names. */
    CHECK(Symbol(library, "PMOpenScanner@4") == NULL, "decorated name PMOpenScanner@4 exported");
#endif
    Bind(&api->OpenScanner, Symbol(library, "PMOpenScanner"));
    Bind(&api->CloseScanner, Symbol(library, "PMCloseScanner"));
    Bind(&api->SetImageSize, Symbol(library, "PMSetImageSize"));
    Bind(&api->SetPixelType, Symbol(library, "PMSetPixelType"));
    Bind(&api->InitAcquire, Symbol(library, "PMInitAcquire"));
    Bind(&api->AcquireImage, Symbol(library, "PMAcquireImage"));
    Bind(&api->GetScanError, Symbol(library, "PMGetScanError"));
    return found;
}

/* ------------------------------------------------------------------------ */
/* What the library asked of the platform during one scan                    */

typedef struct Record {
    uint32_t sleeps, sleptMs;
    uint32_t repaints, badRepaints;
    uint32_t stateCalls;
    uint32_t state;      /* the thread's execution state as the library left it */
    uint32_t stateFlags; /* every state the library asked for, or-ed */
    char debug[256];
    uint32_t traceLines;
    uint64_t traceHash;
    uint64_t readBytes, writtenBytes; /* the wire, both ways */
    uint64_t readHash, writeHash;
    int areaCommand;    /* the last write was ESC A: its parameters come next */
    uint32_t areaWidth; /* the width of the last area sent to the scanner */
} Record;

static Record g_record;
static const uintptr_t kWindow = 0x5A5A0; /* the driver's window, as a handle value */

static uint64_t Hash(uint64_t hash, const void* data, size_t size) {
    const unsigned char* p = (const unsigned char*)data;
    for (size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 1099511628211ull;
    }
    return hash;
}
static const uint64_t kHashStart = 14695981039346656037ull;

/* The simulator's device object, seen through a wrapper that hashes every
 * byte on the wire, so a difference between two runs shows whether the
 * scanner or the library saw something else. */
typedef struct WireDevice {
    PMDevice base;
    PMDevice* inner;
} WireDevice;

static WireDevice g_wire;

static int32_t PMSCAN_CALL WireQuery(PMDevice* self, const void* iid, void** object) {
    PMDevice* inner = ((WireDevice*)self)->inner;
    return inner->vtbl->QueryInterface(inner, iid, object);
}
static uint32_t PMSCAN_CALL WireAddRef(PMDevice* self) {
    PMDevice* inner = ((WireDevice*)self)->inner;
    return inner->vtbl->AddRef(inner);
}
static uint32_t PMSCAN_CALL WireRelease(PMDevice* self) {
    PMDevice* inner = ((WireDevice*)self)->inner;
    return inner->vtbl->Release(inner);
}
static int32_t PMSCAN_CALL WireRead(PMDevice* self, void* buffer, uint32_t* count,
                                    void* overlapped) {
    PMDevice* inner = ((WireDevice*)self)->inner;
    uint32_t wanted = count ? *count : 0;
    int32_t result = inner->vtbl->RawReadData(inner, buffer, count, overlapped);
    if (result >= 0 && buffer) {
        g_record.readHash = Hash(g_record.readHash, buffer, wanted);
        g_record.readBytes += wanted;
    }
    return result;
}
static int32_t PMSCAN_CALL WireWrite(PMDevice* self, const void* buffer, uint32_t count,
                                     void* overlapped) {
    PMDevice* inner = ((WireDevice*)self)->inner;
    if (buffer) {
        const unsigned char* bytes = (const unsigned char*)buffer;
        g_record.writeHash = Hash(g_record.writeHash, buffer, count);
        g_record.writtenBytes += count;
        if (g_record.areaCommand && count == 8)
            g_record.areaWidth = bytes[4] | (uint32_t)bytes[5] << 8;
        g_record.areaCommand = count == 2 && bytes[0] == 0x1B && bytes[1] == 'A';
    }
    return inner->vtbl->RawWriteData(inner, buffer, count, overlapped);
}
static const PMDeviceVtbl kWireVtbl = {
    WireQuery, WireAddRef, WireRelease, {0}, WireRead, WireWrite,
};

static void Append(char* buffer, size_t size, const char* text) {
    size_t used = strlen(buffer);
    for (; *text && used + 1 < size; ++text) {
        buffer[used++] = *text;
    }
    buffer[used] = '\0';
}

static void RecordSleep(uint32_t milliseconds) {
    ++g_record.sleeps;
    g_record.sleptMs += milliseconds;
}

static void RecordDebug(const char* text) {
    char escaped[160] = "";
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '\n')
            Append(escaped, sizeof escaped, "\\n");
        else {
            char c[2] = {*p, 0};
            Append(escaped, sizeof escaped, c);
        }
    }
    if (g_record.debug[0])
        Append(g_record.debug, sizeof g_record.debug, "|");
    Append(g_record.debug, sizeof g_record.debug, escaped);
}

static uint32_t RecordState(uint32_t flags) {
    uint32_t previous = g_record.state;
    g_record.stateFlags |= flags;
    ++g_record.stateCalls;
    g_record.state = flags;
    return previous;
}

static void RecordTrace(int32_t flags, int32_t resourceId, int32_t level, const char* text) {
    char head[48];
    snprintf(head, sizeof head, "%d/%d/%d ", (int)flags, (int)resourceId, (int)level);
    g_record.traceHash = Hash(g_record.traceHash, head, strlen(head));
    g_record.traceHash = Hash(g_record.traceHash, text, strlen(text));
    g_record.traceHash = Hash(g_record.traceHash, "\n", 1);
    ++g_record.traceLines;
}

/* The log object handed to the library: counts references, records lines. */
typedef struct HostLog {
    PMLog base;
    uint32_t references;
    uint32_t initialized;
    void* instance;
    char last[64];
} HostLog;

static HostLog g_log;

static uint32_t PMSCAN_CALL LogAddRef(PMLog* self) {
    return ++((HostLog*)self)->references;
}
static uint32_t PMSCAN_CALL LogRelease(PMLog* self) {
    return --((HostLog*)self)->references;
}
static int32_t PMSCAN_CALL LogInitialize(PMLog* self, void* instance) {
    ((HostLog*)self)->initialized++;
    ((HostLog*)self)->instance = instance;
    return 0;
}
static int32_t PMSCAN_CALL LogLog(PMLog* self, int32_t flags, int32_t resourceId, int32_t level,
                                  PMLogText text) {
    char narrow[600] = "";
    size_t n = 0;
    if (text)
        for (; text[n] && n + 1 < sizeof narrow; ++n)
            narrow[n] = (char)text[n]; /* the library's lines are ASCII */
    narrow[n] = '\0';
    HostLog* log = (HostLog*)self;
    log->last[0] = '\0';
    Append(log->last, sizeof log->last, narrow);
    RecordTrace(flags, resourceId, level, narrow);
    return 0;
}
static const PMLogVtbl kLogVtbl = {pmcom_log_no_interface, LogAddRef,         LogRelease,
                                   LogInitialize,          pmcom_log_hresult, LogLog};

/* ------------------------------------------------------------------------ */
/* Platform replacements                                                     */

#if defined(_WIN32)

static VOID WINAPI HookSleep(DWORD milliseconds) {
    RecordSleep(milliseconds);
}
static VOID WINAPI HookDebugOutput(LPCSTR text) {
    RecordDebug(text);
}
static EXECUTION_STATE WINAPI HookExecutionState(EXECUTION_STATE flags) {
    return RecordState(flags);
}
static HWND g_invalidated;
static BOOL WINAPI HookInvalidateRect(HWND window, const RECT* rect, BOOL erase) {
    /* The whole client area, the background kept. */
    if (rect != NULL || erase != FALSE || (uintptr_t)window != kWindow)
        ++g_record.badRepaints;
    g_invalidated = window;
    return TRUE;
}
static BOOL WINAPI HookUpdateWindow(HWND window) {
    if (window != g_invalidated)
        ++g_record.badRepaints;
    g_invalidated = NULL;
    ++g_record.repaints;
    return TRUE;
}

/* The WIA log class and wiasFormatArgs, stood in for by this program. */
static const GUID kClsidWiaLog = {
    0xA1E75357, 0x881A, 0x419E, {0x83, 0xE2, 0xBB, 0x16, 0xDB, 0x19, 0x7C, 0x68}};
static const GUID kIidWiaLog = {
    0xA00C10B6, 0x82A1, 0x452F, {0x8B, 0x6C, 0x86, 0x06, 0x2A, 0xAD, 0x68, 0x90}};
static uint32_t g_badCreates;

static HRESULT WINAPI HookCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context,
                                           REFIID iid, LPVOID* object) {
    if (memcmp(clsid, &kClsidWiaLog, sizeof(GUID)) != 0 ||
        memcmp(iid, &kIidWiaLog, sizeof(GUID)) != 0 || outer != NULL ||
        context != CLSCTX_INPROC_SERVER)
        ++g_badCreates;
    ++g_log.references;
    *object = &g_log.base;
    return S_OK;
}

static wchar_t g_formatted[1100];
static BSTR __cdecl HostFormatArgs(LPCSTR format, ...) {
    char text[1100];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    size_t n = 0;
    for (; text[n] && n + 1 < sizeof g_formatted / sizeof g_formatted[0]; ++n)
        g_formatted[n] = (wchar_t)(unsigned char)text[n];
    g_formatted[n] = 0;
    return g_formatted;
}

static FARPROC WINAPI HookGetProcAddress(HMODULE module, LPCSTR name) {
    if (HIWORD((ULONG_PTR)name) != 0 && strcmp(name, "wiasFormatArgs") == 0) {
        FARPROC proc;
        BSTR(__cdecl * format)(LPCSTR, ...) = HostFormatArgs;
        memcpy(&proc, &format, sizeof proc);
        return proc;
    }
    return GetProcAddress(module, name);
}

/* From now on the log class is this program's log object. */
static int InstallLog(Library library) {
    int patched =
        PatchImport(library, "ole32.dll", "CoCreateInstance", (void*)HookCoCreateInstance);
    CHECK(patched, "the DLL imports no ole32.dll!CoCreateInstance");
    return patched;
}

static int InstallPlatform(Library library) {
    struct {
        const char *dll, *function;
        void* hook;
    } hooks[] = {
        {"KERNEL32.dll", "Sleep", (void*)HookSleep},
        {"KERNEL32.dll", "OutputDebugStringA", (void*)HookDebugOutput},
        {"KERNEL32.dll", "SetThreadExecutionState", (void*)HookExecutionState},
        {"KERNEL32.dll", "GetProcAddress", (void*)HookGetProcAddress},
        {"USER32.dll", "InvalidateRect", (void*)HookInvalidateRect},
        {"USER32.dll", "UpdateWindow", (void*)HookUpdateWindow},
    };
    int ok = 1;
    for (size_t i = 0; i < sizeof hooks / sizeof hooks[0]; ++i) {
        int patched = PatchImport(library, hooks[i].dll, hooks[i].function, hooks[i].hook);
        CHECK(patched, "the DLL imports no %s!%s", hooks[i].dll, hooks[i].function);
        ok &= patched;
    }
    return ok;
}

#else /* native: the library's host hooks */

static void HookSleep(void* context, uint32_t milliseconds) {
    (void)context;
    RecordSleep(milliseconds);
}
static void HookDebugOutput(void* context, const char* text) {
    (void)context;
    RecordDebug(text);
}
static void HookRepaint(void* context, void* window) {
    (void)context;
    if ((uintptr_t)window != kWindow)
        ++g_record.badRepaints;
    ++g_record.repaints;
}
static uint32_t HookExecutionState(void* context, uint32_t flags) {
    (void)context;
    return RecordState(flags);
}
static int32_t HostLogFactory(void* context, PMLog** log) {
    (void)context;
    ++g_log.references;
    *log = &g_log.base;
    return 0;
}
static uint32_t g_badCreates;

static int InstallLog(Library library) {
    void (*setLog)(PMLogFactory, void*);
    Bind(&setLog, Symbol(library, "pmscan_set_log_factory"));
    if (!setLog) {
        Fail("the library lacks its log factory hook");
        return 0;
    }
    setLog(HostLogFactory, NULL);
    return 1;
}

static int InstallPlatform(Library library) {
    void (*setSleep)(PMSleepHook, void*);
    void (*setDebug)(PMDebugOutputHook, void*);
    void (*setRepaint)(PMRepaintHook, void*);
    void (*setState)(PMExecutionStateHook, void*);
    Bind(&setSleep, Symbol(library, "pmscan_set_sleep_hook"));
    Bind(&setDebug, Symbol(library, "pmscan_set_debug_output_hook"));
    Bind(&setRepaint, Symbol(library, "pmscan_set_repaint_hook"));
    Bind(&setState, Symbol(library, "pmscan_set_execution_state_hook"));
    if (!setSleep || !setDebug || !setRepaint || !setState) {
        Fail("the library lacks its host hooks");
        return 0;
    }
    setSleep(HookSleep, NULL);
    setDebug(HookDebugOutput, NULL);
    setRepaint(HookRepaint, NULL);
    setState(HookExecutionState, NULL);
    return 1;
}
#endif

/* ------------------------------------------------------------------------ */
/* The settings file below the Windows directory                             */

/* Where the library looks: the Windows directory (the prefix's C:\windows
 * under Wine; PMSCAN_WINDOWS_DIR natively). */
static int SettingsPath(char* path, size_t size) {
#if defined(_WIN32)
    char windows[MAX_PATH];
    UINT n = GetWindowsDirectoryA(windows, sizeof windows);
    if (n == 0 || n >= sizeof windows)
        return 0;
    char dir[MAX_PATH + 32];
    snprintf(dir, sizeof dir, "%s\\Twain_32", windows);
    CreateDirectoryA(dir, NULL);
    snprintf(dir, sizeof dir, "%s\\Twain_32\\LumoFBL", windows);
    CreateDirectoryA(dir, NULL);
    snprintf(path, size, "%s\\tarntwn32l.ini", dir);
#else
    const char* windows = getenv("PMSCAN_WINDOWS_DIR");
    if (!windows || !*windows)
        return 0;
    char dir[1024];
    snprintf(dir, sizeof dir, "%s/Twain_32", windows);
    mkdir(dir, 0755);
    snprintf(dir, sizeof dir, "%s/Twain_32/LumoFBL", windows);
    mkdir(dir, 0755);
    snprintf(path, size, "%s/tarntwn32l.ini", dir);
#endif
    return 1;
}

static int WriteSettings(const char* text) {
    char path[1100];
    if (!SettingsPath(path, sizeof path)) {
        Fail("no Windows directory for the settings file");
        return 0;
    }
    FILE* file = fopen(path, "w");
    if (!file) {
        Fail("cannot write %s", path);
        return 0;
    }
    fputs(text, file);
    fclose(file);
    fprintf(stderr, "settings: %s\n", path);
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Scans                                                                     */

/* The image and wire checksums of the last scan, for comparing two scans. */
static uint64_t g_imageHash, g_writeHash;

static uint32_t g_progressCalls;
static int32_t g_lastProgress;

static int32_t PMSCAN_CALL Progress(int32_t percent) {
    ++g_progressCalls;
    g_lastProgress = percent;
    return 1;
}

typedef struct Scan {
    const char* model;
    int32_t pixelType;
    int32_t layout;
    int32_t dpi;
    int32_t width, height, left, top; /* pixels and lines at dpi */
} Scan;

static const char* const kTypeNames[] = {"Mono2",     "Mono16",     "Mono256",
                                         "Color16",   "Color256",   "TrueColor",
                                         "Color4096", "SuperColor", "Mono4096"};

static void FillContext(DeviceContext* context, PMDevice* device) {
    memset(context, 0, sizeof *context);
    g_wire.base.vtbl = &kWireVtbl;
    g_wire.inner = device;
    context->deviceInterface = &g_wire.base;
    context->repaintWindow = (void*)kWindow;
    context->gamma = 100;
    context->tSetting = 0xFFFF;
    context->startDelayFactor = 40;
    context->meanRequest = 1;
    memset(context->driverPrivate, 0xA5, sizeof context->driverPrivate);
}

/* With PMSCAN_HOST_DUMP=DIR each image is also written raw to DIR, so a
 * difference between two runs can be looked at byte by byte. */
static void DumpImage(const char* label, const Scan* scan, const void* image, size_t size) {
    const char* dir = getenv("PMSCAN_HOST_DUMP");
    if (!dir || !*dir)
        return;
    char path[1024];
    snprintf(path, sizeof path, "%s/%s-%s-%d.raw", dir, label, kTypeNames[scan->pixelType],
             (int)scan->layout);
    FILE* file = fopen(path, "wb");
    if (file) {
        fwrite(image, 1, size, file);
        fclose(file);
    }
}

/* One image: set-up, then buffers of 7 lines until the end. Prints one line.
 * Returns 1 when the image was delivered completely. */
static int RunScan(const Api* api, DeviceContext* context, const Scan* scan, const char* label) {
    memset(&g_record, 0, sizeof g_record);
    g_record.state = 0x80000000u; /* ES_CONTINUOUS */
    g_record.traceHash = kHashStart;
    g_record.readHash = kHashStart;
    g_record.writeHash = kHashStart;
    g_progressCalls = 0;
    g_lastProgress = -1;

    context->pixelType = scan->pixelType;
    context->resolutionX = scan->dpi;
    context->resolutionY = scan->dpi;
    context->imageWidth = scan->width;
    context->imageHeight = scan->height;
    context->imageLeft = scan->left;
    context->imageTop = scan->top;
    api->SetImageSize(scan->width * 100 / scan->dpi, scan->height * 100 / scan->dpi,
                      scan->left * 100 / scan->dpi, scan->top * 100 / scan->dpi);
    api->SetPixelType(scan->pixelType);
    AcquireSetup setup;
    memset(&setup, 0xEE, sizeof setup);
    api->InitAcquire(scan->layout, Progress, &setup);
    if (setup.status != 1 || setup.bytesPerLine <= 0 || setup.lineCount <= 0) {
        Fail("%s: PMInitAcquire status %d stride %d lines %d (error %d)", label, (int)setup.status,
             (int)setup.bytesPerLine, (int)setup.lineCount, (int)api->GetScanError());
        return 0;
    }
    size_t stride = (size_t)setup.bytesPerLine;
    size_t total = stride * (size_t)setup.lineCount;
    unsigned char* image = (unsigned char*)malloc(total);
    unsigned char* buffer = (unsigned char*)malloc(stride * 7);
    if (!image || !buffer) {
        Fail("%s: out of memory", label);
        free(image);
        free(buffer);
        return 0;
    }
    size_t filled = 0;
    int calls = 0, complete = 0;
    while (calls++ < 100000) {
        AcquireResult result;
        memset(&result, 0xEE, sizeof result);
        /* Bytes the library leaves alone (the padding of a line) keep this
         * pattern, the same on every platform. */
        memset(buffer, 0xCD, stride * 7);
        api->AcquireImage(buffer, (uint32_t)(stride * 7), &result);
        if (result.status != 1) {
            Fail("%s: PMAcquireImage status %d after %u lines (error %d)", label,
                 (int)result.status, (unsigned)(filled / stride), (int)api->GetScanError());
            break;
        }
        size_t bytes = (size_t)result.linesInCall * stride;
        if (result.linesInCall < 0 || result.linesInCall > 7 || filled + bytes > total) {
            Fail("%s: PMAcquireImage reports %d lines", label, (int)result.linesInCall);
            break;
        }
        memcpy(image + filled, buffer, bytes);
        filled += bytes;
        if (result.endOfImage == 1) {
            complete = 1;
            break;
        }
    }
    if (complete && filled != total) {
        Fail("%s: image ended after %u of %d lines", label, (unsigned)(filled / stride),
             (int)setup.lineCount);
        complete = 0;
    }
    CHECK(!complete || g_lastProgress == 100, "%s: last progress %d, not 100", label,
          (int)g_lastProgress);
    CHECK(g_record.badRepaints == 0, "%s: repaint not of the driver's whole window", label);
    CHECK(g_record.state == 0x80000000u, "%s: execution state left at %X", label,
          (unsigned)g_record.state);
    uint64_t hash = Hash(kHashStart, image, filled);
    DumpImage(label, scan, image, filled);
    g_imageHash = hash;
    g_writeHash = g_record.writeHash;
    printf("image %-22s %-10s layout=%d %4ddpi %4dx%-4d stride=%-5d lines=%-4u fnv=%016llx "
           "error=%d progress=%u/%d\n",
           label, kTypeNames[scan->pixelType], (int)scan->layout, (int)scan->dpi, (int)scan->width,
           (int)scan->height, (int)setup.bytesPerLine, (unsigned)(filled / stride),
           (unsigned long long)hash, (int)api->GetScanError(), (unsigned)g_progressCalls,
           (int)g_lastProgress);
    printf("  wire written=%llu/%016llx read=%llu/%016llx\n",
           (unsigned long long)g_record.writtenBytes, (unsigned long long)g_record.writeHash,
           (unsigned long long)g_record.readBytes, (unsigned long long)g_record.readHash);
    printf("  calls sleep=%u/%ums repaint=%u state=%u/%X debug=\"%s\" trace=%u/%016llx\n",
           (unsigned)g_record.sleeps, (unsigned)g_record.sleptMs, (unsigned)g_record.repaints,
           (unsigned)g_record.stateCalls, (unsigned)g_record.stateFlags, g_record.debug,
           (unsigned)g_record.traceLines, (unsigned long long)g_record.traceHash);
    free(image);
    free(buffer);
    return complete;
}

static PMSim* OpenModel(const Api* api, DeviceContext* context, const char* model) {
    char error[200] = "";
    PMSim* sim = pmsim_create(model, error, sizeof error);
    if (!sim) {
        Fail("simulator %s: %s", model, error);
        return NULL;
    }
    FillContext(context, pmsim_device(sim));
    int32_t opened = api->OpenScanner(context);
    CHECK(opened == 1, "PMOpenScanner(%s) returned %d (error %d)", model, (int)opened,
          (int)api->GetScanError());
    fprintf(stderr, "opened %s: level %d \"%s\", %d resolutions, max %ux%u\n", model,
            (int)context->commandLevel, context->commandLevelText, (int)context->resolutionCount,
            (unsigned)context->maxWidth, (unsigned)context->maxHeight);
    printf("open %s level=%d text=%s resolutions=%d max=%ux%u\n", model, (int)context->commandLevel,
           context->commandLevelText, (int)context->resolutionCount, (unsigned)context->maxWidth,
           (unsigned)context->maxHeight);
    return sim;
}

static int RunScans(Library library, const Api* api) {
    if (!InstallPlatform(library))
        return 0;

    /* Without the log class (the real CoCreateInstance under Wine, where the
     * WIA service is absent; no log natively) the open works and traces
     * nothing. */
    DeviceContext context;
    PMSim* sim = OpenModel(api, &context, "flatbed");
    if (!sim)
        return 0;
    CHECK(g_log.references == 0, "a log object was taken without a log class");
    api->CloseScanner();

    /* From here on every open gets the host's log object. */
    if (!InstallLog(library))
        return 0;
    g_log.base.vtbl = &kLogVtbl;
    memset(&g_record, 0, sizeof g_record);
    g_record.traceHash = kHashStart;
    CHECK(api->OpenScanner(&context) == 1, "second PMOpenScanner failed");
    CHECK(g_log.references == 1 && g_log.initialized == 1 && g_log.instance != NULL,
          "log object: %u references, %u initialisations", (unsigned)g_log.references,
          (unsigned)g_log.initialized);
    printf("open traced lines=%u hash=%016llx\n", (unsigned)g_record.traceLines,
           (unsigned long long)g_record.traceHash);
    CHECK(g_record.traceLines > 2, "PMOpenScanner traced %u lines", (unsigned)g_record.traceLines);

    static const Scan kFlatbed[] = {
        {"flatbed", 0, 0, 150, 147, 130, 0, 0},   {"flatbed", 1, 0, 150, 147, 130, 0, 0},
        {"flatbed", 2, 0, 150, 147, 130, 10, 60}, {"flatbed", 3, 0, 150, 147, 130, 0, 0},
        {"flatbed", 4, 0, 150, 147, 130, 0, 0},   {"flatbed", 5, 0, 150, 147, 130, 10, 60},
        {"flatbed", 6, 0, 150, 147, 130, 0, 0},   {"flatbed", 7, 0, 100, 101, 90, 0, 20},
        {"flatbed", 8, 0, 150, 147, 130, 0, 0},
    };
    int ok = 1;
    for (int layout = 0; layout <= 1; ++layout)
        for (size_t i = 0; i < sizeof kFlatbed / sizeof kFlatbed[0]; ++i) {
            Scan scan = kFlatbed[i];
            scan.layout = layout;
            ok &= RunScan(api, &context, &scan, scan.model);
        }

    /* The settings file, read afresh at every scan: colour correction off,
     * colour fetched line by line, an identity matrix. Only colour the
     * library realigns is corrected: the film scanner's. */
    api->CloseScanner();
    pmsim_destroy(sim);
    sim = OpenModel(api, &context, "film");
    if (!sim)
        return 0;
    static const Scan kColour = {"film", 5, 1, 150, 147, 130, 10, 60};
    ok &= RunScan(api, &context, &kColour, "film,no-settings");
    uint64_t corrected = g_imageHash, pixelWire = g_writeHash;
    if (WriteSettings("[ColorCoeff]\r\nColor Correction Flag=0\r\n")) {
        ok &= RunScan(api, &context, &kColour, "film,correction=0");
        CHECK(g_imageHash != corrected, "Color Correction Flag=0 left the image as it was");
    }
    uint64_t uncorrected = g_imageHash;
    if (WriteSettings("[Other Settings]\r\nbColorByte=0\r\n")) {
        ok &= RunScan(api, &context, &kColour, "film,bColorByte=0");
        CHECK(g_writeHash != pixelWire, "bColorByte=0 did not change the scan settings sent");
    }
    if (WriteSettings("[colorcoeff]\r\ncolor correction flag=1\r\n"
                      "XXX1=1024,0,0\r\nXXX2=0,1024,0\r\nXXX3=0,0,1024\r\n")) {
        ok &= RunScan(api, &context, &kColour, "film,identity-matrix");
        CHECK(g_imageHash == uncorrected, "the identity matrix changed the image");
    }
    /* Values as the Windows profile calls read them: one pair of quotes
     * stripped, spaces around '=' dropped, an empty value gives the default,
     * the first of two keys wins, an inline ';' is part of the value. */
    static const struct {
        const char* label;
        const char* text;
        int corrected; /* 1: the default matrix applies; 0: the image is as scanned */
    } kSettings[] = {
        {"quoted-flag-0", "[ColorCoeff]\r\nColor Correction Flag=\"0\"\r\n", 0},
        {"quoted-flag-1", "[ColorCoeff]\r\nColor Correction Flag='1'\r\n", 1},
        {"quoted-identity",
         "[ColorCoeff]\r\nXXX1=\"1024,0,0\"\r\nXXX2=\"0,1024,0\"\r\nXXX3=\"0,0,1024\"\r\n", 0},
        {"empty-flag", "[ColorCoeff]\r\nColor Correction Flag=\r\n", 1},
        {"spaced-flag", "[ColorCoeff]\r\n  Color Correction Flag  =  0  \r\n", 0},
        {"duplicate-flag", "[ColorCoeff]\r\nColor Correction Flag=0\r\nColor Correction Flag=1\r\n",
         0},
        {"commented-flag", "[ColorCoeff]\r\n;Color Correction Flag=0\r\n", 1},
        {"inline-comment", "[ColorCoeff]\r\nColor Correction Flag=\"0\" ; off\r\n", 0},
        {"hex-flag", "[ColorCoeff]\r\nColor Correction Flag=0x0\r\n", 0},
    };
    for (size_t i = 0; i < sizeof kSettings / sizeof kSettings[0]; ++i) {
        char label[64];
        snprintf(label, sizeof label, "film,%s", kSettings[i].label);
        if (!WriteSettings(kSettings[i].text))
            continue;
        ok &= RunScan(api, &context, &kColour, label);
        CHECK(g_imageHash == (kSettings[i].corrected ? corrected : uncorrected),
              "%s: colour correction %s", label, kSettings[i].corrected ? "off" : "on");
    }
    api->CloseScanner();
    pmsim_destroy(sim);

    /* The film scanner: colour lines arrive two lines apart at 300 dpi. The
     * settings file stays, naming only the flag: the default matrix applies. */
    WriteSettings("[ColorCoeff]\r\nColor Correction Flag=1\r\n");
    sim = OpenModel(api, &context, "film");
    if (!sim)
        return 0;
    static const Scan kFilm[] = {
        {"film", 2, 0, 300, 123, 97, 0, 0},
        {"film", 5, 0, 300, 123, 97, 0, 0},
        {"film", 7, 0, 300, 123, 97, 0, 0},
    };
    for (int layout = 0; layout <= 1; ++layout)
        for (size_t i = 0; i < sizeof kFilm / sizeof kFilm[0]; ++i) {
            Scan scan = kFilm[i];
            scan.layout = layout;
            ok &= RunScan(api, &context, &scan, scan.model);
        }
    api->CloseScanner();
    pmsim_destroy(sim);
    CHECK(g_badCreates == 0, "the log class was asked for with the wrong identifiers");
    return ok;
}

/* ------------------------------------------------------------------------ */
/* The same scan geometry whatever the host's FPU settings                   */

#if defined(_WIN32) && defined(__i386__)
#include <float.h>
/* Sets the x87 precision control and reads it back from the control word. */
static int SetPrecision(int bits) {
    unsigned control = bits == 24 ? _PC_24 : bits == 53 ? _PC_53 : _PC_64;
    _control87(control, _MCW_PC);
    unsigned short word;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    unsigned field = (word >> 8) & 3; /* 0: 24 bits, 2: 53 bits, 3: 64 bits */
    return field == (bits == 24 ? 0u : bits == 53 ? 2u : 3u);
}
#else
/* SSE2 doubles have no precision setting: the same scans run unchanged. */
static int SetPrecision(int bits) {
    (void)bits;
    return 1;
}
#endif

/* Beds whose width (pixels at the base resolution, 1200 dpi) is not a
 * round number, scanned at their full width: the width sent to the scanner
 * is the maximum width at the scan resolution, cut to whole bytes of 1-bit
 * data, as the IEEE double computation gives it. */
static int RunPrecision(Library library, const Api* api) {
    if (!InstallPlatform(library))
        return 0;
    static const struct {
        unsigned bed;
        int32_t dpi;
        uint32_t sent;
    } kBeds[] = {{8015, 600, 4008}, {8056, 75, 496}, {8158, 300, 2032}};
    static const int kPrecisions[] = {24, 53, 64};
    int ok = 1;
    for (size_t p = 0; p < sizeof kPrecisions / sizeof kPrecisions[0]; ++p) {
        int bits = kPrecisions[p];
        if (!SetPrecision(bits)) {
            Fail("the x87 precision could not be set to %d bits", bits);
            ok = 0;
            continue;
        }
        printf("precision %d bits\n", bits);
        for (size_t b = 0; b < sizeof kBeds / sizeof kBeds[0]; ++b) {
            char model[64], label[64];
            snprintf(model, sizeof model, "flatbed,bedwidth=%u", kBeds[b].bed);
            snprintf(label, sizeof label, "bed%u@%d", kBeds[b].bed, (int)kBeds[b].dpi);
            DeviceContext context;
            PMSim* sim = OpenModel(api, &context, model);
            if (!sim)
                return 0;
            int32_t width = (int32_t)((kBeds[b].bed * (uint32_t)kBeds[b].dpi + 1199) / 1200);
            Scan scan = {model, 2, 1, kBeds[b].dpi, width, 8, 0, 0};
            ok &= RunScan(api, &context, &scan, label);
            printf("  area width sent %u\n", (unsigned)g_record.areaWidth);
            CHECK(g_record.areaWidth == kBeds[b].sent, "%d bits, %s: width %u sent, not %u", bits,
                  label, (unsigned)g_record.areaWidth, (unsigned)kBeds[b].sent);
            api->CloseScanner();
            pmsim_destroy(sim);
        }
    }
    SetPrecision(64); /* as a MinGW program starts */
    return ok;
}

#if defined(_WIN32)
/* The version resource a driver package carries: numbers and names. */
static int PrintVersion(const char* path) {
    DWORD ignored = 0, size = GetFileVersionInfoSizeA(path, &ignored);
    void* data = size ? malloc(size) : NULL;
    if (!data || !GetFileVersionInfoA(path, 0, size, data)) {
        free(data);
        Fail("%s has no version resource", path);
        return 0;
    }
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    if (VerQueryValueA(data, "\\", (void**)&fixed, &length) && fixed)
        printf("FILEVERSION %u.%u.%u.%u\n", (unsigned)HIWORD(fixed->dwFileVersionMS),
               (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS),
               (unsigned)LOWORD(fixed->dwFileVersionLS));
    static const char* const kNames[] = {"FileDescription", "FileVersion", "ProductName",
                                         "OriginalFilename"};
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        char query[80];
        snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", kNames[i]);
        char* value = NULL;
        if (VerQueryValueA(data, query, (void**)&value, &length) && value)
            printf("%s=%s\n", kNames[i], value);
        else
            Fail("version resource: no %s", kNames[i]);
    }
    free(data);
    return 1;
}
#endif

/* ------------------------------------------------------------------------ */

int main(int argc, char** argv) {
#if defined(_WIN32)
    /* Byte-exact output, for comparison with the native run. */
    _setmode(_fileno(stdout), _O_BINARY);
    CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
#endif
    if (argc != 3 || (strcmp(argv[1], "exports") != 0 && strcmp(argv[1], "scans") != 0 &&
                      strcmp(argv[1], "precision") != 0 && strcmp(argv[1], "version") != 0)) {
        fprintf(stderr, "usage: %s exports|scans|precision|version LIBRARY\n", argv[0]);
        return 2;
    }
    int scans = strcmp(argv[1], "scans") == 0;
    if (strcmp(argv[1], "version") == 0) {
#if defined(_WIN32)
        return PrintVersion(argv[2]) && !g_failures ? 0 : 1;
#else
        fprintf(stderr, "version: Windows only\n");
        return 2;
#endif
    }

    Library library = OpenLibrary(argv[2]);
    if (!library) {
        fprintf(stderr, "FAIL: cannot load %s\n", argv[2]);
        return 1;
    }
    Api api;
    memset(&api, 0, sizeof api);
    if (!ResolveExports(library, &api)) {
        CloseLibrary(library);
        return 1;
    }
    int32_t error = api.GetScanError();
    CHECK(error == 0, "PMGetScanError before any open returned %d", (int)error);
    fprintf(stderr, "%u exports resolved%s; PMGetScanError before open: %d\n",
            (unsigned)EXPORT_COUNT,
#if defined(_WIN32)
            " by name and by ordinal",
#else
            " by name",
#endif
            (int)error);

    if (scans) {
        RunScans(library, &api);
        memset(&g_record, 0, sizeof g_record);
        g_record.traceHash = kHashStart;
    } else if (strcmp(argv[1], "precision") == 0) {
        RunPrecision(library, &api);
    }

    /* Process detach: the scanner object goes, and with it the log object. */
    CHECK(CloseLibrary(library) == 0, "unloading the library failed");
    if (scans) {
        CHECK(g_log.references == 0, "log object still holds %u references after unload",
              (unsigned)g_log.references);
        CHECK(strcmp(g_log.last, "driver Unloaded successfully") == 0,
              "last log line \"%s\", not the unload message", g_log.last);
        printf("unload traced lines=%u hash=%016llx\n", (unsigned)g_record.traceLines,
               (unsigned long long)g_record.traceHash);
    }
#if defined(_WIN32)
    CoUninitialize();
#endif
    if (g_failures) {
        fprintf(stderr, "%d checks failed\n", g_failures);
        return 1;
    }
    fprintf(stderr, "all checks held\n");
    return 0;
}
