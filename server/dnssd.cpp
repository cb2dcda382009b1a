// Avahi's threaded poll runs its own thread; the entry group is rebuilt with
// alternative names when a name collides on the network.
#include "dnssd.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>

#include "http.h"

namespace pmserver {

// Turns listen addresses into DNS-SD announcements through Avahi. LocalAddresses lists the
// addresses of the interfaces that are up, and AnnounceTargets matches the listen addresses
// against them to get one target per interface and protocol. Announcer::Start copies the targets
// and scanners into State, then creates the client. From then on Avahi's callbacks drive the work:
// OnClient publishes when the daemon is running, OnGroup publishes again under new names after a
// collision, and Publish fills the entry group and commits it. All fields of State have to be set
// before the client exists, because its callback reads them.
std::vector<LocalAddress> LocalAddresses() {
    std::vector<LocalAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is checked before
        // its family is read.
        if (!a->ifa_addr || !(a->ifa_flags & IFF_UP))
            continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        // INET6_ADDRSTRLEN is the longer of the two text sizes, so one buffer serves both
        // families.
        char text[INET6_ADDRSTRLEN] = "";
        const void* bytes =
            family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
        inet_ntop(family, bytes, text, sizeof text);
        out.push_back(
            {int(if_nametoindex(a->ifa_name)), family, text, (a->ifa_flags & IFF_LOOPBACK) != 0});
    }
    freeifaddrs(list);
    return out;
}

// Walks each listen address over each local address. A specific address adds itself to its
// interface's target, a wildcard only makes sure that the target exists. Listen texts that do not
// parse, or that are loopback, give no target, so the result can be empty.
std::vector<AnnounceTarget> AnnounceTargets(const std::vector<std::string>& listen,
                                            const std::vector<LocalAddress>& addresses) {
    std::vector<AnnounceTarget> out;
    // Finds the target for the pair or appends an empty one. The returned reference is valid only
    // until the next append to `out`, so it must not be kept across calls.
    auto target = [&](int ifindex, int family) -> AnnounceTarget& {
        for (AnnounceTarget& t : out)
            if (t.ifindex == ifindex && t.family == family)
                return t;
        out.push_back({ifindex, family, {}});
        return out.back();
    };
    std::vector<std::pair<int, int>> wildcard; // (ifindex, family) that take every address
    for (const std::string& text : listen) {
        Network n;
        if (!ParseNetwork(text, &n) || IsLoopbackAddress(text))
            continue;
        const bool any = std::all_of(n.address, n.address + 16, [](uint8_t b) { return !b; });
        for (const LocalAddress& a : addresses) {
            if (a.loopback || a.family != n.family)
                continue;
            Network mine;
            if (!ParseNetwork(a.address, &mine))
                continue;
            if (any) {
                target(a.ifindex, a.family);
                wildcard.emplace_back(a.ifindex, a.family);
            } else if (std::equal(n.address, n.address + 16, mine.address)) {
                AnnounceTarget& t = target(a.ifindex, a.family);
                if (std::find(t.addresses.begin(), t.addresses.end(), a.address) ==
                    t.addresses.end())
                    t.addresses.push_back(a.address);
            }
        }
    }
    for (AnnounceTarget& t : out)
        if (std::find(wildcard.begin(), wildcard.end(), std::make_pair(t.ifindex, t.family)) !=
            wildcard.end())
            t.addresses.clear();
    return out;
}

std::vector<std::string> TxtRecords(const Service::Announcement& scanner, const std::string& host,
                                    uint16_t port, const std::string& note, bool tls) {
    const std::string base = (tls ? "https://" : "http://") + host + ":" + std::to_string(port);
    std::string pdl;
    // The comma goes before every entry but the first: Jpeg and Pdf give
    // "image/jpeg,application/pdf".
    for (DocFormat f : scanner.formats)
        pdl += std::string(pdl.empty() ? "" : ",") + MimeType(f);
    return {"txtvers=1",
            "vers=2.63",
            "ty=" + scanner.name,
            "rs=" + scanner.resourcePath,
            "uuid=" + scanner.uuid,
            "cs=binary,grayscale,color",
            std::string("is=") + (scanner.feeder ? "platen,adf" : "platen"),
            "pdl=" + pdl,
            "duplex=F",
            "adminurl=" + base + "/",
            "representation=" + base + "/icon.png",
            "note=" + note};
}

