// Realigned 4-bit colour: the line assembler hands back three channel lines
// that hold one byte per pair of pixels, the left pixel in the high nibble.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/vector_dispatch.h"

namespace pmscan::colour {

// One pair of pixels of 4-bit colour from its channel bytes a, b, c
// (channels 0, 1, 2; the left pixel in the high nibbles) as two 2-byte
// output pixels 0x0XYZ, X, Y, Z being the channels 2, 1, 0.
PMSCAN_KERNEL void PackNibblePair(uint8_t* d, uint8_t a, uint8_t b, uint8_t c) {
    d[0] = uint8_t(c >> 4);
    d[1] = uint8_t((b & 0xF0) | (a >> 4));
    d[2] = uint8_t(c & 0x0F);
    d[3] = uint8_t((b << 4) | (a & 0x0F));
}

// The left pixel alone, of a last, half-used pair.
PMSCAN_KERNEL void PackLeftNibble(uint8_t* d, uint8_t a, uint8_t b, uint8_t c) {
    d[0] = uint8_t(c >> 4);
    d[1] = uint8_t((b & 0xF0) | (a >> 4));
}

// Writes w pixels of realigned 4-bit colour from the channel lines a, b, c
// (channels 0, 1, 2) as the 2-byte output pixel 0x0XYZ, X, Y, Z being the
// channels 2, 1, 0. A half-used last pair (odd w) gives only its left pixel.
void PackPairs4096(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, int32_t w);

// Writes the output pixels of `pairs` whole pairs of 4-bit colour as the
// scanner sends them: three bytes per pair, channels 0, 1, 2 (left pixel in
// the high nibbles). The output must not overlap the source.
void PackTriples4096(uint8_t* d, const uint8_t* src, std::size_t pairs);

} // namespace pmscan::colour
