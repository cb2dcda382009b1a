/*
 * Sits between the library under test and a simulated or socket scanner, passes the transfers
 * through, and spoils the one it was told to. RunScan drives a complete open, acquire and close
 * through the public calls and tells the device which phase it is in, so each logged transfer
 * carries its context. Arm must come before the run it is meant for, because it restarts the
 * counters and the log that the fault position refers to. The remaining helpers keep the host side
 * quiet and give each case its own settings directory.
 */
#include "robust_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "pmscan_com.h"

namespace robust {

namespace {

int32_t PMSCAN_CALL NoProgress(int32_t) {
    return 0;
}
void NoSleep(void*, uint32_t) {}
void NoOutput(void*, const char*) {}
void NoRepaint(void*, void*) {}
uint32_t SameState(void*, uint32_t flags) {
    return flags;
}
// Process-wide and never cleared.
bool gOpened = false;

} // namespace

const char* FaultName(Fault fault) {
    switch (fault) {
    case Fault::None:
        return "none";
    case Fault::RefusedWrite:
        return "refused write";
    case Fault::RefusedRead:
        return "refused read";
    case Fault::ShortRead:
        return "short read";
    case Fault::WrongLead:
        return "wrong lead byte";
    case Fault::Refusal:
        return "0x15 answer";
    case Fault::ExtraBytes:
        return "extra bytes after a reply";
    case Fault::Late:
        return "delay past the timeout";
    case Fault::ChangedWrite:
        return "written byte changed";
    }
    return "?";
}

// Refusal counts as a link fault although it delivers 0x15: that byte is forged in the reply,
// while with ChangedWrite the scanner itself receives the altered byte.
bool ScannersFault(Fault fault) {
    return fault == Fault::ChangedWrite;
}

FaultDevice::FaultDevice(PMDevice* inner) : inner_(inner) {
    // One table serves every FaultDevice, so Read and Write reach the object's state only through
    // `self`.
    static const PMDeviceVtbl kVtbl = {
        pmcom_device_no_interface, pmcom_device_owned_ref, pmcom_device_owned_ref, {}, Read, Write};
    base_.vtbl = &kVtbl;
}

void FaultDevice::Arm(Fault fault, uint32_t at) {
    fault_ = fault;
    at_ = at;
    reads_ = writes_ = 0;
    injected_ = false;
    afterStart_ = inStatus_ = false;
    log_.clear();
}

void FaultDevice::SetPhase(Phase phase) {
    phase_ = phase;
    // The abort keeps the flag because blocks may still be arriving then; a new open or
    // acquisition starts before any G.
    if (phase != Phase::Abort)
        afterStart_ = false;
}

void FaultDevice::Note(Transfer t) {
    t.phase = phase_;
    t.afterStart = afterStart_;
    if (!t.write) {
        // A reply begins with the first read after a write; after the start
        // the reads alternate between a block header and its data.
        const Transfer* prev = log_.empty() ? nullptr : &log_.back();
        // After G the reads log as header, data, header, data. Before G, a second read following
        // the same write is a continuation and gets false.
        t.header = !prev || prev->write || (afterStart_ && !prev->header);
    }
    t.statusQuery = inStatus_;
    log_.push_back(t);
}

int32_t PMSCAN_CALL FaultDevice::Read(PMDevice* self, void* buffer, uint32_t* count, void* ov) {
    // Valid because `base_` is the first member and so shares the object's address.
    FaultDevice* d = reinterpret_cast<FaultDevice*>(self);
    ++d->reads_;
    // Under ChangedWrite `hit` can also become true, but no branch below acts on it and the read
    // passes through.
    const bool readFault = d->fault_ != Fault::None && d->fault_ != Fault::RefusedWrite;
    const bool hit = readFault && d->reads_ == d->at_;
    Transfer t;
    t.count = *count;
    if (hit && d->fault_ == Fault::RefusedRead) {
        d->injected_ = true;
        d->Note(t);
        return -1;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Stray bytes come first, as a short read of their own.
    const uint32_t stray = uint32_t(std::min<size_t>(d->stray_.size(), *count));
    if (stray) {
        // What does not fit stays queued: a 2-byte read takes 02 00 and the next read gets 15
        // alone, before anything from the inner device.
        std::memcpy(out, d->stray_.data(), stray);
        d->stray_.erase(d->stray_.begin(), d->stray_.begin() + stray);
        *count = stray;
        t.first = out[0];
        d->Note(t);
        return 0;
    }
    int32_t result = 0;
    if (hit && (d->fault_ == Fault::ShortRead || d->fault_ == Fault::Late)) {
        // Half arrives; a short read says so in its count, a late one fails
        // with that half gone.
        uint32_t half = *count / 2;
        // A request for 7 bytes asks the inner device for 3. A request for 1 gives half 0, so the
        // inner device is not called and nothing is consumed.
        result = half ? d->inner_->vtbl->RawReadData(d->inner_, out, &half, ov) : 0;
        *count = result >= 0 ? half : 0;
        d->injected_ = true;
        if (d->fault_ == Fault::Late) {
            d->Note(t);
            *count = 0;
            return -1;
        }
    } else {
        result = d->inner_->vtbl->RawReadData(d->inner_, out, count, ov);
    }
    // Taken before the byte is spoiled below, so the log keeps what the inner device delivered.
    if (result >= 0 && *count > 0)
        t.first = out[0];
    if (hit && result >= 0 && *count > 0 &&
        (d->fault_ == Fault::WrongLead || d->fault_ == Fault::Refusal)) {
        // Inverting turns 0x02 into 0xFD. A read that delivered nothing has no byte to change and
        // leaves `injected_` false.
        out[0] = d->fault_ == Fault::WrongLead ? uint8_t(out[0] ^ 0xFF) : 0x15;
        d->injected_ = true;
    }
    if (hit && result >= 0 && d->fault_ == Fault::ExtraBytes) {
        d->stray_ = {0x02, 0x00, 0x15};
        d->injected_ = true;
    }
    d->Note(t);
    return result;
}

int32_t PMSCAN_CALL FaultDevice::Write(PMDevice* self, const void* buffer, uint32_t count,
                                       void* ov) {
    FaultDevice* d = reinterpret_cast<FaultDevice*>(self);
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    Transfer t;
    t.write = true;
    t.count = count;
    t.first = count ? bytes[0] : 0;
    // Only a write of exactly two bytes counts as a command here. `inStatus_` is recomputed at
    // each write, so it also covers the reads up to the next one.
    const bool command = count == 2 && bytes[0] == 0x1B;
    d->inStatus_ = command && bytes[1] == 'f';
    t.start = command && bytes[1] == 'G';
    ++d->writes_;
    int32_t result;
    if (d->fault_ == Fault::RefusedWrite && d->writes_ == d->at_) {
        d->injected_ = true;
        result = -1;
    } else if (d->fault_ == Fault::ChangedWrite && d->writes_ == d->at_ && count > 0) {
        d->injected_ = true;
        // The caller's buffer is const, so a copy is altered: 0x1B goes out as 0xE4.
        std::vector<uint8_t> changed(bytes, bytes + count);
        changed[0] ^= 0xFF;
        result = d->inner_->vtbl->RawWriteData(d->inner_, changed.data(), count, ov);
    } else {
        result = d->inner_->vtbl->RawWriteData(d->inner_, buffer, count, ov);
    }
    d->Note(t);
    // Set after Note, so the write of G is logged with `start` true and `afterStart` still false.
    // A refused G sets it too.
    if (t.start)
        d->afterStart_ = true;
    return result;
}

int32_t Open(DeviceContext* context) {
    // Set before the call, so a failed open counts as well.
    gOpened = true;
    return PMOpenScanner(context);
}

bool EverOpened() {
    return gOpened;
}

void PrepareContext(DeviceContext* context, PMDevice* device) {
    // The record is reused between runs; clearing it keeps the previous scan's window and pixel
    // type out of the next open.
    std::memset(context, 0, sizeof *context);
    context->deviceInterface = device;
    context->tSetting = 0xFFFF;
    context->gamma = 100;
    context->meanRequest = 1;
}

// An open that does not return 1 leaves `failed` false, since that flag is for setup and
// acquisition; callers check `opened` first.
Outcome RunScan(FaultDevice& device, const ScanRequest& r) {
    Outcome out;
    // The library keeps the record until the next open; it outlives the scan.
    static DeviceContext context;
    PrepareContext(&context, device.device());
    context.meanRequest = uint8_t(r.meanRequest);
    device.SetPhase(Phase::Open);
    out.opened = Open(&context);
    if (out.opened != 1) {
        out.error = PMGetScanError();
        PMCloseScanner();
        return out;
    }
    context.pixelType = r.pixelType;
    context.resolutionX = context.resolutionY = r.resolution;
    context.imageWidth = r.width;
    context.imageHeight = r.height;
    context.imageLeft = r.left;
    context.imageTop = r.top;
    device.SetPhase(Phase::Acquire);
    AcquireSetup setup{};
    PMInitAcquire(r.layout, NoProgress, &setup);
    // Sizes must be positive before they are cast to unsigned and used to allocate the buffer.
    if (setup.status != 1 || setup.bytesPerLine <= 0 || setup.lineCount <= 0) {
        out.failed = true;
        out.error = PMGetScanError();
        PMCloseScanner();
        return out;
    }
    const size_t stride = size_t(setup.bytesPerLine);
    std::vector<uint8_t> buffer(stride * r.linesPerCall);
    const uint32_t lines = uint32_t(setup.lineCount);
    uint32_t delivered = 0;
    // The bound stops a library that keeps succeeding without reaching the end: 10 lines allow at
    // most 12 calls.
    for (uint32_t call = 0; call <= lines + 1; ++call) {
        AcquireResult result{};
        PMAcquireImage(buffer.data(), uint32_t(buffer.size()), &result);
        if (result.status != 1) {
            out.failed = true;
            break;
        }
        const uint32_t n = uint32_t(result.linesInCall);
        // An impossible line count ends the run with neither `completed` nor `failed` set.
        // Checking `n` first keeps the copy inside the buffer.
        if (n > r.linesPerCall || delivered + n > lines)
            break;
        out.image.insert(out.image.end(), buffer.begin(), buffer.begin() + n * stride);
        delivered += n;
        if (result.endOfImage) {
            out.completed = delivered == lines;
            break;
        }
        // With abortAfter 2 the abort follows the second call; an image that ends by then is never
        // aborted.
        if (r.abortAfter > 0 && call + 1 == uint32_t(r.abortAfter)) {
            device.SetPhase(Phase::Abort);
            PMAbortScan();
            out.aborted = true;
            // Only the statuses are kept; lines from these calls do not enter the image.
            for (int32_t& status : out.afterAbort) {
                AcquireResult after{};
                PMAcquireImage(buffer.data(), uint32_t(buffer.size()), &after);
                status = after.status;
            }
            break;
        }
    }
    out.error = PMGetScanError();
    PMCloseScanner();
    return out;
}

void InstallHooks() {
    pmscan_set_sleep_hook(NoSleep, nullptr);
    pmscan_set_debug_output_hook(NoOutput, nullptr);
    pmscan_set_repaint_hook(NoRepaint, nullptr);
    pmscan_set_execution_state_hook(SameState, nullptr);
}

void UseSettings(const std::string& ini) {
    static std::string root;
    static int serial = 0;
    if (root.empty()) {
        char templ[] = "/tmp/pmscan-robust-XXXXXX";
        const char* made = mkdtemp(templ);
        root = made ? made : "/tmp";
    }
    // A new number per call keeps an earlier case's settings file from being seen by a later one
    // that has none.
    const std::string dir = root + "/w" + std::to_string(++serial);
    // mkdir creates one level at a time, so parents come first.
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/Twain_32").c_str(), 0700);
    mkdir((dir + "/Twain_32/LumoFBL").c_str(), 0700);
    if (!ini.empty()) {
        if (FILE* f = std::fopen((dir + "/Twain_32/LumoFBL/tarntwn32l.ini").c_str(), "w")) {
            std::fputs(ini.c_str(), f);
            std::fclose(f);
        }
    }
    setenv("PMSCAN_WINDOWS_DIR", dir.c_str(), 1);
}

} // namespace robust
