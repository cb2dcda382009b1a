// pmscan.conf and the device list: configured simulators and socket devices,
// and the USB scanners attached now.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "backend.h"

namespace pmsane {

namespace {

int DebugLevel() {
    static int level = -1;
    if (level < 0) {
        const char* text = std::getenv("SANE_DEBUG_PMSCAN");
        level = text ? std::atoi(text) : 0;
        if (level < 0)
            level = 0;
    }
    return level;
}

// USB ids are hexadecimal, with or without 0x.
bool ParseId(const std::string& text, uint16_t* out) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0' || value > 0xFFFF)
        return false;
    *out = uint16_t(value);
    return true;
}

std::string Trim(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return {};
    std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// The configuration directories SANE's own loader searches: SANE_CONFIG_DIR
// (a trailing ':' appends the defaults), else "." and /etc/sane.d.
std::vector<std::string> ConfigDirectories() {
    const std::string defaults = ".:/etc/sane.d";
    std::string list = defaults;
    if (const char* env = std::getenv("SANE_CONFIG_DIR")) {
        list = env;
        if (!list.empty() && list.back() == ':')
            list += defaults;
    }
    std::vector<std::string> dirs;
    std::stringstream in(list);
    std::string dir;
    while (std::getline(in, dir, ':'))
        if (!dir.empty())
            dirs.push_back(dir);
    return dirs;
}

const char* TypeForModel(const std::string& config) {
    std::string model = config.substr(0, config.find(','));
    if (model == "film")
        return "film scanner";
    if (model == "feeder")
        return "sheetfed scanner";
    return "flatbed scanner";
}

struct UsbListing {
    std::vector<DeviceRecord>* out;
    const ConfigEntry* entry;
};

void AddUnique(std::vector<DeviceRecord>* out, DeviceRecord record) {
    for (const DeviceRecord& known : *out)
        if (known.name == record.name)
            return;
    out->push_back(std::move(record));
}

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
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "[pmscan] %s\n", text);
}

std::vector<ConfigEntry> ParseConfig(const std::string& text) {
    std::vector<ConfigEntry> entries;
    std::stringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        std::string line = Trim(raw.substr(0, raw.find('#')));
        if (line.empty())
            continue;
        std::stringstream words(line);
        std::string keyword;
        words >> keyword;
        std::string rest = Trim(line.substr(keyword.size()));
        ConfigEntry entry;
        bool ok = true;
        if (keyword == "usb") {
            std::string vendor, product, extra;
            words >> vendor >> product >> extra;
            if (vendor.empty()) {
                entry.kind = ConfigEntry::Kind::UsbAny;
            } else {
                entry.kind = ConfigEntry::Kind::UsbId;
                ok = extra.empty() && ParseId(vendor, &entry.vendor) &&
                     ParseId(product, &entry.product);
            }
        } else if (keyword == "sim" || keyword == "unix") {
            entry.uri = keyword + ":" + rest;
            ok = !rest.empty();
        } else if (keyword == "tcp") {
            // "tcp HOST PORT" or "tcp HOST:PORT".
            std::string host, port, extra;
            words >> host >> port >> extra;
            entry.uri = "tcp:" + host + (port.empty() ? "" : ":" + port);
            ok = !host.empty() && extra.empty();
        } else if (keyword.find(':') != std::string::npos && rest.empty()) {
            entry.uri = keyword; // a device URI as the pmscan tool takes it
        } else {
            ok = false;
        }
        if (ok && entry.kind == ConfigEntry::Kind::Uri) {
            PMHostUri parsed;
            char error[256] = "";
            ok = pmhost_parse_uri(entry.uri.c_str(), &parsed, error, sizeof error) == PMHOST_OK;
            if (!ok && error[0])
                Debug(1, "pmscan.conf line %d: %s", number, error);
            // "usb:VID:PID" as a URI says what "usb VID PID" says.
            if (ok && parsed.kind == PMHOST_KIND_USB) {
                entry.kind = parsed.hasId ? ConfigEntry::Kind::UsbId : ConfigEntry::Kind::UsbAny;
                entry.vendor = parsed.vendor;
                entry.product = parsed.product;
                entry.uri.clear();
            }
        }
        if (!ok) {
            Debug(1, "pmscan.conf line %d not understood, skipped: %s", number, line.c_str());
            continue;
        }
        entries.push_back(entry);
    }
    return entries;
}

std::vector<ConfigEntry> LoadConfig() {
    for (const std::string& dir : ConfigDirectories()) {
        std::string path = dir + "/pmscan.conf";
        std::ifstream file(path);
        if (!file)
            continue;
        std::stringstream text;
        text << file.rdbuf();
        Debug(2, "reading %s", path.c_str());
        return ParseConfig(text.str());
    }
    Debug(2, "no pmscan.conf found; looking for USB scanners");
    ConfigEntry any;
    any.kind = ConfigEntry::Kind::UsbAny;
    return {any};
}

std::vector<DeviceRecord> ListDevices(const std::vector<ConfigEntry>& config, bool localOnly) {
    std::vector<DeviceRecord> out;
    for (const ConfigEntry& entry : config) {
        if (entry.kind != ConfigEntry::Kind::Uri) {
            UsbListing listing = {&out, &entry};
            char error[256] = "";
            if (pmhost_list_usb(OnUsbFound, &listing, error, sizeof error) != PMHOST_OK)
                Debug(2, "no USB listing: %s", error);
            continue;
        }
        PMHostUri parsed;
        if (pmhost_parse_uri(entry.uri.c_str(), &parsed, nullptr, 0) != PMHOST_OK)
            continue;
        if (parsed.kind == PMHOST_KIND_SIM) {
            AddUnique(&out, {entry.uri, "pmscan", std::string("simulator (") + parsed.target + ")",
                             TypeForModel(parsed.target)});
        } else if (parsed.kind == PMHOST_KIND_UNIX) {
            AddUnique(&out, {entry.uri, "pmscan", "scanner served on a Unix socket", "scanner"});
        } else if (parsed.kind == PMHOST_KIND_TCP && !localOnly) {
            AddUnique(&out, {entry.uri, "pmscan", "scanner served over TCP", "scanner"});
        }
    }
    return out;
}

} // namespace pmsane
