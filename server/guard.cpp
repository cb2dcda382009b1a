// The Host, Origin and body-type checks.
#include "guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace pmserver {

namespace {

// Decides from a request's headers whether it may go on to the service. CheckRequest runs the
// tests in order: transfer coding and Host for each request, then Origin, Sec-Fetch-Site and body
// type for methods that may change something. HostAllowed compares an IP literal with the address
// the connection came in on and a name with the policy's list, and OriginAllowed strips the scheme
// and hands the rest to it. The functions keep no state, so the verdict depends only on the policy
// and the request.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

std::string_view Trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

// 1 to 5 digits; the value through `port`.
bool ParsePort(std::string_view text, unsigned* port) {
    // Five digits reach at most 99999, so the sum cannot overflow; the range check at the end then
    // refuses 65536 and above.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + unsigned(c - '0');
    }
    *port = v;
    return v <= 65535;
}

// The connection's own address as 4 or 16 bytes (an IPv4-mapped IPv6
// address as its IPv4 one).
bool LocalBytes(const sockaddr* local, int* family, uint8_t bytes[16]) {
    if (!local)
        return false;
    if (local->sa_family == AF_INET) {
        *family = AF_INET;
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(local)->sin_addr, 4);
        return true;
    }
    if (local->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(local)->sin6_addr;
        // A socket that takes both protocols reports IPv4 clients this way. Reducing the address
        // to four bytes lets a plain IPv4 Host match it.
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            *family = AF_INET;
            std::memcpy(bytes, a.s6_addr + 12, 4);
        } else {
            *family = AF_INET6;
            std::memcpy(bytes, a.s6_addr, 16);
        }
        return true;
    }
    return false;
}

bool NameAllowed(const GuardPolicy& policy, std::string_view name) {
    if (name.empty() || name.size() > 253)
        return false;
    std::string n = Lower(name);
    // "Scanner.Example." and "scanner.example" are the same name. The list is compared as it
    // stands, so policy.names must hold lower-case names without a final dot.
    if (n.back() == '.')
        n.pop_back();
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    return std::find(policy.names.begin(), policy.names.end(), n) != policy.names.end();
}

GuardVerdict Refuse(int status, const char* message) {
    return {status, message};
}

// "scheme://host[:port]" naming this server.
bool OriginAllowed(const GuardPolicy& policy, std::string_view origin, const sockaddr* local) {
    const std::string_view scheme = policy.tls ? "https://" : "http://";
    // Also refuses the Origin "null", which browsers send for pages without a usable origin, as it
    // is shorter than the scheme.
    if (origin.size() <= scheme.size() || Lower(origin.substr(0, scheme.size())) != scheme)
        return false;
    std::string_view authority = origin.substr(scheme.size());
    if (authority.find_first_of("/?#@") != std::string_view::npos)
        return false;
    // Without a port the Origin names the scheme's default one.
    const std::size_t close = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    // A colon inside brackets belongs to the address. In "[::1]:8090" the last colon is at 5,
    // after the bracket at 4, so there is a port; in "[::1]" it is at 2, so there is none.
    const bool hasPort =
        colon != std::string_view::npos &&
        (close == std::string_view::npos ? authority.find(':') == colon : colon > close);
    if (!hasPort && policy.port != (policy.tls ? 443 : 80))
        return false;
    return HostAllowed(policy, authority, local);
}

} // namespace

// Any other method counts as a change, unknown ones and a lower-case "get" included, so a new
// method gets the full checks by default.
bool ChangesState(std::string_view method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// Parameters are cut off, so "text/xml; charset=utf-8" passes. An HTML form cannot send any of
// these three types, and a script on another site needs a CORS preflight for them.
bool AcceptedBodyType(std::string_view contentType) {
    std::string type = Lower(Trim(contentType.substr(0, contentType.find(';'))));
    return type == "text/xml" || type == "application/xml" || type == "application/json";
}

bool HostAllowed(const GuardPolicy& policy, std::string_view host, const sockaddr* local) {
    std::string_view name = host, port;
    bool bracketed = false;
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = host.substr(1, close - 1);
        std::string_view rest = host.substr(close + 1);
        // After the bracket comes nothing or a port; "[::1]x" and "[::1]:" are refused.
        if (!rest.empty() && rest.front() != ':')
            return false;
        port = rest.empty() ? rest : rest.substr(1);
        if (rest.size() == 1)
            return false;
        // Splits at the first colon, so an IPv6 address without brackets fails: "fe80::1" leaves
        // ":1" as its port, which is not a number.
        bracketed = true;
    } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        if (port.empty())
            return false;
    }
    unsigned number = 0;
    // A Host without a port is accepted whatever the server's port is. OriginAllowed therefore
    // tests the default port itself before it calls here.
    if (!port.empty() && (!ParsePort(port, &number) || number != policy.port))
        return false;
    if (name.empty() || name.size() > 253)
        return false;
    // An IP literal names this server only as the address the connection
    // came in on; a name only when it is one of the server's own.
    const std::string literal(name);
    uint8_t want[16], have[16];
    int family = 0;
    if (bracketed) {
        if (inet_pton(AF_INET6, literal.c_str(), want) != 1)
            return false;
        if (!LocalBytes(local, &family, have))
            return false;
        if (family == AF_INET) {
            // [::ffff:a.b.c.d] on an IPv4 connection.
            static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            return std::memcmp(want, mapped, 12) == 0 && std::memcmp(want + 12, have, 4) == 0;
        }
        return std::memcmp(want, have, 16) == 0;
    }
    // Once the text is an IPv4 literal the comparison decides alone, and the list of names is not
    // asked.
    if (inet_pton(AF_INET, literal.c_str(), want) == 1)
        return LocalBytes(local, &family, have) && family == AF_INET &&
               std::memcmp(want, have, 4) == 0;
    // A name made only of digits and dots is a malformed literal, never a name.
    if (literal.find_first_not_of("0123456789.") == std::string::npos)
        return false;
    return NameAllowed(policy, name);
}

GuardVerdict CheckRequest(const GuardPolicy& policy, const GuardRequest& request) {
    if (request.transferEncoding && Lower(Trim(request.transferEncoding)) != "chunked")
        return Refuse(501, "the only transfer coding taken is chunked");
    // HTTP/1.0 does not require a Host, so an older request without one goes on to the next
    // checks.
    if (!request.host) {
        if (request.version == "HTTP/1.1")
            return Refuse(400, "an HTTP/1.1 request needs a Host header");
    } else if (!HostAllowed(policy, request.host, request.local)) {
        return Refuse(421, "this server does not answer to that host name");
    }
    // Reading methods stop here, so a link from another site can still open a page.
    if (!ChangesState(request.method))
        return {};
    // A missing Origin passes, because clients other than browsers usually send none.
    if (request.origin && !OriginAllowed(policy, request.origin, request.local))
        return Refuse(403, "a request from another site may not change anything here");
    if (request.fetchSite) {
        std::string site = Lower(Trim(request.fetchSite));
        // "none" is a request the user started, for example from the address bar. "same-site" is
        // refused like "cross-site", since a sibling host is still another origin.
        if (site != "same-origin" && site != "none")
            return Refuse(403, "a request from another site may not change anything here");
    }
    // DELETE and other methods need no body type, while a POST without a Content-Type is refused
    // even when its body is empty.
    const bool hasBody =
        request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (hasBody && !(request.contentType && AcceptedBodyType(request.contentType)))
        return Refuse(403, "a request that changes something needs an XML or JSON body type");
    return {};
}

} // namespace pmserver
