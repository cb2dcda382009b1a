/*
 * pmscan-sim: a simulated scanner of the family the library drives. It is a
 * host-side part: it offers the COM-layout device object of pmscan.h, exactly
 * as a real driver's device object would, and knows nothing of the library.
 *
 * The device object is a byte stream: RawWriteData feeds the scanner's
 * command parser (any chunking), RawReadData takes bytes from what the
 * scanner has answered so far, as a USB scanner's bulk read does:
 *
 *  - a read returns what is pending, at most the count asked for, and writes
 *    the count it delivered back (fewer than asked: a short packet);
 *  - with nothing pending it waits out the host's per-transfer timeout
 *    (pmsim_set_timeout) and fails; the wait is counted, and slept only
 *    through a wait function (pmsim_set_wait); the next transfer works;
 *  - the scanner keeps its state between hosts: unread block bytes, a block
 *    awaiting its reply, a half-received parameter block.
 *
 * How it takes the bytes written (the rules pmsim_help_text lists too):
 *  - a parameter block that is due takes every byte written, ESC included,
 *    until it is complete, then is acknowledged (06) or refused (15);
 *  - a block awaiting its reply: 06 sends the next block, 18 ends the scan
 *    (answered 06), ESC abandons the scan and starts a command, anything else
 *    is refused (15); bytes written while block bytes are still unread are
 *    taken the same way, or dropped with the option dropwrites=1;
 *  - idle: 06 and 18 are ignored, 0C ejects, 19 feeds, other bytes but ESC
 *    are refused (15).
 */
#ifndef PMSCAN_SIM_H
#define PMSCAN_SIM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "pmscan/pmscan.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PMSim PMSim;

/* Creates a simulator from "MODEL[,option=value...]" (for example
 * "flatbed", "film,warmup=2", "feeder,pages=2"). On failure returns NULL and
 * writes a one-line reason into `error` (room `errorSize`). */
PMSim* pmsim_create(const char* config, char* error, size_t errorSize);
void pmsim_destroy(PMSim* sim);

/* The device object; valid until pmsim_destroy. */
PMDevice* pmsim_device(PMSim* sim);

/* Models, for listings: names and one-line descriptions. */
size_t pmsim_model_count(void);
const char* pmsim_model_name(size_t index);
const char* pmsim_model_description(size_t index);

/* Text describing the models and the options, for --help output. */
const char* pmsim_help_text(void);

/* Bytes the scanner has answered that were not read yet. */
size_t pmsim_pending(const PMSim* sim);

/* 1 once the stall=K option has taken effect (the scanner stopped answering). */
int pmsim_stalled(const PMSim* sim);

/* Image blocks sent since creation (the 0x80 not-ready header included). */
uint32_t pmsim_blocks_sent(const PMSim* sim);

/* The host's per-transfer timeout a read with nothing pending waits out
 * (default 30000 ms). */
void pmsim_set_timeout(PMSim* sim, uint32_t milliseconds);

/* Who waits out that timeout: `wait` is called with it (a server sleeps
 * there); NULL (the default) only counts the wait. */
void pmsim_set_wait(PMSim* sim, void (*wait)(void* context, uint32_t milliseconds), void* context);

/* Reads that found nothing pending and waited, and the milliseconds waited. */
uint32_t pmsim_waited_reads(const PMSim* sim);
uint64_t pmsim_waited_ms(const PMSim* sim);

/* Drops unread answers and any half-received command or running scan, as a
 * scanner just powered on holds none. Scanner state (settings, warm-up,
 * paper) stays. A host that dies does not do this: only tests that need a
 * fresh link call it. */
void pmsim_reset_link(PMSim* sim);

/* Serves the framed socket protocol of socket_device.h on a connected stream
 * until the peer closes it. Returns 0 on a clean end, -1 on a broken or
 * malformed stream. `trace`, when not NULL, receives one line per transfer. */
int pmsim_serve_fd(PMSim* sim, int fd, void (*trace)(void* context, const char* line),
                   void* traceContext);

/* pmsim_serve_fd that stops answering after `transfers` reads and writes
 * (0: never) and then waits for the peer to close: the scanner stays exactly
 * where that transfer left it, for a host killed there. `trace` as above;
 * it also gets a line "holding after N transfers". */
int pmsim_serve_fd_until(PMSim* sim, int fd, uint32_t transfers,
                         void (*trace)(void* context, const char* line), void* traceContext);

/* pmsim_serve_fd that also appends every transfer to `record`: a session
 * pmsim_replay_fd can answer again. */
int pmsim_record_fd(PMSim* sim, int fd, FILE* record);

/* Answers a client that repeats a recorded session from `recording`, its
 * reads paced to `bytesPerSecond` (0: at once), as a scanner on a link of that
 * rate would; the simulator's own time is not in it. Returns 0 on a clean
 * end, -1 when the stream breaks or leaves the recording. */
int pmsim_replay_fd(int fd, FILE* recording, double bytesPerSecond);

#ifdef __cplusplus
}
#endif

#endif
