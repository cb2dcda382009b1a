// Client side of the socket protocol in socket_device.h.
#include "socket_device.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "pmscan_com.h"
#include "transfer_limit.h"

// Carries a device object's raw reads and writes to a server over a Unix or TCP stream socket, one
// request and one answer at a time. The connect functions produce a socket, pmsock_from_fd wraps
// it, and the library then calls RawRead and RawWrite through the vtable. Both first pass a
// changed timeout on with TellTimeout, then move bytes with SendAll and RecvAll, which wait in
// Wait against one deadline per exchange. An exchange cut short, or answered out of form, sets
// `broken`; it is not cleared again, so later transfers fail at once and the host has to connect
// anew.
struct PMSocketDevice {
    PMDevice device; // first: the library hands this pointer back to us
    int fd;
    uint32_t timeoutMs;
    bool timeoutTold; // the server knows timeoutMs
    bool broken;
    uint64_t (*clock)(void* context); // monotonic milliseconds
    void* clockContext;
    int (*interrupted)(void* context); // asked between waits of at most kSliceMs
    void* interruptContext;
};

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kFail = PMCOM_E_FAIL;

uint64_t SteadyMs(void*) {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The cast holds only while `device` is the first member of PMSocketDevice, so that both share one
// address.
PMSocketDevice* FromDevice(PMDevice* self) {
    return reinterpret_cast<PMSocketDevice*>(self);
}

uint64_t Now(const PMSocketDevice* d) {
    return d->clock(d->clockContext);
}

// Milliseconds left before `deadline`; 0 once it has passed.
int RemainingMs(const PMSocketDevice* d, uint64_t deadline) {
    // The clock is read once, so the comparison and the subtraction agree and the unsigned
    // difference cannot wrap.
    const uint64_t now = Now(d);
    if (now >= deadline)
        return 0;
    const uint64_t left = deadline - now;
    // poll() takes an int, and a negative value would mean waiting forever, so longer spans are
    // capped; Wait loops and asks for the rest.
    return left > uint64_t(INT32_MAX) ? INT32_MAX : int(left);
}

// The deadline of one whole read or write moving `size` bytes.
uint64_t Deadline(const PMSocketDevice* d, uint64_t size) {
    // A point in time on the device's own clock, so it may be compared only with Now() of the same
    // device.
    return Now(d) + pm_transfer_limit_ms(d->timeoutMs, size);
}

// How long one wait lasts at most when the host can interrupt transfers:
// an interrupt is seen this soon even when the signal went to another thread.
constexpr int kSliceMs = 100;

// Waits for `events` on the socket, never past the deadline: 1 ready, 0
// the deadline passed, -1 an error or the host's interrupt.
int Wait(PMSocketDevice* d, short events, uint64_t deadline) {
    for (;;) {
        // Recomputed each round, so slices and signals use up the same budget instead of
        // restarting it. Being checked before poll(), a passed deadline fails even if the socket
        // is ready.
        const int left = RemainingMs(d, deadline);
        if (left == 0)
            return 0;
        // With an interrupt function and 250 ms left, the waits are 100, 100 and 50 ms; without
        // one, a single poll covers all 250.
        const int slice = d->interrupted && left > kSliceMs ? kSliceMs : left;
        pollfd pfd = {d->fd, events, 0};
        const int ready = ::poll(&pfd, 1, slice);
        // Errors and hang-ups count as ready too; the send or recv that follows reports them.
        if (ready > 0)
            return 1;
        if (ready < 0 && errno != EINTR)
            return -1;
        // Asked after a slice ran out or a signal ended the poll, not when the socket is ready, so
        // data that keeps flowing is not interrupted here.
        if (d->interrupted && d->interrupted(d->interruptContext))
            return -1;
    }
}

// Both loops wait with poll() for the socket, never past the deadline; a
// passed deadline fails even when the peer keeps sending.
bool SendAll(PMSocketDevice* d, const uint8_t* p, size_t n, uint64_t deadline) {
    while (n > 0) {
        if (Wait(d, POLLOUT, deadline) <= 0)
            return false;
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the host process. MSG_DONTWAIT keeps the call from blocking beyond the deadline on a
        // blocking socket.
        const ssize_t put = ::send(d->fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        // Readiness from poll() is only a hint; if nothing could be moved after all, go back to
        // waiting.
        if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

// Succeeds only with all `n` bytes; with n = 0 it returns true without touching the socket or the
// deadline.
bool RecvAll(PMSocketDevice* d, uint8_t* p, size_t n, uint64_t deadline) {
    while (n > 0) {
        if (Wait(d, POLLIN, deadline) <= 0)
            return false;
        const ssize_t got = ::recv(d->fd, p, n, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // Zero means the peer closed its side, which in the middle of an answer is a failure.
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

// Five bytes: the operation, then a 32-bit value, low byte first. A timeout of 30000 (0x7530) goes
// out as 'T' 30 75 00 00. For 'T' the value is the timeout itself, not a length of bytes that
// follow.
void Header(uint8_t* h, uint8_t op, uint32_t len) {
    h[0] = op;
    h[1] = uint8_t(len);
    h[2] = uint8_t(len >> 8);
    h[3] = uint8_t(len >> 16);
    h[4] = uint8_t(len >> 24);
}

int32_t Broken(PMSocketDevice* d) {
    // The answer stream is out of step now; nothing later can be trusted.
    d->broken = true;
    return kFail;
}

// Tells the server the per-transfer timeout its reads wait out, once per
// change.
bool TellTimeout(PMSocketDevice* d) {
    // pmsock_set_timeout clears this flag when the value changes, so the extra round trip comes
    // only before the next transfer.
    if (d->timeoutTold)
        return true;
    const uint64_t deadline = Deadline(d, 5 + 2);
    uint8_t h[5];
    Header(h, 'T', d->timeoutMs);
    // `h` is reused for the two-byte answer. A refusal also returns false, and both callers then
    // mark the connection broken.
    if (!SendAll(d, h, 5, deadline) || !RecvAll(d, h, 2, deadline) || h[0] != 't' || h[1] != 0)
        return false;
    d->timeoutTold = true;
    return true;
}

int32_t PMSCAN_CALL RawRead(PMDevice* self, void* buffer, uint32_t* count, void*) {
    PMSocketDevice* d = FromDevice(self);
    if (count == nullptr)
        return kFail;
    // `count` is the wanted size on entry and the received size on return; clearing it here makes
    // every later failure report 0 bytes.
    const uint32_t want = *count;
    *count = 0;
    // Refused before anything is sent, so a bad argument leaves the connection usable.
    if (d->broken || want > PMSOCK_MAX_TRANSFER || (buffer == nullptr && want > 0))
        return kFail;
    if (!TellTimeout(d))
        return Broken(d);
    // The server may wait out the timeout before it answers.
    const uint64_t deadline = Deadline(d, 5 + 6 + uint64_t(want)) + d->timeoutMs;
    uint8_t h[6];
    Header(h, 'R', want);
    if (!SendAll(d, h, 5, deadline) || !RecvAll(d, h, 6, deadline) || h[0] != 'r')
        return Broken(d);
    // The answer is a tag, a status and a 32-bit length, low byte first, then that many data
    // bytes.
    const uint32_t n =
        uint32_t(h[2]) | uint32_t(h[3]) << 8 | uint32_t(h[4]) << 16 | uint32_t(h[5]) << 24;
    // A failed read with no data leaves the stream in step, so only this call fails. A failure
    // that announces data breaks the form, and its bytes would be taken for the next answer.
    if (h[1] != 0) {
        if (n != 0)
            return Broken(d);
        return kFail;
    }
    // The length comes from the peer, so it is checked against `want` before anything goes into
    // the caller's buffer. A smaller `n` is a normal short read.
    if (n > want || !RecvAll(d, static_cast<uint8_t*>(buffer), n, deadline))
        return Broken(d);
    *count = n;
    return kOk;
}

int32_t PMSCAN_CALL RawWrite(PMDevice* self, const void* buffer, uint32_t count, void*) {
    PMSocketDevice* d = FromDevice(self);
    if (d->broken || count > PMSOCK_MAX_TRANSFER || (buffer == nullptr && count > 0))
        return kFail;
    if (!TellTimeout(d))
        return Broken(d);
    const uint64_t deadline = Deadline(d, 5 + 2 + uint64_t(count));
    uint8_t h[5];
    Header(h, 'W', count);
    // Header and data go out in full before the answer is awaited, all under one deadline.
    if (!SendAll(d, h, 5, deadline) ||
        !SendAll(d, static_cast<const uint8_t*>(buffer), count, deadline) ||
        !RecvAll(d, h, 2, deadline) || h[0] != 'w')
        return Broken(d);
    // A nonzero status is a complete answer, so the write fails but the connection stays in use.
    return h[1] == 0 ? kOk : kFail;
}

// The owner closes the object (pmsock_close).
const PMDeviceVtbl kVtbl = {
    pmcom_device_no_interface,
    pmcom_device_owned_ref,
    pmcom_device_owned_ref,
    {},
    RawRead,
    RawWrite,
};

void Copy(char* error, size_t size, const std::string& text) {
    if (error != nullptr && size > 0)
        std::snprintf(error, size, "%s", text.c_str());
}

std::string LimitText(uint32_t timeoutMs) {
    return "no connection within " + std::to_string(timeoutMs) +
           " ms (the server is busy or not accepting)";
}

// A Unix socket's connect waits while the server's backlog is full; the send
// timeout is what bounds that wait (it then fails with EAGAIN).
int ConnectUnix(const std::string& path, uint32_t timeoutMs, std::string* why) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path has a fixed size and must also hold the terminating zero that the copy below
    // includes.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *why = "bad socket path \"" + path + "\"";
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval limit = {time_t(timeoutMs / 1000), suseconds_t(timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, because building the message and closing the socket may change errno.
        const int error = errno;
        *why = "connect " + path + ": " +
               (error == EAGAIN || error == EINPROGRESS ? LimitText(timeoutMs)
                                                        : std::string(std::strerror(error)));
        ::close(fd);
        return -1;
    }
    // A zero timeout means no limit; from here on, transfers are bounded by Wait.
    limit = {0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

// Connects a non-blocking socket and waits for the handshake at most until
// `deadline` (steady milliseconds); 0 on success, else an errno value.
int ConnectBefore(int fd, const sockaddr* address, socklen_t length, uint64_t deadline) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    int error = 0;
    if (::connect(fd, address, length) != 0) {
        error = errno;
        // An interrupted connect goes on in the background just like one in progress, so both are
        // awaited with poll() rather than by calling connect again.
        while (error == EINPROGRESS || error == EINTR) {
            const uint64_t now = SteadyMs(nullptr);
            if (now >= deadline) {
                error = ETIMEDOUT;
                break;
            }
            pollfd pfd = {fd, POLLOUT, 0};
            const int ready = ::poll(&pfd, 1, int(deadline - now));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                error = ready == 0 ? ETIMEDOUT : errno;
                break;
            }
            // Writable only means the attempt has ended; SO_ERROR tells how, with 0 for connected.
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
            break;
        }
    }
    // The original flags come back only on success; after a failure the caller closes the socket.
    if (error == 0 && ::fcntl(fd, F_SETFL, flags) != 0)
        error = errno;
    return error;
}

int ConnectTcp(const std::string& hostPort, uint32_t timeoutMs, std::string* why) {
    // The last colon splits host and port, so "[::1]:6000" gives "[::1]" and "6000"; the brackets
    // are then removed, as getaddrinfo expects a bare address.
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size()) {
        *why = "expected tcp:HOST:PORT";
        return -1;
    }
    std::string host = hostPort.substr(0, colon);
    const std::string port = hostPort.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        *why = host + ":" + port + ": " + ::gai_strerror(rc);
        return -1;
    }
    // One limit for all the addresses a name has.
    const uint64_t deadline = SteadyMs(nullptr) + timeoutMs;
    int fd = -1;
    std::string last = "no address";
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        // Addresses are tried in the resolver's order until one connects; `last` keeps the latest
        // connect error for the message.
        const int error = ConnectBefore(fd, a->ai_addr, a->ai_addrlen, deadline);
        if (error == 0)
            break;
        last = error == ETIMEDOUT ? LimitText(timeoutMs) : std::strerror(error);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(list);
    if (fd < 0) {
        *why = "connect " + hostPort + ": " + last;
        return -1;
    }
    // Requests are small and each waits for its answer, so Nagle's algorithm could hold back the
    // data sent after a header.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace

extern "C" {

// Takes ownership of `fd`: it is closed here if allocation fails, otherwise by pmsock_close.
PMSocketDevice* pmsock_from_fd(int fd) {
    if (fd < 0)
        return nullptr;
    auto* d = new (std::nothrow) PMSocketDevice;
    if (d == nullptr) {
        ::close(fd);
        return nullptr;
    }
    d->device.vtbl = &kVtbl;
    d->fd = fd;
    d->timeoutMs = PMSOCK_DEFAULT_TIMEOUT_MS;
    d->timeoutTold = false;
    d->broken = false;
    d->clock = SteadyMs;
    d->clockContext = nullptr;
    d->interrupted = nullptr;
    d->interruptContext = nullptr;
    return d;
}

PMSocketDevice* pmsock_connect(const char* address, char* error, size_t errorSize) {
    return pmsock_connect_within(address, PMSOCK_DEFAULT_TIMEOUT_MS, error, errorSize);
}

// The limit serves twice: it bounds the connection attempt and then becomes the device's transfer
// timeout. On failure the reason goes to `error`, cut to fit.
PMSocketDevice* pmsock_connect_within(const char* address, uint32_t timeoutMs, char* error,
                                      size_t errorSize) {
    const std::string a = address ? address : "";
    std::string why;
    int fd = -1;
    if (timeoutMs == 0)
        why = "a connection time limit is at least 1 ms";
    else if (a.rfind("unix:", 0) == 0)
        fd = ConnectUnix(a.substr(5), timeoutMs, &why);
    else if (a.rfind("tcp:", 0) == 0)
        fd = ConnectTcp(a.substr(4), timeoutMs, &why);
    else
        why = "address \"" + a + "\" is neither unix:PATH nor tcp:HOST:PORT";
    if (fd < 0) {
        Copy(error, errorSize, why);
        return nullptr;
    }
    PMSocketDevice* d = pmsock_from_fd(fd);
    if (d == nullptr)
        Copy(error, errorSize, "out of memory");
    else
        pmsock_set_timeout(d, timeoutMs);
    return d;
}

// Returns 0 and changes nothing for a null device or a zero timeout. The server hears of a new
// value with the next transfer, not here.
int pmsock_set_timeout(PMSocketDevice* device, uint32_t milliseconds) {
    if (device == nullptr || milliseconds == 0)
        return 0;
    if (device->timeoutMs != milliseconds)
        device->timeoutTold = false;
    device->timeoutMs = milliseconds;
    return 1;
}

void pmsock_set_interrupt(PMSocketDevice* device, int (*interrupted)(void* context),
                          void* context) {
    if (!device)
        return;
    device->interrupted = interrupted;
    device->interruptContext = context;
}

void pmsock_set_clock(PMSocketDevice* device, uint64_t (*now)(void* context), void* context) {
    if (device == nullptr)
        return;
    // A null function restores the steady clock. Connecting always uses the steady clock, since no
    // device exists yet.
    device->clock = now ? now : SteadyMs;
    device->clockContext = now ? context : nullptr;
}

// The result points into the socket object, so it is valid only until pmsock_close.
PMDevice* pmsock_device(PMSocketDevice* device) {
    return device ? &device->device : nullptr;
}

// Reports the flag without probing the socket: a peer that has gone away shows only after a
// transfer has failed.
int pmsock_connected(const PMSocketDevice* device) {
    return device && !device->broken ? 1 : 0;
}

void pmsock_close(PMSocketDevice* device) {
    if (device == nullptr)
        return;
    if (device->fd >= 0)
        ::close(device->fd);
    delete device;
}

} // extern "C"
