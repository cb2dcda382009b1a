// Colour output conversions: 16 and 256 colour indices, 24-bit, 12-bit and
// 48-bit colour. Each converts the pixels the scanner delivered and repeats
// the last one to the full width; the shared clipping lives in copy_fill.h.
// The three planes of a line are chosen once per call, so the inner loops
// carry no branch on the order or the format.
#include <array>
#include <cstring>

#include "convert/copy_fill.h"
#include "convert/pairs4096.h"
#include "convert/scanutil.h"
#include "convert/vector_dispatch.h"
#include "frame/trace_scope.h"

namespace pmscan::Scanutil {

namespace {

constexpr std::array<uint8_t, 512> MakeColourCube() {
    // Nearest of the six cube levels to each of the eight 3-bit levels.
    constexpr uint8_t q[8] = {0, 1, 1, 2, 3, 4, 4, 5};
    std::array<uint8_t, 512> table{};
    for (std::size_t i = 0; i < 512; ++i)
        table[i] = uint8_t(36 * q[i >> 6] + 6 * q[(i >> 3) & 7] + q[i & 7]);
    return table;
}

// One byte of a 1-bit plane spread over four output bytes of the 16-colour
// format: pixel j of the byte (bit 7 - j) lands in bit 0 of the high nibble
// (j even) or low nibble (j odd) of output byte j / 2, byte 0 lowest.
constexpr std::array<uint32_t, 256> MakeBitSpread() {
    std::array<uint32_t, 256> table{};
    for (int v = 0; v < 256; ++v) {
        uint32_t out = 0;
        for (int j = 0; j < 8; ++j) {
            const uint32_t bit = (uint32_t(v) >> (7 - j)) & 1u;
            out |= bit << (8 * (j / 2) + (j % 2 == 0 ? 4 : 0));
        }
        table[std::size_t(v)] = out;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kBitSpread = MakeBitSpread();

// Output byte q (0..3) of the 16-colour format for one byte of each plane:
// bits 7 - 2q of the three planes in its high nibble, bits 6 - 2q in its low
// one; the same bits kBitSpread places, in byte lanes.
constexpr uint8_t IndexPair(uint8_t a, uint8_t b, uint8_t c, int q) {
    const int s = 6 - 2 * q;
    const unsigned u = (a >> s) & 3, v = (b >> s) & 3, w = (c >> s) & 3;
    return uint8_t((u & 2) << 5 | (v & 2) << 4 | (w & 2) << 3 | (u & 1) << 2 | (v & 1) << 1 |
                   (w & 1));
}

constexpr bool IndexPairMatchesBitSpread() {
    // The planes' bits never meet, so each plane alone shows the whole map.
    for (unsigned v = 0; v < 256; ++v)
        for (int q = 0; q < 4; ++q)
            for (unsigned plane = 0; plane < 3; ++plane) {
                const uint8_t a = uint8_t(plane == 0 ? v : 0), b = uint8_t(plane == 1 ? v : 0),
                              c = uint8_t(plane == 2 ? v : 0);
                const uint32_t v32 = (kBitSpread[a] << 2) | (kBitSpread[b] << 1) | kBitSpread[c];
                if (IndexPair(a, b, c, q) != uint8_t(v32 >> (8 * q)))
                    return false;
            }
    return true;
}
static_assert(IndexPairMatchesBitSpread());

// Whole plane bytes of the 16-colour format: four output bytes each. A block
// builds each of the four bytes in its own row, then interleaves the rows.
struct Index16 {
    static constexpr std::size_t kBlock = 32; // plane bytes per vector block
    static PMSCAN_KERNEL void Run(uint8_t* __restrict dst, const uint8_t* __restrict a,
                                  const uint8_t* __restrict b, const uint8_t* __restrict c,
                                  std::size_t groups) {
        std::size_t k = 0;
        for (; k + kBlock <= groups; k += kBlock) {
            uint8_t r0[kBlock], r1[kBlock], r2[kBlock], r3[kBlock];
            for (std::size_t j = 0; j < kBlock; ++j) {
                r0[j] = IndexPair(a[k + j], b[k + j], c[k + j], 0);
                r1[j] = IndexPair(a[k + j], b[k + j], c[k + j], 1);
                r2[j] = IndexPair(a[k + j], b[k + j], c[k + j], 2);
                r3[j] = IndexPair(a[k + j], b[k + j], c[k + j], 3);
            }
            uint8_t* out = dst + 4 * k;
            for (std::size_t j = 0; j < kBlock; ++j) {
                out[4 * j] = r0[j];
                out[4 * j + 1] = r1[j];
                out[4 * j + 2] = r2[j];
                out[4 * j + 3] = r3[j];
            }
        }
        for (; k < groups; ++k) {
            const uint32_t v = (kBitSpread[a[k]] << 2) | (kBitSpread[b[k]] << 1) | kBitSpread[c[k]];
            dst[4 * k] = uint8_t(v);
            dst[4 * k + 1] = uint8_t(v >> 8);
            dst[4 * k + 2] = uint8_t(v >> 16);
            dst[4 * k + 3] = uint8_t(v >> 24);
        }
    }
};

#if PMSCAN_VECTOR_DISPATCH

// The 16-colour bytes with AVX2 table shuffles: output byte q of a plane byte
// takes the 2-bit chunk at bit 6 - 2q of each plane, its high bit to bit 6
// and its low bit to bit 2 for the first plane, one and two bits lower for
// the second and third. A nibble holds two chunks, so one table per chunk of
// a nibble and plane serves both nibbles: the high one for bytes 0 and 1,
// the low one for bytes 2 and 3.
struct Index16Tables {
    alignas(64) uint8_t t[2][3][64]; // [chunk of the nibble][plane], for 512 bits or 256
};

constexpr Index16Tables MakeIndex16Tables() {
    Index16Tables t{};
    for (int chunk = 0; chunk < 2; ++chunk)
        for (int plane = 0; plane < 3; ++plane)
            for (int i = 0; i < 64; ++i) {
                const unsigned n = unsigned(i) & 15; // every lane holds the same table
                const unsigned bits = chunk == 0 ? n >> 2 : n & 3;
                t.t[chunk][plane][i] = uint8_t((((bits >> 1) << 6) | ((bits & 1) << 2)) >> plane);
            }
    return t;
}

constexpr Index16Tables kIndex16Tables = MakeIndex16Tables();

__attribute__((target("avx2"), always_inline)) inline __m256i Index16Row(__m256i a, __m256i b,
                                                                         __m256i c, int chunk) {
    const __m256i t0 =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kIndex16Tables.t[chunk][0]));
    const __m256i t1 =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kIndex16Tables.t[chunk][1]));
    const __m256i t2 =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kIndex16Tables.t[chunk][2]));
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(t0, a), _mm256_shuffle_epi8(t1, b)),
                           _mm256_shuffle_epi8(t2, c));
}

