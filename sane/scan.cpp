// sane_start, sane_read and sane_cancel over the library's acquisition
// loop: the record's scan settings, the feeder and focus steps, and the
// library's lines in SANE's byte and bit order.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "backend.h"

namespace pmsane {

namespace {

// Lines of one PMAcquireImage call: about this many bytes, and fewer than
// 65536 lines, since the library counts the lines that fit in 16 bits.
constexpr std::size_t kBufferBytes = 256 * 1024;
constexpr uint32_t kMaxLinesPerCall = 65535;
// The largest stride the backend accepts from the library (no scanner line
// comes near it; a bigger one means the record or the library went wrong).
constexpr int32_t kMaxStride = 1 << 20;

// SANE 1.0 has no warming-up status (its headers keep one disabled for a
// later version, and libsane's own messages do not know it): "device busy,
// try again later" says the same to every frontend.
#ifdef SANE_STATUS_WARMING_UP
constexpr SANE_Status kStatusWarmingUp = SANE_Status(SANE_STATUS_WARMING_UP);
#else
constexpr SANE_Status kStatusWarmingUp = SANE_STATUS_DEVICE_BUSY;
#endif

// Bytes one library line holds for the frame before the stride's padding.
std::size_t LibraryLineBytes(const Frame& f) {
    const std::size_t w = std::size_t(f.width);
    switch (f.pixelType) {
    case PM_PIXEL_MONO2:
        return (w + 7) / 8;
    case PM_PIXEL_MONO256:
        return w;
    case PM_PIXEL_MONO4096:
        return 2 * w;
    case PM_PIXEL_TRUECOLOR:
        return 3 * w;
    case PM_PIXEL_SUPERCOLOR:
        return f.preview ? 3 * w : 6 * w;
    default:
        return 0;
    }
}

// Every command the library sends starts with its own two-byte write, ESC
// and a letter; parameters and block replies follow in writes of their own.
constexpr uint8_t kEsc = 0x1B;

// What the gate answers for a refused transfer (a failing HRESULT).
constexpr int32_t kRefused = int32_t(0x80004005u);

// Warm-up: the status is asked again at this interval.
constexpr uint32_t kWarmupPollMs = 1000;
// A real wait is slept in slices this long, so a cancel ends it soon.
constexpr uint32_t kWaitSliceMs = 50;

bool CancelWanted(const Handle* h) {
    return h->cancelWanted.load(std::memory_order_acquire) != 0;
}

// The gate: refuses from the first command frame written after a cancel was
// asked for, and everything after it (the scanner got nothing of that
// command, so no reply is due and no parameter may follow), until the
// backend has acted on the cancel. Block replies carry no frame and pass, so
// a scan that runs is ended by the library's own abort between calls.
//
// It is disarmed while the library starts a scan: the library sends the start
// command even after a refused setting, and a start command that fails may
// have reached the scanner, so the library then takes the scan as under way
// and only an open brings the stream back. A cancel during a start is acted
// on when the library's call returns (its waits end early).
int32_t PMSCAN_CALL GateQueryInterface(PMDevice*, const void*, void** object) {
    if (object)
        *object = nullptr;
    return kRefused;
}
uint32_t PMSCAN_CALL GateAddRef(PMDevice*) {
    return 1;
}
uint32_t PMSCAN_CALL GateRelease(PMDevice*) {
    return 1;
}
int32_t PMSCAN_CALL GateRead(PMDevice* self, void* buffer, uint32_t* count, void* overlapped) {
    auto* gate = reinterpret_cast<GateDevice*>(self);
    if (gate->closed) {
        if (count)
            *count = 0;
        return kRefused;
    }
    return gate->inner->vtbl->RawReadData(gate->inner, buffer, count, overlapped);
}
int32_t PMSCAN_CALL GateWrite(PMDevice* self, const void* buffer, uint32_t count,
                              void* overlapped) {
    auto* gate = reinterpret_cast<GateDevice*>(self);
    const Handle* h = gate->handle;
    if (!gate->closed && gate->armed && CancelWanted(h) && !h->aborting && count == 2 && buffer &&
        static_cast<const uint8_t*>(buffer)[0] == kEsc) {
        Debug(2, "cancel: the library's next command is refused");
        gate->closed = true;
    }
    if (gate->closed)
        return kRefused;
    return gate->inner->vtbl->RawWriteData(gate->inner, buffer, count, overlapped);
}
const PMDeviceVtbl kGateVtbl = {
    GateQueryInterface, GateAddRef, GateRelease, {}, GateRead, GateWrite,
};

// The end of a scan's page, between library calls: let through even when a
// cancel came (the gate closes only at a command boundary, and a cancel
// would eject the page too), so no page is left behind.
void EjectIfLoaded(Handle* h) {
    if (h->pageLoaded) {
        const bool aborting = h->aborting;
        h->aborting = true;
        h->gate.closed = false;
        PMEject(0);
        h->aborting = aborting;
        h->pageLoaded = false;
    }
}

// Ends the library's side of a cancelled scan: the library's own abort
// (which tells the scanner between blocks) unless the last line is in, and
// the eject of a fed page. From the thread that calls the library.
void EndCancelledScan(Handle* h) {
    h->aborting = true;
    h->gate.closed = false;
    if (h->acquireCalled && !h->endOfImage) {
        Debug(2, "cancel: the scan is aborted");
        PMAbortScan();
    }
    h->acquireCalled = false;
    EjectIfLoaded(h);
    h->aborting = false;
}

// --- The read-ahead queue ---------------------------------------------------

// A free block for the next library call, sized for it; kNoBlock once a
// cancel came while none was free. From the thread that calls the library.
std::size_t TakeBlock(Handle* h) {
    ReadAhead& q = h->readAhead;
    for (;;) {
        std::size_t b = kNoBlock;
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            if (q.freeCount > 0)
                b = q.freeList[--q.freeCount];
            else if (q.made < kReadAheadBlocks)
                b = q.made++;
        }
        if (b != kNoBlock) {
            // A free block is this thread's alone.
            q.blocks[b].bytes.resize(std::size_t(h->linesPerCall) * h->stride);
            q.blocks[b].size = 0;
            return b;
        }
        // All blocks wait for the frontend: the scanner waits too.
        if (CancelWanted(h))
            return kNoBlock;
        q.toThread.Wait();
        if (CancelWanted(h))
            return kNoBlock;
    }
}

void ReturnBlock(ReadAhead& q, std::size_t b) {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.freeList[q.freeCount++] = b;
}

void PushBlock(ReadAhead& q, std::size_t b) {
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        q.filled[(q.filledHead + q.filledCount) % kReadAheadBlocks] = b;
        ++q.filledCount;
    }
    q.toReader.Notify();
}

