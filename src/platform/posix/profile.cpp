// POSIX Windows directory and private-profile reads: the directory comes
// from the environment, profile paths below it are mapped onto the host file
// system ignoring letter case, as Windows would find them, and the files are
// read by the rules of the Windows profile calls.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/profile_integer.h"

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

} // namespace pmscan::platform
