/*
 * Picks the transport for a scanner by the URI's scheme and hides the choice behind one handle.
 * Opening fills exactly one of two pointers, the in-process simulator or the socket connection,
 * and the accessors work from whichever is set. Whoever opens a handle must close it, which also
 * ends the device object it gave out.
 */
#include "host_device.h"

#include <cstdio>
#include <cstring>
#include <new>

struct PMHostDevice {
    PMSim* sim;
    PMSocketDevice* socket;
};

extern "C" {

PMHostDevice* pmhost_open(const char* uri, char* error, size_t errorSize) {
    if (uri == nullptr)
        uri = "";
    PMHostDevice opened = {nullptr, nullptr};
    // The simulator gets only what follows the prefix, so "sim:X,A=1" passes "X,A=1". The socket
    // branch passes the whole URI, because one call handles both of its schemes.
    if (std::strncmp(uri, "sim:", 4) == 0) {
        opened.sim = pmsim_create(uri + 4, error, errorSize);
    } else if (std::strncmp(uri, "unix:", 5) == 0 || std::strncmp(uri, "tcp:", 4) == 0) {
        opened.socket = pmsock_connect(uri, error, errorSize);
    } else {
        if (error != nullptr && errorSize > 0)
            std::snprintf(error, errorSize,
                          "scanner \"%s\" is not sim:MODEL[,OPTIONS], unix:PATH or tcp:HOST:PORT",
                          uri);
        return nullptr;
    }
    if (opened.sim == nullptr && opened.socket == nullptr)
        return nullptr;
    auto* device = new (std::nothrow) PMHostDevice(opened);
    if (device == nullptr) {
        pmsim_destroy(opened.sim);
        pmsock_close(opened.socket);
        if (error != nullptr && errorSize > 0)
            std::snprintf(error, errorSize, "out of memory");
    }
    return device;
}

PMDevice* pmhost_device(PMHostDevice* device) {
    if (device == nullptr)
        return nullptr;
    return device->sim ? pmsim_device(device->sim) : pmsock_device(device->socket);
}

PMSim* pmhost_sim(PMHostDevice* device) {
    return device ? device->sim : nullptr;
}

PMSocketDevice* pmhost_socket(PMHostDevice* device) {
    return device ? device->socket : nullptr;
}

void pmhost_close(PMHostDevice* device) {
    if (device == nullptr)
        return;
    pmsim_destroy(device->sim);
    pmsock_close(device->socket);
    delete device;
}

} // extern "C"
