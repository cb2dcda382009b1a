/*
 * pmscan — scanner command library.
 *
 * This header is the whole contract between the library and its host (a
 * still-image driver, the pmscan tool, the SANE backend, a test): the
 * seventeen PM exports and DllMain, the records they share at fixed byte
 * offsets, the COM-layout device and log objects the host provides, and the
 * host hooks that replace platform services.
 *
 * Conventions
 *  - Every multi-byte value in the records is little-endian.
 *  - On 32-bit Windows every export, the progress callback and every method of
 *    the device and log objects use __stdcall (PMSCAN_CALL); elsewhere the
 *    platform's C convention.
 *  - Results: 1 success / 0 failure unless the function says otherwise; the
 *    cause of a failure, where one is recorded, is PMGetScanError().
 *  - One call at a time: the library takes no locks.
 */
#ifndef PMSCAN_PMSCAN_H
#define PMSCAN_PMSCAN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64) && defined(__GNUC__)
#define PMSCAN_CALL __attribute__((stdcall))
#elif defined(_WIN32) && !defined(_WIN64)
#define PMSCAN_CALL __stdcall
#else
#define PMSCAN_CALL
#endif

#if defined(_WIN32)
#if defined(PMSCAN_BUILDING_LIBRARY)
#define PMSCAN_API __declspec(dllexport)
#else
#define PMSCAN_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define PMSCAN_API __attribute__((visibility("default")))
#else
#define PMSCAN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Error codes returned by PMGetScanError().                                 */

enum PMScanError {
    PM_ERROR_NONE = 0,
    PM_ERROR_BAD_REPLY = 3,       /* an identification reply was malformed */
    PM_ERROR_NO_MEMORY = 4,       /* transfer buffer or line assembler missing */
    PM_ERROR_TRANSFER = 5,        /* an image-data block could not be read */
    PM_ERROR_UNKNOWN_LEVEL = 6,   /* command level not handled */
    PM_ERROR_LINE_TOO_LARGE = 10, /* scan line exceeds scanner or buffer limits, or the scanner
                                     refused the reset, resolution, area, colour mode or data
                                     bits of the scan (it is then given up before it starts) */
    PM_ERROR_NOT_READY = 11,      /* status query failed or scanner fatal */
    PM_ERROR_SIZE_LIMIT = 13,     /* width or height cut to its limit */
    PM_ERROR_OFFSET_LIMIT = 14,   /* left or top offset cut to its limit */
    PM_ERROR_WARMING_UP = 17      /* the scanner is still warming up */
};

/* Output pixel types (PMSetPixelType, DeviceContext.pixelType). */
enum PMPixelType {
    PM_PIXEL_MONO2 = 0,      /* 1 bit per pixel, MSB first, 1 = white        */
    PM_PIXEL_MONO16 = 1,     /* 4-bit grey, two pixels per byte, high first  */
    PM_PIXEL_MONO256 = 2,    /* 8-bit grey                                   */
    PM_PIXEL_COLOR16 = 3,    /* 4-bit colour index, two pixels per byte      */
    PM_PIXEL_COLOR256 = 4,   /* 8-bit index into a 6x6x6 colour cube         */
    PM_PIXEL_TRUECOLOR = 5,  /* 3 bytes per pixel                            */
    PM_PIXEL_COLOR4096 = 6,  /* 2 bytes per pixel, big-endian 0x0XYZ         */
    PM_PIXEL_SUPERCOLOR = 7, /* 6 bytes per pixel (16-bit LE samples)        */
    PM_PIXEL_MONO4096 = 8    /* 16-bit grey, 2 bytes per pixel, LE           */
};

/* ------------------------------------------------------------------------ */
/* Device object: the driver's still-image device, in COM binary layout.     */
/* The library calls only slots 12 and 13, synchronously. A non-negative     */
/* result means success.                                                     */

typedef struct PMDevice PMDevice;

typedef struct PMDeviceVtbl {
    int32_t(PMSCAN_CALL* QueryInterface)(PMDevice* self, const void* iid, void** object);
    uint32_t(PMSCAN_CALL* AddRef)(PMDevice* self);
    uint32_t(PMSCAN_CALL* Release)(PMDevice* self);
    void* reserved[9]; /* slots 3 to 11: not used by the library */
    int32_t(PMSCAN_CALL* RawReadData)(PMDevice* self, void* buffer, uint32_t* count,
                                      void* overlapped);
    int32_t(PMSCAN_CALL* RawWriteData)(PMDevice* self, const void* buffer, uint32_t count,
                                       void* overlapped);
} PMDeviceVtbl;

struct PMDevice {
    const PMDeviceVtbl* vtbl;
};

