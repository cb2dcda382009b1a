// C interface of the simulator: the device object and the socket server loop.
#include "pmscan_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "simulator.h"
#include "socket_device.h"

struct PMSim {
    PMDevice device; // first: the library hands this pointer back to us
    pmsim::Simulator* sim;
};

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kFail = int32_t(0x80004005u);
constexpr int32_t kNoInterface = int32_t(0x80004002u);

PMSim* FromDevice(PMDevice* self) {
    return reinterpret_cast<PMSim*>(self);
}

std::string HexHead(const uint8_t* p, size_t n);

// PMSCAN_SIM_TRACE set in the environment prints every transfer on stderr.
bool Tracing() {
    static const bool on = std::getenv("PMSCAN_SIM_TRACE") != nullptr;
    return on;
}

int32_t PMSCAN_CALL QueryInterface(PMDevice*, const void*, void** object) {
    if (object != nullptr)
        *object = nullptr;
    return kNoInterface;
}
// The simulator owns the object's lifetime (pmsim_destroy); counting is moot.
uint32_t PMSCAN_CALL AddRef(PMDevice*) {
    return 1;
}
uint32_t PMSCAN_CALL Release(PMDevice*) {
    return 1;
}

int32_t PMSCAN_CALL RawRead(PMDevice* self, void* buffer, uint32_t* count, void*) {
    if (count == nullptr)
        return kFail;
    if ((buffer == nullptr && *count > 0) ||
        !FromDevice(self)->sim->Read(static_cast<uint8_t*>(buffer), *count)) {
        if (Tracing())
            std::fprintf(stderr, "pmsim: read %u failed\n", *count);
        *count = 0;
        return kFail;
    }
    if (Tracing())
        std::fprintf(stderr, "pmsim: read %u: %s\n", *count,
                     HexHead(static_cast<uint8_t*>(buffer), *count).c_str());
    return kOk;
}

int32_t PMSCAN_CALL RawWrite(PMDevice* self, const void* buffer, uint32_t count, void*) {
    if (buffer == nullptr && count > 0)
        return kFail;
    if (Tracing())
        std::fprintf(stderr, "pmsim: write %u: %s\n", count,
                     HexHead(static_cast<const uint8_t*>(buffer), count).c_str());
    FromDevice(self)->sim->Write(static_cast<const uint8_t*>(buffer), count);
    return kOk;
}

const PMDeviceVtbl kVtbl = {
    QueryInterface, AddRef, Release, {}, RawRead, RawWrite,
};

void Copy(char* error, size_t size, const std::string& text) {
    if (error != nullptr && size > 0)
        std::snprintf(error, size, "%s", text.c_str());
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == ENOTSOCK)
            put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

std::string HexHead(const uint8_t* p, size_t n) {
    std::string s;
    char hex[4];
    for (size_t i = 0; i < n && i < 24; ++i) {
        std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", p[i]);
        s += hex;
    }
    if (n > 24)
        s += " ...";
    return s;
}

} // namespace

extern "C" {

PMSim* pmsim_create(const char* spec, char* error, size_t errorSize) {
    if (spec == nullptr) {
        Copy(error, errorSize, "no simulator spec");
        return nullptr;
    }
    auto* sim = new (std::nothrow) pmsim::Simulator;
    if (sim == nullptr) {
        Copy(error, errorSize, "out of memory");
        return nullptr;
    }
    std::string why;
    if (!sim->Configure(spec, &why)) {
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
    object->device.vtbl = &kVtbl;
    object->sim = sim;
    return object;
}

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

const char* pmsim_model_name(size_t index) {
    return index < pmsim::Models().size() ? pmsim::Models()[index].name : nullptr;
}

const char* pmsim_model_description(size_t index) {
    return index < pmsim::Models().size() ? pmsim::Models()[index].description : nullptr;
}

const char* pmsim_help_text(void) {
    return "Scanner spec: MODEL[,option=value...]\n"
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
           "  stall=K         stop answering after K image blocks\n"
           "  blocklines=N    at most N lines per image block (besides ESC d)\n"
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

void pmsim_reset_link(PMSim* sim) {
    if (sim != nullptr)
        sim->sim->ResetLink();
}

int pmsim_serve_fd(PMSim* sim, int fd, void (*trace)(void*, const char*), void* traceContext) {
    if (sim == nullptr)
        return -1;
    pmsim::Simulator& s = *sim->sim;
    std::vector<uint8_t> data;
    auto say = [&](const std::string& line) {
        if (trace != nullptr)
            trace(traceContext, line.c_str());
    };
    while (true) {
        uint8_t head[5];
        const ssize_t first = ::read(fd, head, 1);
        if (first == 0)
            return 0; // the client closed between requests: a clean end
        if (first < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (!ReadAll(fd, head + 1, 4))
            return -1;
        const uint32_t len = uint32_t(head[1]) | uint32_t(head[2]) << 8 | uint32_t(head[3]) << 16 |
                             uint32_t(head[4]) << 24;
        if (len > PMSOCK_MAX_TRANSFER || (head[0] != 'W' && head[0] != 'R')) {
            say("protocol error");
            return -1;
        }
        data.resize(len);
        if (head[0] == 'W') {
            if (!ReadAll(fd, data.data(), len))
                return -1;
            const bool answer = !s.Stalled();
            s.Write(data.data(), len);
            say("W " + HexHead(data.data(), len));
            // A stalled scanner answers nothing (the write that stalls it is
            // still answered); the client's timeout ends the transfer.
            if (answer) {
                const uint8_t reply[2] = {'w', 0};
                if (!WriteAll(fd, reply, 2))
                    return -1;
            }
            continue;
        }
        if (s.Stalled()) {
            say("R " + std::to_string(len) + " -> (stalled)");
            continue;
        }
        // Answer header and data in one write, so small answers go out as
        // one packet.
        data.resize(6 + size_t(len));
        const bool ok = s.Read(data.data() + 6, len);
        say("R " + std::to_string(len) + " -> " + (ok ? HexHead(data.data() + 6, len) : "failed"));
        const uint32_t n = ok ? len : 0;
        const uint8_t answer[6] = {'r',
                                   uint8_t(ok ? 0 : 1),
                                   uint8_t(n),
                                   uint8_t(n >> 8),
                                   uint8_t(n >> 16),
                                   uint8_t(n >> 24)};
        std::memcpy(data.data(), answer, 6);
        if (!WriteAll(fd, data.data(), 6 + size_t(n)))
            return -1;
    }
}

} // extern "C"
