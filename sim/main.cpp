// pmscan-sim: serves the simulated scanner over a Unix socket or loopback TCP,
// one client at a time, with the protocol of socket_device.h.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "pmscan_sim.h"
#include "socket_device.h"

namespace {

// Set by the signal handler and read by the accept loop and by SleepMs, so a signal ends both. A
// handler may portably write to a static object of this type.
volatile std::sig_atomic_t gStop = 0;

// Only sets the flag. Closing the listener, removing the socket file and closing the recording are
// left to the end of main, because a handler may call few functions.
void OnSignal(int) {
    gStop = 1;
}

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: pmscan-sim (--unix PATH | --tcp [HOST:]PORT) [--once] [--trace] "
                 "[--fresh] [--count-waits] [--hold-after N] [--record FILE] MODEL[,OPT=VAL...]\n"
                 "       pmscan-sim (--unix PATH | --tcp [HOST:]PORT) [--once] --replay FILE "
                 "[--rate MB/S]\n"
                 "\n"
                 "Serves one simulated scanner to one client at a time. The scanner keeps all\n"
                 "its state between clients, as a real one that never learns its host died:\n"
                 "unread block bytes, a block awaiting its reply, a half-received parameter,\n"
                 "settings, warm-up and paper.\n"
                 "\n"
                 "  --unix PATH       listen on a Unix socket (the file is replaced)\n"
                 "  --tcp [HOST:]PORT listen on loopback TCP (HOST 127.0.0.1, localhost or ::1;\n"
                 "                    PORT 0 picks a free port)\n"
                 "  --once            exit when the first client disconnects\n"
                 "  --trace           print every transfer on standard error\n"
                 "  --fresh           each client finds a fresh link: no unread answers, no\n"
                 "                    half-received command, no running scan\n"
                 "  --count-waits     a read with nothing pending fails at once instead of\n"
                 "                    waiting out the client's timeout (the wait is traced)\n"
                 "  --hold-after N    the first client's transfers stop being answered after\n"
                 "                    its N-th read or write (\"holding after N transfers\" on\n"
                 "                    standard error); the scanner stays where it was left\n"
                 "  --record FILE     also write every transfer to FILE (a session to replay)\n"
                 "  --replay FILE     answer a client that repeats the session recorded in FILE,\n"
                 "                    without a simulator (for measuring clients)\n"
                 "  --rate MB/S       with --replay: deliver the scanner's bytes at this link\n"
                 "                    rate (default: as fast as the client reads)\n"
                 "  --help            this text\n"
                 "\n"
                 "Once listening, prints \"listening on unix:PATH\" or \"listening on\n"
                 "tcp:HOST:PORT\" on standard output (the address as a client gives it).\n"
                 "\n"
                 "Client protocol (client device: sim/socket_device.h): requests\n"
                 "'T' MS32 (the client's per-transfer timeout; answer 't' 0), 'W' LEN32 DATA\n"
                 "(answer 'w' RESULT) and 'R' LEN32 (answer 'r' RESULT N32 DATA): a read\n"
                 "answers what is pending, at most LEN32 bytes; with nothing pending it waits\n"
                 "out the client's timeout and answers RESULT 1, N 0.\n"
                 "\n%s",
                 pmsim_help_text());
}

// A read of nothing takes as long as the client's timeout, as on the hardware.
void SleepMs(void*, uint32_t ms) {
    // Whole seconds and the rest are split because tv_nsec must stay below one billion: 2500 ms
    // becomes 2 s and 500000000 ns.
    timespec t = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep stores the time still left in t, so the next
    // round sleeps only the remainder. Once gStop is set the loop gives up, so a long client
    // timeout does not delay shutdown.
    while (nanosleep(&t, &t) != 0 && errno == EINTR && !gStop) {
    }
}

void Trace(void*, const char* line) {
    std::fprintf(stderr, "pmscan-sim: %s\n", line);
}

// The hold's own line always; the other transfers with --trace (a non-null
// context).
void Announce(void* tracing, const char* line) {
    if (tracing || std::strncmp(line, "holding", 7) == 0)
        Trace(nullptr, line);
}

