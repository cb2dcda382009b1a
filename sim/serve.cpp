// The socket server loop of pmscan-sim: one client's framed requests served
// from a simulator, through its device object, or from a recorded session.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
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

// Where the answers of one connection come from: the simulator, or a
// recorded session.
class Answers {
public:
    virtual ~Answers() = default;
    // A written command; false: answer nothing (a stalled scanner).
    virtual bool Write(const uint8_t* data, uint32_t len) = 0;
    // Fills at most `len` bytes of a read and says how many in `got`; false
    // when the read fails.
    virtual bool Read(uint8_t* data, uint32_t len, uint32_t* got) = 0;
    // The client's per-transfer timeout, which a read of nothing waits out.
    virtual void Timeout(uint32_t) {}
};

// Serves until the client closes; with `limit`, after that many reads and
// writes it stops answering (the client's host seems to hang there) and
// waits for the client to go away.
int ServeLoop(int fd, Answers& answers, uint32_t limit = 0,
              void (*trace)(void*, const char*) = nullptr, void* traceContext = nullptr) {
    std::vector<uint8_t> data;
    uint32_t served = 0;
    while (true) {
        if (limit && served == limit) {
            if (trace)
                trace(traceContext,
                      ("holding after " + std::to_string(served) + " transfers").c_str());
            uint8_t sink[256];
            while (true) {
                const ssize_t got = ::read(fd, sink, sizeof sink);
                if (got == 0 || (got < 0 && errno != EINTR))
                    return 0;
            }
        }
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
        if (head[0] == 'T') {
            answers.Timeout(len);
            const uint8_t reply[2] = {'t', 0};
            if (!WriteAll(fd, reply, 2))
                return -1;
            continue;
        }
        if (len > PMSOCK_MAX_TRANSFER || (head[0] != 'W' && head[0] != 'R'))
            return -1;
        data.resize(len);
        ++served;
        if (head[0] == 'W') {
            if (!ReadAll(fd, data.data(), len))
                return -1;
            if (answers.Write(data.data(), len)) {
                const uint8_t reply[2] = {'w', 0};
                if (!WriteAll(fd, reply, 2))
                    return -1;
            }
            continue;
        }
        // Answer header and data in one write, so small answers go out as
        // one packet.
        data.resize(6 + size_t(len));
        uint32_t got = 0;
        const bool ok = answers.Read(data.data() + 6, len, &got);
        const uint32_t n = ok && got <= len ? got : 0;
        const uint8_t reply[6] = {'r',
                                  uint8_t(ok ? 0 : 1),
                                  uint8_t(n),
                                  uint8_t(n >> 8),
                                  uint8_t(n >> 16),
                                  uint8_t(n >> 24)};
        std::memcpy(data.data(), reply, 6);
        if (!WriteAll(fd, data.data(), 6 + size_t(n)))
            return -1;
    }
}

// The simulator's answers, each transfer traced and, with `record`, kept.
class SimAnswers final : public Answers {
public:
    SimAnswers(PMSim* sim, void (*trace)(void*, const char*), void* context, FILE* record)
        : sim_(sim), device_(pmsim_device(sim)), trace_(trace), context_(context), record_(record) {
    }
    bool Write(const uint8_t* data, uint32_t len) override {
        const bool answer = !pmsim_stalled(sim_);
        device_->vtbl->RawWriteData(device_, data, len, nullptr);
        Say("W " + pmsim::HexHead(data, len));
        Record('W', data, len, true);
        // A stalled scanner answers nothing (the write that stalls it is
        // still answered); the client's timeout ends the transfer.
        return answer;
    }
    bool Read(uint8_t* data, uint32_t len, uint32_t* got) override {
        // A stalled scanner has nothing pending: the read waits out the
        // client's timeout and fails like any read of nothing. Said before
        // the wait, so that a watcher sees it while it lasts.
        if (len > 0 && pmsim_pending(sim_) == 0)
            Say("R " + std::to_string(len) + " -> " + (pmsim_stalled(sim_) ? "(stalled) " : "") +
                "nothing pending, waiting " + std::to_string(timeoutMs_) + " ms");
        uint32_t count = len;
        const bool ok = device_->vtbl->RawReadData(device_, data, &count, nullptr) >= 0;
        *got = ok ? count : 0;
        if (ok)
            Say("R " + std::to_string(len) + " -> " +
                (count < len ? "(" + std::to_string(count) + ") " : std::string()) +
                pmsim::HexHead(data, count));
        Record('R', data, *got, ok);
        return ok;
    }
    void Timeout(uint32_t ms) override {
        timeoutMs_ = ms;
        pmsim_set_timeout(sim_, ms);
        Say("T " + std::to_string(ms));
    }

private:
    void Say(const std::string& line) const {
        if (trace_ != nullptr)
            trace_(context_, line.c_str());
    }
    // One record: kind, length (LE 32), for a read whether it succeeded,
    // then the bytes written or read.
    void Record(char kind, const uint8_t* data, uint32_t len, bool ok) const {
        if (record_ == nullptr)
            return;
        const uint8_t head[6] = {uint8_t(kind),      uint8_t(len),       uint8_t(len >> 8),
                                 uint8_t(len >> 16), uint8_t(len >> 24), uint8_t(ok ? 1 : 0)};
        std::fwrite(head, 1, kind == 'R' ? 6 : 5, record_);
        if (ok)
            std::fwrite(data, 1, len, record_);
    }
    PMSim* sim_;
    PMDevice* device_;
    void (*trace_)(void*, const char*);
    void* context_;
    FILE* record_;
    uint32_t timeoutMs_ = 30000;
};

