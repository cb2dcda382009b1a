// The 3 x 3 colour matrix applied to pixels of three 8-bit samples: for each
// output channel the sum of the three samples times their coefficients
// (fixed point, 1024 = 1.0), clamped to 0..255 x 1024 and shifted right by 10.
// Channel 0 is the sample at byte `first` (0 or 2) of a pixel, channel 2 the
// one at byte 2 - first; results go back to the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pmscan::colour {

struct Correction {
    const int32_t* matrix; // 9 coefficients, row by row
    int first;             // byte of channel 0 in a pixel: 0 or 2
};

// Corrects `pixels` pixels of an interleaved line in place. Any coefficients
// give the exact sums (formed in 64 bits where 32 could overflow).
void CorrectLine(uint8_t* line, std::size_t pixels, const Correction& c);

// Interleaves three lines of `width` samples into pixels a, b, c, a, b, c, ...
// and corrects each pixel, in one pass where the processor and the matrix
// allow it. Same bytes as an interleave followed by CorrectLine.
void InterleaveCorrected(uint8_t* dst, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                         std::size_t width, const Correction& correction);

} // namespace pmscan::colour
