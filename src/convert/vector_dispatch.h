// Whole-line loops compiled for the processor they run on. A kernel is a
// struct with a static Run(); RunKernel<K>(args) runs it compiled with AVX2
// when the processor has it (on x86-64), else compiled for the baseline. The
// AVX2 byte shuffles are what let the compiler vectorise the 3- and 6-byte
// pixels of colour lines, which the baseline instruction set cannot shuffle.
// Both copies compute the same bytes.
//
// Inside a kernel, loops of a fixed trip count (a block of pixels) are the
// ones the compiler vectorises at the default optimisation level; the pixels
// after the last whole block go through a plain loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define PMSCAN_KERNEL inline __attribute__((always_inline))
#define PMSCAN_VECTOR_DISPATCH 1
#else
#define PMSCAN_KERNEL inline
#define PMSCAN_VECTOR_DISPATCH 0
#endif

// On arm64 NEON is always there: its kernels are chosen at build time.
#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define PMSCAN_NEON 1
#else
#define PMSCAN_NEON 0
#endif

namespace pmscan::vector {

#if PMSCAN_VECTOR_DISPATCH

// The one choice between the AVX2 and the baseline kernels. PMSCAN_NO_AVX2=1
// in the environment turns AVX2 off, so that the test command can run the
// baseline kernels on machines that have AVX2: both compute the same bytes,
// so the switch changes the speed and nothing else.
inline bool HasAvx2() {
    static const bool has = [] {
        const char* off = std::getenv("PMSCAN_NO_AVX2");
        if (off && std::strcmp(off, "1") == 0)
            return false;
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// AVX-512 with byte permutes and dot products (F, BW, VBMI, VNNI), for the
// few kernels that gain from registers twice as wide; they fall back to
// AVX2. Off whenever AVX2 is, and on its own with PMSCAN_NO_AVX512=1, so that
// the test command can run the AVX2 kernels on machines that would choose
// AVX-512. The same bytes either way.
#define PMSCAN_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vnni")))

inline bool HasAvx512() {
    static const bool has = [] {
        const char* off = std::getenv("PMSCAN_NO_AVX512");
        if (!HasAvx2() || (off && std::strcmp(off, "1") == 0))
            return false;
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vnni");
    }();
    return has;
}

template <typename Kernel, typename... Args>
__attribute__((target("avx2"))) void RunAvx2(Args... args) {
    Kernel::Run(args...);
}

template <typename Kernel, typename... Args> void RunBaseline(Args... args) {
    Kernel::Run(args...);
}

template <typename Kernel, typename... Args> inline void RunKernel(Args... args) {
    if (HasAvx2())
        RunAvx2<Kernel>(args...);
    else
        RunBaseline<Kernel>(args...);
}

#else

template <typename Kernel, typename... Args> inline void RunKernel(Args... args) {
    Kernel::Run(args...);
}

#endif

// Runs groups(first, count), which does the whole groups of Group pixels of
// the `count` from `first` and returns how many pixels it did, over a line of
// width >= Group pixels: the pixels after the last whole group are done by
// one more group that ends with the line, writing some outputs a second time
// with the same values (outputs never overlap the inputs).
template <std::size_t Group, typename Groups>
PMSCAN_KERNEL void InWholeGroups(std::size_t width, Groups groups) {
    if (groups(std::size_t(0), width) < width)
        groups(width - Group, Group);
}

#if PMSCAN_VECTOR_DISPATCH

// How an AVX2 kernel of whole groups leaves the units after its last group.
enum class Tail {
    kRedo,  // one more group that ends with the line (InWholeGroups): no rest
    kScalar // to the scalar kernel
};

// AVX2 for the whole groups, the scalar kernel for the rest: where the
// processor has AVX2, `usable` (the kernel's own condition) holds and there
// is a whole group, runs groups(first, count) over the `count` units and
// returns how many units it did; else returns 0. The caller's scalar kernel
// then does the units from there on. The one place besides RunKernel that
// picks AVX2, so both follow HasAvx2() (Avx512Groups below follows
// HasAvx512(), which implies it).
template <std::size_t Group, Tail T = Tail::kRedo, typename Groups>
PMSCAN_KERNEL std::size_t Avx2Groups(std::size_t count, Groups groups, bool usable = true) {
    if (!usable || count < Group || !HasAvx2())
        return 0;
    if constexpr (T == Tail::kScalar) {
        return groups(std::size_t(0), count);
    } else {
        InWholeGroups<Group>(count, groups);
        return count;
    }
}

// The same for the AVX-512 kernels, whose last group is always done again
// (Tail::kRedo); the caller's AVX2 or scalar kernel does what this leaves.
template <std::size_t Group, typename Groups>
PMSCAN_KERNEL std::size_t Avx512Groups(std::size_t count, Groups groups, bool usable = true) {
    if (!usable || count < Group || !HasAvx512())
        return 0;
    InWholeGroups<Group>(count, groups);
    return count;
}

#endif

// Three lines of `width` samples of N bytes into one line of pixels of three
// samples: a, b, c, a, b, c, ...
template <std::size_t N> struct Interleave3 {
    static constexpr std::size_t kBlock = 32; // pixels per vector block
    static PMSCAN_KERNEL void Run(uint8_t* __restrict dst, const uint8_t* __restrict a,
                                  const uint8_t* __restrict b, const uint8_t* __restrict c,
                                  std::size_t width) {
        std::size_t i = 0;
        for (; i + kBlock <= width; i += kBlock)
            Pixels(dst + 3 * N * i, a + N * i, b + N * i, c + N * i, kBlock);
        Pixels(dst + 3 * N * i, a + N * i, b + N * i, c + N * i, width - i);
    }
    static PMSCAN_KERNEL void Pixels(uint8_t* __restrict dst, const uint8_t* __restrict a,
                                     const uint8_t* __restrict b, const uint8_t* __restrict c,
                                     std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(dst + 3 * N * i, a + N * i, N);
            std::memcpy(dst + 3 * N * i + N, b + N * i, N);
            std::memcpy(dst + 3 * N * i + 2 * N, c + N * i, N);
        }
    }
};

// The reverse: one line of pixels of three N-byte samples into three lines.
template <std::size_t N> struct Split3 {
    static constexpr std::size_t kBlock = 32; // pixels per vector block
    static PMSCAN_KERNEL void Run(const uint8_t* __restrict src, uint8_t* __restrict a,
                                  uint8_t* __restrict b, uint8_t* __restrict c, std::size_t width) {
        std::size_t i = 0;
        for (; i + kBlock <= width; i += kBlock)
            Pixels(src + 3 * N * i, a + N * i, b + N * i, c + N * i, kBlock);
        Pixels(src + 3 * N * i, a + N * i, b + N * i, c + N * i, width - i);
    }
    static PMSCAN_KERNEL void Pixels(const uint8_t* __restrict src, uint8_t* __restrict a,
                                     uint8_t* __restrict b, uint8_t* __restrict c, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(a + N * i, src + 3 * N * i, N);
            std::memcpy(b + N * i, src + 3 * N * i + N, N);
            std::memcpy(c + N * i, src + 3 * N * i + 2 * N, N);
        }
    }
};

// Interleave3<N> over whole lines, with the pixels of whole 32-byte groups
// done by byte shuffles on AVX2 (about a third faster than the compiler's
// vectorisation of the same loop) and the rest by the kernel.
template <std::size_t N>
void Interleave3Lines(uint8_t* dst, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                      std::size_t width);

// Split3<N> over whole lines, the pixels of whole 96-byte groups done by
// byte shuffles on AVX2.
template <std::size_t N>
void Split3Lines(const uint8_t* src, uint8_t* a, uint8_t* b, uint8_t* c, std::size_t width);

#if PMSCAN_VECTOR_DISPATCH

namespace detail {

// A 128-bit lane of an interleave or split covers 48 bytes of pixels, three
// 16-byte chunks, against 16 bytes of each sample line. Byte j of every chunk
// belongs to a different line in each of the three chunks, so one shuffle
// per line puts each of its bytes at the position it takes in its chunk, and
// two blends per chunk then choose the right line at each position.

// The line (0, 1, 2) of byte j of chunk t, for samples of N bytes.
template <std::size_t N> constexpr int LineOf(int t, int j) {
    return ((16 * t + j) / int(N)) % 3;
}

// The byte of the line's 16 that byte j of chunk t holds.
template <std::size_t N> constexpr int8_t ByteOf(int t, int j) {
    const int out = 16 * t + j, sample = out / int(N);
    return int8_t(int(N) * (sample / 3) + out % int(N));
}

template <std::size_t N> constexpr bool EachChunkTakesADifferentLine() {
    for (int j = 0; j < 16; ++j)
        if (LineOf<N>(0, j) == LineOf<N>(1, j) || LineOf<N>(1, j) == LineOf<N>(2, j) ||
            LineOf<N>(0, j) == LineOf<N>(2, j))
            return false;
    return true;
}
static_assert(EachChunkTakesADifferentLine<1>() && EachChunkTakesADifferentLine<2>());

// place[line]: the line's bytes moved to their positions in the chunks;
// pick[t][k]: 0x80 where chunk t takes line k + 1. Both lanes alike.
template <std::size_t N> struct InterleaveMasks {
    alignas(32) int8_t place[3][32];
    alignas(32) int8_t pick[3][2][32];
};

template <std::size_t N> constexpr InterleaveMasks<N> MakeInterleaveMasks() {
    InterleaveMasks<N> r{};
    for (int i = 0; i < 32; ++i) {
        const int j = i % 16;
        for (int t = 0; t < 3; ++t) {
            const int line = LineOf<N>(t, j);
            r.place[line][i] = ByteOf<N>(t, j);
            r.pick[t][0][i] = line == 1 ? int8_t(-128) : int8_t(0);
            r.pick[t][1][i] = line == 2 ? int8_t(-128) : int8_t(0);
        }
    }
    return r;
}

template <std::size_t N>
inline constexpr InterleaveMasks<N> kInterleaveMasks = MakeInterleaveMasks<N>();

__attribute__((target("avx2"), always_inline)) inline __m256i Load32(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

__attribute__((target("avx2"), always_inline)) inline __m256i Mask32(const int8_t* m) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
}

// Of x, y, z the one that pick (two masks) chooses at each byte.
__attribute__((target("avx2"), always_inline)) inline __m256i Pick3(__m256i x, __m256i y, __m256i z,
                                                                    const int8_t (*pick)[32]) {
    return _mm256_blendv_epi8(_mm256_blendv_epi8(x, y, Mask32(pick[0])), z, Mask32(pick[1]));
}

// The 96 bytes of 32 / N pixels whose samples are the bytes of pa, pb and pc.
template <std::size_t N>
__attribute__((target("avx2"), always_inline)) inline void
StoreInterleaved(uint8_t* d, __m256i pa, __m256i pb, __m256i pc) {
    const InterleaveMasks<N>& m = kInterleaveMasks<N>;
    const __m256i a = _mm256_shuffle_epi8(pa, Mask32(m.place[0]));
    const __m256i b = _mm256_shuffle_epi8(pb, Mask32(m.place[1]));
    const __m256i c = _mm256_shuffle_epi8(pc, Mask32(m.place[2]));
    const __m256i v0 = Pick3(a, b, c, m.pick[0]);
    const __m256i v1 = Pick3(a, b, c, m.pick[1]);
    const __m256i v2 = Pick3(a, b, c, m.pick[2]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute2x128_si256(v0, v1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32),
                        _mm256_permute2x128_si256(v2, v0, 0x30));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 64),
                        _mm256_permute2x128_si256(v1, v2, 0x31));
}

