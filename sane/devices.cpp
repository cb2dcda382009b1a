// pmscan.conf and the device list: configured simulators and socket devices,
// and the USB scanners attached now.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend.h"

namespace pmsane {

namespace {

// Turns pmscan.conf into the list of devices the backend may offer and reports which of them can
// be used now. LoadConfig finds and reads the file, and ParseConfig makes one entry of a line it
// understands, either a USB id pair or a device URI. ConfigNames matches a URI against those
// entries, while ListDevices probes them by kind and gathers records, with OnUsbFound filtering
// the attached USB devices for it. The functions pass everything through arguments; the state that
// stays between calls is the debug level, read once from the environment.
int DebugLevel() {
    static int level = -1;
    if (level < 0) {
        const char* text = std::getenv("SANE_DEBUG_PMSCAN");
        level = text ? std::atoi(text) : 0;
        // A negative setting becomes 0, because a level below 0 means "not read yet" and would
        // send every later call back to the environment.
        if (level < 0)
            level = 0;
    }
    return level;
}

// Strips blanks, tabs and a trailing carriage return, so a file with CRLF line ends parses like
// any other.
std::string Trim(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t\r");
    // Without this return, substr would get npos as its start and throw on a blank line.
    if (begin == std::string::npos)
        return {};
    std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// The model is the text before the first comma, so "film,x" gives "film scanner"; with no comma,
// find returns npos and the whole text is compared.
const char* TypeForModel(const std::string& config) {
    std::string model = config.substr(0, config.find(','));
    if (model == "film")
        return "film scanner";
    if (model == "feeder")
        return "sheetfed scanner";
    return "flatbed scanner";
}

// Carried through the USB listing's void* context. Both pointers are borrowed from ListDevices and
// are valid for the duration of its pmhost_list_usb call.
struct UsbListing {
    std::vector<DeviceRecord>* out;
    const ConfigEntry* entry;
};

// The first record of a name wins, so two lines naming the same device give one record. The name
// is the key because the frontend opens a device by it.
void AddUnique(std::vector<DeviceRecord>* out, DeviceRecord record) {
    for (const DeviceRecord& known : *out)
        if (known.name == record.name)
            return;
    out->push_back(std::move(record));
}

// Callback of pmhost_list_usb; `context` is the UsbListing set up in ListDevices. A device is
// added when its URI parses, carries an id and both halves equal the entry's, so one "usb" line
// can yield several attached scanners of the same id.
void OnUsbFound(void* context, const char* uri, const char* description) {
    auto* listing = static_cast<UsbListing*>(context);
    if (listing->entry->kind == ConfigEntry::Kind::UsbId) {
        PMHostUri parsed;
        if (pmhost_parse_uri(uri, &parsed, nullptr, 0) != PMHOST_OK || !parsed.hasId ||
            parsed.vendor != listing->entry->vendor || parsed.product != listing->entry->product)
            return;
    }
    AddUnique(listing->out, {uri, "pmscan", description, "flatbed scanner"});
}

} // namespace

void Debug(int level, const char* format, ...) {
    if (level > DebugLevel())
        return;
    // vsnprintf cuts a longer message to 1023 characters and still terminates it.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "[pmscan] %s\n", text);
}

Config ParseConfig(const std::string& text) {
    Config config;
    std::vector<ConfigEntry>& entries = config.entries;
    std::stringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        // A '#' starts a comment anywhere in the line, so no value can contain one. Without a '#',
        // find gives npos and substr keeps the whole line.
        std::string line = Trim(raw.substr(0, raw.find('#')));
        if (line.empty())
            continue;
        std::stringstream words(line);
        std::string keyword;
        words >> keyword;
        std::string rest = Trim(line.substr(keyword.size()));
        ConfigEntry entry;
        bool ok = true;
        if (keyword == "warmup-timeout") {
            char* end = nullptr;
            const long seconds = std::strtol(rest.c_str(), &end, 10);
            // strtol leaves `end` at the first character it did not take, so "60s" is refused.
            // Empty text needs its own test, as `end` then also points at a terminator. A number
            // too large for long comes back as LONG_MAX and fails the upper limit.
            if (rest.empty() || *end != '\0' || seconds < 0 || seconds > kMaxWarmupTimeout) {
                Debug(1, "pmscan.conf line %d: warmup-timeout takes 0 to %d seconds, skipped: %s",
                      number, kMaxWarmupTimeout, line.c_str());
                continue;
            }
            // A later warmup-timeout line replaces an earlier one.
            config.warmupTimeout = int(seconds);
            continue;
        }
        // "usb VID:PID" (also "usb VID PID", "usb:VID:PID"), read as the
        // pmscan tool reads it. The project knows no scanner ids: a device
        // is a scanner because a line names it, so a bare "usb" names none.
        PMHostUsbId id = {};
        char reason[256] = "";
        // Three outcomes: negative is a USB line that cannot be read, with the reason filled in;
        // positive is one whose ids are in `id`; 0 leaves the line to the other keywords below.
        const int usb = pmhost_parse_usb_line(line.c_str(), &id, reason, sizeof reason);
        if (usb < 0) {
            Debug(1, "pmscan.conf line %d: %s; skipped", number, reason);
            continue;
        }
        if (usb > 0) {
            entry.kind = ConfigEntry::Kind::UsbId;
            entry.vendor = id.vendor;
            entry.product = id.product;
        } else if (keyword == "sim" || keyword == "unix") {
            entry.uri = keyword + ":" + rest;
            ok = !rest.empty();
        } else if (keyword == "tcp") {
            // "tcp HOST PORT" or "tcp HOST:PORT".
            std::string host, port, extra;
            // `words` has already given up the keyword. "tcp host 9000" and "tcp host:9000" both
            // become "tcp:host:9000", the second with `port` left empty; a further word makes the
            // line invalid.
            words >> host >> port >> extra;
            entry.uri = "tcp:" + host + (port.empty() ? "" : ":" + port);
            ok = !host.empty() && extra.empty();
        } else if (keyword.find(':') != std::string::npos && rest.empty()) {
            entry.uri = keyword; // a device URI as the pmscan tool takes it
        } else {
            ok = false;
        }
        // Checked with the parser that ConfigNames and ListDevices use later, so a stored Uri
        // entry is one it has accepted. USB entries carry ids and have no URI to check.
        if (ok && entry.kind == ConfigEntry::Kind::Uri) {
            PMHostUri parsed;
            char error[256] = "";
            ok = pmhost_parse_uri(entry.uri.c_str(), &parsed, error, sizeof error) == PMHOST_OK;
            if (!ok && error[0])
                Debug(1, "pmscan.conf line %d: %s", number, error);
        }
        if (!ok) {
            Debug(1, "pmscan.conf line %d not understood, skipped: %s", number, line.c_str());
            continue;
        }
        entries.push_back(entry);
    }
    return config;
}

Config LoadConfig() {
    // The file the pmscan tool reads: the first of SANE_CONFIG_DIR's
    // directories (a trailing ':' adds SANE's), else SANE's directory, that
    // holds a regular pmscan.conf. Never the current directory: that of a
    // long-running frontend or network daemon is nobody's to choose.
    char path[4096] = "";
    if (pmhost_config_path(path, sizeof path) != PMHOST_OK) {
        // Without a file nothing is named: the backend offers no device.
        Debug(1,
              "no pmscan.conf found (the first place looked at is %s); no device is offered "
              "(see sane-pmscan(5))",
              path);
        return {};
    }
    // Checked again once open: a FIFO or device put there since would block
    // or never end.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    // fstat looks at the descriptor that is read below, not at the path, which could name another
    // file by now.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Debug(1, "%s cannot be read as a file; no device is offered", path);
        if (fd >= 0)
            close(fd);
        return {};
    }
    std::string text(PMHOST_CONFIG_MAX_BYTES, '\0');
    std::size_t got = 0;
    // Reads until end of file or until the buffer is full; bytes past PMHOST_CONFIG_MAX_BYTES are
    // ignored. A read interrupted by a signal is repeated, while another error ends the loop and
    // what was read so far is parsed.
    for (ssize_t n; got < text.size() && (n = read(fd, &text[got], text.size() - got)) != 0;) {
        if (n > 0)
            got += std::size_t(n);
        else if (errno != EINTR)
            break;
    }
    close(fd);
    text.resize(got);
    Debug(2, "reading %s", path);
    return ParseConfig(text);
}

