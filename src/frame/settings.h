// The settings file below the Windows directory: read-only, read afresh on
// every call, defaults when the file, section or key is missing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/profile_integer.h"

namespace pmscan::settings {

// Room of the settings file path (Windows directory plus relative path).
constexpr std::size_t kPathRoom = 260;
// Room of one text value (127 characters and the NUL).
constexpr std::size_t kTextRoom = 128;

// Builds the path of the settings file into `path` (room kPathRoom).
void FilePath(char* path);

int32_t ReadInt(const char* section, const char* key, int32_t fallback);
// Reads a text value into `buffer` (room kTextRoom), truncated as Windows does.
void ReadText(const char* section, const char* key, const char* fallback, char* buffer);

// Integers inside text values (the colour matrix rows) are read by the same
// parser as integer values, with decimal digits only.
inline int32_t ParseDecimal(const char* text) {
    return platform::ParseInteger(text, platform::IntegerDigits::kDecimal);
}

} // namespace pmscan::settings
