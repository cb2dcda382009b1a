// Colour correction of whole lines: the 16-bit multiply-add path and the
// blocked 32-bit path taken for the usual matrices, and the 64-bit path for
// the rest, give every pixel of a long line the value of the 64-bit sum,
// clamped and shifted; so does the correction the assembler applies while
// interleaving three planes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "assembly/image_construct.h"
#include "convert/colour_matrix.h"
#include "scanner_fixture.h"

namespace {

using Matrix = std::array<int32_t, 9>;

constexpr int32_t kEdge = 1 << 21; // largest coefficient of the 32-bit path
const Matrix kMatrices[] = {
    {1172, -72, -76, -72, 1128, -32, -8, -368, 1400},
    {kEdge, kEdge, kEdge, -kEdge, -kEdge, -kEdge, kEdge, -kEdge, 1024},
    {kEdge + 1, 0, 0, 0, 1024, 0, 0, 0, -kEdge - 1},
    {300, 900, -150, 5000, -4000, 77, -1, 2, 2048},
    {0, 0, 0, 0, 0, 0, 0, 0, 0},
    // The edges of 16-bit coefficients, and one step past them.
    {32767, 32767, 32767, -32768, -32768, -32768, 32767, -32768, 32767},
    {32768, -1024, 0, 0, 1024, 0, 0, 0, -32769},
};

class ColourCorrectLinesTest : public pmtest::ScannerFixture {};

uint8_t Expected(const int32_t* row, int64_t x0, int64_t x1, int64_t x2) {
    int64_t s = row[0] * x0 + row[1] * x1 + row[2] * x2;
    s = s < 0 ? 0 : s > 255 * 1024 ? 255 * 1024 : s;
    return uint8_t(s >> 10);
}

TEST_F(ColourCorrectLinesTest, EveryPixelOfALongLineMatchesTheWideSum) {
    // 101 pixels: whole groups of 16 and 32 pixels, and the pixels after them.
    std::vector<uint8_t> source(3 * 101);
    uint32_t x = 12345;
    for (uint8_t& b : source) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    source[0] = source[1] = source[2] = 255;
    source[3] = source[4] = source[5] = 0;
    for (const Matrix& m : kMatrices) {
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

// Planes of `width` varied samples, the first pixel white, the second black.
std::vector<uint8_t> Planes(std::size_t width) {
    std::vector<uint8_t> planes(3 * width);
    uint32_t x = 777;
    for (uint8_t& b : planes) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    for (std::size_t p = 0; p < 3; ++p) {
        planes[p * width] = 255;
        planes[p * width + 1] = 0;
    }
    return planes;
}

TEST(InterleaveCorrectedTest, EveryPixelMatchesTheWideSumOfItsThreePlanes) {
    // Around the groups of 32 and 64 pixels: none, one short, one, a tail;
    // and a whole scan line.
    for (std::size_t width : {0, 1, 31, 32, 63, 64, 65, 101, 127, 128, 5100}) {
        const std::vector<uint8_t> planes = Planes(width + 2);
        const uint8_t* a = planes.data();
        const uint8_t* b = a + width + 2;
        const uint8_t* c = b + width + 2;
        for (const Matrix& m : kMatrices) {
            for (int first : {0, 2}) {
                SCOPED_TRACE(testing::Message()
                             << "width " << width << " first " << first << " m[0] " << m[0]);
                std::vector<uint8_t> expected(3 * width + 7, 0xA5);
                for (std::size_t i = 0; i < width; ++i) {
                    const int64_t s[3] = {a[i], b[i], c[i]};
                    const int64_t x0 = s[first], x1 = s[1], x2 = s[2 - first];
                    expected[3 * i + first] = Expected(m.data(), x0, x1, x2);
                    expected[3 * i + 1] = Expected(m.data() + 3, x0, x1, x2);
                    expected[3 * i + 2 - first] = Expected(m.data() + 6, x0, x1, x2);
                }
                std::vector<uint8_t> line(3 * width + 7, 0xA5);
                pmscan::colour::InterleaveCorrected(line.data(), a, b, c, width, {m.data(), first});
                EXPECT_EQ(line, expected); // nothing written past the line either
            }
        }
    }
}

TEST(InterleaveCorrectedTest, AssemblerCorrectsEightBitPixelsOnly) {
    const Matrix& m = kMatrices[0];
    const pmscan::colour::Correction correction{m.data(), 2};
    const std::vector<uint8_t> planes = Planes(40);
    std::vector<uint8_t> pixels(3 * 40);
    for (std::size_t i = 0; i < 40; ++i)
        for (std::size_t p = 0; p < 3; ++p)
            pixels[3 * i + p] = planes[p * 40 + i];

    const pmscan::ImageConstructParams byte24{40, 24, 0, 0, 0, 0};
    pmscan::ImageConstruct ic(&byte24);
    ASSERT_TRUE(ic.SetDataByte(pixels.data(), 3 * 40));
    std::vector<uint8_t> fused(3 * 40), plain(3 * 40);
    ASSERT_TRUE(ic.GetData(fused.data(), 3 * 40, &correction));
    ASSERT_TRUE(ic.GetData(plain.data(), 3 * 40));
    pmscan::colour::CorrectLine(plain.data(), 40, correction);
    EXPECT_EQ(fused, plain);

    const pmscan::ImageConstructParams byte36{20, 36, 0, 0, 0, 0};
    pmscan::ImageConstruct wide(&byte36);
    ASSERT_TRUE(wide.SetDataByte(pixels.data(), 3 * 40));
    EXPECT_FALSE(wide.GetData(fused.data(), 3 * 40, &correction));
    EXPECT_EQ(wide.status, pmscan::ImageConstruct::kBadArgument);
}

} // namespace
