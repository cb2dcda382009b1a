// Opening a device from its URI, and the listings.
#include <cstdlib>
#include <cstring>
#include <string>

#include "pmscan_sim.h"
#include "socket_device.h"
#include "usb_transport.h"

// Opens a simulator, a socket connection or a libusb scanner behind one handle and passes later
// calls on to whichever it holds. pmhost_open parses the URI, checks the timeout variable and sets
// exactly one of the three backend pointers; the calls on an open handle test these pointers, not
// the kind. timeoutMs mirrors the backend's timeout, is kept in step by pmhost_set_timeout and
// stays 0 for the simulator. The listings need no handle, and pmhost_default_uri builds on the USB
// one to choose a URI.
struct PMHostDevice {
    PMHostKind kind;
    PMSim* sim;
    PMSocketDevice* socket;
    pmhost::UsbDevice* usb;
    uint32_t timeoutMs;
};

using namespace pmhost;

extern "C" PMHostResult pmhost_open(const char* uri, PMHostDevice** device, char* error,
                                    size_t errorSize) {
    if (!device)
        return PMHOST_BAD_URI;
    *device = nullptr;
    PMHostUri parsed;
    PMHostResult result = pmhost_parse_uri(uri, &parsed, error, errorSize);
    if (result != PMHOST_OK)
        return result;
    // A bad value is an error whatever the device: it would be one on the next.
    uint32_t socketTimeout = PMSOCK_DEFAULT_TIMEOUT_MS;
    // The value goes to the socket client alone; UsbOpen reads the variable again with its own
    // default. Checking before the allocation leaves nothing to free on this return.
    if (!TimeoutFromEnvironment(PMSOCK_DEFAULT_TIMEOUT_MS, &socketTimeout, error, errorSize))
        return PMHOST_BAD_URI;
    // The zero fill matters: the backend pointers must be null until one is set, since
    // pmhost_close and the others act on each non-null one.
    auto* host = static_cast<PMHostDevice*>(std::calloc(1, sizeof(PMHostDevice)));
    if (!host) {
        SetError(error, errorSize, "out of memory");
        return PMHOST_NO_MEMORY;
    }
    host->kind = parsed.kind;
    switch (parsed.kind) {
    case PMHOST_KIND_SIM: {
        char reason[256] = "";
        host->sim = pmsim_create(parsed.target, reason, sizeof reason);
        if (!host->sim) {
            SetError(error, errorSize, "cannot create simulator \"%s\": %s", parsed.target, reason);
            std::free(host);
            return PMHOST_BAD_URI;
        }
        host->timeoutMs = 0;
        break;
    }
    case PMHOST_KIND_UNIX:
    case PMHOST_KIND_TCP: {
        char reason[256] = "";
        // The socket client gets the whole URI, not the parsed parts. Whatever makes it fail is
        // reported as PMHOST_NOT_FOUND, with the cause in the text.
        host->socket = pmsock_connect_within(uri, socketTimeout, reason, sizeof reason);
        if (!host->socket) {
            SetError(error, errorSize, "cannot reach %s: %s", uri, reason);
            std::free(host);
            return PMHOST_NOT_FOUND;
        }
        host->timeoutMs = socketTimeout;
        break;
    }
    case PMHOST_KIND_USB:
        result = UsbOpen(parsed, &host->usb, error, errorSize);
        if (result != PMHOST_OK) {
            std::free(host);
            return result;
        }
        // Read back from the device, because the USB default applies here and socketTimeout may
        // differ from it.
        host->timeoutMs = UsbTimeout(host->usb);
        break;
    }
    *device = host;
    return PMHOST_OK;
}

// The PMDevice from pmhost_device dies here as well, whatever references are still counted on it,
// so the library must be done with it first.
extern "C" void pmhost_close(PMHostDevice* device) {
    if (!device)
        return;
    if (device->sim)
        pmsim_destroy(device->sim);
    if (device->socket)
        pmsock_close(device->socket);
    if (device->usb)
        UsbClose(device->usb);
    std::free(device);
}

extern "C" PMDevice* pmhost_device(PMHostDevice* device) {
    if (!device)
        return nullptr;
    if (device->sim)
        return pmsim_device(device->sim);
    if (device->socket)
        return pmsock_device(device->socket);
    return UsbPMDevice(device->usb);
}

// Null gives 0, which is no enumerator, as the kinds start at 1.
extern "C" PMHostKind pmhost_kind(const PMHostDevice* device) {
    return device ? device->kind : PMHostKind(0);
}

