// The area planner.
#include "area_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pmdriver {

namespace {

constexpr double kMmPerHundredth = 0.254;

// A length in hundredths of an inch, to the nearest.
int32_t ToHundredths(double value, LengthUnit unit) {
    switch (unit) {
    case LengthUnit::Millimetre:
        return int32_t(std::lround(value / kMmPerHundredth));
    case LengthUnit::Hundredth:
        return int32_t(std::lround(value));
    case LengthUnit::ThreeHundredth:
        return int32_t(std::lround(value / 3));
    }
    return 0;
}

double ToMm(double value, LengthUnit unit) {
    switch (unit) {
    case LengthUnit::Millimetre:
        return value;
    case LengthUnit::Hundredth:
        return value * kMmPerHundredth;
    case LengthUnit::ThreeHundredth:
        return value * kMmPerHundredth / 3;
    }
    return 0;
}

double HundredthsToMm(int32_t h) {
    return h * kMmPerHundredth;
}

double PixelsToMm(int32_t pixels, int dpi) {
    return pixels * 25.4 / dpi;
}

double PerInch(LengthUnit unit) {
    switch (unit) {
    case LengthUnit::Millimetre:
        return 25.4;
    case LengthUnit::Hundredth:
        return 100;
    case LengthUnit::ThreeHundredth:
        return 300;
    }
    return 1;
}

// Millimetres hold most lengths only nearly (1/300 inch is 0.08466... mm,
// SANE keeps 1/65536 mm): a length this much short of a pixel's half still
// reaches it, so one region comes to the same pixels in every unit.
constexpr double kReachMm = 1e-4;

// The record's pixels are what the library delivers (preparing the
// acquisition replaces the area PMSetImageSize worked out), so they come
// from the exact length: through whole hundredths, 100/300 inch at 300 dpi
// would be 33 hundredths and 99 pixels. To the nearest pixel, halves up, and
// at most `most`; `value` is not negative.
int32_t ToPixels(double value, LengthUnit unit, int dpi, int32_t most) {
    const double pixels = value * dpi / PerInch(unit) + kReachMm * dpi / 25.4;
    return int32_t(std::min(std::floor(pixels + 0.5), double(most)));
}

// The hundredth at or before pixel edge `p`, and the one at or after it.
int32_t HundredthBefore(int32_t p, int dpi) {
    return int32_t(int64_t(p) * 100 / dpi);
}
int32_t HundredthAfter(int32_t p, int dpi) {
    return int32_t((int64_t(p) * 100 + dpi - 1) / dpi);
}

// Huge values (a frontend's, a peer's) are bounded before they are rounded;
// what is not a number counts as 0.
double Bounded(double v) {
    return std::isnan(v) ? 0 : std::clamp(v, -1e7, 1e7);
}

AreaPlan Refused(AreaPlan plan, AreaRefusal refusal, std::string reason) {
    plan.refusal = refusal;
    plan.reason = std::move(reason);
    return plan;
}

} // namespace

Bed BedOf(const DeviceContext& context) {
    // 16-bit values in 32-bit fields.
    return {int32_t(context.maxWidth & 0xFFFF), int32_t(context.maxHeight & 0xFFFF)};
}

std::string FormatMm(double mm) {
    char text[48];
    for (int digits = 1; digits < 3; ++digits) {
        std::snprintf(text, sizeof text, "%.*f", digits, mm);
        if (std::fabs(std::strtod(text, nullptr) - mm) < 1e-9)
            return text;
    }
    std::snprintf(text, sizeof text, "%.3f", mm);
    return text;
}

