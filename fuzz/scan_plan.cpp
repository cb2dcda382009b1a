/*
 * Plays a driver session, described by a small block of bytes, against the library and aborts the
 * process when an answer breaks one of the rules checked here. DecodePlan and EncodePlan convert
 * between the bytes and a Plan. RunPlan picks a settings directory, clears the records, opens the
 * scanner, issues the optional calls, scans once or twice and closes; Scan does the acquisition
 * and can slip MidScanCalls between two image calls. InstallQuietHooks has to come first, since it
 * silences the waits and creates the settings directories. Those directories, the silent-read
 * counter and the open flag are file-wide, so plans run one at a time.
 */
#include "scan_plan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pmfuzz {

namespace {

// The hooks return at once, so a wait inside the library costs no time and a run's length depends
// on its calls alone.
void NoSleep(void*, uint32_t) {}
void NoOutput(void*, const char*) {}
void NoRepaint(void*, void*) {}
uint32_t KeepState(void*, uint32_t flags) {
    return flags;
}
int32_t PMSCAN_CALL Progress(int32_t) {
    return 0;
}

// A documented result broken: a finding like a crash.
#define PMFUZZ_REQUIRE(condition)                                                                  \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "pmscan_fuzz: broken: %s (%s:%d)\n", #condition, __FILE__,        \
                         __LINE__);                                                                \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// Null until SetSilentReadCounter is called. The recorder never sets it, so Open skips its wait
// check there.
uint32_t (*gSilentReads)() = nullptr;

// PMOpenScanner, its waits checked.
int32_t Open(DeviceContext* context) {
    // The counter may already stand above zero, so only the growth during this open counts: 5
    // before and 7 after passes, 8 after aborts.
    const uint32_t before = gSilentReads ? gSilentReads() : 0;
    const int32_t opened = PMOpenScanner(context);
    if (gSilentReads)
        PMFUZZ_REQUIRE(gSilentReads() - before <= 2);
    return opened;
}

// A closed list: a code the library starts to return must be added here too, or the next plan that
// meets it aborts as a finding.
bool DocumentedError(int32_t e) {
    switch (e) {
    case PM_ERROR_NONE:
    case PM_ERROR_BAD_REPLY:
    case PM_ERROR_NO_MEMORY:
    case PM_ERROR_TRANSFER:
    case PM_ERROR_UNKNOWN_LEVEL:
    case PM_ERROR_LINE_TOO_LARGE:
    case PM_ERROR_NOT_READY:
    case PM_ERROR_SIZE_LIMIT:
    case PM_ERROR_OFFSET_LIMIT:
    case PM_ERROR_WARMING_UP:
        return true;
    default:
        return false;
    }
}

// Bits per output pixel of each pixel type (SuperColor preview: 24).
uint64_t MinimumLineBytes(int32_t type, int32_t width, bool preview) {
    // One entry per type 0 to 8, with no bounds check here, so the caller must rule out other
    // types and widths of zero or less. The sum rounds up to whole bytes: 21 pixels at 1 bit give
    // (21 + 7) / 8 = 3 bytes, at 24 bits (504 + 7) / 8 = 63.
    static const uint32_t kBits[9] = {1, 4, 8, 4, 8, 24, 16, 48, 16};
    const uint64_t bits = type == PM_PIXEL_SUPERCOLOR && preview ? 24 : kBits[type];
    return (uint64_t(uint32_t(width)) * bits + 7) / 8;
}

// The driver's own part of the record, which the library never touches.
constexpr uint8_t kPrivateFill = 0x5A;
// Relies on RunPlan having filled the area with the pattern after its last clearing of the record;
// a record that is only zeroed would fail.
bool PrivateUntouched(const DeviceContext& context) {
    for (uint8_t b : context.driverPrivate)
        if (b != kPrivateFill)
            return false;
    return true;
}

// Goes through uint16_t so that the sign comes from the top bit: bytes FE FF give -2.
int16_t Le16s(const uint8_t* p) {
    return int16_t(uint16_t(p[0] | (p[1] << 8)));
}
// The inverse of Le16s: 300 is stored as 2C 01, and negative values survive the round trip.
void PutLe16(uint8_t* p, int16_t v) {
    p[0] = uint8_t(uint16_t(v));
    p[1] = uint8_t(uint16_t(v) >> 8);
}

