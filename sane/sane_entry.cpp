// The SANE 1.0 entry points under the prefix SANE's dll loader looks up.
// Device names are the pmscan tool's URIs ("sim:flatbed", "usb:1234:5678").
#include <cstring>
#include <memory>
#include <new>

#include "backend.h"

#define PMSANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace pmsane {
namespace {

constexpr SANE_Int kBuild = 1;

bool g_initialized = false;
std::vector<ConfigEntry> g_config;
std::vector<DeviceRecord> g_records;
std::vector<SANE_Device> g_devices;
std::vector<const SANE_Device*> g_deviceList = {nullptr};
// The library holds one scanner object per process, so one handle at most.
Handle* g_handle = nullptr;

void OnLibraryDebug(void*, const char* text) {
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    Debug(3, "library: %s", line.c_str());
}

// The library's fixed waits give a scanner's mechanism time to move; the
// built-in simulator answers at once, so its scans skip them.
void SkipSleep(void*, uint32_t milliseconds) {
    Debug(3, "library wait of %u ms skipped for the simulator", unsigned(milliseconds));
}

// Configured devices open by name; USB scanners by any usb: URI. Socket and
// simulator URIs that pmscan.conf does not name are refused, so a frontend
// (or a network daemon's client) cannot make the backend connect anywhere.
bool MayOpen(const std::string& name) {
    PMHostUri parsed;
    if (pmhost_parse_uri(name.c_str(), &parsed, nullptr, 0) != PMHOST_OK)
        return false;
    if (parsed.kind == PMHOST_KIND_USB)
        return true;
    for (const ConfigEntry& entry : g_config)
        if (entry.kind == ConfigEntry::Kind::Uri && entry.uri == name)
            return true;
    return false;
}

void DestroyHandle(Handle* h) {
    if (!h)
        return;
    if (h->libraryOpen) {
        h->inRead = 0;
        CancelScan(h);
        PMCloseScanner();
    }
    pmhost_close(h->host);
    delete h->context;
    delete h;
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
    pmscan_set_debug_output_hook(OnLibraryDebug, nullptr);
    g_config = LoadConfig();
    g_initialized = true;
    Debug(2, "pmscan backend %d.%d.%d, %zu configured entries", SANE_CURRENT_MAJOR,
          SANE_CURRENT_MINOR, int(kBuild), g_config.size());
    return SANE_STATUS_GOOD;
}

PMSANE_EXPORT void sane_pmscan_exit(void) {
    DestroyHandle(g_handle);
    g_handle = nullptr;
    g_config.clear();
    g_records.clear();
    g_devices.clear();
    g_deviceList.assign(1, nullptr);
    pmscan_set_debug_output_hook(nullptr, nullptr);
    pmscan_set_sleep_hook(nullptr, nullptr);
    g_initialized = false;
}

PMSANE_EXPORT SANE_Status sane_pmscan_get_devices(const SANE_Device*** list, SANE_Bool localOnly) {
    if (!list)
        return SANE_STATUS_INVAL;
    if (!g_initialized)
        return SANE_STATUS_INVAL;
    g_records = ListDevices(g_config, localOnly == SANE_TRUE);
    g_devices.clear();
    for (const DeviceRecord& r : g_records)
        g_devices.push_back({r.name.c_str(), r.vendor.c_str(), r.model.c_str(), r.type.c_str()});
    g_deviceList.clear();
    for (const SANE_Device& d : g_devices)
        g_deviceList.push_back(&d);
    g_deviceList.push_back(nullptr);
    *list = g_deviceList.data();
    return SANE_STATUS_GOOD;
}

PMSANE_EXPORT SANE_Status sane_pmscan_open(SANE_String_Const deviceName, SANE_Handle* handle) {
    if (!handle || !g_initialized)
        return SANE_STATUS_INVAL;
    *handle = nullptr;
    if (g_handle)
        return SANE_STATUS_DEVICE_BUSY;
    std::string name = deviceName ? deviceName : "";
    if (name.empty()) {
        std::vector<DeviceRecord> found = ListDevices(g_config, SANE_TRUE);
        if (found.empty())
            return SANE_STATUS_INVAL;
        name = found.front().name;
    }
    if (!MayOpen(name)) {
        Debug(1, "%s is neither a USB device nor named in pmscan.conf", name.c_str());
        return SANE_STATUS_INVAL;
    }

    auto* h = new (std::nothrow) Handle;
    if (!h)
        return SANE_STATUS_NO_MEM;
    h->name = name;
    char error[512] = "";
    PMHostResult result = pmhost_open(name.c_str(), &h->host, error, sizeof error);
    if (result != PMHOST_OK) {
        Debug(1, "cannot open %s: %s", name.c_str(), error);
        DestroyHandle(h);
        return StatusForHostResult(result);
    }
    pmscan_set_sleep_hook(pmhost_kind(h->host) == PMHOST_KIND_SIM ? SkipSleep : nullptr, nullptr);
    h->context = new (std::nothrow) DeviceContext;
    if (!h->context) {
        DestroyHandle(h);
        return SANE_STATUS_NO_MEM;
    }
    std::memset(h->context, 0, sizeof(DeviceContext));
    h->context->deviceInterface = pmhost_device(h->host);
    h->context->tSetting = 0xFFFF;
    if (!PMOpenScanner(h->context)) {
        SANE_Status status = StatusForLibraryFailure(*h, "opening the scanner");
        DestroyHandle(h);
        return status;
    }
    h->libraryOpen = true;

    // Selector 1 answers 0 once the option block is read.
    uint8_t option[PM_OPTION_BUFFER_SIZE] = {};
    if (PMGetOptionStatus(option, 1) == 0 && (option[0] == 1 || option[0] == 2))
        h->unit = UnitKind(option[0]);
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
    // give now: both exact.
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

PMSANE_EXPORT void sane_pmscan_cancel(SANE_Handle handle) {
    if (IsOurs(handle))
        CancelScan(g_handle);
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
