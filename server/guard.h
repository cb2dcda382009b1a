// What every request must show before any route sees it: a Host the server
// answers to (so a rebound DNS name reaches nothing), and for a request that
// changes state, proof that no page of another origin sent it. A browser
// lets any page send a "simple" cross-origin request without asking: GET,
// HEAD or POST with a form or text/plain body. So a state-changing request
// needs a body type such a page cannot send without a preflight (which gets
// no CORS grant here), and, when the browser names an Origin, the server's
// own. Pure, so that the fuzz target and the unit tests drive it directly.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pmserver {

struct GuardPolicy {
    uint16_t port = 0;
    bool tls = false; // the scheme an Origin of this server names
    // Host names the server answers to, lower case: localhost, the name
    // announced over DNS-SD, and those given with --host-name.
    std::vector<std::string> names;
};

// The parts of a request the checks read; a header that is absent is null.
struct GuardRequest {
    std::string_view method;
    std::string_view version; // "HTTP/1.1"
    const char* host = nullptr;
    const char* origin = nullptr;
    const char* contentType = nullptr;
    const char* transferEncoding = nullptr;
    const char* fetchSite = nullptr; // Sec-Fetch-Site
    // The address the connection came in on: the only IP literal a Host may
    // name (the server may listen on every address).
    const sockaddr* local = nullptr;
};

struct GuardVerdict {
    int status = 0; // 0: the request passes
    std::string message;
};

GuardVerdict CheckRequest(const GuardPolicy& policy, const GuardRequest& request);

// A Host header's value ("name", "name:port", "1.2.3.4:80", "[::1]:8090")
// that names this server on this connection.
bool HostAllowed(const GuardPolicy& policy, std::string_view host, const sockaddr* local);

// GET, HEAD and OPTIONS change nothing; everything else is checked.
bool ChangesState(std::string_view method);

// The body types a state-changing request may carry: XML for eSCL, JSON for
// the page's own API. None of them is one a cross-origin page can send
// without a preflight.
bool AcceptedBodyType(std::string_view contentType);

} // namespace pmserver
