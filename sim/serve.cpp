// The socket server loop of pmscan-sim: one client's framed requests served
// from a simulator, through its device object.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "pmscan_sim.h"
#include "simulator.h"
#include "socket_device.h"

namespace {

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

} // namespace

extern "C" {

int pmsim_serve_fd(PMSim* sim, int fd, void (*trace)(void*, const char*), void* traceContext) {
    if (sim == nullptr)
        return -1;
    PMDevice* device = pmsim_device(sim);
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
            const bool answer = !pmsim_stalled(sim);
            device->vtbl->RawWriteData(device, data.data(), len, nullptr);
            say("W " + pmsim::HexHead(data.data(), len));
            // A stalled scanner answers nothing (the write that stalls it is
            // still answered); the client's timeout ends the transfer.
            if (answer) {
                const uint8_t reply[2] = {'w', 0};
                if (!WriteAll(fd, reply, 2))
                    return -1;
            }
            continue;
        }
        if (pmsim_stalled(sim)) {
            say("R " + std::to_string(len) + " -> (stalled)");
            continue;
        }
        // Answer header and data in one write, so small answers go out as
        // one packet.
        data.resize(6 + size_t(len));
        uint32_t count = len;
        const bool ok = device->vtbl->RawReadData(device, data.data() + 6, &count, nullptr) >= 0;
        say("R " + std::to_string(len) + " -> " +
            (ok ? pmsim::HexHead(data.data() + 6, len) : "failed"));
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
