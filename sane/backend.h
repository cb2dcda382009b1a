// The SANE backend's own types: configured devices, the open handle with its
// option table, and the scan that sane_start begins and sane_read drains.
//
// The library keeps one scanner object per process and serves one call at a
// time, so the backend holds at most one open handle, and one thread at a
// time calls the library: the thread inside a backend entry point, except
// from the moment sane_start has the scan's first lines until the frame
// ends, when the scan's acquisition thread alone does. That thread reads
// ahead while the frontend writes what it got, so the scanner does not wait
// for the frontend; sane_read takes its lines from a bounded queue.
//
// sane_cancel may come from any thread or a signal handler: it only raises
// an atomic flag (and wakes the waiting threads through eventfds). The
// thread inside the library acts on it at the next safe point: the handle's
// device gate refuses the next command the library writes (so the library's
// call ends between transfers, with no reply left half read), and that
// thread then aborts the scan; a cancel that arrives while no thread is
// inside is acted on by the next call. sane_read, sane_start, sane_close and
// sane_exit join the acquisition thread before they touch the library.
#pragma once

#include <pthread.h>
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "area_plan.h"
#include "pmscan/pmscan.h"
#include "pmscan_hostdevices.h"
#include "replies.h"
#include "scanner.h"

namespace pmsane {

// Debug output to stderr, as other backends do, at the level in
// SANE_DEBUG_PMSCAN (0 when unset).
void Debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ------------------------------------------------------------------------
// Devices: pmscan.conf and the USB listing.

struct ConfigEntry {
    enum class Kind { UsbId, Uri } kind = Kind::Uri;
    std::string uri; // Uri: sim:MODEL[,OPTIONS], unix:PATH or tcp:HOST:PORT
    uint16_t vendor = 0, product = 0;
};

// Parses the lines of a pmscan.conf; lines it cannot read are reported at
// debug level 1 and skipped, as other backends do.
struct Config {
    std::vector<ConfigEntry> entries;
    // "warmup-timeout SECONDS": how long sane_start waits for a scanner that
    // is warming up (0: report it at once).
    int warmupTimeout = 60;
};

inline constexpr int kMaxWarmupTimeout = 3600;

Config ParseConfig(const std::string& text);

// The pmscan.conf the pmscan tool reads (pmhost_config_path: the first of
// SANE_CONFIG_DIR's directories, else SANE's, never "."; a regular file
// only, its first 64 KiB); without one, nothing is named.
Config LoadConfig();

// Whether pmscan.conf names the device: sim:, unix: and tcp: URIs exactly as
// a line gives them, usb:VID:PID by a "usb VID:PID" line. ("usb:", the first
// named scanner attached, is resolved to its usb:VID:PID before the check.)
bool ConfigNames(const Config& config, const std::string& uri);

struct DeviceRecord {
    std::string name, vendor, model, type;
};

// What get_devices reports: the configured entries, USB entries expanded
// into the scanners attached now. `localOnly` leaves out tcp: devices.
// Entries that cannot be opened are left out after a cheap check: a
// simulator whose configuration the simulator refuses, a Unix socket path
// that is no socket, a TCP peer that refuses a connection.
std::vector<DeviceRecord> ListDevices(const Config& config, bool localOnly);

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
    kOptGroupAdvanced,
    kOptWarmupTimeout,
    kOptIdCount
};

enum class Mode { Lineart, Gray, Color };
using UnitKind = pmdriver::OptionUnit;

// One scan's layout, fixed from the options: what the frontend gets and
// what the library is asked for.
struct Frame {
    Mode mode = Mode::Color;
    int depth = 8; // 1, 8 or 16 as SANE sees it
    bool preview = false;
    int32_t pixelType = PM_PIXEL_TRUECOLOR;
    int dpi = 300;
    // The host library's plan: hundredths of an inch for PMSetImageSize,
    // pixels for the record. Refused when no pixel of the area can be
    // scanned (sane_start refuses it).
    pmdriver::AreaPlan area;
    bool valid = true;
    int32_t width = 1, height = 1; // what the frontend gets (1 when refused)
    SANE_Parameters params = {};
};

// Caller focus positions the library takes and reports back unchanged: the
// scanner's positions 0 to 191 around its centre 64.
inline constexpr SANE_Range kFocusRange = {-64, 127, 1};

// ------------------------------------------------------------------------
// The open device.

struct Handle;

// The device object the library is given: passes every transfer on to the
// host device, except that once a cancel is wanted it refuses the library's
// next command, a command boundary, until the backend has acted on it.
struct GateDevice {
    PMDevice base; // first, so the library's PMDevice* is this object
    PMDevice* inner = nullptr;
    Handle* handle = nullptr;
    bool armed = true;   // off while the library starts a scan
    bool closed = false; // refusing everything until the cancel is settled
};

// Wakes a thread waiting in Wait(); Notify is async-signal-safe (a write to
// an eventfd), so sane_cancel may call it from a signal handler.
class Waker {
public:
    bool Open();
    void Close();
    void Notify() const;
    // Returns once notified (at once when a notification is pending) and
    // clears what is pending; the caller then looks at what changed.
    void Wait() const;

private:
    int fd_ = -1;
};

