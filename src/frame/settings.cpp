#include "frame/settings.h"

#include <cstring>

#include "platform/platform.h"

namespace pmscan::settings {

namespace {
constexpr char kRelativePath[] = "\\Twain_32\\LumoFBL\\tarntwn32l.ini";
}

void FilePath(char* path) {
    std::size_t n = platform::WindowsDirectory(path, kPathRoom);
    if (n + sizeof kRelativePath > kPathRoom) {
        // No room for the whole path: a name that resolves to nothing, so
        // every read falls back to its default.
        path[0] = '\0';
        return;
    }
    std::memcpy(path + n, kRelativePath, sizeof kRelativePath);
}

int32_t ReadInt(const char* section, const char* key, int32_t fallback) {
    char path[kPathRoom];
    FilePath(path);
    if (!path[0])
        return fallback;
    return platform::ProfileInt(section, key, fallback, path);
}

void ReadText(const char* section, const char* key, const char* fallback, char* buffer) {
    char path[kPathRoom];
    FilePath(path);
    if (!path[0]) {
        platform::ProfileString(section, key, fallback, buffer, kTextRoom, "");
        return;
    }
    platform::ProfileString(section, key, fallback, buffer, kTextRoom, path);
}

} // namespace pmscan::settings
