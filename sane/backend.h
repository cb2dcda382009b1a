// The SANE backend's own types: configured devices, the open handle with its
// option table, and the scan that sane_start begins and sane_read drains.
//
// The library keeps one scanner object per process, so the backend holds at
// most one open handle; every library call is made from the frontend's
// thread, one at a time. sane_cancel may come from a signal handler while
// sane_read runs: it then only raises a flag that the read acts on.
#pragma once

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pmscan/pmscan.h"
#include "pmscan_hostdevices.h"

namespace pmsane {

// Debug output to stderr, as other backends do, at the level in
// SANE_DEBUG_PMSCAN (0 when unset).
void Debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ------------------------------------------------------------------------
// Devices: pmscan.conf and the USB listing.

struct ConfigEntry {
    enum class Kind { UsbAny, UsbId, Uri } kind = Kind::Uri;
    std::string uri; // Uri: sim:MODEL[,OPTIONS], unix:PATH or tcp:HOST:PORT
    uint16_t vendor = 0, product = 0;
};

// Parses the lines of a pmscan.conf; lines it cannot read are reported at
// debug level 1 and skipped, as other backends do.
std::vector<ConfigEntry> ParseConfig(const std::string& text);

// The entries of the pmscan.conf that SANE_CONFIG_DIR (or ".:/etc/sane.d")
// finds first; without a file, every USB scanner.
std::vector<ConfigEntry> LoadConfig();

struct DeviceRecord {
    std::string name, vendor, model, type;
};

// What get_devices reports: the configured entries, USB entries expanded
// into the scanners attached now. `localOnly` leaves out tcp: devices.
std::vector<DeviceRecord> ListDevices(const std::vector<ConfigEntry>& config, bool localOnly);

// ------------------------------------------------------------------------
// Options.

enum OptionId {
    kOptCount,
    kOptGroupMode,
    kOptMode,
    kOptDepth,
    kOptResolution,
    kOptPreview,
    kOptSource,
    kOptGroupGeometry,
    kOptTlX,
    kOptTlY,
    kOptBrX,
    kOptBrY,
    kOptGroupEnhancement,
    kOptGamma,
    kOptNegative,
    kOptGroupFocus,
    kOptFocus,
    kOptAutofocus,
    kOptGroupFeeder,
    kOptFeed,
    kOptEject,
    kOptIdCount
};

enum class Mode { Lineart, Gray, Color };
enum class UnitKind : uint8_t { None = 0, Feeder = 1, Film = 2 };

// Option unit bits of the extended status and of the option information.
inline constexpr uint8_t kOptionInstalled = 0x80;
inline constexpr uint8_t kOptionPagesWaiting = 0x40;
inline constexpr uint8_t kOptionPageLoaded = 0x20;
inline constexpr uint8_t kOptionJam = 0x02;

// One scan's layout, fixed from the options: what the frontend gets and
// what the library is asked for.
struct Frame {
    Mode mode = Mode::Color;
    int depth = 8; // 1, 8 or 16 as SANE sees it
    bool preview = false;
    int32_t pixelType = PM_PIXEL_TRUECOLOR;
    int dpi = 300;
    // Hundredths of an inch for PMSetImageSize; pixels for the record.
    int32_t widthH = 0, heightH = 0, leftH = 0, topH = 0;
    int32_t width = 1, height = 1, left = 0, top = 0;
    SANE_Parameters params = {};
};

// ------------------------------------------------------------------------
// The open device.

struct Handle {
    std::string name;
    PMHostDevice* host = nullptr;
    DeviceContext* context = nullptr; // PM_DEVICE_CONTEXT_SIZE bytes, zeroed
    bool libraryOpen = false;
    UnitKind unit = UnitKind::None;

    // Option table: descriptors and values by id; `present` maps the
    // frontend's option numbers to ids, only those this model has.
    SANE_Option_Descriptor descriptors[kOptIdCount] = {};
    SANE_Word values[kOptIdCount] = {};
    std::vector<OptionId> present;
    std::string mode = SANE_VALUE_SCAN_MODE_COLOR;
    std::string source;
    std::vector<SANE_Word> resolutionList; // count first, as SANE word lists are
    SANE_Range xRange = {}, yRange = {}, focusRange = {};

    // The scan. `buffer` holds the library's lines of one PMAcquireImage
    // call, converted in place to the frontend's layout: `pending` bytes
    // from `readOffset` are still to be handed out.
    bool scanning = false;   // from sane_start until EOF, cancel or failure
    bool finished = false;   // the last scan reached its end (read says EOF)
    bool cancelled = false;  // the last scan was cancelled (read says so)
    bool pageLoaded = false; // this backend fed a page and owes an eject
    volatile std::sig_atomic_t inRead = 0;
    volatile std::sig_atomic_t cancelWanted = 0;
    Frame frame;
    std::vector<uint8_t> buffer;
    std::size_t stride = 0; // the library's line stride (padded)
    uint32_t linesPerCall = 0;
    uint32_t linesDelivered = 0;
    bool endOfImage = false;
    int idleCalls = 0; // calls in a row that delivered no line
    std::size_t readOffset = 0, pending = 0;
};

// Builds the option table from the scanner's identity and option unit.
void InitOptions(Handle* h);
SANE_Status ControlOption(Handle* h, SANE_Int option, SANE_Action action, void* value,
                          SANE_Int* info);
// The frame the current option values give (used before and at start).
Frame PlanFrame(const Handle& h);

// Scanning.
SANE_Status StartScan(Handle* h);
SANE_Status ReadScan(Handle* h, SANE_Byte* data, SANE_Int maxLength, SANE_Int* length);
void CancelScan(Handle* h);

// The SANE status for the library's last failure (PMGetScanError and the
// transport's own record).
// SANE status for a host device failure (opening or transferring).
SANE_Status StatusForHostResult(PMHostResult result);
SANE_Status StatusForLibraryFailure(const Handle& h, const char* what);

// Converts `lines` library lines (layout 1, stride `stride`) in place into
// the frontend's layout: lines of params.bytes_per_line, packed one after
// the other from the buffer's start.
void ConvertLines(const Frame& frame, uint8_t* buffer, std::size_t stride, uint32_t lines);

} // namespace pmsane
