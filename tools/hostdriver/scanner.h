// One open scanner, as every host opens it: the device a URI names (or the
// default one), the driver's DeviceContext record, the library's
// identification and the option unit. The library keeps one scanner per
// process, so a host holds one Scanner at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pmscan/pmscan.h"
#include "pmscan_hostdevices.h"
#include "replies.h"

namespace pmdriver {

// The device a user's name stands for: the SANE backend's names
// ("pmscan:sim:flatbed") are the URIs with the backend's name in front; an
// empty name is PMSCAN_DEVICE, else the first USB scanner pmscan.conf names.
// False when there is no such default.
bool ResolveUri(const std::string& name, std::string* uri);

// Why the library's last operation failed: the transport's own record when
// a transfer failed (the library records no code for one), else the
// library's PMGetScanError.
struct LibraryFailure {
    PMHostResult transport = PMHOST_OK;
    std::string transportText;
    int32_t scanError = PM_ERROR_NONE;
};

// The scanner's identity, as the hosts use it.
struct Identity {
    std::vector<int> resolutions;        // dpi, positive, ascending, each once
    int32_t bedWidth = 0, bedHeight = 0; // hundredths of an inch
    OptionUnit unit = OptionUnit::None;
};

class Scanner {
public:
    // Puts a host's own device object between the library and the device
    // (the SANE backend's cancel gate); returns what the record gets.
    using WrapDevice = PMDevice* (*)(void* context, PMDevice* inner);
    struct OpenOptions {
        uint32_t timeoutMs = 0; // 0: the device's default
        WrapDevice wrap = nullptr;
        void* wrapContext = nullptr;
    };

    Scanner() = default;
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;
    ~Scanner();

    // Opens the device `uri` names (a resolved URI), then identifies the
    // scanner and reads its option unit. On failure `error` says why:
    // either the device's own reason (the result says which kind), or
    // PMHOST_OK with the library's failure in LastFailure().
    PMHostResult Open(const std::string& uri, const OpenOptions& options, std::string* error);
    bool open() const { return libraryOpen_; }

    DeviceContext& context() { return *context_; }
    const DeviceContext& context() const { return *context_; }
    const std::string& uri() const { return uri_; }
    PMHostDevice* host() { return host_; }
    const Identity& identity() const { return identity_; }

    LibraryFailure LastFailure() const;

private:
    std::unique_ptr<DeviceContext> context_;
    PMHostDevice* host_ = nullptr;
    std::string uri_;
    bool libraryOpen_ = false;
    Identity identity_;
};

// The identity a record holds after PMOpenScanner (the unit is not in it).
Identity IdentityOf(const DeviceContext& context);

// The offered resolution: `wanted` when offered; with `wanted` 0, 300 when
// offered, else the nearest. False for a wanted resolution not offered, or
// a scanner that lists none.
bool ChooseResolution(const Identity& identity, int wanted, int* chosen);
// "75 150 300", for messages.
std::string OfferedResolutions(const Identity& identity);

} // namespace pmdriver
