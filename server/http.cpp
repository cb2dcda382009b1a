// libmicrohttpd, one thread per connection: a document's Read may wait for
// the scanner without holding up other clients, and a client that stalls is
// dropped after the connection timeout (its scan is then cancelled).
#include "http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pmserver {

bool ParseNetwork(const std::string& text, Network* out) {
    std::string address = text;
    int prefix = -1;
    std::size_t slash = text.find('/');
    if (slash != std::string::npos) {
        address = text.substr(0, slash);
        std::string bits = text.substr(slash + 1);
        if (bits.empty() || bits.size() > 3 ||
            bits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        prefix = std::atoi(bits.c_str());
    }
    Network n;
    if (inet_pton(AF_INET, address.c_str(), n.address) == 1) {
        n.family = AF_INET;
        n.prefix = prefix < 0 ? 32 : prefix;
        if (n.prefix > 32)
            return false;
    } else if (inet_pton(AF_INET6, address.c_str(), n.address) == 1) {
        n.family = AF_INET6;
        n.prefix = prefix < 0 ? 128 : prefix;
        if (n.prefix > 128)
            return false;
    } else {
        return false;
    }
    *out = n;
    return true;
}

bool NetworkContains(const Network& network, const sockaddr* address) {
    const uint8_t* bytes = nullptr;
    uint8_t mapped[4];
    int family = address->sa_family;
    if (family == AF_INET) {
        bytes = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    } else if (family == AF_INET6) {
        const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        bytes = a6->s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a6)) {
            std::memcpy(mapped, a6->s6_addr + 12, 4);
            bytes = mapped;
            family = AF_INET;
        }
    } else {
        return false;
    }
    if (family != network.family)
        return false;
    int bits = network.prefix;
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        uint8_t mask = bits >= 8 ? 0xFF : uint8_t(0xFF << (8 - bits));
        if ((bytes[i] & mask) != (network.address[i] & mask))
            return false;
    }
    return true;
}

std::vector<Network> DefaultAllowList(bool local) {
    std::vector<const char*> ranges = {"127.0.0.0/8", "::1/128"};
    if (local) {
        for (const char* r : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                              "fc00::/7", "fe80::/10"})
            ranges.push_back(r);
    }
    std::vector<Network> out;
    for (const char* r : ranges) {
        Network n;
        ParseNetwork(r, &n);
        out.push_back(n);
    }
    return out;
}

bool IsLoopbackAddress(const std::string& address) {
    Network n;
    if (!ParseNetwork(address, &n))
        return false;
    sockaddr_storage s = {};
    if (n.family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        std::memcpy(&a->sin_addr, n.address, 4);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        std::memcpy(&a->sin6_addr, n.address, 16);
    }
    for (const Network& loop : DefaultAllowList(false))
        if (NetworkContains(loop, reinterpret_cast<sockaddr*>(&s)))
            return true;
    return false;
}

namespace {

constexpr std::size_t kMaxDroppedBytes = 1 << 20;

struct RequestState {
    std::string body;
    bool tooLarge = false;
    std::size_t dropped = 0;
    bool answered = false;
};

MHD_Result Queue(MHD_Connection* connection, const HttpResponse& response, bool head) {
    MHD_Response* r;
    if (response.stream && !head) {
        auto* holder = new std::shared_ptr<DocumentStream>(response.stream);
        r = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 32 * 1024,
            [](void* cls, uint64_t, char* buffer, size_t size) -> ssize_t {
                auto& stream = *static_cast<std::shared_ptr<DocumentStream>*>(cls);
                long n = stream->Read(buffer, size);
                if (n > 0)
                    return ssize_t(n);
                return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM
                              : MHD_CONTENT_READER_END_WITH_ERROR;
            },
            holder,
            [](void* cls) {
                auto* stream = static_cast<std::shared_ptr<DocumentStream>*>(cls);
                (*stream)->Close();
                delete stream;
            });
    } else {
        if (response.stream)
            response.stream->Close();
        r = MHD_create_response_from_buffer(
            response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
    }
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, "Content-Type", response.contentType.c_str());
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    if (response.contentType.rfind("text/html", 0) == 0) {
        MHD_add_response_header(r, "Content-Security-Policy",
                                "default-src 'self'; img-src 'self' blob: data:; "
                                "frame-ancestors 'none'");
        MHD_add_response_header(r, "X-Frame-Options", "DENY");
    }
    for (const auto& [name, value] : response.headers)
        MHD_add_response_header(r, name.c_str(), value.c_str());
    MHD_Result result = MHD_queue_response(connection, unsigned(response.status), r);
    MHD_destroy_response(r);
    return result;
}