// The frontend's side once no thread runs: an empty queue, its memory freed.
void ClearReadAhead(ReadAhead& q) {
    std::lock_guard<std::mutex> lock(q.mutex);
    for (Block& block : q.blocks) {
        std::vector<uint8_t>().swap(block.bytes);
        block.size = 0;
    }
    q.filledHead = q.filledCount = q.freeCount = q.made = 0;
    q.ended = false;
    q.endStatus = SANE_STATUS_EOF;
    q.current = kNoBlock;
    q.offset = 0;
}

// Waits for the acquisition thread to end. It ends on its own at the end of
// the frame or a failure, else at the cancel flag, which callers raise first.
void JoinAcquisition(Handle* h) {
    ReadAhead& q = h->readAhead;
    if (!q.running)
        return;
    q.toThread.Notify();
    pthread_join(q.thread, nullptr);
    q.running = false;
}

// The frontend's end of a scan: no thread runs afterwards and a fed page is
// out.
void StopScan(Handle* h) {
    JoinAcquisition(h);
    EjectIfLoaded(h);
    ClearReadAhead(h->readAhead);
    h->scanning = false;
}

// Loads the next page for a feeder scan. The feeder reports pages waiting,
// a loaded page and a jam in the option status byte.
SANE_Status FeedPage(Handle* h) {
    pmdriver::ExtStatus status;
    if (!pmdriver::QueryExtStatus(&status))
        return StatusForLibraryFailure(*h, "status query");
    if (status.unit.jam)
        return SANE_STATUS_JAMMED;
    if (!status.unit.pageLoaded) {
        if (!status.unit.pagesWaiting)
            return SANE_STATUS_NO_DOCS;
        PMFeed(0);
        // A cancel now leaves a page that may have arrived: owe its eject.
        if (CancelWanted(h)) {
            h->pageLoaded = true;
            return SANE_STATUS_CANCELLED;
        }
        // The feed is acknowledged or refused on the wire only; the status
        // tells whether a page arrived.
        if (!pmdriver::QueryExtStatus(&status))
            return StatusForLibraryFailure(*h, "status query");
        if (status.unit.jam)
            return SANE_STATUS_JAMMED;
        if (!status.unit.pageLoaded)
            return SANE_STATUS_NO_DOCS;
    }
    h->pageLoaded = true;
    return SANE_STATUS_GOOD;
}

