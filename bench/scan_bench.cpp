// Whole-image throughput of the library: A4 at 600 dpi (5,100 x 7,020 pixels)
// through PMAcquireImage for every pixel type, layouts 0 and 1, colour line
// distance 0 and 2, each next to the floor of this path measured in the same
// run. The device is an in-process object that answers the library's
// commands and serves image blocks prepared before the timed scans, so its
// only cost during an image is the copy of each block into the buffer it is
// given.
//
// Floor: a memcpy of every byte the scanner delivers, block by block into a
// transfer-sized buffer, plus a memcpy of every output byte into the caller's
// buffer. Ratio = scan time / floor time (1.0 would be a library that costs
// nothing beyond those two copies).
//
// The digests (of every output byte, and of every trace line a logging scan
// produces) let a change to the hot path show that it changed no output.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pmscan/pmscan.h"
#include "pmscan_com.h"

// Built for Windows too (windows/CMakeLists.txt), linked against pmscan.dll
// and run under Wine: the DLL has no host hooks, so its import slots are
// pointed at this program's functions instead, and there is no log object.
#if defined(_WIN32)
#include <direct.h>

#include "import_patch.h"
#else
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace {

constexpr int32_t kWidth = 5100;
constexpr int32_t kHeight = 7020;
constexpr int32_t kDpi = 600;
constexpr uint32_t kTransferRoom = 65296; // what the library reads a block into
// Timed scans per case take at least this long in all (more rounds for the
// quicker cases), so that a shared machine's noise rarely decides a best.
constexpr double kSettleSeconds = 0.5;

// --- digests ---------------------------------------------------------------

struct Digest {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    void Add(const void* data, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        while (n >= 8) {
            uint64_t v;
            std::memcpy(&v, p, 8);
            h = (h ^ v) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 29;
            p += 8;
            n -= 8;
        }
        uint64_t v = 0;
        std::memcpy(&v, p, n);
        h = (h ^ v ^ (uint64_t(n) << 56)) * 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 32;
    }
};

// --- the device --------------------------------------------------------------

// Answers every command the library sends during open, upload and scan start,
// and serves the image as one byte stream of block headers and data built
// when the start command arrives (once per scan geometry; the timed scans
// reuse it).
struct BenchDevice {
    PMDevice base;
    bool lineDistanceScanner = false; // class 9 identity with line distance 2

    // short replies waiting to be read
    uint8_t reply[64];
    uint32_t replyBytes = 0, replyPos = 0;

    // parameters the library sent
    uint8_t pendingLetter = 0;
    uint8_t mode = 0, bits = 0, blockLines = 0;
    uint16_t width = 0, height = 0;

    // the image
    std::vector<uint8_t> stream;
    uint64_t streamKey = 0;
    size_t streamPos = 0;
    bool streaming = false;
    uint64_t scannerBytes = 0; // data bytes of the image, headers excluded
    uint32_t blockCount = 0;

    void Queue(const uint8_t* data, uint32_t n) {
        std::memcpy(reply + replyBytes, data, n);
        replyBytes += n;
    }
    void QueueByte(uint8_t b) { Queue(&b, 1); }

    uint32_t ScannerLineBytes() const {
        const uint32_t w = width;
        switch (mode) {
        case 0:
            return w * bits / 8;
        case 1: // line sequential: 3-bit levels one nibble per pixel
            return bits == 3 ? w / 2 : w * bits / 8;
        case 0x12:
            return w;
        case 0x13:
            return 3 * w * bits / 8;
        default:
            return 0;
        }
    }
    uint32_t LinesPerImageLine() const { return mode == 1 || mode == 0x12 ? 3 : 1; }

    void BuildStream() {
        const uint32_t lineBytes = ScannerLineBytes();
        const uint64_t lines = uint64_t(height) * LinesPerImageLine();
        const uint64_t key = (uint64_t(lineBytes) << 40) ^ (lines << 8) ^ blockLines;
        streamPos = 0;
        streaming = true;
        if (key == streamKey && !stream.empty())
            return;
        streamKey = key;
        const uint32_t per = blockLines ? blockLines : 1;
        blockCount = uint32_t((lines + per - 1) / per);
        scannerBytes = lines * lineBytes;
        stream.assign(scannerBytes + 6ull * blockCount, 0);
        // Varied bytes, so no conversion or clamp sees a constant.
        std::vector<uint8_t> pool(1 << 20);
        uint32_t x = 0x2545F491u;
        for (uint8_t& b : pool) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = uint8_t(x >> 11);
        }
        uint8_t* p = stream.data();
        uint64_t left = lines, poolPos = 0;
        while (left) {
            const uint32_t n = uint32_t(std::min<uint64_t>(left, per));
            left -= n;
            p[0] = 0x02;
            p[1] = left ? 0x00 : 0x20;
            p[2] = uint8_t(lineBytes);
            p[3] = uint8_t(lineBytes >> 8);
            p[4] = uint8_t(n);
            p[5] = uint8_t(n >> 8);
            p += 6;
            uint64_t data = uint64_t(n) * lineBytes;
            while (data) {
                const size_t piece = size_t(std::min<uint64_t>(data, pool.size() - poolPos));
                std::memcpy(p, pool.data() + poolPos, piece);
                p += piece;
                data -= piece;
                poolPos = (poolPos + piece + 4099) % (pool.size() - 8192);
            }
        }
    }

    void OnCommand(uint8_t letter) {
        static const uint8_t kStatusReady[6] = {0x02, 0x00, 0x02, 0x00, 0x00, 0x00};
        switch (letter) {
        case 0x40: // reset
            QueueByte(0x06);
            break;
        case 0x49: // identity
            if (lineDistanceScanner) {
                // "D" level: four resolutions 75..600, then the area.
                const uint8_t id[4 + 19] = {0x02, 0,   19,  0,    'D',  '1',  'R', 75,
                                            0,    'R', 150, 0,    'R',  44,   1,   'R',
                                            88,   2,   'A', 0xF0, 0x13, 0xC0, 0x1C};
                Queue(id, sizeof id);
            } else {
                // "B6": resolutions 300 and 600, area 5,104 x 7,360 at 600 dpi.
                const uint8_t id[4 + 13] = {0x02, 0,  13, 0,   'B',  '6',  'R',  44,  1,
                                            'R',  88, 2,  'A', 0xF0, 0x13, 0xC0, 0x1C};
                Queue(id, sizeof id);
            }
            break;
        case 0x69: { // line distance: 2 lines at 600 dpi
            const uint8_t ld[4 + 6] = {0x02, 0, 6, 0, 0x58, 0x02, 0, 0, 2, 0};
            Queue(ld, sizeof ld);
            break;
        }
        case 0x66: // status: ready
            Queue(kStatusReady, sizeof kStatusReady);
            break;
        case 0x47: // start
            BuildStream();
            break;
        default: // a parameter command: acknowledged, then its parameter
            pendingLetter = letter;
            QueueByte(0x06);
            break;
        }
    }

    void OnParameter(const uint8_t* p, uint32_t n) {
        switch (pendingLetter) {
        case 0x43:
            mode = p[0];
            break;
        case 0x44:
            bits = p[0];
            break;
        case 0x64:
            blockLines = p[0];
            break;
        case 0x41:
            if (n >= 8) {
                width = uint16_t(p[4] | (p[5] << 8));
                height = uint16_t(p[6] | (p[7] << 8));
            }
            break;
        default:
            break;
        }
        pendingLetter = 0;
        QueueByte(0x06);
    }

    int32_t Write(const uint8_t* p, uint32_t n) {
        if (streaming && n == 1) {
            if (p[0] == 0x18) { // cancelled: the scanner answers once and stops
                streaming = false;
                QueueByte(0x06);
            }
            return 0;
        }
        if (n == 2 && p[0] == 0x1B && !pendingLetter) {
            OnCommand(p[1]);
            return 0;
        }
        OnParameter(p, n);
        return 0;
    }

    int32_t Read(uint8_t* buffer, uint32_t n) {
        if (replyPos < replyBytes) {
            if (n > replyBytes - replyPos)
                return -1;
            std::memcpy(buffer, reply + replyPos, n);
            replyPos += n;
            if (replyPos == replyBytes)
                replyPos = replyBytes = 0;
            return 0;
        }
        if (streaming) {
            if (n > stream.size() - streamPos)
                return -1;
            std::memcpy(buffer, stream.data() + streamPos, n);
            streamPos += n;
            if (streamPos == stream.size())
                streaming = false;
            return 0;
        }
        return -1;
    }
};

