// Colour matrix kernels: the exact 64-bit sums for any coefficients, the same
// sums in 32-bit lanes the compiler vectorises for the usual range, and the
// AVX2 (and, interleaving three planes, AVX-512) multiply-adds for 16-bit
// coefficients.
#include "convert/colour_matrix.h"

#include "convert/colour_matrix_avx2.h"
#include "convert/colour_matrix_avx512.h"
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

#if PMSCAN_NEON

// The same sums, clamp and shift as CorrectPixels for 16 pixels at once:
// samples widened to 32-bit lanes, multiply-accumulated with the
// coefficients (their sums fit 32 bits), clamped and narrowed back.
struct NeonMatrix {
    int32x4_t lo, hi; // 0 and kSumLimit
    const int32_t* m;

    static int32x4x4_t Widen(uint8x16_t x) {
        const uint16x8_t l = vmovl_u8(vget_low_u8(x)), h = vmovl_u8(vget_high_u8(x));
        return {{vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(l))),
                 vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(l))),
                 vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(h))),
                 vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(h)))}};
    }
    uint8x16_t Row(const int32_t* r, const int32x4x4_t& x0, const int32x4x4_t& x1,
                   const int32x4x4_t& x2) const {
        uint16x4_t q[4];
        for (int k = 0; k < 4; ++k) {
            int32x4_t s = vmulq_n_s32(x0.val[k], r[0]);
            s = vmlaq_n_s32(s, x1.val[k], r[1]);
            s = vmlaq_n_s32(s, x2.val[k], r[2]);
            s = vminq_s32(vmaxq_s32(s, lo), hi);
            q[k] = vmovn_u32(vreinterpretq_u32_s32(vshrq_n_s32(s, 10)));
        }
        return vcombine_u8(vmovn_u16(vcombine_u16(q[0], q[1])),
                           vmovn_u16(vcombine_u16(q[2], q[3])));
    }
    // Channels 0, 1, 2 from samples x0, x1, x2 (each 16 pixels).
    uint8x16x3_t Correct(uint8x16_t s0, uint8x16_t s1, uint8x16_t s2) const {
        const int32x4x4_t x0 = Widen(s0), x1 = Widen(s1), x2 = Widen(s2);
        return {{Row(m, x0, x1, x2), Row(m + 3, x0, x1, x2), Row(m + 6, x0, x1, x2)}};
    }
};

// One group of 16 pixels whose bytes 0, 1 and 2 are p0, p1 and p2, corrected;
// `first` places channel 0 at byte 0 or 2.
uint8x16x3_t CorrectGroupNeon(const NeonMatrix& nm, uint8x16_t p0, uint8x16_t p1, uint8x16_t p2,
                              int first) {
    if (first == 0)
        return nm.Correct(p0, p1, p2);
    const uint8x16x3_t r = nm.Correct(p2, p1, p0);
    return {{r.val[2], r.val[1], r.val[0]}};
}

NeonMatrix MakeNeonMatrix(const int32_t* m) {
    return {vdupq_n_s32(0), vdupq_n_s32(int32_t(kSumLimit)), m};
}

#endif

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
#elif PMSCAN_NEON
        // In place: each group of 16 pixels is read whole before it is written.
        const NeonMatrix nm = MakeNeonMatrix(m);
        done = pixels - pixels % 16;
        for (std::size_t i = 0; i < done; i += 16) {
            const uint8x16x3_t px = vld3q_u8(line + 3 * i);
            vst3q_u8(line + 3 * i, CorrectGroupNeon(nm, px.val[0], px.val[1], px.val[2], first));
        }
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
    // Twice the pixels per group where the processor has AVX-512.
    auto wide = correction.first == 0 ? avx512::InterleaveCorrect<0> : avx512::InterleaveCorrect<2>;
    if (vector::Avx512Groups<64>(
            width,
            [&](std::size_t i, std::size_t n) {
                return wide(dst + 3 * i, a + i, b + i, c + i, n, m);
            },
            avx2::Fits16(m)) == width)
        return;
    auto run = correction.first == 0 ? avx2::InterleaveCorrect<0> : avx2::InterleaveCorrect<2>;
    if (vector::Avx2Groups<32>(
            width,
            [&](std::size_t i, std::size_t n) {
                return run(dst + 3 * i, a + i, b + i, c + i, n, m);
            },
            avx2::Fits16(m)) == width)
        return;
#elif PMSCAN_NEON
    const int32_t* m = correction.matrix;
    if (SumsFit32(m)) {
        // The sample lines go straight into the multiply-adds and the
        // corrected pixels into the interleaving store: one pass.
        const NeonMatrix nm = MakeNeonMatrix(m);
        const int first = correction.first == 0 ? 0 : 2;
        std::size_t i = 0;
        for (; i + 16 <= width; i += 16)
            vst3q_u8(dst + 3 * i, CorrectGroupNeon(nm, vld1q_u8(a + i), vld1q_u8(b + i),
                                                   vld1q_u8(c + i), first));
        dst += 3 * i, a += i, b += i, c += i, width -= i;
    }
#endif
    vector::Interleave3Lines<1>(dst, a, b, c, width);
    CorrectLine(dst, width, correction);
}

} // namespace pmscan::colour