// FF gives -1 and other codes wrap to 0 to 9, so 25 means type 5. Both -1 and 9 lie outside the
// nine types of the bit table, which lets a plan ask for a type that does not exist.
int32_t PixelType(uint8_t code) {
    return code == 0xFF ? -1 : int32_t(code % 10);
}

// Windows directories: none (every setting at its default), one whose
// settings file asks for true colour line by line, and one whose file each
// input writes afresh.
const char* const kNoSettings = "/nonexistent/pmscan-fuzz";
// Stays empty until the settings file below it has been written, so a non-empty name means the
// file is there. RunPlan falls back to the defaults while it is empty.
std::string gLineColourDir;
std::string gOwnDir;

// Matrix values: the default's, the extremes of the parser, garbage.
const char* const kCoefficients[4][4] = {
    {"1172,-72,-76", "-72,1128,-32", "-8,-368,1400", "1024,0,0"},
    {"2147483647,2147483647,2147483647", "-2147483648,-2147483648,-2147483648",
     "99999999999999,-99999999999999,0", "-1024,-1024,-1024"},
    {"65535,-65536,1", "0,0,0", " +7 , -9 ,x", "1024"},
    {"", ",,", "abc,def,ghi", "-0,-0,-0,-0"},
};

// Writes the input's own settings file; false when it cannot.
bool WriteOwnSettings(const Plan& plan) {
    // Without a directory of its own the plan still runs, on the settings RunPlan chooses instead.
    if (gOwnDir.empty())
        return false;
    std::string text =
        "[ColorCoeff]\nColor Correction Flag=" + std::to_string(plan.settings & kCorrectionFlag) +
        "\n";
    // The first pass writes the row names that go with the flag's low bit; the second, only with
    // kOtherRowKind, writes the other set. With the bit set, pass 0 writes XXX1 to XXX3 and pass 1
    // Line1 to Line3.
    const int kind = plan.settings & 1; // flag 1 reads XXXn, flag 2 Linen
    for (int k = 0; k < 2; ++k) {
        if (!(plan.settings & kRowsWritten) || (k == 1 && !(plan.settings & kOtherRowKind)))
            continue;
        const char* pattern = (kind ^ k) ? "XXX" : "Line";
        // Two bits of coefficients choose the table row for each matrix row, and extra shifts the
        // column. With coefficients 0x15 and extra 1, all three take table row 1, at columns 1, 2
        // and 3.
        for (int r = 0; r < 3; ++r)
            text += std::string(pattern) + std::to_string(r + 1) + "=" +
                    kCoefficients[(plan.coefficients >> (2 * r)) & 3][(plan.extra + r) & 3] + "\n";
    }
    // The stored field is one above the value written, so that 0 can mean no entry at all: 1
    // writes bColorByte=0 and 2 writes bColorByte=1.
    const int colorByte = (plan.settings & kColorByte) >> 3;
    if (colorByte)
        text += "[Other Settings]\nbColorByte=" + std::to_string(colorByte - 1) + "\n";
    // Opening with "w" empties the file, so no line of an earlier plan's settings carries over.
    FILE* ini = std::fopen((gOwnDir + "/Twain_32/LumoFBL/tarntwn32l.ini").c_str(), "w");
    if (!ini)
        return false;
    std::fputs(text.c_str(), ini);
    std::fclose(ini);
    return true;
}

// Makes DIR/Twain_32/LumoFBL below a fresh temporary directory.
std::string MakeWindowsDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array. An
    // empty result tells the callers that there is no directory.
    char templ[] = "/tmp/pmscan-fuzz-XXXXXX";
    const char* dir = mkdtemp(templ);
    if (!dir)
        return "";
    const std::string root = dir;
    mkdir((root + "/Twain_32").c_str(), 0700);
    mkdir((root + "/Twain_32/LumoFBL").c_str(), 0700);
    return root;
}

// Buffers handed to the library are exactly as large as promised, so the
// address sanitizer sees any write past them.
constexpr size_t kMaxImageBuffer = 1u << 20;
constexpr uint32_t kMaxLinesPerScan = 1024;

