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

#include "pmscan/pmscan.h"
#include "protocol/wire.h"

namespace pmscan {

struct PixelFormat {
    uint32_t pixelsPerGroup;
    uint32_t bytesPerGroup;
    int32_t conversionKind; // the PMPixelType whose conversion runs
    uint8_t dataBits;
    ColorMode colorMode; // TrueColor: kPixelColor here, kLineColor when "bColorByte" is not 1
};

namespace pixel_format_table {
constexpr ColorMode kM = ColorMode::kMono, kS = ColorMode::kLineSequential,
                    kP = ColorMode::kPixelColor;
} // namespace pixel_format_table

// Indexed by PMPixelType; the preview variant of SuperColor is separate.
inline constexpr PixelFormat kPixelFormats[9] = {
    {8, 1, PM_PIXEL_MONO2, 1, pixel_format_table::kM},
    {2, 1, PM_PIXEL_MONO16, 4, pixel_format_table::kM},
    {1, 1, PM_PIXEL_MONO256, 8, pixel_format_table::kM},
    {2, 1, PM_PIXEL_COLOR16, 1, pixel_format_table::kS},
    {1, 1, PM_PIXEL_COLOR256, 3, pixel_format_table::kS},
    {1, 3, PM_PIXEL_TRUECOLOR, 8, pixel_format_table::kP},
    {1, 2, PM_PIXEL_COLOR4096, 4, pixel_format_table::kP},
    {1, 6, PM_PIXEL_SUPERCOLOR, 16, pixel_format_table::kS},
    {1, 2, PM_PIXEL_MONO4096, 16, pixel_format_table::kM},
};
inline constexpr PixelFormat kSuperColorPreview = {1, 3, PM_PIXEL_SUPERCOLOR, 8,
                                                   ColorMode::kLineSequential};

} // namespace pmscan