// Returns the pixels done: whole groups of 32 / N.
template <std::size_t N>
__attribute__((target("avx2"))) std::size_t Interleave3Avx2(uint8_t* dst, const uint8_t* a,
                                                            const uint8_t* b, const uint8_t* c,
                                                            std::size_t width) {
    constexpr std::size_t kPixels = 32 / N;
    std::size_t i = 0;
    for (; i + kPixels <= width; i += kPixels)
        StoreInterleaved<N>(dst + 3 * N * i,
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + N * i)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + N * i)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + N * i)));
    return i;
}

// Splitting, the other way round: for each line, two blends take at every
// position the chunk that holds that line's byte there (pick[line][k]: 0x80
// where it is chunk k + 1), and one shuffle puts the bytes in sample order.
template <std::size_t N> struct SplitMasks {
    alignas(32) int8_t pick[3][2][32];
    alignas(32) int8_t order[3][32];
};

template <std::size_t N> constexpr SplitMasks<N> MakeSplitMasks() {
    SplitMasks<N> r{};
    for (int i = 0; i < 32; ++i) {
        const int j = i % 16;
        for (int t = 0; t < 3; ++t) {
            const int line = LineOf<N>(t, j);
            r.pick[line][0][i] = t == 1 ? int8_t(-128) : int8_t(0);
            r.pick[line][1][i] = t == 2 ? int8_t(-128) : int8_t(0);
            r.order[line][16 * (i / 16) + ByteOf<N>(t, j)] = int8_t(j);
        }
    }
    return r;
}

