// Command framing, acknowledgement and the parameter forms; the constructor
// and destructor of the protocol layer.
#include <cstring>

#include "frame/trace_scope.h"
#include "platform/platform.h"
#include "protocol/scanner_cmd.h"
#include "protocol/wire.h"

namespace pmscan {

// Commands go out as ESC plus a letter, the scanner answers with one byte, and a parameter block,
// if there is one, follows and gets an answer of its own. SendEscCode and CheckAck are the two
// halves that the parameter forms combine. Replies and outgoing blocks pass through static buffers
// shared by every instance, so two exchanges must not overlap. ReadReplyData and Resync keep the
// byte stream in step by consuming bytes that no caller takes.
uint8_t ScannerCmd::replyBuffer[ScannerCmd::kReplyBufferBytes];
uint16_t ScannerCmd::currentLineBytes;
uint16_t ScannerCmd::currentBlockStatus;
// StartScanner sets this to 1 when it has already read the first block's header; FetchBlock then
// takes that header from prereadHeader instead of the stream and clears the flag.
int32_t ScannerCmd::headerPreread;
uint8_t ScannerCmd::prereadHeader[100];

namespace {
// Static blocks of the parameter forms: each holds its block while it is
// written.
uint8_t g_frame[2] = {wire::kEsc, 0};
uint8_t g_optionValue[1];
uint8_t g_byteParam[1];
constexpr uint16_t kTableRoom = 260;
uint8_t g_tableParam[kTableRoom];
uint8_t g_twoWords[4];
uint8_t g_fourWords[8];
} // namespace

ScannerCmd::ScannerCmd() {
    PM_TRACE("Scmdnt::ScannerCmd");
    outputLayout = 0;
    // Not above 0, so SetLineDistanceAndMean computes no colour line delay until a real resolution
    // is stored.
    lineDistanceResolution = -1;
    lineDistance = 0;
    lineDistanceLines = 0;
    bytesPerGroup = 0;
    meanNum = 1;
    colourCorrectionMode = 1;
    for (int32_t& m : colourMatrix)
        m = 0;
    resolutionCount = 0;
    for (Area& a : maxArea)
        a = {0, 0};
    areaLeft = 0;
    areaTop = 0;
    areaWidth = 200;
    areaHeight = 300;
    widthAdjust = 0;
    blockLineBytes = 0;
    conversionKind = 0;
    dataBits = 1;
    colorMode = ColorMode::kMono;
    gammaCode = 1;
    progressCallback = nullptr;
    blockMode = 0;
    abortRequested = 0;
    blockLines = 0;
    blockNextLine = 0;
    lastReplyAck = 0;
    outputWidth = 0;
    outputHeight = 0;
    startOnAcquire = 0;
    padLineBytes = 0;
    // No height sent yet: CountAvailableLines pads lines only for a height above 0.
    heightSent = -1;
    linesAvailable = 0;
    linesFetched = 0;
    scanState_ = ScanState::kIdle;
    ackByteRead = 0;
    streamOutOfStep = 0;
}

ScannerCmd::~ScannerCmd() {
    PM_TRACE("Scmdnt::~ScannerCmd");
    dispose();
}

// Success means only that the two bytes were written. The scanner's answer is still unread, so a
// caller that expects one must take it before sending more.
int32_t ScannerCmd::SendEscCode(uint8_t letter) {
    PM_TRACE("Scmdnt::SendEscCode");
    g_frame[1] = letter;
    return Write(g_frame, 2);
}

int32_t ScannerCmd::CheckAck() {
    PM_TRACE("Scmdnt::CheckAck");
    std::memset(replyBuffer, 0, 10);
    // ackByteRead separates the two failures that both return 0: it is zero when no byte came and
    // nonzero when the byte was not an acknowledgement.
    ackByteRead = ReadCopy(replyBuffer, 1);
    if (!ackByteRead)
        return 0;
    return replyBuffer[0] == wire::kAck ? 1 : 0;
}

int32_t ScannerCmd::EjectPage(int32_t) {
    PM_TRACE("Scmdnt::EjectPage");
    static const uint8_t kByte = wire::kEjectByte;
    // A running scan is given up first, which also sets abortRequested; if it cannot be ended, the
    // eject byte is not sent.
    if (!MayTalk(DuringScan::kEndScan) || !Write(&kByte, 1))
        return 0;
    return CheckAck();
}

int32_t ScannerCmd::FeedPaper(int32_t) {
    PM_TRACE("Scmdnt::FeedPaper");
    static const uint8_t kByte = wire::kFeedByte;
    if (!MayTalk(DuringScan::kEndScan) || !Write(&kByte, 1))
        return 0;
    return CheckAck();
}

// Takes three acknowledged steps, the option letter, its value and a reset, and stops at the first
// that fails. While blocks are still to come it returns 0 without sending.
int32_t ScannerCmd::SendParamE(uint8_t value) {
    PM_TRACE("Scmdnt::SendParamE");
    if (!MayTalk(DuringScan::kRefuse))
        return 0;
    if (!SendEscCode(wire::kOptionControl) || !CheckAck())
        return 0;
    g_optionValue[0] = value;
    Write(g_optionValue, 1);
    if (!CheckAck())
        return 0;
    if (!SendEscCode(wire::kReset) || !CheckAck())
        return 0;
    return 1;
}

// Does not check the scan state itself: call it only when no image blocks are due, or CheckAck
// would take image data for the answer.
int32_t ScannerCmd::SendParam2(uint8_t letter, uint8_t value) {
    PM_TRACE("Scmdnt::SendParam2");
    if (!SendEscCode(letter))
        return 0;
    if (!CheckAck())
        return 0;
    g_byteParam[0] = value;
    Write(g_byteParam, 1);
    return CheckAck();
}

// A prefix of 0xFF means that the table goes out without one, so 0xFF cannot itself be sent as a
// prefix.
void ScannerCmd::SendParam4(uint8_t letter, uint8_t prefix, const uint8_t* table, uint16_t n) {
    PM_TRACE("Scmdnt::SendParam4");
    // The block must fit its 260-byte buffer: refuse a larger table outright,
    // before anything reaches the scanner.
    uint32_t blockBytes = prefix == 0xFF ? uint32_t(n) : uint32_t(n) + 1;
    // With a prefix, 259 table bytes just fit and 260 are refused; without one, 260 fit. A null
    // table is accepted only when n is 0.
    if (blockBytes > kTableRoom || (n && !table))
        return;
    SendEscCode(letter);
    if (!CheckAck())
        return;
    if (prefix == 0xFF) {
        if (n)
            std::memcpy(g_tableParam, table, n);
    } else {
        g_tableParam[0] = prefix;
        if (n)
            std::memcpy(g_tableParam + 1, table, n);
    }
    Write(g_tableParam, uint16_t(blockBytes));
    // The answer is read to keep it out of the next exchange, though its result is not passed on.
    CheckAck();
}

int32_t ScannerCmd::SendParamW3(uint8_t letter, uint16_t w1, uint16_t w2) {
    PM_TRACE("Scmdnt::SendParamW3");
    SendEscCode(letter);
    if (!CheckAck())
        return 0;
    wire::PutLe16(g_twoWords, w1);
    wire::PutLe16(g_twoWords + 2, w2);
    Write(g_twoWords, 4);
    return CheckAck();
}

int32_t ScannerCmd::SendParamW5(uint8_t letter, uint16_t w1, uint16_t w2, uint16_t w3,
                                uint16_t w4) {
    PM_TRACE("Scmdnt::SendParamW5");
    SendEscCode(letter);
    if (!CheckAck())
        return 0;
    wire::PutLe16(g_fourWords, w1);
    wire::PutLe16(g_fourWords + 2, w2);
    wire::PutLe16(g_fourWords + 4, w3);
    wire::PutLe16(g_fourWords + 6, w4);
    Write(g_fourWords, 8);
    return CheckAck();
}

int32_t ScannerCmd::EnableOption(int32_t) {
    PM_TRACE("Scmdnt::EnableOption");
    if (!MayTalk(DuringScan::kRefuse))
        return 0;
    SendParam2(wire::kOptionControl, 0);
    // The result says that the scan state allowed sending, not that the scanner accepted the
    // option.
    return 1;
}

// Returns 1 only when the whole reply fitted. With room 28 and length 300, 28 bytes are kept, 272
// are drained as 256 and 16, and the result is 0 with the stream in step.
int32_t ScannerCmd::ReadReplyData(uint8_t* buffer, uint32_t room, uint32_t length) {
    uint32_t first = length < room ? length : room;
    if (!ReadCopy(buffer, uint16_t(first)))
        return 0;
    uint32_t surplus = length - first;
    // Drain what does not fit, in pieces, so the next exchange starts in step.
    uint8_t sink[256];
    while (surplus) {
        uint32_t piece = surplus < sizeof sink ? surplus : uint32_t(sizeof sink);
        if (!ReadCopy(sink, uint16_t(piece)))
            return 0;
        surplus -= piece;
    }
    return length <= room ? 1 : 0;
}

void ScannerCmd::Resync() {
    PM_TRACE("Scmdnt::Resync");
    uint32_t drained = 0;
    // Both the rounds and the total bytes are bounded, so a scanner that keeps sending cannot hold
    // the loop. An empty first round does not end it, since data may still arrive during the wait.
    for (int round = 0; round < kDrainRounds && drained < kDrainLimit; ++round) {
        const uint32_t got = DrainPending(kDrainLimit - drained);
        drained += got;
        // Quiet after a wait: the scanner has nothing more to send.
        if (got == 0 && round > 0)
            break;
        platform::Sleep(kDrainWait);
    }
    // A scanner that sent a block waits for its reply: 18 ends that scan,
    // and the scanner's one-byte answer is dropped with whatever follows.
    static const uint8_t kByte = wire::kCancel;
    if (Write(&kByte, 1)) {
        platform::Sleep(kDrainWait);
        DrainPending(kDrainLimit);
    }
    streamOutOfStep = 0;
}

} // namespace pmscan