// Whole groups of 32 plane bytes; returns the plane bytes done.
__attribute__((target("avx2"))) std::size_t Index16Avx2(uint8_t* dst, const uint8_t* a,
                                                        const uint8_t* b, const uint8_t* c,
                                                        std::size_t groups) {
    std::size_t k = 0;
    for (; k + 32 <= groups; k += 32) {
        const __m256i pa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
        const __m256i pb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k));
        const __m256i pc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + k));
        const __m256i low = _mm256_set1_epi8(0x0F);
        const __m256i ha = _mm256_and_si256(_mm256_srli_epi16(pa, 4), low);
        const __m256i hb = _mm256_and_si256(_mm256_srli_epi16(pb, 4), low);
        const __m256i hc = _mm256_and_si256(_mm256_srli_epi16(pc, 4), low);
        const __m256i la = _mm256_and_si256(pa, low), lb = _mm256_and_si256(pb, low);
        const __m256i lc = _mm256_and_si256(pc, low);
        const __m256i r0 = Index16Row(ha, hb, hc, 0), r1 = Index16Row(ha, hb, hc, 1);
        const __m256i r2 = Index16Row(la, lb, lc, 0), r3 = Index16Row(la, lb, lc, 1);
        // Output byte 4j + q is row q's byte j: interleave bytes, then pairs,
        // then put the lanes back in order.
        const __m256i lo01 = _mm256_unpacklo_epi8(r0, r1), hi01 = _mm256_unpackhi_epi8(r0, r1);
        const __m256i lo23 = _mm256_unpacklo_epi8(r2, r3), hi23 = _mm256_unpackhi_epi8(r2, r3);
        const __m256i q0 = _mm256_unpacklo_epi16(lo01, lo23),
                      q1 = _mm256_unpackhi_epi16(lo01, lo23);
        const __m256i q2 = _mm256_unpacklo_epi16(hi01, hi23),
                      q3 = _mm256_unpackhi_epi16(hi01, hi23);
        uint8_t* out = dst + 4 * k;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_permute2x128_si256(q0, q1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                            _mm256_permute2x128_si256(q2, q3, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64),
                            _mm256_permute2x128_si256(q0, q1, 0x31));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 96),
                            _mm256_permute2x128_si256(q2, q3, 0x31));
    }
    return k;
}

