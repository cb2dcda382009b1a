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
        // What the scanner delivered: a short read keeps only its count.
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        r->replies.insert(r->replies.end(), bytes, bytes + (*count < wanted ? *count : wanted));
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

// Runs `plan` against a simulator of `config` and writes the plan and every
// byte the scanner returned to DIR/NAME. `mustComplete`: the image must end.
bool RecordPlan(const std::string& dir, const char* config, const pmfuzz::Plan& plan,
                const std::string& name, bool mustComplete) {
    char error[256] = {};
    PMSim* sim = pmsim_create(config, error, sizeof error);
    if (!sim) {
        std::fprintf(stderr, "record_corpus: %s: %s\n", config, error);
        return false;
    }
    Recorder recorder{{&kVtbl}, pmsim_device(sim), {}};
    const bool completed = pmfuzz::RunPlan(plan, &recorder.base, &gContext, &gSpare);
    pmsim_destroy(sim);
    if (mustComplete && !completed) {
        std::fprintf(stderr, "record_corpus: %s: the scan did not complete (error %d)\n",
                     name.c_str(), int(PMGetScanError()));
        return false;
    }

    uint8_t head[pmfuzz::kPlanBytes];
    pmfuzz::EncodePlan(plan, head);
    const std::string path = dir + "/" + name;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror(path.c_str());
        return false;
    }
    std::fwrite(head, 1, sizeof head, out);
    std::fwrite(recorder.replies.data(), 1, recorder.replies.size(), out);
    std::fclose(out);
    std::printf("%s: %zu bytes\n", path.c_str(), sizeof head + recorder.replies.size());
    return true;
}

bool Record(const std::string& dir, const Seed& seed, int pixelType, bool lineColour) {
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
    std::string name = std::string(seed.config) + "-type" + std::to_string(pixelType);
    if (lineColour)
        name += "-lines";
    return RecordPlan(dir, seed.config, plan, name, true);
}

// Scans of several blocks with the careless driver's calls between the
// acquisitions, a buffer that changes size, an own settings file, and wide
// colour lines in blocks that nearly fill the transfer buffer.
struct CallSeed {
    const char* name;
    const char* config;
    uint8_t pixelType;
    int16_t width, height;
    uint8_t midCalls, midBufferLines, settings, coefficients;
};
const CallSeed kCallSeeds[] = {
    {"mid-refused", "flatbed,blocklines=2", PM_PIXEL_MONO256, 40, 12,
     pmfuzz::kMidStatus | pmfuzz::kMidOptions | pmfuzz::kMidFocus | pmfuzz::kMidOpen, 3, 0, 0},
    {"mid-paper", "feeder,blocklines=2", PM_PIXEL_TRUECOLOR, 40, 12, pmfuzz::kMidPaper, 0, 0, 0},
    {"mid-reset", "film,blocklines=3", PM_PIXEL_TRUECOLOR, 40, 12, pmfuzz::kMidReset, 0, 0, 0},
    {"mid-initacquire", "flatbed,blocklines=2", PM_PIXEL_COLOR256, 40, 12, pmfuzz::kMidInitAcquire,
     2, 0, 0},
    {"mid-close-open", "film,blocklines=2", PM_PIXEL_MONO16, 40, 12, pmfuzz::kMidCloseOpen, 0, 0,
     0},
    {"settings-xxx", "film", PM_PIXEL_TRUECOLOR, 33, 8, 0, 0,
     pmfuzz::kOwnSettings | pmfuzz::kRowsWritten | 1 | (2 << 3), 0x15},
    {"settings-line", "film", PM_PIXEL_TRUECOLOR, 33, 8, 0, 0,
     pmfuzz::kOwnSettings | pmfuzz::kRowsWritten | pmfuzz::kOtherRowKind | 2 | (1 << 3), 0x2A},
    {"wide-colour", "flatbed", PM_PIXEL_TRUECOLOR, 2400, 30, 0, 0, 0, 0},
    {"wide-48bit", "film", PM_PIXEL_SUPERCOLOR, 1700, 30, 0, 0, 0, 0},
    {"tall-mono", "flatbed,blocklines=40", PM_PIXEL_MONO2, 64, 600, 0, 0, 0, 0},
};

bool RecordCallSeed(const std::string& dir, const CallSeed& seed) {
    pmfuzz::Plan plan;
    plan.pixelType = seed.pixelType;
    plan.layout = 1;
    plan.resolution = 0x80 + 30; // 300 dpi
    plan.width = seed.width;
    plan.height = seed.height;
    plan.bufferLines = 2;
    plan.extra = 1;
    plan.midCalls = seed.midCalls;
    plan.midAt = seed.midCalls ? 2 : 0;
    plan.midBufferLines = seed.midBufferLines;
    plan.settings = seed.settings;
    plan.coefficients = seed.coefficients;
    // An image the driver's calls cut short need not end.
    return RecordPlan(dir, seed.config, plan, seed.name, seed.midCalls == 0);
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
    for (const CallSeed& seed : kCallSeeds)
        ok = RecordCallSeed(argv[1], seed) && ok;
    return ok ? 0 : 1;
}
