// Time limits of the device objects: connecting to a server that never
// accepts, peers that trickle bytes just inside the per-transfer timeout,
// and the USB transfer loop's overall deadline. Clocks are the tests' own
// wherever the device object measures time; only a connect's wait happens in
// the kernel, so those tests wait for real, for tens of milliseconds.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pmscan_hostdevices.h"
#include "socket_device.h"
#include "transfer_limit.h"
#include "usb_transport.h"

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// A listening socket whose backlog is full: it never accepts, and further
// connections wait in the kernel.
class FullServer {
public:
    // A Unix socket in a fresh directory.
    static void Unix(FullServer* server) {
        char dir[] = "/tmp/pmscan-full-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        server->dir_ = dir;
        server->path_ = server->dir_ + "/s";
        server->listener_.fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, server->path_.c_str());
        ASSERT_EQ(::bind(server->listener_.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(server->listener_.fd, 0), 0);
        server->address_ = "unix:" + server->path_;
        // Unix connects fail with EAGAIN at once when non-blocking and full.
        for (int i = 0; i < 64; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            if (rc != 0 && errno == EAGAIN) {
                ::close(fd);
                return;
            }
            server->fillers_.push_back(fd);
        }
        FAIL() << "the backlog never filled";
    }
    // Loopback TCP on an ephemeral port.
    static void Tcp(FullServer* server) {
        server->listener_.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(server->listener_.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(server->listener_.fd, 0), 0);
        socklen_t size = sizeof addr;
        ASSERT_EQ(::getsockname(server->listener_.fd, reinterpret_cast<sockaddr*>(&addr), &size),
                  0);
        server->address_ = "tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        // Once the accept queue is full the kernel drops further handshakes;
        // a few connections more than the queue holds make sure of it.
        for (int i = 0; i < 4; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            server->fillers_.push_back(fd);
        }
    }
    ~FullServer() {
        for (int fd : fillers_)
            ::close(fd);
        if (!path_.empty()) {
            ::unlink(path_.c_str());
            ::rmdir(dir_.c_str());
        }
    }
    const std::string& address() const { return address_; }

private:
    Fd listener_;
    std::vector<int> fillers_;
    std::string dir_, path_, address_;
};

TEST(ConnectLimit, AServerThatNeverAcceptsFailsTheConnectWithinTheTimeout) {
    for (void (*make)(FullServer*) : {FullServer::Unix, FullServer::Tcp}) {
        FullServer server;
        make(&server);
        if (::testing::Test::HasFatalFailure())
            return;
        char error[256] = "";
        EXPECT_EQ(pmsock_connect_within(server.address().c_str(), 30, error, sizeof error), nullptr)
            << server.address();
        EXPECT_NE(std::string(error).find("no connection within 30 ms"), std::string::npos)
            << error;

        // The host device takes the limit from PMSCAN_TIMEOUT.
        setenv("PMSCAN_TIMEOUT", "30", 1);
        PMHostDevice* device = nullptr;
        EXPECT_EQ(pmhost_open(server.address().c_str(), &device, error, sizeof error),
                  PMHOST_NOT_FOUND);
        EXPECT_NE(std::string(error).find("within 30 ms"), std::string::npos) << error;
        unsetenv("PMSCAN_TIMEOUT");
    }
    char error[128] = "";
    EXPECT_EQ(pmsock_connect_within("unix:/nonexistent", 0, error, sizeof error), nullptr);
    EXPECT_NE(std::string(error).find("at least 1 ms"), std::string::npos) << error;
}

// The device object's clock: each reading costs `step` ms and lets the peer
// put one more byte of its answer on the wire, so every poll finds exactly
// one byte and the read's progress is entirely in the test's hands.
struct DrippingPeer {
    int peer = -1;
    std::vector<uint8_t> answer;
    std::size_t sent = 0;
    uint64_t now = 1000;
    uint64_t step = 0;
    int readings = 0;

