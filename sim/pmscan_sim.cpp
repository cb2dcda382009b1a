// C interface of the simulator: the device object. The socket server loop
// lives in serve.cpp, so this file builds on every platform.
#include "pmscan_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "pmscan_com.h"
#include "simulator.h"

// Ties the device object that the library sees to the simulator behind it. The library holds only
// the address of `device`; as the first member, it shares its address with the whole object, and
// RawRead and RawWrite cast it back to reach `sim`. A member placed in front of it would break
// that cast without any error at build time.
struct PMSim {
    PMDevice device; // first: the library hands this pointer back to us
    // Owned by this object: pmsim_create stores it once Configure has succeeded, pmsim_destroy
    // deletes it.
    pmsim::Simulator* sim;
};

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kFail = PMCOM_E_FAIL;

// Valid only for a device that sits inside a PMSim, such as the one pmsim_device returns.
PMSim* FromDevice(PMDevice* self) {
    return reinterpret_cast<PMSim*>(self);
}

// PMSCAN_SIM_TRACE set in the environment prints every transfer on stderr.
bool Tracing() {
    // Looked up on the first call and kept for the life of the process, so setting the variable
    // later has no effect. Only its presence counts: a value of 0 turns tracing on too.
    static const bool on = std::getenv("PMSCAN_SIM_TRACE") != nullptr;
    return on;
}

// `*count` is the room in `buffer` on entry, the bytes delivered on success and 0 on failure. A
// request for 0 bytes succeeds even with a null buffer and nothing pending, because
// Simulator::Read waits only when something was asked for.
int32_t PMSCAN_CALL RawRead(PMDevice* self, void* buffer, uint32_t* count, void*) {
    if (count == nullptr)
        return kFail;
    size_t got = 0;
    if ((buffer == nullptr && *count > 0) ||
        !FromDevice(self)->sim->Read(static_cast<uint8_t*>(buffer), *count, &got)) {
        if (Tracing())
            std::fprintf(stderr, "pmsim: read %u: nothing pending, timed out\n", *count);
        *count = 0;
        return kFail;
    }
    // Has to come before `*count` is overwritten, as it prints both numbers: asking for 100 with 6
    // pending gives "read 100 -> 6".
    if (Tracing())
        std::fprintf(stderr, "pmsim: read %u -> %zu: %s\n", *count, got,
                     pmsim::HexHead(static_cast<uint8_t*>(buffer), got).c_str());
    *count = uint32_t(got);
    return kOk;
}

// The simulator works through the bytes before this returns, so the answers are already pending
// for the next RawRead. kOk says only that the bytes were handed over: a command the scanner
// refuses also returns kOk, and the refusal is read back as a 15.
int32_t PMSCAN_CALL RawWrite(PMDevice* self, const void* buffer, uint32_t count, void*) {
    if (buffer == nullptr && count > 0)
        return kFail;
    if (Tracing())
        std::fprintf(stderr, "pmsim: write %u: %s\n", count,
                     pmsim::HexHead(static_cast<const uint8_t*>(buffer), count).c_str());
    FromDevice(self)->sim->Write(static_cast<const uint8_t*>(buffer), count);
    return kOk;
}

// The simulator owns the object's lifetime (pmsim_destroy).
const PMDeviceVtbl kVtbl = {
    pmcom_device_no_interface,
    pmcom_device_owned_ref,
    pmcom_device_owned_ref,
    {},
    RawRead,
    RawWrite,
};

// Cuts the text to the room given, closing zero included: "out of memory" in a buffer of 8 becomes
// "out of ". A null or zero-sized buffer is skipped, so a caller may do without the reason.
void Copy(char* error, size_t size, const std::string& text) {
    if (error != nullptr && size > 0)
        std::snprintf(error, size, "%s", text.c_str());
}

} // namespace