// The same with AVX-512: 64 plane bytes, 256 output bytes a group; the
// unpacks work within 128-bit lanes as before, and a transpose of the four
// registers' lanes puts the output in order.
PMSCAN_AVX512_TARGET __attribute__((always_inline)) inline __m512i Index16Table512(int chunk,
                                                                                   int plane) {
    return _mm512_load_si512(kIndex16Tables.t[chunk][plane]);
}

PMSCAN_AVX512_TARGET __attribute__((always_inline)) inline __m512i
Index16Row512(__m512i a, __m512i b, __m512i c, int chunk) {
    return _mm512_or_si512(_mm512_or_si512(_mm512_shuffle_epi8(Index16Table512(chunk, 0), a),
                                           _mm512_shuffle_epi8(Index16Table512(chunk, 1), b)),
                           _mm512_shuffle_epi8(Index16Table512(chunk, 2), c));
}

// 128-bit lanes of a and b as the shuffle's immediate picks them (masked with
// every lane set: GCC 12 warns about the undefined source of the plain form).
template <int Imm>
PMSCAN_AVX512_TARGET __attribute__((always_inline)) inline __m512i Lanes(__m512i a, __m512i b) {
    return _mm512_maskz_shuffle_i64x2(__mmask8(0xFF), a, b, Imm);
}

// Whole groups of 64 plane bytes; returns the plane bytes done.
PMSCAN_AVX512_TARGET std::size_t Index16Avx512(uint8_t* dst, const uint8_t* a, const uint8_t* b,
                                               const uint8_t* c, std::size_t groups) {
    std::size_t k = 0;
    for (; k + 64 <= groups; k += 64) {
        const __m512i pa = _mm512_loadu_si512(a + k), pb = _mm512_loadu_si512(b + k);
        const __m512i pc = _mm512_loadu_si512(c + k);
        const __m512i low = _mm512_set1_epi8(0x0F);
        const __m512i ha = _mm512_and_si512(_mm512_srli_epi16(pa, 4), low);
        const __m512i hb = _mm512_and_si512(_mm512_srli_epi16(pb, 4), low);
        const __m512i hc = _mm512_and_si512(_mm512_srli_epi16(pc, 4), low);
        const __m512i la = _mm512_and_si512(pa, low), lb = _mm512_and_si512(pb, low);
        const __m512i lc = _mm512_and_si512(pc, low);
        const __m512i r0 = Index16Row512(ha, hb, hc, 0), r1 = Index16Row512(ha, hb, hc, 1);
        const __m512i r2 = Index16Row512(la, lb, lc, 0), r3 = Index16Row512(la, lb, lc, 1);
        const __m512i lo01 = _mm512_unpacklo_epi8(r0, r1), hi01 = _mm512_unpackhi_epi8(r0, r1);
        const __m512i lo23 = _mm512_unpacklo_epi8(r2, r3), hi23 = _mm512_unpackhi_epi8(r2, r3);
        // Lane L of q0..q3 holds output bytes 64L + 0, 16, 32, 48 onwards.
        const __m512i q0 = _mm512_unpacklo_epi16(lo01, lo23),
                      q1 = _mm512_unpackhi_epi16(lo01, lo23);
        const __m512i q2 = _mm512_unpacklo_epi16(hi01, hi23),
                      q3 = _mm512_unpackhi_epi16(hi01, hi23);
        const __m512i t0 = Lanes<0x44>(q0, q1), t1 = Lanes<0x44>(q2, q3);
        const __m512i t2 = Lanes<0xEE>(q0, q1), t3 = Lanes<0xEE>(q2, q3);
        uint8_t* out = dst + 4 * k;
        _mm512_storeu_si512(out, Lanes<0x88>(t0, t1));
        _mm512_storeu_si512(out + 64, Lanes<0xDD>(t0, t1));
        _mm512_storeu_si512(out + 128, Lanes<0x88>(t2, t3));
        _mm512_storeu_si512(out + 192, Lanes<0xDD>(t2, t3));
    }
    return k;
}