struct Announcer::State {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::vector<Service::Announcement> scanners;
    std::vector<AnnounceTarget> targets;
    std::string ownHost;
    // Parallel to `scanners`: names[i] is the service name scanners[i] is announced under now.
    // Rename changes it, while the "ty=" record keeps the configured name.
    std::vector<std::string> names;
    uint16_t port = 0, tlsPort = 0;
    std::function<void(const std::string&)> onHostName;

    static AvahiProtocol Protocol(int family) {
        return family == AF_INET ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6;
    }

    // Fills the group from nothing and commits it. It expects a new or reset group, since entries
    // left from an earlier pass would be added twice. It runs again after each collision, so
    // onHostName can be called more than once.
    void Publish() {
        if (!group)
            group = avahi_entry_group_new(client, &State::OnGroup, this);
        if (!group)
            return;
        const char* fqdn = avahi_client_get_host_name_fqdn(client);
        const std::string defaultHost = fqdn ? fqdn : "localhost";
        if (fqdn && onHostName)
            onHostName(fqdn);
        // The listened addresses of a target under a name of the server's
        // own: the host's name would also resolve to the addresses nobody
        // listens on.
        for (const AnnounceTarget& t : targets) {
            for (const std::string& text : t.addresses) {
                AvahiAddress address;
                if (!avahi_address_parse(text.c_str(), AVAHI_PROTO_UNSPEC, &address))
                    continue;
                // No reverse record is published, because the daemon already maps these addresses
                // back to the host's own name.
                int result = avahi_entry_group_add_address(group, t.ifindex, Protocol(t.family),
                                                           AVAHI_PUBLISH_NO_REVERSE,
                                                           ownHost.c_str(), &address);
                if (result < 0)
                    std::fprintf(stderr, "pmscan-server: DNS-SD: cannot publish %s: %s\n",
                                 text.c_str(), avahi_strerror(result));
            }
        }
        for (std::size_t i = 0; i < scanners.size(); ++i) {
            for (const AnnounceTarget& t : targets) {
                for (const bool tls : {false, true}) {
                    const uint16_t p = tls ? tlsPort : port;
                    if (p == 0)
                        continue;
                    // The URLs in the TXT records and the service's host must agree: the own name
                    // when specific addresses are listened on, the host's name for a wildcard.
                    const std::string& host = t.addresses.empty() ? defaultHost : ownHost;
                    AvahiStringList* txt = nullptr;
                    for (const std::string& record :
                         TxtRecords(scanners[i], host, p, "pmscan-server on " + defaultHost, tls))
                        txt = avahi_string_list_add(txt, record.c_str());
                    int result = avahi_entry_group_add_service_strlst(
                        group, t.ifindex, Protocol(t.family), AvahiPublishFlags(0),
                        names[i].c_str(), tls ? "_uscans._tcp" : "_uscan._tcp", nullptr,
                        t.addresses.empty() ? nullptr : ownHost.c_str(), p, txt);
                    // The add call has already sent the list's content to the daemon, so it is
                    // freed whatever the result was.
                    avahi_string_list_free(txt);
                    // This collision is with a service the daemon already knows locally. One on
                    // the network shows up later, in OnGroup. The reset drops the entries added so
                    // far, the address records too, so the whole pass starts over.
                    if (result == AVAHI_ERR_COLLISION) {
                        Rename(i);
                        avahi_entry_group_reset(group);
                        return Publish();
                    }
                    if (result < 0)
                        std::fprintf(stderr, "pmscan-server: DNS-SD: cannot announce %s: %s\n",
                                     names[i].c_str(), avahi_strerror(result));
                }
            }
        }
        // Nothing is announced until the commit. An entry that failed above is only logged, and
        // the others still go out.
        avahi_entry_group_commit(group);
    }
    void Rename(std::size_t i) {
        // Avahi counts up, "flatbed" to "flatbed #2" to "flatbed #3", and returns a string the
        // caller has to free.
        char* other = avahi_alternative_service_name(names[i].c_str());
        names[i] = other;
        avahi_free(other);
    }
    static void OnGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<State*>(context);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // The callback does not tell which service collided, so all of them get a new name.
            for (std::size_t i = 0; i < self->names.size(); ++i)
                self->Rename(i);
            avahi_entry_group_reset(group);
            self->Publish();
        }
    }
    static void OnClient(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<State*>(context);
        // Avahi can call this from inside avahi_client_new, before Start has the returned pointer,
        // and Publish needs the client at once.
        self->client = client;
        if (state == AVAHI_CLIENT_S_RUNNING)
            self->Publish();
        else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
            // The host name is in conflict or being registered again, so entries that rest on it
            // are withdrawn. The next RUNNING state publishes them anew.
            if (self->group)
                avahi_entry_group_reset(self->group);
        }
    }
};

