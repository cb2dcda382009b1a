/*
 * The time limit of one whole read or write through a device object: the
 * per-transfer timeout (the wait for the device to begin) plus what the
 * bytes take at a floor rate. A peer that trickles one byte just inside the
 * per-transfer timeout then still ends within a bounded time, while a large
 * block from a slow device keeps the time it needs.
 */
#ifndef PMSCAN_SIM_TRANSFER_LIMIT_H
#define PMSCAN_SIM_TRANSFER_LIMIT_H

#include <stdint.h>

/* Slower than any scanner link that works: 64 KiB per second. */
#define PM_TRANSFER_FLOOR_BYTES_PER_SECOND 65536u

static inline uint64_t pm_transfer_limit_ms(uint32_t timeoutMs, uint64_t size) {
    return (uint64_t)timeoutMs + (size * 1000u + PM_TRANSFER_FLOOR_BYTES_PER_SECOND - 1) /
                                     PM_TRANSFER_FLOOR_BYTES_PER_SECOND;
}

#endif