    static uint64_t Clock(void* context) {
        auto* p = static_cast<DrippingPeer*>(context);
        ++p->readings;
        p->now += p->step;
        if (p->sent < p->answer.size()) {
            EXPECT_EQ(::send(p->peer, &p->answer[p->sent], 1, MSG_NOSIGNAL), 1);
            ++p->sent;
        }
        return p->now;
    }
};

std::vector<uint8_t> ReadAnswer(uint32_t n) {
    std::vector<uint8_t> a = {
        'r', 0, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    for (uint32_t i = 0; i < n; ++i)
        a.push_back(uint8_t(i));
    return a;
}

TEST(SocketDeadline, APeerDrippingJustInsideTheTimeoutFailsTheWholeRead) {
    const struct {
        uint64_t step;
        bool succeeds;
    } cases[] = {{1, true}, {190, false}};
    for (const auto& c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        Fd peer(pair[1]);
        PMSocketDevice* socket = pmsock_from_fd(pair[0]);
        ASSERT_NE(socket, nullptr);
        ASSERT_EQ(pmsock_set_timeout(socket, 200), 1);
        DrippingPeer drip;
        drip.peer = peer.fd;
        drip.answer = ReadAnswer(40);
        drip.step = c.step;
        // The timeout the device tells first is answered at once.
        ASSERT_EQ(::send(peer.fd, "t", 2, MSG_NOSIGNAL), 2);
        pmsock_set_clock(socket, DrippingPeer::Clock, &drip);

        PMDevice* device = pmsock_device(socket);
        uint8_t buffer[40];
        uint32_t count = sizeof buffer;
        const uint64_t start = drip.now;
        int32_t rc = device->vtbl->RawReadData(device, buffer, &count, nullptr);
        if (c.succeeds) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(count, 40u);
            EXPECT_EQ(buffer[39], 39);
        } else {
            EXPECT_LT(rc, 0);
            EXPECT_EQ(pmsock_connected(socket), 0) << "the stream is out of step now";
            // 46 bytes at 190 ms each would be 8.7 s; the limit for 40 bytes is
            // the 200 ms timeout and 1 ms for the bytes (after the timeout's
            // own exchange), the server's wait of one more timeout, counted
            // from the first reading of the clock, missed by a step at most.
            EXPECT_LE(drip.now - start, pm_transfer_limit_ms(200, 7) +
                                            pm_transfer_limit_ms(200, 5 + 6 + 40) + 200 +
                                            2 * c.step);
            EXPECT_LT(drip.sent, drip.answer.size());
        }
        pmsock_close(socket);
    }
    EXPECT_EQ(pm_transfer_limit_ms(200, 40), 201u);
    EXPECT_EQ(pm_transfer_limit_ms(30000, 1u << 20), 30000u + 16000u)
        << "a large block keeps the time it needs at the floor rate";
}

TEST(SocketDeadline, ZeroIsNoTimeout) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Fd peer(pair[1]);
    PMSocketDevice* socket = pmsock_from_fd(pair[0]);
    EXPECT_EQ(pmsock_set_timeout(socket, 0), 0);
    EXPECT_EQ(pmsock_set_timeout(socket, 5), 1);
    pmsock_close(socket);
}

// A USB pipe that hands out one byte per transfer, each after `cost` ms of
// the test's clock, and times out after the timeout it was given when the
// cost exceeds it, as libusb does.
struct DrippingPipe {
    uint64_t now = 0;
    uint64_t cost = 0;
    std::vector<unsigned> timeouts;

    static uint64_t Clock(void* context) { return static_cast<DrippingPipe*>(context)->now; }
    static int Transfer(void* context, uint8_t endpoint, uint8_t* data, int length,
                        int* transferred, unsigned timeoutMs) {
        auto* pipe = static_cast<DrippingPipe*>(context);
        pipe->timeouts.push_back(timeoutMs);
        *transferred = 0;
        if (pipe->cost > timeoutMs) {
            pipe->now += timeoutMs;
            return LIBUSB_ERROR_TIMEOUT;
        }
        pipe->now += pipe->cost;
        if (endpoint & LIBUSB_ENDPOINT_IN)
            data[0] = 0x5A;
        (void)length;
        *transferred = 1;
        return LIBUSB_SUCCESS;
    }
};

