/*
 * pmscan-sim: a simulated scanner of the family the library drives. It is a
 * host-side part: it offers the COM-layout device object of pmscan.h, exactly
 * as a real driver's device object would, and knows nothing of the library.
 */
#ifndef PMSCAN_SIM_H
#define PMSCAN_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "pmscan/pmscan.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PMSim PMSim;

/* Creates a simulator from "MODEL[,option=value...]" (for example
 * "flatbed", "film,warmup=2", "feeder,pages=2"). On failure returns NULL and
 * writes a one-line reason into `error` (room `errorSize`). */
PMSim* pmsim_create(const char* spec, char* error, size_t errorSize);
void pmsim_destroy(PMSim* sim);

/* The device object; valid until pmsim_destroy. */
PMDevice* pmsim_device(PMSim* sim);

/* Models, for listings: names and one-line descriptions. */
size_t pmsim_model_count(void);
const char* pmsim_model_name(size_t index);
const char* pmsim_model_description(size_t index);

#ifdef __cplusplus
}
#endif

#endif
