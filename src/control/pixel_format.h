// Output pixel types and the scanner data each one asks for.
//
// What the scanner sends for one image line, per pixel type. W' is the width
// the area command A sends (a multiple of 8); samples run left to right; a
// higher sample value is lighter; 16-bit samples are little-endian.
//
//  type          C (mode)  D (bits)  scanner lines per image line and layout
//  0 Mono2       0         1         1 line, W'/8 bytes, leftmost pixel in bit 7, 1 = white
//  1 Mono16      0         4         1 line, W'/2 bytes, left pixel in the high nibble
//  2 Mono256     0         8         1 line, W' bytes
//  3 Color16     2 (as 1)  1         3 lines red, green, blue, each as Mono2
//  4 Color256    2 (as 1)  3         3 lines red, green, blue, W'/2 bytes each; each
//                                    nibble holds the 3-bit level in its top 3 bits
//  5 TrueColor   0x13      8         1 line, 3W' bytes, red, green, blue per pixel
//                0x12      8         3 lines red, green, blue, W' bytes each
//                                    (0x12 when the setting "bColorByte" is not 1)
//  6 Color4096   0x13      4         1 line, 3W'/2 bytes: per pair of pixels the
//                                    bytes red, green, blue, left pixel in the high nibble
//  7 SuperColor  2 (as 1)  16        3 lines red, green, blue, 2W' bytes each
//                2 (as 1)  8         preview: 3 lines red, green, blue, W' bytes each
//  8 Mono4096    0         16        1 line, 2W' bytes
//
// Colour line distance (modes 0x12 and 0x13 only, d = lineDistanceLines > 0):
// the scanner sends h + 2d image lines; its image line k carries red of area
// line k, green of area line k - d and blue of area line k - 2d, which the
// line assembler realigns.
//
// Line averaging (meanNum m > 1, never with 1-bit data): the scanner scans at
// m times the vertical resolution, top and height; every m consecutive
// scanner lines of the same colour are averaged into one line, sample by
// sample, rounded to nearest ((sum + m/2) / m), before realignment and
// conversion. 3-bit levels are averaged as levels, 4-bit and 16-bit samples
// as values.
#pragma once

#include <cstdint>

namespace pmscan {

enum class ColorMode : uint8_t {
    kMono = 0,
    kLineSequential = 2, // sent as 1
    kLineColour = 0x12,  // three lines per image line, one per colour
    kPixelColour = 0x13, // one line, three samples per pixel
};

struct PixelFormat {
    uint32_t pixelsPerGroup;
    uint32_t bytesPerGroup;
    int32_t conversionKind;
    uint8_t dataBits;
    uint8_t colorMode; // TrueColor: 0x13 here, 0x12 when "bColorByte" is not 1
};

// Indexed by PixelType 0..8; the preview variants of SuperColor are separate.
inline constexpr PixelFormat kPixelFormats[9] = {
    {8, 1, 0, 1, 0},    {2, 1, 1, 4, 0},    {1, 1, 2, 8, 0},  {2, 1, 3, 1, 2},  {1, 1, 4, 3, 2},
    {1, 3, 5, 8, 0x13}, {1, 2, 6, 4, 0x13}, {1, 6, 7, 16, 2}, {1, 2, 8, 16, 0},
};
inline constexpr PixelFormat kSuperColorPreview = {1, 3, 7, 8, 2};

} // namespace pmscan
