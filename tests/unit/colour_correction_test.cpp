// Colour-correction matrix from the settings file and its application.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "scanner_fixture.h"

namespace {

using pmtest::ScannerFixture;
using Matrix = std::array<int32_t, 9>;

// Checks two scanner methods: InitClrCoeff, which fills a mode and nine coefficients from settings
// text, and ColorCorrect, which rewrites a line of three-byte pixels in place. ColorCorrect takes
// its matrix and byte order from the scanner's fields, so tests set colourMatrix and outputLayout
// before calling it. Coefficients are in units of 1/1024, one row of three per output channel. The
// load cases use local variables, and the last test loads into the fields themselves to join both
// halves.
constexpr Matrix kDefault = {1172, -72, -76, -72, 1128, -32, -8, -368, 1400};
// Preset before each load; a matrix still full of nines shows that the load stored no coefficient.
constexpr Matrix kUntouched = {9, 9, 9, 9, 9, 9, 9, 9, 9};

class ColourCorrectionTest : public ScannerFixture {};

struct LoadCase {
    const char* name;
    const char* settings; // null: no settings file at all
    // The mode stored and the return value are separate: flags 3 and -1 give mode 0 with result 1,
    // while flag 0 gives mode 0 with result 0.
    int32_t mode;
    int32_t result;
    Matrix matrix;
};

TEST_F(ColourCorrectionTest, InitClrCoeffReadsModeAndRows) {
    // A row present in the settings replaces all three of its coefficients, with 0 for missing or
    // unreadable ones, so XXX1=500 gives 500, 0, 0. An absent row keeps its defaults.
    const LoadCase cases[] = {
        {"no settings file", nullptr, 1, 1, kDefault},
        {"empty section", "[ColorCoeff]\n", 1, 1, kDefault},
        {"XXX rows",
         "[ColorCoeff]\nXXX1=500\nXXX2=500,20\nXXX3=7 , -3 ,x\n",
         1,
         1,
         {500, 0, 0, 500, 20, 0, 7, -3, 0}},
        {"flag 1 ignores Line rows", "[ColorCoeff]\nColor Correction Flag=1\nLine1=1,2,3\n", 1, 1,
         kDefault},
        {"flag 2 uses Line rows, defaults for missing keys",
         "[ColorCoeff]\nColor Correction Flag=2\nXXX2=1,1,1\nLine2=-5,+6,  7\n",
         2,
         1,
         {1172, -72, -76, -5, 6, 7, -8, -368, 1400}},
        {"empty values and text",
         "[ColorCoeff]\nXXX1=+12,,9\nXXX2=abc\nXXX3=,,\n",
         1,
         1,
         {12, 0, 9, 0, 0, 0, 0, 0, 0}},
        {"digits stop at other characters",
         "[ColorCoeff]\nXXX1=12x5,3.9,-0\n",
         1,
         1,
         {12, 3, 0, -72, 1128, -32, -8, -368, 1400}},
        {"values past 32 bits wrap, as integer values do",
         "[ColorCoeff]\nXXX1=99999999999,-99999999999,2\n",
         1,
         1,
         {1215752191, -1215752191, 2, -72, 1128, -32, -8, -368, 1400}},
        {"decimal digits only, and quotes as the profile read strips them",
         "[ColorCoeff]\nXXX1=\"0x10,0b1,1024\"\n",
         1,
         1,
         {0, 0, 1024, -72, 1128, -32, -8, -368, 1400}},
        {"flag 3 turns correction off", "[ColorCoeff]\nColor Correction Flag=3\n", 0, 1,
         kUntouched},
        {"flag -1 turns correction off", "[ColorCoeff]\nColor Correction Flag=-1\n", 0, 1,
         kUntouched},
        {"flag 0", "[ColorCoeff]\nColor Correction Flag=0\nXXX1=1,2,3\n", 0, 0, kUntouched},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the null case deletes the settings directory rather than
        // rely on being first.
        if (c.settings)
            WriteSettings(c.settings);
        else
            std::filesystem::remove_all(settingsDir + "/Twain_32");
        // No case expects 77, so a load that leaves the mode unwritten fails, even where it
        // returns 0.
        int32_t mode = 77;
        Matrix matrix = kUntouched;
        EXPECT_EQ(scanner.InitClrCoeff(&mode, matrix.data()), c.result);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(matrix, c.matrix);
    }
}

struct PixelCase {
    int32_t layout;
    // Bytes in memory order, not channel order.
    std::array<uint8_t, 3> in, out;
};

// For 100, 150, 200 in layout 1 the first row gives 117200 - 10800 - 15200 = 91200, and shifting
// right by 10 leaves 89. Sums below zero clamp to 0 and large ones to 255.
TEST_F(ColourCorrectionTest, DefaultMatrixOnOnePixel) {
    std::copy(kDefault.begin(), kDefault.end(), scanner.colourMatrix);
    const PixelCase cases[] = {
        {1, {100, 150, 200}, {89, 151, 218}},
        {1, {255, 0, 0}, {255, 0, 0}},
        {1, {10, 200, 30}, {0, 218, 0}},
        {1, {0, 0, 100}, {0, 0, 136}},
        // Other layouts hold the channels in bytes 2, 1, 0.
        {0, {200, 150, 100}, {218, 151, 89}},
        {3, {200, 150, 100}, {218, 151, 89}},
        {0, {0, 0, 100}, {0, 0, 114}},
    };
    for (const PixelCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "layout " << c.layout << " pixel " << int(c.in[0]) << ","
                                        << int(c.in[1]) << "," << int(c.in[2]));
        scanner.outputLayout = c.layout;
        auto px = c.in;
        EXPECT_EQ(scanner.ColorCorrect(px.data(), 1), 1);
        EXPECT_EQ(px, c.out);
    }
}

