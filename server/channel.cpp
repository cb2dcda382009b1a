// The messages between front and worker, and the starting of workers.
#include "channel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "worker.h"

namespace pmserver {

bool Channel::Send(MsgType type, const void* payload, std::size_t size) const {
    return Send(type, payload, size, nullptr, 0);
}

bool Channel::Send(MsgType type, const void* head, std::size_t headSize, const void* body,
                   std::size_t bodySize) const {
    uint32_t code = uint32_t(type);
    iovec parts[3] = {{&code, sizeof code},
                      {const_cast<void*>(head), headSize},
                      {const_cast<void*>(body), bodySize}};
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    for (;;) {
        ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (sent >= 0)
            return std::size_t(sent) == sizeof code + headSize + bodySize;
        if (errno != EINTR)
            return false;
    }
}

bool Channel::Receive(MsgType* type, std::vector<uint8_t>* payload, int timeoutMs) const {
    pollfd p = {fd_, POLLIN, 0};
    for (;;) {
        int ready = poll(&p, 1, timeoutMs);
        if (ready > 0)
            break;
        if (ready == 0 || errno != EINTR)
            return false;
    }
    payload->resize(sizeof(uint32_t) + kMaxPayload + sizeof(DataHeader));
    ssize_t got;
    do {
        got = recv(fd_, payload->data(), payload->size(), MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    if (got < ssize_t(sizeof(uint32_t)) || std::size_t(got) > payload->size())
        return false;
    uint32_t code;
    std::memcpy(&code, payload->data(), sizeof code);
    *type = MsgType(code);
    payload->erase(payload->begin(), payload->begin() + sizeof code);
    payload->resize(std::size_t(got) - sizeof code);
    return true;
}

bool Channel::Readable() const {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

int Channel::WaitWritableOrMessage() const {
    pollfd p = {fd_, POLLIN | POLLOUT, 0};
    for (;;) {
        int ready = poll(&p, 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return 0;
        return (p.revents & POLLIN) ? 2 : 1;
    }
}

namespace {

int SpawnWorker(const std::string& uri, pid_t* pid) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    // Room for a few Data messages: the worker runs ahead of a slow client by
    // this much and then waits, so memory stays flat.
    int room = int(4 * kMaxPayload);
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    // Everything the child needs is made before the fork: between fork and
    // exec it may only make async-signal-safe calls.
    const char* argv[] = {"pmscan-server", kWorkerArgument, uri.c_str(), nullptr};
    sigset_t none;
    sigemptyset(&none);
    const pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        close(pair[0]);
        close(pair[1]);
        return -1;
    }
    if (child == 0) {
        // dup2 leaves the copy without close-on-exec; everything else of the
        // front (its listening sockets, the other workers' sockets) is closed.
        if (pair[1] == kWorkerFd ? fcntl(kWorkerFd, F_SETFD, 0) != 0
                                 : dup2(pair[1], kWorkerFd) != kWorkerFd)
            _exit(127);
        close_range(kWorkerFd + 1, ~0u, 0);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(0);
        execv("/proc/self/exe", const_cast<char* const*>(argv));
        _exit(127);
    }
    close(pair[1]);
    *pid = child;
    return pair[0];
}

} // namespace

struct Spawner::Order {
    const std::string* uri;
    int fd = -1;
    int error = 0;
    pid_t pid = -1;
    bool done = false;
};

Spawner::Spawner() : thread_([this] { Run(); }) {}

Spawner::~Spawner() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

int Spawner::Spawn(const std::string& uri, pid_t* pid) {
    Order order;
    order.uri = &uri;
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_) {
        errno = ESHUTDOWN;
        return -1;
    }
    orders_.push_back(&order);
    wake_.notify_all();
    wake_.wait(lock, [&] { return order.done; });
    *pid = order.pid;
    errno = order.error;
    return order.fd;
}

void Spawner::Kill(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (children_.count(pid))
        kill(pid, SIGKILL);
}

// Under mutex_, so that Kill never signals a pid reaped here.
void Spawner::Reap(bool wait) {
    for (auto it = children_.begin(); it != children_.end();) {
        pid_t got;
        do {
            got = waitpid(*it, nullptr, wait ? 0 : WNOHANG);
        } while (got < 0 && errno == EINTR);
        it = got == 0 ? std::next(it) : children_.erase(it);
    }
}

void Spawner::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        while (!orders_.empty()) {
            Order* order = orders_.front();
            orders_.pop_front();
            order->fd = SpawnWorker(*order->uri, &order->pid);
            order->error = order->fd < 0 ? errno : 0;
            if (order->fd >= 0)
                children_.insert(order->pid);
            order->done = true;
        }
        wake_.notify_all();
        // A dead worker is reaped within this, not left a zombie until the
        // next request finds it gone.
        Reap(false);
        wake_.wait_for(lock, std::chrono::milliseconds(250),
                       [this] { return stop_ || !orders_.empty(); });
    }
    for (Order* order : orders_) {
        order->error = ESHUTDOWN;
        order->done = true;
    }
    orders_.clear();
    wake_.notify_all();
    // The front has closed the workers' sockets by now: each closes its
    // scanner and ends. This thread waits for them, since its own end would
    // send them the parent-death signal.
    Reap(true);
}

} // namespace pmserver