template <std::size_t N> inline constexpr SplitMasks<N> kSplitMasks = MakeSplitMasks<N>();

// The three sample lines of the 96 bytes at s (32 / N pixels), in order.
template <std::size_t N> struct Split96 { __m256i a, b, c; };

template <std::size_t N>
__attribute__((target("avx2"), always_inline)) inline Split96<N> LoadSplit(const uint8_t* s) {
    const SplitMasks<N>& m = kSplitMasks<N>;
    const __m256i v0 = Load32(s), v1 = Load32(s + 32), v2 = Load32(s + 64);
    // Lane 0 takes bytes 0-47, lane 1 bytes 48-95, as chunks t0, t1, t2.
    const __m256i t0 = _mm256_permute2x128_si256(v0, v1, 0x30);
    const __m256i t1 = _mm256_permute2x128_si256(v0, v2, 0x21);
    const __m256i t2 = _mm256_permute2x128_si256(v1, v2, 0x30);
    return {_mm256_shuffle_epi8(Pick3(t0, t1, t2, m.pick[0]), Mask32(m.order[0])),
            _mm256_shuffle_epi8(Pick3(t0, t1, t2, m.pick[1]), Mask32(m.order[1])),
            _mm256_shuffle_epi8(Pick3(t0, t1, t2, m.pick[2]), Mask32(m.order[2]))};
}