// The order of these calls is part of the seed format: a recorded corpus file holds the scanner's
// replies in the order they were asked for, so moving a call would hand its bytes to another one.
void OptionCalls(const Plan& plan) {
    if (plan.calls & kExtStatus) {
        std::vector<uint8_t> status(PM_EXT_STATUS_BUFFER_SIZE);
        PMGetExtStatus(status.data());
    }
    if (plan.calls & kExtStatusNoE) {
        std::vector<uint8_t> status(PM_EXT_STATUS_BUFFER_SIZE);
        PMGetExtStatusNoE(status.data());
    }
    if (plan.calls & kOptionStatus) {
        std::vector<uint8_t> option(PM_OPTION_BUFFER_SIZE);
        PMGetOptionStatus(option.data(), 1);
        PMGetOptionStatus(option.data(), 0);
    }
    // Plan bytes are used twice to keep the plan short: the focus value is abortAt read as signed,
    // so 200 becomes -56, and failWrite also serves as the PMSendParamE argument.
    if (plan.calls & kFocusSet)
        PMSetFocus(0, int8_t(plan.abortAt));
    if (plan.calls & kFocusSearch)
        PMSetFocus(1, 0);
    if (plan.calls & kOptionCalls) {
        PMReset();
        PMEnableOption(0);
        PMSendParamE(plan.failWrite);
    }
    if (plan.calls & kFeedEject)
        PMFeed(0);
}

// Nothing is asserted about the answers; the calls only have to return without a crash or a
// sanitizer report. RunPlan clears the record again afterwards, before it opens the scanner.
void EveryExportUnopened() {
    std::vector<uint8_t> status(PM_EXT_STATUS_BUFFER_SIZE);
    std::vector<uint8_t> image(64);
    AcquireSetup setup{};
    AcquireResult result{};
    PMSetImageSize(100, 100, 0, 0);
    PMSetPixelType(5);
    PMInitAcquire(1, Progress, &setup);
    PMAcquireImage(image.data(), uint32_t(image.size()), &result);
    PMAbortScan();
    PMGetScanError();
    PMGetExtStatus(status.data());
    PMGetExtStatusNoE(status.data());
    PMGetOptionStatus(status.data(), 1);
    PMEject(0);
    PMFeed(0);
    PMReset();
    PMSetFocus(0, 0);
    PMEnableOption(0);
    PMSendParamE(0);
    PMCloseScanner();
}

// Whether the scanner object is open, as the plan's own calls left it.
bool gScannerOpen = false;

// The exports a careless driver issues between two acquisition calls.
void MidScanCalls(const Plan& plan, DeviceContext* context) {
    std::vector<uint8_t> buffer(PM_EXT_STATUS_BUFFER_SIZE);
    if (plan.midCalls & kMidStatus) {
        PMGetExtStatus(buffer.data());
        PMGetExtStatusNoE(buffer.data());
    }
    if (plan.midCalls & kMidOptions) {
        PMGetOptionStatus(buffer.data(), 1);
        PMEnableOption(0);
        PMSendParamE(plan.extra);
    }
    if (plan.midCalls & kMidFocus) {
        PMSetFocus(0, int8_t(plan.extra));
        PMSetFocus(1, 0);
    }
    if (plan.midCalls & kMidPaper) {
        PMFeed(0);
        PMEject(0);
    }
    if (plan.midCalls & kMidReset)
        PMReset();
    if (plan.midCalls & kMidInitAcquire) {
        AcquireSetup setup{};
        PMInitAcquire((plan.layout & 0x7F) % 8, Progress, &setup);
        PMFUZZ_REQUIRE(setup.status == 1 || setup.status == 2);
    }
    if (plan.midCalls & kMidOpen) {
        // An open scanner answers at once; a closed one (a reopen below
        // failed in an earlier scan of the plan) is identified again.
        const int32_t opened = Open(context);
        PMFUZZ_REQUIRE(opened == 1 || (!gScannerOpen && opened == 0));
        gScannerOpen = opened == 1;
    }
    if (plan.midCalls & kMidCloseOpen) {
        PMCloseScanner();
        const int32_t opened = Open(context);
        PMFUZZ_REQUIRE(opened == 0 || opened == 1);
        // The reopen may fail, for instance when the input has run out of replies. The flag then
        // stays false, and the remaining image calls of the scan go to a closed scanner.
        gScannerOpen = opened == 1;
    }
    PMFUZZ_REQUIRE(DocumentedError(PMGetScanError()));
}