BenchDevice* Self(PMDevice* d) {
    return reinterpret_cast<BenchDevice*>(d);
}
int32_t PMSCAN_CALL DevRead(PMDevice* d, void* buffer, uint32_t* count, void*) {
    return Self(d)->Read(static_cast<uint8_t*>(buffer), *count);
}
int32_t PMSCAN_CALL DevWrite(PMDevice* d, const void* buffer, uint32_t count, void*) {
    return Self(d)->Write(static_cast<const uint8_t*>(buffer), count);
}
const PMDeviceVtbl kDeviceVtbl = {pmcom_device_no_interface,
                                  pmcom_device_owned_ref,
                                  pmcom_device_owned_ref,
                                  {},
                                  DevRead,
                                  DevWrite};

// --- log objects -------------------------------------------------------------

enum class LogKind { kNone, kDiscard, kDigest };

struct BenchLog {
    PMLog base;
    Digest digest;
    uint64_t lines = 0;
};
BenchLog g_log;
LogKind g_logKind = LogKind::kNone;

int32_t PMSCAN_CALL LogDiscard(PMLog*, int32_t, int32_t, int32_t, PMLogText) {
    return 0;
}
int32_t PMSCAN_CALL LogDigest(PMLog* self, int32_t flags, int32_t resource, int32_t level,
                              PMLogText text) {
    BenchLog* log = reinterpret_cast<BenchLog*>(self);
    const int32_t head[3] = {flags, resource, level};
    log->digest.Add(head, sizeof head);
#if defined(_WIN32)
    log->digest.Add(text, std::wcslen(text) * sizeof *text);
#else
    log->digest.Add(text, std::strlen(text));
#endif
    ++log->lines;
    return 0;
}
const PMLogVtbl kDiscardVtbl = {pmcom_log_no_interface, pmcom_log_owned_ref, pmcom_log_owned_ref,
                                pmcom_log_initialize,   pmcom_log_hresult,   LogDiscard};
