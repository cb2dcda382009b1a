// pmscan.conf: where it is, the USB scanners it names; timeouts; the udev
// rule line for a named scanner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "usb_transport.h"

#ifndef PMHOST_CONFIG_DIR
// Finds pmscan.conf in a list of directories and turns its lines into USB vendor and product ids;
// beside that it reads timeouts and formats a udev rule. ConfigDirectories feeds FindConfig,
// FindConfig feeds ReadConfig, and ConfiguredUsb splits the text and hands each line to
// pmhost_parse_usb_line, which leaves the check of the ids to pmhost_parse_uri. Nothing is cached:
// a query reads the environment and the file again, so an edit takes effect at the next call.
#define PMHOST_CONFIG_DIR "/etc/sane.d"
#endif

namespace pmhost {

namespace {

// Splits at ':' and drops empty parts. With the default directory, "/a::/b:" first becomes
// "/a::/b:/etc/sane.d" and then yields /a, /b and /etc/sane.d in that order. An unset or empty
// variable leaves the default alone.
std::vector<std::string> ConfigDirectories() {
    std::string list = PMHOST_CONFIG_DIR;
    if (const char* env = std::getenv("SANE_CONFIG_DIR"); env && *env) {
        list = env;
        if (list.back() == ':')
            list += PMHOST_CONFIG_DIR;
    }
    std::vector<std::string> dirs;
    std::size_t begin = 0;
    while (begin <= list.size()) {
        std::size_t end = list.find(':', begin);
        if (end == std::string::npos)
            end = list.size();
        if (end > begin)
            dirs.push_back(list.substr(begin, end - begin));
        begin = end + 1;
    }
    return dirs;
}

// Opens `path` for reading only if it is a regular file; O_NONBLOCK keeps a
// FIFO put there from blocking the open.
int OpenRegular(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat info;
    // The check is made on the open descriptor, not on the path, so it describes the very file
    // that will be read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The first regular pmscan.conf of the search order, or "" with `first` the
// path where one would be read first.
std::string FindConfig(std::string* first) {
    std::vector<std::string> dirs = ConfigDirectories();
    if (first)
        *first = (dirs.empty() ? std::string(PMHOST_CONFIG_DIR) : dirs.front()) + "/" +
                 PMHOST_CONFIG_NAME;
    for (const std::string& dir : dirs) {
        std::string path = dir + "/" + PMHOST_CONFIG_NAME;
        // Opening is the test, so a file that cannot be read is passed over like a missing one and
        // the search goes on.
        int fd = OpenRegular(path);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
    }
    return {};
}

// The path is found first and opened again here. A file that vanishes in between gives "", and
// callers cannot tell that from a missing or an empty file.
std::string ReadConfig() {
    std::string path = FindConfig(nullptr);
    if (path.empty())
        return {};
    int fd = OpenRegular(path);
    if (fd < 0)
        return {};
    std::string text;
    char chunk[4096];
    while (text.size() < PMHOST_CONFIG_MAX_BYTES) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal that arrives before data is no error, so the read is repeated. Any other
        // failure ends the loop and keeps what was read so far.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, std::size_t(n));
    }
    ::close(fd);
    if (text.size() > PMHOST_CONFIG_MAX_BYTES)
        text.resize(PMHOST_CONFIG_MAX_BYTES);
    return text;
}

// The casts matter: isspace is undefined for negative char values. '\r' counts as space, so lines
// with CRLF endings split the same way.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        std::size_t begin = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i > begin)
            words.push_back(line.substr(begin, i - begin));
    }
    return words;
}

} // namespace

// Ids come in file order with duplicates kept. Lines that answer 0 or -1 are both skipped without
// a report, so one bad line does not hide the others.
std::vector<PMHostUsbId> ConfiguredUsb() {
    std::vector<PMHostUsbId> ids;
    std::string text = ReadConfig();
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        PMHostUsbId id;
        if (pmhost_parse_usb_line(text.substr(begin, end - begin).c_str(), &id, nullptr, 0) == 1)
            ids.push_back(id);
        begin = end + 1;
    }
    return ids;
}

bool IsConfigured(const std::vector<PMHostUsbId>& ids, uint16_t vendor, uint16_t product) {
    for (const PMHostUsbId& id : ids)
        if (id.vendor == vendor && id.product == product)
            return true;
    return false;
}

// An unset variable gives the fallback, but one set to "" is an error, because
// pmhost_parse_timeout refuses empty text. *timeout holds the fallback after a failure too.
bool TimeoutFromEnvironment(uint32_t fallback, uint32_t* timeout, char* error,
                            std::size_t errorSize) {
    *timeout = fallback;
    const char* text = std::getenv("PMSCAN_TIMEOUT");
    if (!text)
        return true;
    char reason[160] = "";
    if (!pmhost_parse_timeout(text, timeout, reason, sizeof reason)) {
        *timeout = fallback;
        SetError(error, errorSize, "PMSCAN_TIMEOUT=%.40s: %s", text, reason);
        return false;
    }
    return true;
}

} // namespace pmhost

