// The driver's side of one fuzz run: a few leading bytes of the input choose
// the calls a driver makes (queries, geometry, pixel type, layout, buffer
// size, abort point); the rest is what the scanner answers. The fuzz target
// and the corpus recorder run the same plan, so a recorded exchange replays
// call for call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pmscan/pmscan.h"

namespace pmfuzz {

// Bits of Plan::calls.
enum Calls : uint8_t {
    kExtStatus = 0x01,    // PMGetExtStatus before the scan
    kExtStatusNoE = 0x02, // PMGetExtStatusNoE
    kOptionStatus = 0x04, // PMGetOptionStatus selector 1 (and 0)
    kFocusSet = 0x08,     // PMSetFocus mode 0
    kFocusSearch = 0x10,  // PMSetFocus automatic search
    kFeedEject = 0x20,    // PMFeed, and PMEject after the scan
    kOptionCalls = 0x40,  // PMReset, PMEnableOption, PMSendParamE
    kBeforeOpen = 0x80,   // every export once before PMOpenScanner
};

// Bits of Plan::switches.
enum Switches : uint8_t {
    kPreview = 0x01,
    kMonoInvert = 0x02,
    kSurplus = 0x04,
    kReopen = 0x08,     // a second PMOpenScanner with another record
    kSetSize = 0x10,    // PMSetImageSize with the area as hundredths too
    kShortReads = 0x20, // the input's last bytes satisfy a longer read
    kMean = 0x40,       // meanRequest 3
    kScanTwice = 0x80,  // a second PMInitAcquire and scan after the first
};

// Bits of Plan::record: further fields of the driver's record.
enum Record : uint8_t {
    kUserGamma = 0x01,      // userGammaTables: the record's tables are downloaded
    kGammaTableMode = 0x02, // gammaTableMode 1
    kForceMono = 0x04,      // forceMonochrome
    kWidthPad = 0x08,       // widthPadMode 1
    kTSetting = 0x10,       // tSetting = extra (else none)
    kScanSource = 0x20,     // scanSource = extra % 3
    kGammaValue = 0x40,     // gamma = extra (else 100)
    kRepaintWindow = 0x80,  // a window to repaint at the start
};

// Bits of Plan::midCalls: exports issued between two PMAcquireImage calls
// of a scan, after call midAt.
enum MidCalls : uint8_t {
    kMidStatus = 0x01,      // PMGetExtStatus, PMGetExtStatusNoE
    kMidOptions = 0x02,     // PMGetOptionStatus 1, PMEnableOption, PMSendParamE
    kMidFocus = 0x04,       // PMSetFocus, set and search
    kMidPaper = 0x08,       // PMFeed, PMEject
    kMidReset = 0x10,       // PMReset
    kMidInitAcquire = 0x20, // PMInitAcquire for the same image again
    kMidOpen = 0x40,        // PMOpenScanner on the open scanner
    kMidCloseOpen = 0x80,   // PMCloseScanner, then PMOpenScanner
};

// Bits of Plan::settings: a settings file made for this input.
enum SettingsBits : uint8_t {
    kCorrectionFlag = 0x03, // "Color Correction Flag" 0 to 3
    kRowsWritten = 0x04,    // the three matrix rows of the flag's kind are written
    kColorByte = 0x18,      // "bColorByte": absent, 0, 1, 2
    kOwnSettings = 0x20,    // use this file instead of the two fixed directories
    kOtherRowKind = 0x40,   // also the rows of the other kind
};

struct Plan {
    uint8_t calls = 0;
    uint8_t pixelType = 0;  // % 10: 9 is out of range; 0xFF gives -1
    uint8_t layout = 1;     // % 8; bit 0x80: settings ask for line-by-line true colour
    uint8_t resolution = 0; // below 0x80: index into the reported list; else (v - 0x80) * 10 dpi
    int16_t width = 0, height = 0, left = 0, top = 0; // pixels and lines
    uint8_t bufferLines = 1;                          // 0: half a line
    uint8_t abortAt = 0;                              // PMAcquireImage call that aborts; 0 never
    uint8_t switches = 0;
    uint8_t failWrite = 0; // the n-th write is refused; 0 never
    uint8_t record = 0;
    uint8_t extra = 0; // value for the record bits that take one
    uint8_t midCalls = 0;
    uint8_t midAt = 0;          // PMAcquireImage call after which midCalls run; 0 never
    uint8_t midBufferLines = 0; // at midAt the buffer becomes this many lines (0: unchanged)
    uint8_t settings = 0;
    uint8_t coefficients = 0; // picks the matrix values, two bits per row
};

constexpr size_t kPlanBytes = 23;

// Missing bytes count as 0.
Plan DecodePlan(const uint8_t* data, size_t size);
void EncodePlan(const Plan& plan, uint8_t out[kPlanBytes]);

// Runs the plan against `device`: opens, queries, scans and closes through
// the public exports. `context` is the driver's record (reused across runs);
// `spare` a second record for the repeated open. True when every image of
// the plan was delivered to its end.
bool RunPlan(const Plan& plan, PMDevice* device, DeviceContext* context, DeviceContext* spare);

constexpr uint8_t kLineColour = 0x80;

// Quiet host hooks (no waits, no output) and the two settings directories
// RunPlan chooses from.
void InstallQuietHooks();

// The device's count of reads that found nothing to deliver (each a
// per-transfer timeout waited on the hardware); null: not checked. RunPlan
// requires every PMOpenScanner to wait at most twice: once for a scanner
// that owes no answer, once more for one that answers nothing at all.
void SetSilentReadCounter(uint32_t (*count)());

} // namespace pmfuzz
