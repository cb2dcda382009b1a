// The SANE 1.0 entry points under the prefix SANE's dll loader looks up.
// Device names are the pmscan tool's URIs ("sim:flatbed", "usb:1234:5678").
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "backend.h"

#define PMSANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace pmsane {
namespace {

constexpr SANE_Int kBuild = 1;

// Everything sane_init makes lives on the heap behind plain pointers, freed
// only by sane_exit: frontends call sane_exit from atexit(), after the C++
// runtime may already have destroyed this library's static objects.
struct State {
    Config config;
    std::vector<DeviceRecord> records;
    std::vector<SANE_Device> devices;
    std::vector<const SANE_Device*> deviceList = {nullptr};
};
State* g_state = nullptr;
// The library holds one scanner object per process, so one handle at most.
Handle* g_handle = nullptr;

void OnLibraryDebug(void*, const char* text) {
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    Debug(3, "library: %s", line.c_str());
}

// The library's fixed waits give a scanner's mechanism time to move; they
// end early on a cancel, and the simulator (which answers at once) skips them.
void LibrarySleep(void* context, uint32_t milliseconds) {
    Pause(static_cast<Handle*>(context), milliseconds);
}

void DestroyHandle(Handle* h) {
    if (!h)
        return;
    if (h->scanner.open()) {
        RequestCancel(h);
        SettleCancel(h);
    }
    pmscan_set_sleep_hook(nullptr, nullptr);
    h->readAhead.toReader.Close();
    h->readAhead.toThread.Close();
    // The scanner closes the library and the device.
    delete h;
}

// A frontend that ends without sane_exit, or whose sane_exit runs from an
// atexit() handler registered before sane_init (after this guard): the
// scan's acquisition thread is stopped before the process tears down the
// library's objects, and sane_exit (if it comes) finds an idle handle.
struct ExitGuard {
    ~ExitGuard() {
        if (g_handle && g_handle->scanning) {
            Debug(2, "the process ends while a scan runs: stopping it");
            RequestCancel(g_handle);
            SettleCancel(g_handle);
        }
    }
};

// The record's device: the cancel gate in front of the host device.
PMDevice* WrapInGate(void* context, PMDevice* inner) {
    Handle* h = static_cast<Handle*>(context);
    InitGate(h, inner);
    return &h->gate.base;
}

bool IsOurs(SANE_Handle handle) {
    return handle && handle == g_handle;
}

} // namespace
} // namespace pmsane

using namespace pmsane;

PMSANE_EXPORT SANE_Status sane_pmscan_init(SANE_Int* version, SANE_Auth_Callback) {
    if (version)
        *version = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, kBuild);
    if (g_state)
        return SANE_STATUS_GOOD;
    auto* state = new (std::nothrow) State;
    if (!state)
        return SANE_STATUS_NO_MEM;
    state->config = LoadConfig();
    g_state = state;
    // Made at the first sane_init, so it is torn down before the objects of
    // the libraries loaded before it, and registered for this library (its
    // unloading, at SANE's sane_exit, runs it and forgets it), unlike an
    // atexit() handler under the sanitizers.
    static ExitGuard exitGuard;
    pmscan_set_debug_output_hook(OnLibraryDebug, nullptr);
    Debug(2, "pmscan backend %d.%d.%d, %zu configured entries", SANE_CURRENT_MAJOR,
          SANE_CURRENT_MINOR, int(kBuild), state->config.entries.size());
    return SANE_STATUS_GOOD;
}

PMSANE_EXPORT void sane_pmscan_exit(void) {
    if (!g_state)
        return;
    DestroyHandle(g_handle);
    g_handle = nullptr;
    delete g_state;
    g_state = nullptr;
    pmscan_set_debug_output_hook(nullptr, nullptr);
    pmscan_set_sleep_hook(nullptr, nullptr);
}

PMSANE_EXPORT SANE_Status sane_pmscan_get_devices(const SANE_Device*** list, SANE_Bool localOnly) {
    if (!list || !g_state)
        return SANE_STATUS_INVAL;
    State& s = *g_state;
    s.records = ListDevices(s.config, localOnly == SANE_TRUE);
    s.devices.clear();
    for (const DeviceRecord& r : s.records)
        s.devices.push_back({r.name.c_str(), r.vendor.c_str(), r.model.c_str(), r.type.c_str()});
    s.deviceList.clear();
    for (const SANE_Device& d : s.devices)
        s.deviceList.push_back(&d);
    s.deviceList.push_back(nullptr);
    *list = s.deviceList.data();
    return SANE_STATUS_GOOD;
}

