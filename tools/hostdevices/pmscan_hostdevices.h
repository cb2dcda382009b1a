/*
 * pmscan host devices: the device objects a host (the pmscan tool, the SANE
 * backend) places in DeviceContext.deviceInterface, opened from a URI.
 *
 *   sim:MODEL[,OPT=VAL] the built-in simulator, as pmsim_create takes it
 *                    ("flatbed", "feeder,pages=3")
 *   usb:             the first attached USB scanner that pmscan.conf names
 *   usb:VID:PID      the USB scanner with these ids (hexadecimal), named or not
 *   unix:PATH        a pmscan-sim serving on a Unix socket
 *   tcp:HOST:PORT    a pmscan-sim serving on TCP
 *
 * A USB device is opened only on a vendor-specific interface (class 0xFF, on
 * the interface or on the device) with exactly one bulk-in and one bulk-out
 * endpoint. This project knows no scanner ids: a device is a scanner because
 * the user says so, by its ids in pmscan.conf (see pmhost_config_path) or in
 * an explicit usb:VID:PID. A kernel driver bound to the interface is detached
 * (and re-attached at close) only for usb:VID:PID; usb: never detaches one.
 *
 * Every raw read and write is a run of bulk transfers, each with the
 * per-transfer timeout (PMHOST_DEFAULT_TIMEOUT_MS for USB, the socket
 * client's own default for unix: and tcp:, unless the variable
 * PMSCAN_TIMEOUT or pmhost_set_timeout says otherwise), and the whole read
 * or write with one deadline derived from the timeout and its size (see
 * sim/transfer_limit.h). A read returns success only once every byte asked
 * for has arrived, since the library trusts the count it asked for.
 * Timeouts are 1 to PMHOST_MAX_TIMEOUT_MS milliseconds; nothing waits for
 * ever.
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
    PMHOST_BAD_URI = 1,     /* the URI, simulator config or PMSCAN_TIMEOUT is malformed */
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
#define PMHOST_MAX_TIMEOUT_MS 3600000u

/* Reads a timeout in milliseconds: a whole decimal number from 1 to
 * PMHOST_MAX_TIMEOUT_MS. Returns 1 and stores it, or 0 with a reason. The
 * tool's --timeout and the variable PMSCAN_TIMEOUT take this form. */
int pmhost_parse_timeout(const char* text, uint32_t* milliseconds, char* error, size_t errorSize);

typedef struct PMHostDevice PMHostDevice;

/* Opens the device a URI names. On success stores the device in *device.
 * A malformed PMSCAN_TIMEOUT fails it with PMHOST_BAD_URI and says so. */
PMHostResult pmhost_open(const char* uri, PMHostDevice** device, char* error, size_t errorSize);
/* Releases the interface, closes sockets, frees everything. NULL is ignored. */
void pmhost_close(PMHostDevice* device);

/* The COM-layout object for DeviceContext.deviceInterface; valid until close. */
PMDevice* pmhost_device(PMHostDevice* device);
PMHostKind pmhost_kind(const PMHostDevice* device);

/* Per-transfer timeout of USB and socket devices, in milliseconds. Returns 0
 * and keeps the timeout for a value outside 1..PMHOST_MAX_TIMEOUT_MS, else 1.
 * The simulator answers at once and has none. */
int pmhost_set_timeout(PMHostDevice* device, uint32_t milliseconds);

/* A check a socket or USB device asks while it waits for its peer (at least
 * every 100 ms): non-zero fails the transfer at once (a USB transfer in
 * flight is cancelled), so a host's interrupt ends a scan whose scanner has
 * stalled without waiting out the timeout. The simulator answers at once
 * and ignores it. */
void pmhost_set_interrupt(PMHostDevice* device, int (*interrupted)(void* context), void* context);
uint32_t pmhost_timeout(const PMHostDevice* device);

/* Cause of the last failed transfer (PMHOST_OK when none failed, or when the
 * kind keeps no record), with its text in `text`. */
PMHostResult pmhost_last_error(const PMHostDevice* device, char* text, size_t textSize);

/* Listing: calls `found` once per device with its URI and a description. */
typedef void (*PMHostFoundFn)(void* context, const char* uri, const char* description);

/* The USB scanners attached now that pmscan.conf names. PMHOST_UNAVAILABLE
 * (with a reason) when the USB stack cannot start, as in a container; no
 * device is then reported. Unnamed devices are not opened. */
PMHostResult pmhost_list_usb(PMHostFoundFn found, void* context, char* error, size_t errorSize);

/* Every attached USB device shaped like a scanner (a vendor-specific
 * interface with one bulk pair), named or not: `configured` says whether
 * pmscan.conf names it. Only named ones are opened (for their names). */
typedef struct PMHostUsbCandidate {
    const char* uri; /* "usb:VID:PID" */
    const char* description;
    uint16_t vendor, product;
    int configured;
} PMHostUsbCandidate;
typedef void (*PMHostCandidateFn)(void* context, const PMHostUsbCandidate* candidate);
PMHostResult pmhost_list_usb_candidates(PMHostCandidateFn found, void* context, char* error,
                                        size_t errorSize);
/* The simulator models, as "sim:NAME". */
void pmhost_list_sim(PMHostFoundFn found, void* context);

/* The device to use when the user named none: the variable PMSCAN_DEVICE,
 * else "usb:" when a USB scanner that pmscan.conf names is attached.
 * PMHOST_NOT_FOUND when there is neither. */
PMHostResult pmhost_default_uri(char* uri, size_t uriSize);

/* --- Configuration: pmscan.conf, shared with the SANE backend ------------
 *
 * One file, pmscan.conf, in the first directory of this search order that
 * holds one: the directories of SANE_CONFIG_DIR (separated by ':'; a
 * trailing ':' appends the default), else the default PMHOST_CONFIG_DIR
 * (SANE's configuration directory, /etc/sane.d). Only a regular file is
 * read (a FIFO or device there is skipped, never waited on), and only its
 * first PMHOST_CONFIG_MAX_BYTES. Lines `usb VID:PID` (also `usb VID PID` and
 * `usb:VID:PID`, hexadecimal, optional 0x) name the user's USB scanners.
 */
#define PMHOST_CONFIG_NAME "pmscan.conf"
#define PMHOST_CONFIG_MAX_BYTES 65536u

/* The path of the pmscan.conf in use (PMHOST_OK), or PMHOST_NOT_FOUND with
 * the path where one would be read first (where a user would create it). */
PMHostResult pmhost_config_path(char* path, size_t pathSize);

typedef struct PMHostUsbId {
    uint16_t vendor, product;
} PMHostUsbId;

/* One configuration line: 1 with *id for a line that names a USB scanner,
 * 0 for a line about something else (blank, comment, sim, unix, tcp ...),
 * -1 with a reason for a usb line that names none (no ids, bad ids; a bare
 * "usb" names no device). Text after '#' is a comment. */
int pmhost_parse_usb_line(const char* line, PMHostUsbId* id, char* error, size_t errorSize);

/* The USB ids the configuration names, in file order, at most `max` stored
 * in `ids` (may be NULL with max 0); returns how many it names. */
size_t pmhost_configured_usb(PMHostUsbId* ids, size_t max);
int pmhost_usb_configured(uint16_t vendor, uint16_t product);

/* The udev rule line that gives the desktop user access to the USB device
 * VID:PID and marks it a scanner, for /etc/udev/rules.d/60-pmscan.rules. */
void pmhost_udev_rule(uint16_t vendor, uint16_t product, char* line, size_t lineSize);

#ifdef __cplusplus
}
#endif

#endif