// One PMAcquireImage call into a block, converted for the frontend.
SANE_Status Acquire(Handle* h, Block& block) {
    AcquireResult result = {};
    PMAcquireImage(block.bytes.data(), uint32_t(block.bytes.size()), &result);
    if (result.status != 1)
        return StatusForLibraryFailure(*h, "scan");
    const uint32_t remaining = uint32_t(h->frame.height) - h->linesDelivered;
    if (result.linesInCall < 0 || uint32_t(result.linesInCall) > h->linesPerCall ||
        uint32_t(result.linesInCall) > remaining) {
        Debug(1, "the library delivered %d lines where %u fit and %u remain",
              int(result.linesInCall), unsigned(h->linesPerCall), unsigned(remaining));
        PMAbortScan();
        return SANE_STATUS_IO_ERROR;
    }
    const uint32_t lines = uint32_t(result.linesInCall);
    ConvertLines(h->frame, block.bytes.data(), h->stride, lines);
    block.size = std::size_t(lines) * std::size_t(h->frame.params.bytes_per_line);
    h->linesDelivered += lines;
    h->endOfImage = result.endOfImage != 0;
    if (h->endOfImage && h->linesDelivered != uint32_t(h->frame.height)) {
        Debug(1, "the image ended after %u of %d lines", unsigned(h->linesDelivered),
              int(h->frame.height));
        return SANE_STATUS_IO_ERROR;
    }
    // A call that neither delivers nor ends would repeat for ever.
    if (lines == 0 && !h->endOfImage && ++h->idleCalls > 3) {
        Debug(1, "the scanner stopped delivering lines");
        PMAbortScan();
        return SANE_STATUS_IO_ERROR;
    }
    return SANE_STATUS_GOOD;
}

// The acquisition thread's scan: library calls until the frame ends, each
// block queued for sane_read. Returns the status sane_read gives after the
// last block.
SANE_Status RunAcquisition(Handle* h) {
    ReadAhead& q = h->readAhead;
    for (;;) {
        // Between library calls: the safe point of a running scan.
        if (CancelWanted(h)) {
            EndCancelledScan(h);
            return SANE_STATUS_CANCELLED;
        }
        if (h->endOfImage) {
            h->acquireCalled = false;
            EjectIfLoaded(h);
            return SANE_STATUS_EOF;
        }
        const std::size_t b = TakeBlock(h);
        if (b == kNoBlock)
            continue; // a cancel
        const SANE_Status status = Acquire(h, q.blocks[b]);
        if (status == SANE_STATUS_GOOD && q.blocks[b].size > 0 && !CancelWanted(h)) {
            PushBlock(q, b);
            continue;
        }
        ReturnBlock(q, b);
        if (status != SANE_STATUS_GOOD && !CancelWanted(h)) {
            h->acquireCalled = false; // the library ended the scan itself
            EjectIfLoaded(h);
            return status;
        }
    }
}

