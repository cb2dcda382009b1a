// Middle layer of the scanner object: the escape-code command protocol.
// Framing and acknowledgement (framing.cpp), status queries (status.cpp),
// settings upload (upload.cpp), scan start and block transfer (scan.cpp),
// colour correction (colour_correction.cpp).
#pragma once

#include <cstdint>

#include "assembly/image_construct.h"
#include "convert/colour_matrix.h"
#include "frame/trace_scope.h"
#include "platform/owned.h"
#include "pmscan/pmscan.h"
#include "protocol/wire.h"
#include "transport/device_driver.h"

namespace pmscan {

// Where one scan stands on the scanner's stream. The transitions, and who
// makes them:
//
//   any but data pending --InitiateAcquire-->   kPrepared
//   any        --InitiateScan begins-->          kStarting
//   kStarting   --start command G sent-->        kStreaming
//   kStreaming  --final block (bit 0x20) read--> kEnded
//   kStreaming  --RequestCancel-->               kCancelling
//   kStarting   --RequestCancel-->               kCancelling
//   kCancelling --block answered 18, its answer read, or final block--> kCancelled
//   kIdle, kPrepared, kEnded --RequestCancel-->  kCancelled
//
// A failed transfer leaves the state where it stood. Blocks may still come
// from the scanner in kStarting, kStreaming and kCancelling ("data
// pending"); a cancel was asked for in kCancelling and kCancelled.
enum class ScanState : uint8_t {
    kIdle,       // nothing armed since construction
    kPrepared,   // InitiateAcquire armed a scan; nothing sent yet
    kStarting,   // InitiateScan is uploading; the start command not yet sent
    kStreaming,  // blocks come; each is answered with 06
    kCancelling, // blocks come; the next is answered with 18
    kEnded,      // the final block was read; the scanner sends nothing more
    kCancelled,  // the scan was cancelled; the scanner sends nothing more
};

class ScannerCmd : public DeviceDriver {
public:
    ScannerCmd();
    ~ScannerCmd();

    // --- framing, acknowledgement, parameter forms (framing.cpp) ---
    int32_t SendEscCode(uint8_t letter);
    int32_t CheckAck();
    int32_t EjectPage(int32_t unused);
    int32_t FeedPaper(int32_t unused);
    int32_t SendParamE(uint8_t value);
    // The parameter forms: 1 when the command and its block were both
    // acknowledged, 0 when either was refused or a transfer failed. Nothing
    // is sent while the stream is out of step.
    int32_t SendParam2(uint8_t letter, uint8_t value);
    // Refuses (sends nothing) a table that does not fit the 260-byte block.
    void SendParam4(uint8_t letter, uint8_t prefix, const uint8_t* table, uint16_t n);
    int32_t SendParamW3(uint8_t letter, uint16_t w1, uint16_t w2);
    int32_t SendParamW5(uint8_t letter, uint16_t w1, uint16_t w2, uint16_t w3, uint16_t w4);
    int32_t EnableOption(int32_t unused);
    // Reads an information reply's data of `length` bytes into `buffer` of
    // `room` bytes: at most `room` bytes land there, the surplus is read and
    // dropped so the stream stays in step. Returns 1 when every read
    // succeeded and the data fitted, 0 otherwise.
    int32_t ReadReplyData(uint8_t* buffer, uint32_t room, uint32_t length);
    // The reset that starts an identification or ends a broken exchange,
    // told apart by its answer, read with a block's room (the read comes
    // back short): 06 alone accepted, 15 alone refused (or the command could
    // not be written), silence (a read that found nothing pending), or
    // anything else (the scanner was still sending: out of step).
    enum class ResetAnswer : uint8_t { kAck, kRefused, kSilent, kOther };
    ResetAnswer SendReset();
    // Brings the stream into step after a reset answered `first`, by
    // exchanges the scanner answers: stale bytes are read with short reads
    // until one comes back short, and a scanner that owes no answer (a
    // parameter block half received, a block waiting for a reply) is given a
    // run of 18 that it answers with one byte; then the reset again. At most
    // `silentLeft` reads may find nothing pending (each waits out the host's
    // timeout); the count left is written back. 1 once a reset was
    // acknowledged, 0 when it was refused or the scanner stayed silent.
    int32_t Recover(ResetAnswer first, int32_t* silentLeft);
    // A reset, and Recover when its answer is not 06: 1 in step. Used before
    // any exchange after one that broke.
    int32_t Resync();
    // Reads what the scanner still sends, a block's room at a time, until a
    // read comes back short: 1, or 0 when a read found nothing pending.
    int32_t DropStale();
    // Longer than any parameter block (z: 257 bytes) after the two bytes of
    // a reset it may have taken in.
    static constexpr uint16_t kFillerBytes = 258;
    // Stale reads at most: far more than the block and answers a scanner
    // can have unread.
    static constexpr int kStaleReads = 8;
    static constexpr uint16_t kStalePiece = 65280;

