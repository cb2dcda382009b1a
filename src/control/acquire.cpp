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
    s.RequestCancel();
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
            s.lastError = PM_ERROR_TRANSFER;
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
void FinishTrueColor(CSGeneralType& s, uint8_t* destination, int32_t w) {
    DeviceContext* context = Context();
    // Only lines the library realigned are corrected: pixel-interleaved
    // colour whose rows are not apart passes the assembler unchanged and
    // stays as the scanner sent it, like every other colour it does not
    // realign.
    const bool correct = s.colourCorrectionMode != 0 && context && context->previewMode == 0 &&
                         s.lineDistanceLines != 0;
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

// What every output conversion is given besides the line and its slot.
struct ConvertArgs {
    uint32_t stride;    // the slot's room
    uint32_t adjust;    // widthAdjust, zero-extended
    uint32_t orderFlag; // 0 for layout 1, else 1
    uint32_t surplus;   // surplusAtStart as 0 or 1
    const DeviceContext* context;
};
using Convert = void (*)(const RawLine& raw, uint8_t* line, const ConvertArgs& a);

// The output conversion of each pixel type, indexed by PMPixelType.
constexpr Convert kConversions[9] = {
    [](const RawLine& raw, uint8_t* line, const ConvertArgs& a) {
        Scanutil::Pix2Mono(raw, line, a.stride, a.adjust, a.context->monoInvert);
    },
    [](const RawLine& raw, uint8_t* line, const ConvertArgs& a) {
        Scanutil::Pix16Mono(raw, line, a.stride, a.adjust);
    },
    [](const RawLine& raw, uint8_t* line, const ConvertArgs& a) {
        if (a.context->previewMode)
            Scanutil::Pix256MonoPreview(raw, line, a.stride, a.adjust);
        else
            Scanutil::Pix256MonoFinal(raw, line, a.stride, a.adjust, a.surplus);
    },
    [](const RawLine& raw, uint8_t* line, const ConvertArgs& a) {
        Scanutil::Pix16Color(raw, line, a.stride, a.orderFlag, a.adjust);
    },
    [](const RawLine& raw, uint8_t* line, const ConvertArgs& a) {
        Scanutil::Pix256Color(raw, line, a.stride, a.orderFlag, a.adjust);
    },
    [](const RawLine& raw, uint8_t* line, const ConvertArgs& a) {
        Scanutil::PixTrueColor(raw, line, a.stride, a.orderFlag, a.adjust, a.surplus);
    },
    [](const RawLine& raw, uint8_t* line, const ConvertArgs& a) {
        Scanutil::Pix4096Color(raw, line, a.stride, a.orderFlag, a.adjust, a.surplus);
    },
    [](const RawLine& raw, uint8_t* line, const ConvertArgs& a) {
        Scanutil::PixSuperColor(raw, line, a.stride, a.orderFlag, a.adjust, a.surplus,
                                a.context->previewMode);
    },
    [](const RawLine& raw, uint8_t* line, const ConvertArgs& a) {
        Scanutil::Pix4096Mono(raw, line, a.stride, a.adjust, a.surplus);
    },
};

// One output line into `line`: realigned, or fetched and converted (nothing
// converted once a cancel was asked for). 0 when no line could be had.
int32_t FetchOutputLine(CSGeneralType& s, uint8_t* line, bool realign, const ConvertArgs& args) {
    if (realign) {
        if (s.colorMode != ColorMode::kPixelColor)
            return s.GetScanLineTrClr(line);
        return s.conversionKind == PM_PIXEL_COLOR4096 ? GetScanLine4096(s, line)
                                                      : s.GetScanLineByte(line);
    }
    RawLine raw{};
    if (!s.GetScanLine(&raw))
        return 0;
    if (!s.CancelRequested() && s.conversionKind >= PM_PIXEL_MONO2 &&
        s.conversionKind <= PM_PIXEL_MONO4096)
        kConversions[s.conversionKind](raw, line, args);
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
        RequestCancel();
        NextScanStep(0);
        dispose();
        return;
    }
    const uint32_t remaining = totalLines > linesDelivered ? totalLines - linesDelivered : 0;
    const uint32_t linesInCall = fit < remaining ? fit : remaining;
    result->linesInCall = int32_t(linesInCall);

    const bool topDown = TopDown(outputLayout);
    const ConvertArgs args{lineStride, uint16_t(widthAdjust), outputLayout == 1 ? 0u : 1u,
                           context->surplusAtStart ? 1u : 0u, context};
    const bool realign = RealignsColor();
    uint8_t* const pad = PadLine();

    for (uint32_t i = 0; i < (linesInCall & 0xFFFFu); ++i) {
        if (progressCallback && i % 10 == 0 && totalLines)
            progressCallback(int32_t((linesDelivered + i) * 100u / totalLines));
        uint8_t* line = buffer + (topDown ? i : linesInCall - 1 - i) * lineStride;
        if (pad && linesFetched >= linesAvailable && !CancelRequested()) {
            // Below the scanner's bed: the last line it delivered again.
            std::memcpy(line, pad, lineStride);
            continue;
        }
        if (!FetchOutputLine(*this, line, realign, args)) {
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
    if (CancelRequested())
        dispose();
    result->status = 1;
}

int32_t CSGeneralType::GetScanLine(RawLine* line) {
    PM_TRACE("SGeneral::GetScanLine");
    line->count = outputWidth;
    if (abortRequested)
        RequestCancel();
    const uint8_t* planes[3];
    int32_t bytes = FetchImageLine(planes, 0);
    if (bytes < 0)
        return 0;
    line->plane0 = planes[0];
    line->plane1 = planes[1];
    line->plane2 = planes[2];
    line->planeBytes = uint32_t(bytes);
    line->count = conversionKind == PM_PIXEL_MONO2 ? int32_t(blockLineBytes) : outputWidth;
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
    FinishTrueColor(*this, destination, w);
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
    FinishTrueColor(*this, destination, w);
    return 1;
}

void CSGeneralType::AbortScan() {
    PM_TRACE("SGeneral::AbortScan");
    abortRequested = 1;
    RequestCancel();
    NextScanStep(0);
    dispose();
}

} // namespace pmscan
