// POSIX Windows directory and private-profile reads: the directory comes
// from the environment, and profile paths below it are mapped onto the host
// file system ignoring letter case, as Windows would find them.
#include <dirent.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <ini.h>

#include "platform/platform.h"

namespace {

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
    if (FILE* f = std::fopen(p.c_str(), "r")) {
        std::fclose(f);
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

struct Lookup {
    const char* section;
    const char* key;
    bool found;
    std::string value;
};

int LookupHandler(void* user, const char* section, const char* name, const char* value) {
    auto* lookup = static_cast<Lookup*>(user);
    if (!lookup->found && strcasecmp(section, lookup->section) == 0 &&
        strcasecmp(name, lookup->key) == 0) {
        lookup->found = true; // the first occurrence wins
        lookup->value = value ? value : "";
    }
    return 1;
}

bool ReadProfileValue(const char* section, const char* key, const char* path, std::string& out) {
    std::string file;
    if (!section || !key || !path || !ResolveProfilePath(path, file))
        return false;
    Lookup lookup{section, key, false, {}};
    if (ini_parse(file.c_str(), &LookupHandler, &lookup) < 0)
        return false;
    if (!lookup.found)
        return false;
    out = lookup.value;
    return true;
}

} // namespace

namespace pmscan::platform {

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
    std::string value;
    if (!ReadProfileValue(section, key, path, value))
        return fallback;
    // Windows reads an optional sign and decimal digits; anything else stops.
    const char* p = value.c_str();
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    uint32_t result = 0;
    while (*p >= '0' && *p <= '9')
        result = result * 10u + uint32_t(*p++ - '0');
    return negative ? int32_t(0u - result) : int32_t(result);
}

std::size_t ProfileString(const char* section, const char* key, const char* fallback, char* buffer,
                          std::size_t size, const char* path) {
    if (!buffer || size == 0)
        return 0;
    std::string value;
    if (!ReadProfileValue(section, key, path, value))
        value = fallback ? fallback : "";
    std::size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return n;
}

} // namespace pmscan::platform
