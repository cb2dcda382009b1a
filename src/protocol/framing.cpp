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
    heightSent = -1;
    linesAvailable = 0;
    linesFetched = 0;
    scanState_ = ScanState::kIdle;
    ackByteRead = 0;
    streamOutOfStep = 0;
    staleDrained = 0;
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
    ackByteRead = ReadCopy(replyBuffer, 1);
    // No answer where one is owed, or a byte that is no answer: what the
    // scanner takes next is unknown until a reset says where it stands.
    if (!ackByteRead || (replyBuffer[0] != wire::kAck && replyBuffer[0] != wire::kRefused))
        streamOutOfStep = 1;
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

int32_t ScannerCmd::SendParam2(uint8_t letter, uint8_t value) {
    PM_TRACE("Scmdnt::SendParam2");
    if (streamOutOfStep || !SendEscCode(letter))
        return 0;
    if (!CheckAck())
        return 0;
    g_byteParam[0] = value;
    Write(g_byteParam, 1);
    return CheckAck();
}

void ScannerCmd::SendParam4(uint8_t letter, uint8_t prefix, const uint8_t* table, uint16_t n) {
    PM_TRACE("Scmdnt::SendParam4");
    // The block must fit its 260-byte buffer: refuse a larger table outright,
    // before anything reaches the scanner.
    uint32_t blockBytes = prefix == 0xFF ? uint32_t(n) : uint32_t(n) + 1;
    if (blockBytes > kTableRoom || (n && !table) || streamOutOfStep)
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
    CheckAck();
}

int32_t ScannerCmd::SendParamW3(uint8_t letter, uint16_t w1, uint16_t w2) {
    PM_TRACE("Scmdnt::SendParamW3");
    if (streamOutOfStep)
        return 0;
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
    if (streamOutOfStep)
        return 0;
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

ScannerCmd::ResetAnswer ScannerCmd::SendReset() {
    PM_TRACE("Scmdnt::CheckAck");
    staleDrained = 0;
    if (!SendEscCode(wire::kReset))
        return ResetAnswer::kRefused;
    // The answer is read with room for more than the one byte: a scanner in
    // step sends 06 alone, so the read comes back short with it; one that
    // was still sending delivers its stale bytes with it, all at once.
    std::memset(replyBuffer, 0, 10);
    uint16_t got = 0;
    uint8_t* const room = transferBuffer ? transferBuffer : replyBuffer;
    const uint16_t roomBytes = transferBuffer ? kStalePiece : 1;
    ackByteRead = ReadSome(room, roomBytes, &got);
    if (!ackByteRead || got == 0)
        return ResetAnswer::kSilent;
    replyBuffer[0] = room[got - 1];
    staleDrained = got < roomBytes;
    if (got == 1 && room[0] == wire::kAck) {
        streamOutOfStep = 0;
        return ResetAnswer::kAck;
    }
    // A refusal is one only when nothing came with it and no broken exchange
    // of this process can have left it behind.
    if (got == 1 && room[0] == wire::kRefused && !streamOutOfStep)
        return ResetAnswer::kRefused;
    return ResetAnswer::kOther;
}

int32_t ScannerCmd::DropStale() {
    // A block and its header fit one piece (65286 + 6 bytes): one short
    // read usually takes all there is.
    if (!transferBuffer)
        return 1;
    for (int i = 0; i < kStaleReads; ++i) {
        uint16_t got = 0;
        if (!ReadSome(transferBuffer, kStalePiece, &got))
            return 0;
        if (got < kStalePiece)
            return 1;
    }
    return 1;
}

int32_t ScannerCmd::Recover(ResetAnswer first, int32_t* silentLeft) {
    PM_TRACE("Scmdnt::Recover");
    static uint8_t filler[kFillerBytes];
    ResetAnswer answer = first;
    // Each round ends with a reset; two are enough for a scanner that was
    // sending and then waits for a reply, or that took the first reset into
    // a parameter block.
    for (int round = 0; round < 2; ++round) {
        switch (answer) {
        case ResetAnswer::kAck:
            return 1;
        case ResetAnswer::kRefused:
            return 0;
        case ResetAnswer::kSilent:
            // The silent read was the one a scanner that owes no answer may
            // cost; a second silence means no scanner answers at all.
            if (--*silentLeft < 0)
                return 0;
            std::memset(filler, wire::kCancel, sizeof filler);
            if (!Write(filler, kFillerBytes) || !DropStale()) {
                --*silentLeft;
                return 0;
            }
            break;
        case ResetAnswer::kOther:
            // A short answer read took all there was. Otherwise a scanner
            // whose last stale byte came with the answer may now wait for a
            // block reply: the read finds nothing, and the reset below ends
            // that scan.
            if (!staleDrained && !DropStale() && --*silentLeft < 0)
                return 0;
            break;
        }
        answer = SendReset();
    }
    return answer == ResetAnswer::kAck ? 1 : 0;
}

int32_t ScannerCmd::Resync() {
    PM_TRACE("Scmdnt::Resync");
    int32_t silentLeft = 1;
    const ResetAnswer answer = SendReset();
    if (answer != ResetAnswer::kAck && !Recover(answer, &silentLeft))
        return 0;
    streamOutOfStep = 0;
    return 1;
}

} // namespace pmscan
