// DNS-SD announcement of every scanner as _uscan._tcp through the Avahi
// daemon, only on the interfaces and addresses the server listens on: a
// client never finds an address where nobody answers. Without a daemon the
// server serves all the same.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service.h"

namespace pmserver {

// One address of this computer's interfaces.
struct LocalAddress {
    int ifindex = 0;
    int family = 0; // AF_INET or AF_INET6
    std::string address;
    bool loopback = false;
};
std::vector<LocalAddress> LocalAddresses(); // getifaddrs

// Where to announce: an interface, one protocol, and the addresses on it
// that are listened on (empty: a wildcard listen, all of them).
struct AnnounceTarget {
    int ifindex = 0;
    int family = 0;
    std::vector<std::string> addresses;
};

// The targets the listen addresses (numeric, as --listen takes them) give
// on these interfaces. Loopback never: DNS-SD does not serve it. "0.0.0.0"
// stands for every IPv4 address, "::" for every IPv6 one.
std::vector<AnnounceTarget> AnnounceTargets(const std::vector<std::string>& listen,
                                            const std::vector<LocalAddress>& addresses);

class Announcer {
public:
    Announcer();
    ~Announcer();
    // False (with the reason in `message`) when there is no Avahi daemon.
    // `ownHost` is the name whose address records the announcement
    // publishes for targets with addresses of their own.
    // `port` (plain, _uscan._tcp) or `tlsPort` (_uscans._tcp) 0: not served.
    // `onHostName` learns the name the daemon gives this host (it may add
    // "-2" after a collision), on the daemon's thread.
    bool Start(const std::vector<Service::Announcement>& scanners, uint16_t port, uint16_t tlsPort,
               const std::vector<AnnounceTarget>& targets, const std::string& ownHost,
               std::function<void(const std::string&)> onHostName, std::string* message);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The TXT records clients read, as "key=value" strings.
std::vector<std::string> TxtRecords(const Service::Announcement& scanner, const std::string& host,
                                    uint16_t port, const std::string& note, bool tls = false);

} // namespace pmserver
