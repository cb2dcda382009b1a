// The front's side of one worker process: replaced when it dies or breaks off.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "service.h"

namespace pmserver {

namespace {

int MsUntil(std::chrono::steady_clock::time_point t) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now());
    return int(std::clamp<long long>(left.count(), 0, INT_MAX));
}

} // namespace

WorkerDevice::~WorkerDevice() {
    std::lock_guard<std::mutex> lock(mutex_);
    Stop();
}

bool WorkerDevice::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    pid_t pid = -1;
    int fd = spawner_.Spawn(uri_, &pid);
    if (fd < 0)
        return false;
    channel_ = Channel(fd);
    pid_ = pid;
    return true;
}

// Closing the socket ends the worker's loop; it closes its scanner, and
// the Spawner reaps it.
void WorkerDevice::Stop() {
    if (channel_.fd() >= 0)
        close(channel_.fd());
    channel_ = Channel();
    pid_ = -1;
    owed_ = MsgType(0);
    silenceLogged_ = false;
}

void WorkerDevice::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ > 0) {
        std::fprintf(stderr, "pmscan-server: the worker for %s broke off; ending it\n",
                     uri_.c_str());
        spawner_.Kill(pid_);
    }
    Stop();
}

bool WorkerDevice::Closed() const {
    pollfd p = {channel_.fd(), 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

bool WorkerDevice::Alive() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pid_ > 0 && !Closed())
            return true;
        if (pid_ > 0)
            std::fprintf(stderr, "pmscan-server: the worker for %s ended; starting another\n",
                         uri_.c_str());
        Stop();
    }
    return Start();
}

bool WorkerDevice::Settle(Steady::time_point deadline, MsgType want,
                          std::optional<std::vector<uint8_t>>* late) {
    while (owed_ != MsgType(0)) {
        const Steady::time_point limit = owedSince_ + std::chrono::milliseconds(silenceMs_);
        MsgType type;
        std::vector<uint8_t> payload;
        if (channel_.Receive(&type, &payload, MsUntil(std::min(deadline, limit)))) {
            // Anything else is what a scan that broke off left behind.
            if (type == owed_) {
                if (type == want)
                    *late = std::move(payload);
                owed_ = MsgType(0);
                silenceLogged_ = false;
            }
        } else if (Closed()) {
            owed_ = MsgType(0); // the answer never comes; Alive() replaces the worker
        } else if (Steady::now() >= limit) {
            Reset();
        } else if (Steady::now() >= deadline) {
            return false;
        }
    }
    return true;
}

template <typename T>
ScannerDevice::Reply WorkerDevice::Exchange(MsgType ask, MsgType answer, T* reply, int waitMs) {
    const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(waitMs);
    std::optional<std::vector<uint8_t>> late;
    bool asked = false;
    for (;;) {
        if (!Alive())
            return Reply::Failed;
        if (!Settle(deadline, answer, &late)) {
            if (!silenceLogged_)
                std::fprintf(stderr,
                             "pmscan-server: the worker for %s owes an answer; answering "
                             "without it meanwhile\n",
                             uri_.c_str());
            silenceLogged_ = true;
            return Reply::Silent;
        }
        // An answer that came late serves as one asked for now: the worker
        // reads the scanner only once it takes the question.
        if (late) {
            if (Decode(*late, reply))
                return Reply::Given;
            Reset(); // an answer of the wrong size: not a worker of ours
            return Reply::Failed;
        }
        if (asked || !Alive() || !channel_.Send(ask, nullptr, 0))
            return Reply::Failed; // it ended, or broke its limit, with the question
        owed_ = answer;
        owedSince_ = Steady::now();
        asked = true;
    }
}

ScannerDevice::Reply WorkerDevice::Identify(IdentityMsg* identity, int waitMs) {
    return Exchange(MsgType::Identify, MsgType::Identity, identity, waitMs);
}

ScannerDevice::Reply WorkerDevice::Status(StatusMsg* status, int waitMs) {
    return Exchange(MsgType::Status, MsgType::StatusReply, status, waitMs);
}

// A scan must not take an answer the worker still owes for its first
// message: it waits for it, and past the silence limit for a replacement.
bool WorkerDevice::StartScan(const ScanOrder& order) {
    std::optional<std::vector<uint8_t>> late;
    if (!Alive())
        return false;
    Settle(Steady::time_point::max(), MsgType(0), &late);
    return Alive() && channel_.Send(MsgType::Scan, &order, sizeof order);
}

bool WorkerDevice::Next(MsgType* type, std::vector<uint8_t>* payload, int timeoutMs) {
    return channel_.Receive(type, payload, timeoutMs);
}

void WorkerDevice::Abort(uint32_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    channel_.Send(MsgType::Abort, &serial, sizeof serial);
}

} // namespace pmserver