    // --- status queries and warm-up (status.cpp) ---
    int32_t GetStatus(uint8_t* record);
    int32_t GetStatusNoE(uint8_t* record);
    int32_t CheckWarmup();

    // --- settings upload (upload.cpp) ---
    // A limit cut, or a refused reset, resolution, area, colour mode or data
    // bits (the image would not be the one asked for), leaves lastError 10;
    // the other refusals cannot change the image and go unreported.
    void UpdateSettings();
    int32_t MaximumWidth(int32_t resolution);
    void GetGamma(int16_t setting);

    // --- scan start and block transfer (scan.cpp) ---
    // Room the scan start keeps in the transfer buffer, and per line.
    static constexpr uint32_t kBlockReserve = 1010;
    static constexpr uint32_t kColorLineAllowance = 60;
    static constexpr uint32_t kMonoLineAllowance = 30;
    static constexpr uint32_t kMaxBlockLines = 255;
    // The wait after the start command: startDelayFactor units, at least this.
    static constexpr int64_t kStartDelayUnit = 30;
    static constexpr uint32_t kMinStartWait = 1700;

    uint32_t InitiateScan(uint32_t lineSize);
    // The parts of InitiateScan, in its order. Lines per block of `lineSize`
    // bytes (0: not even one fits); SetUpAssembler and StartScanner return 0
    // with lastError set.
    void SetLineDistanceAndMean(const DeviceContext& context);
    void CountAvailableLines(uint32_t lineSize);
    uint32_t LinesPerBlock(uint32_t lineSize) const;
    int32_t SetUpAssembler();
    uint32_t StartScanner(const DeviceContext& context);
    // A scan start that failed before the start command: back to prepared.
    uint32_t GiveUpStart();
    // Writes the start command G; 0 (lastError 5, back to prepared) when the
    // device refused it.
    int32_t SendStart();
    // The next scanner line; inline for a line of the block already read.
    uint8_t* NextScanStep(uint16_t slot);
    void dispose();
    uint8_t ExeSetFocusPos(int32_t mode, uint8_t position);

    // --- scan workspace and line fetching helpers (scan.cpp) ---
    // Room behind offset 10 of the transfer buffer: the largest block.
    static constexpr uint32_t kBlockRoom = kTransferBufferBytes - 10;
    // Whether this scan's colour lines go through the line assembler.
    bool RealignsColor() const;
    // Scanner lines that make one image line (3 for line-sequential colour).
    int PlanesPerLine() const {
        return colorMode == ColorMode::kLineColor || colorMode == ColorMode::kLineSequential ? 3
                                                                                             : 1;
    }
    // Fetches the scanner lines of one image line (PlanesPerLine of them),
    // averaged over meanNum scanner lines, into stable pointers: lines that a
    // block read would overwrite are copied to the workspace first. Returns
    // the bytes readable behind every pointer, or -1 when a line could not be
    // obtained (lastError 5).
    int32_t FetchImageLine(const uint8_t* planes[3], uint16_t firstSlot);
    // The copy of the last output line that pads an image whose area the
    // scanner's bed cut short; null when this scan needs none.
    uint8_t* PadLine();

