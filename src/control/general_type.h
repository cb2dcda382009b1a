// Top layer of the scanner object: open and identification (open.cpp),
// image geometry and pixel type (geometry.cpp), the acquisition loop
// (acquire.cpp), options, focus, film reset and status (options.cpp).
#pragma once

#include <cstdint>

#include "control/raw_line.h"
#include "pmscan/pmscan.h"
#include "protocol/scanner_cmd.h"

namespace pmscan {

class CSGeneralType : public ScannerCmd {
public:
    CSGeneralType();
    ~CSGeneralType();

    // --- open and identification (open.cpp) ---
    int32_t Open();
    void Close();
    int32_t GetScanInfo();
    // The parts of GetScanInfo after the reset: the identity reply (level,
    // resolutions, maximum area) and, for class 9, the line distance.
    // 1 identified, 0 refused or failed; kNoIdentity when nothing came,
    // kNotAReply when less than a reply header came (the scanner did not
    // take the request as one).
    static constexpr int32_t kNoIdentity = -1;
    static constexpr int32_t kNotAReply = -2;
    int32_t ReadIdentity(DeviceContext& ctx);
    int32_t ReadLineDistance();
    void GetMaxScan(int16_t source, uint16_t* width, uint16_t* height);

    // --- geometry and pixel type (geometry.cpp) ---
    int32_t SetImageSize(int32_t width, int32_t height, int32_t left, int32_t top);
    void SetPixelType(int32_t code);
    void InitiateAcquire(int32_t layout, ProgressCallback progress, AcquireSetup* setup);

    // --- acquisition loop (acquire.cpp) ---
    void AcquireImage(uint8_t* buffer, uint32_t size, AcquireResult* result);
    int32_t GetScanLine(RawLine* line);
    int32_t GetScanLineByte(uint8_t* destination);
    int32_t GetScanLineTrClr(uint8_t* destination);
    void AbortScan();

    // --- options, focus, film reset, status (options.cpp) ---
    int32_t GetExtStatus(uint8_t* buffer);
    int32_t GetExtStatusNoE(uint8_t* buffer);
    int32_t GetOptionStatus(uint8_t* buffer, int32_t selector);
    void ResetFilmScanner();
    int8_t SetFocusPos(int32_t mode, uint8_t position);

    int32_t scannerOpen;     // 1 after a successful Open, 0 after construction and Close
    uint32_t pixelsPerGroup; // output pixels per packing group
    uint32_t lineStride;     // output bytes per line
    uint32_t totalLines;     // output lines of the image
    uint32_t linesDelivered; // output lines delivered so far
    int32_t pixelTypeSet;    // a valid pixel type was set since construction
    // Answers of a recovery's resets that may still come ahead of the
    // identity reply, at most kRecoveryResets (each round's reset and the
    // one before it).
    static constexpr int32_t kRecoveryResets = 2;
    int32_t acksBeforeIdentity;
    // The open's ending of a scan left under way failed: it may have waited.
    int32_t silentReadSpent;
};

} // namespace pmscan