// Returns the pixels done: whole groups of 32 / N.
template <std::size_t N>
__attribute__((target("avx2"))) std::size_t Split3Avx2(const uint8_t* src, uint8_t* a, uint8_t* b,
                                                       uint8_t* c, std::size_t width) {
    constexpr std::size_t kPixels = 32 / N;
    std::size_t i = 0;
    for (; i + kPixels <= width; i += kPixels) {
        const Split96<N> v = LoadSplit<N>(src + 3 * N * i);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + N * i), v.a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + N * i), v.b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + N * i), v.c);
    }
    return i;
}

// The 192 bytes of 64 / N pixels with AVX-512 byte permutes across whole
// registers, for the AVX-512 kernels that end in an interleave (the plain
// interleave and split gain nothing from them: they wait for memory). Each
// 64-byte chunk q takes its bytes of two lines with one permute and those of
// the third with a second: first[q] picks line 0 (byte k) or line 1 (64 + k),
// third[q] keeps that (the position) or takes line 2 (64 + k).
struct Permutes512 {
    alignas(64) uint8_t first[3][64];
    alignas(64) uint8_t third[3][64];
};

template <std::size_t N> constexpr Permutes512 MakePermutes512() {
    Permutes512 r{};
    for (int q = 0; q < 3; ++q)
        for (int j = 0; j < 64; ++j) {
            const int out = 64 * q + j, sample = out / int(N), line = sample % 3;
            const int k = int(N) * (sample / 3) + out % int(N); // the byte of its line
            r.first[q][j] = uint8_t(line == 1 ? 64 + k : line == 0 ? k : 0);
            r.third[q][j] = uint8_t(line == 2 ? 64 + k : j);
        }
    return r;
}

template <std::size_t N> inline constexpr Permutes512 kPermutes512 = MakePermutes512<N>();