using namespace pmhost;

extern "C" int pmhost_parse_timeout(const char* text, uint32_t* milliseconds, char* error,
                                    size_t errorSize) {
    uint64_t value = 0;
    bool digits = text && *text;
    for (const char* p = text; digits && *p; ++p) {
        // The limit is tested before the multiplication: value is at most 3600000 going in and
        // 36000009 coming out, so no number of digits can overflow it. Signs and spaces are
        // refused like letters.
        if (*p < '0' || *p > '9' || value > PMHOST_MAX_TIMEOUT_MS) {
            digits = false;
            break;
        }
        value = value * 10 + uint64_t(*p - '0');
    }
    // "36000000" gets through the loop, as 3600000 is not yet above the limit before its last
    // digit, and is refused here. So is "0".
    if (!digits || value < 1 || value > PMHOST_MAX_TIMEOUT_MS) {
        SetError(error, errorSize,
                 "a timeout is a whole number of milliseconds from 1 to %u (0 would wait for "
                 "ever)",
                 PMHOST_MAX_TIMEOUT_MS);
        return 0;
    }
    if (milliseconds)
        *milliseconds = uint32_t(value);
    return 1;
}

// SetError serves here as a bounded formatter; `path` is filled in both outcomes, and the result
// tells which path it is.
extern "C" PMHostResult pmhost_config_path(char* path, size_t pathSize) {
    std::string first;
    std::string found = FindConfig(&first);
    const std::string& shown = found.empty() ? first : found;
    SetError(path, pathSize, "%s", shown.c_str());
    return found.empty() ? PMHOST_NOT_FOUND : PMHOST_OK;
}

extern "C" int pmhost_parse_usb_line(const char* line, PMHostUsbId* id, char* error,
                                     size_t errorSize) {
    std::string text = line ? line : "";
    // Without a '#' find gives npos, and substr then keeps the whole line.
    text = text.substr(0, text.find('#'));
    std::vector<std::string> words = Words(text);
    if (words.empty())
        return 0;
    std::string ids;
    // Both spellings are brought to one form: "usb 1234 5678" becomes "1234:5678", and then
    // "usb:1234:5678" for the URI parser. Another number of words leaves `ids` empty, which ends
    // in -1 below.
    if (words[0] == "usb") {
        if (words.size() == 2)
            ids = words[1];
        else if (words.size() == 3)
            ids = words[1] + ":" + words[2];
    } else if (words[0].rfind("usb:", 0) == 0 && words.size() == 1) {
        ids = words[0].substr(4);
    } else {
        return 0;
    }
    PMHostUri uri;
    if (ids.empty() || pmhost_parse_uri(("usb:" + ids).c_str(), &uri, nullptr, 0) != PMHOST_OK ||
        !uri.hasId) {
        std::string shown;
        for (const std::string& word : words)
            shown += (shown.empty() ? "" : " ") + word;
        SetError(error, errorSize,
                 "\"%.80s\" names no scanner: write usb VID:PID, e.g. usb 1234:5678",
                 shown.c_str());
        return -1;
    }
    if (id) {
        id->vendor = uri.vendor;
        id->product = uri.product;
    }
    return 1;
}

// The return value can exceed `max`, so compare the two to notice a cut list; a call with NULL and
// 0 just counts.
extern "C" size_t pmhost_configured_usb(PMHostUsbId* ids, size_t max) {
    std::vector<PMHostUsbId> found = ConfiguredUsb();
    for (std::size_t i = 0; i < found.size() && i < max && ids; ++i)
        ids[i] = found[i];
    return found.size();
}

// Reads the file on every call. A loop over devices does better with one ConfiguredUsb and
// IsConfigured for each device, as UsbList does.
extern "C" int pmhost_usb_configured(uint16_t vendor, uint16_t product) {
    return IsConfigured(ConfiguredUsb(), vendor, product) ? 1 : 0;
}

// The padding of %04x is needed because udev compares the attributes as text and sysfs writes four
// lower-case digits: 0xabc must appear as "0abc".
extern "C" void pmhost_udev_rule(uint16_t vendor, uint16_t product, char* line, size_t lineSize) {
    SetError(line, lineSize,
             "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"%04x\", "
             "ATTR{idProduct}==\"%04x\", ENV{libsane_matched}=\"yes\", TAG+=\"uaccess\"",
             vendor, product);
}
