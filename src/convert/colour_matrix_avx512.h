// Colour correction of three planes while interleaving them, with AVX-512
// for matrices whose coefficients fit 16 bits: the sums of colour_matrix_avx2.h
// in registers twice as wide, each from one multiply-add and one dot-product
// accumulation, and the interleave by byte permutes across the whole
// register instead of shuffles within 128-bit lanes and blends. Same bytes
// as the AVX2 kernel. Only for x86-64 builds that choose their kernels at run
// time (vector_dispatch.h).
#pragma once

#include "convert/vector_dispatch.h"

#if PMSCAN_VECTOR_DISPATCH

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace pmscan::colour::avx512 {

#define PMSCAN_AVX512_INLINE PMSCAN_AVX512_TARGET __attribute__((always_inline)) inline

PMSCAN_AVX512_INLINE __m512i Load64(const void* p) {
    return _mm512_loadu_si512(p);
}

PMSCAN_AVX512_INLINE __m512i Pair(int32_t a, int32_t b) {
    return _mm512_set1_epi32(int32_t(uint32_t(uint16_t(a)) | (uint32_t(uint16_t(b)) << 16)));
}

// (x0, x1) x (m0, m1) plus (x2, 0) x (m2, 0) per pixel, shifted. (The
// shift with every lane in its mask: GCC 12 warns about the undefined source
// of the unmasked form.)
PMSCAN_AVX512_INLINE __m512i Sums(__m512i p01, __m512i p2, __m512i m01, __m512i m2) {
    return _mm512_maskz_srai_epi32(__mmask16(0xFFFF),
                                   _mm512_dpwssd_epi32(_mm512_madd_epi16(p01, m01), p2, m2), 10);
}

// Channel k of 64 pixels from the word pairs of pixels 0-3, 4-7, 8-11 and
// 12-15 of each 16-pixel lane, back to 64 bytes in pixel order.
PMSCAN_AVX512_INLINE __m512i PlanarChannel(const __m512i (&a)[4], const __m512i (&c)[4],
                                           __m512i m01, __m512i m2) {
    const __m512i lo = _mm512_packs_epi32(Sums(a[0], c[0], m01, m2), Sums(a[1], c[1], m01, m2));
    const __m512i hi = _mm512_packs_epi32(Sums(a[2], c[2], m01, m2), Sums(a[3], c[3], m01, m2));
    return _mm512_packus_epi16(lo, hi);
}

// Interleaves whole groups of 64 pixels of the planes a, b, c (bytes 0, 1, 2
// of a pixel) into dst, corrected, channel 0 at byte `First`; returns the
// pixels done (the rest are left to the caller).
template <int First>
PMSCAN_AVX512_TARGET std::size_t InterleaveCorrect(uint8_t* dst, const uint8_t* a, const uint8_t* b,
                                                   const uint8_t* c, std::size_t width,
                                                   const int32_t* m) {
    const uint8_t* x0p = First == 0 ? a : c;
    const uint8_t* x2p = First == 0 ? c : a;
    const __m512i m01[3] = {Pair(m[0], m[1]), Pair(m[3], m[4]), Pair(m[6], m[7])};
    const __m512i m2[3] = {Pair(m[2], 0), Pair(m[5], 0), Pair(m[8], 0)};
    const __m512i zero = _mm512_setzero_si512();
    std::size_t i = 0;
    for (; i + 64 <= width; i += 64) {
        const __m512i x0 = Load64(x0p + i), x1 = Load64(b + i), x2 = Load64(x2p + i);
        // (x0, x1) byte pairs of pixels 0-7 and 8-15 of each lane, then word
        // pairs of four pixels; x2 alone as (x2, 0) word pairs alike.
        const __m512i b01lo = _mm512_unpacklo_epi8(x0, x1), b01hi = _mm512_unpackhi_epi8(x0, x1);
        const __m512i pairs[4] = {
            _mm512_unpacklo_epi8(b01lo, zero), _mm512_unpackhi_epi8(b01lo, zero),
            _mm512_unpacklo_epi8(b01hi, zero), _mm512_unpackhi_epi8(b01hi, zero)};
        const __m512i x2lo = _mm512_unpacklo_epi8(x2, zero), x2hi = _mm512_unpackhi_epi8(x2, zero);
        const __m512i thirds[4] = {
            _mm512_unpacklo_epi16(x2lo, zero), _mm512_unpackhi_epi16(x2lo, zero),
            _mm512_unpacklo_epi16(x2hi, zero), _mm512_unpackhi_epi16(x2hi, zero)};
        const __m512i y0 = PlanarChannel(pairs, thirds, m01[0], m2[0]);
        const __m512i y1 = PlanarChannel(pairs, thirds, m01[1], m2[1]);
        const __m512i y2 = PlanarChannel(pairs, thirds, m01[2], m2[2]);
        vector::detail::StoreInterleaved512<1>(dst + 3 * i, First == 0 ? y0 : y2, y1,
                                               First == 0 ? y2 : y0);
    }
    return i;
}

#undef PMSCAN_AVX512_INLINE

} // namespace pmscan::colour::avx512

#endif