    // --- colour correction (colour_correction.cpp) ---
    int32_t InitClrCoeff(int32_t* mode, int32_t* matrix);
    int32_t ColorCorrect(uint8_t* line, int32_t pixels);
    // This scan's matrix and the byte of channel 0 in an output pixel.
    colour::Correction Correction() const;
    // ColorCorrect's trace alone, for a line the assembler corrected while
    // interleaving it: logs read the same whichever pass did the work.
    void ColorCorrected();

    // --- scan state ---
    ScanState scanState() const { return scanState_; }
    // The one check of the scan state at the entry of an operation.
    template <typename... States> bool ScanStateIs(States... states) const {
        return ((scanState_ == states) || ...);
    }
    // Image blocks may still come from the scanner.
    bool DataPending() const {
        return ScanStateIs(ScanState::kStarting, ScanState::kStreaming, ScanState::kCancelling);
    }
    // The next block (or, with none to come, every later line) is cancelled.
    bool CancelRequested() const {
        return ScanStateIs(ScanState::kCancelling, ScanState::kCancelled);
    }
    void RequestCancel();
    // Blocks of a started scan are still to come: any other command now would
    // land inside the block exchange.
    bool BlocksToCome() const { return ScanStateIs(ScanState::kStreaming, ScanState::kCancelling); }
    // What an operation that talks to the scanner does while blocks come.
    enum class DuringScan {
        kRefuse,  // refuse, without any transfer
        kEndScan, // end the scan first, as an abort does (18 at the next block)
    };
    // The one check at the entry of every operation that talks to the
    // scanner outside the scan's own exchange: true when it may talk now.
    bool MayTalk(DuringScan policy);
    // Ends a scan whose blocks still come: with the stream in step by the
    // exchange an abort makes (18 at the next block boundary); after a
    // broken exchange without any transfer, the stream marked out of step.
    void EndScan();

    // NextScanStep and FetchImageLine beyond their inline common cases:
    // block transfers, line mode, cancel; line-sequential colour, averaging.
    uint8_t* NextScanStepGeneral(uint16_t slot);
    // Reads the next block (header, data) and answers it; 0 on a failed
    // transfer or a header the buffer cannot take.
    int32_t FetchBlock(uint16_t slot);
    int32_t FetchImageLines(const uint8_t* planes[3], uint16_t firstSlot);

    // Fields, in declaration order; Start values set by the constructor.
    int32_t outputLayout;           // layout code of PMInitAcquire; 0
    int32_t lineDistanceResolution; // dpi at which lineDistance counts; -1
    int16_t lineDistance;           // lines between colour rows at that dpi; 0
    int16_t lineDistanceLines;      // the same at the scan's vertical resolution; 0
    platform::GlobalOwned<ImageConstruct> imageConstruct; // line assembler of the scan; none
    uint32_t bytesPerGroup;                               // output bytes per pixel group; 0
    uint8_t meanNum;              // vertical averaging factor sent to the scanner; 1
    int32_t colourCorrectionMode; // 0 off, 1 XXX rows, 2 Line rows; 1
    int32_t colourMatrix[9];      // fixed point, 1024 = 1.0, row by row; 0
    int16_t resolutionCount;      // resolutions the scanner listed; 0
    struct Area {
        uint16_t width;
        uint16_t height;
    } maxArea[3];                      // max area in pixels at the base resolution, by source; 0
    int32_t areaLeft, areaTop;         // scan area offset, pixels and lines; 0, 0
    int32_t areaWidth, areaHeight;     // scan area size; 200, 300
    int16_t widthAdjust;               // requested width minus width sent; 0
    int16_t blockLineBytes;            // bytes per scanner line of the current block; 0
    int32_t conversionKind;            // output conversion selector; 0
    uint8_t dataBits;                  // bits per sample asked of the scanner; 1
    ColorMode colorMode;               // colour mode asked of the scanner; kMono
    uint8_t gammaCode;                 // gamma code asked of the scanner; 1
    ProgressCallback progressCallback; // progress function of the acquisition; null
    int32_t blockMode;                 // blocks carry a line count (6-byte headers); 0
    int32_t abortRequested;            // an abort was asked for; 0
    uint16_t blockLines;               // lines in the current block; 0
    uint16_t blockNextLine;            // next line of the block to hand out; 0
    int32_t lastReplyAck;              // last block reply was 0x06; 0
    int32_t outputWidth, outputHeight; // output pixels per line, output lines; 0, 0
    int32_t startOnAcquire;            // the next acquisition call starts a scan; 0