#endif

// The colour cube index computed instead of looked up, so that it runs in
// vector lanes: q(v) = v - (v + 2) / 4 is the nearest of the six cube levels
// to the 3-bit level v.
constexpr uint8_t CubeLevel(unsigned v) {
    return uint8_t(v - ((v + 2) >> 2));
}
constexpr uint8_t CubeIndex(unsigned a, unsigned b, unsigned c) {
    return uint8_t(36 * CubeLevel(a) + 6 * CubeLevel(b) + CubeLevel(c));
}

// Whole plane bytes of the 256-colour format: two output bytes each, from
// bits 7-5 and bits 3-1 of every plane.
struct Index256 {
    static constexpr std::size_t kBlock = 32; // plane bytes per vector block
    static PMSCAN_KERNEL void Run(uint8_t* __restrict dst, const uint8_t* __restrict a,
                                  const uint8_t* __restrict b, const uint8_t* __restrict c,
                                  std::size_t pairs) {
        std::size_t k = 0;
        for (; k + kBlock <= pairs; k += kBlock)
            Bytes(dst + 2 * k, a + k, b + k, c + k, kBlock);
        Bytes(dst + 2 * k, a + k, b + k, c + k, pairs - k);
    }
    static PMSCAN_KERNEL void Bytes(uint8_t* __restrict dst, const uint8_t* __restrict a,
                                    const uint8_t* __restrict b, const uint8_t* __restrict c,
                                    std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            dst[2 * k] = CubeIndex(a[k] >> 5, b[k] >> 5, c[k] >> 5);
            dst[2 * k + 1] = CubeIndex((a[k] >> 1) & 7, (b[k] >> 1) & 7, (c[k] >> 1) & 7);
        }
    }
};

#if PMSCAN_VECTOR_DISPATCH

// The 256-colour cube index with AVX2 table shuffles: the three levels of a
// pixel index tables of 36 q, 6 q and q (q the nearest cube level), whose
// sum is at most 215 and so never leaves a byte.
struct CubeTables {
    alignas(32) uint8_t times36[32];
    alignas(32) uint8_t times6[32];
    alignas(32) uint8_t times1[32];
};

constexpr CubeTables MakeCubeTables() {
    CubeTables t{};
    for (int i = 0; i < 32; ++i) {
        const unsigned v = unsigned(i) & 7; // levels 0..7; both lanes alike
        t.times36[i] = uint8_t(36 * CubeLevel(v));
        t.times6[i] = uint8_t(6 * CubeLevel(v));
        t.times1[i] = CubeLevel(v);
    }
    return t;
}

constexpr CubeTables kCubeTables = MakeCubeTables();

__attribute__((target("avx2"), always_inline)) inline __m256i CubeTable(const uint8_t* t) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(t));
}

__attribute__((target("avx2"), always_inline)) inline __m256i CubeRow(__m256i a, __m256i b,
                                                                      __m256i c, int shift) {
    const __m256i seven = _mm256_set1_epi8(7);
    const __m256i la = _mm256_and_si256(_mm256_srli_epi16(a, shift), seven);
    const __m256i lb = _mm256_and_si256(_mm256_srli_epi16(b, shift), seven);
    const __m256i lc = _mm256_and_si256(_mm256_srli_epi16(c, shift), seven);
    return _mm256_add_epi8(_mm256_add_epi8(_mm256_shuffle_epi8(CubeTable(kCubeTables.times36), la),
                                           _mm256_shuffle_epi8(CubeTable(kCubeTables.times6), lb)),
                           _mm256_shuffle_epi8(CubeTable(kCubeTables.times1), lc));
}

