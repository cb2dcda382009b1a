/*
 * Host-side device object that reaches a scanner served by pmscan-sim (or any
 * server of the same protocol) over a Unix socket or TCP.
 *
 * Wire protocol: the client sends requests, the server answers each one.
 *   timeout: 'T' MS32              answer 't' 0
 *   write:   'W' LEN32 DATA        answer 'w' RESULT
 *   read:    'R' LEN32             answer 'r' RESULT N32 DATA(N)
 * MS32, LEN32 and N32 are 32-bit little-endian; RESULT 0 means success, 1
 * failure. 'T' tells the server the client's per-transfer timeout; the
 * client sends it before its first transfer and after every change. A read
 * answers what the scanner has pending, at most LEN32 bytes (N32 may be
 * less: a short read, as a USB scanner's short packet); with nothing pending
 * the server waits out that timeout (unless it only counts its waits) and
 * answers RESULT 1, N 0, an ordinary failed read. Requests above
 * PMSOCK_MAX_TRANSFER bytes are a protocol error: the server closes.
 *
 * The device object loops on partial socket reads and writes. Each transfer
 * (request and answer) has one deadline: the per-transfer timeout plus what
 * its bytes take at the floor rate of transfer_limit.h, however the peer
 * spreads them out; a read adds the timeout once more, for the server's own
 * wait. A transfer past it fails and the connection is given up (later
 * transfers fail at once). Connecting is bounded by the timeout too.
 */
#ifndef PMSCAN_SIM_SOCKET_DEVICE_H
#define PMSCAN_SIM_SOCKET_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#include "pmscan/pmscan.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PMSOCK_DEFAULT_TIMEOUT_MS 10000u
#define PMSOCK_MAX_TRANSFER (1u << 20)

typedef struct PMSocketDevice PMSocketDevice;

/* Connects to "unix:PATH" or "tcp:HOST:PORT", waiting at most `timeoutMs`
 * (at least 1) for the server to take the connection; the device's
 * per-transfer timeout starts as that limit. On failure returns NULL and
 * writes a one-line reason into `error` (room `errorSize`). */
PMSocketDevice* pmsock_connect_within(const char* address, uint32_t timeoutMs, char* error,
                                      size_t errorSize);
/* The same with PMSOCK_DEFAULT_TIMEOUT_MS. */
PMSocketDevice* pmsock_connect(const char* address, char* error, size_t errorSize);

/* Wraps an already connected stream socket; the device owns it from now on. */
PMSocketDevice* pmsock_from_fd(int fd);

/* Per-transfer timeout in milliseconds (default PMSOCK_DEFAULT_TIMEOUT_MS).
 * 0 is refused (returns 0, the timeout stays): nothing waits for ever. */
int pmsock_set_timeout(PMSocketDevice* device, uint32_t milliseconds);

/* The monotonic millisecond clock the deadlines are measured with (NULL:
 * the steady clock). Tests hand in their own. */
void pmsock_set_clock(PMSocketDevice* device, uint64_t (*now)(void* context), void* context);

/* A check the device asks while it waits for the peer (at least every 100
 * ms): when it returns non-zero, the transfer fails at once and the
 * connection is given up. For a host's interrupt flag; NULL: none. */
void pmsock_set_interrupt(PMSocketDevice* device, int (*interrupted)(void* context), void* context);

/* The device object; valid until pmsock_close. */
PMDevice* pmsock_device(PMSocketDevice* device);

/* 1 while the connection is usable (no timeout, no broken stream). */
int pmsock_connected(const PMSocketDevice* device);

/* Closes the connection and frees the device. */
void pmsock_close(PMSocketDevice* device);

#ifdef __cplusplus
}
#endif

#endif