/* ------------------------------------------------------------------------ */
/* Log object: the service log, in COM binary layout. The library calls      */
/* slot 2 (Release), slot 3 (InitializeLog) and slot 5 (Log). On Windows the */
/* text is a BSTR made by wiasFormatArgs; elsewhere a NUL-terminated UTF-8   */
/* string that is valid only for the duration of the call.                   */

#if defined(_WIN32)
typedef wchar_t* PMLogText;
#else
typedef const char* PMLogText;
#endif

typedef struct PMLog PMLog;

typedef struct PMLogVtbl {
    int32_t(PMSCAN_CALL* QueryInterface)(PMLog* self, const void* iid, void** object);
    uint32_t(PMSCAN_CALL* AddRef)(PMLog* self);
    uint32_t(PMSCAN_CALL* Release)(PMLog* self);
    int32_t(PMSCAN_CALL* InitializeLog)(PMLog* self, void* instance);
    int32_t(PMSCAN_CALL* hResult)(PMLog* self, int32_t result);
    int32_t(PMSCAN_CALL* Log)(PMLog* self, int32_t flags, int32_t resourceId, int32_t detailLevel,
                              PMLogText text);
} PMLogVtbl;

struct PMLog {
    const PMLogVtbl* vtbl;
};

/* ------------------------------------------------------------------------ */
/* DeviceContext: the driver's record. Fields sit at fixed byte offsets; the */
/* library touches no byte outside the named fields. On a 64-bit host the    */
/* two pointer fields are pointer-sized at the same offsets. Total size:     */
/* PM_DEVICE_CONTEXT_SIZE (0x800) bytes on every host.                       */

#define PM_DEVICE_CONTEXT_SIZE 0x800
#define PM_MAX_RESOLUTIONS 32

#pragma pack(push, 4)
typedef struct DeviceContext {
    int32_t commandLevel;                    /* 0x000 out */
    char commandLevelText[3];                /* 0x004 out */
    uint8_t reserved007[0x011];              /* 0x007 */
    int32_t identMark;                       /* 0x018 out */
    uint8_t reserved01C[0x008];              /* 0x01C */
    uint32_t maxWidth;                       /* 0x024 out, hundredths of an inch */
    uint32_t maxHeight;                      /* 0x028 out, hundredths of an inch */
    uint8_t reserved02C[0x02C];              /* 0x02C */
    int32_t levelTier;                       /* 0x058 out */
    int32_t resolutionListPrefix;            /* 0x05C out */
    int32_t resolutions[PM_MAX_RESOLUTIONS]; /* 0x060 out, dpi */
    int32_t resolutionCount;                 /* 0x0E0 out */
    uint8_t reserved0E4[0x018];              /* 0x0E4 */
    int32_t pixelType;                       /* 0x0FC in, PMPixelType */
    uint8_t reserved100[0x010];              /* 0x100 */
    int32_t startDelayFactor;                /* 0x110 in, units of 30 ms */
    uint8_t reserved114[0x004];              /* 0x114 */
    int32_t resolutionX;                     /* 0x118 in, dpi */
    int32_t resolutionY;                     /* 0x11C in, dpi */
    uint8_t reserved120[0x024];              /* 0x120 */
    uint8_t monoInvert;                      /* 0x144 in */
    uint8_t reserved145[0x021];              /* 0x145 */
    int16_t gamma;                           /* 0x166 in */
    uint8_t reserved168[0x004];              /* 0x168 */
    int32_t widthPadMode;                    /* 0x16C in */
    uint8_t reserved170[0x00C];              /* 0x170 */
    uint8_t scanSource;                      /* 0x17C in-out */
    uint8_t reserved17D[0x00B];              /* 0x17D */
    int32_t userGammaTables;                 /* 0x188 in */
    uint8_t reserved18C[0x010];              /* 0x18C */
    int32_t surplusAtStart;                  /* 0x19C in */
    uint8_t reserved1A0[0x008];              /* 0x1A0 */
    int32_t previewMode;                     /* 0x1A8 in */
    uint8_t reserved1AC[0x008];              /* 0x1AC */
    int32_t forceMonochrome;                 /* 0x1B4 in */
    uint8_t reserved1B8[0x014];              /* 0x1B8 */
    uint8_t gammaTableBlue[256];             /* 0x1CC in */
    uint8_t gammaTableGreen[256];            /* 0x2CC in */
    uint8_t gammaTableRed[256];              /* 0x3CC in, also the single table */
    uint8_t reserved4CC[0x1E0];              /* 0x4CC */
    uint16_t tSetting;                       /* 0x6AC in, 0xFFFF = none */
    uint8_t reserved6AE[0x002];              /* 0x6AE */
    int32_t gammaTableMode;                  /* 0x6B0 in */
    uint8_t reserved6B4[0x008];              /* 0x6B4 */
    uint8_t meanRequest;                     /* 0x6BC in */
    uint8_t reserved6BD[0x00F];              /* 0x6BD */
    void* repaintWindow;                     /* 0x6CC in, window handle or NULL */
    uint8_t reserved6CC[0x724 - 0x6CC - sizeof(void*)];
    int32_t imageWidth;         /* 0x724 in, pixels */
    int32_t imageHeight;        /* 0x728 in, lines */
    int32_t imageLeft;          /* 0x72C in, pixels */
    int32_t imageTop;           /* 0x730 in, lines */
    uint8_t reserved734[0x038]; /* 0x734 */
    PMDevice* deviceInterface;  /* 0x76C in, may be NULL */
    uint8_t reserved76C[0x77C - 0x76C - sizeof(void*)];
    int32_t maxResolutionX;                                /* 0x77C out */
    int32_t maxResolutionY;                                /* 0x780 out */
    int32_t minResolutionX;                                /* 0x784 out */
    int32_t minResolutionY;                                /* 0x788 out */
    int32_t nominalResolutionX;                            /* 0x78C out */
    int32_t nominalResolutionY;                            /* 0x790 out */
    uint8_t driverPrivate[PM_DEVICE_CONTEXT_SIZE - 0x794]; /* 0x794: the driver's own */
} DeviceContext;
#pragma pack(pop)

