// The HTTP front on libmicrohttpd: listening sockets, the client allow-list,
// bounded headers and bodies, and the streaming of documents.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guard.h"
#include "service.h"

struct MHD_Daemon;

namespace pmserver {

struct Network {
    int family = 0; // AF_INET or AF_INET6
    uint8_t address[16] = {};
    int prefix = 0;
};

// "192.168.1.0/24", "::1", "fe80::/10"; false when malformed.
bool ParseNetwork(const std::string& text, Network* out);
bool NetworkContains(const Network& network, const sockaddr* address);
// Loopback only; with `local` also the private and link-local ranges.
std::vector<Network> DefaultAllowList(bool local);
bool IsLoopbackAddress(const std::string& address);

struct HttpOptions {
    std::vector<std::string> listen; // numeric addresses
    uint16_t port = 8090;
    std::vector<Network> allow;
    std::vector<std::string> hostNames;  // names a Host may give besides localhost
    unsigned clientTimeoutSeconds = 30;  // an idle or stalled client is dropped
    unsigned requestTimeoutSeconds = 15; // for a whole request head and body
    unsigned maxConnections = 64;        // from everyone together
    unsigned maxPerSource = 16;          // from one address (IPv6: one /64)
    bool verbose = false;                // one line per request on standard error
    // eSCL over TLS on `tlsPort` too (or only, with tlsOnly), with this
    // certificate and key (PEM).
    bool tls = false, tlsOnly = false;
    uint16_t tlsPort = 8443;
    std::string tlsCert, tlsKey;
};

// One connection as the slow-client policy sees it.
struct ClientConnection {
    int fd = -1;
    sockaddr_storage peer = {};
    uint8_t source[16] = {};                     // the address, IPv6 cut to its /64
    std::chrono::steady_clock::time_point since; // its current request began
    bool receiving = true; // a request is on its way in (or none has come yet)
    bool shed = false;     // cut: it no longer counts
};

class HttpFront {
public:
    HttpFront() = default;
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;
    ~HttpFront();
    // Starts listening on every address (all on the same port).
    bool Start(Service* service, const HttpOptions& options, std::string* error);
    uint16_t port() const { return port_; }        // 0 with --tls-only
    uint16_t tls_port() const { return tlsPort_; } // 0 without TLS
    const std::vector<std::string>& urls() const { return urls_; }
    // The numeric addresses listened on.
    const std::vector<std::string>& listening() const { return listening_; }
    void Stop();

    // For the access handler.
    Service* service() const { return service_; }
    bool Allowed(const sockaddr* address) const;
    bool verbose() const { return verbose_; }
    // The checks' policy for a plain or a TLS connection (its port and scheme).
    GuardPolicy PolicyFor(bool tls) const;
    // One more name a Host may give (the one DNS-SD gave this host after a
    // collision); from any thread.
    void AddHostName(const std::string& name);

    // The slow-client policy, from libmicrohttpd's callbacks: a connection is
    // taken when its source and everyone together are under their caps, or
    // when a connection still receiving its request can be cut to make room
    // (the one that has been at it longest), so that a complete request is
    // served before a dripping one is kept.
    bool Admit(const sockaddr* address);
    void Opened(ClientConnection* connection);
    void Closed(ClientConnection* connection);
    void RequestReceived(ClientConnection* connection);
    void RequestDone(ClientConnection* connection);

private:
    void Watch();
    void Cut(ClientConnection* connection, const char* why);
    Service* service_ = nullptr;
    bool verbose_ = false;
    std::vector<Network> allow_;
    mutable std::mutex policyMutex_; // the names of both policies
    GuardPolicy policy_, tlsPolicy_; // their ports: the atomics below
    // Learnt once the first daemon of the kind listens, which may already
    // take connections then.
    std::atomic<uint16_t> plainPortSeen_{0}, tlsPortSeen_{0};
    uint16_t tlsPort_ = 0;
    std::string tlsCert_, tlsKey_; // libmicrohttpd keeps pointers to them
    unsigned maxConnections_ = 64, maxPerSource_ = 16;
    std::chrono::milliseconds requestTimeout_{15000};
    std::mutex connectionsMutex_;
    std::set<ClientConnection*> connections_;
    std::condition_variable watchWake_;
    bool stopping_ = false;
    std::thread watcher_;
    std::vector<MHD_Daemon*> daemons_;
    std::vector<std::string> urls_, listening_;
    uint16_t port_ = 0;
};

} // namespace pmserver