// A recorded session answered again, reads paced to a link rate: what the
// scanner sent, without the simulator's own time in it. Writes are taken as
// they come; the client is expected to repeat the recorded session.
class ReplayAnswers final : public Answers {
public:
    ReplayAnswers(FILE* recording, double bytesPerSecond)
        : recording_(recording), rate_(bytesPerSecond) {}
    bool Write(const uint8_t*, uint32_t) override {
        uint32_t ignored = 0;
        return Next('W', nullptr, 0, &ignored);
    }
    bool Read(uint8_t* data, uint32_t len, uint32_t* got) override {
        if (!Next('R', data, len, got))
            return false;
        Pace(*got);
        return true;
    }

private:
    // Reads the next record, which must be of `kind`; a read's bytes go to
    // `data` (room `len`; the count recorded goes to `got`).
    bool Next(char kind, uint8_t* data, uint32_t len, uint32_t* got) {
        uint8_t head[5];
        if (std::fread(head, 1, 5, recording_) != 5 || head[0] != uint8_t(kind))
            return false;
        const uint32_t n = uint32_t(head[1]) | uint32_t(head[2]) << 8 | uint32_t(head[3]) << 16 |
                           uint32_t(head[4]) << 24;
        if (kind == 'W')
            return std::fseek(recording_, long(n), SEEK_CUR) == 0;
        uint8_t ok = 0;
        if (std::fread(&ok, 1, 1, recording_) != 1 || n > len)
            return false;
        *got = n;
        return ok == 1 && std::fread(data, 1, n, recording_) == n;
    }
    void Pace(uint32_t len) {
        if (rate_ <= 0)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (served_ == 0)
            start_ = now;
        served_ += len;
        const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(double(served_) / rate_));
        if (due > now)
            std::this_thread::sleep_until(due);
    }
    FILE* recording_;
    double rate_;
    uint64_t served_ = 0;
    std::chrono::steady_clock::time_point start_;
};

} // namespace

extern "C" {

int pmsim_serve_fd(PMSim* sim, int fd, void (*trace)(void*, const char*), void* traceContext) {
    if (sim == nullptr)
        return -1;
    SimAnswers answers(sim, trace, traceContext, nullptr);
    return ServeLoop(fd, answers);
}

int pmsim_serve_fd_until(PMSim* sim, int fd, uint32_t transfers, void (*trace)(void*, const char*),
                         void* traceContext) {
    if (sim == nullptr)
        return -1;
    SimAnswers answers(sim, trace, traceContext, nullptr);
    return ServeLoop(fd, answers, transfers, trace, traceContext);
}

int pmsim_record_fd(PMSim* sim, int fd, FILE* record) {
    if (sim == nullptr || record == nullptr)
        return -1;
    SimAnswers answers(sim, nullptr, nullptr, record);
    return ServeLoop(fd, answers);
}

int pmsim_replay_fd(int fd, FILE* recording, double bytesPerSecond) {
    if (recording == nullptr)
        return -1;
    ReplayAnswers answers(recording, bytesPerSecond);
    return ServeLoop(fd, answers);
}

} // extern "C"
