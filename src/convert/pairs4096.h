// Realigned 4-bit colour: the line assembler hands back three channel lines
// that hold one byte per pair of pixels, the left pixel in the high nibble.
#pragma once

#include <cstdint>

namespace pmscan::colour {

// Writes w pixels of realigned 4-bit colour from the channel lines a, b, c
// (channels 0, 1, 2) as the 2-byte output pixel 0x0XYZ, X, Y, Z being the
// channels 2, 1, 0. A half-used last pair (odd w) gives only its left pixel.
void PackPairs4096(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, int32_t w);

} // namespace pmscan::colour