const PMLogVtbl kDigestVtbl = {pmcom_log_no_interface, pmcom_log_owned_ref, pmcom_log_owned_ref,
                               pmcom_log_initialize,   pmcom_log_hresult,   LogDigest};

[[maybe_unused]] int32_t MakeLog(void*, PMLog** out) {
    if (g_logKind == LogKind::kNone) {
        *out = nullptr;
        return int32_t(0x80040154u);
    }
    g_log.base.vtbl = g_logKind == LogKind::kDiscard ? &kDiscardVtbl : &kDigestVtbl;
    *out = &g_log.base;
    return 0;
}

// --- host hooks --------------------------------------------------------------

#if defined(_WIN32)
VOID WINAPI NoSleep(DWORD) {}
VOID WINAPI NoDebugOutput(LPCSTR) {}
EXECUTION_STATE WINAPI KeepState(EXECUTION_STATE flags) {
    return flags;
}

bool InstallHooks() {
    HMODULE dll = GetModuleHandleA("pmscan.dll");
    return dll && PatchImport(dll, "KERNEL32.dll", "Sleep", reinterpret_cast<void*>(NoSleep)) &&
           PatchImport(dll, "KERNEL32.dll", "OutputDebugStringA",
                       reinterpret_cast<void*>(NoDebugOutput)) &&
           PatchImport(dll, "KERNEL32.dll", "SetThreadExecutionState",
                       reinterpret_cast<void*>(KeepState));
}

void MakeDir(const std::string& path) {
    _mkdir(path.c_str());
}
#else
void NoSleep(void*, uint32_t) {}
void NoDebugOutput(void*, const char*) {}
uint32_t KeepState(void*, uint32_t flags) {
    return flags;
}

bool InstallHooks() {
    pmscan_set_sleep_hook(NoSleep, nullptr);
    pmscan_set_debug_output_hook(NoDebugOutput, nullptr);
    pmscan_set_execution_state_hook(KeepState, nullptr);
    pmscan_set_log_factory(MakeLog, nullptr);
    return true;
}