    // Scan workspace, from InitiateScan to the next one or destruction (the
    // aborted and stopped states still fetch lines after dispose).
    platform::GlobalBlock workspace; // empty when not needed
    uint32_t padLineBytes;           // room kept there for the last output line, or 0

    // Area height sent with A (meanNum included), -1 until UpdateSettings
    // sends one. When the scanner's bed clips it, the image has fewer lines
    // than the driver was told: the acquisition loop repeats the last one.
    int32_t heightSent;
    uint32_t linesAvailable; // image lines the scanner delivers this scan
    uint32_t linesFetched;   // image lines taken from the scanner so far

    // Shared static buffers: short replies, and the block-transfer state that
    // lasts across calls and scans.
    static constexpr int kReplyBufferBytes = 100;
    static uint8_t replyBuffer[kReplyBufferBytes];
    static uint16_t currentLineBytes;
    static uint16_t currentBlockStatus;
    static int32_t headerPreread;
    static uint8_t prereadHeader[100];

    // The last CheckAck read a byte (whatever its value); 0 when the read
    // itself failed. A byte other than 06 where an acknowledgement belongs
    // means the stream is out of step.
    int32_t ackByteRead;
    // A transfer of the scan's exchange failed: what the scanner sends next
    // is unknown, so nothing is read from it before a reset's answer says
    // where it stands (Resync, before the next exchange).
    int32_t streamOutOfStep;
    // The last reset's answer read came back short: it took all the scanner
    // had sent.
    int32_t staleDrained;

protected:
    void EnterScanState(ScanState next) { scanState_ = next; }
    friend struct ScanStateTestAccess; // tests place the scan in a state directly

private:
    ScanState scanState_; // the scan's place on the stream; kIdle
};

inline uint8_t* ScannerCmd::NextScanStep(uint16_t slot) {
    PM_TRACE("Scmdnt::NextScanStep");
    if (blockMode && transferBuffer && !CancelRequested() && blockNextLine < blockLines)
        return transferBuffer + 10 + uint32_t(blockNextLine++) * currentLineBytes;
    return NextScanStepGeneral(slot);
}

inline int32_t ScannerCmd::FetchImageLine(const uint8_t* planes[3], uint16_t firstSlot) {
    // One scanner line per image line and no averaging, the common case of
    // the monochrome and pixel-colour types: the line as it lies in the
    // transfer buffer.
    if (PlanesPerLine() == 1 && meanNum <= 1) {
        uint8_t* line = NextScanStep(firstSlot);
        if (!line)
            return -1;
        const uint32_t bytes = uint16_t(blockLineBytes);
        planes[0] = line;
        planes[1] = nullptr;
        planes[2] = nullptr;
        return int32_t(bytes < kBlockRoom ? bytes : kBlockRoom);
    }
    return FetchImageLines(planes, firstSlot);
}

} // namespace pmscan
