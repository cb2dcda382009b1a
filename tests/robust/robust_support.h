// Shared pieces of the robustness suites: a device object that wraps another
// and makes one transfer fail, a driver that runs one whole scan through the
// public exports, and a settings directory per case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pmscan/pmscan.h"

namespace robust {

enum class Fault {
    None,
    RefusedWrite, // write k returns a failure, nothing reaches the scanner
    RefusedRead,  // read k returns a failure, nothing is consumed
    ShortRead,    // read k delivers half the bytes (rounded down) and succeeds
    WrongLead,    // read k succeeds with its first byte inverted
    Refusal,      // read k succeeds with 0x15 (the refusal) as its first byte
    ExtraBytes,   // read k succeeds and three stray bytes follow its reply
    Late,         // read k times out halfway: half its bytes are lost, the rest come later
    ChangedWrite, // write k's first byte changed on the way: the scanner refuses what it got
};
const char* FaultName(Fault fault);
// The scanner's faults are refusals it means (it refuses what reached it and
// goes on waiting for a valid reply); the others are the link's: bytes lost,
// cut short or changed on the way, the scanner unaware.
bool ScannersFault(Fault fault);

// What the driver was doing when a transfer happened.
enum class Phase { Open, Acquire, Abort };

struct Transfer {
    bool write = false;
    uint32_t count = 0;
    Phase phase = Phase::Open;
    bool afterStart = false;  // the start command G had been written
    bool header = false;      // a read that begins a block or a reply
    bool start = false;       // the write of G itself
    bool statusQuery = false; // the status command f and its reply
    uint8_t first = 0;        // first byte moved (as the scanner sent it)
};

// Wraps `inner`. With a fault set, the `at`-th write (RefusedWrite,
// ChangedWrite) or the `at`-th read (the read faults), counted from 1, is
// made to fail. Reads write back the count delivered, as the inner device
// does; stray bytes arrive as a read of their own (a packet of their own).
class FaultDevice {
public:
    explicit FaultDevice(PMDevice* inner);
    PMDevice* device() { return &base_; }

    void Arm(Fault fault, uint32_t at);
    void SetPhase(Phase phase);
    bool injected() const { return injected_; }
    // Stray bytes not read yet; they stay across Arm, as they would in a pipe.
    size_t stray() const { return stray_.size(); }
    const std::vector<Transfer>& log() const { return log_; }
    uint32_t reads() const { return reads_; }
    uint32_t writes() const { return writes_; }

private:
    static int32_t PMSCAN_CALL Read(PMDevice* self, void* buffer, uint32_t* count, void*);
    static int32_t PMSCAN_CALL Write(PMDevice* self, const void* buffer, uint32_t count, void*);
    void Note(Transfer t);

    PMDevice base_; // first member: the library sees this object
    PMDevice* inner_;
    Fault fault_ = Fault::None;
    uint32_t at_ = 0;
    uint32_t reads_ = 0, writes_ = 0;
    bool injected_ = false;
    Phase phase_ = Phase::Open;
    std::vector<uint8_t> stray_; // bytes served before the scanner's own (ExtraBytes)
    bool afterStart_ = false;
    bool inStatus_ = false;
    std::vector<Transfer> log_;
};

struct ScanRequest {
    int pixelType = PM_PIXEL_TRUECOLOR;
    int layout = 1;
    int resolution = 300;
    int width = 40, height = 10, left = 16, top = 16;
    int meanRequest = 1;
    uint32_t linesPerCall = 4;
    int abortAfter = 0; // PMAbortScan after this many calls (0: never), then two more calls
};

struct Outcome {
    int32_t opened = 0;             // PMOpenScanner's result
    bool completed = false;         // every call status 1 up to the end of the image
    bool failed = false;            // a PMAcquireImage reported status 2
    int32_t error = 0;              // PMGetScanError after the failure or the end
    bool aborted = false;           // PMAbortScan was called
    int32_t afterAbort[2] = {0, 0}; // statuses of the two calls after it
    std::vector<uint8_t> image;
};

// Opens, scans and closes as a driver does; stops at the first failed call.
Outcome RunScan(FaultDevice& device, const ScanRequest& request);

// PMOpenScanner with `context`, noting that this process has opened once.
int32_t Open(DeviceContext* context);
// Whether anything in this process called PMOpenScanner (through Open or
// RunScan).
bool EverOpened();
// A record as a driver fills it before PMOpenScanner.
void PrepareContext(DeviceContext* context, PMDevice* device);

// Host hooks that never wait; call once per process.
void InstallHooks();

// Points the library's Windows directory at a fresh directory whose settings
// file holds `ini` (no file when empty).
void UseSettings(const std::string& ini);

} // namespace robust