// The read-ahead between the acquisition thread and sane_read. Each block
// holds the lines of one library call, already in the frontend's layout:
// about 256 KB (one line when a line is larger). Memory: at most
// kReadAheadBlocks blocks exist, the one sane_read hands out included, so a
// scan holds 16 x 256 KB = 4 MB at most (the widest line of these scanners,
// 8.5 in at 1200 dpi in 48-bit colour, is 61 KB). The thread waits for a
// free block when all are full; blocks are made as needed and freed when the
// scan ends.
inline constexpr std::size_t kReadAheadBlocks = 16;
inline constexpr std::size_t kNoBlock = ~std::size_t(0);

struct Block {
    std::vector<uint8_t> bytes; // linesPerCall lines of the library's stride
    std::size_t size = 0;       // converted bytes at the front
};

struct ReadAhead {
    std::array<Block, kReadAheadBlocks> blocks;
    // Under `mutex`: the filled blocks in scan order (a ring), the free
    // ones, and how the thread ended.
    std::mutex mutex;
    std::array<std::size_t, kReadAheadBlocks> filled = {};
    std::size_t filledHead = 0, filledCount = 0;
    std::array<std::size_t, kReadAheadBlocks> freeList = {};
    std::size_t freeCount = 0;
    std::size_t made = 0; // blocks in use this scan
    bool ended = false;   // the thread is done: `endStatus` follows the blocks
    SANE_Status endStatus = SANE_STATUS_EOF;
    // toReader: a block was filled, the thread ended, or a cancel came;
    // toThread: a block was freed, or a cancel came.
    Waker toReader, toThread;

    // The frontend's side: the thread while it runs, the block being read.
    pthread_t thread = {};
    bool running = false;
    std::size_t current = kNoBlock, offset = 0;
};

struct Handle {
    std::string name;
    pmdriver::Scanner scanner;
    PMHostDevice* host = nullptr;     // the scanner's, once opened
    DeviceContext* context = nullptr; // the scanner's record, once opened
    GateDevice gate;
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
    SANE_Range xRange = {}, yRange = {};
    int defaultWarmupTimeout = 60;
    // Waits that need not happen: the simulator answers at once.
    bool skipWaits = false;

    // The scan. The frontend's thread owns `scanning`, `finished` and
    // `cancelled`; the fields after them belong to the thread that calls the
    // library (the acquisition thread while it runs, handed over by its
    // creation and its join).
    bool scanning = false;  // from sane_start until EOF, cancel or failure
    bool finished = false;  // the last scan reached its end (read says EOF)
    bool cancelled = false; // the last scan was cancelled (read says so)
    // Set by sane_cancel from anywhere; cleared by the frontend's thread once
    // the scan it ended is settled.
    std::atomic<int> cancelWanted{0};
    bool acquireCalled = false; // the library was asked to start the scanner
    bool pageLoaded = false;    // this backend fed a page and owes an eject
    bool aborting = false;      // the gate lets the abort's own transfers through
    Frame frame;                // set before the scan starts, then only read
    std::size_t stride = 0;     // the library's line stride (padded)
    uint32_t linesPerCall = 0;
    uint32_t linesDelivered = 0;
    bool endOfImage = false;
    int idleCalls = 0; // calls in a row that delivered no line
    ReadAhead readAhead;
};
static_assert(std::atomic<int>::is_always_lock_free, "sane_cancel must be async-signal-safe");

// Wraps the host device of `h` into its gate.
void InitGate(Handle* h, PMDevice* inner);
// Waits `milliseconds` unless a cancel comes first; false when it did. The
// simulator's waits are skipped, each reported at debug level 2, so tests
// see every wait asked for. Also the library's sleep hook.
bool Pause(Handle* h, uint32_t milliseconds);

// Builds the option table from the scanner's identity and option unit.
void InitOptions(Handle* h);
SANE_Status ControlOption(Handle* h, SANE_Int option, SANE_Action action, void* value,
                          SANE_Int* info);
// The frame the current option values give (used before and at start).
Frame PlanFrame(const Handle& h);

// Scanning.
SANE_Status StartScan(Handle* h);
SANE_Status ReadScan(Handle* h, SANE_Byte* data, SANE_Int maxLength, SANE_Int* length);
// sane_cancel: raises the flag and wakes the waiting threads (async-signal-safe).
void RequestCancel(Handle* h);
// From the frontend's thread: ends a scan that a cancel, a close or a new
// start leaves behind (joins the acquisition thread, which aborts the scan
// and ejects a fed page; does so itself when no thread ran), and clears the
// flag. Returns whether a scan was cancelled.
bool SettleCancel(Handle* h);

// SANE status for a host device failure (opening or transferring).
SANE_Status StatusForHostResult(PMHostResult result);
// The SANE status for the library's last failure (PMGetScanError and the
// transport's own record).
SANE_Status StatusForLibraryFailure(const Handle& h, const char* what);

// Converts `lines` library lines (layout 1, stride `stride`) in place into
// the frontend's layout: lines of params.bytes_per_line, packed one after
// the other from the buffer's start.
void ConvertLines(const Frame& frame, uint8_t* buffer, std::size_t stride, uint32_t lines);

} // namespace pmsane