int ListenUnix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Checked before the copy below, which writes size() + 1 bytes: a path exactly as long as
    // sun_path would leave no room for the terminating NUL.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "pmscan-sim: bad socket path\n");
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ::unlink(path.c_str());
    // bind() fails if the path already exists, even when no process listens on it any more, hence
    // the unlink just before. With a backlog of 1, another client can queue while one is being
    // served.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        // The message is printed before close(), which could overwrite errno.
        std::fprintf(stderr, "pmscan-sim: %s: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Accepts "PORT" or "HOST:PORT" and returns a listening socket, or -1 on failure. `address` is
// written only on success, in the form main prints for clients.
int ListenTcp(const std::string& config, std::string* address) {
    std::string host = "127.0.0.1", port = config;
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:6000"
    // gives host "[::1]" and port "6000". Without a colon the whole argument is the port and the
    // host stays 127.0.0.1.
    const size_t colon = config.rfind(':');
    if (colon != std::string::npos) {
        host = config.substr(0, colon);
        port = config.substr(colon + 1);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
    }
    char* end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "80x" leaves end at 'x' and is
    // refused. The empty string needs its own test because there *end is already the NUL. The
    // range check also makes the later cast to uint16_t lossless.
    if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
        std::fprintf(stderr, "pmscan-sim: bad port \"%s\"\n", port.c_str());
        return -1;
    }
    // The host is compared as text and never resolved; "localhost" takes the IPv4 branch and binds
    // 127.0.0.1.
    const bool v6 = host == "::1";
    if (!v6 && host != "127.0.0.1" && host != "localhost") {
        std::fprintf(stderr, "pmscan-sim: only loopback addresses are served\n");
        return -1;
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // SO_REUSEADDR lets a restarted server bind the same port while connections of the previous
    // run are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(uint16_t(p));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(p));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, 1) != 0) {
        std::fprintf(stderr, "pmscan-sim: tcp %s: %s\n", config.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    // With port 0 the kernel picks the port during bind, so the number is read back from the
    // socket instead of being taken from p.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    const unsigned actual = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    *address = "tcp:" + std::string(v6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(actual);
    return fd;
}

} // namespace

// Returns 2 for bad arguments, an unusable recording or a simulator that cannot be created, 1 when
// listening or accepting fails, and 0 otherwise.
int main(int argc, char** argv) {
    std::string unixPath, tcpAddress, config, recordPath, replayPath;
    bool once = false, trace = false, fresh = false, countWaits = false;
    unsigned long holdAfter = 0;
    double rate = 0;
    // An option with a value matches only if another argument follows. A trailing "--unix"
    // therefore reaches the last branch and prints the usage, as does a second model argument,
    // because config is already filled.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--unix" && i + 1 < argc) {
            unixPath = argv[++i];
        } else if (a == "--tcp" && i + 1 < argc) {
            tcpAddress = argv[++i];
        } else if (a == "--once") {
            once = true;
        } else if (a == "--trace") {
            trace = true;
        } else if (a == "--fresh") {
            fresh = true;
        } else if (a == "--count-waits") {
            countWaits = true;
        } else if (a == "--hold-after" && i + 1 < argc) {
            char* end = nullptr;
            holdAfter = std::strtoul(argv[++i], &end, 10);
            // Zero is refused because holdAfter == 0 means no hold. strtoul wraps "-5" to a huge
            // number, which the upper limit catches; that limit also keeps the value within the
            // uint32_t passed on later.
            if (end == argv[i] || *end != '\0' || holdAfter == 0 || holdAfter > 100000000) {
                std::fprintf(stderr, "pmscan-sim: --hold-after wants a count from 1\n");
                return 2;
            }
        } else if (a == "--record" && i + 1 < argc) {
            recordPath = argv[++i];
        } else if (a == "--replay" && i + 1 < argc) {
            replayPath = argv[++i];
        } else if (a == "--rate" && i + 1 < argc) {
            char* end = nullptr;
            rate = std::strtod(argv[++i], &end);
            // Written as a negated range so that "nan", which strtod accepts, is refused too:
            // every comparison with NaN is false.
            if (end == argv[i] || *end != '\0' || !(rate > 0 && rate <= 100000)) {
                std::fprintf(stderr, "pmscan-sim: --rate wants MB/s from 0 to 100000\n");
                return 2;
            }
        } else if (!a.empty() && a[0] != '-' && config.empty()) {
            config = a;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    const bool replay = !replayPath.empty();
    // Each == demands exactly one of a pair: a model or --replay, and --unix or --tcp. With a
    // model and no replay, for example, the first test compares false with true and passes. A rate
    // of 0 means --rate was not given.
    if (config.empty() == !replay || unixPath.empty() == tcpAddress.empty() ||
        (replay && !recordPath.empty()) || (!replay && rate > 0)) {
        Usage(stderr);
        return 2;
    }
    FILE* recording = nullptr;
    if (replay || !recordPath.empty()) {
        const std::string& path = replay ? replayPath : recordPath;
        // One handle serves both modes: the session to read for --replay, or the file to write for
        // --record, which "wb" empties first.
        recording = std::fopen(path.c_str(), replay ? "rb" : "wb");
        if (recording == nullptr) {
            std::fprintf(stderr, "pmscan-sim: %s: %s\n", path.c_str(), std::strerror(errno));
            return 2;
        }
    }
    char error[256];
    PMSim* sim = nullptr;
    // sim stays null in replay mode, so later code tests it before use.
    if (!replay && (sim = pmsim_create(config.c_str(), error, sizeof error)) == nullptr) {
        std::fprintf(stderr, "pmscan-sim: %s\n", error);
        return 2;
    }
    if (sim && !countWaits)
        pmsim_set_wait(sim, SleepMs, nullptr);
    std::string address;
    int listener;
    if (!unixPath.empty()) {
        listener = ListenUnix(unixPath);
        address = "unix:" + unixPath;
    } else {
        listener = ListenTcp(tcpAddress, &address);
    }
    if (listener < 0) {
        pmsim_destroy(sim);
        return 1;
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal; // no SA_RESTART: accept() returns on a signal
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Without this, writing to a client that has already disconnected could kill the process;
    // ignored, the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);

    std::printf("listening on %s\n", address.c_str());
    // Into a pipe, stdout is block-buffered, so a program waiting for this line would not see it
    // without the flush. The socket is already listening, so that program can connect at once.
    std::fflush(stdout);

    int status = 0;
    while (!gStop) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // Going back to the loop condition re-tests gStop, so SIGINT or SIGTERM leads to the
            // normal cleanup with status 0.
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "pmscan-sim: accept: %s\n", std::strerror(errno));
            status = 1;
            break;
        }
        // On a Unix socket this TCP option does not apply; the result is ignored, so both kinds of
        // listener share the code.
        const int one = 1; // answers are small and each one is awaited
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (sim && fresh)
            pmsim_reset_link(sim);
        if (trace)
            Trace(nullptr, "client connected");
        int rc;
        // Replay must be tested before `recording`, which is non-null in both modes;
        // pmsim_record_fd would otherwise be called with a null sim.
        if (replay) {
            std::rewind(recording); // each client gets the whole session
            // Converts MB/s to bytes per second: 2.5 becomes 2500000. Without --rate it passes 0.
            rc = pmsim_replay_fd(client, recording, rate * 1e6);
        } else if (recording) {
            rc = pmsim_record_fd(sim, client, recording);
        } else if (holdAfter) {
            // Announced even without --trace: a driver of the hold waits for it.
            rc = pmsim_serve_fd_until(sim, client, uint32_t(holdAfter), Announce,
                                      trace ? &trace : nullptr);
            // Cleared so that only the first client is held; the next one takes the plain branch
            // below, on the same simulator.
            holdAfter = 0;
        } else {
            rc = pmsim_serve_fd(sim, client, trace ? Trace : nullptr, nullptr);
        }
        ::close(client);
        if (trace)
            Trace(nullptr, rc == 0 ? "client closed" : "connection broken");
        if (once)
            break;
    }
    ::close(listener);
    // Closing a Unix socket does not remove its file.
    if (!unixPath.empty())
        ::unlink(unixPath.c_str());
    if (sim)
        pmsim_destroy(sim);
    // fclose writes out what is still buffered, so a recording is complete only when the loop ends
    // normally, which the signal handlers make possible.
    if (recording)
        std::fclose(recording);
    return status;
}
