// libmicrohttpd, one thread per connection: a document's Read may wait for
// the scanner without holding up other clients, and a client that stalls is
// dropped after the connection timeout (its scan is then cancelled).
#include "http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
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
        // At most three digits keeps atoi within range; "/999" gets through here and fails the
        // family's own limit below. A bare slash, a sign or a space is refused.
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

// Compares the address with the network under the prefix mask, a byte at a time. The address must
// not be null, and a family other than IPv4 or IPv6 matches nothing.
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
        // An IPv4 client may show up as ::ffff:a.b.c.d on an IPv6 socket. It is reduced to its
        // last four bytes, so that the IPv4 ranges of an allow-list apply to it as well. This has
        // to come before the family comparison.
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
        // The result is not checked because the ranges are the literals above, which all parse. A
        // range added there must be well formed, or an empty Network ends up in the list.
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

// How much of an unwanted body is read and thrown away, 1048576 bytes, before Access gives up on
// the connection.
constexpr std::size_t kMaxDroppedBytes = 1 << 20;

// What Access remembers between its calls for one request. Its first call allocates it into the
// library's context pointer and Completed deletes it.
struct RequestState {
    std::string body;
    bool tooLarge = false;
    std::size_t dropped = 0;
    bool answered = false;
};

// Builds the library's response and hands it over. A stream is pulled by the library in blocks of
// up to 32 KiB after this returns; other bodies are sent from a copy. The result goes back to the
// library as the outcome of Access, and MHD_NO makes it drop the connection.
MHD_Result Queue(MHD_Connection* connection, const HttpResponse& response, bool head) {
    MHD_Response* r;
    if (response.stream && !head) {
        // A shared_ptr on the heap keeps the stream alive after the caller's HttpResponse is gone.
        // The free callback below closes the stream and deletes this holder once the library is
        // done with the response, also when the client leaves early.
        auto* holder = new std::shared_ptr<DocumentStream>(response.stream);
        r = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 32 * 1024,
            [](void* cls, uint64_t, char* buffer, size_t size) -> ssize_t {
                auto& stream = *static_cast<std::shared_ptr<DocumentStream>*>(cls);
                long n = stream->Read(buffer, size);
                if (n > 0)
                    return ssize_t(n);
                // Zero from Read is a regular end; a negative value ends the transfer with an
                // error, so that the client does not take a cut-off document for a complete one.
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
        // A HEAD request gets no document, so its stream is closed here; the reader callbacks that
        // would otherwise do it are never installed. The body must be copied because the response
        // belongs to the caller and may be gone before it is sent.
        if (response.stream)
            response.stream->Close();
        r = MHD_create_response_from_buffer(
            response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
    }
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, "Content-Type", response.contentType.c_str());
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    // A prefix test, so that "text/html; charset=utf-8" matches as well.
    if (response.contentType.rfind("text/html", 0) == 0) {
        MHD_add_response_header(r, "Content-Security-Policy",
                                "default-src 'self'; img-src 'self' blob: data:; "
                                "frame-ancestors 'none'");
        MHD_add_response_header(r, "X-Frame-Options", "DENY");
    }
    for (const auto& [name, value] : response.headers)
        MHD_add_response_header(r, name.c_str(), value.c_str());
    MHD_Result result = MHD_queue_response(connection, unsigned(response.status), r);
    // Queueing takes a reference of its own. This gives up only the creator's, so the response
    // lives on until it has been sent, and is freed at once if queueing failed.
    MHD_destroy_response(r);
    return result;
}

HttpResponse Plain(int status, const char* text) {
    HttpResponse r;
    r.status = status;
    r.body = std::string(text) + "\n";
    return r;
}

// Returns the object that Notify stored for this connection, or null when there is none;
// RequestReceived and RequestDone accept null.
ClientConnection* ConnectionOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ClientConnection*>(info->socket_context) : nullptr;
}

// A header's value for the log: printable ASCII only, bounded.
std::string Loggable(const char* text) {
    std::string out;
    // Control characters, bytes above ASCII and the double quote become '?', so a header can
    // neither break the log line nor end the quotes it is printed in. A null pointer gives an
    // empty string, and 80 characters are the limit.
    for (const char* p = text; p && *p && out.size() < 80; ++p)
        out += (*p >= 0x20 && *p < 0x7F && *p != '"') ? *p : '?';
    return out;
}