AreaPlan PlanArea(const Bed& bed, const Region& region, int dpi, Fit fit) {
    AreaPlan plan;
    plan.dpi = dpi;
    if (dpi <= 0)
        return Refused(plan, AreaRefusal::NoResolution, "the resolution must be above 0 dpi");
    const double left = Bounded(region.left), top = Bounded(region.top);
    const double width = Bounded(region.width), height = Bounded(region.height);
    const std::string leftMm = FormatMm(ToMm(left, region.unit));
    const std::string topMm = FormatMm(ToMm(top, region.unit));
    if (left < 0 || top < 0)
        return Refused(plan, AreaRefusal::NegativeOffset,
                       "the left and top edges cannot be negative");
    if (width == 0 || height == 0)
        return Refused(plan, AreaRefusal::Empty, "the scan area is empty (a width or height of 0)");

    // The delivered edges at this resolution: lines end at the widest whole
    // group of 8 pixels, the bed's last whole line.
    const int32_t widest = int32_t((int64_t(bed.width) * dpi / 100) & ~int64_t(7));
    const int32_t lastLine = int32_t(int64_t(bed.height) * dpi / 100);
    const std::string bedMm =
        FormatMm(HundredthsToMm(bed.width)) + " x " + FormatMm(HundredthsToMm(bed.height)) + " mm";

    plan.left = ToPixels(left, region.unit, dpi, widest);
    plan.top = ToPixels(top, region.unit, dpi, lastLine);
    const int32_t room = widest - plan.left;
    if (room < 8) {
        const int32_t lastLeft = std::max(0, widest - 8);
        return Refused(plan, AreaRefusal::LeftPastEdge,
                       "the left edge " + leftMm + " mm lies past what the scanner delivers: at " +
                           std::to_string(dpi) + " dpi its lines end at " +
                           FormatMm(std::floor(PixelsToMm(widest, dpi) * 10) / 10) +
                           " mm, in groups of 8 pixels; the left edge can be at most " +
                           FormatMm(std::floor(PixelsToMm(lastLeft, dpi) * 10) / 10) +
                           " mm, or raise the resolution");
    }
    if (plan.top >= lastLine)
        return Refused(plan, AreaRefusal::TopPastEdge,
                       "the top edge " + topMm + " mm lies past the bed's " +
                           FormatMm(HundredthsToMm(bed.height)) + " mm");

    // Whether the region fits is judged in whole hundredths, the bed's unit:
    // 297 mm fits a bed of 1169 hundredths (296.93 mm). A size below a
    // hundredth is still one.
    const int32_t leftH = std::min(ToHundredths(left, region.unit), bed.width);
    const int32_t topH = std::min(ToHundredths(top, region.unit), bed.height);
    auto size = [&](double v) { return std::max(1, ToHundredths(v, region.unit)); };
    const int32_t widthH = width < 0 ? bed.width - leftH : size(width);
    const int32_t heightH = height < 0 ? bed.height - topH : size(height);
    if (fit == Fit::Refuse && (leftH + widthH > bed.width || topH + heightH > bed.height)) {
        const std::string w = width < 0 ? "to the edge" : FormatMm(ToMm(width, region.unit));
        const std::string h = height < 0 ? "to the edge" : FormatMm(ToMm(height, region.unit));
        return Refused(plan, AreaRefusal::TooLarge,
                       w + " x " + h + " mm at " + leftMm + ", " + topMm +
                           " mm does not fit the scanner's " + bedMm);
    }

    // A size below a pixel is still one: the scan is never empty. What lies
    // past the delivered edges is cut there (Fit::Clip brings an area past
    // the bed to its edges that way).
    plan.width = width < 0 ? room : std::max(1, ToPixels(width, region.unit, dpi, room));
    plan.height = height < 0 ? lastLine - plan.top
                             : std::max(1, ToPixels(height, region.unit, dpi, lastLine - plan.top));
    // A line that ends past the widest one (rounded up to 8, as the library
    // sends it) would be cut or refused: whole groups before the edge.
    if (((plan.width + 7) & ~7) > room)
        plan.width = room & ~7;

    plan.leftH = HundredthBefore(plan.left, dpi);
    plan.topH = HundredthBefore(plan.top, dpi);
    plan.widthH = HundredthAfter(plan.left + plan.width, dpi) - plan.leftH;
    plan.heightH = HundredthAfter(plan.top + plan.height, dpi) - plan.topH;
    return plan;
}

bool ApplyArea(DeviceContext& context, const AreaPlan& plan) {
    context.resolutionX = plan.dpi;
    context.resolutionY = plan.dpi;
    context.imageWidth = plan.width;
    context.imageHeight = plan.height;
    context.imageLeft = plan.left;
    context.imageTop = plan.top;
    return PMSetImageSize(plan.widthH, plan.heightH, plan.leftH, plan.topH) != 0;
}

} // namespace pmdriver