PMSANE_EXPORT SANE_Status sane_pmscan_open(SANE_String_Const deviceName, SANE_Handle* handle) {
    if (!handle || !g_state)
        return SANE_STATUS_INVAL;
    *handle = nullptr;
    if (g_handle)
        return SANE_STATUS_DEVICE_BUSY;
    std::string name = deviceName ? deviceName : "";
    if (name.empty()) {
        std::vector<DeviceRecord> found = ListDevices(g_state->config, SANE_TRUE);
        if (found.empty())
            return SANE_STATUS_INVAL;
        name = found.front().name;
    }
    // Whatever name a frontend (or a network daemon's client) passes, only
    // what pmscan.conf names is opened: no connecting anywhere, no claiming
    // of other USB devices.
    PMHostUri parsed;
    if (pmhost_parse_uri(name.c_str(), &parsed, nullptr, 0) != PMHOST_OK) {
        Debug(1, "%s is no device name of this backend", name.c_str());
        return SANE_STATUS_INVAL;
    }
    if (parsed.kind == PMHOST_KIND_USB && !parsed.hasId) {
        // "usb:": the first attached scanner that pmscan.conf names.
        std::string first;
        for (const DeviceRecord& r : ListDevices(g_state->config, SANE_TRUE))
            if (first.empty() && r.name.rfind("usb:", 0) == 0)
                first = r.name;
        if (first.empty()) {
            Debug(1, "no USB scanner that pmscan.conf names is attached");
            return SANE_STATUS_INVAL;
        }
        name = first;
        pmhost_parse_uri(name.c_str(), &parsed, nullptr, 0);
    }
    if (!ConfigNames(g_state->config, name)) {
        Debug(1, "%s is not named in pmscan.conf", name.c_str());
        return SANE_STATUS_ACCESS_DENIED;
    }

    auto* h = new (std::nothrow) Handle;
    if (!h)
        return SANE_STATUS_NO_MEM;
    h->name = name;
    h->skipWaits = parsed.kind == PMHOST_KIND_SIM;
    h->defaultWarmupTimeout = g_state->config.warmupTimeout;
    if (!h->readAhead.toReader.Open() || !h->readAhead.toThread.Open()) {
        Debug(1, "cannot make the read-ahead's eventfds: %s", std::strerror(errno));
        DestroyHandle(h);
        return SANE_STATUS_NO_MEM;
    }
    pmscan_set_sleep_hook(LibrarySleep, h);
    pmdriver::Scanner::OpenOptions options;
    options.wrap = WrapInGate;
    options.wrapContext = h;
    std::string error;
    PMHostResult result = h->scanner.Open(name, options, &error);
    if (result != PMHOST_OK) {
        Debug(1, "cannot open %s: %s", name.c_str(), error.c_str());
        DestroyHandle(h);
        // A socket that nobody serves is a failed connection, not a bad name.
        const bool socket = parsed.kind == PMHOST_KIND_UNIX || parsed.kind == PMHOST_KIND_TCP;
        return socket && result == PMHOST_NOT_FOUND ? SANE_STATUS_IO_ERROR
                                                    : StatusForHostResult(result);
    }
    h->host = h->scanner.host();
    h->context = &h->scanner.context();
    if (!h->scanner.open()) {
        SANE_Status status = StatusForLibraryFailure(*h, "opening the scanner");
        DestroyHandle(h);
        return status;
    }
    h->unit = h->scanner.identity().unit;
    InitOptions(h);
    Debug(2, "opened %s (command level %.3s, %d resolutions, option unit %d)", name.c_str(),
          h->context->commandLevelText, int(h->context->resolutionCount), int(h->unit));
    g_handle = h;
    *handle = h;
    return SANE_STATUS_GOOD;
}

PMSANE_EXPORT void sane_pmscan_close(SANE_Handle handle) {
    if (!IsOurs(handle))
        return;
    DestroyHandle(g_handle);
    g_handle = nullptr;
}

PMSANE_EXPORT const SANE_Option_Descriptor* sane_pmscan_get_option_descriptor(SANE_Handle handle,
                                                                              SANE_Int option) {
    if (!IsOurs(handle))
        return nullptr;
    Handle* h = g_handle;
    if (option < 0 || std::size_t(option) >= h->present.size())
        return nullptr;
    return &h->descriptors[h->present[std::size_t(option)]];
}

PMSANE_EXPORT SANE_Status sane_pmscan_control_option(SANE_Handle handle, SANE_Int option,
                                                     SANE_Action action, void* value,
                                                     SANE_Int* info) {
    if (!IsOurs(handle))
        return SANE_STATUS_INVAL;
    return ControlOption(g_handle, option, action, value, info);
}

PMSANE_EXPORT SANE_Status sane_pmscan_get_parameters(SANE_Handle handle, SANE_Parameters* params) {
    if (!IsOurs(handle) || !params)
        return SANE_STATUS_INVAL;
    // During a scan the frame it was started with, else what a start would
    // give now (the area clipped to what the scanner delivers): both exact.
    *params = g_handle->scanning ? g_handle->frame.params : PlanFrame(*g_handle).params;
    return SANE_STATUS_GOOD;
}

PMSANE_EXPORT SANE_Status sane_pmscan_start(SANE_Handle handle) {
    if (!IsOurs(handle))
        return SANE_STATUS_INVAL;
    return StartScan(g_handle);
}

PMSANE_EXPORT SANE_Status sane_pmscan_read(SANE_Handle handle, SANE_Byte* data, SANE_Int maxLength,
                                           SANE_Int* length) {
    if (!length)
        return SANE_STATUS_INVAL;
    *length = 0;
    if (!IsOurs(handle))
        return SANE_STATUS_INVAL;
    return ReadScan(g_handle, data, maxLength, length);
}

// Any thread, or a signal handler: sets a flag and returns.
PMSANE_EXPORT void sane_pmscan_cancel(SANE_Handle handle) {
    if (IsOurs(handle))
        RequestCancel(static_cast<Handle*>(handle));
}

PMSANE_EXPORT SANE_Status sane_pmscan_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking) {
    if (!IsOurs(handle) || !g_handle->scanning)
        return SANE_STATUS_INVAL;
    // The library's calls block; there is nothing to wait on without them.
    return nonBlocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

PMSANE_EXPORT SANE_Status sane_pmscan_get_select_fd(SANE_Handle handle, SANE_Int* fd) {
    if (!IsOurs(handle) || !fd)
        return SANE_STATUS_INVAL;
    return SANE_STATUS_UNSUPPORTED;
}
