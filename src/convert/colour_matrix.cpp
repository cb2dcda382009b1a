// Colour matrix kernels: the exact 64-bit sums for any coefficients, the same
// sums in 32-bit lanes the compiler vectorises for the usual range, and the
// AVX2 multiply-adds for 16-bit coefficients.
#include "convert/colour_matrix.h"

#include "convert/colour_matrix_avx2.h"
#include "convert/vector_dispatch.h"

namespace pmscan::colour {

namespace {

constexpr int64_t kSumLimit = 255 * 1024;

uint8_t Channel(const int32_t* row, int32_t x0, int32_t x1, int32_t x2) {
    // Formed in 64 bits: coefficients come from a file anyone can edit.
    int64_t s = int64_t(row[0]) * x0 + int64_t(row[1]) * x1 + int64_t(row[2]) * x2;
    if (s < 0)
        s = 0;
    if (s > kSumLimit)
        s = kSumLimit;
    return uint8_t(s >> 10);
}

// Corrects the pixels of a line in place, channel 0 at byte `First` of each
// pixel, for coefficients whose sums fit 32 bits (each within +-2^21: three
// products with samples up to 255 stay below 2^31). Same sums, clamp and
// shift as Channel, in lanes the compiler vectorises.
template <int First> struct CorrectPixels {
    static constexpr std::size_t kBlock = 32; // pixels per vector block
    static constexpr int Last = 2 - First;
    static PMSCAN_KERNEL void Run(uint8_t* __restrict line, std::size_t pixels,
                                  const int32_t* __restrict m) {
        const int32_t m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5];
        const int32_t m6 = m[6], m7 = m[7], m8 = m[8];
        std::size_t i = 0;
        for (; i + kBlock <= pixels; i += kBlock) {
            uint8_t* px = line + 3 * i;
            for (std::size_t k = 0; k < kBlock; ++k) {
                const int32_t x0 = px[3 * k + First], x1 = px[3 * k + 1], x2 = px[3 * k + Last];
                px[3 * k + First] = Clamp(m0 * x0 + m1 * x1 + m2 * x2);
                px[3 * k + 1] = Clamp(m3 * x0 + m4 * x1 + m5 * x2);
                px[3 * k + Last] = Clamp(m6 * x0 + m7 * x1 + m8 * x2);
            }
        }
        for (; i < pixels; ++i) {
            uint8_t* px = line + 3 * i;
            const int32_t x0 = px[First], x1 = px[1], x2 = px[Last];
            px[First] = Clamp(m0 * x0 + m1 * x1 + m2 * x2);
            px[1] = Clamp(m3 * x0 + m4 * x1 + m5 * x2);
            px[Last] = Clamp(m6 * x0 + m7 * x1 + m8 * x2);
        }
    }
    static PMSCAN_KERNEL uint8_t Clamp(int32_t s) {
        s = s < 0 ? 0 : s;
        s = s > int32_t(kSumLimit) ? int32_t(kSumLimit) : s;
        return uint8_t(s >> 10);
    }
};

bool SumsFit32(const int32_t* m) {
    constexpr int32_t kLimit = 1 << 21;
    for (int k = 0; k < 9; ++k)
        if (m[k] < -kLimit || m[k] > kLimit)
            return false;
    return true;
}

} // namespace

void CorrectLine(uint8_t* line, std::size_t pixels, const Correction& c) {
    const int32_t* m = c.matrix;
    const int first = c.first == 0 ? 0 : 2;
    const int last = 2 - first;
    // Every matrix of the settings file's usual range takes the vector path;
    // the 64-bit loop below stays for any other.
    if (SumsFit32(m)) {
        std::size_t done = 0;
#if PMSCAN_VECTOR_DISPATCH
        // 16-bit coefficients: groups of 16 pixels by multiply-adds first.
        // In place, so the rest goes to the scalar kernel, never redone.
        auto groups = first == 0 ? avx2::Correct<0> : avx2::Correct<2>;
        done = vector::Avx2Groups<16, vector::Tail::kScalar>(
            pixels, [&](std::size_t, std::size_t n) { return groups(line, n, m); },
            avx2::Fits16(m));
#endif
        uint8_t* rest = line + 3 * done;
        if (first == 0)
            vector::RunKernel<CorrectPixels<0>>(rest, pixels - done, m);
        else
            vector::RunKernel<CorrectPixels<2>>(rest, pixels - done, m);
        return;
    }
    for (std::size_t i = 0; i < pixels; ++i) {
        uint8_t* px = line + 3 * i;
        int32_t x0 = px[first], x1 = px[1], x2 = px[last];
        uint8_t y0 = Channel(m, x0, x1, x2);
        uint8_t y1 = Channel(m + 3, x0, x1, x2);
        uint8_t y2 = Channel(m + 6, x0, x1, x2);
        px[first] = y0;
        px[1] = y1;
        px[last] = y2;
    }
}

void InterleaveCorrected(uint8_t* dst, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                         std::size_t width, const Correction& correction) {
#if PMSCAN_VECTOR_DISPATCH
    // Three planes need no byte gathering before the multiply-adds, and the
    // corrected samples go straight into the interleave: one pass instead of
    // an interleave and an in-place correction.
    const int32_t* m = correction.matrix;
    auto run = correction.first == 0 ? avx2::InterleaveCorrect<0> : avx2::InterleaveCorrect<2>;
    if (vector::Avx2Groups<32>(
            width,
            [&](std::size_t i, std::size_t n) {
                return run(dst + 3 * i, a + i, b + i, c + i, n, m);
            },
            avx2::Fits16(m)) == width)
        return;
#endif
    vector::Interleave3Lines<1>(dst, a, b, c, width);
    CorrectLine(dst, width, correction);
}

} // namespace pmscan::colour
