// Conversion between hundredths of an inch and pixels.
#include <gtest/gtest.h>

#include <cstdint>

#include "convert/scanutil.h"

namespace {

using pmscan::Scanutil::InchesToPixelsLumoWIA;
using pmscan::Scanutil::PixelsToInchesLumoWIA;

struct InchesCase {
    double hundredths;
    double dpi;
    int32_t pixels;
};

TEST(UnitsTest, InchesToPixelsRoundsHalvesUpAndTruncatesTowardZero) {
    const InchesCase cases[] = {
        {850, 300, 2550},         // 2550.5 truncated
        {1, 150, 2},              // exact half goes up
        {1, 149, 1},              // 1.99
        {0, 600, 0},              //
        {-1, 100, 0},             // -0.5 toward zero
        {-2, 100, -1},            // -1.5 toward zero
        {3, 50, 2},               // product 150
        {1, 50, 1},               // product 50
        {1, 49, 0},               // one short of a half
        {32767, 12800, 4194176},  // large area, no overflow
        {100, 600, 600},          // exact multiple of 100 stays whole
        {700, 1200, 8400},        //
        {32767, 1e9, INT32_MAX},  // beyond 32 bits: saturated
        {-32768, 1e9, INT32_MIN}, //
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

TEST(UnitsTest, PixelsToInchesIsUnrounded) {
    EXPECT_DOUBLE_EQ(PixelsToInchesLumoWIA(10200, 600), 1700.0);
    EXPECT_DOUBLE_EQ(PixelsToInchesLumoWIA(1, 3), 1.0 / 3 * 100.0);
    EXPECT_GT(PixelsToInchesLumoWIA(1, 3), 33.33);
    EXPECT_LT(PixelsToInchesLumoWIA(1, 3), 33.34);
}

TEST(UnitsTest, ChainedConversionKeepsTheFraction) {
    EXPECT_EQ(InchesToPixelsLumoWIA(PixelsToInchesLumoWIA(10, 3), 150), 500);
    // 33.333... hundredths at 600 dpi; rounding to 33 first would give 198.
    EXPECT_EQ(InchesToPixelsLumoWIA(PixelsToInchesLumoWIA(1, 3), 600), 200);
    EXPECT_EQ(InchesToPixelsLumoWIA(33, 600), 198);
}

} // namespace
