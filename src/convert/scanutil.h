// Unit conversion and output pixel conversions. Free functions, no state.
//
// Every conversion writes one output line forward from `dst` and never more
// than `dstBytes` bytes (the room of the line's slot); it reads at most
// `line.planeBytes` bytes of each plane. `widthAdjust` carries the scanner
// object's widthAdjust zero-extended from 16 bits; the conversions read its
// low 16 bits as a signed count.
#pragma once

#include <array>
#include <cstdint>

#include "control/raw_line.h"

namespace pmscan::Scanutil {

// A double-precision value as its IEEE 754 bit pattern. The unit conversions
// compute it with integer operations rounded as binary64 arithmetic rounds
// (to nearest, ties to even), so no FPU setting of the host can change it.
struct Binary64 {
    uint64_t bits;
    static Binary64 FromInt(int32_t v); // exact
};

// hundredths x dpi + 50, times the double 0.01, truncated toward zero; a
// result outside 32 bits saturates, NaN gives 0.
int32_t InchesToPixelsLumoWIA(Binary64 hundredths, int32_t dpi);
inline int32_t InchesToPixelsLumoWIA(int32_t hundredths, int32_t dpi) {
    return InchesToPixelsLumoWIA(Binary64::FromInt(hundredths), dpi);
}
// pixels / dpi x 100, unrounded.
Binary64 PixelsToInchesLumoWIA(int32_t pixels, int32_t dpi);

// Monochrome (mono.cpp).
void Pix2Mono(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t widthAdjust,
              uint32_t monoInvert);
void Pix16Mono(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t widthAdjust);
void Pix256MonoFinal(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t widthAdjust,
                     uint32_t surplusAtStart);
void Pix256MonoPreview(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t widthAdjust);
void Pix4096Mono(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t widthAdjust,
                 uint32_t surplusAtStart);

// Colour (colour.cpp).
void Pix16Color(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t orderFlag,
                uint32_t widthAdjust);
void Pix256Color(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t orderFlag,
                 uint32_t widthAdjust);
void PixTrueColor(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t orderFlag,
                  uint32_t widthAdjust, uint32_t surplusAtStart);
void Pix4096Color(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t orderFlag,
                  uint32_t widthAdjust, uint32_t surplusAtStart);
void PixSuperColor(const RawLine& line, uint8_t* dst, uint32_t dstBytes, uint32_t orderFlag,
                   uint32_t widthAdjust, uint32_t surplusAtStart, int32_t previewMode);

// Constant tables, built at compile time.
// Preview grey map: entry i = i - i/11 up to 252, then 231, 232, 234.
extern const std::array<uint8_t, 256> kPreviewGrey;
// 6x6x6 colour cube indexed by 64a + 8b + c of three 3-bit levels.
extern const std::array<uint8_t, 512> kColourCube;

} // namespace pmscan::Scanutil
