// Monochrome output conversions: black-and-white, 16 and 256 greys (final
// and preview), and two-byte grey. Each copies (or maps) the pixels the
// scanner delivered and repeats the last one to the full width; the shared
// clipping lives in copy_fill.h.
#include <array>
#include <cstring>

#include "convert/copy_fill.h"
#include "convert/scanutil.h"
#include "convert/vector_dispatch.h"
#include "frame/trace_scope.h"

namespace pmscan::Scanutil {

namespace {

constexpr std::array<uint8_t, 256> MakePreviewGrey() {
    std::array<uint8_t, 256> table{};
    for (std::size_t i = 0; i <= 252; ++i)
        table[i] = uint8_t(i - i / 11);
    table[253] = 231;
    table[254] = 232;
    table[255] = 234;
    return table;
}

// The members with a preparation step: a negative count is a fill count by
// its magnitude; otherwise, while the surplus sits at the start of the
// scanner line, that many pixels are skipped and nothing is filled.
struct Prepared {
    int32_t fill;
    int32_t skip;
};

Prepared Prepare(int32_t fill, uint32_t surplusAtStart) {
    if (fill < 0)
        return {-fill, 0};
    if (surplusAtStart)
        return {0, fill};
    return {fill, 0};
}

// Copies n bytes, each XORed with the mask: blocks of 32, 16 and 8 bytes
// (each a loop the compiler turns into vector instructions), then single
// bytes, so a line's last bytes need not go one at a time.
struct Complement {
    static PMSCAN_KERNEL void Run(uint8_t* __restrict dst, const uint8_t* __restrict src,
                                  std::size_t n, uint8_t mask) {
        std::size_t i = 0;
        for (; i + 32 <= n; i += 32)
            Block<32>(dst + i, src + i, mask);
        if (i + 16 <= n) {
            Block<16>(dst + i, src + i, mask);
            i += 16;
        }
        if (i + 8 <= n) {
            Block<8>(dst + i, src + i, mask);
            i += 8;
        }
        for (; i < n; ++i)
            dst[i] = uint8_t(src[i] ^ mask);
    }
    template <std::size_t N>
    static PMSCAN_KERNEL void Block(uint8_t* __restrict dst, const uint8_t* __restrict src,
                                    uint8_t mask) {
        for (std::size_t k = 0; k < N; ++k)
            dst[k] = uint8_t(src[k] ^ mask);
    }
};

// The preview grey map computed instead of looked up, so that it runs in
// vector lanes: i - i / 11 (the quotient as a 16-bit multiply-high) up to
// 252, and the three top levels raised to 231, 232 and 234.
constexpr uint8_t PreviewGrey(uint8_t v) {
    const uint16_t i = v;
    const uint16_t elevenths = uint16_t((uint32_t(i) * 5958u) >> 16);
    return uint8_t(i - elevenths + (i >= 253 ? 1 : 0) + (i == 255 ? 1 : 0));
}

struct PreviewMap {
    static constexpr std::size_t kBlock = 32; // bytes per vector block
    static PMSCAN_KERNEL void Run(uint8_t* __restrict dst, const uint8_t* __restrict src,
                                  std::size_t n) {
        std::size_t i = 0;
        for (; i + kBlock <= n; i += kBlock)
            for (std::size_t k = 0; k < kBlock; ++k)
                dst[i + k] = PreviewGrey(src[i + k]);
        for (; i < n; ++i)
            dst[i] = PreviewGrey(src[i]);
    }
};

} // namespace

constexpr std::array<uint8_t, 256> kPreviewGrey = MakePreviewGrey();

namespace {
constexpr bool PreviewGreyMatchesTable() {
    for (unsigned i = 0; i < 256; ++i)
        if (PreviewGrey(uint8_t(i)) != kPreviewGrey[i])
            return false;
    return true;
}
static_assert(PreviewGreyMatchesTable());
} // namespace

void Pix2Mono(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t widthAdjust,
              uint32_t monoInvert) {
    PM_TRACE("Scanutil::Pix2Mono");
    const int32_t count = line.count > 0 ? line.count : 0;
    const int32_t f = detail::FillCount(widthAdjust);
    // A line whose byte count is a multiple of 8 gets exactly one fill byte,
    // whatever the count says; FillRepeat writes it only while it lies in the
    // slot (with an unnarrowed area the slot ends with the line).
    int64_t fillBytes = f > 0 ? (int64_t(f) + 7) / 8 : 0;
    if (count > 0 && count % 8 == 0)
        fillBytes = 1;
    const detail::Span span = detail::Plan(count, fillBytes, line.planeBytes, dstBytes);
    // The scanner line and the output line never overlap.
    if (monoInvert)
        vector::RunKernel<Complement>(dst, line.plane0, span.copy, uint8_t(0xFF));
    else if (span.copy)
        std::memcpy(dst, line.plane0, span.copy);
    detail::FillRepeat<1>(dst, span);
}

void Pix16Mono(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t widthAdjust) {
    PM_TRACE("Scanutil::Pix16Mono");
    const int32_t f = detail::FillOnly(detail::FillCount(widthAdjust));
    const int64_t pixels = int64_t(line.count) - f;
    const int64_t copyBytes = pixels > 0 ? (pixels + 1) / 2 : 0;
    const detail::Span span =
        detail::Plan(copyBytes, (int64_t(f) + 1) / 2, line.planeBytes, dstBytes);
    if (span.copy)
        std::memcpy(dst, line.plane0, span.copy);
    detail::FillRepeat<1>(dst, span);
}

void Pix256MonoFinal(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t widthAdjust,
                     uint32_t surplusAtStart) {
    PM_TRACE("Scanutil::Pix256MonoFinal");
    const Prepared p = Prepare(detail::FillCount(widthAdjust), surplusAtStart);
    const detail::Span span =
        detail::Plan(int64_t(line.count) - p.fill, p.fill,
                     detail::Readable(line.planeBytes, uint32_t(p.skip), 1), dstBytes);
    if (span.copy)
        std::memcpy(dst, line.plane0 + p.skip, span.copy);
    detail::FillRepeat<1>(dst, span);
}

void Pix256MonoPreview(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t widthAdjust) {
    PM_TRACE("Scanutil::Pix256MonoPreview");
    const int32_t f = detail::FillOnly(detail::FillCount(widthAdjust));
    const detail::Span span = detail::Plan(int64_t(line.count) - f, f, line.planeBytes, dstBytes);
    vector::RunKernel<PreviewMap>(dst, line.plane0, span.copy);
    detail::FillRepeat<1>(dst, span);
}

void Pix4096Mono(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t widthAdjust,
                 uint32_t surplusAtStart) {
    PM_TRACE("Scanutil::Pix4096Mono");
    const Prepared p = Prepare(detail::FillCount(widthAdjust), surplusAtStart);
    const uint64_t skipBytes = 2 * uint64_t(p.skip);
    const detail::Span span =
        detail::Plan(int64_t(line.count) - p.fill, p.fill,
                     detail::Readable(line.planeBytes, skipBytes, 2), dstBytes / 2);
    if (span.copy)
        std::memcpy(dst, line.plane0 + skipBytes, 2 * span.copy);
    detail::FillRepeat<2>(dst, span);
}

} // namespace pmscan::Scanutil