// Whole groups of 32 plane bytes (64 pixels); returns the plane bytes done.
__attribute__((target("avx2"))) std::size_t Index256Avx2(uint8_t* dst, const uint8_t* a,
                                                         const uint8_t* b, const uint8_t* c,
                                                         std::size_t pairs) {
    std::size_t k = 0;
    for (; k + 32 <= pairs; k += 32) {
        const __m256i pa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
        const __m256i pb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k));
        const __m256i pc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + k));
        const __m256i early = CubeRow(pa, pb, pc, 5), late = CubeRow(pa, pb, pc, 1);
        const __m256i lo = _mm256_unpacklo_epi8(early, late),
                      hi = _mm256_unpackhi_epi8(early, late);
        uint8_t* out = dst + 2 * k;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return k;
}

#endif

struct Planes {
    const uint8_t* first;
    const uint8_t* second;
    const uint8_t* third;
};

// The planes of the first, second and third position: plane0 first, or
// the reverse. The 16/256-colour and 48-bit members put plane0 first for
// orderFlag 1, true colour for orderFlag 0.
Planes Order(const RawLine& line, bool plane0First) {
    if (plane0First)
        return {line.plane0, line.plane1, line.plane2};
    return {line.plane2, line.plane1, line.plane0};
}

} // namespace

constexpr std::array<uint8_t, 512> kColourCube = MakeColourCube();

namespace {
constexpr bool CubeIndexMatchesTable() {
    for (unsigned i = 0; i < 512; ++i)
        if (CubeIndex(i >> 6, (i >> 3) & 7, i & 7) != kColourCube[i])
            return false;
    return true;
}
static_assert(CubeIndexMatchesTable());
} // namespace

void Pix16Color(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t orderFlag,
                uint32_t widthAdjust) {
    PM_TRACE("Scanutil::Pix16Color");
    const Planes p = Order(line, orderFlag != 0);
    const int32_t f = detail::FillOnly(detail::FillCount(widthAdjust));
    // Two pixels per output byte: bytes are produced while the pixels left
    // exceed the fill count, then the fill repeats the last byte.
    const int64_t pixels = int64_t(line.count) - f;
    const int64_t copyBytes = pixels > 0 ? (pixels + 1) / 2 : 0;
    const detail::Span span =
        detail::Plan(copyBytes, (int64_t(f) + 1) / 2, uint64_t(line.planeBytes) * 4, dstBytes);
    const std::size_t groups = span.copy / 4; // one byte of each plane per 4 output bytes
    std::size_t done = 0;
#if PMSCAN_VECTOR_DISPATCH
    done = vector::Avx512Groups<64>(groups, [&](std::size_t k, std::size_t n) {
        return Index16Avx512(dst + 4 * k, p.first + k, p.second + k, p.third + k, n);
    });
    if (!done)
        done = vector::Avx2Groups<32>(groups, [&](std::size_t k, std::size_t n) {
            return Index16Avx2(dst + 4 * k, p.first + k, p.second + k, p.third + k, n);
        });
#endif
    vector::RunKernel<Index16>(dst + 4 * done, p.first + done, p.second + done, p.third + done,
                               groups - done);
    const std::size_t rest = span.copy % 4;
    if (rest) {
        const uint32_t v = (kBitSpread[p.first[groups]] << 2) |
                           (kBitSpread[p.second[groups]] << 1) | kBitSpread[p.third[groups]];
        for (std::size_t j = 0; j < rest; ++j)
            dst[4 * groups + j] = uint8_t(v >> (8 * j));
    }
    detail::FillRepeat<1>(dst, span);
}