void* AcquisitionThread(void* context) {
    auto* h = static_cast<Handle*>(context);
    const SANE_Status end = RunAcquisition(h);
    ReadAhead& q = h->readAhead;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        q.ended = true;
        q.endStatus = end;
    }
    q.toReader.Notify();
    return nullptr;
}

// Starts the acquisition thread for the scan that BeginScan started. It
// starts with the asynchronous signals blocked, so a frontend's interrupt
// handler (which calls sane_cancel) runs on the frontend's threads and cuts
// short none of the library's waits or transfers.
bool StartAcquisition(Handle* h) {
    ReadAhead& q = h->readAhead;
    sigset_t blocked, previous;
    sigfillset(&blocked);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&blocked, s);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const int error = pthread_create(&q.thread, nullptr, AcquisitionThread, h);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) {
        Debug(1, "cannot start the acquisition thread: %s", std::strerror(error));
        return false;
    }
    q.running = true;
    return true;
}

void SetFocus(Handle* h) {
    if (h->values[kOptAutofocus]) {
        // The automatic search uploads the scan settings made just before.
        int8_t found = PMSetFocus(1, 0);
        if (found == -100)
            Debug(1, "automatic focus found no position; scanning at the current one");
        else
            h->values[kOptFocus] = found;
        return;
    }
    PMSetFocus(0, h->values[kOptFocus]);
}

} // namespace

SANE_Status StatusForHostResult(PMHostResult result) {
    switch (result) {
    case PMHOST_OK:
        return SANE_STATUS_GOOD;
    case PMHOST_BAD_URI:
    case PMHOST_NOT_FOUND:
        return SANE_STATUS_INVAL;
    case PMHOST_ACCESS:
        return SANE_STATUS_ACCESS_DENIED;
    case PMHOST_BUSY:
        return SANE_STATUS_DEVICE_BUSY;
    case PMHOST_NO_MEMORY:
        return SANE_STATUS_NO_MEM;
    default:
        return SANE_STATUS_IO_ERROR;
    }
}

SANE_Status StatusForLibraryFailure(const Handle& h, const char* what) {
    // A transfer the device refused says more than a code the library kept
    // from earlier: the library records no code for a refused transfer.
    char text[256] = "";
    PMHostResult transport = pmhost_last_error(h.host, text, sizeof text);
    if (transport != PMHOST_OK) {
        Debug(1, "%s failed: %s", what, text);
        // A device that vanishes mid-exchange is an I/O error, not a bad name.
        SANE_Status status = StatusForHostResult(transport);
        return status == SANE_STATUS_INVAL ? SANE_STATUS_IO_ERROR : status;
    }
    const int32_t code = PMGetScanError();
    Debug(1, "%s failed (library error %d)", what, int(code));
    switch (code) {
    case PM_ERROR_WARMING_UP:
        Debug(2, "the scanner is warming up");
        return kStatusWarmingUp;
    case PM_ERROR_NO_MEMORY:
        return SANE_STATUS_NO_MEM;
    case PM_ERROR_LINE_TOO_LARGE:
    case PM_ERROR_SIZE_LIMIT:
    case PM_ERROR_OFFSET_LIMIT:
        return SANE_STATUS_INVAL;
    case PM_ERROR_NOT_READY: // status query failed, or the scanner reports a fatal error
    case PM_ERROR_TRANSFER:
    default:
        return SANE_STATUS_IO_ERROR;
    }
}