// The text stays "?" for a null address or another family, so that the log calls need no check of
// their own.
std::string AddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address && address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
    else if (address && address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                  sizeof text);
    return text;
}

// The Host, Origin and body-type checks (guard.h); 0 when the request passes.
// A TLS connection has a GnuTLS session; a plain one has none.
bool OverTls(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    return info && info->tls_session;
}

// Gathers what CheckRequest reads. Headers that were not sent stay null, which is how GuardRequest
// marks them absent. The request points into the connection and at the local variable below, so it
// must not outlive this call.
GuardVerdict Guard(const HttpFront& front, MHD_Connection* connection, const char* method,
                   const char* version) {
    auto header = [&](const char* name) {
        return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    };
    GuardRequest request;
    request.method = method;
    request.version = version ? version : "";
    request.host = header(MHD_HTTP_HEADER_HOST);
    request.origin = header("Origin");
    request.contentType = header(MHD_HTTP_HEADER_CONTENT_TYPE);
    request.transferEncoding = header(MHD_HTTP_HEADER_TRANSFER_ENCODING);
    request.fetchSite = header("Sec-Fetch-Site");
    sockaddr_storage local = {};
    socklen_t size = sizeof local;
    const MHD_ConnectionInfo* fd =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    // Asks the socket which of the server's addresses the client reached, since a daemon may
    // listen on a wildcard address. If that fails, request.local stays null.
    if (fd && getsockname(fd->connect_fd, reinterpret_cast<sockaddr*>(&local), &size) == 0)
        request.local = reinterpret_cast<sockaddr*>(&local);
    return CheckRequest(front.PolicyFor(OverTls(connection)), request);
}

