// Scanner object construction, open and identification.
#include <cstring>

#include "control/general_type.h"
#include "frame/module.h"
#include "frame/trace_scope.h"
#include "protocol/wire.h"

namespace pmscan {

namespace {

// Data bytes an identity reply needs: the two level characters, N entries of
// a tag and a 16-bit resolution, then a tag, the width and the height.
constexpr uint32_t IdentityBytes(uint32_t entries) {
    return 2 + 3 * entries + 5;
}
constexpr int32_t kClassD = 9;
constexpr int32_t kClassDEntries = 4;
constexpr int32_t kNominalResolution = 600;
constexpr int32_t kIdentMark = 2;
// The line-distance data ends with the distance at byte 4.
constexpr uint32_t kLineDistanceBytes = 5;

// Command-level class of the level letter and character; 0 refuses them.
int32_t LevelClass(uint8_t letter, int8_t character) {
    if (letter == 'D')
        return kClassD;
    if (character <= 0x32)
        return 0;
    if (letter == 'A')
        return character == '5' ? 4 : 0;
    if (letter != 'B')
        return 0;
    switch (character) {
    case '3':
        return 1;
    case '4':
        return 2;
    case '5':
        return 3;
    case '7':
        return 7;
    case '8':
        return 8;
    default:
        return 6;
    }
}

} // namespace

CSGeneralType::CSGeneralType() {
    PM_TRACE("SGeneral::CSGeneralType");
    scannerOpen = 0;
    blockMode = 0;
    pixelsPerGroup = 0;
    lineStride = 0;
    totalLines = 0;
    linesDelivered = 0;
    pixelTypeSet = 0;
    acksBeforeIdentity = 0;
    silentReadSpent = 0;
}

CSGeneralType::~CSGeneralType() {
    PM_TRACE("SGeneral::~CSGeneralType");
}

int32_t CSGeneralType::Open() {
    PM_TRACE("SGeneral::Open");
    if (scannerOpen == 1)
        return 1;
    if (!DeviceDriver::Open())
        return 0;
    // A scan of this process left under way (closed in the middle) is ended
    // by the exchange an abort makes while the stream is in step; whatever
    // else the scanner holds, the reset's answer tells. The library starts
    // again from no scan.
    const int32_t wasInStep = !streamOutOfStep;
    EndScan();
    // An ending that broke may have waited for a block that never came:
    // that was the open's one read of nothing.
    silentReadSpent = wasInStep && streamOutOfStep;
    dispose();
    EnterScanState(ScanState::kIdle);
    if (!GetScanInfo())
        return 0;
    streamOutOfStep = 0;
    scannerOpen = 1;
    return 1;
}

void CSGeneralType::Close() {
    PM_TRACE("SGeneral::Close");
    scannerOpen = 0;
    DeviceDriver::Close();
}

int32_t CSGeneralType::ReadIdentity(DeviceContext& ctx) {
    uint8_t* reply = replyBuffer;
    if (!SendEscCode(wire::kIdentity))
        return 0;
    // The count the read wrote back tells a reply header from a lone answer
    // byte: a scanner that took the request into a parameter block answers
    // that block instead.
    uint16_t have = 0;
    for (int tries = 0; have < wire::InfoHeader::kSize; ++tries) {
        uint16_t got = 0;
        if (tries > kRecoveryResets || !ReadSome(reply, wire::InfoHeader::kSize, &got))
            return tries ? 0 : kNoIdentity;
        // After a recovery the answer to a reset sent while the scanner was
        // still sending may come only now, ahead of the reply (on USB as a
        // transfer of its own): an identity reply never begins with 06.
        uint16_t skip = 0;
        while (skip < got && reply[skip] == wire::kAck && acksBeforeIdentity > 0) {
            ++skip;
            --acksBeforeIdentity;
        }
        if (skip == got)
            continue;
        std::memmove(reply, reply + skip, size_t(got - skip));
        have = uint16_t(got - skip);
        // The rest of a header split by late answers is owed.
        if (skip && have < wire::InfoHeader::kSize &&
            !ReadCopy(reply + have, uint16_t(wire::InfoHeader::kSize - have)))
            return 0;
        if (!skip && have < wire::InfoHeader::kSize)
            return kNotAReply;
        have = wire::InfoHeader::kSize;
    }
    if (reply[0] != wire::kReplyLead) {
        lastError = PM_ERROR_BAD_REPLY;
        return 0;
    }
    // The data overwrites the header. A block longer than the reply buffer is
    // drained and refused before anything of it reaches the record.
    uint32_t length = wire::Le16(reply + 2);
    if (length > uint32_t(kReplyBufferBytes)) {
        ReadReplyData(reply, kReplyBufferBytes, length);
        lastError = PM_ERROR_BAD_REPLY;
        return 0;
    }
    if (!ReadReplyData(reply, kReplyBufferBytes, length))
        return 0;
    if (length < 2) {
        lastError = PM_ERROR_BAD_REPLY;
        return 0;
    }

    ctx.commandLevelText[0] = char(reply[0]);
    ctx.commandLevelText[1] = char(reply[1]);
    ctx.commandLevelText[2] = '\0';

    if (int8_t(reply[1]) <= 0x32 && reply[0] != 'D') {
        lastError = PM_ERROR_UNKNOWN_LEVEL;
        return 0;
    }
    int32_t level = LevelClass(reply[0], int8_t(reply[1]));
    if (level == 0) {
        ctx.commandLevel = 0;
        lastError = PM_ERROR_UNKNOWN_LEVEL;
        return 0;
    }

    // Entry count from the length, or four for class 9. Data too short for
    // one entry and the area is refused, so every read below lies inside the
    // bytes received; at most 100 bytes give at most 31 entries.
    int32_t entries = level == kClassD ? kClassDEntries : (int32_t(length) - 7) / 3;
    if (entries < 1 || length < IdentityBytes(uint32_t(entries))) {
        lastError = PM_ERROR_BAD_REPLY;
        return 0;
    }
    ctx.commandLevel = level;

    resolutionCount = int16_t(entries);
    ctx.resolutionCount = entries;
    for (int32_t i = 0; i < entries; ++i)
        ctx.resolutions[i] = int16_t(wire::Le16(reply + 3 + 3 * i));
    ctx.minResolutionX = ctx.minResolutionY = int16_t(wire::Le16(reply + 3));
    ctx.maxResolutionX = ctx.maxResolutionY = ctx.resolutions[entries - 1];
    maxArea[0].width = wire::Le16(reply + 3 + 3 * entries);
    maxArea[0].height = wire::Le16(reply + 5 + 3 * entries);
    ctx.nominalResolutionX = ctx.nominalResolutionY = kNominalResolution;
    ctx.identMark = kIdentMark;
    ctx.levelTier = level == 1 ? 4 : level <= 4 ? 5 : 6;
    return 1;
}

int32_t CSGeneralType::ReadLineDistance() {
    uint8_t* reply = replyBuffer;
    if (!SendEscCode(wire::kLineDistance) || !ReadCopy(reply, wire::InfoHeader::kSize))
        return 0;
    if (reply[0] != wire::kReplyLead) {
        lastError = PM_ERROR_BAD_REPLY;
        return 0;
    }
    uint32_t distanceLength = wire::Le16(reply + 2);
    int32_t read = ReadReplyData(reply, kReplyBufferBytes, distanceLength);
    if (distanceLength > uint32_t(kReplyBufferBytes) ||
        (read && distanceLength < kLineDistanceBytes)) {
        lastError = PM_ERROR_BAD_REPLY;
        return 0;
    }
    if (!read)
        return 0;
    lineDistanceResolution = int16_t(wire::Le16(reply));
    lineDistance = int16_t(reply[4]);
    return 1;
}

int32_t CSGeneralType::GetScanInfo() {
    PM_TRACE("SGeneral::GetScanInfo");
    DeviceContext* context = Context();
    if (!context)
        return 0;
    DeviceContext& ctx = *context;

    // The reset's answer decides: 06 identifies at once; 15 (or a reset that
    // cannot be sent) ends the open with the error code kept; any other byte
    // or silence means the scanner is elsewhere in an exchange, and it is
    // brought back into step first. One read in the open may find nothing
    // pending: the scanner then owes no answer (a half-received parameter
    // block swallows the reset, or the identity request).
    int32_t silentLeft = silentReadSpent ? 0 : 1;
    silentReadSpent = 0;
    acksBeforeIdentity = 0;
    const ResetAnswer answer = SendReset();
    if (answer != ResetAnswer::kAck) {
        if (!Recover(answer, &silentLeft))
            return 0;
        acksBeforeIdentity = kRecoveryResets;
    }
    int32_t identified = ReadIdentity(ctx);
    if (identified == kNoIdentity || identified == kNotAReply) {
        // The short read took all there was.
        staleDrained = identified == kNotAReply;
        if (!Recover(identified == kNoIdentity ? ResetAnswer::kSilent : ResetAnswer::kOther,
                     &silentLeft))
            return 0;
        acksBeforeIdentity = kRecoveryResets;
        identified = ReadIdentity(ctx);
    }
    if (identified != 1)
        return 0;
    if (ctx.commandLevel == kClassD) {
        if (!ReadLineDistance())
            return 0;
    } else {
        // A scanner without a line-distance reply has its sensor rows
        // together: what an earlier scanner reported must not carry over.
        lineDistanceResolution = -1;
        lineDistance = 0;
    }

    ctx.scanSource = 0;
    ctx.resolutionListPrefix = 1;
    ctx.maxWidth = 0;
    ctx.maxHeight = 0;
    uint16_t width = 0, height = 0;
    GetMaxScan(0, &width, &height);
    ctx.maxWidth = width;
    ctx.maxHeight = height;
    return 1;
}

void CSGeneralType::GetMaxScan(int16_t source, uint16_t* width, uint16_t* height) {
    PM_TRACE("SGeneral::GetMaxScan");
    DeviceContext* context = Context();
    *width = 0;
    *height = 0;
    // No division without a usable base resolution, and only the three
    // sources the table holds.
    if (!context || source < 0 || source > 2 || resolutionCount < 1 ||
        resolutionCount > PM_MAX_RESOLUTIONS)
        return;
    int32_t base = context->resolutions[resolutionCount - 1];
    if (base <= 0)
        return;
    uint32_t r = uint32_t(base);
    const Area& area = maxArea[source];
    *width = uint16_t(uint32_t(area.width) * 100u / r);
    // Two colour line distances come off the height; more than the height
    // leaves none rather than wrapping.
    int64_t lines = int64_t(area.height) * 100 - int64_t(lineDistance) * 200;
    *height = lines > 0 ? uint16_t(uint32_t(lines) / r) : uint16_t(0);
}

} // namespace pmscan
