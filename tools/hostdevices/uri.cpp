// Device URIs: sim:MODEL[,OPT=VAL], usb:[VID:PID], unix:PATH, tcp:HOST:PORT.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "usb_transport.h"

namespace pmhost {

// Fills the caller's buffer printf-style. A null buffer or zero size makes it a no-op, so callers
// may pass their `error` arguments through unchecked. vsnprintf cuts a long text to fit and still
// ends it with a NUL. A later call overwrites an earlier reason.
void SetError(char* error, std::size_t size, const char* format, ...) {
    if (!error || size == 0)
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(error, size, format, args);
    va_end(args);
}

namespace {

// A hexadecimal id of 1 to 4 digits, with an optional 0x.
bool ParseHexId(const std::string& text, uint16_t* value) {
    // The prefix is dropped only when something follows it, so a bare "0x" keeps its 'x' and fails
    // in the digit loop. *value is written only on success.
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    // Four digits at most keep the result within 16 bits, so the narrowing cast below loses
    // nothing. "0x1f" becomes "1f", then 1 * 16 + 15 = 31.
    if (digits.empty() || digits.size() > 4)
        return false;
    unsigned result = 0;
    for (char c : digits) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return false;
        result = result * 16 + digit;
    }
    *value = uint16_t(result);
    return true;
}

// Decimal digits only: a sign, a space or an empty text fails. Five digits reach 99999 at most,
// which cannot overflow `value`, and the range check after the loop then refuses 0 and anything
// above 65535.
bool ParsePort(const std::string& text, uint16_t* port) {
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    *port = uint16_t(value);
    return true;
}

// Copies the text with its NUL, so the longest target is PMHOST_URI_TARGET_SIZE - 1 = 255 bytes. A
// longer one is refused rather than cut, since a shortened path or host would name something else.
bool StoreTarget(PMHostUri* out, const std::string& target) {
    if (target.size() >= sizeof(out->target))
        return false;
    std::memcpy(out->target, target.c_str(), target.size() + 1);
    return true;
}

} // namespace
} // namespace pmhost

using namespace pmhost;

// Splits at the first colon and lets the scheme decide how the rest is read. *out is cleared first
// and filled as parsing goes on, so after a failure it may hold a kind or a vendor id; use it only
// after PMHOST_OK.
extern "C" PMHostResult pmhost_parse_uri(const char* uri, PMHostUri* out, char* error,
                                         size_t errorSize) {
    if (!uri || !out) {
        SetError(error, errorSize, "no device given");
        return PMHOST_BAD_URI;
    }
    *out = PMHostUri{};
    std::string text = uri;
    std::size_t colon = text.find(':');
    // Without a colon the whole text is the scheme and `rest` is empty, so "usb" means the same as
    // "usb:". Schemes are compared case-sensitively.
    std::string scheme = text.substr(0, colon);
    std::string rest = colon == std::string::npos ? std::string() : text.substr(colon + 1);

    if (scheme == "sim") {
        out->kind = PMHOST_KIND_SIM;
        if (rest.empty()) {
            SetError(error, errorSize, "sim: needs a model, for example sim:flatbed");
            return PMHOST_BAD_URI;
        }
        if (!StoreTarget(out, rest)) {
            SetError(error, errorSize, "simulator config too long");
            return PMHOST_BAD_URI;
        }
        return PMHOST_OK;
    }
    if (scheme == "usb") {
        out->kind = PMHOST_KIND_USB;
        if (rest.empty())
            return PMHOST_OK;
        std::size_t split = rest.find(':');
        if (split == std::string::npos || !ParseHexId(rest.substr(0, split), &out->vendor) ||
            !ParseHexId(rest.substr(split + 1), &out->product)) {
            SetError(
                error, errorSize,
                "bad USB device \"%s\": expected usb:VID:PID in hexadecimal, e.g. usb:1234:5678",
                uri);
            return PMHOST_BAD_URI;
        }
        out->hasId = 1;
        return PMHOST_OK;
    }
    if (scheme == "unix") {
        out->kind = PMHOST_KIND_UNIX;
        if (rest.empty()) {
            SetError(error, errorSize,
                     "unix: needs a socket path, for example unix:/tmp/pmscan.sock");
            return PMHOST_BAD_URI;
        }
        // sockaddr_un holds 108 bytes with the NUL.
        if (rest.size() > 107 || !StoreTarget(out, rest)) {
            SetError(error, errorSize, "socket path too long (at most 107 bytes)");
            return PMHOST_BAD_URI;
        }
        return PMHOST_OK;
    }
    if (scheme == "tcp") {
        out->kind = PMHOST_KIND_TCP;
        // The last colon separates the port, because an IPv6 host holds colons itself:
        // "[::1]:7300" splits into "[::1]" and "7300", and the brackets are then stripped to leave
        // "::1".
        std::size_t split = rest.rfind(':');
        std::string host = split == std::string::npos ? std::string() : rest.substr(0, split);
        std::string port = split == std::string::npos ? std::string() : rest.substr(split + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty() || !ParsePort(port, &out->port) || !StoreTarget(out, host)) {
            SetError(error, errorSize,
                     "bad TCP address \"%s\": expected tcp:HOST:PORT, e.g. tcp:localhost:7300",
                     uri);
            return PMHOST_BAD_URI;
        }
        return PMHOST_OK;
    }
    SetError(error, errorSize,
             "unknown device \"%s\": use sim:MODEL, usb:[VID:PID], unix:PATH or tcp:HOST:PORT",
             uri);
    return PMHOST_BAD_URI;
}

// The strings are literals, so the caller must not free them. A value outside the enum falls past
// the switch to the last return instead of giving null.
extern "C" const char* pmhost_result_text(PMHostResult result) {
    switch (result) {
    case PMHOST_OK:
        return "success";
    case PMHOST_BAD_URI:
        return "bad device name";
    case PMHOST_NOT_FOUND:
        return "no such device";
    case PMHOST_ACCESS:
        return "permission denied";
    case PMHOST_BUSY:
        return "device busy";
    case PMHOST_IO:
        return "transfer failed";
    case PMHOST_TIMEOUT:
        return "transfer timed out";
    case PMHOST_UNAVAILABLE:
        return "transport unavailable";
    case PMHOST_NO_MEMORY:
        return "out of memory";
    }
    return "unknown failure";
}