bool Scan(const Plan& plan, DeviceContext* context) {
    if (context->resolutionCount > 0 && plan.resolution < 0x80) {
        // The count comes from the library, so it is capped at the array's size before it serves
        // as the modulus. From 0x80 up, or with an empty list, the low seven bits are tens of dpi:
        // 0x9E gives 300.
        const int32_t count = context->resolutionCount < PM_MAX_RESOLUTIONS
                                  ? context->resolutionCount
                                  : PM_MAX_RESOLUTIONS;
        context->resolutionX = context->resolutions[plan.resolution % count];
    } else {
        context->resolutionX = (plan.resolution & 0x7F) * 10;
    }
    context->resolutionY = context->resolutionX;
    context->pixelType = PixelType(plan.pixelType);
    context->imageWidth = plan.width;
    context->imageHeight = plan.height;
    context->imageLeft = plan.left;
    context->imageTop = plan.top;
    context->previewMode = plan.switches & kPreview ? 1 : 0;
    context->monoInvert = plan.switches & kMonoInvert ? 1 : 0;
    context->surplusAtStart = plan.switches & kSurplus ? 1 : 0;
    context->meanRequest = plan.switches & kMean ? 3 : 1;
    context->userGammaTables = plan.record & kUserGamma ? 1 : 0;
    context->gammaTableMode = plan.record & kGammaTableMode ? 1 : 0;
    context->forceMonochrome = plan.record & kForceMono ? 1 : 0;
    context->widthPadMode = plan.record & kWidthPad ? 1 : 0;
    context->tSetting = plan.record & kTSetting ? plan.extra : 0xFFFF;
    if (plan.record & kScanSource)
        context->scanSource = plan.extra % 3;
    context->gamma = plan.record & kGammaValue ? int16_t(plan.extra) : 100;
    // Static, so the address stays valid for as long as the library holds on to the record. Only a
    // non-null pointer is needed here, as the repaint hook ignores its arguments.
    static char window;
    context->repaintWindow = plan.record & kRepaintWindow ? &window : nullptr;
    for (int i = 0; i < 256; ++i) {
        context->gammaTableRed[i] = uint8_t(i);
        context->gammaTableGreen[i] = uint8_t(255 - i);
        context->gammaTableBlue[i] = uint8_t(i ^ plan.extra);
    }
    if (plan.switches & kSetSize) {
        // The same area as hundredths of an inch, for the size checks.
        const int32_t dpi = context->resolutionX > 0 ? context->resolutionX : 1;
        // Integer division drops the remainder: 21 pixels at 300 dpi become 7 hundredths. The
        // guard on dpi matters because a plan's resolution of 0x80 gives 0.
        PMSetImageSize(plan.width * 100 / dpi, plan.height * 100 / dpi, plan.left * 100 / dpi,
                       plan.top * 100 / dpi);
    }
    PMSetPixelType(PixelType(plan.pixelType));

    // Starts zeroed, so a call that never fills in the status leaves 0 and fails the check for 1
    // or 2.
    AcquireSetup setup{};
    PMInitAcquire((plan.layout & 0x7F) % 8, Progress, &setup);
    PMFUZZ_REQUIRE(setup.status == 1 || setup.status == 2);
    PMFUZZ_REQUIRE(DocumentedError(PMGetScanError()));
    if (setup.status == 1) {
        // Compared with the record as it stands after the call, not with the plan, so a size the
        // library rewrites there must agree with the one it reports.
        PMFUZZ_REQUIRE(setup.lineCount == context->imageHeight);
        PMFUZZ_REQUIRE(setup.pixelsPerLine == context->imageWidth);
        if (context->pixelType >= 0 && context->pixelType <= 8 && context->imageWidth > 0)
            PMFUZZ_REQUIRE(uint64_t(setup.bytesPerLine) >=
                           MinimumLineBytes(context->pixelType, context->imageWidth,
                                            context->previewMode != 0));
    }
    // An accepted setup can still describe an empty image. It has to leave here, because the
    // stride is a divisor below.
    if (setup.status != 1 || setup.bytesPerLine <= 0 || setup.lineCount <= 0)
        return false;

    const size_t stride = size_t(setup.bytesPerLine);
    // A line count of 0 asks for half a line, a buffer in which no whole line fits; a successful
    // call must then report no lines.
    auto bufferBytes = [stride](uint8_t lines) {
        const size_t bytes = lines == 0 ? stride / 2 : stride * lines;
        return bytes > kMaxImageBuffer ? kMaxImageBuffer : bytes;
    };
    size_t size = bufferBytes(plan.bufferLines);
    // Bytes past the lines a call reports must keep what the driver had there.
    constexpr uint8_t kImageFill = 0xC3;
    std::vector<uint8_t> image(size ? size : 1, kImageFill);
    const uint32_t lines = uint32_t(setup.lineCount);
    const uint32_t perCall = size / stride ? uint32_t(size / stride) : 1;
    // After a cancel every call is served from the last block without a
    // transfer, so a tall image would keep one input busy for long: ask for
    // a few hundred lines at most.
    const uint32_t wanted = lines < kMaxLinesPerScan ? lines : kMaxLinesPerScan;
    // The three spare calls leave room for an end reported late and for one failure: 12 lines in a
    // 2-line buffer give 12 / 2 + 3 = 9. The bound also stops a scan that never reports its end.
    const uint32_t calls = wanted / perCall + 3;
    int failures = 0;
    bool completed = false;
    // Counts from 1, so an abortAt or midAt of 0 matches no call and switches that event off.
    for (uint32_t call = 1; call <= calls; ++call) {
        if (call == plan.abortAt)
            PMAbortScan();
        AcquireResult result{};
        PMAcquireImage(image.data(), uint32_t(size), &result);
        PMFUZZ_REQUIRE(result.status == 1 || result.status == 2);
        PMFUZZ_REQUIRE(DocumentedError(PMGetScanError()));
        if (result.status == 1) {
            PMFUZZ_REQUIRE(result.linesInCall >= 0 && size_t(result.linesInCall) <= size / stride);
            PMFUZZ_REQUIRE(result.endOfImage == 0 || result.endOfImage == 1);
            const size_t written = size_t(result.linesInCall) * stride;
            // With a stride of 8, a 3-line buffer and 2 lines reported, bytes 16 to 23 must still
            // hold the fill.
            for (size_t i = written; i < size; ++i)
                PMFUZZ_REQUIRE(image[i] == kImageFill);
            // The tail was just checked, so restoring the reported lines makes the whole buffer
            // fill again for the next call.
            std::memset(image.data(), kImageFill, written);
        } else {
            // A failed call may leave the lines it wrote.
            std::memset(image.data(), kImageFill, image.size());
        }
        // One failure is forgiven, to see how the library carries on after it; the second ends the
        // scan. Even a single one keeps completed false.
        if (result.status != 1 && ++failures > 1)
            break;
        if (result.status == 1 && result.endOfImage) {
            completed = failures == 0;
            break;
        }
        if (call == plan.midAt) {
            MidScanCalls(plan, context);
            if (plan.midBufferLines) {
                // The size and the buffer must change together, since the next call is told the
                // one and writes into the other.
                size = bufferBytes(plan.midBufferLines);
                image.assign(size ? size : 1, kImageFill);
            }
        }
    }
    PMGetScanError();
    return completed;
}

} // namespace

