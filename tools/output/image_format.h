// What the library's output lines mean, and their conversion into rows that
// image files take.
//
// The tool asks for layout 1 (top-down lines, the scanner's channel order).
// Per pixel type, one library line holds:
//   Mono2       1 bit per pixel, leftmost in bit 7, 1 = white
//   Mono16      4-bit grey, two pixels per byte, left in the high nibble
//   Mono256     8-bit grey
//   Mono4096    16-bit grey, little-endian
//   Color16     4-bit index 4B + 2G + R (each a full-on channel), two per byte
//   Color256    index 36 q(B) + 6 q(G) + q(R), q = 0..5 (a 6x6x6 cube)
//   TrueColor   R, G, B bytes
//   Color4096   two bytes per pixel, big-endian 0x0BGR, 4 bits per channel
//   SuperColor  B, G, R as 16-bit little-endian samples; in a preview scan
//               B, G, R as bytes
//
// A "row" is the file-side form of a line, in the sample layout PNG uses:
// samples below 8 bits packed from the most significant bit, 16-bit samples
// big-endian, colour as R, G, B, indexed colour with a palette.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pmtool {

// The tool's mode names, each one pixel type of the library.
struct ModeInfo {
    const char* name;
    int32_t pixelType;
    const char* description;
};
inline constexpr std::size_t kModeCount = 9;
extern const ModeInfo kModes[kModeCount];
// Null when the name is not a mode.
const ModeInfo* FindMode(const char* name);

enum class SampleKind { Gray, Palette, Rgb };

struct RowFormat {
    SampleKind kind;
    int bitDepth;    // bits per sample: 1, 4, 8 or 16
    int channels;    // samples per pixel: 1, or 3 for RGB
    int paletteSize; // entries for Palette, else 0
};

struct PaletteEntry {
    uint8_t r, g, b;
};

// The file-side form of a pixel type; false for a code outside 0 to 8.
bool RowFormatFor(int32_t pixelType, bool preview, RowFormat* format);

// The palette a pixel type's indices stand for (Color16: 16 entries, Color256:
// 256, of which 216 are used); `out` holds 256 entries. Returns the count.
int PaletteFor(int32_t pixelType, PaletteEntry* out);

// Bytes of one row of `width` pixels.
std::size_t RowBytes(const RowFormat& format, uint32_t width);

// Bytes the library's line must hold for `width` pixels (before the stride's
// padding); the tool checks the library's stride against it.
std::size_t LineBytesNeeded(int32_t pixelType, bool preview, uint32_t width);

// Converts one library line of `width` pixels into a row. `line` holds at
// least LineBytesNeeded bytes, `row` RowBytes.
void LineToRow(int32_t pixelType, bool preview, const uint8_t* line, uint32_t width, uint8_t* row);

// The 8-bit samples JPEG takes: grey keeps one channel, palettes become RGB;
// 0 for 16-bit samples, which JPEG cannot hold.
int EightBitChannels(const RowFormat& format);
// A row as 8-bit samples: 1- and 4-bit grey widened to 0..255 (1-bit 1 is
// white), palette indices looked up. `out` holds width * EightBitChannels.
void RowTo8Bit(const RowFormat& format, const PaletteEntry* palette, const uint8_t* row,
               uint32_t width, uint8_t* out);

// Reducing 16-bit samples to 8 (the tool's --depth 8): the format of the
// reduced rows, false when `format` has no 16-bit samples.
bool ReducedTo8Bit(const RowFormat& format, RowFormat* reduced);
// `samples` big-endian 16-bit samples of `row` into bytes, rounded.
void Reduce16To8(const uint8_t* row, std::size_t samples, uint8_t* out);

} // namespace pmtool
