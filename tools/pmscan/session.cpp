// Opening and identifying a scanner; status and option queries.
#include "session.h"

#include <cstring>

#include "source.h"

namespace pmtool {

// PMOpenScanner receives a DeviceContext directly, so a change to the record that alters its size
// has to stop the build here.
static_assert(sizeof(DeviceContext) == PM_DEVICE_CONTEXT_SIZE, "record size");

// The scanner closes before the host because its context holds a device interface obtained from
// that host. Members are destroyed after this body, so context_ still exists during
// PMCloseScanner.
Session::~Session() {
    if (open_)
        PMCloseScanner();
    pmhost_close(host_);
}

namespace {

int StatusForHostResult(PMHostResult result) {
    switch (result) {
    case PMHOST_OK:
        return kExitOk;
    case PMHOST_BAD_URI:
        return kExitUsage;
    case PMHOST_NOT_FOUND:
    case PMHOST_UNAVAILABLE:
        return kExitNoDevice;
    case PMHOST_ACCESS:
        return kExitPermission;
    case PMHOST_BUSY:
    case PMHOST_IO:
    case PMHOST_TIMEOUT:
    case PMHOST_NO_MEMORY:
        return kExitTransfer;
    }
    // Reached only by a value outside the listed results; with no default label, a compiler can
    // warn when a new enumerator lacks a case.
    return kExitTransfer;
}

} // namespace

// Only some messages include `what`, the action that failed; the others describe a state of the
// scanner or a limit that holds whatever the action was.
Failure FailureForScanError(int32_t code, const char* what) {
    std::string w = what;
    switch (code) {
    case PM_ERROR_WARMING_UP:
        return Fail(kExitWarmingUp, "scanner is warming up; try again in a moment");
    case PM_ERROR_NOT_READY:
        return Fail(kExitNotReady,
                    "scanner is not ready (its status query failed or it reports a fatal error)");
    case PM_ERROR_TRANSFER:
        return Fail(kExitTransfer, w + " failed: image data could not be read from the scanner");
    case PM_ERROR_SIZE_LIMIT:
        return Fail(kExitAreaTooLarge,
                    "scan area too large: the width or height exceeds its limit");
    case PM_ERROR_OFFSET_LIMIT:
        return Fail(kExitAreaTooLarge,
                    "scan area too large: the left or top offset exceeds its limit");
    case PM_ERROR_LINE_TOO_LARGE:
        return Fail(kExitAreaTooLarge,
                    "scan line too long for the scanner; lower the resolution or the width");
    case PM_ERROR_BAD_REPLY:
        return Fail(kExitScanner, w + " failed: the scanner sent a malformed identification");
    case PM_ERROR_UNKNOWN_LEVEL:
        return Fail(kExitScanner,
                    w + " failed: the scanner reports a command level the library does not handle");
    case PM_ERROR_NO_MEMORY:
        return Fail(kExitScanner, w + " failed: the library is out of memory");
    default:
        return Fail(kExitTransfer, w + " failed: the scanner did not answer as expected (error " +
                                       std::to_string(code) + ")");
    }
}

Failure Session::LibraryFailure(const char* what) {
    // A transfer the device refused says more than a code the library keeps
    // from earlier: the library records no code for a refused transfer.
    char text[256];
    PMHostResult transport = pmhost_last_error(host_, text, sizeof text);
    if (transport != PMHOST_OK)
        return Fail(StatusForHostResult(transport), std::string(what) + " failed: " + text);
    int32_t code = PMGetScanError();
    // Without this branch, "no error" would fall into FailureForScanError's default case and be
    // printed as an error number.
    if (code == PM_ERROR_NONE)
        return Fail(kExitTransfer,
                    std::string(what) + " failed: the scanner did not answer as expected");
    return FailureForScanError(code, what);
}

// Call this once per Session, since a second call would overwrite host_ without closing the first
// handle. A failure after pmhost_open leaves host_ for the destructor to close.
Failure Session::Open(const std::string& uri, uint32_t timeoutMs) {
    uri_ = DeviceUri(uri);
    if (uri_.empty()) {
        char found[256];
        if (pmhost_default_uri(found, sizeof found) != PMHOST_OK) {
            return Fail(kExitNoDevice,
                        "no scanner found: attach a USB scanner named in pmscan.conf (pmscan -L "
                        "shows the line to add), set PMSCAN_DEVICE, or use --device sim:flatbed");
        }
        uri_ = DeviceUri(found);
    }
    // Starts empty so that the failure below has a valid string even if no message is written.
    char error[512] = "";
    PMHostResult result = pmhost_open(uri_.c_str(), &host_, error, sizeof error);
    if (result != PMHOST_OK)
        return Fail(StatusForHostResult(result), error);
    // Zero leaves the host's own timeout in place.
    if (timeoutMs)
        pmhost_set_timeout(host_, timeoutMs);

    context_ = std::make_unique<DeviceContext>();
    std::memset(context_.get(), 0, sizeof(DeviceContext));
    context_->deviceInterface = pmhost_device(host_);
    // Must follow the memset, which would reset it to zero.
    context_->tSetting = 0xFFFF;
    if (!PMOpenScanner(context_.get()))
        return LibraryFailure("opening the scanner");
    // Set only after PMOpenScanner succeeds, so the destructor never closes a scanner that failed
    // to open.
    open_ = true;
    return {};
}

Failure Session::QueryStatus(ExtStatus* status) {
    *status = ExtStatus{};
    if (!PMGetExtStatus(status->raw))
        return LibraryFailure("status query");
    // The length is little-endian and excludes the four header bytes: 0x0C, 0x01 gives 268
    // announced and 272 in total.
    std::size_t announced = std::size_t(status->raw[2]) | std::size_t(status->raw[3]) << 8;
    std::size_t length = 4 + announced;
    // The announced length comes from the device, so it is capped to keep readers of rawLength
    // inside raw.
    status->rawLength = length < sizeof status->raw ? length : sizeof status->raw;
    // Bytes 4 and 5 count only if at least two bytes were announced; otherwise both fields keep
    // their initial values.
    if (status->rawLength >= 6) {
        status->mainStatus = status->raw[4];
        status->optionStatus = status->raw[5];
    }
    return {};
}

Failure Session::QueryOptions(OptionInfo* info) {
    *info = OptionInfo{};
    uint8_t buffer[PM_OPTION_BUFFER_SIZE] = {};
    // Selector 1 answers 0 once the option block is read.
    if (PMGetOptionStatus(buffer, 1) != 0)
        return LibraryFailure("option query");
    // Tells a completed query that found no unit from one that failed, as both leave the unit at
    // None or its default.
    info->read = true;
    // Any value other than 1 or 2 is treated as no unit.
    info->unit = buffer[0] == 1   ? OptionUnit::Feeder
                 : buffer[0] == 2 ? OptionUnit::Film
                                  : OptionUnit::None;
    info->status = buffer[1];
    return {};
}

} // namespace pmtool