void MakeDir(const std::string& path) {
    mkdir(path.c_str(), 0700);
}
#endif
int32_t PMSCAN_CALL NoProgress(int32_t) {
    return 0;
}

// --- settings file -------------------------------------------------------------

std::string g_windowsDir;

void WriteSettings(bool lineColour) {
    const std::string dir = g_windowsDir + "/Twain_32/LumoFBL";
    std::string path = g_windowsDir + "/Twain_32";
    MakeDir(g_windowsDir);
    MakeDir(path);
    MakeDir(dir);
    FILE* f = std::fopen((dir + "/tarntwn32l.ini").c_str(), "w");
    if (!f) {
        std::perror("settings file");
        std::exit(1);
    }
    std::fprintf(f, "[Other Settings]\nbColorByte=%d\n[ColorCoeff]\nColor Correction Flag=1\n",
                 lineColour ? 0 : 1);
    std::fclose(f);
}

// --- one case ------------------------------------------------------------------

struct Case {
    const char* name;
    int32_t pixelType;
    bool lineColour; // TrueColor as three colour lines (0x12) instead of one (0x13)
    int32_t layout;
    int lineDistance; // 0 or 2
    double target;    // ratio to the floor, 0 when none is set
};

struct Session {
    BenchDevice device;
    DeviceContext context;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> transfer = std::vector<uint8_t>(kTransferRoom);
    uint32_t bufferBytes;
    int openedAs = -1; // line distance of the identity the library last read

    explicit Session(uint32_t bytes) : bufferBytes(bytes) {
        device.base.vtbl = &kDeviceVtbl;
        std::memset(&context, 0, sizeof context);
    }

    bool Open(int lineDistance, LogKind log) {
        g_logKind = log;
        if (openedAs != lineDistance) {
            PMCloseScanner();
            device.lineDistanceScanner = lineDistance != 0;
        }
        context.deviceInterface = &device.base;
        context.tSetting = 0xFFFF;
        context.gamma = 100;
        context.meanRequest = 1;
        if (!PMOpenScanner(&context))
            return false;
        openedAs = lineDistance;
        return true;
    }

    struct Result {
        bool ok;
        double seconds;
        uint64_t outputBytes;
        uint32_t stride;
        uint64_t digest;
    };

    Result Scan(const Case& c, bool digest) {
        Result r{false, 0, 0, 0, 0};
        context.pixelType = c.pixelType;
        context.resolutionX = context.resolutionY = kDpi;
        context.imageWidth = kWidth;
        context.imageHeight = kHeight;
        context.imageLeft = context.imageTop = 0;
        const auto t0 = std::chrono::steady_clock::now();
        AcquireSetup setup{};
        PMInitAcquire(c.layout, NoProgress, &setup);
        if (setup.status != 1)
            return r;
        r.stride = uint32_t(setup.bytesPerLine);
        const uint32_t lines = std::max<uint32_t>(1, bufferBytes / r.stride);
        const uint32_t size = lines * r.stride;
        if (buffer.size() < size)
            buffer.resize(size);
        Digest d;
        uint64_t delivered = 0;
        for (;;) {
            AcquireResult result{};
            // Bytes a line leaves unwritten (padding to the stride) then read
            // the same in every run.
            if (digest)
                std::memset(buffer.data(), 0xA5, size);
            PMAcquireImage(buffer.data(), size, &result);
            if (result.status != 1)
                return r;
            delivered += uint32_t(result.linesInCall);
            if (digest)
                d.Add(buffer.data(), uint64_t(uint32_t(result.linesInCall)) * r.stride);
            if (result.endOfImage)
                break;
            if (result.linesInCall == 0)
                return r;
        }
        const auto t1 = std::chrono::steady_clock::now();
        r.ok = delivered == uint64_t(kHeight);
        r.seconds = std::chrono::duration<double>(t1 - t0).count();
        r.outputBytes = delivered * r.stride;
        r.digest = d.h;
        return r;
    }