// The library calls this several times for one request: first with an empty context once the
// headers are in, then with each piece of the body, and last with *uploadSize at 0. The first call
// refuses early or returns MHD_YES to let the body come, the middle ones collect, and the last one
// runs the service. Setting *uploadSize to 0 reports the piece as consumed; otherwise it would be
// offered again.
MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* version, const char* upload, size_t* uploadSize, void** context) {
    auto* front = static_cast<HttpFront*>(cls);
    auto* state = static_cast<RequestState*>(*context);
    const bool head = std::strcmp(method, "HEAD") == 0;
    if (!state) {
        state = new RequestState;
        *context = state;
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        // The address is checked before the headers are looked at, so a client outside the
        // allow-list learns nothing about the other checks.
        if (!info || !front->Allowed(info->client_addr)) {
            state->answered = true;
            return Queue(connection, Plain(403, "this address may not use the scanner"), head);
        }
        GuardVerdict verdict = Guard(*front, connection, method, version);
        if (verdict.status) {
            const char* host =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
            const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
            std::fprintf(stderr,
                         "pmscan-server: refused %s %.200s from %s (Host \"%s\", Origin \"%s\"): "
                         "%d %s\n",
                         Loggable(method).c_str(), Loggable(url).c_str(),
                         AddressText(info->client_addr).c_str(), Loggable(host).c_str(),
                         Loggable(origin).c_str(), verdict.status, verdict.message.c_str());
            state->answered = true;
            // A refused request's body may not even be framed as the next
            // request would expect: the connection ends with the answer.
            HttpResponse refusal = Plain(verdict.status, verdict.message.c_str());
            refusal.headers.emplace_back("Connection", "close");
            return Queue(connection, refusal, head);
        }
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        // A declared length over the limit is answered before the body is read. A request without
        // the header passes here and is measured as its pieces arrive.
        if (length && std::strtoull(length, nullptr, 10) > kMaxBodyBytes) {
            state->answered = true;
            return Queue(connection, Plain(413, "the request body is too large"), head);
        }
        return MHD_YES;
    }
    if (state->answered) {
        // A body after an early answer is read and dropped, up to a point.
        state->dropped += *uploadSize;
        // The end of the body also counts as received after an early answer, so that the
        // slow-client policy stops timing this request.
        if (*uploadSize == 0)
            front->RequestReceived(ConnectionOf(connection));
        *uploadSize = 0;
        return state->dropped > kMaxDroppedBytes ? MHD_NO : MHD_YES;
    }
    if (*uploadSize) {
        // A body without a length that grows too large is read and dropped
        // up to a point, so that the client still reads the 413; past that
        // the connection is cut.
        if (state->tooLarge || state->body.size() + *uploadSize > kMaxBodyBytes) {
            // The flag has to stay set: the body is emptied just below, so by size alone the next
            // piece would fit again and the tail of the body would be taken for the whole.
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
    // Must come before Handle. From here on Watch no longer times the connection and Admit no
    // longer picks it to make room, so a long scan is not cut for being slow.
    front->RequestReceived(ConnectionOf(connection));
    if (state->tooLarge)
        return Queue(connection, Plain(413, "the request body is too large"), head);
    // Header values are copied into strings, with an absent header becoming an empty one, so the
    // service deals with no null pointers.
    HttpRequest request;
    request.method = method;
    request.path = url;
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    request.host = host ? host : "";
    request.tls = front->PolicyFor(OverTls(connection)).tls;
    const char* cookie = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Cookie");
    request.cookie = cookie ? cookie : "";
    // The body is moved, not copied. This is the last call that needs it, and later calls stop at
    // the answered check.
    request.body = std::move(state->body);
    if (front->verbose() && !request.body.empty())
        std::fprintf(stderr, "pmscan-server: %s %s body: %.1000s\n", method, url,
                     request.body.c_str());
    // Runs on the connection's own thread with no lock held here, so a slow answer delays this
    // client alone.
    HttpResponse response = front->service()->Handle(request);
    if (front->verbose())
        std::fprintf(stderr, "pmscan-server: %s %s -> %d%s%s\n", method, url, response.status,
                     response.status >= 400 ? ": " : "",
                     response.status >= 400 ? response.body.substr(0, 200).c_str() : "");
    return Queue(connection, response, head);
}

// Ends a request, whether it was answered or broken off. The state may still be null, which delete
// accepts. Clearing the context matters on a connection that is kept open, because Access
// recognises a new request by it.
void Completed(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*context);
    *context = nullptr;
    static_cast<HttpFront*>(cls)->RequestDone(ConnectionOf(connection));
}

// Creates the ClientConnection when a connection starts and destroys it when it ends. It spans all
// the requests of that connection, unlike RequestState.
void Notify(void* cls, MHD_Connection* connection, void** socketContext,
            MHD_ConnectionNotificationCode code) {
    auto* front = static_cast<HttpFront*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* c = new ClientConnection;
        const MHD_ConnectionInfo* fd =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* peer =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        // With -1 Cut leaves the socket alone and only marks the connection as shed.
        c->fd = fd ? fd->connect_fd : -1;
        if (peer && peer->client_addr)
            std::memcpy(&c->peer, peer->client_addr,
                        peer->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                 : sizeof(sockaddr_in));
        *socketContext = c;
        // The object is filled in first: once Opened has put it in the set, the watcher and the
        // accepting threads can reach it.
        front->Opened(c);
    } else if (*socketContext) {
        auto* c = static_cast<ClientConnection*>(*socketContext);
        // Closed takes the object out of the set under the lock before it is deleted. In the other
        // order Watch or Admit could use freed memory.
        front->Closed(c);
        delete c;
        *socketContext = nullptr;
    }
}

// Asked for each new connection before Notify hears of it. MHD_NO turns the client away without an
// HTTP answer.
MHD_Result AcceptPolicy(void* cls, const sockaddr* address, socklen_t) {
    return static_cast<HttpFront*>(cls)->Admit(address) ? MHD_YES : MHD_NO;
}