/* AcquireSetup, filled by PMInitAcquire. */
typedef struct AcquireSetup {
    int32_t status;        /* 0: 1 ready, 2 the output line cannot be transferred */
    int32_t reserved4;     /* 4: not touched */
    int32_t bytesPerLine;  /* 8: output line stride */
    int32_t reserved12;    /* 12: not touched */
    int32_t pixelsPerLine; /* 16 */
    int32_t lineCount;     /* 20 */
} AcquireSetup;

/* AcquireResult, filled by PMAcquireImage. */
typedef struct AcquireResult {
    int32_t status;      /* 0: 1 completed, 2 failed */
    int32_t reserved4;   /* 4: not touched */
    int32_t endOfImage;  /* 8: 1 once the last line was delivered (status 1 only) */
    int32_t linesInCall; /* 12: lines written by this call */
} AcquireResult;

/* Progress function: called with a percentage 0 to 100. */
typedef int32_t(PMSCAN_CALL* ProgressCallback)(int32_t percent);

/* Rooms a caller provides for the replies the library copies out. A reply
 * that announces more is drained from the scanner and reported as a failure,
 * never written past these sizes. */
#define PM_EXT_STATUS_BUFFER_SIZE 256 /* PMGetExtStatus, PMGetExtStatusNoE */
#define PM_OPTION_BUFFER_SIZE 256     /* PMGetOptionStatus selector 1 */

/* The extended-status reply as PMGetExtStatus stores it: a 4-byte header
 * whose bytes 2 and 3 count the data bytes after it (little-endian), then
 * the data. Only the bits named here have a meaning; the others are the
 * scanner's own. */
#define PM_STATUS_HEADER_SIZE 4
#define PM_STATUS_LENGTH_OFFSET 2 /* 16-bit data length */
#define PM_STATUS_MAIN_OFFSET 4   /* main status byte */
#define PM_STATUS_OPTION_OFFSET 5 /* option unit status byte */
#define PM_STATUS_MAIN_FATAL 0x80
#define PM_STATUS_MAIN_WARMING_UP 0x02
#define PM_STATUS_OPTION_INSTALLED 0x80
#define PM_STATUS_OPTION_PAGES_WAITING 0x40 /* the feeder holds pages */
#define PM_STATUS_OPTION_PAGE_LOADED 0x20   /* a page sits on the glass */
#define PM_STATUS_OPTION_JAM 0x02

/* The option information PMGetOptionStatus selector 1 stores: its data from
 * the buffer's first byte on (the header is read over). */
#define PM_OPTION_UNIT_OFFSET 0   /* which option unit is installed */
#define PM_OPTION_STATUS_OFFSET 1 /* the unit's state, PM_STATUS_OPTION_* bits */
#define PM_OPTION_UNIT_NONE 0
#define PM_OPTION_UNIT_FEEDER 1
#define PM_OPTION_UNIT_FILM 2