TEST(UsbDeadline, OneByteJustInsideTheTimeoutEndsTheWriteAndIsAShortRead) {
    pmhost::BulkEndpoints endpoints;
    endpoints.in = 0x81;
    endpoints.out = 0x02;
    endpoints.inPacketSize = 512;
    for (bool reading : {true, false}) {
        DrippingPipe pipe;
        pipe.cost = 190;
        pmhost::UsbDevice* usb =
            pmhost::UsbCreateWithTransfer(endpoints, DrippingPipe::Transfer, &pipe);
        ASSERT_NE(usb, nullptr);
        pmhost::UsbSetClock(usb, DrippingPipe::Clock, &pipe);
        ASSERT_TRUE(pmhost::UsbSetTimeout(usb, 200));
        EXPECT_FALSE(pmhost::UsbSetTimeout(usb, 0)) << "0 would be libusb's 'for ever'";
        PMDevice* device = pmhost::UsbPMDevice(usb);
        uint8_t buffer[40] = {};
        uint32_t count = sizeof buffer;
        if (reading) {
            // A transfer that brings one byte of a packet's room ended what
            // the scanner sent: the read returns it at once.
            EXPECT_EQ(device->vtbl->RawReadData(device, buffer, &count, nullptr), 0);
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(pipe.timeouts, std::vector<unsigned>{200u});
            pmhost::UsbClose(usb);
            continue;
        }
        int32_t rc = device->vtbl->RawWriteData(device, buffer, 40, nullptr);
        EXPECT_EQ(uint32_t(rc), 0x80070079u) << "write";
        EXPECT_LE(pipe.now, pm_transfer_limit_ms(200, 40));
        ASSERT_EQ(pipe.timeouts.size(), 2u) << "one byte, then the rest of the deadline";
        EXPECT_EQ(pipe.timeouts[0], 200u);
        EXPECT_EQ(pipe.timeouts[1], 11u);
        char text[160];
        EXPECT_EQ(pmhost::UsbLastError(usb, text, sizeof text), PMHOST_TIMEOUT);
        pmhost::UsbClose(usb);
    }
}

TEST(UsbDeadline, ABlockAtAFairRateHasTheTimeItNeeds) {
    // 64 KiB in 512-byte packets, 4 ms each: 512 ms, beyond the timeout of
    // 200 ms but inside the limit its size gives (1.2 s).
    struct Pipe {
        uint64_t now = 0;
        static uint64_t Clock(void* c) { return static_cast<Pipe*>(c)->now; }
        static int Transfer(void* c, uint8_t, uint8_t* data, int length, int* transferred,
                            unsigned timeoutMs) {
            // libusb fills a request of whole packets before it returns;
            // each packet takes 4 ms.
            EXPECT_GE(timeoutMs, 1u);
            static_cast<Pipe*>(c)->now += 4 * uint64_t((length + 511) / 512);
            std::memset(data, 0x33, std::size_t(length));
            *transferred = length;
            return LIBUSB_SUCCESS;
        }
    } pipe;
    pmhost::BulkEndpoints endpoints;
    endpoints.in = 0x81;
    endpoints.out = 0x02;
    endpoints.inPacketSize = 512;
    pmhost::UsbDevice* usb = pmhost::UsbCreateWithTransfer(endpoints, Pipe::Transfer, &pipe);
    pmhost::UsbSetClock(usb, Pipe::Clock, &pipe);
    pmhost::UsbSetTimeout(usb, 200);
    PMDevice* device = pmhost::UsbPMDevice(usb);
    std::vector<uint8_t> block(65536);
    uint32_t count = uint32_t(block.size());
    EXPECT_EQ(device->vtbl->RawReadData(device, block.data(), &count, nullptr), 0);
    EXPECT_EQ(count, block.size());
    EXPECT_EQ(pipe.now, 512u);
    pmhost::UsbClose(usb);
}

} // namespace