// IPv4 as its mapped IPv6 form; IPv6 cut to its /64, since one host on a
// LAN may use any number of addresses of its prefix.
void SourceKey(const sockaddr* address, uint8_t key[16]) {
    std::memset(key, 0, 16);
    if (address->sa_family == AF_INET) {
        key[10] = key[11] = 0xFF;
        std::memcpy(key + 12, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        // A mapped address keeps all 16 bytes. Its first 8 are zero, so cutting it would put all
        // IPv4 clients under one key and one cap; kept whole, it equals the key of the plain IPv4
        // form.
        std::memcpy(key, a.s6_addr, IN6_IS_ADDR_V4MAPPED(&a) ? 16 : 8);
    }
}

// Compares just family, port and address. The structures also hold padding and other fields that
// may differ for the same peer, so a memcmp of the whole would not do. Families other than AF_INET
// are read as IPv6.
bool SamePeer(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
}

void Log(void*, const char* format, va_list args) {
    std::fputs("pmscan-server: http: ", stderr);
    std::vfprintf(stderr, format, args);
}

} // namespace

// The daemons and the watcher use this object from their own threads, so they must have ended
// before its members go. Destroying a thread that is still joinable would also terminate the
// program.
HttpFront::~HttpFront() {
    Stop();
}

void HttpFront::Opened(ClientConnection* c) {
    // Written without the lock because no other thread knows the object until it is inserted
    // below.
    SourceKey(reinterpret_cast<const sockaddr*>(&c->peer), c->source);
    c->since = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    connections_.insert(c);
}

// Called before libmicrohttpd closes the socket, so a descriptor in the set
// is always the connection's own.
void HttpFront::Closed(ClientConnection* c) {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    connections_.erase(c);
}

void HttpFront::RequestReceived(ClientConnection* c) {
    if (!c)
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    // Admit and Watch read this flag from other threads, hence the lock.
    c->receiving = false;
}

// On a connection that is kept open the wait for the next request begins here, and it is timed
// like a request: an idle client is cut after requestTimeout_ too.
void HttpFront::RequestDone(ClientConnection* c) {
    if (!c)
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    c->receiving = true;
    c->since = std::chrono::steady_clock::now();
}

