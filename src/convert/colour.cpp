// Colour output conversions: 16 and 256 colour indices, 24-bit, 12-bit and
// 48-bit colour. Each converts the pixels the scanner delivered and repeats
// the last one to the full width; the shared clipping lives in copy_fill.h.
// The three planes of a line are chosen once per call, so the inner loops
// carry no branch on the order or the format.
#include <array>
#include <cstring>

#include "convert/copy_fill.h"
#include "convert/scanutil.h"
#include "frame/trace_scope.h"

namespace pmscan::Scanutil {

namespace {

constexpr std::array<uint8_t, 512> MakeColourCube() {
    // Nearest of the six cube levels to each of the eight 3-bit levels.
    constexpr uint8_t q[8] = {0, 1, 1, 2, 3, 4, 4, 5};
    std::array<uint8_t, 512> table{};
    for (int i = 0; i < 512; ++i)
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
        table[v] = out;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kBitSpread = MakeBitSpread();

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
    for (std::size_t k = 0; k < groups; ++k) {
        const uint32_t v =
            (kBitSpread[p.first[k]] << 2) | (kBitSpread[p.second[k]] << 1) | kBitSpread[p.third[k]];
        dst[4 * k] = uint8_t(v);
        dst[4 * k + 1] = uint8_t(v >> 8);
        dst[4 * k + 2] = uint8_t(v >> 16);
        dst[4 * k + 3] = uint8_t(v >> 24);
    }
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
    for (std::size_t k = 0; k < pairs; ++k) {
        const unsigned a = p.first[k], b = p.second[k], c = p.third[k];
        dst[2 * k] = kColourCube[((a >> 5) << 6) | ((b >> 5) << 3) | (c >> 5)];
        dst[2 * k + 1] =
            kColourCube[(((a >> 1) & 7) << 6) | (((b >> 1) & 7) << 3) | ((c >> 1) & 7)];
    }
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
    for (std::size_t i = 0; i < span.copy; ++i) {
        dst[3 * i] = p.first[i];
        dst[3 * i + 1] = p.second[i];
        dst[3 * i + 2] = p.third[i];
    }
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
    for (std::size_t k = 0; k < pairs; ++k) {
        const uint8_t s0 = src[3 * k], s1 = src[3 * k + 1], s2 = src[3 * k + 2];
        dst[4 * k] = uint8_t(s2 >> 4);
        dst[4 * k + 1] = uint8_t((s1 & 0xF0) | (s0 >> 4));
        dst[4 * k + 2] = uint8_t(s2 & 0x0F);
        dst[4 * k + 3] = uint8_t((s1 << 4) | (s0 & 0x0F));
    }
    if (span.copy % 2) {
        const uint8_t s0 = src[3 * pairs], s1 = src[3 * pairs + 1], s2 = src[3 * pairs + 2];
        dst[4 * pairs] = uint8_t(s2 >> 4);
        dst[4 * pairs + 1] = uint8_t((s1 & 0xF0) | (s0 >> 4));
    }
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
        const uint8_t* a = p.first + off;
        const uint8_t* b = p.second + off;
        const uint8_t* c = p.third + off;
        for (std::size_t i = 0; i < span.copy; ++i) {
            dst[3 * i] = a[i];
            dst[3 * i + 1] = b[i];
            dst[3 * i + 2] = c[i];
        }
        detail::FillRepeat<3>(dst, span);
        return;
    }
    const uint64_t skipBytes = 2 * uint64_t(skip);
    const detail::Span span = detail::Plan(
        int64_t(line.count) - f, f, detail::Readable(line.planeBytes, skipBytes, 2), dstBytes / 6);
    const std::size_t off = span.copy ? std::size_t(skipBytes) : 0; // no pointer past a plane
    const uint8_t* a = p.first + off;
    const uint8_t* b = p.second + off;
    const uint8_t* c = p.third + off;
    // Samples move as two-byte units, their bytes in source order.
    for (std::size_t i = 0; i < span.copy; ++i) {
        std::memcpy(dst + 6 * i, a + 2 * i, 2);
        std::memcpy(dst + 6 * i + 2, b + 2 * i, 2);
        std::memcpy(dst + 6 * i + 4, c + 2 * i, 2);
    }
    detail::FillRepeat<6>(dst, span);
}

} // namespace pmscan::Scanutil
