// Unpacking of 4-bit colour pairs, realigned or as the scanner sends them,
// into 2-byte output pixels.
#include "convert/pairs4096.h"

#include <cstddef>

namespace pmscan::colour {

namespace {

struct Pairs4096 {
    static constexpr int32_t kPairs = 32; // pairs of pixels per vector block
    static PMSCAN_KERNEL void Run(uint8_t* __restrict d, const uint8_t* __restrict a,
                                  const uint8_t* __restrict b, const uint8_t* __restrict c,
                                  int32_t w) {
        int32_t j = 0;
        for (; 2 * (j + kPairs) <= w; j += kPairs)
            for (int32_t k = j; k < j + kPairs; ++k)
                PackNibblePair(d + 4 * k, a[k], b[k], c[k]);
        for (; 2 * j + 1 < w; ++j)
            PackNibblePair(d + 4 * j, a[j], b[j], c[j]);
        if (2 * j < w)
            PackLeftNibble(d + 4 * j, a[j], b[j], c[j]);
    }
};

// Whole source triples of the 4096-colour format, as the scanner sends them
// (bytes of channels 0, 1, 2 of a pair of pixels side by side): two output
// pixels each.
struct Triples4096 {
    static constexpr std::size_t kBlock = 32; // source triples per vector block
    static PMSCAN_KERNEL void Run(uint8_t* __restrict d, const uint8_t* __restrict src,
                                  std::size_t pairs) {
        std::size_t k = 0;
        for (; k + kBlock <= pairs; k += kBlock)
            Pairs(d + 4 * k, src + 3 * k, kBlock);
        Pairs(d + 4 * k, src + 3 * k, pairs - k);
    }
    static PMSCAN_KERNEL void Pairs(uint8_t* __restrict d, const uint8_t* __restrict src,
                                    std::size_t n) {
        for (std::size_t k = 0; k < n; ++k)
            PackNibblePair(d + 4 * k, src[3 * k], src[3 * k + 1], src[3 * k + 2]);
    }
};

#if PMSCAN_VECTOR_DISPATCH
// The 128 output bytes of 32 pairs whose channel bytes are va, vb, vc. The
// four bytes of each pair's two pixels are made in four registers, then
// interleaved: bytes, then words, then the lanes put back in order.
__attribute__((target("avx2"), always_inline)) inline void StorePairs(uint8_t* d, __m256i va,
                                                                      __m256i vb, __m256i vc) {
    const __m256i low = _mm256_set1_epi8(0x0F), high = _mm256_set1_epi8(char(0xF0));
    const __m256i aHigh = _mm256_and_si256(_mm256_srli_epi16(va, 4), low);
    const __m256i aLow = _mm256_and_si256(va, low);
    const __m256i left0 = _mm256_and_si256(_mm256_srli_epi16(vc, 4), low);
    const __m256i left1 = _mm256_or_si256(_mm256_and_si256(vb, high), aHigh);
    const __m256i right0 = _mm256_and_si256(vc, low);
    const __m256i right1 = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(vb, 4), high), aLow);
    // Words of pairs 0-7|16-23 and 8-15|24-31, then dwords of four pairs.
    const __m256i leftLo = _mm256_unpacklo_epi8(left0, left1);
    const __m256i leftHi = _mm256_unpackhi_epi8(left0, left1);
    const __m256i rightLo = _mm256_unpacklo_epi8(right0, right1);
    const __m256i rightHi = _mm256_unpackhi_epi8(right0, right1);
    const __m256i q0 = _mm256_unpacklo_epi16(leftLo, rightLo); // 0-3|16-19
    const __m256i q1 = _mm256_unpackhi_epi16(leftLo, rightLo); // 4-7|20-23
    const __m256i q2 = _mm256_unpacklo_epi16(leftHi, rightHi); // 8-11|24-27
    const __m256i q3 = _mm256_unpackhi_epi16(leftHi, rightHi); // 12-15|28-31
    __m256i* out = reinterpret_cast<__m256i*>(d);
    _mm256_storeu_si256(out, _mm256_permute2x128_si256(q0, q1, 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(q2, q3, 0x20));
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(q0, q1, 0x31));
    _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(q2, q3, 0x31));
}

// Pairs4096 for the whole groups of 32 among `pairs` whole pairs;
// returns the pairs done.
__attribute__((target("avx2"))) std::size_t PackPairs4096Avx2(uint8_t* d, const uint8_t* a,
                                                              const uint8_t* b, const uint8_t* c,
                                                              std::size_t pairs) {
    std::size_t j = 0;
    for (; j + 32 <= pairs; j += 32)
        StorePairs(d + 4 * j, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j)),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j)),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + j)));
    return j;
}

// Triples4096 for the whole groups of 32 triples: split into the three
// channel lines' bytes as the realigned pairs are, then packed alike.
__attribute__((target("avx2"))) std::size_t Triples4096Avx2(uint8_t* d, const uint8_t* src,
                                                            std::size_t pairs) {
    std::size_t j = 0;
    for (; j + 32 <= pairs; j += 32) {
        const vector::detail::Split96<1> v = vector::detail::LoadSplit<1>(src + 3 * j);
        StorePairs(d + 4 * j, v.a, v.b, v.c);
    }
    return j;
}
#endif

} // namespace

void PackPairs4096(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, int32_t w) {
    int32_t j = 0;
#if PMSCAN_VECTOR_DISPATCH
    // The pairs with both pixels used.
    j = int32_t(vector::Avx2Groups<32>(std::size_t(w) / 2, [&](std::size_t i, std::size_t n) {
        return PackPairs4096Avx2(d + 4 * i, a + i, b + i, c + i, n);
    }));
#endif
    vector::RunKernel<Pairs4096>(d + 4 * j, a + j, b + j, c + j, w - 2 * j);
}

void PackTriples4096(uint8_t* d, const uint8_t* src, std::size_t pairs) {
    std::size_t j = 0;
#if PMSCAN_VECTOR_DISPATCH
    j = vector::Avx2Groups<32>(pairs, [&](std::size_t i, std::size_t n) {
        return Triples4096Avx2(d + 4 * i, src + 3 * i, n);
    });
#endif
    vector::RunKernel<Triples4096>(d + 4 * j, src + 3 * j, pairs - j);
}

} // namespace pmscan::colour
