// One open scanner: the host device, the driver's DeviceContext record and
// the library's identification, plus the status and option queries every
// command shares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "exit_status.h"
#include "pmscan/pmscan.h"
#include "pmscan_hostdevices.h"

namespace pmtool {

// Bits of the extended status and option information.
inline constexpr uint8_t kMainFatal = 0x80;
inline constexpr uint8_t kMainWarmingUp = 0x02;
inline constexpr uint8_t kOptionInstalled = 0x80;
inline constexpr uint8_t kOptionPagesWaiting = 0x40;
inline constexpr uint8_t kOptionPageLoaded = 0x20;
inline constexpr uint8_t kOptionJam = 0x02;

enum class OptionUnit : uint8_t { None = 0, Feeder = 1, Film = 2 };

struct ExtStatus {
    uint8_t raw[PM_EXT_STATUS_BUFFER_SIZE] = {};
    std::size_t rawLength = 0; // header plus the data the header announces
    uint8_t mainStatus = 0;
    uint8_t optionStatus = 0;
};

struct OptionInfo {
    OptionUnit unit = OptionUnit::None;
    uint8_t status = 0;
    bool read = false;
};

class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Opens `uri` (empty: PMSCAN_DEVICE, else the first USB scanner) and
    // identifies the scanner. `timeoutMs` 0 keeps the device's default.
    Failure Open(const std::string& uri, uint32_t timeoutMs);

    DeviceContext& context() { return *context_; }
    const std::string& uri() const { return uri_; }
    PMHostDevice* host() { return host_; }

    Failure QueryStatus(ExtStatus* status);
    Failure QueryOptions(OptionInfo* info);

    // The failure the library reports right now (PMGetScanError, and the
    // transport's own record), for an operation that just failed. `what`
    // names the operation ("scan", "open") for the message.
    Failure LibraryFailure(const char* what);

private:
    std::unique_ptr<DeviceContext> context_;
    PMHostDevice* host_ = nullptr;
    std::string uri_;
    bool open_ = false;
};

// Words for the library's error codes; exit status for each.
Failure FailureForScanError(int32_t code, const char* what);

} // namespace pmtool