Plan DecodePlan(const uint8_t* data, size_t size) {
    // Zeroed first, so an input shorter than a plan decodes with its missing fields at 0.
    uint8_t b[kPlanBytes] = {};
    std::memcpy(b, data, size < kPlanBytes ? size : kPlanBytes);
    Plan p;
    p.calls = b[0];
    p.pixelType = b[1];
    p.layout = b[2];
    p.resolution = b[3];
    p.width = Le16s(b + 4);
    p.height = Le16s(b + 6);
    p.left = Le16s(b + 8);
    p.top = Le16s(b + 10);
    p.bufferLines = b[12];
    p.abortAt = b[13];
    p.switches = b[14];
    p.failWrite = b[15];
    p.record = b[16];
    p.extra = b[17];
    p.midCalls = b[18];
    p.midAt = b[19];
    p.midBufferLines = b[20];
    p.settings = b[21];
    p.coefficients = b[22];
    return p;
}

// Must keep the same offsets as DecodePlan. Moving a field in both would still change the meaning
// of corpus files already written.
void EncodePlan(const Plan& p, uint8_t out[kPlanBytes]) {
    out[0] = p.calls;
    out[1] = p.pixelType;
    out[2] = p.layout;
    out[3] = p.resolution;
    PutLe16(out + 4, p.width);
    PutLe16(out + 6, p.height);
    PutLe16(out + 8, p.left);
    PutLe16(out + 10, p.top);
    out[12] = p.bufferLines;
    out[13] = p.abortAt;
    out[14] = p.switches;
    out[15] = p.failWrite;
    out[16] = p.record;
    out[17] = p.extra;
    out[18] = p.midCalls;
    out[19] = p.midAt;
    out[20] = p.midBufferLines;
    out[21] = p.settings;
    out[22] = p.coefficients;
}