bool ConfigNames(const Config& config, const std::string& uri) {
    PMHostUri parsed;
    if (pmhost_parse_uri(uri.c_str(), &parsed, nullptr, 0) != PMHOST_OK)
        return false;
    for (const ConfigEntry& entry : config.entries) {
        // Other than USB, names are compared as text: a line for "sim:film" does not name
        // "sim:film,x", although both are the same model.
        if (parsed.kind != PMHOST_KIND_USB) {
            if (entry.kind == ConfigEntry::Kind::Uri && entry.uri == uri)
                return true;
        } else if (entry.kind == ConfigEntry::Kind::UsbId && parsed.hasId &&
                   entry.vendor == parsed.vendor && entry.product == parsed.product) {
            return true;
        }
    }
    return false;
}

namespace {

// Listing checks: cheap, and without talking to a scanner.
bool SimOpens(const std::string& uri) {
    PMHostDevice* device = nullptr;
    // Opening makes the simulator judge its configuration; the device is closed at once, so
    // listing leaves nothing open.
    if (pmhost_open(uri.c_str(), &device, nullptr, 0) != PMHOST_OK)
        return false;
    pmhost_close(device);
    return true;
}

// stat follows symbolic links, so a link to a socket counts. Nothing connects, so a socket file
// whose server has gone still passes.
bool IsSocket(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A TCP peer that accepts a connection within a short time. The listing
// must stay quick, so a slow network peer is left out rather than waited for.
bool TcpAccepts(const PMHostUri& parsed) {
    // This limit is per address: a name with two silent addresses can take 600 ms, plus the time
    // of the name lookup.
    constexpr int kListingConnectMs = 300;
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(parsed.port);
    if (getaddrinfo(parsed.target, port.c_str(), &hints, &found) != 0)
        return false;
    bool accepted = false;
    for (addrinfo* a = found; a && !accepted; a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            accepted = true;
        } else if (errno == EINPROGRESS) {
            pollfd p = {fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            // A socket becomes writable when the connection attempt ends, whether it worked or
            // not, so SO_ERROR has to tell which. A timeout or an interrupted poll counts as not
            // accepting.
            accepted = poll(&p, 1, kListingConnectMs) == 1 &&
                       getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
        close(fd);
    }
    freeaddrinfo(found);
    return accepted;
}

} // namespace

std::vector<DeviceRecord> ListDevices(const Config& config, bool localOnly) {
    std::vector<DeviceRecord> out;
    for (const ConfigEntry& entry : config.entries) {
        if (entry.kind != ConfigEntry::Kind::Uri) {
            UsbListing listing = {&out, &entry};
            char error[256] = "";
            // A failed listing is reported and costs this entry alone; the loop goes on with the
            // others.
            if (pmhost_list_usb(OnUsbFound, &listing, error, sizeof error) != PMHOST_OK)
                Debug(2, "no USB listing: %s", error);
            continue;
        }
        PMHostUri parsed;
        if (pmhost_parse_uri(entry.uri.c_str(), &parsed, nullptr, 0) != PMHOST_OK)
            continue;
        // `localOnly` is tested before TcpAccepts, so a local listing makes no name lookup or
        // connection.
        const bool opens = parsed.kind == PMHOST_KIND_SIM    ? SimOpens(entry.uri)
                           : parsed.kind == PMHOST_KIND_UNIX ? IsSocket(parsed.target)
                           : parsed.kind == PMHOST_KIND_TCP  ? !localOnly && TcpAccepts(parsed)
                                                             : false;
        if (!opens) {
            Debug(2, "%s cannot be opened now; not listed", entry.uri.c_str());
            continue;
        }
        if (parsed.kind == PMHOST_KIND_SIM) {
            AddUnique(&out, {entry.uri, "pmscan", std::string("simulator (") + parsed.target + ")",
                             TypeForModel(parsed.target)});
        } else if (parsed.kind == PMHOST_KIND_UNIX) {
            AddUnique(&out, {entry.uri, "pmscan", "scanner served on a Unix socket", "scanner"});
        } else if (parsed.kind == PMHOST_KIND_TCP) {
            AddUnique(&out, {entry.uri, "pmscan", "scanner served over TCP", "scanner"});
        }
    }
    return out;
}

} // namespace pmsane
