// The front's link to its workers: the messages on a SOCK_SEQPACKET socket
// pair, and the one thread that starts and reaps the worker processes. The
// library drives one scanner per process and serves one call at a time, so
// each configured scanner has a worker process of its own (worker.h). A scan
// streams its encoded document back as Data messages; an Abort message
// between two of them cancels it (PMAbortScan).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pmscan/pmscan.h"

namespace pmserver {

enum class MsgType : uint32_t {
    Identify = 1, // -> Identity
    Status = 2,   // -> Status
    Scan = 3,     // ScanOrder -> PageBegin, Data..., (PageBegin, Data...)..., Done
    Abort = 4,    // during a scan: cancel it
    Identity = 101,
    StatusReply = 102,
    PageBegin = 103,
    Data = 104,
    Done = 105,
};

inline constexpr std::size_t kErrorText = 200;
inline constexpr std::size_t kMaxPayload = 64 * 1024;

enum class OptionUnit : int32_t { None = 0, Feeder = 1, Film = 2 };

struct IdentityMsg {
    int32_t ok;
    char levelText[4];
    int32_t maxWidth, maxHeight; // hundredths of an inch
    int32_t resolutionCount;
    int32_t resolutions[PM_MAX_RESOLUTIONS];
    OptionUnit optionUnit;
    char error[kErrorText];
};

struct StatusMsg {
    int32_t ok;
    int32_t warmingUp;
    int32_t fatal;
    int32_t feederLoaded; // pages wait in the feeder
    int32_t feederJam;
    char error[kErrorText];
};

struct ScanOrder {
    int32_t dpi;
    int32_t pixelType;
    int32_t left, top, width, height; // 1/300 in, as the client gave them
    int32_t feeder;                   // 1: the next page from the feeder
    int32_t format;                   // DocFormat
    int32_t allPages;                 // 1: every feeder page into one document
    int32_t quality;                  // JPEG quality
    int32_t small;                    // 1: the encoders' smaller-file effort
};

struct PageBeginMsg {
    uint32_t width, height, page;
    uint32_t bytesPerLine; // of the uncompressed rows
};

// A Data message is this header and then document bytes.
struct DataHeader {
    uint32_t linesDone; // of the current page
};

enum class DoneResult : int32_t {
    Ok = 0,
    NoDocument = 1, // the feeder is empty
    Cancelled = 2,
    NotReady = 3, // warming up or busy: try again later
    Failed = 4,   // the scanner or the transfer failed
    Refused = 5,  // the library refused the area or mode
};

struct DoneMsg {
    DoneResult result;
    int32_t pages;
    char error[kErrorText];
};

// Message transport over one SOCK_SEQPACKET socket.
class Channel {
public:
    explicit Channel(int fd = -1) : fd_(fd) {}
    int fd() const { return fd_; }
    bool Send(MsgType type, const void* payload, std::size_t size) const;
    bool Send(MsgType type, const void* head, std::size_t headSize, const void* body,
              std::size_t bodySize) const;
    // Waits up to `timeoutMs` (-1: for ever); false on timeout, error or
    // when the peer closed. The payload is what followed the type.
    bool Receive(MsgType* type, std::vector<uint8_t>* payload, int timeoutMs = -1) const;
    // True when a message waits (no waiting).
    bool Readable() const;
    // Waits until the socket takes more or a message arrives: 1 writable,
    // 2 a message waits, 0 error.
    int WaitWritableOrMessage() const;

private:
    int fd_;
};

// The socket a worker finds its front on.
inline constexpr int kWorkerFd = 3;

// Starts and reaps the worker processes, all from one thread of its own.
// A worker has the parent-death signal set so that it never outlives the
// front; Linux sends it when the forking *thread* ends, so forking on a
// connection's thread would kill the worker with that connection. This
// thread lives as long as the server, and ends only after its workers.
class Spawner {
public:
    Spawner();
    ~Spawner();
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;
    // A fresh run of this program serving `uri` on the socket it finds as
    // descriptor 3 (fork and exec, so it is safe from a process with
    // threads). Returns the front's end of the socket pair (or -1, errno
    // set) and the child's pid.
    int Spawn(const std::string& uri, pid_t* pid);
    // Kills a worker that broke its silence limit; a pid that has been
    // reaped is never signalled (it may belong to another process by now).
    void Kill(pid_t pid);

private:
    struct Order;
    void Run();
    void Reap(bool wait);
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Order*> orders_;
    std::set<pid_t> children_;
    bool stop_ = false;
    std::thread thread_;
};

// Copies a payload into a message struct; false when the sizes differ.
template <typename T> bool Decode(const std::vector<uint8_t>& payload, T* out);

} // namespace pmserver

#include <cstring>

namespace pmserver {
template <typename T> bool Decode(const std::vector<uint8_t>& payload, T* out) {
    if (payload.size() != sizeof(T))
        return false;
    std::memcpy(out, payload.data(), sizeof(T));
    return true;
}
} // namespace pmserver
