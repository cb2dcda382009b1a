// Colour correction of whole lines: the 16-bit multiply-add path and the
// blocked 32-bit path taken for the usual matrices, and the 64-bit path for
// the rest, give every pixel of a long line the value of the 64-bit sum,
// clamped and shifted.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "scanner_fixture.h"

namespace {

using Matrix = std::array<int32_t, 9>;

class ColourCorrectLinesTest : public pmtest::ScannerFixture {};

uint8_t Expected(const int32_t* row, int64_t x0, int64_t x1, int64_t x2) {
    int64_t s = row[0] * x0 + row[1] * x1 + row[2] * x2;
    s = s < 0 ? 0 : s > 255 * 1024 ? 255 * 1024 : s;
    return uint8_t(s >> 10);
}

TEST_F(ColourCorrectLinesTest, EveryPixelOfALongLineMatchesTheWideSum) {
    constexpr int32_t kEdge = 1 << 21; // largest coefficient of the 32-bit path
    const Matrix matrices[] = {
        {1172, -72, -76, -72, 1128, -32, -8, -368, 1400},
        {kEdge, kEdge, kEdge, -kEdge, -kEdge, -kEdge, kEdge, -kEdge, 1024},
        {kEdge + 1, 0, 0, 0, 1024, 0, 0, 0, -kEdge - 1},
        {300, 900, -150, 5000, -4000, 77, -1, 2, 2048},
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
        // The edges of 16-bit coefficients, and one step past them.
        {32767, 32767, 32767, -32768, -32768, -32768, 32767, -32768, 32767},
        {32768, -1024, 0, 0, 1024, 0, 0, 0, -32769},
    };
    // 101 pixels: whole groups of 16 and 32 pixels, and the pixels after them.
    std::vector<uint8_t> source(3 * 101);
    uint32_t x = 12345;
    for (uint8_t& b : source) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    source[0] = source[1] = source[2] = 255;
    source[3] = source[4] = source[5] = 0;
    for (const Matrix& m : matrices) {
        for (int32_t layout : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "layout " << layout << " m[0] " << m[0]);
            std::copy(m.begin(), m.end(), scanner.colourMatrix);
            scanner.outputLayout = layout;
            const int first = layout == 1 ? 0 : 2, last = 2 - first;
            std::vector<uint8_t> expected = source;
            for (std::size_t i = 0; i < 101; ++i) {
                uint8_t* px = expected.data() + 3 * i;
                const int64_t x0 = px[first], x1 = px[1], x2 = px[last];
                px[first] = Expected(m.data(), x0, x1, x2);
                px[1] = Expected(m.data() + 3, x0, x1, x2);
                px[last] = Expected(m.data() + 6, x0, x1, x2);
            }
            std::vector<uint8_t> line = source;
            EXPECT_EQ(scanner.ColorCorrect(line.data(), 101), 1);
            EXPECT_EQ(line, expected);
        }
    }
}

} // namespace