    // The two copies no scan can avoid: the device's delivery of every block
    // (header and data) into a transfer-sized buffer, and the write of every
    // output byte into the caller's buffer.
    double Floor(uint32_t stride, int32_t layout) {
        const auto t0 = std::chrono::steady_clock::now();
        const uint8_t* p = device.stream.data();
        const uint8_t* end = p + device.stream.size();
        while (p < end) {
            std::memcpy(transfer.data(), p, 6);
            const uint32_t lineBytes = uint32_t(p[2] | (p[3] << 8));
            const uint32_t n = uint32_t(p[4] | (p[5] << 8));
            p += 6;
            std::memcpy(transfer.data() + 10, p, size_t(n) * lineBytes);
            p += size_t(n) * lineBytes;
        }
        // Lines land where the layout puts them: bottom-up layouts fill each
        // call's part of the buffer from its last line.
        const uint32_t lines = std::max<uint32_t>(1, bufferBytes / stride);
        const bool topDown = layout == 1 || layout == 3 || layout == 5 || layout == 6;
        for (uint32_t first = 0; first < uint32_t(kHeight); first += lines) {
            const uint32_t n = std::min<uint32_t>(lines, uint32_t(kHeight) - first);
            for (uint32_t i = 0; i < n; ++i)
                std::memcpy(buffer.data() + size_t(topDown ? i : n - 1 - i) * stride,
                            transfer.data() + 10, stride);
        }
        asm volatile("" : : "r"(buffer.data()), "r"(transfer.data()) : "memory");
        const auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double>(t1 - t0).count();
    }
};

const char* Verdict(double ratio, double target) {
    if (target <= 0)
        return "";
    return ratio <= target ? "yes" : "NO";
}

// The machine the figures belong to: processor model, kernel, the compiler
// of this program (the library's, in the project's builds), and the kernel
// switches of the environment.
void PrintMachine() {
    std::string model = "unknown processor", kernel = "unknown kernel";
#if !defined(_WIN32)
    if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char text[256];
        while (std::fgets(text, sizeof text, f)) {
            const char* colon = std::strchr(text, ':');
            if (std::strncmp(text, "model name", 10) == 0 && colon) {
                model = colon + 2;
                model.erase(model.find_last_not_of("\n") + 1);
                break;
            }
        }
        std::fclose(f);
    }
    utsname u;
    if (uname(&u) == 0)
        kernel = std::string(u.sysname) + " " + u.release;
#endif
#if defined(__clang__)
    const char* compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
    const char* compiler = "GCC " __VERSION__;
#else
    const char* compiler = "unknown compiler";
#endif
    std::printf("machine: %s, %s, %s", model.c_str(), kernel.c_str(), compiler);
    for (const char* name : {"PMSCAN_NO_AVX2", "PMSCAN_NO_AVX512"})
        if (const char* v = std::getenv(name))
            std::printf(", %s=%s", name, v);
    std::printf("\n");
}

void Usage() {
    std::fprintf(stderr,
                 "usage: pmscan_scan_bench [--reps N] [--buffer-bytes N] [--filter TEXT]\n"
                 "  --reps N          timed scans per case, best kept (default 5; more for\n"
                 "                    small images, up to half a second)\n"
                 "  --buffer-bytes N  the caller's buffer, whole lines (default 1048576)\n"
                 "  --filter TEXT     only cases whose name contains TEXT (TEXT$: is TEXT)\n"
                 "  --digests         only the output and trace digests of each case, no\n"
                 "                    timing (to compare builds for other processors)\n");
}

} // namespace

int main(int argc, char** argv) {
    int reps = 5;
    uint32_t bufferBytes = 1u << 20;
    const char* filter = nullptr;
    bool digestsOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--buffer-bytes" && i + 1 < argc)
            bufferBytes = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--filter" && i + 1 < argc)
            filter = argv[++i];
        else if (a == "--digests")
            digestsOnly = true;
        else {
            Usage();
            return a == "--help" ? 0 : 2;
        }
    }

#if defined(_WIN32)
    // The settings file lies below the real Windows directory.
    const char* windows = std::getenv("WINDIR");
    if (!windows || !*windows) {
        std::fprintf(stderr, "WINDIR is not set\n");
        return 1;
    }
    g_windowsDir = windows;
    constexpr bool kWithLog = false; // no log object reaches the DLL
