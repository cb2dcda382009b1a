// The front's side of one worker process: replaced when it dies or breaks off.
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "service.h"

namespace pmserver {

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

bool WorkerDevice::Alive() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pollfd p = {channel_.fd(), 0, 0};
        if (pid_ > 0 && !(poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))))
            return true;
        if (pid_ > 0)
            std::fprintf(stderr, "pmscan-server: the worker for %s ended; starting another\n",
                         uri_.c_str());
        Stop();
    }
    return Start();
}

template <typename T> bool WorkerDevice::Exchange(MsgType ask, MsgType answer, T* reply) {
    if (!Alive() || !channel_.Send(ask, nullptr, 0))
        return false;
    // A status query or an identification takes the scanner well under the
    // silence limit (the USB transport's own transfer limit is 30 s).
    MsgType type;
    std::vector<uint8_t> payload;
    while (channel_.Receive(&type, &payload, silenceMs_)) {
        if (type == answer && Decode(payload, reply))
            return true;
        if (type == answer)
            break;
    }
    Reset();
    return false;
}

bool WorkerDevice::Identify(IdentityMsg* identity) {
    return Exchange(MsgType::Identify, MsgType::Identity, identity);
}

bool WorkerDevice::Status(StatusMsg* status) {
    return Exchange(MsgType::Status, MsgType::StatusReply, status);
}

bool WorkerDevice::StartScan(const ScanOrder& order) {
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
