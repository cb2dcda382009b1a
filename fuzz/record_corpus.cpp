// Records the seed corpus: runs a plan per model and pixel type against the
// simulator and writes the plan followed by every byte the simulated scanner
// returned, so the fuzz target replays a real exchange.
//
// usage: pmscan_record_corpus DIRECTORY
#include <cstdio>
#include <string>
#include <vector>

#include "pmscan/pmscan.h"
#include "pmscan_com.h"
#include "pmscan_sim.h"
#include "scan_plan.h"

namespace {

struct Recorder {
    PMDevice base;
    PMDevice* inner;
    std::vector<uint8_t> replies;
};

Recorder* Self(PMDevice* device) {
    return reinterpret_cast<Recorder*>(device);
}

int32_t PMSCAN_CALL Read(PMDevice* device, void* buffer, uint32_t* count, void* overlapped) {
    Recorder* r = Self(device);
    const uint32_t wanted = *count;
    const int32_t result = r->inner->vtbl->RawReadData(r->inner, buffer, count, overlapped);
    if (result >= 0) {
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        r->replies.insert(r->replies.end(), bytes, bytes + wanted);
    }
    return result;
}

int32_t PMSCAN_CALL Write(PMDevice* device, const void* buffer, uint32_t count, void* overlapped) {
    Recorder* r = Self(device);
    return r->inner->vtbl->RawWriteData(r->inner, buffer, count, overlapped);
}

const PMDeviceVtbl kVtbl = {
    pmcom_device_no_interface, pmcom_device_owned_ref, pmcom_device_owned_ref, {}, Read, Write};

struct Seed {
    const char* config;
    uint8_t resolution; // index into the model's list
    uint8_t calls;
    uint8_t record;
};

// Small areas keep the seeds small; the film scanner at 300 dpi has its
// colour rows 2 lines apart, so its colour seeds realign.
const Seed kSeeds[] = {
    {"flatbed", 0, pmfuzz::kExtStatus | pmfuzz::kOptionStatus, pmfuzz::kRepaintWindow},
    {"film", 2, pmfuzz::kExtStatusNoE | pmfuzz::kFocusSet | pmfuzz::kFocusSearch,
     pmfuzz::kUserGamma},
    {"classic", 0, pmfuzz::kOptionCalls, pmfuzz::kGammaValue},
    {"feeder", 0, pmfuzz::kFeedEject | pmfuzz::kOptionStatus, pmfuzz::kTSetting},
};

DeviceContext gContext;
DeviceContext gSpare;

bool Record(const std::string& dir, const Seed& seed, int pixelType, bool lineColour) {
    char error[256] = {};
    PMSim* sim = pmsim_create(seed.config, error, sizeof error);
    if (!sim) {
        std::fprintf(stderr, "record_corpus: %s: %s\n", seed.config, error);
        return false;
    }
    Recorder recorder{{&kVtbl}, pmsim_device(sim), {}};
    pmfuzz::Plan plan;
    plan.calls = seed.calls;
    plan.pixelType = uint8_t(pixelType);
    plan.layout = uint8_t((pixelType % 2 ? 1 : 3) | (lineColour ? pmfuzz::kLineColour : 0));
    plan.resolution = seed.resolution;
    plan.width = 21;
    plan.height = 6;
    plan.left = 8;
    plan.top = 4;
    plan.bufferLines = 4;
    plan.record = seed.record;
    plan.extra = 180;
    const bool completed = pmfuzz::RunPlan(plan, &recorder.base, &gContext, &gSpare);
    pmsim_destroy(sim);
    if (!completed) {
        std::fprintf(stderr, "record_corpus: %s type %d: the scan did not complete (error %d)\n",
                     seed.config, pixelType, int(PMGetScanError()));
        return false;
    }

    uint8_t head[pmfuzz::kPlanBytes];
    pmfuzz::EncodePlan(plan, head);
    std::string name = dir + "/" + seed.config + "-type" + std::to_string(pixelType);
    if (lineColour)
        name += "-lines";
    FILE* out = std::fopen(name.c_str(), "wb");
    if (!out) {
        std::perror(name.c_str());
        return false;
    }
    std::fwrite(head, 1, sizeof head, out);
    std::fwrite(recorder.replies.data(), 1, recorder.replies.size(), out);
    std::fclose(out);
    std::printf("%s: %zu bytes\n", name.c_str(), sizeof head + recorder.replies.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    pmfuzz::InstallQuietHooks();
    bool ok = true;
    for (const Seed& seed : kSeeds) {
        for (int type = PM_PIXEL_MONO2; type <= PM_PIXEL_MONO4096; ++type)
            ok = Record(argv[1], seed, type, false) && ok;
        ok = Record(argv[1], seed, PM_PIXEL_TRUECOLOR, true) && ok;
    }
    return ok ? 0 : 1;
}
