// libFuzzer target: the input plays the scanner. Its first bytes are the
// driver's plan (scan_plan.h); every byte the device object returns comes from
// the rest, in order. With nothing left a read fails, as a USB read that finds
// nothing waits out its timeout and fails (counted: an open may wait twice at
// most). A read of a block's room or more may come back short, as on USB: it
// gets the input's bytes up to and including the next 06 (the answer that
// ends what a scanner sent after a reset), at most what is left.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pmscan/pmscan.h"
#include "pmscan_com.h"
#include "scan_plan.h"
#include "wire_check.h"

namespace {

struct FuzzDevice {
    PMDevice base;
    const uint8_t* data;
    size_t size;
    size_t pos;
    uint32_t writes;
    uint8_t failWrite;
    bool shortReads;
    uint32_t silentReads;
    pmfuzz::WireCheck wire;
    bool trace; // PMSCAN_FUZZ_TRACE set: every transfer to standard error
};

// A read this large is one the library lets come back short.
constexpr size_t kWideRead = 65280;

FuzzDevice* Self(PMDevice* device) {
    return reinterpret_cast<FuzzDevice*>(device);
}

int32_t PMSCAN_CALL Read(PMDevice* device, void* buffer, uint32_t* count, void*) {
    FuzzDevice* d = Self(device);
    const size_t left = d->size - d->pos;
    const size_t asked = *count;
    size_t n = asked;
    if (asked >= kWideRead && left > 0) {
        n = left < asked ? left : asked;
        const void* answer = std::memchr(d->data + d->pos, 0x06, n);
        if (answer)
            n = size_t(static_cast<const uint8_t*>(answer) - (d->data + d->pos)) + 1;
    }
    if (n > left || (left == 0 && asked > 0)) {
        if (left == 0)
            ++d->silentReads;
        // The rest of the input, as a short read the library cannot tell
        // from a whole one, or a refused read.
        if (!d->shortReads || left == 0) {
            d->pos = d->size;
            d->wire.Read(nullptr, asked, 0, true);
            if (d->trace)
                std::fprintf(stderr, "read of %zu failed\n", asked);
            return -1;
        }
        n = left;
    }
    if (n)
        std::memcpy(buffer, d->data + d->pos, n);
    d->wire.Read(d->data + d->pos, asked, n, false);
    if (d->trace)
        std::fprintf(stderr, "read %zu of %zu: %02X...\n", n, asked, n ? d->data[d->pos] : 0);
    d->pos += n;
    *count = uint32_t(n);
    return 0;
}

int32_t PMSCAN_CALL Write(PMDevice* device, const void* buffer, uint32_t count, void*) {
    FuzzDevice* d = Self(device);
    if (++d->writes == d->failWrite) {
        // The scanner never got it: from here on the exchange is the
        // library's guess, which the check does not judge.
        d->wire.Refused();
        return -1;
    }
    d->wire.Wrote(static_cast<const uint8_t*>(buffer), count);
    if (d->trace)
        std::fprintf(stderr, "write %u: %02X %02X\n", count, static_cast<const uint8_t*>(buffer)[0],
                     count > 1 ? static_cast<const uint8_t*>(buffer)[1] : 0);
    if (const char* broken = d->wire.violation()) {
        std::fprintf(stderr, "pmscan_fuzz: wire: %s (write %u)\n", broken, unsigned(d->writes));
        std::abort();
    }
    return 0;
}

const PMDeviceVtbl kVtbl = {
    pmcom_device_no_interface, pmcom_device_owned_ref, pmcom_device_owned_ref, {}, Read, Write};

// The library keeps the record until the next open: they live as long as it.
DeviceContext gContext;
char gInstance; // stands in for the module instance handle
DeviceContext gSpare;
FuzzDevice gDevice;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pmfuzz::InstallQuietHooks();
    pmfuzz::SetSilentReadCounter([] { return gDevice.silentReads; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const pmfuzz::Plan plan = pmfuzz::DecodePlan(data, size);
    const size_t skip = size < pmfuzz::kPlanBytes ? size : pmfuzz::kPlanBytes;
    gDevice.base.vtbl = &kVtbl;
    gDevice.data = data + skip;
    gDevice.size = size - skip;
    gDevice.pos = 0;
    gDevice.writes = 0;
    gDevice.failWrite = plan.failWrite;
    gDevice.shortReads = (plan.switches & pmfuzz::kShortReads) != 0;
    gDevice.silentReads = 0;
    gDevice.wire = pmfuzz::WireCheck{};
    gDevice.trace = std::getenv("PMSCAN_FUZZ_TRACE") != nullptr;
    // A fresh scanner object for every input, as a reload of the library
    // gives, so that an input does the same on its own as in the run.
    DllMain(&gInstance, PM_DLL_PROCESS_DETACH, nullptr);
    if (!DllMain(&gInstance, PM_DLL_PROCESS_ATTACH, nullptr))
        return 0;
    pmfuzz::RunPlan(plan, &gDevice.base, &gContext, &gSpare);
    return 0;
}