// Under connectionsMutex_. The socket is shut down, not closed: the
// connection's thread sees the end and closes it as usual.
void HttpFront::Cut(ClientConnection* c, const char* why) {
    sockaddr_storage peer = {};
    socklen_t size = sizeof peer;
    // The descriptor is shut down only while it still leads to the peer recorded when the
    // connection opened. If the client has already gone, getpeername fails and there is nothing to
    // shut down.
    if (c->fd >= 0 && getpeername(c->fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        SamePeer(peer, c->peer))
        shutdown(c->fd, SHUT_RDWR);
    // Set even when no shutdown was made. The object stays in the set until Closed, and this keeps
    // it from being counted or cut again.
    c->shed = true;
    if (verbose_)
        std::fprintf(stderr, "pmscan-server: cut a connection from %s: %s\n",
                     AddressText(reinterpret_cast<const sockaddr*>(&c->peer)).c_str(), why);
}

// One pass counts the live connections and finds the longest-waiting candidates, overall and of
// this source; then the two caps are applied in turn. The newcomer is not in the set yet, so with
// a cap of 16 the seventeenth connection is the first to need room. False means that the cap is
// reached and nobody can be cut.
bool HttpFront::Admit(const sockaddr* address) {
    uint8_t key[16];
    SourceKey(address, key);
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    unsigned total = 0, fromSource = 0;
    ClientConnection *oldest = nullptr, *oldestOfSource = nullptr;
    for (ClientConnection* c : connections_) {
        if (c->shed)
            continue;
        const bool same = std::memcmp(c->source, key, 16) == 0;
        ++total;
        fromSource += same ? 1 : 0;
        // Past this point are the candidates for cutting. A connection being served still counts
        // towards both totals, but it is never given up for a newcomer.
        if (!c->receiving)
            continue;
        if (!oldest || c->since < oldest->since)
            oldest = c;
        if (same && (!oldestOfSource || c->since < oldestOfSource->since))
            oldestOfSource = c;
    }
    if (fromSource >= maxPerSource_) {
        // With 16 connections of this source all being served, the new one is refused, even if the
        // server has room for others.
        if (!oldestOfSource)
            return false;
        Cut(oldestOfSource, "too many connections from its source");
        // A connection that was just cut cannot make room twice. If the total is still at its cap,
        // the newcomer is refused instead.
        if (oldestOfSource == oldest)
            oldest = nullptr;
        // The place just freed counts for the overall cap as well: at 64 of 64 the total drops to
        // 63, and no second client is cut.
        --total;
    }
    if (total >= maxConnections_) {
        if (!oldest)
            return false;
        Cut(oldest, "too many connections");
    }
    return true;
}

void HttpFront::Watch() {
    // With a timeout of 15 seconds the smaller value is 250 ms, so a slow request is cut at most
    // about that long after its limit.
    const auto period = std::min(requestTimeout_ / 4, std::chrono::milliseconds(250));
    std::unique_lock<std::mutex> lock(connectionsMutex_);
    while (!stopping_) {
        // The wait releases the mutex, so callbacks can go on in between; the scan below holds it,
        // as Cut requires. An early wake-up does no harm, since the times are compared afresh.
        watchWake_.wait_for(lock, period);
        const auto now = std::chrono::steady_clock::now();
        for (ClientConnection* c : connections_)
            if (c->receiving && !c->shed && now - c->since > requestTimeout_)
                Cut(c, "its request took too long");
    }
}

// An empty allow-list admits nobody. The list is read without a lock because Start fills it before
// the first daemon runs.
bool HttpFront::Allowed(const sockaddr* address) const {
    for (const Network& n : allow_)
        if (NetworkContains(n, address))
            return true;
    return false;
}

// Copies the options, starts the watcher, then opens one daemon for each address and scheme. The
// settings come first because the threads started here read most of them without a lock. On false,
// *error holds the reason.
bool HttpFront::Start(Service* service, const HttpOptions& options, std::string* error) {
    service_ = service;
    allow_ = options.allow;
    verbose_ = options.verbose;
    port_ = options.port;
    maxConnections_ = options.maxConnections;
    maxPerSource_ = options.maxPerSource;
    requestTimeout_ = std::chrono::milliseconds(options.requestTimeoutSeconds * 1000);
    {
        std::lock_guard<std::mutex> lock(policyMutex_);
        // Both policies begin with the same names and must stay equal, because AddHostName looks
        // for duplicates in the plain one only. The block ends before AddHostName is called, which
        // takes the same mutex itself.
        policy_.names = tlsPolicy_.names = {"localhost"};
        tlsPolicy_.tls = true;
    }
    for (const std::string& name : options.hostNames)
        AddHostName(name);
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        // Reset before the watcher starts; after an earlier Stop it would otherwise see the flag
        // still set and return at once.
        stopping_ = false;
    }
    if (!watcher_.joinable())
        watcher_ = std::thread([this] { Watch(); });
    tlsCert_ = options.tlsCert;
    tlsKey_ = options.tlsKey;
    tlsPort_ = options.tlsPort;
    struct Endpoint {
        std::string text;
        bool tls;
    };
    std::vector<Endpoint> endpoints;
    // An address gives a plain endpoint, a TLS one or both: "::1" with tls set gives two daemons
    // on different ports, with tlsOnly just the TLS one.
    for (const std::string& text : options.listen) {
        if (!options.tlsOnly)
            endpoints.push_back({text, false});
        if (options.tls || options.tlsOnly)
            endpoints.push_back({text, true});
    }
    for (const Endpoint& endpoint : endpoints) {
        const std::string& text = endpoint.text;
        // A reference, so that a port chosen by the system is stored for later addresses of the
        // same kind. With port 0 the first plain daemon may get 40001, and the next plain address
        // then asks for 40001 too.
        uint16_t& port = endpoint.tls ? tlsPort_ : port_;
        Network n;
        if (!ParseNetwork(text, &n) || text.find('/') != std::string::npos) {
            *error = "not a numeric address: " + text;
            return false;
        }
        sockaddr_storage address = {};
        unsigned flags =
            MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
        if (endpoint.tls)
            flags |= MHD_USE_TLS;
        if (n.family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            // Copied as it is, since inet_pton already gives network byte order; only the port
            // needs htons.
            std::memcpy(&a->sin_addr, n.address, 4);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            std::memcpy(&a->sin6_addr, n.address, 16);
            flags |= MHD_USE_IPv6;
        }
        // The options that differ between the schemes are passed as an array, so one call starts
        // both kinds. The plain array holds nothing but the end mark.
        MHD_OptionItem tls[] = {{MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tlsKey_.c_str())},
                                {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tlsCert_.c_str())},
                                {MHD_OPTION_END, 0, nullptr}};
        MHD_OptionItem none[] = {{MHD_OPTION_END, 0, nullptr}};
        // The caps are Admit's; libmicrohttpd's own limit leaves room for
        // the connections it has cut that are still closing.
        MHD_Daemon* daemon = MHD_start_daemon(
            flags, port, &AcceptPolicy, this, &Access, this, MHD_OPTION_EXTERNAL_LOGGER, &Log,
            nullptr, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_TIMEOUT,
            options.clientTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT,
            2 * options.maxConnections + 8, MHD_OPTION_NOTIFY_CONNECTION, &Notify, this,
            // Bounds the request line and headers together: a longer one is
            // answered 431 (or 414 for the request line) by the library.
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(32 * 1024), MHD_OPTION_NOTIFY_COMPLETED,
            &Completed, this, MHD_OPTION_ARRAY, endpoint.tls ? tls : none, MHD_OPTION_END);
        if (!daemon) {
            *error = "cannot listen on " + text + " port " + std::to_string(port) +
                     (endpoint.tls ? " (TLS)" : "") + ": " + std::strerror(errno);
            // Called after the message is built, since it may change errno. It also ends the
            // daemons that did start, so a failed bind leaves no address served.
            Stop();
            return false;
        }
        daemons_.push_back(daemon);
        if (port == 0) {
            const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
            port = info ? info->port : 0;
        }
        // Known before the port is announced, so before any client can ask.
        (endpoint.tls ? tlsPortSeen_ : plainPortSeen_).store(port);
        // With both schemes the same address comes by twice, but it is listed once.
        if (std::find(listening_.begin(), listening_.end(), text) == listening_.end())
            listening_.push_back(text);
        urls_.push_back((endpoint.tls ? "https://" : "http://") +
                        (n.family == AF_INET6 ? "[" + text + "]" : text) + ":" +
                        std::to_string(port) + "/");
    }
    if (options.tlsOnly)
        port_ = 0;
    if (!options.tls && !options.tlsOnly)
        tlsPort_ = 0;
    // With no daemon the comma expression sets the message and yields false.
    return !daemons_.empty() || (*error = "no address to listen on", false);
}

