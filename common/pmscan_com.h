/*
 * For host and test code that implements the COM-layout device and log
 * objects of pmscan.h: the result codes those objects return, and the
 * methods that such objects implement alike (no interface beyond their own
 * layout, a lifetime their owner keeps, a log that keeps nothing from its
 * initialisation). C and C++; every function is static inline, so each file
 * that takes one's address gets its own copy.
 */
#ifndef PMSCAN_COM_H
#define PMSCAN_COM_H

#include <stddef.h>
#include <stdint.h>

#include "pmscan/pmscan.h"

#define PMCOM_S_OK ((int32_t)0)
#define PMCOM_E_NOINTERFACE ((int32_t)0x80004002u)
#define PMCOM_E_FAIL ((int32_t)0x80004005u)
#define PMCOM_E_OUTOFMEMORY ((int32_t)0x8007000Eu)

/* QueryInterface of an object that offers no other interface. */
static inline int32_t PMSCAN_CALL pmcom_device_no_interface(PMDevice* self, const void* iid,
                                                            void** object) {
    (void)self;
    (void)iid;
    if (object)
        *object = NULL;
    return PMCOM_E_NOINTERFACE;
}
static inline int32_t PMSCAN_CALL pmcom_log_no_interface(PMLog* self, const void* iid,
                                                         void** object) {
    (void)self;
    (void)iid;
    if (object)
        *object = NULL;
    return PMCOM_E_NOINTERFACE;
}

/* AddRef and Release of an object its owner creates and destroys: the count
 * is moot and stays 1. */
static inline uint32_t PMSCAN_CALL pmcom_device_owned_ref(PMDevice* self) {
    (void)self;
    return 1;
}
static inline uint32_t PMSCAN_CALL pmcom_log_owned_ref(PMLog* self) {
    (void)self;
    return 1;
}

/* InitializeLog and hResult of a log that keeps nothing from either. */
static inline int32_t PMSCAN_CALL pmcom_log_initialize(PMLog* self, void* instance) {
    (void)self;
    (void)instance;
    return PMCOM_S_OK;
}
static inline int32_t PMSCAN_CALL pmcom_log_hresult(PMLog* self, int32_t result) {
    (void)self;
    (void)result;
    return PMCOM_S_OK;
}

#endif