HttpResponse Plain(int status, const char* text) {
    HttpResponse r;
    r.status = status;
    r.body = std::string(text) + "\n";
    return r;
}

MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char* upload, size_t* uploadSize, void** context) {
    auto* front = static_cast<HttpFront*>(cls);
    auto* state = static_cast<RequestState*>(*context);
    const bool head = std::strcmp(method, "HEAD") == 0;
    if (!state) {
        state = new RequestState;
        *context = state;
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (!info || !front->Allowed(info->client_addr)) {
            state->answered = true;
            return Queue(connection, Plain(403, "this address may not use the scanner"), head);
        }
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length && std::strtoull(length, nullptr, 10) > kMaxBodyBytes) {
            state->answered = true;
            return Queue(connection, Plain(413, "the request body is too large"), head);
        }
        return MHD_YES;
    }
    if (state->answered) {
        *uploadSize = 0; // a body after an early answer is read and dropped
        return MHD_YES;
    }
    if (*uploadSize) {
        // A body without a length that grows too large is read and dropped
        // up to a point, so that the client still reads the 413; past that
        // the connection is cut.
        if (state->tooLarge || state->body.size() + *uploadSize > kMaxBodyBytes) {
            state->tooLarge = true;
            state->dropped += *uploadSize;
            *uploadSize = 0;
            state->body.clear();
            return state->dropped > kMaxDroppedBytes ? MHD_NO : MHD_YES;
        }
        state->body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    state->answered = true;
    if (state->tooLarge)
        return Queue(connection, Plain(413, "the request body is too large"), head);
    HttpRequest request;
    request.method = method;
    request.path = url;
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    request.host = host ? host : "";
    const char* cookie = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Cookie");
    request.cookie = cookie ? cookie : "";
    request.body = std::move(state->body);
    if (front->verbose() && !request.body.empty())
        std::fprintf(stderr, "pmscan-server: %s %s body: %.1000s\n", method, url,
                     request.body.c_str());
    HttpResponse response = front->service()->Handle(request);
    if (front->verbose())
        std::fprintf(stderr, "pmscan-server: %s %s -> %d%s%s\n", method, url, response.status,
                     response.status >= 400 ? ": " : "",
                     response.status >= 400 ? response.body.substr(0, 200).c_str() : "");
    return Queue(connection, response, head);
}

void Completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*context);
    *context = nullptr;
}

void Log(void*, const char* format, va_list args) {
    std::fputs("pmscan-server: http: ", stderr);
    std::vfprintf(stderr, format, args);
}

} // namespace

HttpFront::~HttpFront() {
    Stop();
}

bool HttpFront::Allowed(const sockaddr* address) const {
    for (const Network& n : allow_)
        if (NetworkContains(n, address))
            return true;
    return false;
}

bool HttpFront::Start(Service* service, const HttpOptions& options, std::string* error) {
    service_ = service;
    allow_ = options.allow;
    verbose_ = options.verbose;
    port_ = options.port;
    for (const std::string& text : options.listen) {
        Network n;
        if (!ParseNetwork(text, &n) || text.find('/') != std::string::npos) {
            *error = "not a numeric address: " + text;
            return false;
        }
        sockaddr_storage address = {};
        unsigned flags =
            MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
        if (n.family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_port = htons(port_);
            std::memcpy(&a->sin_addr, n.address, 4);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port_);
            std::memcpy(&a->sin6_addr, n.address, 16);
            flags |= MHD_USE_IPv6;
        }
        MHD_Daemon* daemon = MHD_start_daemon(
            flags, port_, nullptr, nullptr, &Access, this, MHD_OPTION_EXTERNAL_LOGGER, &Log,
            nullptr, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_TIMEOUT,
            options.clientTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT, options.maxConnections,
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, options.maxConnections / 2,
            // Bounds the request line and headers together: a longer one is
            // answered 431 (or 414 for the request line) by the library.
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(32 * 1024), MHD_OPTION_NOTIFY_COMPLETED,
            &Completed, nullptr, MHD_OPTION_END);
        if (!daemon) {
            *error = "cannot listen on " + text + " port " + std::to_string(port_) + ": " +
                     std::strerror(errno);
            Stop();
            return false;
        }
        daemons_.push_back(daemon);
        if (port_ == 0) {
            const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
            port_ = info ? info->port : 0;
        }
        urls_.push_back("http://" + (n.family == AF_INET6 ? "[" + text + "]" : text) + ":" +
                        std::to_string(port_) + "/");
    }
    return !daemons_.empty() || (*error = "no address to listen on", false);
}

void HttpFront::Stop() {
    for (MHD_Daemon* d : daemons_)
        MHD_stop_daemon(d);
    daemons_.clear();
}

} // namespace pmserver