void Pix256Color(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t orderFlag,
                 uint32_t widthAdjust) {
    PM_TRACE("Scanutil::Pix256Color");
    const Planes p = Order(line, orderFlag != 0);
    const int32_t f = detail::FillOnly(detail::FillCount(widthAdjust));
    const detail::Span span =
        detail::Plan(int64_t(line.count) - f, f, uint64_t(line.planeBytes) * 2, dstBytes);
    // Each plane byte holds two pixels: bits 7-5 the earlier, bits 3-1 the later.
    const std::size_t pairs = span.copy / 2;
    std::size_t done = 0;
#if PMSCAN_VECTOR_DISPATCH
    done = vector::Avx2Groups<32>(pairs, [&](std::size_t k, std::size_t n) {
        return Index256Avx2(dst + 2 * k, p.first + k, p.second + k, p.third + k, n);
    });
#endif
    vector::RunKernel<Index256>(dst + 2 * done, p.first + done, p.second + done, p.third + done,
                                pairs - done);
    if (span.copy % 2) {
        const unsigned a = p.first[pairs], b = p.second[pairs], c = p.third[pairs];
        dst[2 * pairs] = kColourCube[((a >> 5) << 6) | ((b >> 5) << 3) | (c >> 5)];
    }
    detail::FillRepeat<1>(dst, span);
}

void PixTrueColor(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t orderFlag,
                  uint32_t widthAdjust, uint32_t) {
    PM_TRACE("Scanutil::PixTrueColor");
    // The surplus flag is not looked at: a positive count is always a fill.
    const Planes p = Order(line, orderFlag == 0);
    const int32_t f = detail::FillOnly(detail::FillCount(widthAdjust));
    const detail::Span span =
        detail::Plan(int64_t(line.count) - f, f, line.planeBytes, dstBytes / 3);
    vector::Interleave3Lines<1>(dst, p.first, p.second, p.third, span.copy);
    detail::FillRepeat<3>(dst, span);
}

void Pix4096Color(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t,
                  uint32_t widthAdjust, uint32_t) {
    PM_TRACE("Scanutil::Pix4096Color");
    // Neither the order nor the surplus flag applies: the channel layout is
    // fixed and a positive count is always a fill.
    const int32_t f = detail::FillOnly(detail::FillCount(widthAdjust));
    // A pixel needs its whole source triple (its blue nibble is in the third byte).
    const detail::Span span =
        detail::Plan(int64_t(line.count) - f, f, 2 * uint64_t(line.planeBytes / 3), dstBytes / 2);
    const uint8_t* src = line.plane0;
    const std::size_t pairs = span.copy / 2;
    colour::PackTriples4096(dst, src, pairs);
    if (span.copy % 2)
        colour::PackLeftNibble(dst + 4 * pairs, src[3 * pairs], src[3 * pairs + 1],
                               src[3 * pairs + 2]);
    detail::FillRepeat<2>(dst, span);
}

void PixSuperColor(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t orderFlag,
                   uint32_t widthAdjust, uint32_t surplusAtStart, int32_t previewMode) {
    PM_TRACE("Scanutil::PixSuperColor");
    const Planes p = Order(line, orderFlag != 0);
    int32_t f = detail::FillCount(widthAdjust);
    int32_t skip = 0;
    if (surplusAtStart) {
        if (f < 0) {
            f = -f;
        } else {
            skip = f;
            f = 0;
        }
    }
    f = detail::FillOnly(f);
    if (previewMode) {
        // A preview asks the scanner for 8 bits per sample, so the planes
        // hold one byte per sample here; the skip is in samples all the same.
        const detail::Span span =
            detail::Plan(int64_t(line.count) - f, f,
                         detail::Readable(line.planeBytes, uint64_t(skip), 1), dstBytes / 3);
        const std::size_t off = span.copy ? std::size_t(skip) : 0; // no pointer past a plane
        vector::Interleave3Lines<1>(dst, p.first + off, p.second + off, p.third + off, span.copy);
        detail::FillRepeat<3>(dst, span);
        return;
    }
    const uint64_t skipBytes = 2 * uint64_t(skip);
    const detail::Span span = detail::Plan(
        int64_t(line.count) - f, f, detail::Readable(line.planeBytes, skipBytes, 2), dstBytes / 6);
    const std::size_t off = span.copy ? std::size_t(skipBytes) : 0; // no pointer past a plane
    // Samples move as two-byte units, their bytes in source order.
    vector::Interleave3Lines<2>(dst, p.first + off, p.second + off, p.third + off, span.copy);
    detail::FillRepeat<6>(dst, span);
}

} // namespace pmscan::Scanutil