Announcer::Announcer() : state_(std::make_unique<State>()) {}

Announcer::~Announcer() {
    // The order matters: stopping the thread ends the callbacks into State, freeing the client
    // frees its entry group too, and the poll goes last because the client still uses it.
    if (state_->poll)
        avahi_threaded_poll_stop(state_->poll);
    if (state_->client)
        avahi_client_free(state_->client);
    if (state_->poll)
        avahi_threaded_poll_free(state_->poll);
}

bool Announcer::Start(const std::vector<Service::Announcement>& scanners, uint16_t port,
                      uint16_t tlsPort, const std::vector<AnnounceTarget>& targets,
                      const std::string& ownHost,
                      std::function<void(const std::string&)> onHostName, std::string* message) {
    State& s = *state_;
    s.scanners = scanners;
    s.targets = targets;
    s.ownHost = ownHost;
    s.port = port;
    s.tlsPort = tlsPort;
    s.onHostName = std::move(onHostName);
    for (const auto& scanner : scanners)
        s.names.push_back(scanner.name);
    s.poll = avahi_threaded_poll_new();
    if (!s.poll) {
        *message = "cannot start Avahi's event loop";
        return false;
    }
    // OnClient, and through it Publish and onHostName, can already run inside the next call on the
    // caller's own thread. The fields above must therefore be set first.
    int error = 0;
    // Without AVAHI_CLIENT_NO_FAIL a missing daemon is reported here at once.
    s.client = avahi_client_new(avahi_threaded_poll_get(s.poll), AvahiClientFlags(0),
                                &State::OnClient, &s, &error);
    if (!s.client) {
        *message = std::string("no Avahi daemon (") + avahi_strerror(error) + ")";
        return false;
    }
    avahi_threaded_poll_start(s.poll);
    std::string where;
    for (const AnnounceTarget& t : targets) {
        char name[IF_NAMESIZE] = "?";
        if_indextoname(unsigned(t.ifindex), name);
        where += std::string(where.empty() ? "" : ", ") + name + " (" +
                 (t.family == AF_INET ? "IPv4" : "IPv6");
        for (const std::string& a : t.addresses)
            where += " " + a;
        where += t.addresses.empty() ? " every address)" : ")";
    }
    *message = std::string("announced as ") +
               (port && tlsPort ? "_uscan._tcp and _uscans._tcp"
                : tlsPort       ? "_uscans._tcp"
                                : "_uscan._tcp") +
               " on " + where;
    return true;
}

} // namespace pmserver