// The range is checked before anything changes. A simulator accepts a valid value and returns 1,
// yet its timeoutMs stays 0.
extern "C" int pmhost_set_timeout(PMHostDevice* device, uint32_t milliseconds) {
    if (!device || milliseconds == 0 || milliseconds > PMHOST_MAX_TIMEOUT_MS)
        return 0;
    if (device->usb)
        UsbSetTimeout(device->usb, milliseconds);
    if (device->socket)
        pmsock_set_timeout(device->socket, milliseconds);
    if (!device->sim)
        device->timeoutMs = milliseconds;
    return 1;
}

extern "C" void pmhost_set_interrupt(PMHostDevice* device, int (*interrupted)(void*),
                                     void* context) {
    if (device && device->socket)
        pmsock_set_interrupt(device->socket, interrupted, context);
    if (device && device->usb)
        UsbSetInterrupt(device->usb, interrupted, context);
}

extern "C" uint32_t pmhost_timeout(const PMHostDevice* device) {
    return device ? device->timeoutMs : 0;
}

// For a socket just the state of the connection is looked at, so the text cannot tell a loss from
// a timeout. A simulator or a null device gives PMHOST_OK.
extern "C" PMHostResult pmhost_last_error(const PMHostDevice* device, char* text, size_t textSize) {
    if (device && device->usb)
        return UsbLastError(device->usb, text, textSize);
    if (device && device->socket && !pmsock_connected(device->socket)) {
        SetError(text, textSize, "the connection to the simulator was lost or timed out");
        return PMHOST_IO;
    }
    SetError(text, textSize, "no transfer failed");
    return PMHOST_OK;
}

namespace {
// Carries the caller's callback and context through UsbList, which passes on one context pointer
// and a different callback type.
struct NamedOnly {
    PMHostFoundFn found;
    void* context;
};
void ReportNamed(void* context, const PMHostUsbCandidate* candidate) {
    auto* named = static_cast<NamedOnly*>(context);
    if (candidate->configured && named->found)
        named->found(named->context, candidate->uri, candidate->description);
}
} // namespace

extern "C" PMHostResult pmhost_list_usb(PMHostFoundFn found, void* context, char* error,
                                        size_t errorSize) {
    // May live on the stack because UsbList makes its callbacks before it returns.
    NamedOnly named = {found, context};
    return UsbList(ReportNamed, &named, error, errorSize);
}

extern "C" PMHostResult pmhost_list_usb_candidates(PMHostCandidateFn found, void* context,
                                                   char* error, size_t errorSize) {
    return UsbList(found, context, error, errorSize);
}

extern "C" void pmhost_list_sim(PMHostFoundFn found, void* context) {
    if (!found)
        return;
    for (size_t i = 0; i < pmsim_model_count(); ++i) {
        // The string lives for one pass of the loop, so a callback that keeps the URI must copy
        // it.
        std::string uri = std::string("sim:") + pmsim_model_name(i);
        found(context, uri.c_str(), pmsim_model_description(i));
    }
}

namespace {
void NoteNamed(void* context, const char*, const char*) {
    *static_cast<bool*>(context) = true;
}
} // namespace

// The value of PMSCAN_DEVICE is not parsed here; a malformed one is returned with PMHOST_OK and
// fails later in pmhost_open.
extern "C" PMHostResult pmhost_default_uri(char* uri, size_t uriSize) {
    std::string chosen;
    if (const char* env = std::getenv("PMSCAN_DEVICE"); env && *env) {
        chosen = env;
    } else {
        // Ask for the named ones only: an unnamed device is never a default.
        bool attached = false;
        // Counting first means libusb is not started when no scanner is named. The result of the
        // listing is ignored: if USB cannot start, `attached` stays false and the answer is
        // PMHOST_NOT_FOUND.
        if (pmhost_configured_usb(nullptr, 0) > 0)
            pmhost_list_usb(NoteNamed, &attached, nullptr, 0);
        if (!attached)
            return PMHOST_NOT_FOUND;
        chosen = "usb:";
    }
    // The test is >= to leave room for the final NUL: "usb:" has 4 characters and needs a uriSize
    // of 5.
    if (!uri || chosen.size() >= uriSize)
        return PMHOST_BAD_URI;
    std::memcpy(uri, chosen.c_str(), chosen.size() + 1);
    return PMHOST_OK;
}
