// Scan start, block transfer, line fetching and focus.
#include <cstring>

#include "assembly/image_construct.h"
#include "frame/module.h"
#include "frame/trace_scope.h"
#include "platform/platform.h"
#include "protocol/scanner_cmd.h"
#include "protocol/wire.h"

namespace pmscan {

namespace {

constexpr uint32_t kSideBytes = 2 * ScannerCmd::kBlockRoom;   // two saved colour lines
constexpr uint32_t kMeanSamples = 2 * ScannerCmd::kBlockRoom; // nibbles per line at most
constexpr uint32_t kMeanSumBytes = 3 * kMeanSamples * sizeof(uint32_t);
constexpr uint32_t kMeanLineBytes = 3 * ScannerCmd::kBlockRoom;

// Where the parts of the workspace start; a part is absent when its size is 0.
struct WorkspaceLayout {
    uint32_t side, sideBytes;
    uint32_t sums, sumBytes;
    uint32_t lines, lineBytes;
    uint32_t pad, padBytes;
    uint32_t total;
};

WorkspaceLayout Layout(int planes, uint8_t meanNum, uint32_t padBytes) {
    WorkspaceLayout l{};
    l.sideBytes = planes == 3 ? kSideBytes : 0;
    l.sumBytes = meanNum > 1 ? kMeanSumBytes : 0;
    l.lineBytes = meanNum > 1 ? kMeanLineBytes : 0;
    l.side = 0;
    l.sums = (l.side + l.sideBytes + 7u) & ~7u;
    l.lines = l.sums + l.sumBytes;
    l.padBytes = padBytes;
    l.pad = l.lines + l.lineBytes;
    l.total = l.pad + l.padBytes;
    return l;
}

// Adds the samples of one scanner line to the running sums.
void Accumulate(uint32_t* sums, const uint8_t* line, uint32_t bytes, uint8_t dataBits) {
    if (dataBits == 16) {
        for (uint32_t i = 0; i < bytes / 2; ++i)
            sums[i] += uint32_t(line[2 * i] | (line[2 * i + 1] << 8));
    } else if (dataBits == 4) {
        for (uint32_t i = 0; i < bytes; ++i) {
            sums[2 * i] += line[i] >> 4;
            sums[2 * i + 1] += line[i] & 0x0F;
        }
    } else if (dataBits == 3) {
        for (uint32_t i = 0; i < bytes; ++i) {
            sums[2 * i] += line[i] >> 5;
            sums[2 * i + 1] += (line[i] >> 1) & 0x07;
        }
    } else {
        for (uint32_t i = 0; i < bytes; ++i)
            sums[i] += line[i];
    }
}

// Writes the rounded means back in the scanner's sample format.
void WriteMeans(uint8_t* line, const uint32_t* sums, uint32_t bytes, uint8_t dataBits, uint32_t m) {
    uint32_t half = m / 2;
    if (dataBits == 16) {
        for (uint32_t i = 0; i < bytes / 2; ++i) {
            uint32_t v = (sums[i] + half) / m;
            line[2 * i] = uint8_t(v);
            line[2 * i + 1] = uint8_t(v >> 8);
        }
        if (bytes & 1)
            line[bytes - 1] = 0;
    } else if (dataBits == 4) {
        for (uint32_t i = 0; i < bytes; ++i)
            line[i] = uint8_t((((sums[2 * i] + half) / m) << 4) | ((sums[2 * i + 1] + half) / m));
    } else if (dataBits == 3) {
        for (uint32_t i = 0; i < bytes; ++i)
            line[i] =
                uint8_t((((sums[2 * i] + half) / m) << 5) | (((sums[2 * i + 1] + half) / m) << 1));
    } else {
        for (uint32_t i = 0; i < bytes; ++i)
            line[i] = uint8_t((sums[i] + half) / m);
    }
}

uint32_t SamplesIn(uint32_t bytes, uint8_t dataBits) {
    if (dataBits == 16)
        return bytes / 2;
    if (dataBits == 4 || dataBits == 3)
        return bytes * 2;
    return bytes;
}

} // namespace

bool ScannerCmd::RealignsColor() const {
    // Pixel-interleaved true colour always goes through the assembler (with a
    // delay of 0 when the sensor rows are not apart): the true-colour
    // conversion reads three separate colour lines, which such data has not.
    if (colorMode == ColorMode::kPixelColor)
        return lineDistanceLines != 0 || conversionKind == PM_PIXEL_TRUECOLOR;
    return colorMode == ColorMode::kLineColor && lineDistanceLines != 0;
}

void ScannerCmd::RequestCancel() {
    if (DataPending())
        EnterScanState(ScanState::kCancelling);
    else
        EnterScanState(ScanState::kCancelled);
}

bool ScannerCmd::MayTalk(DuringScan policy) {
    if (BlocksToCome()) {
        if (policy == DuringScan::kRefuse)
            return false;
        // The image is given up as by an abort: later acquisition calls
        // write no lines.
        abortRequested = 1;
        EndScan();
    }
    return !streamOutOfStep || Resync();
}

void ScannerCmd::EndScan() {
    if (!BlocksToCome())
        return;
    if (!streamOutOfStep) {
        // The scanner owes the next block: its boundary gets the 18.
        RequestCancel();
        NextScanStep(0);
        dispose();
        if (!BlocksToCome())
            return;
    }
    // After a broken exchange the scanner may owe nothing (it ended the scan
    // with a refusal, or waits for a reply it never got): reading for the
    // next block would only wait out the timeout. The next exchange starts
    // with a reset instead.
    streamOutOfStep = 1;
    dispose();
    EnterScanState(ScanState::kCancelled);
}

uint8_t* ScannerCmd::PadLine() {
    WorkspaceLayout l = Layout(PlanesPerLine(), meanNum, padLineBytes);
    if (!workspace.data() || !l.padBytes || l.total > workspace.size())
        return nullptr;
    return workspace.data() + l.pad;
}

int32_t ScannerCmd::FetchImageLines(const uint8_t* planes[3], uint16_t firstSlot) {
    const int n = PlanesPerLine();
    static const uint16_t kSlots[3] = {1, 2, 0}; // line mode places colour lines by slot
    WorkspaceLayout l = Layout(n, meanNum, padLineBytes);
    uint8_t* const workspaceBytes = workspace.data();
    bool haveWorkspace = workspaceBytes && l.total <= workspace.size();
    uint32_t room = kBlockRoom;
    const uint32_t m = meanNum > 1 && haveWorkspace && l.sumBytes ? meanNum : 1;
    uint32_t* sums = m > 1 ? reinterpret_cast<uint32_t*>(workspaceBytes + l.sums) : nullptr;
    uint32_t firstBytes = 0;

    for (uint32_t j = 0; j < m; ++j) {
        for (int p = 0; p < n; ++p) {
            uint8_t* line = NextScanStep(n == 3 ? kSlots[p] : firstSlot);
            if (!line)
                return -1;
            uint32_t bytes = uint16_t(blockLineBytes);
            if (bytes > kBlockRoom)
                bytes = kBlockRoom;
            if (j == 0 && p == 0)
                firstBytes = bytes;
            if (bytes < room)
                room = bytes;
            if (m > 1) {
                uint32_t* planeSums = sums + uint32_t(p) * kMeanSamples;
                if (j == 0)
                    std::memset(planeSums, 0, SamplesIn(firstBytes, dataBits) * sizeof(uint32_t));
                Accumulate(planeSums, line, room < firstBytes ? room : firstBytes, dataBits);
                continue;
            }
            planes[p] = line;
            // The next block read overwrites the transfer buffer: keep this
            // image line's colour lines read so far safe.
            if (p < n - 1 && blockNextLine >= blockLines && DataPending() && haveWorkspace &&
                l.sideBytes) {
                for (int q = 0; q <= p; ++q) {
                    uint8_t* side = workspaceBytes + l.side + uint32_t(q) * kBlockRoom;
                    if (planes[q] != side) {
                        std::memmove(side, planes[q], room);
                        planes[q] = side;
                    }
                }
            }
        }
    }
    if (m > 1) {
        for (int p = 0; p < n; ++p) {
            uint8_t* out = workspaceBytes + l.lines + uint32_t(p) * kBlockRoom;
            WriteMeans(out, sums + uint32_t(p) * kMeanSamples, room, dataBits, m);
            planes[p] = out;
        }
    }
    for (int p = n; p < 3; ++p)
        planes[p] = nullptr;
    return int32_t(room);
}

void ScannerCmd::SetLineDistanceAndMean(const DeviceContext& context) {
    // Colour line distance at the scan's vertical resolution. A scanner that
    // reports no usable resolution for its line distance gets none.
    lineDistanceLines = 0;
    if ((colorMode == ColorMode::kLineColor || colorMode == ColorMode::kPixelColor) &&
        lineDistance != 0 && lineDistanceResolution > 0) {
        int64_t lines = int64_t(context.resolutionY) * lineDistance / lineDistanceResolution;
        lineDistanceLines = int16_t(lines < 0 ? 0 : lines > 0x7FFF ? 0x7FFF : lines);
    }

    meanNum = 1;
    if (dataBits != 1 && context.resolutionY <= 2 * lineDistanceResolution) {
        // A request of 0 would send a resolution and area of 0: it means 1.
        meanNum = context.meanRequest ? context.meanRequest : 1;
        if (context.meanRequest > 2 && context.resolutionY == 2 * lineDistanceResolution)
            meanNum = 2;
    }
}

void ScannerCmd::CountAvailableLines(uint32_t lineSize) {
    // Image lines the scanner will deliver: what the area sent holds, less
    // the realignment's extra lines. Fewer than asked for (the bed cut the
    // area) means the last lines are padded; none at all is left to fail.
    linesFetched = 0;
    linesAvailable = 0;
    padLineBytes = 0;
    if (heightSent > 0) {
        int64_t lines = heightSent / (meanNum ? meanNum : 1);
        if (RealignsColor())
            lines -= 2 * int64_t(lineDistanceLines);
        if (lines > 0 && lines < areaHeight) {
            linesAvailable = uint32_t(lines);
            padLineBytes = lineSize;
        }
    }
}

uint32_t ScannerCmd::LinesPerBlock(uint32_t lineSize) const {
    // A line that does not fit one block is refused before anything is sized
    // by it; the sum is formed in 64 bits so that a saturated line size
    // cannot wrap into a small one.
    const uint32_t allowance =
        colorMode != ColorMode::kMono ? kColorLineAllowance : kMonoLineAllowance;
    if (maxTransferBytes <= kBlockReserve)
        return 0;
    return uint32_t((maxTransferBytes - kBlockReserve) / (uint64_t(lineSize) + allowance));
}

int32_t ScannerCmd::SetUpAssembler() {
    if (!RealignsColor())
        return 1;
    int32_t width = areaWidth - widthAdjust;
    // The realigned line must lie inside the output line.
    if (width <= 0 || width > areaWidth) {
        lastError = PM_ERROR_LINE_TOO_LARGE;
        return 0;
    }
    dispose();
    const bool pairs = conversionKind == PM_PIXEL_COLOR4096 && colorMode == ColorMode::kPixelColor;
    ImageConstructParams params{};
    // Realigned 4-bit colour keeps the scanner's bytes: one "pixel" of the
    // assembler is a pair of pixels, one byte per channel.
    params.width = pairs ? (width + 1) / 2 : width;
    params.bitsPerPixel = 24;
    params.lineDelay = uint16_t(lineDistanceLines);
    params.delayOnThird = 0;
    params.channelOrder = 0;
    // 4-bit colour is packed in a fixed channel order afterwards.
    params.outputOrder = outputLayout == 1 || conversionKind == PM_PIXEL_COLOR4096 ? 0 : 5;
    if (!imageConstruct.emplace(&params) || imageConstruct->status != ImageConstruct::kReady) {
        lastError = PM_ERROR_NO_MEMORY;
        return 0;
    }
    return 1;
}

int32_t ScannerCmd::SendStart() {
    // A start command the device refused never reached the scanner: no
    // blocks will come, and the scan fails as one whose first block cannot
    // be read.
    if (!SendEscCode(wire::kStart)) {
        lastError = PM_ERROR_TRANSFER;
        GiveUpStart();
        return 0;
    }
    EnterScanState(ScanState::kStreaming);
    return 1;
}

uint32_t ScannerCmd::StartScanner(const DeviceContext& context) {
    const int32_t level = context.commandLevel;
    if ((level == 7 || level == 9) && !CheckWarmup())
        return GiveUpStart();

    const int64_t delay = int64_t(context.startDelayFactor) * kStartDelayUnit;
    const uint32_t wait =
        delay > kMinStartWait ? uint32_t(delay > 0xFFFFFFFF ? 0xFFFFFFFF : delay) : kMinStartWait;
    if (context.repaintWindow)
        platform::Repaint(context.repaintWindow);
    if (!SendStart())
        return 0;
    if (level <= 3 || level == 9)
        platform::Sleep(wait);

    if (level == 7 || level == 9) {
        if (!ReadCopy(prereadHeader, wire::BlockHeader::kSize) ||
            prereadHeader[0] != wire::kReplyLead) {
            lastError = PM_ERROR_TRANSFER;
            streamOutOfStep = 1;
            return 0;
        }
        if (prereadHeader[1] & wire::BlockHeader::kNotReady) {
            // The lone not-ready header is all the scanner sent.
            if (!CheckWarmup())
                return GiveUpStart();
            if (context.repaintWindow)
                platform::Repaint(context.repaintWindow);
            if (!SendStart())
                return 0;
            platform::Sleep(wait);
        } else {
            headerPreread = 1;
        }
    }
    return 1;
}

uint32_t ScannerCmd::GiveUpStart() {
    // Nothing was started: the scanner sends no blocks, and the scan stays
    // prepared for the next acquisition call to start again.
    dispose();
    EnterScanState(ScanState::kPrepared);
    return 0;
}

uint32_t ScannerCmd::InitiateScan(uint32_t lineSize) {
    PM_TRACE("Scmdnt::InitiateScan");
    DeviceContext* context = Context();
    if (!context)
        return 0;
    // A start again after a failed one may find the old scan's blocks still
    // coming: they are cancelled first; after a broken exchange a reset's
    // answer says where the scanner stands before anything else is sent.
    EndScan();
    if (streamOutOfStep && !Resync()) {
        lastError = PM_ERROR_TRANSFER;
        return GiveUpStart();
    }

    EnterScanState(ScanState::kStarting);
    lastReplyAck = 1;
    InitClrCoeff(&colourCorrectionMode, colourMatrix);
    SetLineDistanceAndMean(*context);

    char text[64];
    platform::FormatText(text, sizeof text, "InitiateScan : MeanNum = %d\n", int(meanNum));
    platform::DebugOutput(text);

    lastError = PM_ERROR_NONE;
    heightSent = -1;
    UpdateSettings();
    if (lastError != PM_ERROR_NONE)
        return GiveUpStart();
    CountAvailableLines(lineSize);

    blockMode = 1;
    uint32_t lines = LinesPerBlock(lineSize);
    if (lines == 0) {
        lastError = PM_ERROR_LINE_TOO_LARGE;
        return GiveUpStart();
    }
    if (!SetUpAssembler() ||
        !workspace.Reserve(Layout(PlanesPerLine(), meanNum, padLineBytes).total)) {
        if (lastError == PM_ERROR_NONE)
            lastError = PM_ERROR_NO_MEMORY;
        return GiveUpStart();
    }

    // Line-by-line colour needs whole triples per block, 1-bit data an even
    // count.
    if (colorMode == ColorMode::kLineColor)
        lines -= lines % 3;
    if (lines > kMaxBlockLines)
        lines = kMaxBlockLines;
    if (bytesPerGroup * dataBits == 1)
        lines &= ~1u;
    SendParam2(wire::kBlockLines, uint8_t(lines));
    // An acknowledgement that did not come, or was no answer, leaves the
    // scanner's state unknown: no scan is started on it.
    if (streamOutOfStep) {
        lastError = PM_ERROR_TRANSFER;
        return GiveUpStart();
    }

    headerPreread = 0;
    std::memset(prereadHeader, 0, sizeof prereadHeader);
    if (!StartScanner(*context))
        return 0;

    blockLines = 0;
    blockNextLine = 0;
    return uint32_t(areaHeight);
}

int32_t ScannerCmd::FetchBlock(uint16_t slot) {
    uint8_t* const base = transferBuffer + 10;
    uint8_t status;
    uint16_t lineBytes, lineCount;
    if (blockMode && headerPreread) {
        status = prereadHeader[1];
        lineBytes = wire::Le16(prereadHeader + 2);
        lineCount = wire::Le16(prereadHeader + 4);
        headerPreread = 0;
    } else {
        uint16_t headerBytes =
            blockMode ? wire::BlockHeader::kSize : wire::BlockHeader::kLineModeSize;
        if (!ReadCopy(replyBuffer, headerBytes) || replyBuffer[0] != wire::kReplyLead)
            return 0;
        status = replyBuffer[1];
        lineBytes = wire::Le16(replyBuffer + 2);
        lineCount = blockMode ? wire::Le16(replyBuffer + 4) : 1;
    }
    // The block must fit the room behind offset 10 of the transfer buffer,
    // whatever the header claims.
    uint32_t dataBytes =
        blockMode ? uint32_t(lineBytes) * lineCount : uint32_t(lineBytes) * (uint32_t(slot) + 1);
    if (lineBytes > kBlockRoom || dataBytes > kBlockRoom)
        return 0;
    currentBlockStatus = status;
    currentLineBytes = lineBytes;
    blockLines = lineCount;
    uint8_t* target = blockMode ? base : base + uint32_t(slot) * lineBytes;
    uint16_t readBytes = blockMode ? uint16_t(dataBytes) : lineBytes;
    if (!ReadCopy(target, readBytes))
        return 0;
    if (status & wire::BlockHeader::kFinal) {
        EnterScanState(CancelRequested() ? ScanState::kCancelled : ScanState::kEnded);
    } else {
        if (status & wire::BlockHeader::kClearsStart)
            startOnAcquire = 0;
        const bool cancel = CancelRequested();
        replyBuffer[0] = cancel ? wire::kCancel : wire::kAck;
        lastReplyAck = cancel ? 0 : 1;
        if (!Write(replyBuffer, 1))
            return 0;
        if (cancel) {
            if (!ReadCopy(replyBuffer, 1))
                return 0;
            EnterScanState(ScanState::kCancelled);
        }
    }
    blockLineBytes = int16_t(currentLineBytes);
    blockNextLine = 0;
    return 1;
}

uint8_t* ScannerCmd::NextScanStepGeneral(uint16_t slot) {
    if (!transferBuffer)
        return nullptr;
    uint8_t* const base = transferBuffer + 10;

    if (CancelRequested() && lastReplyAck) {
        blockNextLine = 0;
        blockLines = 0;
    }

    // A failed transfer leaves the state, the counters and the statics as
    // they had got. After one, nothing more is read for this scan: what the
    // scanner sends next is unknown (it may owe nothing at all), and only a
    // reset's answer tells.
    if (blockNextLine == blockLines && DataPending() && (streamOutOfStep || !FetchBlock(slot))) {
        lastError = PM_ERROR_TRANSFER;
        streamOutOfStep = 1;
        return nullptr;
    }

    if (ScanStateIs(ScanState::kCancelled)) {
        // After a cancel every call hands out the first line of the last
        // block read (stale but inside the buffer), without a transfer.
        blockNextLine = 0;
        if (blockMode) {
            blockNextLine = 1;
            return base;
        }
    }

    if (!blockMode) {
        blockNextLine = 1;
        if (uint32_t(slot + 1) * currentLineBytes > kBlockRoom)
            return nullptr;
        return base + uint32_t(slot) * currentLineBytes;
    }
    // Past the last line of the data read (a scanner that ended early, or an
    // empty block) there is no line to hand out.
    if (blockNextLine >= blockLines) {
        lastError = PM_ERROR_TRANSFER;
        return nullptr;
    }
    uint8_t* line = base + uint32_t(blockNextLine) * currentLineBytes;
    ++blockNextLine;
    return line;
}

void ScannerCmd::dispose() {
    PM_TRACE("Scmdnt::dispose");
    imageConstruct.reset();
}

uint8_t ScannerCmd::ExeSetFocusPos(int32_t mode, uint8_t position) {
    PM_TRACE("Scmdnt::ExeSetFocusPos");
    lastError = PM_ERROR_NONE;
    if (mode == 0) {
        SendParam2(wire::kFocus, position);
        return position;
    }
    UpdateSettings();
    SendParam2(wire::kFocus, 0xFF);
    platform::Sleep(20000);
    if (!SendEscCode(wire::kFocusQuery))
        return 0xFF;
    uint8_t reply[4 + wire::FocusReply::kDataRoom];
    if (!ReadCopy(reply, 4) || reply[0] != wire::kReplyLead)
        return 0xFF;
    // The record holds 28 data bytes: a longer reply is drained and refused,
    // and one without the two bytes used has no position.
    uint16_t length = wire::Le16(reply + 2);
    if (!ReadReplyData(reply + 4, wire::FocusReply::kDataRoom, length) || length < 2)
        return 0xFF;
    if (reply[4] & wire::FocusReply::kNoPosition)
        return 0xFF;
    return reply[5];
}

} // namespace pmscan