bool RunPlan(const Plan& plan, PMDevice* device, DeviceContext* context, DeviceContext* spare) {
    // Read only when the plan brings no settings file of its own, or that file could not be
    // written.
    const bool lineColour = (plan.layout & kLineColour) && !gLineColourDir.empty();
    if ((plan.settings & kOwnSettings) && WriteOwnSettings(plan))
        setenv("PMSCAN_WINDOWS_DIR", gOwnDir.c_str(), 1);
    else
        setenv("PMSCAN_WINDOWS_DIR", lineColour ? gLineColourDir.c_str() : kNoSettings, 1);
    // The records start from nothing, so an input does the same whatever
    // ran before it.
    std::memset(context, 0, sizeof *context);
    std::memset(spare, 0, sizeof *spare);
    if (plan.calls & kBeforeOpen)
        EveryExportUnopened();
    std::memset(context, 0, sizeof *context);
    std::memset(context->driverPrivate, kPrivateFill, sizeof context->driverPrivate);
    context->deviceInterface = device;
    context->tSetting = 0xFFFF;
    context->gamma = 100;
    context->meanRequest = 1;
    const int32_t opened = Open(context);
    PMFUZZ_REQUIRE(DocumentedError(PMGetScanError()));
    PMFUZZ_REQUIRE(PrivateUntouched(*context));
    if (opened != 1) {
        // A refused open must answer exactly 0. The close that follows also exercises closing
        // after a failed open.
        PMFUZZ_REQUIRE(opened == 0);
        PMCloseScanner();
        return false;
    }
    PMFUZZ_REQUIRE(context->resolutionCount >= 0);
    gScannerOpen = true;
    if (plan.switches & kReopen) {
        // Another record for the same scanner: the open one answers at once.
        std::memcpy(spare, context, sizeof *spare);
        PMFUZZ_REQUIRE(PMOpenScanner(spare) == 1);
        // From here on the scans and the last check of the private area use the second record,
        // whose fill pattern came along with the copy.
        context = spare;
    }
    OptionCalls(plan);
    bool completed = Scan(plan, context);
    // Scan stands to the left of the &&, so the second scan runs even if the first did not
    // complete; both must complete for a true result.
    if (plan.switches & kScanTwice)
        completed = Scan(plan, context) && completed;
    if (plan.calls & kFeedEject)
        PMEject(0);
    PMCloseScanner();
    PMFUZZ_REQUIRE(PrivateUntouched(*context));
    return completed;
}

void SetSilentReadCounter(uint32_t (*count)()) {
    gSilentReads = count;
}

void InstallQuietHooks() {
    pmscan_set_sleep_hook(NoSleep, nullptr);
    pmscan_set_debug_output_hook(NoOutput, nullptr);
    pmscan_set_repaint_hook(NoRepaint, nullptr);
    pmscan_set_execution_state_hook(KeepState, nullptr);
    // Directories are made only while their names are empty, so a repeated call creates no new
    // ones but does retry any that failed.
    if (gLineColourDir.empty()) {
        const std::string dir = MakeWindowsDir();
        if (FILE* ini = dir.empty()
                            ? nullptr
                            : std::fopen((dir + "/Twain_32/LumoFBL/tarntwn32l.ini").c_str(), "w")) {
            std::fputs("[Other Settings]\nbColorByte=0\n", ini);
            std::fclose(ini);
            gLineColourDir = dir;
        }
    }
    if (gOwnDir.empty())
        gOwnDir = MakeWindowsDir();
}

} // namespace pmfuzz
