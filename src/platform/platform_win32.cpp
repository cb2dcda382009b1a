// Win32 implementation of the platform layer: the services the library asks
// of Windows, COM and the WIA service, taken straight from their APIs. The
// log object is the WIA service's own class; wiasFormatArgs is looked up in
// the service's DLL at run time, so the library loads (and stays silent)
// where the WIA service is not installed.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

// The driver's record has the 32-bit layout here: its window handle and its
// device object pointer are 4 bytes each, and a handle fits the field.
static_assert(sizeof(DeviceContext::repaintWindow) == 4, "32-bit window handle at 0x6CC");
static_assert(sizeof(DeviceContext::deviceInterface) == 4, "32-bit device pointer at 0x76C");
static_assert(sizeof(HWND) == sizeof(DeviceContext::repaintWindow), "HWND fits repaintWindow");

namespace {

// The WIA service's log class and its IWiaLog interface. The object is used
// through the slot layout of PMLog (pmscan.h): Release 2, InitializeLog 3,
// Log 5.
const CLSID kClsidWiaLog = {
    0xA1E75357, 0x881A, 0x419E, {0x83, 0xE2, 0xBB, 0x16, 0xDB, 0x19, 0x7C, 0x68}};
const IID kIidWiaLog = {
    0xA00C10B6, 0x82A1, 0x452F, {0x8B, 0x6C, 0x86, 0x06, 0x2A, 0xAD, 0x68, 0x90}};

// wiasFormatArgs(format, ...): a C-convention variadic function of the WIA
// service that builds a BSTR; the service's Log consumes it.
using FormatArgsFunction = BSTR(__cdecl*)(LPCSTR format, ...);
FormatArgsFunction g_formatArgs = nullptr;

// Finds wiasFormatArgs in the WIA service's DLL. Inside the service the DLL
// is already loaded; a host outside it gets one reference that lives as long
// as the process, since the formatter is needed until process detach and a
// DLL must not be unloaded from inside DllMain.
FormatArgsFunction ResolveFormatArgs() {
    if (g_formatArgs)
        return g_formatArgs;
    HMODULE service = GetModuleHandleA("wiaservc.dll");
    if (!service)
        service = LoadLibraryA("wiaservc.dll");
    if (!service)
        return nullptr;
    // FARPROC stands for any export; void (*)() is the neutral step between.
    FARPROC proc = GetProcAddress(service, "wiasFormatArgs");
    g_formatArgs = reinterpret_cast<FormatArgsFunction>(reinterpret_cast<void (*)()>(proc));
    return g_formatArgs;
}

} // namespace

namespace pmscan::platform {

void* HeapAllocZero(std::size_t bytes) {
    return ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
}

void HeapFree(void* block) {
    if (block)
        ::HeapFree(::GetProcessHeap(), 0, block);
}

void* GlobalAllocZero(std::size_t bytes) {
    // A fixed block's handle is its address. An empty request still gets a
    // block of its own, as on the other platforms.
    return reinterpret_cast<void*>(::GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, bytes ? bytes : 1));
}

void GlobalFree(void* block) {
    if (block)
        ::GlobalFree(reinterpret_cast<HGLOBAL>(block));
}

void Sleep(uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

void DebugOutput(const char* text) {
    if (text)
        ::OutputDebugStringA(text);
}

int FormatText(char* buffer, std::size_t size, const char* format, ...) {
    if (!buffer || size == 0)
        return 0;
    // wvsprintfA writes up to 1024 bytes whatever room the caller has, so it
    // formats into a full-sized buffer and only what fits is copied on.
    char text[1025];
    va_list args;
    va_start(args, format);
    int n = format ? ::wvsprintfA(text, format, args) : 0;
    va_end(args);
    if (n < 0)
        n = 0;
    std::size_t copied = std::size_t(n) < size - 1 ? std::size_t(n) : size - 1;
    std::memcpy(buffer, text, copied);
    buffer[copied] = '\0';
    return int(copied);
}

void Repaint(void* window) {
    // A null handle would make InvalidateRect repaint every window on the
    // desktop; a driver without a window gets no repaint instead.
    if (!window)
        return;
    HWND handle = static_cast<HWND>(window);
    ::InvalidateRect(handle, nullptr, FALSE);
    ::UpdateWindow(handle);
}

uint32_t SetExecutionState(uint32_t flags) {
    return ::SetThreadExecutionState(EXECUTION_STATE(flags));
}

std::size_t WindowsDirectory(char* buffer, std::size_t size) {
    if (!buffer || size == 0)
        return 0;
    UINT room = size > MAX_PATH ? UINT(MAX_PATH) : UINT(size);
    UINT n = ::GetWindowsDirectoryA(buffer, room);
    if (n == 0 || n >= room) {
        // Failed, or the directory did not fit (n is then the room needed).
        buffer[0] = '\0';
        return 0;
    }
    return n;
}

int32_t ProfileInt(const char* section, const char* key, int32_t fallback, const char* path) {
    if (!section || !key || !path || !*path)
        return fallback;
    return int32_t(::GetPrivateProfileIntA(section, key, fallback, path));
}

std::size_t ProfileString(const char* section, const char* key, const char* fallback, char* buffer,
                          std::size_t size, const char* path) {
    if (!buffer || size == 0)
        return 0;
    if (!fallback)
        fallback = "";
    if (!section || !key || !path || !*path) {
        std::size_t n = std::strlen(fallback);
        if (n > size - 1)
            n = size - 1;
        std::memcpy(buffer, fallback, n);
        buffer[n] = '\0';
        return n;
    }
    DWORD room = size > 0x7FFFFFFFu ? DWORD(0x7FFFFFFFu) : DWORD(size);
    return ::GetPrivateProfileStringA(section, key, fallback, buffer, room, path);
}

int32_t CreateLog(PMLog** log) {
    *log = nullptr;
    void* object = nullptr;
    HRESULT result =
        ::CoCreateInstance(kClsidWiaLog, nullptr, CLSCTX_INPROC_SERVER, kIidWiaLog, &object);
    if (FAILED(result))
        return int32_t(result);
    if (!object)
        return int32_t(E_POINTER);
    // Without the formatter no line can be built: tracing stays silent, as
    // when the log class is missing.
    if (!ResolveFormatArgs()) {
        PMLog* unusable = static_cast<PMLog*>(object);
        unusable->vtbl->Release(unusable);
        return int32_t(CLASS_E_CLASSNOTAVAILABLE);
    }
    *log = static_cast<PMLog*>(object);
    return int32_t(result);
}

PMLogText FormatLogArgs(const char* format, ...) {
    FormatArgsFunction formatArgs = g_formatArgs;
    if (!formatArgs || !format)
        return nullptr;
    // A variadic list cannot be handed on to another variadic function: the
    // line is formatted here and passed through as one "%s" argument, so a
    // '%' in it is never taken for a conversion.
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        text[0] = '\0';
    return formatArgs("%s", text);
}

} // namespace pmscan::platform