void ConvertLines(const Frame& frame, uint8_t* buffer, std::size_t stride, uint32_t lines) {
    const std::size_t out = std::size_t(frame.params.bytes_per_line);
    const std::size_t width = std::size_t(frame.width);
    // Line i moves from i * stride to i * out (out <= stride), pixel by
    // pixel from the left: every byte is read before anything is written
    // over it.
    for (uint32_t i = 0; i < lines; ++i) {
        const uint8_t* src = buffer + std::size_t(i) * stride;
        uint8_t* dst = buffer + std::size_t(i) * out;
        switch (frame.pixelType) {
        case PM_PIXEL_MONO2: {
            // The library's 1 is white, SANE's 1 is black; padding bits 0.
            for (std::size_t b = 0; b < out; ++b)
                dst[b] = uint8_t(~src[b]);
            if (width % 8)
                dst[out - 1] &= uint8_t(0xFF << (8 - width % 8));
            break;
        }
        case PM_PIXEL_MONO4096:
            // Little-endian samples to the host's order.
            for (std::size_t p = 0; p < width; ++p) {
                uint16_t v = uint16_t(src[2 * p] | src[2 * p + 1] << 8);
                std::memcpy(dst + 2 * p, &v, 2);
            }
            break;
        case PM_PIXEL_SUPERCOLOR:
            if (frame.preview) {
                // Blue, green, red bytes to red, green, blue.
                for (std::size_t p = 0; p < width; ++p) {
                    uint8_t b = src[3 * p], g = src[3 * p + 1], r = src[3 * p + 2];
                    dst[3 * p] = r;
                    dst[3 * p + 1] = g;
                    dst[3 * p + 2] = b;
                }
            } else {
                // Blue, green, red little-endian samples to red, green, blue
                // in the host's order.
                for (std::size_t p = 0; p < width; ++p) {
                    const uint8_t* s = src + 6 * p;
                    uint16_t rgb[3] = {uint16_t(s[4] | s[5] << 8), uint16_t(s[2] | s[3] << 8),
                                       uint16_t(s[0] | s[1] << 8)};
                    std::memcpy(dst + 6 * p, rgb, 6);
                }
            }
            break;
        default: // Mono256 and TrueColor (red, green, blue) are SANE's already
            if (dst != src)
                std::memmove(dst, src, out);
            break;
        }
    }
}

bool Pause(Handle* h, uint32_t milliseconds) {
    if (h->skipWaits) {
        Debug(2, "wait of %u ms skipped for the simulator", unsigned(milliseconds));
        return !CancelWanted(h);
    }
    for (uint32_t left = milliseconds; left > 0 && !CancelWanted(h);) {
        const uint32_t slice = std::min(left, kWaitSliceMs);
        timespec ts = {time_t(slice / 1000), long(slice % 1000) * 1000000L};
        // A signal (the frontend's interrupt) ends the slice early.
        if (nanosleep(&ts, nullptr) == 0)
            left -= slice;
        else if (errno != EINTR)
            break;
    }
    return !CancelWanted(h);
}

bool Waker::Open() {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_ >= 0;
}

void Waker::Close() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

void Waker::Notify() const {
    if (fd_ < 0)
        return;
    const int saved = errno; // a signal handler's caller keeps its errno
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
    errno = saved;
}

