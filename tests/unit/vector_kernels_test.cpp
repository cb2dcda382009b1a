// The shared three-sample kernels over line widths around their vector
// groups (16 and 32 pixels, the AVX2 shuffles' 32-byte groups): every byte
// in place, nothing written past the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "convert/vector_dispatch.h"

namespace {

std::vector<uint8_t> Pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + 37 * i + (i >> 5));
    return v;
}

template <std::size_t N> void CheckWidth(std::size_t width) {
    SCOPED_TRACE(testing::Message() << "sample bytes " << N << " width " << width);
    const auto a = Pattern(N * width, 1), b = Pattern(N * width, 2), c = Pattern(N * width, 3);
    std::vector<uint8_t> line(3 * N * width + 8, 0xEE);
    pmscan::vector::Interleave3Lines<N>(line.data(), a.data(), b.data(), c.data(), width);
    for (std::size_t i = 0; i < width; ++i)
        for (std::size_t k = 0; k < N; ++k) {
            ASSERT_EQ(line[3 * N * i + k], a[N * i + k]) << "pixel " << i;
            ASSERT_EQ(line[3 * N * i + N + k], b[N * i + k]) << "pixel " << i;
            ASSERT_EQ(line[3 * N * i + 2 * N + k], c[N * i + k]) << "pixel " << i;
        }
    for (std::size_t j = 3 * N * width; j < line.size(); ++j)
        ASSERT_EQ(line[j], 0xEE) << "byte " << j << " past the line";

    std::vector<uint8_t> sa(N * width + 4, 0xEE), sb(sa), sc(sa);
    pmscan::vector::RunKernel<pmscan::vector::Split3<N>>(line.data(), sa.data(), sb.data(),
                                                         sc.data(), width);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), sa.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), sb.begin()));
    EXPECT_TRUE(std::equal(c.begin(), c.end(), sc.begin()));
    EXPECT_EQ(sa[N * width], 0xEE);
}

TEST(VectorKernels, InterleaveAndSplitEveryWidthAroundTheGroups) {
    for (std::size_t width : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 101, 5100}) {
        CheckWidth<1>(width);
        CheckWidth<2>(width);
    }
}

} // namespace
