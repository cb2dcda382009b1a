// Scan area, output pixel type and the preparation of an acquisition.
#include <cstdint>

#include "control/general_type.h"
#include "control/pixel_format.h"
#include "convert/scanutil.h"
#include "frame/module.h"
#include "frame/settings.h"
#include "frame/trace_scope.h"

namespace pmscan {

namespace {

constexpr int32_t kMaxWidthPixels = 16361;
constexpr int32_t kMaxPixels = 65528;
constexpr uint32_t kColor4096StrideLimit = 32768;

} // namespace

int32_t CSGeneralType::SetImageSize(int32_t width, int32_t height, int32_t left, int32_t top) {
    PM_TRACE("SGeneral::SetImageSize");
    DeviceContext* context = Context();
    if (!context)
        return 0;
    // Only the low 16 bits of each argument count.
    const int16_t w = int16_t(width), h = int16_t(height);
    const int16_t l = int16_t(left), t = int16_t(top);
    const int32_t dpiX = context->resolutionX, dpiY = context->resolutionY;

    // Each edge in turn: converted, raised to 1 pixel where it is a size, and
    // cut to its limit, which ends the call (the later edges keep theirs).
    struct Edge {
        int16_t hundredths;
        int32_t dpi;
        bool size;
        int32_t limit;
        int32_t error;
        int32_t* field;
    };
    const Edge edges[] = {
        {w, dpiX, true, kMaxWidthPixels, PM_ERROR_SIZE_LIMIT, &areaWidth},
        {h, dpiY, true, kMaxPixels, PM_ERROR_SIZE_LIMIT, &areaHeight},
        {l, dpiX, false, kMaxPixels, PM_ERROR_OFFSET_LIMIT, &areaLeft},
        {t, dpiY, false, kMaxPixels, PM_ERROR_OFFSET_LIMIT, &areaTop},
    };
    for (const Edge& e : edges) {
        int32_t pixels = Scanutil::InchesToPixelsLumoWIA(e.hundredths, e.dpi);
        if (e.size && pixels < 1)
            pixels = 1;
        if (pixels > e.limit) {
            *e.field = e.limit;
            lastError = e.error;
            return 0;
        }
        *e.field = pixels;
    }

    // One hundredth of an inch asks for a single line: the middle one.
    if (h == 1 && areaHeight != 1) {
        areaTop += (areaHeight + 1) / 2 - 1;
        areaHeight = 1;
    }
    outputWidth = areaWidth;
    outputHeight = areaHeight;
    return 1;
}

void CSGeneralType::SetPixelType(int32_t code) {
    PM_TRACE("SGeneral::SetPixelType");
    if (code < PM_PIXEL_MONO2 || code > PM_PIXEL_MONO4096)
        return;
    DeviceContext* context = Context();
    PixelFormat format = kPixelFormats[code];
    if (code == PM_PIXEL_SUPERCOLOR && context && context->previewMode)
        format = kSuperColorPreview;
    // Read afresh each time, so an edited settings file applies at once.
    if (code == PM_PIXEL_TRUECOLOR)
        format.colorMode = settings::ReadInt("Other Settings", "bColorByte", 1) == 1
                               ? ColorMode::kPixelColor
                               : ColorMode::kLineColor;
    pixelsPerGroup = format.pixelsPerGroup;
    bytesPerGroup = format.bytesPerGroup;
    conversionKind = format.conversionKind;
    dataBits = format.dataBits;
    colorMode = format.colorMode;
    pixelTypeSet = 1;
}

void CSGeneralType::InitiateAcquire(int32_t layout, ProgressCallback progress,
                                    AcquireSetup* setup) {
    PM_TRACE("SGeneral::InitiateAcquire");
    DeviceContext* context = Context();
    if (!setup)
        return;
    if (!context) {
        setup->status = 2;
        return;
    }
    // A scan still under way is ended first; one whose end broke the
    // exchange leaves nothing to prepare a new scan on (lastError 5).
    if (!MayTalk(DuringScan::kEndScan)) {
        setup->status = 2;
        return;
    }
    areaWidth = outputWidth = context->imageWidth;
    areaHeight = outputHeight = context->imageHeight;
    areaLeft = context->imageLeft;
    areaTop = context->imageTop;
    outputLayout = layout;
    SetPixelType(context->pixelType);

    // Stride: whole groups, rounded up to 4 bytes except for the two-pixel
    // groups of layout 1. Formed in 64 bits and saturated, so a huge width
    // cannot wrap into a small stride that passes the transfer check.
    uint64_t stride = 0;
    if (pixelsPerGroup) {
        uint64_t groups = (uint64_t(uint32_t(outputWidth)) + pixelsPerGroup - 1) / pixelsPerGroup;
        stride = groups * bytesPerGroup;
        if (!(outputLayout == 1 && pixelsPerGroup == 2))
            stride = (stride + 3) & ~uint64_t(3);
    }
    lineStride = stride > UINT32_MAX ? UINT32_MAX : uint32_t(stride);
    totalLines = uint32_t(outputHeight);
    linesDelivered = 0;

    setup->bytesPerLine = int32_t(lineStride);
    setup->pixelsPerLine = areaWidth;
    setup->lineCount = areaHeight;
    setup->status = 1;

    progressCallback = progress;
    abortRequested = 0;
    startOnAcquire = 1;
    EnterScanState(ScanState::kPrepared);

    // One line (with the scan start's reserve) must fit a data block.
    const bool fits = conversionKind == PM_PIXEL_COLOR4096 ? lineStride <= kColor4096StrideLimit
                                                           : LinesPerBlock(lineStride) >= 1;
    if (!fits) {
        setup->status = 2;
        lastError = PM_ERROR_LINE_TOO_LARGE;
    }
    // No valid pixel type was ever set: the data format is unknown.
    if (!pixelTypeSet)
        setup->status = 2;
}

} // namespace pmscan