// Each row of the default matrix adds up to 1024, so equal channels v give v * 1024 >> 10 = v.
TEST_F(ColourCorrectionTest, GreysStayGrey) {
    std::copy(kDefault.begin(), kDefault.end(), scanner.colourMatrix);
    for (int32_t layout : {0, 1}) {
        scanner.outputLayout = layout;
        std::vector<uint8_t> line;
        for (int v = 0; v < 256; ++v)
            line.insert(line.end(), {uint8_t(v), uint8_t(v), uint8_t(v)});
        auto expected = line;
        EXPECT_EQ(scanner.ColorCorrect(line.data(), 256), 1);
        EXPECT_EQ(line, expected) << "layout " << layout;
    }
}

TEST_F(ColourCorrectionTest, PixelCountBoundsTheLine) {
    std::copy(kDefault.begin(), kDefault.end(), scanner.colourMatrix);
    scanner.outputLayout = 1;
    std::vector<uint8_t> line = {100, 150, 200, 100, 150, 200, 100, 150, 200};
    // Zero and negative counts succeed without touching a pixel; INT32_MIN also catches code that
    // negates the count or treats it as unsigned.
    for (int32_t count : {0, -1, INT32_MIN}) {
        auto copy = line;
        EXPECT_EQ(scanner.ColorCorrect(copy.data(), count), 1);
        EXPECT_EQ(copy, line) << count;
    }
    // Two of the three equal pixels are corrected, so the last one shows where the count stops.
    EXPECT_EQ(scanner.ColorCorrect(line.data(), 2), 1);
    EXPECT_EQ(line, (std::vector<uint8_t>{89, 151, 218, 89, 151, 218, 100, 150, 200}));
}

// The first row sums to about 1.6e12, far past 32 bits, and must clamp to 255. The last row's
// extremes nearly cancel, leaving -255, which must clamp to 0.
TEST_F(ColourCorrectionTest, ExtremeCoefficientsClampWithoutOverflow) {
    const Matrix extreme = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN,
                            INT32_MIN, INT32_MAX, INT32_MIN, 0};
    std::copy(extreme.begin(), extreme.end(), scanner.colourMatrix);
    scanner.outputLayout = 1;
    std::array<uint8_t, 3> px = {255, 255, 255};
    scanner.ColorCorrect(px.data(), 1);
    EXPECT_EQ(px, (std::array<uint8_t, 3>{255, 0, 0}));
}

TEST_F(ColourCorrectionTest, LoadedMatrixAppliesThroughTheFields) {
    // Each row picks one channel at weight 1024, turning 1, 2, 3 into 2, 3, 1. Reading a byte
    // already overwritten would give 2 in the last place, so this also checks that all three sums
    // use the original pixel.
    WriteSettings("[ColorCoeff]\nColor Correction Flag=1\nXXX1=0,1024,0\nXXX2=0,0,1024\n"
                  "XXX3=1024,0,0\n");
    ASSERT_EQ(scanner.InitClrCoeff(&scanner.colourCorrectionMode, scanner.colourMatrix), 1);
    EXPECT_EQ(scanner.colourCorrectionMode, 1);
    scanner.outputLayout = 1;
    std::array<uint8_t, 3> px = {1, 2, 3};
    scanner.ColorCorrect(px.data(), 1);
    EXPECT_EQ(px, (std::array<uint8_t, 3>{2, 3, 1}));
}

} // namespace