void HttpFront::AddHostName(const std::string& name) {
    std::string lower;
    // The cast matters because tolower is undefined for negative values, which a plain char may
    // hold.
    for (char c : name)
        lower += char(std::tolower(static_cast<unsigned char>(c)));
    // A fully qualified name may end in a dot: "Scanner.local." is stored as "scanner.local". A
    // lone "." becomes empty and is ignored below, like a duplicate.
    if (!lower.empty() && lower.back() == '.')
        lower.pop_back();
    std::lock_guard<std::mutex> lock(policyMutex_);
    if (lower.empty() ||
        std::find(policy_.names.begin(), policy_.names.end(), lower) != policy_.names.end())
        return;
    policy_.names.push_back(lower);
    tlsPolicy_.names.push_back(lower);
}

// Returns a copy, so the caller can read the names without the lock while AddHostName adds to them
// from another thread. The port comes from the atomic and is 0 until a daemon of that kind
// listens.
GuardPolicy HttpFront::PolicyFor(bool tls) const {
    std::unique_lock<std::mutex> lock(policyMutex_);
    GuardPolicy policy = tls ? tlsPolicy_ : policy_;
    lock.unlock();
    policy.port = (tls ? tlsPortSeen_ : plainPortSeen_).load();
    return policy;
}

// May be called again, as the destructor does: then there are no daemons left and no watcher to
// join. The daemons are stopped without holding connectionsMutex_, because their threads take it
// in Closed and RequestDone on the way out, and waiting for them with it held would never end.
void HttpFront::Stop() {
    for (MHD_Daemon* d : daemons_)
        MHD_stop_daemon(d);
    daemons_.clear();
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        // Set under the mutex, so the watcher cannot miss it between testing the flag and starting
        // to wait.
        stopping_ = true;
    }
    watchWake_.notify_all();
    if (watcher_.joinable())
        watcher_.join();
}

} // namespace pmserver
