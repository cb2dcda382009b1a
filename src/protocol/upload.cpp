// Upload of the complete scan settings before a scan or a focus search, and
// the two lookups it rests on: the maximum width and the gamma code.
#include <cstdint>

#include "convert/scanutil.h"
#include "frame/module.h"
#include "frame/trace_scope.h"
#include "protocol/scanner_cmd.h"
#include "protocol/wire.h"

namespace pmscan {

namespace {

struct GammaEntry {
    int16_t setting;
    uint8_t code;
};
constexpr GammaEntry kGammaTable[5] = {
    {100, 0x01}, {220, 0x02}, {300, 0x00}, {280, 0x10}, {250, 0x20},
};

constexpr int32_t kClassOne = 1;
constexpr int32_t kClassA5 = 4;
constexpr int32_t kClassB7 = 7;
constexpr int32_t kClassWide = 8;
constexpr int32_t kClassD = 9;
constexpr int32_t kFixedBase = 600;

constexpr int32_t kWideWidthLimit = 32752;
constexpr int32_t kWidthLimit = 16128;
constexpr uint32_t kLineBitsLimit = 256000;
constexpr int32_t kClassOneWidthLimit = 4096;

// The resolution at which the maximum area is counted: 600 for class 9, the
// last listed resolution otherwise; 0 when identification listed none.
int32_t BaseResolution(const DeviceContext& context, int16_t resolutionCount) {
    if (context.commandLevel == kClassD)
        return kFixedBase;
    if (resolutionCount < 1 || resolutionCount > PM_MAX_RESOLUTIONS)
        return 0;
    return context.resolutions[resolutionCount - 1];
}

} // namespace

void ScannerCmd::UpdateSettings() {
    PM_TRACE("Scmdnt::UpdateSettings");
    DeviceContext* context = Context();
    if (!context)
        return;
    const DeviceContext& ctx = *context;
    // Nothing uploaded at all: the scanner would scan with whatever it held.
    if (!SendEscCode(wire::kReset) || !CheckAck()) {
        lastError = PM_ERROR_LINE_TOO_LARGE;
        return;
    }

    const uint8_t mode = ctx.forceMonochrome                       ? uint8_t(ColorMode::kMono)
                         : colorMode == ColorMode::kLineSequential ? wire::kSentLineSequential
                                                                   : uint8_t(colorMode);
    // The settings that shape the image must each be accepted; the others
    // (the level 7 switches, t, the gamma) are sent as the scanner takes them.
    bool shaped = SendParam2(wire::kColorMode, mode);
    shaped = SendParam2(wire::kDataBits, dataBits) && shaped;
    if (ctx.commandLevel == kClassB7) {
        SendParam2(wire::kSwitchB, 1);
        SendParam2(wire::kSwitchG, 1);
    }
    if (ctx.tSetting != 0xFFFF)
        SendParam2(wire::kTSetting, uint8_t(ctx.tSetting));

    if (ctx.commandLevel > kClassOne && ctx.userGammaTables) {
        SendParam2(wire::kGammaCode, ctx.gammaTableMode == 0 ? 4 : 3);
        // The record holds the tables blue, green, red; they go red first.
        if (ctx.commandLevel != kClassA5 && dataBits != 1) {
            SendParam4(wire::kGammaTable, 'R', ctx.gammaTableRed, 256);
            SendParam4(wire::kGammaTable, 'G', ctx.gammaTableGreen, 256);
            SendParam4(wire::kGammaTable, 'B', ctx.gammaTableBlue, 256);
        } else {
            SendParam4(wire::kGammaTable, 'm', ctx.gammaTableRed, 256);
        }
    } else {
        GetGamma(ctx.gamma);
        SendParam2(wire::kGammaCode, gammaCode);
    }

    // Width: rounded up to whole bytes of 1-bit data, cut at the maximum.
    // Sums of caller values are formed in 64 bits so none can overflow.
    int32_t maxWidth = MaximumWidth(ctx.resolutionX);
    int32_t rounded = int32_t((uint32_t(areaWidth) + 7u) & 0xFFF8u);
    int32_t width;
    widthAdjust = 0;
    if (int64_t(rounded) + areaLeft > maxWidth) {
        width = int32_t((int64_t(maxWidth) - areaLeft) & 0xFFF8);
        // The pixels the scanner will not deliver.
        widthAdjust = int16_t(uint32_t(areaWidth) - uint32_t(width));
    } else {
        width = rounded;
        if (ctx.surplusAtStart && ctx.widthPadMode != 1)
            widthAdjust = int16_t(uint32_t(rounded) - uint32_t(areaWidth));
    }
    if (ctx.commandLevel >= kClassWide) {
        if (width > kWideWidthLimit) {
            width = kWideWidthLimit;
            lastError = PM_ERROR_LINE_TOO_LARGE;
        }
    } else {
        if (width > kWidthLimit) {
            width = kWidthLimit;
            lastError = PM_ERROR_LINE_TOO_LARGE;
        }
        if ((uint32_t(dataBits) * uint32_t(width) & ~7u) > kLineBitsLimit)
            lastError = PM_ERROR_LINE_TOO_LARGE;
    }
    if (ctx.commandLevel == kClassOne && width > kClassOneWidthLimit) {
        width = kClassOneWidthLimit;
        lastError = PM_ERROR_LINE_TOO_LARGE;
    }

    // Height: two extra line distances let the line assembler realign colour
    // rows that lie that far apart; the whole is clipped to the maximum area.
    int64_t top = int64_t(areaTop) * meanNum;
    int64_t height = (int64_t(areaHeight) + 2 * int64_t(lineDistanceLines)) * meanNum;
    int32_t base = BaseResolution(ctx, resolutionCount);
    uint16_t maxLinesAtBase = ctx.scanSource < 3 ? maxArea[ctx.scanSource].height : 0;
    // No usable base resolution: no division, and the height clips to 0 - top.
    int64_t maxLines = base > 0 ? int64_t(meanNum) * maxLinesAtBase * ctx.resolutionY / base : 0;
    if (top + height > maxLines)
        height = maxLines - top;
    heightSent = height < 0 ? -1 : int32_t(uint16_t(height)); // the scanner sees 16 bits

    shaped = SendParamW3(wire::kResolution, uint16_t(ctx.resolutionX),
                         uint16_t(uint32_t(meanNum) * uint32_t(ctx.resolutionY))) &&
             shaped;
    shaped = SendParamW5(wire::kArea, uint16_t(areaLeft), uint16_t(top), uint16_t(width),
                         uint16_t(height)) &&
             shaped;
    if (!shaped)
        lastError = PM_ERROR_LINE_TOO_LARGE;
}

int32_t ScannerCmd::MaximumWidth(int32_t resolution) {
    PM_TRACE("Scmdnt::MaximumWidth");
    DeviceContext* context = Context();
    if (!context)
        return 0;
    int32_t base = BaseResolution(*context, resolutionCount);
    // Without a usable base resolution there is no width to convert.
    if (base <= 0)
        return 0;
    // Sources without a filled entry (and any index past the table) have no
    // maximum area.
    uint16_t widthAtBase = context->scanSource < 3 ? maxArea[context->scanSource].width : 0;
    // The hundredths stay unrounded between the two conversions.
    Scanutil::Binary64 hundredths = Scanutil::PixelsToInchesLumoWIA(widthAtBase, base);
    int32_t pixels = Scanutil::InchesToPixelsLumoWIA(hundredths, resolution);
    return int32_t(uint32_t(pixels) & ~7u);
}

void ScannerCmd::GetGamma(int16_t setting) {
    PM_TRACE("Scmdnt::GetGamma");
    for (const GammaEntry& entry : kGammaTable) {
        if (entry.setting == setting) {
            gammaCode = entry.code;
            return;
        }
    }
    gammaCode = kGammaTable[1].code;
}

} // namespace pmscan
