// Colour correction with AVX2, for matrices whose coefficients fit 16 bits
// (every matrix the settings file normally holds): in place on interleaved
// pixels, or on three planes while interleaving them. Each pixel's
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

#include <cstddef>
#include <cstdint>

namespace pmscan::colour::avx2 {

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
__attribute__((target("avx2"))) std::size_t Correct(uint8_t* line, std::size_t pixels,
                                                    const int32_t* m) {
    constexpr int Last = 2 - First;
    const __m256i m01[3] = {Pair(m[0], m[1]), Pair(m[3], m[4]), Pair(m[6], m[7])};
    const __m256i m2[3] = {Pair(m[2], 0), Pair(m[5], 0), Pair(m[8], 0)};
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        uint8_t* p = line + 3 * i;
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

// One pair register's channel sums, shifted: (x0, x1) x (m0, m1) plus
// (x2, 0) x (m2, 0) per pixel.
PMSCAN_AVX2_INLINE __m256i Sums(__m256i p01, __m256i p2, __m256i m01, __m256i m2) {
    return _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(p01, m01), _mm256_madd_epi16(p2, m2)), 10);
}

// Channel k of 32 pixels from the (x0, x1) word pairs aNN and the (x2, 0)
// pairs cNN of pixels 0-3|16-19, 4-7|20-23, 8-11|24-27 and 12-15|28-31,
// back to 32 bytes in pixel order: each pack undoes the unpack that made its
// inputs.
PMSCAN_AVX2_INLINE __m256i PlanarChannel(__m256i a0, __m256i a1, __m256i a2, __m256i a3, __m256i c0,
                                         __m256i c1, __m256i c2, __m256i c3, __m256i m01,
                                         __m256i m2) {
    const __m256i lo = _mm256_packs_epi32(Sums(a0, c0, m01, m2), Sums(a1, c1, m01, m2));
    const __m256i hi = _mm256_packs_epi32(Sums(a2, c2, m01, m2), Sums(a3, c3, m01, m2));
    return _mm256_packus_epi16(lo, hi);
}

// Interleaves whole groups of 32 pixels of the planes a, b, c (bytes 0, 1, 2
// of a pixel) into dst, corrected, channel 0 at byte `First`; returns the
// pixels done (the rest are left to the caller).
template <int First>
__attribute__((target("avx2"))) std::size_t InterleaveCorrect(uint8_t* dst, const uint8_t* a,
                                                              const uint8_t* b, const uint8_t* c,
                                                              std::size_t width, const int32_t* m) {
    const uint8_t* x0p = First == 0 ? a : c;
    const uint8_t* x2p = First == 0 ? c : a;
    const __m256i m01[3] = {Pair(m[0], m[1]), Pair(m[3], m[4]), Pair(m[6], m[7])};
    const __m256i m2[3] = {Pair(m[2], 0), Pair(m[5], 0), Pair(m[8], 0)};
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= width; i += 32) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x0p + i));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        const __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x2p + i));
        // (x0, x1) byte pairs of pixels 0-7|16-23 and 8-15|24-31, then word
        // pairs of pixels 0-3|16-19, 4-7|20-23, 8-11|24-27, 12-15|28-31.
        const __m256i b01lo = _mm256_unpacklo_epi8(x0, x1), b01hi = _mm256_unpackhi_epi8(x0, x1);
        const __m256i a0 = _mm256_unpacklo_epi8(b01lo, zero),
                      a1 = _mm256_unpackhi_epi8(b01lo, zero);
        const __m256i a2 = _mm256_unpacklo_epi8(b01hi, zero),
                      a3 = _mm256_unpackhi_epi8(b01hi, zero);
        const __m256i x2lo = _mm256_unpacklo_epi8(x2, zero), x2hi = _mm256_unpackhi_epi8(x2, zero);
        const __m256i c0 = _mm256_unpacklo_epi16(x2lo, zero),
                      c1 = _mm256_unpackhi_epi16(x2lo, zero);
        const __m256i c2 = _mm256_unpacklo_epi16(x2hi, zero),
                      c3 = _mm256_unpackhi_epi16(x2hi, zero);
        const __m256i y0 = PlanarChannel(a0, a1, a2, a3, c0, c1, c2, c3, m01[0], m2[0]);
        const __m256i y1 = PlanarChannel(a0, a1, a2, a3, c0, c1, c2, c3, m01[1], m2[1]);
        const __m256i y2 = PlanarChannel(a0, a1, a2, a3, c0, c1, c2, c3, m01[2], m2[2]);
        vector::detail::StoreInterleaved<1>(dst + 3 * i, First == 0 ? y0 : y2, y1,
                                            First == 0 ? y2 : y0);
    }
    return i;
}

#undef PMSCAN_AVX2_INLINE

} // namespace pmscan::colour::avx2

#endif
