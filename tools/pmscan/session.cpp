// The tool's words for opening failures and the library's errors.
#include "session.h"

namespace pmtool {

namespace {

// Turns what the scanner library reports into a Failure holding an exit status and a message; an
// empty Failure means success. Open, QueryStatus and QueryOptions each run one operation and, when
// the library gives no result of its own to report, ask LibraryFailure for the reason. That looks
// at the transport result first and the scan error code second. The two queries hand no scanner to
// the library, so Open has to succeed before them.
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
    // Each case above returns, so only a value outside them gets here, and it counts as a failed
    // transfer.
    return kExitTransfer;
}

} // namespace

// `what` starts the message only where the operation matters: PM_ERROR_TRANSFER with "scan" gives
// "scan failed: image data could not be read from the scanner". The warm-up, not-ready and size
// messages stand without it.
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
    // The number goes into the message because nothing else would tell one unlisted code from
    // another.
    default:
        return Fail(kExitTransfer, w + " failed: the scanner did not answer as expected (error " +
                                       std::to_string(code) + ")");
    }
}

Failure Session::LibraryFailure(const char* what) {
    // A transfer the device refused says more than a code the library keeps
    // from earlier: the library records no code for a refused transfer.
    const pmdriver::LibraryFailure f = scanner_.LastFailure();
    if (f.transport != PMHOST_OK)
        return Fail(StatusForHostResult(f.transport),
                    std::string(what) + " failed: " + f.transportText);
    // The caller already knows the operation failed, so having neither a transport result nor a
    // code must still give a Failure, not an empty one that reads as success.
    if (f.scanError == PM_ERROR_NONE)
        return Fail(kExitTransfer,
                    std::string(what) + " failed: the scanner did not answer as expected");
    return FailureForScanError(f.scanError, what);
}

Failure Session::Open(const std::string& name, uint32_t timeoutMs) {
    std::string uri;
    if (!pmdriver::ResolveUri(name, &uri))
        return Fail(kExitNoDevice,
                    "no scanner found: attach a USB scanner named in pmscan.conf (pmscan -L "
                    "shows the line to add), set PMSCAN_DEVICE, or use --device sim:flatbed");
    pmdriver::Scanner::OpenOptions options;
    options.timeoutMs = timeoutMs;
    std::string error;
    PMHostResult result = scanner_.Open(uri, options, &error);
    if (result != PMHOST_OK)
        return Fail(StatusForHostResult(result), error);
    // PMHOST_OK alone does not mean the scanner is usable: it may still not be open. `error`
    // belongs to a failed host result, so the reason is taken from the library here.
    if (!scanner_.open())
        return LibraryFailure("opening the scanner");
    return {};
}

Failure Session::QueryStatus(ExtStatus* status) {
    if (!pmdriver::QueryExtStatus(status))
        return LibraryFailure("status query");
    return {};
}

Failure Session::QueryOptions(OptionInfo* info) {
    if (!pmdriver::QueryOptionInfo(info))
        return LibraryFailure("option query");
    return {};
}

} // namespace pmtool
