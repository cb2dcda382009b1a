// The acquisition loop: output lines from scanner lines, realigned and
// converted, into the driver's buffer.
#include <cstring>

#include "assembly/image_construct.h"
#include "control/general_type.h"
#include "convert/pairs4096.h"
#include "convert/scanutil.h"
#include "frame/module.h"
#include "frame/trace_scope.h"
#include "platform/platform.h"

namespace pmscan {

namespace {

constexpr uint32_t kKeepAwake = 0x80000001u; // ES_CONTINUOUS | ES_SYSTEM_REQUIRED

// Keeps the system awake for one acquisition call and restores the previous
// execution state on every way out.
class KeepAwake {
public:
    KeepAwake() : previous_(platform::SetExecutionState(kKeepAwake)) {}
    ~KeepAwake() { platform::SetExecutionState(previous_); }

private:
    uint32_t previous_;
};

bool TopDown(int32_t layout) {
    return layout == 1 || layout == 3 || layout == 5 || layout == 6;
}

// Copies the pixel before `from` into `count` following pixels of `size` bytes.
void RepeatLastPixel(uint8_t* line, int32_t from, int32_t count, uint32_t size) {
    if (from <= 0 || count <= 0)
        return;
    const uint8_t* last = line + uint32_t(from - 1) * size;
    for (int32_t i = 0; i < count; ++i)
        std::memcpy(line + uint32_t(from + i) * size, last, size);
}

// The realigned line of this scan: `w` scanner pixels, within the output
// line; the assembler holds them as pixels, or as pairs of pixels when
// `pairs`.
bool RealignedWidth(const CSGeneralType& s, uint32_t bytesPerPixel, int32_t* w,
                    bool pairs = false) {
    *w = s.areaWidth - s.widthAdjust;
    return s.imageConstruct && *w > 0 && *w <= s.areaWidth &&
           (pairs ? (*w + 1) / 2 : *w) == s.imageConstruct->params->width &&
           uint64_t(bytesPerPixel) * uint64_t(s.areaWidth) <= s.lineStride;
}

// An aborted scan still takes one scanner line per output line (so the
// cancel reaches the scanner) and writes none.
int32_t FetchAborted(CSGeneralType& s) {
    s.cancelRequested = 1;
    return s.NextScanStep(0) ? 1 : 0;
}

// Feeds the assembler image lines until it holds a realigned one. Every
// fetched line must hold `need` bytes; `store` hands its planes over.
template <typename Store> bool FeedAssembler(CSGeneralType& s, uint32_t need, Store store) {
    for (;;) {
        const uint8_t* planes[3];
        int32_t bytes = s.FetchImageLine(planes, 0);
        if (bytes < 0)
            return false;
        if (uint32_t(bytes) < need) {
            s.lastError = 5;
            return false;
        }
        if (store(planes))
            return true;
        if (s.imageConstruct->status != ImageConstruct::kNeedMore)
            return false;
    }
}

// The realigned true-colour line: corrected where that applies, then filled
// to the area's width with its last pixel.
void FinishTrueColour(CSGeneralType& s, uint8_t* destination, int32_t w) {
    DeviceContext* context = Context();
    const bool correct = s.colourCorrectionMode != 0 && context && context->previewMode == 0;
    // The correction is applied while the assembler interleaves the line.
    const colour::Correction correction = s.Correction();
    s.imageConstruct->GetData(destination, 3u * uint32_t(w), correct ? &correction : nullptr);
    if (correct)
        s.ColorCorrected();
    RepeatLastPixel(destination, w, s.widthAdjust, 3);
}

// Realigned 4-bit colour: each scanner line holds, per pair of pixels, one
// byte per channel (left pixel in the high nibble). Realignment moves whole
// lines, so the assembler realigns those bytes as they are, a pair of pixels
// being one of its pixels; the pairs are then unpacked to the 2-byte output
// pixel 0x0XYZ with X, Y, Z the channels 2, 1, 0. A half-used last pair
// (odd width) gives only its left pixel.
int32_t GetScanLine4096(CSGeneralType& s, uint8_t* destination) {
    PM_TRACE("SGeneral::GetScanLine4096");
    if (s.abortRequested)
        return FetchAborted(s);
    int32_t w;
    if (!RealignedWidth(s, 2, &w, true))
        return 0;
    const uint32_t need = 3u * ((uint32_t(w) + 1) / 2);
    if (!FeedAssembler(s, need, [&](const uint8_t* const* planes) {
            return s.imageConstruct->SetDataByte(planes[0], need);
        }))
        return 0;
    s.imageConstruct->GetDataAs(destination, s.lineStride, 2u * uint32_t(w),
                                [w](uint8_t* d, const uint8_t* a, const uint8_t* b,
                                    const uint8_t* c) { colour::PackPairs4096(d, a, b, c, w); });
    RepeatLastPixel(destination, w, s.widthAdjust, 2);
    return 1;
}

} // namespace

void CSGeneralType::AcquireImage(uint8_t* buffer, uint32_t size, AcquireResult* result) {
    PM_TRACE("SGeneral::AcquireImage");
    KeepAwake awake;
    DeviceContext* context = Context();
    // Nothing prepared yet (no PMInitAcquire, or a line of no bytes).
    if (!context || !pixelTypeSet || lineStride == 0) {
        result->status = 2;
        return;
    }

    if (linesDelivered == 0 && startOnAcquire) {
        if (InitiateScan(lineStride) == 0) {
            result->status = 2;
            dispose();
            return;
        }
    }
    if (!startOnAcquire)
        linesDelivered = 0;

    const uint32_t fit = (size / lineStride) & 0xFFFFu;
    if (fit == 0) {
        result->status = 2;
        cancelRequested = 1;
        NextScanStep(0);
        dispose();
        return;
    }
    const uint32_t remaining = totalLines > linesDelivered ? totalLines - linesDelivered : 0;
    const uint32_t linesInCall = fit < remaining ? fit : remaining;
    result->linesInCall = int32_t(linesInCall);

    const bool topDown = TopDown(outputLayout);
    const uint32_t orderFlag = outputLayout == 1 ? 0 : 1;
    const uint32_t adjust = uint16_t(widthAdjust);
    const uint32_t surplus = context->surplusAtStart ? 1 : 0;
    const bool realign = RealignsColour();
    uint8_t* const pad = PadLine();

    for (uint32_t i = 0; i < (linesInCall & 0xFFFFu); ++i) {
        if (progressCallback && i % 10 == 0 && totalLines)
            progressCallback(int32_t((linesDelivered + i) * 100u / totalLines));
        uint8_t* line = buffer + (topDown ? i : linesInCall - 1 - i) * lineStride;
        if (pad && linesFetched >= linesAvailable && !cancelRequested) {
            // Below the scanner's bed: the last line it delivered again.
            std::memcpy(line, pad, lineStride);
            continue;
        }
        int32_t ok;
        if (realign) {
            if (colorMode == 0x13)
                ok = conversionKind == 6 ? GetScanLine4096(*this, line) : GetScanLineByte(line);
            else
                ok = GetScanLineTrClr(line);
        } else {
            RawLine raw{};
            ok = GetScanLine(&raw);
            if (ok && !cancelRequested) {
                switch (conversionKind) {
                case 0:
                    Scanutil::Pix2Mono(raw, line, lineStride, adjust, context->monoInvert);
                    break;
                case 1:
                    Scanutil::Pix16Mono(raw, line, lineStride, adjust);
                    break;
                case 2:
                    if (context->previewMode)
                        Scanutil::Pix256MonoPreview(raw, line, lineStride, adjust);
                    else
                        Scanutil::Pix256MonoFinal(raw, line, lineStride, adjust, surplus);
                    break;
                case 3:
                    Scanutil::Pix16Color(raw, line, lineStride, orderFlag, adjust);
                    break;
                case 4:
                    Scanutil::Pix256Color(raw, line, lineStride, orderFlag, adjust);
                    break;
                case 5:
                    Scanutil::PixTrueColor(raw, line, lineStride, orderFlag, adjust, surplus);
                    break;
                case 6:
                    Scanutil::Pix4096Color(raw, line, lineStride, orderFlag, adjust, surplus);
                    break;
                case 7:
                    Scanutil::PixSuperColor(raw, line, lineStride, orderFlag, adjust, surplus,
                                            context->previewMode);
                    break;
                case 8:
                    Scanutil::Pix4096Mono(raw, line, lineStride, adjust, surplus);
                    break;
                default:
                    break;
                }
            }
        }
        if (!ok) {
            result->status = 2;
            dispose();
            return;
        }
        if (++linesFetched == linesAvailable && pad)
            std::memcpy(pad, line, lineStride);
    }

    linesDelivered += linesInCall;
    result->endOfImage = linesDelivered >= totalLines ? 1 : 0;
    if (result->endOfImage) {
        if (progressCallback)
            progressCallback(100);
        dispose();
    }
    if (cancelRequested)
        dispose();
    result->status = 1;
}

int32_t CSGeneralType::GetScanLine(RawLine* line) {
    PM_TRACE("SGeneral::GetScanLine");
    line->count = outputWidth;
    if (abortRequested)
        cancelRequested = 1;
    const uint8_t* planes[3];
    int32_t bytes = FetchImageLine(planes, 0);
    if (bytes < 0)
        return 0;
    line->plane0 = planes[0];
    line->plane1 = planes[1];
    line->plane2 = planes[2];
    line->planeBytes = uint32_t(bytes);
    line->count = conversionKind == 0 ? int32_t(blockLineBytes) : outputWidth;
    return 1;
}

int32_t CSGeneralType::GetScanLineByte(uint8_t* destination) {
    PM_TRACE("SGeneral::GetScanLineByte");
    if (abortRequested)
        return FetchAborted(*this);
    // In the stopped state the assembler is gone: the line fails.
    int32_t w;
    if (!RealignedWidth(*this, 3, &w))
        return 0;
    const uint32_t need = 3u * uint32_t(w);
    if (!FeedAssembler(*this, need, [&](const uint8_t* const* planes) {
            return imageConstruct->SetDataByte(planes[0], need);
        }))
        return 0;
    FinishTrueColour(*this, destination, w);
    return 1;
}

int32_t CSGeneralType::GetScanLineTrClr(uint8_t* destination) {
    PM_TRACE("SGeneral::GetScanLineTrClr");
    if (abortRequested)
        return FetchAborted(*this);
    int32_t w;
    if (!RealignedWidth(*this, 3, &w))
        return 0;
    if (!FeedAssembler(*this, uint32_t(w), [&](const uint8_t* const* planes) {
            return imageConstruct->SetDataLine(planes[0], planes[1], planes[2], uint32_t(w));
        }))
        return 0;
    FinishTrueColour(*this, destination, w);
    return 1;
}

void CSGeneralType::AbortScan() {
    PM_TRACE("SGeneral::AbortScan");
    abortRequested = 1;
    cancelRequested = 1;
    NextScanStep(0);
    dispose();
}

} // namespace pmscan
