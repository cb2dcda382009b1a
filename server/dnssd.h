// DNS-SD announcement of every scanner as _uscan._tcp through the Avahi
// daemon. Without a daemon the server serves all the same.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service.h"

namespace pmserver {

class Announcer {
public:
    Announcer();
    ~Announcer();
    // False (with the reason in `message`) when there is no Avahi daemon.
    bool Start(const std::vector<Service::Announcement>& scanners, uint16_t port,
               std::string* message);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The TXT records clients read, as "key=value" strings.
std::vector<std::string> TxtRecords(const Service::Announcement& scanner, const std::string& host,
                                    uint16_t port);

} // namespace pmserver
