// The HTTP front on libmicrohttpd: listening sockets, the client allow-list,
// bounded headers and bodies, and the streaming of documents.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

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
    unsigned clientTimeoutSeconds = 30; // an idle or stalled client is dropped
    unsigned maxConnections = 64;
    bool verbose = false; // one line per request on standard error
};

class HttpFront {
public:
    HttpFront() = default;
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;
    ~HttpFront();
    // Starts listening on every address (all on the same port).
    bool Start(Service* service, const HttpOptions& options, std::string* error);
    uint16_t port() const { return port_; }
    const std::vector<std::string>& urls() const { return urls_; }
    void Stop();

    // For the access handler.
    Service* service() const { return service_; }
    bool Allowed(const sockaddr* address) const;
    bool verbose() const { return verbose_; }

private:
    Service* service_ = nullptr;
    bool verbose_ = false;
    std::vector<Network> allow_;
    std::vector<MHD_Daemon*> daemons_;
    std::vector<std::string> urls_;
    uint16_t port_ = 0;
};

} // namespace pmserver