extern "C" {

// Builds the Simulator first and the PMSim around it second. Each failing step deletes what exists
// by then, so a null result leaves nothing to free. `error` is written only on failure.
PMSim* pmsim_create(const char* config, char* error, size_t errorSize) {
    if (config == nullptr) {
        Copy(error, errorSize, "no simulator config");
        return nullptr;
    }
    auto* sim = new (std::nothrow) pmsim::Simulator;
    if (sim == nullptr) {
        Copy(error, errorSize, "out of memory");
        return nullptr;
    }
    std::string why;
    // Must succeed before the simulator gets any bytes: it chooses the model whose resolutions and
    // limits the commands read.
    if (!sim->Configure(config, &why)) {
        Copy(error, errorSize, why);
        delete sim;
        return nullptr;
    }
    auto* object = new (std::nothrow) PMSim;
    if (object == nullptr) {
        Copy(error, errorSize, "out of memory");
        delete sim;
        return nullptr;
    }
    // The function table is shared by all simulators and holds no state of its own; what differs
    // between them is reached through `sim`.
    object->device.vtbl = &kVtbl;
    object->sim = sim;
    return object;
}

// Deletes the simulator first, since the pointer to it is lost with the object. Null is accepted,
// so the result of a failed pmsim_create can be passed in.
void pmsim_destroy(PMSim* sim) {
    if (sim == nullptr)
        return;
    delete sim->sim;
    delete sim;
}

PMDevice* pmsim_device(PMSim* sim) {
    return sim ? &sim->device : nullptr;
}

size_t pmsim_model_count(void) {
    return pmsim::Models().size();
}

// An index past the end gives null, so a caller can also count up until null instead of asking for
// the count.
const char* pmsim_model_name(size_t index) {
    return index < pmsim::Models().size() ? pmsim::Models()[index].name : nullptr;
}

const char* pmsim_model_description(size_t index) {
    return index < pmsim::Models().size() ? pmsim::Models()[index].description : nullptr;
}

// Repeats by hand the sizes, defaults and rules coded in simulator.cpp; a change to a model or an
// option there has to be made here as well.
const char* pmsim_help_text(void) {
    return "Scanner config: MODEL[,option=value...]\n"
           "\n"
           "Models (the identity letters may stand for the name):\n"
           "  flatbed  \"B7\", level 7: 75 100 150 200 300 400 600 1200 dpi, 10200 x 14030\n"
           "           pixels at 1200 dpi (8.5 x 11.69 in)\n"
           "  film     \"D1\", class 9: 75 150 300 600 dpi, 900 x 3600 pixels at 600 dpi;\n"
           "           line distance 2 at 300 dpi (ESC i), film unit, focus (p, q)\n"
           "  classic  \"B4\", level 2 (the host waits after G): 150 300 600 dpi, 5100 x 7020\n"
           "           pixels at 600 dpi\n"
           "  feeder   \"B8\", level 8 sheet feeder: 75 150 300 600 dpi, 5100 x 8400 pixels\n"
           "           at 600 dpi; feed 0x19, eject 0x0C, paper in the option status\n"
           "\n"
           "Options:\n"
           "  warmup=N        the first N status queries say warming up; level 7 and 9\n"
           "                  models also answer the first G with a lone not-ready header\n"
           "  fatal=1         the status reports a fatal condition\n"
           "  linedistance=N  colour line distance in lines at ldres (film: 2)\n"
           "  ldres=DPI       resolution the line distance counts at (film: 300)\n"
           "  pages=N         pages in the feeder (default 2)\n"
           "  refill=1        the feeder, once seen empty, holds N pages again (demos)\n"
           "  stall=K         stop answering after K image blocks\n"
           "  blocklines=N    at most N lines per image block (besides ESC d)\n"
           "  bedwidth=N      maximum width N pixels at the base resolution\n"
           "  text=1          a page of printed text instead of the chart\n"
           "  noise=N         every sample off by up to +-N of 255, as real scans are\n"
           "  dropwrites=1    bytes written while answers are still unread are lost (a\n"
           "                  scanner that does not listen while it sends)\n"
           "\n"
           "How the scanner takes bytes (the host side of a USB scanner):\n"
           "  A read returns what the scanner has sent, at most what was asked for (a\n"
           "  short read ends its data). With nothing pending a read waits out the\n"
           "  host's per-transfer timeout and fails; the next transfer works as usual.\n"
           "  The scanner keeps its state when its host goes away: unread block bytes,\n"
           "  a block waiting for its reply, a half-received parameter.\n"
           "  While a command's parameter block is due, every byte written is taken as\n"
           "  part of it (ESC included); the block is then acknowledged or refused.\n"
           "  While a block waits for its reply: 06 sends the next block, 18 ends the\n"
           "  scan and is answered with 06, ESC abandons the scan and starts a command,\n"
           "  any other byte is refused with 15. Bytes written while block bytes are\n"
           "  unread are taken in the same way, unless dropwrites=1.\n"
           "  When idle, 06 and 18 are ignored (no block waits for them), 0C ejects, 19\n"
           "  feeds, any other byte but ESC is refused with 15.\n"
           "\n"
           "Status bytes: main status 0x80 fatal, 0x02 warming up; option status 0x80\n"
           "unit installed, 0x40 feeder holds pages, 0x20 page loaded, 0x02 paper jam.\n"
           "Option information: unit kind 0 none, 1 sheet feeder, 2 film unit.\n";
}

size_t pmsim_pending(const PMSim* sim) {
    return sim ? sim->sim->Pending() : 0;
}

int pmsim_stalled(const PMSim* sim) {
    return sim && sim->sim->Stalled() ? 1 : 0;
}

uint32_t pmsim_blocks_sent(const PMSim* sim) {
    return sim ? sim->sim->BlocksSent() : 0;
}

void pmsim_set_timeout(PMSim* sim, uint32_t milliseconds) {
    if (sim != nullptr)
        sim->sim->SetTimeout(milliseconds);
}

// `wait` runs inside the read that found nothing, on the reader's thread, and that read fails only
// after it returns. `context` must stay valid as long as the function is set.
void pmsim_set_wait(PMSim* sim, void (*wait)(void* context, uint32_t milliseconds), void* context) {
    if (sim != nullptr)
        sim->sim->SetWait(wait, context);
}

uint32_t pmsim_waited_reads(const PMSim* sim) {
    return sim ? sim->sim->WaitedReads() : 0;
}

// Sums the timeouts, not measured time: two such reads at 30000 ms give 60000 even when nothing
// slept.
uint64_t pmsim_waited_ms(const PMSim* sim) {
    return sim ? sim->sim->WaitedMs() : 0;
}

void pmsim_reset_link(PMSim* sim) {
    if (sim != nullptr)
        sim->sim->ResetLink();
}

} // extern "C"
