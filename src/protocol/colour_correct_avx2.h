// Colour correction of a line with AVX2, for matrices whose coefficients fit
// 16 bits (every matrix the settings file normally holds). Each pixel's
// three sums come from two 16-bit multiply-adds, exactly: products of a
// 16-bit coefficient and an 8-bit sample, three of them, stay far inside 32
// bits. The sums shifted right by 10 fit 16 bits, and the unsigned byte
// saturation that packs them clamps to 0..255, which is the same as clamping
// the sum to 0..255 x 1024 first. Only for x86-64 builds that choose their
// kernels at run time (vector_dispatch.h).
#pragma once

#include "convert/vector_dispatch.h"

#if PMSCAN_VECTOR_DISPATCH

#include <immintrin.h>

#include <cstdint>

namespace pmscan::colour_avx2 {

// Byte shuffles that gather channel k of 16 pixels from the three 16-byte
// thirds of 48 bytes, and that scatter three channels back.
struct ShuffleMasks {
    alignas(16) int8_t gather[3][3][16];
    alignas(16) int8_t scatter[3][3][16];
};

constexpr ShuffleMasks MakeShuffleMasks() {
    ShuffleMasks m{};
    for (int k = 0; k < 3; ++k)
        for (int third = 0; third < 3; ++third)
            for (int b = 0; b < 16; ++b) {
                const int from = 3 * b + k;
                m.gather[k][third][b] = from / 16 == third ? int8_t(from % 16) : int8_t(-128);
                const int to = 16 * third + b;
                m.scatter[k][third][b] = to % 3 == k ? int8_t(to / 3) : int8_t(-128);
            }
    return m;
}

inline constexpr ShuffleMasks kShuffleMasks = MakeShuffleMasks();

#define PMSCAN_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

PMSCAN_AVX2_INLINE __m128i Mask(const int8_t* m) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

PMSCAN_AVX2_INLINE __m128i Gather(__m128i t0, __m128i t1, __m128i t2, int k) {
    const auto& g = kShuffleMasks.gather[k];
    return _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(t0, Mask(g[0])), _mm_shuffle_epi8(t1, Mask(g[1]))),
        _mm_shuffle_epi8(t2, Mask(g[2])));
}

PMSCAN_AVX2_INLINE __m128i Scatter(__m128i c0, __m128i c1, __m128i c2, int third) {
    const auto& s = kShuffleMasks.scatter;
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(c0, Mask(s[0][third])),
                                     _mm_shuffle_epi8(c1, Mask(s[1][third]))),
                        _mm_shuffle_epi8(c2, Mask(s[2][third])));
}

// One output channel of 16 pixels: (x0, x1) pairs times (m0, m1), plus
// (x2, 0) pairs times (m2, 0).
PMSCAN_AVX2_INLINE __m128i Channel(__m256i lo01, __m256i hi01, __m256i lo2, __m256i hi2,
                                   __m256i m01, __m256i m2) {
    const __m256i lo = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(lo01, m01), _mm256_madd_epi16(lo2, m2)), 10);
    const __m256i hi = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(hi01, m01), _mm256_madd_epi16(hi2, m2)), 10);
    const __m256i words = _mm256_packs_epi32(lo, hi);
    return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

PMSCAN_AVX2_INLINE __m256i Pair(int32_t a, int32_t b) {
    return _mm256_set1_epi32(int32_t(uint32_t(uint16_t(a)) | (uint32_t(uint16_t(b)) << 16)));
}

inline bool Fits16(const int32_t* m) {
    for (int k = 0; k < 9; ++k)
        if (m[k] < INT16_MIN || m[k] > INT16_MAX)
            return false;
    return true;
}

// Corrects whole groups of 16 pixels in place, channel 0 at byte `First` of
// each pixel; returns the pixels done (the rest are left to the caller).
template <int First>
__attribute__((target("avx2"))) int32_t Correct(uint8_t* line, int32_t pixels, const int32_t* m) {
    constexpr int Last = 2 - First;
    const __m256i m01[3] = {Pair(m[0], m[1]), Pair(m[3], m[4]), Pair(m[6], m[7])};
    const __m256i m2[3] = {Pair(m[2], 0), Pair(m[5], 0), Pair(m[8], 0)};
    const __m256i zero = _mm256_setzero_si256();
    int32_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        uint8_t* p = line + 3 * std::size_t(uint32_t(i));
        const __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i t2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        const __m256i x0 = _mm256_cvtepu8_epi16(Gather(t0, t1, t2, First));
        const __m256i x1 = _mm256_cvtepu8_epi16(Gather(t0, t1, t2, 1));
        const __m256i x2 = _mm256_cvtepu8_epi16(Gather(t0, t1, t2, Last));
        const __m256i lo01 = _mm256_unpacklo_epi16(x0, x1), hi01 = _mm256_unpackhi_epi16(x0, x1);
        const __m256i lo2 = _mm256_unpacklo_epi16(x2, zero), hi2 = _mm256_unpackhi_epi16(x2, zero);
        const __m128i y0 = Channel(lo01, hi01, lo2, hi2, m01[0], m2[0]);
        const __m128i y1 = Channel(lo01, hi01, lo2, hi2, m01[1], m2[1]);
        const __m128i y2 = Channel(lo01, hi01, lo2, hi2, m01[2], m2[2]);
        // Back in byte order: byte 0 of a pixel is channel 0 when First is 0.
        const __m128i b0 = First == 0 ? y0 : y2, b2 = First == 0 ? y2 : y0;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), Scatter(b0, y1, b2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), Scatter(b0, y1, b2, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), Scatter(b0, y1, b2, 2));
    }
    return i;
}

#undef PMSCAN_AVX2_INLINE

} // namespace pmscan::colour_avx2

#endif
