// The simulator's device object for the test host. The simulator's own C
// interface (sim/pmscan_sim.cpp) also carries the POSIX socket server, which
// has no place in a Windows program; this file offers the same three entry
// points over the simulator core, and the native build of the host uses it
// too, so both runs scan through the very same device object.
#include <cstdio>
#include <new>
#include <string>

#include "pmscan_sim.h"
#include "simulator.h"

struct PMSim {
    PMDevice device; // first: the library hands this pointer back
    pmsim::Simulator core;
};

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kFail = int32_t(0x80004005u);
constexpr int32_t kNoInterface = int32_t(0x80004002u);

pmsim::Simulator& Core(PMDevice* self) {
    return reinterpret_cast<PMSim*>(self)->core;
}

int32_t PMSCAN_CALL QueryInterface(PMDevice*, const void*, void** object) {
    if (object)
        *object = nullptr;
    return kNoInterface;
}
// pmsim_destroy ends the object's life; counting references is moot.
uint32_t PMSCAN_CALL AddRef(PMDevice*) {
    return 1;
}
uint32_t PMSCAN_CALL Release(PMDevice*) {
    return 1;
}

// A read of more than the scanner has answered fails at once.
int32_t PMSCAN_CALL RawRead(PMDevice* self, void* buffer, uint32_t* count, void*) {
    if (!count)
        return kFail;
    if ((!buffer && *count > 0) || !Core(self).Read(static_cast<uint8_t*>(buffer), *count)) {
        *count = 0;
        return kFail;
    }
    return kOk;
}

int32_t PMSCAN_CALL RawWrite(PMDevice* self, const void* buffer, uint32_t count, void*) {
    if (!buffer && count > 0)
        return kFail;
    Core(self).Write(static_cast<const uint8_t*>(buffer), count);
    return kOk;
}

const PMDeviceVtbl kVtbl = {QueryInterface, AddRef, Release, {}, RawRead, RawWrite};

} // namespace

extern "C" {

PMSim* pmsim_create(const char* spec, char* error, size_t errorSize) {
    auto* sim = new (std::nothrow) PMSim;
    std::string why = spec ? "" : "no simulator spec";
    if (sim && spec && sim->core.Configure(spec, &why)) {
        sim->device.vtbl = &kVtbl;
        return sim;
    }
    if (!sim)
        why = "out of memory";
    if (error && errorSize)
        std::snprintf(error, errorSize, "%s", why.c_str());
    delete sim;
    return nullptr;
}

void pmsim_destroy(PMSim* sim) {
    delete sim;
}

PMDevice* pmsim_device(PMSim* sim) {
    return sim ? &sim->device : nullptr;
}

} // extern "C"
