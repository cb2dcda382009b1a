/*
 * pmscan host devices: the device objects a host (the pmscan tool, the SANE
 * backend) places in DeviceContext.deviceInterface, opened from a URI.
 *
 *   sim:MODEL[,OPT=VAL] the built-in simulator, as pmsim_create takes it
 *                    ("flatbed", "feeder,pages=3")
 *   usb:             the first USB scanner found
 *   usb:VID:PID      the first USB device with these ids (hexadecimal)
 *   unix:PATH        a pmscan-sim serving on a Unix socket
 *   tcp:HOST:PORT    a pmscan-sim serving on TCP
 *
 * A USB scanner is a device with a vendor-specific interface (class 0xFF, on
 * the interface or on the device) that has a bulk-in and a bulk-out endpoint.
 * Opening claims that interface; every raw read and write is a bulk transfer
 * with a per-transfer timeout (PMHOST_DEFAULT_TIMEOUT_MS for USB, the
 * socket client's own default for unix: and tcp:, unless the variable
 * PMSCAN_TIMEOUT or pmhost_set_timeout says otherwise), looped until the
 * whole count has moved. A read returns success only once every byte asked
 * for has arrived, since the library trusts the count it asked for.
 *
 * Results are PMHostResult values; functions that take an `error` buffer
 * write a one-line reason into it on failure (room `errorSize`, may be 0).
 * The device object follows the rules of pmscan.h: non-negative is success.
 * Nothing here is thread-safe; use one device from one thread.
 */
#ifndef PMSCAN_HOSTDEVICES_H
#define PMSCAN_HOSTDEVICES_H

#include <stddef.h>
#include <stdint.h>

#include "pmscan/pmscan.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum PMHostResult {
    PMHOST_OK = 0,
    PMHOST_BAD_URI = 1,     /* the URI or simulator config is malformed */
    PMHOST_NOT_FOUND = 2,   /* no such device, or nothing attached */
    PMHOST_ACCESS = 3,      /* permission denied */
    PMHOST_BUSY = 4,        /* another program holds the device */
    PMHOST_IO = 5,          /* a transfer failed or the device went away */
    PMHOST_TIMEOUT = 6,     /* a transfer did not finish in time */
    PMHOST_UNAVAILABLE = 7, /* the transport cannot start (no USB stack) */
    PMHOST_NO_MEMORY = 8
} PMHostResult;

/* A short English name of a result ("permission denied"). */
const char* pmhost_result_text(PMHostResult result);

typedef enum PMHostKind {
    PMHOST_KIND_SIM = 1,
    PMHOST_KIND_USB = 2,
    PMHOST_KIND_UNIX = 3,
    PMHOST_KIND_TCP = 4
} PMHostKind;

#define PMHOST_URI_TARGET_SIZE 256

typedef struct PMHostUri {
    PMHostKind kind;
    char target[PMHOST_URI_TARGET_SIZE]; /* sim: config; unix: path; tcp: host */
    int hasId;                           /* usb: 1 when VID:PID was given */
    uint16_t vendor, product;            /* usb */
    uint16_t port;                       /* tcp */
} PMHostUri;

/* Splits a URI into its parts without opening anything. */
PMHostResult pmhost_parse_uri(const char* uri, PMHostUri* out, char* error, size_t errorSize);

#define PMHOST_DEFAULT_TIMEOUT_MS 30000u

typedef struct PMHostDevice PMHostDevice;

/* Opens the device a URI names. On success stores the device in *device. */
PMHostResult pmhost_open(const char* uri, PMHostDevice** device, char* error, size_t errorSize);
/* Releases the interface, closes sockets, frees everything. NULL is ignored. */
void pmhost_close(PMHostDevice* device);

/* The COM-layout object for DeviceContext.deviceInterface; valid until close. */
PMDevice* pmhost_device(PMHostDevice* device);
PMHostKind pmhost_kind(const PMHostDevice* device);

/* Per-transfer timeout of USB and socket devices, in milliseconds (for USB, 0
 * waits forever). The simulator answers at once and has none. */
void pmhost_set_timeout(PMHostDevice* device, uint32_t milliseconds);
uint32_t pmhost_timeout(const PMHostDevice* device);

/* Cause of the last failed transfer (PMHOST_OK when none failed, or when the
 * kind keeps no record), with its text in `text`. */
PMHostResult pmhost_last_error(const PMHostDevice* device, char* text, size_t textSize);

/* Listing: calls `found` once per device with its URI and a description. */
typedef void (*PMHostFoundFn)(void* context, const char* uri, const char* description);

/* USB scanners attached now. PMHOST_UNAVAILABLE (with a reason) when the USB
 * stack cannot start, as in a container; no device is then reported. */
PMHostResult pmhost_list_usb(PMHostFoundFn found, void* context, char* error, size_t errorSize);
/* The simulator models, as "sim:NAME". */
void pmhost_list_sim(PMHostFoundFn found, void* context);

/* The device to use when the user named none: the variable PMSCAN_DEVICE,
 * else the first USB scanner. PMHOST_NOT_FOUND when there is neither. */
PMHostResult pmhost_default_uri(char* uri, size_t uriSize);

#ifdef __cplusplus
}
#endif

#endif
