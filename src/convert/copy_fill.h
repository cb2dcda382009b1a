// The copy-and-fill shape every output conversion shares: convert the pixels
// the scanner delivered, then repeat the last one to the full width. The
// helpers here work in the member's output unit (a byte, or a whole pixel)
// and clip both the copy and the fill to what the scanner line holds and what
// the output slot can take, so that no conversion reads or writes out of
// bounds whatever the counts say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pmscan::Scanutil::detail {

// The conversions take the scanner object's widthAdjust zero-extended from
// 16 bits; its low 16 bits are the signed count.
inline int32_t FillCount(uint32_t widthAdjust) {
    return int16_t(uint16_t(widthAdjust & 0xFFFFu));
}

// For the members without a preparation step. A negative count would have
// them convert more than `count` pixels; it means the scanner line is wider
// than the output line, so they convert the output width from the line's
// start and fill nothing.
inline int32_t FillOnly(int32_t fill) {
    return fill > 0 ? fill : 0;
}

inline uint64_t Min(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}

// Units of `unitBytes` readable behind a plane of `planeBytes` bytes once
// `skipBytes` have been passed over.
inline uint64_t Readable(uint32_t planeBytes, uint64_t skipBytes, uint64_t unitBytes) {
    return planeBytes > skipBytes ? (planeBytes - skipBytes) / unitBytes : 0;
}

// Output units of one line: the first `copy` are converted, the rest up to
// `end` repeat the last converted unit.
struct Span {
    std::size_t copy;
    std::size_t end;
};

// want: units the copy asks for; fill: units to append after it (either may
// be 0 or less: none); readable: units the scanner line can supply; room:
// units that fit in the output slot. When the scanner line runs short the
// fill starts where the data ends, so the line still gets its full width.
inline Span Plan(int64_t want, int64_t fill, uint64_t readable, uint64_t room) {
    const uint64_t w = want > 0 ? uint64_t(want) : 0;
    const uint64_t total = w + (fill > 0 ? uint64_t(fill) : 0);
    return Span{std::size_t(Min(Min(w, readable), room)), std::size_t(Min(total, room))};
}

// Writes units [span.copy, span.end) of `dst`, each equal to the last
// converted unit. With nothing converted there is no pixel to repeat: the
// fill then writes zero bytes (black for the grey and index formats, and for
// a black-and-white line as the scanner sends it).
template <std::size_t N> inline void FillRepeat(uint8_t* dst, const Span& span) {
    uint8_t unit[N] = {};
    if (span.copy > 0)
        std::memcpy(unit, dst + (span.copy - 1) * N, N);
    if constexpr (N == 1) {
        if (span.end > span.copy)
            std::memset(dst + span.copy, unit[0], span.end - span.copy);
    } else {
        for (std::size_t i = span.copy; i < span.end; ++i)
            std::memcpy(dst + i * N, unit, N);
    }
}

} // namespace pmscan::Scanutil::detail
