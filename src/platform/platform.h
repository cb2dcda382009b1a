// The library's one seam to the operating system. Every service the scanner
// layers need from Windows, COM or the WIA service goes through these
// functions; platform_win32.cpp and posix/ (hooks, log, profile reading)
// each implement them, and nothing else in src/ includes an OS header.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "pmscan/pmscan.h"

namespace pmscan::platform {

// Process heap, zero-filled (HeapAlloc with HEAP_ZERO_MEMORY). Null on failure.
void* HeapAllocZero(std::size_t bytes);
void HeapFree(void* block);

// Global heap, fixed and zero-filled (GlobalAlloc with GMEM_FIXED|GMEM_ZEROINIT).
void* GlobalAllocZero(std::size_t bytes);
void GlobalFree(void* block);

// Blocks the calling thread (Sleep).
void Sleep(uint32_t milliseconds);

// Debugger output (OutputDebugStringA) of an already formatted text.
void DebugOutput(const char* text);

// wsprintfA-style formatting into a buffer of at most 1024 bytes; returns the
// characters written, without the NUL.
int FormatText(char* buffer, std::size_t size, const char* format, ...);

// InvalidateRect(window, whole client area, no erase) followed by UpdateWindow.
void Repaint(void* window);

// SetThreadExecutionState; returns the previous state.
uint32_t SetExecutionState(uint32_t flags);

// The Windows directory into `buffer` (room `size`, 260 in the library);
// returns the length written, 0 on failure.
std::size_t WindowsDirectory(char* buffer, std::size_t size);

// Private-profile reads with Windows semantics: sections and keys compare
// case-insensitively, the first occurrence wins, the file is read afresh on
// every call. `path` is a Windows-style path below WindowsDirectory().
int32_t ProfileInt(const char* section, const char* key, int32_t fallback, const char* path);
// Copies at most size - 1 characters and a NUL; returns the characters copied.
std::size_t ProfileString(const char* section, const char* key, const char* fallback, char* buffer,
                          std::size_t size, const char* path);

// CoCreateInstance of the WIA log class; negative result and null on failure.
int32_t CreateLog(PMLog** log);

// wiasFormatArgs: builds the text handed to PMLog::Log. The text stays valid
// until the next call (the library makes one call at a time); callers never free it.
PMLogText FormatLogArgs(const char* format, ...);

} // namespace pmscan::platform
