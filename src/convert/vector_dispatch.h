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
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#define PMSCAN_KERNEL inline __attribute__((always_inline))
#define PMSCAN_VECTOR_DISPATCH 1
#else
#define PMSCAN_KERNEL inline
#define PMSCAN_VECTOR_DISPATCH 0
#endif

namespace pmscan::vector {

#if PMSCAN_VECTOR_DISPATCH

inline bool HasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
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
                                  uint8_t* __restrict b, uint8_t* __restrict c,
                                  std::size_t width) {
        std::size_t i = 0;
        for (; i + kBlock <= width; i += kBlock)
            Pixels(src + 3 * N * i, a + N * i, b + N * i, c + N * i, kBlock);
        Pixels(src + 3 * N * i, a + N * i, b + N * i, c + N * i, width - i);
    }
    static PMSCAN_KERNEL void Pixels(const uint8_t* __restrict src, uint8_t* __restrict a,
                                     uint8_t* __restrict b, uint8_t* __restrict c,
                                     std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(a + N * i, src + 3 * N * i, N);
            std::memcpy(b + N * i, src + 3 * N * i + N, N);
            std::memcpy(c + N * i, src + 3 * N * i + 2 * N, N);
        }
    }
};

} // namespace pmscan::vector