#else
    char dirTemplate[] = "/tmp/pmscan-bench-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    g_windowsDir = dirTemplate;
    setenv("PMSCAN_WINDOWS_DIR", dirTemplate, 1);
    constexpr bool kWithLog = true;
#endif
    if (!InstallHooks()) {
        std::fprintf(stderr, "cannot replace the library's platform calls\n");
        return 1;
    }

    struct Type {
        const char* name;
        int32_t pixelType;
        bool lineColour;
        double target[2]; // line distance 0, 2
    };
    // TrueColor as one line per image line always passes the line assembler
    // (with a delay of 0 without line distance) and is colour-corrected; as
    // three colour lines it is a plain interleave unless realigned.
    const Type types[] = {
        {"Mono2", PM_PIXEL_MONO2, false, {2.0, 2.0}},
        {"Mono16", PM_PIXEL_MONO16, false, {2.0, 2.0}},
        {"Mono256", PM_PIXEL_MONO256, false, {1.3, 1.3}},
        {"Color16", PM_PIXEL_COLOR16, false, {2.0, 2.0}},
        {"Color256", PM_PIXEL_COLOR256, false, {2.0, 2.0}},
        {"TrueColor/pixel", PM_PIXEL_TRUECOLOR, false, {2.5, 2.5}},
        {"TrueColor/lines", PM_PIXEL_TRUECOLOR, true, {1.3, 2.5}},
        {"Color4096", PM_PIXEL_COLOR4096, false, {2.0, 2.0}},
        {"SuperColor", PM_PIXEL_SUPERCOLOR, false, {1.3, 1.3}},
        {"Mono4096", PM_PIXEL_MONO4096, false, {0, 0}},
    };

    Session session(bufferBytes);
    if (digestsOnly)
        std::printf("%-24s %4s %3s %-16s %-16s\n", "case", "lay", "ld", "output digest",
                    "trace digest");
    if (!digestsOnly) {
        // A third of a second of copying first: the first case then runs on
        // a processor already at its working clock, like every later one.
        std::vector<uint8_t> from(32u << 20, 1), to(32u << 20);
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300)) {
            std::memcpy(to.data(), from.data(), from.size());
            asm volatile("" : : "r"(to.data()) : "memory");
        }
        std::printf(
            "pmscan scan benchmark: %d x %d pixels at %d dpi, caller buffer %u bytes, best of "
            "%d\n",
            kWidth, kHeight, kDpi, bufferBytes, reps);
        PrintMachine();
        std::printf("floor = memcpy of the scanner's blocks into a transfer buffer + memcpy of the "
                    "output bytes; ratio = scan time / floor time\n\n");
        std::printf("%-24s %4s %3s %9s %9s %9s %6s %6s %4s  %-16s %-7s %-16s\n", "case", "lay",
                    "ld", "out MB", "scan MB/s", "floor MB/s", "ratio", "target", "ok",
                    "output digest", "trace/ln", "trace digest");
    }

    struct LogRow {
        std::string name;
        double plain, logged;
    };
    std::vector<LogRow> logRows;
    int failures = 0;

    for (int ld : {0, 2}) {
        for (const Type& t : types) {
            for (int32_t layout : {0, 1}) {
                char name[64];
                std::snprintf(name, sizeof name, "%s", t.name);
                // A filter ending in '$' names one type exactly.
                if (filter) {
                    const std::size_t n = std::strlen(filter);
                    const bool exact = n && filter[n - 1] == '$';
                    if (exact ? std::strncmp(name, filter, n - 1) != 0 || name[n - 1] != '\0'
                              : !std::strstr(name, filter))
                        continue;
                }
                // The targets are for the shipped x86-64 library.
                const Case c{t.name, t.pixelType, t.lineColour,
                             layout, ld,          kWithLog ? t.target[ld ? 1 : 0] : 0};
                WriteSettings(c.lineColour);

                // Untimed: output digest (and the stream is built), then the
                // trace digest with a log that hashes every line.
                if (!session.Open(ld, LogKind::kNone)) {
                    std::printf("%-24s open failed (error %d)\n", name, PMGetScanError());
                    ++failures;
                    continue;
                }
                Session::Result check = session.Scan(c, true);
                if (!check.ok) {
                    std::printf("%-24s %4d %3d scan failed (error %d)\n", name, layout, ld,
                                PMGetScanError());
                    ++failures;
                    continue;
                }
                session.Open(ld, LogKind::kDigest);
                g_log.digest = Digest{};
                g_log.lines = 0;
                Session::Result traced = session.Scan(c, true);
                const uint64_t traceDigest = g_log.digest.h;
                const double tracePerLine = double(g_log.lines) / kHeight;
                if (!traced.ok || traced.digest != check.digest) {
                    std::printf("%-24s output differs with a log\n", name);
                    ++failures;
                }

                if (digestsOnly) {
                    std::printf("%-24s %4d %3d %016llx %016llx\n", name, layout, ld,
                                static_cast<unsigned long long>(check.digest),
                                static_cast<unsigned long long>(traceDigest));
                    continue;
                }
                const bool timeLog = kWithLog && t.pixelType == PM_PIXEL_TRUECOLOR;
                double best = 1e30, floor = 1e30, bestLogged = 1e30;
                // Quick cases get more rounds (kSettleSeconds in all), so
                // that their best is as settled as a slow one's.
                int rounds = reps;
                if (check.seconds > 0 && check.seconds * reps < kSettleSeconds)
                    rounds = std::min(2000, int(kSettleSeconds / check.seconds) + 1);
                for (int r = 0; r < rounds; ++r) {
                    floor = std::min(floor, session.Floor(check.stride, layout));
                    session.Open(ld, LogKind::kNone);
                    best = std::min(best, session.Scan(c, false).seconds);
                    if (timeLog) {
                        session.Open(ld, LogKind::kDiscard);
                        bestLogged = std::min(bestLogged, session.Scan(c, false).seconds);
                    }
                }
                const double mb = double(check.outputBytes) / 1e6;
                const double ratio = best / floor;
                const char* ok = Verdict(ratio, c.target);
                if (std::strcmp(ok, "NO") == 0)
                    ++failures;
                char target[16] = "-";
                if (c.target > 0)
                    std::snprintf(target, sizeof target, "%.1f", c.target);
                std::printf("%-24s %4d %3d %9.1f %9.0f %9.0f %6.2f %6s %4s  %016llx %7.1f "
                            "%016llx\n",
                            name, layout, ld, mb, mb / best, mb / floor, ratio, target, ok,
                            static_cast<unsigned long long>(check.digest), tracePerLine,
                            static_cast<unsigned long long>(traceDigest));
                std::fflush(stdout);
                if (timeLog) {
                    char row[80];
                    std::snprintf(row, sizeof row, "%s lay %d ld %d", t.name, layout, ld);
                    logRows.push_back({row, best, bestLogged});
                }
            }
        }
    }

    if (!logRows.empty()) {
        std::printf("\ntracing every call to a log that discards the text (target: at most 10 %% "
                    "slower)\n");
        std::printf("%-30s %12s %12s %8s %4s\n", "case", "no log MB/s", "log MB/s", "slower", "ok");
        const double mb = double(kWidth) * 3 * kHeight / 1e6; // stride of 3 x 5100 bytes
        for (const LogRow& r : logRows) {
            const double slower = r.logged / r.plain - 1.0;
            const bool ok = slower <= 0.10;
            if (!ok)
                ++failures;
            std::printf("%-30s %12.0f %12.0f %7.1f%% %4s\n", r.name.c_str(), mb / r.plain,
                        mb / r.logged, 100.0 * slower, ok ? "yes" : "NO");
        }
    }

    g_logKind = LogKind::kNone;
    PMCloseScanner();
    const std::string ini = g_windowsDir + "/Twain_32/LumoFBL/tarntwn32l.ini";
    std::remove(ini.c_str());
#if !defined(_WIN32)
    rmdir((g_windowsDir + "/Twain_32/LumoFBL").c_str());
    rmdir((g_windowsDir + "/Twain_32").c_str());
    rmdir(g_windowsDir.c_str());
#endif
    std::printf("\n%s\n", failures ? "some targets missed or cases failed" : "all targets held");
    return 0;
}