/* ------------------------------------------------------------------------ */
/* The exports (ordinals of the Windows DLL in brackets).                    */
/*                                                                          */
/* During a scan. From the first PMAcquireImage of an image until the       */
/* scanner's last block has been read (or the scan was aborted), the        */
/* scanner is sending image blocks and the library answers each one. An     */
/* export that would talk to the scanner in that time never writes into     */
/* the block exchange; it either refuses without any transfer, or first     */
/* ends the scan as PMAbortScan does (18 at the next block boundary; later  */
/* PMAcquireImage calls of that image write no lines) and then runs:        */
/*   refuse: PMGetExtStatus, PMGetExtStatusNoE (0, record untouched),        */
/*           PMGetOptionStatus selector 1 (1), PMSetFocus (-100),            */
/*           PMSendParamE (0), PMEnableOption (nothing sent);                */
/*   end the scan, then run: PMEject, PMFeed, PMReset, PMInitAcquire (which  */
/*           prepares the new image; its status is 2, error 5, when the old  */
/*           scan's end failed on the wire).                                 */
/* When ending the scan fails on the wire, they send nothing (the next      */
/* PMOpenScanner brings the stream back).                                   */
/* Once the last block has been read these exports run at once, even while */
/* the image's last lines are still being handed out.                       */
/*                                                                          */
/* PMOpenScanner on a scanner whose stream is out of step (a scan closed in */
/* the middle, a driver that died mid-scan, a reply nobody read) brings it  */
/* back before identifying: a scan of this library still under way is      */
/* ended first; a reset answered by anything but an acknowledgement makes   */
/* the library drop what the scanner still sends (rounds 100 ms apart       */
/* through the sleep hook, at most 8 rounds and 256 KiB), send 18, drop the */
/* answer, and identify once more. A clean open sends what it always sent.  */

PMSCAN_API int32_t PMSCAN_CALL DllMain(void* instance, uint32_t reason, void* reserved); /* 1 */
PMSCAN_API int32_t PMSCAN_CALL PMOpenScanner(DeviceContext* context);                    /* 40 */
PMSCAN_API void PMSCAN_CALL PMCloseScanner(void);                                        /* 38 */
PMSCAN_API int32_t PMSCAN_CALL PMSetImageSize(int32_t width, int32_t height, int32_t left,
                                              int32_t top);    /* 15, hundredths of an inch */
PMSCAN_API void PMSCAN_CALL PMSetPixelType(int32_t pixelType); /* 17 */
PMSCAN_API void PMSCAN_CALL PMInitAcquire(int32_t layout, ProgressCallback progress,
                                          AcquireSetup* setup); /* 21 */
PMSCAN_API void PMSCAN_CALL PMAcquireImage(void* buffer, uint32_t size,
                                           AcquireResult* result);                /* 22 */
PMSCAN_API void PMSCAN_CALL PMAbortScan(void);                                    /* 32 */
PMSCAN_API int32_t PMSCAN_CALL PMGetScanError(void);                              /* 6 */
PMSCAN_API int32_t PMSCAN_CALL PMGetExtStatus(void* status);                      /* 39 */
PMSCAN_API int32_t PMSCAN_CALL PMGetExtStatusNoE(void* status);                   /* 57 */
PMSCAN_API int32_t PMSCAN_CALL PMGetOptionStatus(void* buffer, int32_t selector); /* 45 */
PMSCAN_API void PMSCAN_CALL PMEject(int32_t value);                               /* 51 */
PMSCAN_API void PMSCAN_CALL PMFeed(int32_t value);                                /* 55 */
PMSCAN_API void PMSCAN_CALL PMReset(void);                                        /* 52 */
PMSCAN_API int8_t PMSCAN_CALL PMSetFocus(int32_t mode, int32_t position);         /* 54 */
PMSCAN_API void PMSCAN_CALL PMEnableOption(int32_t value);                        /* 56 */
PMSCAN_API int32_t PMSCAN_CALL PMSendParamE(int32_t value);                       /* 58 */

/* DllMain reasons. */
#define PM_DLL_PROCESS_DETACH 0
#define PM_DLL_PROCESS_ATTACH 1
#define PM_DLL_THREAD_ATTACH 2
#define PM_DLL_THREAD_DETACH 3

/* ------------------------------------------------------------------------ */
/* Host hooks (not part of the Windows DLL's export table). Each replaces    */
/* one platform service; passing NULL restores the built-in one. The context */
/* pointer is handed back on every call.                                     */

#if !defined(_WIN32)
typedef void (*PMSleepHook)(void* context, uint32_t milliseconds);
typedef void (*PMDebugOutputHook)(void* context, const char* text);
typedef void (*PMRepaintHook)(void* context, void* window);
typedef uint32_t (*PMExecutionStateHook)(void* context, uint32_t flags);
/* Creates a log object; returns a non-negative result and stores the object,
 * or a negative result when none can be made. */
typedef int32_t (*PMLogFactory)(void* context, PMLog** log);

PMSCAN_API void pmscan_set_sleep_hook(PMSleepHook hook, void* context);
PMSCAN_API void pmscan_set_debug_output_hook(PMDebugOutputHook hook, void* context);
PMSCAN_API void pmscan_set_repaint_hook(PMRepaintHook hook, void* context);
PMSCAN_API void pmscan_set_execution_state_hook(PMExecutionStateHook hook, void* context);
PMSCAN_API void pmscan_set_log_factory(PMLogFactory factory, void* context);
#endif

#ifdef __cplusplus
}
#endif

#endif /* PMSCAN_PMSCAN_H */
