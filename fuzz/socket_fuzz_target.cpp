// libFuzzer target for the socket device object's framing: the input plays
// the server. Its first bytes choose the transfers the library would make
// (reads and writes of some sizes); the rest is every byte the server
// answers, after which it closes. The device must keep within the caller's
// buffers, never report more than was asked for, and fail for good once the
// stream broke, without waiting (the answers are all there, or the stream
// has ended; the requests are read as they come).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "socket_device.h"

namespace {

constexpr size_t kOps = 8;

#define SOCKFUZZ_REQUIRE(condition)                                                                \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "pmscan_fuzz_socket: broken: %s\n", #condition);                  \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kOps)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    // Room for the largest request, so that no send waits for the reader.
    const int room = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    // The server's whole answer, then its end of the stream.
    const uint8_t* answer = data + kOps;
    size_t left = size - kOps;
    while (left > 0) {
        const ssize_t put = write(fds[1], answer, left);
        if (put <= 0)
            break;
        answer += put;
        left -= size_t(put);
    }
    shutdown(fds[1], SHUT_WR);

    PMSocketDevice* socket = pmsock_from_fd(fds[0]);
    if (!socket) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    pmsock_set_timeout(socket, 200);
    PMDevice* device = pmsock_device(socket);
    bool broken = false;
    for (size_t i = 0; i < kOps; ++i) {
        // Bit 7: a write; the rest: the size, in steps that reach past small
        // frames and up to a few blocks.
        const bool write = data[i] & 0x80;
        const uint32_t count = uint32_t(data[i] & 0x7F) * 97;
        std::vector<uint8_t> buffer(count ? count : 1, 0xA5);
        int32_t result;
        if (write) {
            result = device->vtbl->RawWriteData(device, buffer.data(), count, nullptr);
        } else {
            uint32_t got = count;
            result = device->vtbl->RawReadData(device, buffer.data(), &got, nullptr);
            if (result >= 0)
                SOCKFUZZ_REQUIRE(got <= count);
        }
        if (broken)
            SOCKFUZZ_REQUIRE(result < 0); // once broken, every transfer fails
        // The server side reads the requests, so the client never waits for
        // room in the socket.
        uint8_t sink[4096];
        while (recv(fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        if (!pmsock_connected(socket))
            broken = true;
    }
    pmsock_close(socket);
    close(fds[1]);
    return 0;
}