// The 192 bytes of 64 / N pixels whose samples are the bytes of pa, pb, pc.
template <std::size_t N>
PMSCAN_AVX512_TARGET __attribute__((always_inline)) inline void
StoreInterleaved512(uint8_t* d, __m512i pa, __m512i pb, __m512i pc) {
    const Permutes512& p = kPermutes512<N>;
    for (int q = 0; q < 3; ++q) {
        const __m512i t = _mm512_permutex2var_epi8(pa, _mm512_load_si512(p.first[q]), pb);
        _mm512_storeu_si512(d + 64 * q,
                            _mm512_permutex2var_epi8(t, _mm512_load_si512(p.third[q]), pc));
    }
}

} // namespace detail

#endif

#if PMSCAN_NEON

namespace detail {

// NEON's structure stores and loads (st3/ld3) interleave and split three
// samples of 1 or 2 bytes directly. Each does the whole groups of 16 bytes a
// sample line and returns how many samples it did.
template <std::size_t N>
std::size_t Interleave3Neon(uint8_t* dst, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                            std::size_t width) {
    constexpr std::size_t kGroup = 16 / N;
    std::size_t i = 0;
    for (; i + kGroup <= width; i += kGroup) {
        if constexpr (N == 1) {
            const uint8x16x3_t v = {{vld1q_u8(a + i), vld1q_u8(b + i), vld1q_u8(c + i)}};
            vst3q_u8(dst + 3 * i, v);
        } else {
            const uint16x8x3_t v = {{vreinterpretq_u16_u8(vld1q_u8(a + N * i)),
                                     vreinterpretq_u16_u8(vld1q_u8(b + N * i)),
                                     vreinterpretq_u16_u8(vld1q_u8(c + N * i))}};
            uint16_t lanes[3 * kGroup];
            vst3q_u16(lanes, v);
            std::memcpy(dst + 3 * N * i, lanes, sizeof lanes);
        }
    }
    return i;
}

template <std::size_t N>
std::size_t Split3Neon(const uint8_t* src, uint8_t* a, uint8_t* b, uint8_t* c, std::size_t width) {
    constexpr std::size_t kGroup = 16 / N;
    std::size_t i = 0;
    for (; i + kGroup <= width; i += kGroup) {
        if constexpr (N == 1) {
            const uint8x16x3_t v = vld3q_u8(src + 3 * i);
            vst1q_u8(a + i, v.val[0]);
            vst1q_u8(b + i, v.val[1]);
            vst1q_u8(c + i, v.val[2]);
        } else {
            uint16_t lanes[3 * kGroup];
            std::memcpy(lanes, src + 3 * N * i, sizeof lanes);
            const uint16x8x3_t v = vld3q_u16(lanes);
            vst1q_u8(a + N * i, vreinterpretq_u8_u16(v.val[0]));
            vst1q_u8(b + N * i, vreinterpretq_u8_u16(v.val[1]));
            vst1q_u8(c + N * i, vreinterpretq_u8_u16(v.val[2]));
        }
    }
    return i;
}

} // namespace detail

#endif

template <std::size_t N>
void Interleave3Lines(uint8_t* dst, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                      std::size_t width) {
    std::size_t done = 0;
#if PMSCAN_VECTOR_DISPATCH
    done = Avx2Groups<32 / N>(width, [&](std::size_t i, std::size_t n) {
        return detail::Interleave3Avx2<N>(dst + 3 * N * i, a + N * i, b + N * i, c + N * i, n);
    });
#elif PMSCAN_NEON
    if constexpr (N == 1 || N == 2)
        done = detail::Interleave3Neon<N>(dst, a, b, c, width);
#endif
    RunKernel<Interleave3<N>>(dst + 3 * N * done, a + N * done, b + N * done, c + N * done,
                              width - done);
}

template <std::size_t N>
void Split3Lines(const uint8_t* src, uint8_t* a, uint8_t* b, uint8_t* c, std::size_t width) {
    std::size_t done = 0;
#if PMSCAN_VECTOR_DISPATCH
    done = Avx2Groups<32 / N>(width, [&](std::size_t i, std::size_t n) {
        return detail::Split3Avx2<N>(src + 3 * N * i, a + N * i, b + N * i, c + N * i, n);
    });
#elif PMSCAN_NEON
    if constexpr (N == 1 || N == 2)
        done = detail::Split3Neon<N>(src, a, b, c, width);
#endif
    RunKernel<Split3<N>>(src + 3 * N * done, a + N * done, b + N * done, c + N * done,
                         width - done);
}

} // namespace pmscan::vector
