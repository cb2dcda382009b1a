// Conversion between hundredths of an inch and pixels.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "convert/scanutil.h"

namespace {

using pmscan::Scanutil::Binary64;
using pmscan::Scanutil::InchesToPixelsLumoWIA;
using pmscan::Scanutil::PixelsToInchesLumoWIA;

// The conversions as double arithmetic, the definition they must match bit
// for bit. Only meaningful where double expressions are evaluated in double.
static_assert(FLT_EVAL_METHOD == 0, "the reference needs plain double evaluation");

double ReferenceHundredths(double pixels, double dpi) {
    volatile double quotient = pixels / dpi;
    return quotient * 100.0;
}

int32_t ReferencePixels(double hundredths, double dpi) {
    volatile double product = hundredths * dpi;
    volatile double sum = product + 50.0;
    double pixels = sum * 0.01;
    if (!(pixels > -2147483649.0))
        return pixels < 0 ? INT32_MIN : 0;
    if (pixels >= 2147483648.0)
        return INT32_MAX;
    return int32_t(pixels);
}

double ToDouble(Binary64 v) {
    double d;
    std::memcpy(&d, &v.bits, sizeof d);
    return d;
}

uint64_t Bits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

struct InchesCase {
    int32_t hundredths;
    int32_t dpi;
    int32_t pixels;
};

TEST(UnitsTest, InchesToPixelsRoundsHalvesUpAndTruncatesTowardZero) {
    const InchesCase cases[] = {
        {850, 300, 2550},                // 2550.5 truncated
        {1, 150, 2},                     // exact half goes up
        {1, 149, 1},                     // 1.99
        {0, 600, 0},                     //
        {-1, 100, 0},                    // -0.5 toward zero
        {-2, 100, -1},                   // -1.5 toward zero
        {3, 50, 2},                      // product 150
        {1, 50, 1},                      // product 50
        {1, 49, 0},                      // one short of a half
        {32767, 12800, 4194176},         // large area, no overflow
        {100, 600, 600},                 // exact multiple of 100 stays whole
        {700, 1200, 8400},               //
        {32767, 1000000000, INT32_MAX},  // beyond 32 bits: saturated
        {-32768, 1000000000, INT32_MIN}, //
    };
    for (const InchesCase& c : cases)
        EXPECT_EQ(InchesToPixelsLumoWIA(c.hundredths, c.dpi), c.pixels)
            << c.hundredths << " at " << c.dpi;
}

TEST(UnitsTest, InchesToPixelsMatchesIntegerRuleForWholeProducts) {
    for (int dpi : {50, 72, 75, 100, 150, 300, 600, 1200, 2400, 4800})
        for (int h = -50; h <= 3000; ++h) {
            int product = h * dpi;
            if (product < -50)
                continue;
            ASSERT_EQ(InchesToPixelsLumoWIA(h, dpi), (product + 50) / 100) << h << " at " << dpi;
        }
}

// Every 16-bit length at the resolutions drivers use, and random lengths and
// resolutions over the whole 32-bit range of both arguments.
TEST(UnitsTest, InchesToPixelsEqualsDoubleArithmetic) {
    for (int32_t dpi :
         {0, 1, 49, 50, 72, 75, 96, 100, 150, 300, 600, 1200, 2400, 4800, 9600, 12800, 65535, -300})
        for (int32_t h = INT16_MIN; h <= INT16_MAX; ++h)
            ASSERT_EQ(InchesToPixelsLumoWIA(h, dpi), ReferencePixels(h, dpi)) << h << " at " << dpi;
    std::mt19937 random(20);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 200000; ++i) {
        const int32_t h = any(random), dpi = any(random) >> (i % 24);
        ASSERT_EQ(InchesToPixelsLumoWIA(h, dpi), ReferencePixels(h, dpi)) << h << " at " << dpi;
    }
}

TEST(UnitsTest, PixelsToInchesIsUnrounded) {
    EXPECT_EQ(ToDouble(PixelsToInchesLumoWIA(10200, 600)), 1700.0);
    EXPECT_EQ(ToDouble(PixelsToInchesLumoWIA(1, 3)), 1.0 / 3 * 100.0);
    EXPECT_GT(ToDouble(PixelsToInchesLumoWIA(1, 3)), 33.33);
    EXPECT_LT(ToDouble(PixelsToInchesLumoWIA(1, 3)), 33.34);
}

struct ChainCase {
    int32_t widthAtBase, base, dpi, pixels;
};

TEST(UnitsTest, ChainedConversionKeepsTheFraction) {
    const ChainCase cases[] = {
        {10, 3, 150, 500},
        {1, 3, 600, 200},        // 33.333... hundredths; rounding to 33 first would give 198
        {8015, 1200, 600, 4008}, // beds that are not round: exact halves, which double
        {8056, 1200, 75, 503},   // arithmetic sends either way
        {8158, 1200, 300, 2039}, //
    };
    for (const ChainCase& c : cases)
        EXPECT_EQ(InchesToPixelsLumoWIA(PixelsToInchesLumoWIA(c.widthAtBase, c.base), c.dpi),
                  c.pixels)
            << c.widthAtBase << " at " << c.base << " to " << c.dpi;
    EXPECT_EQ(InchesToPixelsLumoWIA(33, 600), 198);
}

void ExpectChainEqualsDouble(int32_t width, int32_t base, int32_t dpi) {
    const Binary64 hundredths = PixelsToInchesLumoWIA(width, base);
    const double reference = ReferenceHundredths(width, base);
    if (std::isnan(reference))
        ASSERT_TRUE(std::isnan(ToDouble(hundredths))) << width << " at " << base;
    else
        ASSERT_EQ(hundredths.bits, Bits(reference)) << width << " at " << base;
    ASSERT_EQ(InchesToPixelsLumoWIA(hundredths, dpi), ReferencePixels(reference, dpi))
        << width << " at " << base << " to " << dpi;
}

// The chain of the maximum width: every 16-bit bed width for common base
// resolutions, then random beds, bases and resolutions; exact halves are
// where double arithmetic rounds either way, so they are hit often.
TEST(UnitsTest, ChainedConversionEqualsDoubleArithmetic) {
    for (int32_t base : {300, 600, 1200, 1600, 2400, 4800, 6400})
        for (int32_t dpi : {50, 75, 150, 300, 333, 600, 1200, 2400})
            for (int32_t width = 0; width <= UINT16_MAX; ++width)
                ExpectChainEqualsDouble(width, base, dpi);
    std::mt19937 random(20);
    std::uniform_int_distribution<int32_t> width(0, UINT16_MAX), base(1, UINT16_MAX);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 300000; ++i) {
        ExpectChainEqualsDouble(width(random), base(random), base(random));
        ExpectChainEqualsDouble(any(random), any(random) | 1, any(random) >> (i % 31));
    }
    ExpectChainEqualsDouble(0, 1200, -600);
    ExpectChainEqualsDouble(-7, 1200, 600);
    ExpectChainEqualsDouble(0, 0, 600); // NaN through the chain
    ExpectChainEqualsDouble(5, 0, 600); // infinity
    ExpectChainEqualsDouble(-5, 0, 600);
    ExpectChainEqualsDouble(5, 0, 0);
}

} // namespace