void Waker::Wait() const {
    pollfd p = {fd_, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(fd_, &count, sizeof count);
}

void InitGate(Handle* h, PMDevice* inner) {
    h->gate.base.vtbl = &kGateVtbl;
    h->gate.inner = inner;
    h->gate.handle = h;
    h->gate.closed = false;
    h->gate.armed = true;
}

namespace {

// Sets the record and the area, prepares the scan and makes the first
// PMAcquireImage call, which starts the scanner. `warming` tells a scanner
// that is warming up from other failures.
SANE_Status BeginScan(Handle* h, const Frame& f, bool* warming) {
    *warming = false;
    DeviceContext& c = *h->context;
    c.pixelType = f.pixelType;
    c.previewMode = f.preview ? 1 : 0;
    c.monoInvert = f.mode == Mode::Lineart && h->values[kOptNegative] ? 1 : 0;
    c.gamma = int16_t(std::lround(SANE_UNFIX(h->values[kOptGamma]) * 100));
    c.meanRequest = 1;
    c.startDelayFactor = 0;
    c.tSetting = 0xFFFF;
    if (!pmdriver::ApplyArea(c, f.area))
        return StatusForLibraryFailure(*h, "setting the scan area");
    PMSetPixelType(f.pixelType);

    // The start: no refusals (see the gate) until the first call returns.
    h->gate.armed = false;
    struct Rearm {
        GateDevice& gate;
        ~Rearm() { gate.armed = true; }
    } rearm{h->gate};
    AcquireSetup setup = {};
    PMInitAcquire(1, nullptr, &setup);
    if (setup.status != 1) {
        *warming = PMGetScanError() == PM_ERROR_WARMING_UP;
        return StatusForLibraryFailure(*h, "preparing the scan");
    }
    // Bound what the library reports before it sizes the buffer.
    if (setup.pixelsPerLine != f.width || setup.lineCount != f.height || setup.bytesPerLine <= 0 ||
        setup.bytesPerLine > kMaxStride || std::size_t(setup.bytesPerLine) < LibraryLineBytes(f) ||
        std::size_t(setup.bytesPerLine) < std::size_t(f.params.bytes_per_line)) {
        Debug(1, "the library's line layout (%d pixels, %d lines, %d bytes) does not fit the scan",
              int(setup.pixelsPerLine), int(setup.lineCount), int(setup.bytesPerLine));
        return SANE_STATUS_IO_ERROR;
    }
    h->frame = f;
    h->stride = std::size_t(setup.bytesPerLine);
    std::size_t lines = std::max<std::size_t>(1, kBufferBytes / h->stride);
    lines = std::min<std::size_t>({lines, kMaxLinesPerCall, std::size_t(f.height)});
    h->linesPerCall = uint32_t(lines);
    h->linesDelivered = 0;
    h->endOfImage = false;
    h->idleCalls = 0;
    h->scanning = true;
    h->acquireCalled = true;

    // The first call starts the scanner, so warming up and a scanner that
    // is not ready are reported by sane_start. (The queue is empty: a block
    // is free.)
    ReadAhead& q = h->readAhead;
    const std::size_t b = TakeBlock(h);
    SANE_Status status = Acquire(h, q.blocks[b]);
    if (status == SANE_STATUS_GOOD && q.blocks[b].size > 0)
        PushBlock(q, b);
    else
        ReturnBlock(q, b);
    if (status != SANE_STATUS_GOOD) {
        *warming = PMGetScanError() == PM_ERROR_WARMING_UP;
        // The library ended the scan itself when its call failed.
        h->scanning = false;
        h->acquireCalled = false;
    }
    return status;
}

// sane_start's and sane_read's answer once the cancel is acted on.
SANE_Status Cancelled(Handle* h) {
    SettleCancel(h);
    h->cancelled = true;
    return SANE_STATUS_CANCELLED;
}

} // namespace

SANE_Status StartScan(Handle* h) {
    if (h->scanning && !CancelWanted(h))
        return SANE_STATUS_DEVICE_BUSY;
    // A frontend's batch (scanadf, scanimage --batch) starts the next page
    // without a cancel; the bed and the film unit hold one page, so that
    // page was the last: the batch ends there, as a feeder's does when it
    // is empty. A cancel between scans, or this answer, starts afresh.
    const bool nextPageOfBatch = h->finished && !CancelWanted(h);
    if (nextPageOfBatch && !(h->unit == UnitKind::Feeder && h->source == "ADF")) {
        h->finished = false;
        Debug(2, "a further page without a cancel: the bed holds one, the batch ends");
        return SANE_STATUS_NO_DOCS;
    }
    // A cancel of the last scan that nobody acted on yet.
    SettleCancel(h);
    h->cancelled = false;
    h->finished = false;

    const Frame f = PlanFrame(*h);
    if (!f.valid) {
        Debug(1, "the scan area cannot be scanned: %s", f.area.reason.c_str());
        return SANE_STATUS_INVAL;
    }
    if (h->unit == UnitKind::Film)
        SetFocus(h);
    if (CancelWanted(h))
        return Cancelled(h);
    if (h->unit == UnitKind::Feeder && h->source == "ADF") {
        SANE_Status status = FeedPage(h);
        if (CancelWanted(h))
            return Cancelled(h);
        if (status != SANE_STATUS_GOOD)
            return status;
    }

    // A scanner that is warming up is asked again every poll interval until
    // the warm-up timeout (counted in the waits asked for, so a simulator's
    // skipped waits count too).
    const uint64_t limitMs = uint64_t(h->values[kOptWarmupTimeout]) * 1000u;
    uint64_t waitedMs = 0;
    for (;;) {
        bool warming = false;
        SANE_Status status = BeginScan(h, f, &warming);
        if (CancelWanted(h))
            return Cancelled(h);
        if (status == SANE_STATUS_GOOD) {
            Debug(2, "scanning %d x %d pixels at %d dpi, depth %d", int(f.width), int(f.height),
                  f.dpi, f.depth);
            // From here on the acquisition thread alone calls the library.
            if (StartAcquisition(h))
                return SANE_STATUS_GOOD;
            EndCancelledScan(h);
            StopScan(h);
            return SANE_STATUS_NO_MEM;
        }
        if (!warming || waitedMs >= limitMs) {
            if (warming)
                Debug(1, "the scanner is still warming up after %llu s; try again later",
                      (unsigned long long)(waitedMs / 1000));
            StopScan(h);
            return status;
        }
        Debug(2, "the scanner is warming up; asking again in %u ms (waited %llu of %llu s)",
              unsigned(kWarmupPollMs), (unsigned long long)(waitedMs / 1000),
              (unsigned long long)(limitMs / 1000));
        if (!Pause(h, kWarmupPollMs))
            return Cancelled(h);
        waitedMs += kWarmupPollMs;
    }
}

SANE_Status ReadScan(Handle* h, SANE_Byte* data, SANE_Int maxLength, SANE_Int* length) {
    *length = 0;
    if (CancelWanted(h))
        return Cancelled(h);
    if (!h->scanning) {
        if (h->cancelled)
            return SANE_STATUS_CANCELLED;
        return h->finished ? SANE_STATUS_EOF : SANE_STATUS_INVAL;
    }
    if (!data || maxLength < 0)
        return SANE_STATUS_INVAL;
    ReadAhead& q = h->readAhead;
    while (q.current == kNoBlock) {
        bool ended = false;
        SANE_Status end = SANE_STATUS_EOF;
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            if (q.filledCount > 0) {
                q.current = q.filled[q.filledHead];
                q.filledHead = (q.filledHead + 1) % kReadAheadBlocks;
                --q.filledCount;
                q.offset = 0;
            } else if (q.ended) {
                ended = true;
                end = q.endStatus;
            }
        }
        if (q.current != kNoBlock)
            break;
        if (ended) {
            if (CancelWanted(h))
                return Cancelled(h);
            StopScan(h);
            h->finished = end == SANE_STATUS_EOF;
            return end;
        }
        // The scanner is behind the frontend: wait for its next lines, the
        // end, or a cancel.
        q.toReader.Wait();
        if (CancelWanted(h))
            return Cancelled(h);
    }
    const Block& block = q.blocks[q.current];
    const std::size_t n = std::min(block.size - q.offset, std::size_t(maxLength));
    std::memcpy(data, block.bytes.data() + q.offset, n);
    q.offset += n;
    if (q.offset == block.size) {
        ReturnBlock(q, q.current);
        q.current = kNoBlock;
        q.toThread.Notify();
    }
    *length = SANE_Int(n);
    return SANE_STATUS_GOOD;
}

void RequestCancel(Handle* h) {
    h->cancelWanted.store(1, std::memory_order_release);
    h->readAhead.toThread.Notify();
    h->readAhead.toReader.Notify();
}

bool SettleCancel(Handle* h) {
    if (!CancelWanted(h))
        return false;
    const bool wasScanning = h->scanning;
    // The thread acts on the flag before it ends; what no thread did (a
    // cancel during sane_start, or after the thread's end) is done here.
    JoinAcquisition(h);
    EndCancelledScan(h);
    StopScan(h);
    h->finished = false;
    h->cancelWanted.store(0, std::memory_order_release);
    return wasScanning;
}

} // namespace pmsane
