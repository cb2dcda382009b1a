// Avahi's threaded poll runs its own thread; the entry group is rebuilt with
// alternative names when a name collides on the network.
#include "dnssd.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <cstdio>

namespace pmserver {

// Publishes each scanner as a DNS-SD service and keeps it published when names collide or the
// daemon changes state. Start copies the scanners into State and creates the Avahi client.
// OnClient calls Publish once the daemon is running, and Publish fills one entry group from names
// and TxtRecords, then commits it. Both Publish and OnGroup answer a collision by renaming,
// emptying the group and publishing again. After Start launches the poll thread, the callbacks run
// there, so State must not be touched from elsewhere until the destructor has stopped it.
std::vector<std::string> TxtRecords(const Service::Announcement& scanner, const std::string& host,
                                    uint16_t port) {
    const std::string base = "http://" + host + ":" + std::to_string(port);
    std::string pdl;
    // The comma goes in only once pdl has content, so PNG and JPEG give "image/png,image/jpeg" and
    // no formats give an empty value.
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
            "representation=" + base + "/icon.png"};
}

struct Announcer::State {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::vector<Service::Announcement> scanners;
    // Parallel to scanners by index. Renaming changes only this copy, so the "ty" record keeps the
    // scanner's own name.
    std::vector<std::string> names;
    uint16_t port = 0;

    void Publish() {
        if (!group)
            group = avahi_entry_group_new(client, &State::OnGroup, this);
        if (!group)
            return;
        const char* host = avahi_client_get_host_name_fqdn(client);
        for (std::size_t i = 0; i < scanners.size(); ++i) {
            AvahiStringList* txt = nullptr;
            for (const std::string& record :
                 TxtRecords(scanners[i], host ? host : "localhost", port))
                txt = avahi_string_list_add(txt, record.c_str());
            int result = avahi_entry_group_add_service_strlst(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), names[i].c_str(),
                "_uscan._tcp", nullptr, nullptr, port, txt);
            avahi_string_list_free(txt);
            // The reset also drops the services already added in this pass, so publishing restarts
            // from index 0. Any other error is only logged, and the remaining scanners are still
            // added.
            if (result == AVAHI_ERR_COLLISION) {
                Rename(i);
                avahi_entry_group_reset(group);
                return Publish();
            }
            if (result < 0)
                std::fprintf(stderr, "pmscan-server: DNS-SD: cannot announce %s: %s\n",
                             names[i].c_str(), avahi_strerror(result));
        }
        avahi_entry_group_commit(group);
    }
    void Rename(std::size_t i) {
        // Avahi turns "Scan" into "Scan #2" and that into "Scan #3". The returned string is ours
        // to release with avahi_free.
        char* other = avahi_alternative_service_name(names[i].c_str());
        names[i] = other;
        avahi_free(other);
    }
    static void OnGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<State*>(context);
        // The state covers the whole group and does not tell which service collided, so every name
        // is changed.
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            for (std::size_t i = 0; i < self->names.size(); ++i)
                self->Rename(i);
            avahi_entry_group_reset(group);
            self->Publish();
        }
    }
    static void OnClient(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<State*>(context);
        // Avahi can call this from inside avahi_client_new, before Start has stored the result,
        // and Publish needs the client.
        self->client = client;
        if (state == AVAHI_CLIENT_S_RUNNING)
            self->Publish();
        else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
            // No group exists until the first Publish. Emptying it here lets the next running
            // state add everything afresh.
            if (self->group)
                avahi_entry_group_reset(self->group);
        }
    }
};

Announcer::Announcer() : state_(std::make_unique<State>()) {}

Announcer::~Announcer() {
    // The thread stops first so that no callback runs during teardown. Freeing the client also
    // frees its entry group, and the client must go before the poll it uses.
    if (state_->poll)
        avahi_threaded_poll_stop(state_->poll);
    if (state_->client)
        avahi_client_free(state_->client);
    if (state_->poll)
        avahi_threaded_poll_free(state_->poll);
}

bool Announcer::Start(const std::vector<Service::Announcement>& scanners, uint16_t port,
                      std::string* message) {
    State& s = *state_;
    s.scanners = scanners;
    s.port = port;
    // Names must be ready before the client is created, as its first callback may already publish.
    for (const auto& scanner : scanners)
        s.names.push_back(scanner.name);
    s.poll = avahi_threaded_poll_new();
    if (!s.poll) {
        *message = "cannot start Avahi's event loop";
        return false;
    }
    int error = 0;
    // Without AVAHI_CLIENT_NO_FAIL a missing daemon is reported here at once.
    s.client = avahi_client_new(avahi_threaded_poll_get(s.poll), AvahiClientFlags(0),
                                &State::OnClient, &s, &error);
    if (!s.client) {
        *message = std::string("no Avahi daemon (") + avahi_strerror(error) + ")";
        return false;
    }
    avahi_threaded_poll_start(s.poll);
    *message = "announced as _uscan._tcp";
    return true;
}

} // namespace pmserver
