/*
 * Opens the device object a scanner URI names, for host programs (the tool,
 * the SANE backend, tests):
 *   sim:MODEL[,OPT=VAL]  the simulator in process (as for pmsim_create)
 *   unix:PATH       a scanner served on a Unix socket (pmscan-sim --unix)
 *   tcp:HOST:PORT   a scanner served on TCP (pmscan-sim --tcp)
 * Other schemes (usb: among them) are refused here; their owners open them.
 */
#ifndef PMSCAN_SIM_HOST_DEVICE_H
#define PMSCAN_SIM_HOST_DEVICE_H

#include <stddef.h>

#include "pmscan/pmscan.h"
#include "pmscan_sim.h"
#include "socket_device.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PMHostDevice PMHostDevice;

/* On failure returns NULL and writes a one-line reason into `error`. */
PMHostDevice* pmhost_open(const char* uri, char* error, size_t errorSize);

/* The device object; valid until pmhost_close. */
PMDevice* pmhost_device(PMHostDevice* device);

/* The simulator behind a sim: URI, else NULL. */
PMSim* pmhost_sim(PMHostDevice* device);

/* The socket device behind a unix: or tcp: URI, else NULL (for its timeout). */
PMSocketDevice* pmhost_socket(PMHostDevice* device);

void pmhost_close(PMHostDevice* device);

#ifdef __cplusplus
}
#endif

#endif
