// The shared three-sample kernels over line widths around their vector
// groups (16 and 32 pixels, the AVX2 shuffles' 32-byte groups): every byte
// in place, nothing written past the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "convert/scanutil.h"
#include "convert/vector_dispatch.h"

namespace {

// Each byte follows from its index and the seed, so a misplaced byte shows as a wrong value. The
// step 37 is odd, so neighbours within 256 bytes stay far from constant, and i >> 5 breaks the
// repeat after 256: with seed 1, byte 0 is 1 and byte 256 is 9.
std::vector<uint8_t> Pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + 37 * i + (i >> 5));
    return v;
}

template <std::size_t N> void CheckWidth(std::size_t width) {
    SCOPED_TRACE(testing::Message() << "sample bytes " << N << " width " << width);
    // Seeds one apart make b[i] equal a[i] + 1 and c[i] equal a[i] + 2, modulo 256, so two swapped
    // planes fail at the first pixel.
    const auto a = Pattern(N * width, 1), b = Pattern(N * width, 2), c = Pattern(N * width, 3);
    std::vector<uint8_t> line(3 * N * width + 8, 0xEE);
    pmscan::vector::Interleave3Lines<N>(line.data(), a.data(), b.data(), c.data(), width);
    for (std::size_t i = 0; i < width; ++i)
        for (std::size_t k = 0; k < N; ++k) {
            // A pixel takes 3 * N bytes, N from each plane in turn. With N = 2, pixel 1 starts at
            // byte 6: a at 6 and 7, b at 8 and 9, c at 10 and 11.
            ASSERT_EQ(line[3 * N * i + k], a[N * i + k]) << "pixel " << i;
            ASSERT_EQ(line[3 * N * i + N + k], b[N * i + k]) << "pixel " << i;
            ASSERT_EQ(line[3 * N * i + 2 * N + k], c[N * i + k]) << "pixel " << i;
        }
    for (std::size_t j = 3 * N * width; j < line.size(); ++j)
        ASSERT_EQ(line[j], 0xEE) << "byte " << j << " past the line";

    std::vector<uint8_t> sa(N * width + 4, 0xEE), sb(sa), sc(sa);
    // A failed ASSERT above returns from this function, so the split only runs on a line already
    // known to be right.
    pmscan::vector::Split3Lines<N>(line.data(), sa.data(), sb.data(), sc.data(), width);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), sa.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), sb.begin()));
    EXPECT_TRUE(std::equal(c.begin(), c.end(), sc.begin()));
    EXPECT_EQ(sa[N * width], 0xEE);
}

#if PMSCAN_VECTOR_DISPATCH
// The test command runs the suites once more with PMSCAN_NO_AVX2=1: then the
// baseline kernels must be the ones chosen; and with PMSCAN_NO_AVX512=1, the
// AVX2 ones.
TEST(VectorKernels, TheSwitchTurnsAvx2Off) {
    const char* off = std::getenv("PMSCAN_NO_AVX2");
    if (!off || std::strcmp(off, "1") != 0)
        GTEST_SKIP() << "PMSCAN_NO_AVX2 is not set";
    EXPECT_FALSE(pmscan::vector::HasAvx2());
    // The AVX2 switch is expected to take the AVX-512 kernels away as well.
    EXPECT_FALSE(pmscan::vector::HasAvx512());
}

TEST(VectorKernels, TheSwitchTurnsAvx512Off) {
    const char* off = std::getenv("PMSCAN_NO_AVX512");
    if (!off || std::strcmp(off, "1") != 0)
        GTEST_SKIP() << "PMSCAN_NO_AVX512 is not set";
    EXPECT_FALSE(pmscan::vector::HasAvx512());
}
#endif

TEST(VectorKernels, InterleaveAndSplitEveryWidthAroundTheGroups) {
    // Width 0 must write nothing. The values beside 16, 32, 64 and 128 give a tail alone, whole
    // groups, and groups with a tail; 5100 is 159 groups of 32 and 12 pixels over.
    for (std::size_t width :
         {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 101, 127, 128, 129, 5100}) {
        CheckWidth<1>(width);
        CheckWidth<2>(width);
    }
}

// The 16-colour and 256-colour indices of long lines (whole vector groups
// of 32 and 64 plane bytes, and a tail) against the formats' definitions,
// pixel by pixel.
void CheckColourIndices(int32_t pixels) {
    const auto p0 = Pattern(std::size_t(pixels), 11), p1 = Pattern(std::size_t(pixels), 22),
               p2 = Pattern(std::size_t(pixels), 33);
    for (uint32_t orderFlag : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "pixels " << pixels << " orderFlag " << orderFlag);
        // The flag swaps the outer planes: with 1, p0 has the highest weight in the index, with 0,
        // p2 has it. p1 stays in the middle.
        const uint8_t* first = orderFlag ? p0.data() : p2.data();
        const uint8_t* third = orderFlag ? p2.data() : p0.data();
        const pmscan::RawLine line{pixels, p0.data(), p1.data(), p2.data(), uint32_t(pixels)};

        std::vector<uint8_t> out16(pixels / 2 + 8, 0xEE);
        pmscan::Scanutil::Pix16Color(line, out16.data(), uint32_t(out16.size()), orderFlag, 0);
        auto bit = [](const uint8_t* plane, int32_t i) {
            // The leftmost pixel is the top bit: pixel 0 is bit 7 of byte 0, pixel 9 is bit 6 of
            // byte 1.
            return (plane[i / 8] >> (7 - i % 8)) & 1;
        };
        auto index16 = [&](int32_t i) {
            return 4 * bit(first, i) + 2 * bit(p1.data(), i) + bit(third, i);
        };
        // The first pixel of a pair goes to the high nibble, so indices 5 and 3 give 0x53. The
        // pixel count is even here, which leaves no half-filled byte.
        for (int32_t k = 0; k < pixels / 2; ++k)
            ASSERT_EQ(out16[k], 16 * index16(2 * k) + index16(2 * k + 1)) << "byte " << k;
        EXPECT_EQ(out16[pixels / 2], 0xEE);

        std::vector<uint8_t> out256(pixels + 8, 0xEE);
        pmscan::Scanutil::Pix256Color(line, out256.data(), uint32_t(out256.size()), orderFlag, 0);
        auto level = [](const uint8_t* plane, int32_t i) {
            // A plane byte holds two pixels, and the low bit of each nibble is dropped: 0xB6 gives
            // level 5 for the even pixel and 3 for the odd one.
            return i % 2 ? (plane[i / 2] >> 1) & 7 : plane[i / 2] >> 5;
        };
        for (int32_t i = 0; i < pixels; ++i) {
            // Three levels of 0 to 7 make an index of 0 to 511; levels 5, 3 and 1 give 345.
            const int index = 64 * level(first, i) + 8 * level(p1.data(), i) + level(third, i);
            ASSERT_EQ(out256[i], pmscan::Scanutil::kColourCube[index]) << "pixel " << i;
        }
        EXPECT_EQ(out256[pixels], 0xEE);
    }
}

TEST(VectorKernels, ColourIndicesOfLongLines) {
    // The 6 extra pixels leave the last one-bit plane byte partly used, so the tail is tested too:
    // 31 becomes 254 pixels.
    for (int32_t planeBytes : {31, 32, 33, 63, 64, 65, 127, 128, 300})
        CheckColourIndices(8 * planeBytes + 6);
}

// 4-bit colour as the scanner sends it (three bytes per pair of pixels)
// over widths around the groups of 32 pairs, odd ones included, against the
// format's definition.
TEST(VectorKernels, FourBitColourPairsAroundTheGroups) {
    for (int32_t pixels : {1, 2, 63, 64, 65, 66, 127, 128, 129, 5100}) {
        SCOPED_TRACE(testing::Message() << "pixels " << pixels);
        // An odd width still has a whole last group: 65 pixels take 33 pairs, 99 bytes.
        const auto src = Pattern(3 * std::size_t((pixels + 1) / 2), 5);
        const pmscan::RawLine line{pixels, src.data(), nullptr, nullptr, uint32_t(src.size())};
        std::vector<uint8_t> out(2 * std::size_t(pixels) + 4, 0xEE);
        pmscan::Scanutil::Pix4096Color(line, out.data(), uint32_t(out.size()), 1, 0, 0);
        for (int32_t i = 0; i < pixels; ++i) {
            const uint8_t* s = src.data() + 3 * (i / 2);
            const auto nibble = [i](uint8_t b) { return i % 2 ? b & 15 : b >> 4; };
            // For source bytes 12 34 56 (hex), the even pixel becomes 05 31 from the high nibbles
            // and the odd one 06 42 from the low nibbles.
            ASSERT_EQ(out[2 * std::size_t(i)], nibble(s[2])) << "pixel " << i;
            ASSERT_EQ(out[2 * std::size_t(i) + 1], 16 * nibble(s[1]) + nibble(s[0]))
                << "pixel " << i;
        }
        EXPECT_EQ(out[2 * std::size_t(pixels)], 0xEE);
    }
}

// The preview grey map over a line of every level, several times over.
TEST(VectorKernels, PreviewGreyOfALongLine) {
    // The step 7 is odd, so any 256 bytes in a row hold every level once; the 7 bytes over leave a
    // tail after the groups of 32.
    std::vector<uint8_t> source(3 * 256 + 7);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = uint8_t(i * 7);
    const int32_t count = int32_t(source.size());
    const pmscan::RawLine line{count, source.data(), nullptr, nullptr, uint32_t(count)};
    std::vector<uint8_t> out(source.size() + 4, 0xEE);
    pmscan::Scanutil::Pix256MonoPreview(line, out.data(), uint32_t(out.size()), 0);
    for (std::size_t i = 0; i < source.size(); ++i)
        ASSERT_EQ(out[i], pmscan::Scanutil::kPreviewGrey[source[i]]) << "pixel " << i;
    EXPECT_EQ(out[source.size()], 0xEE);
}

} // namespace
