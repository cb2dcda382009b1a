// Library lines (layout 1) into file rows.
#include "image_format.h"

#include <cstring>

#include "pmscan/pmscan.h"

namespace pmtool {

// The functions here must agree on every pixel type: RowFormatFor describes the file row,
// LineBytesNeeded sizes the library line, and LineToRow turns one into the other, with PaletteFor
// supplying colours for the indexed types. RowTo8Bit and Reduce16To8 then narrow finished rows
// without knowing the pixel type. A type missing from a switch ends as false, zero bytes or an
// untouched row.
const ModeInfo kModes[kModeCount] = {
    {"lineart", PM_PIXEL_MONO2, "black and white, 1 bit per pixel"},
    {"gray4", PM_PIXEL_MONO16, "16 greys, 4 bits per pixel"},
    {"gray", PM_PIXEL_MONO256, "256 greys, 8 bits per pixel"},
    {"gray16", PM_PIXEL_MONO4096, "fine grey, 16 bits per pixel"},
    {"color8", PM_PIXEL_COLOR16, "8 colours (each channel on or off), 4-bit palette"},
    {"color256", PM_PIXEL_COLOR256, "216-colour cube, 8-bit palette"},
    {"color", PM_PIXEL_TRUECOLOR, "24-bit colour, 8 bits per channel"},
    {"color4096", PM_PIXEL_COLOR4096, "4096 colours, 4 bits per channel (stored as 8)"},
    {"color48", PM_PIXEL_SUPERCOLOR, "48-bit colour, 16 bits per channel"},
};

const ModeInfo* FindMode(const char* name) {
    for (const ModeInfo& mode : kModes)
        if (std::strcmp(mode.name, name) == 0)
            return &mode;
    return nullptr;
}

// Preview matters only for PM_PIXEL_SUPERCOLOR, whose channels drop from 16 to 8 bits;
// LineBytesNeeded and LineToRow must get the same flag. An unknown type leaves *format as it was.
bool RowFormatFor(int32_t pixelType, bool preview, RowFormat* format) {
    switch (pixelType) {
    case PM_PIXEL_MONO2:
        *format = {SampleKind::Gray, 1, 1, 0};
        return true;
    case PM_PIXEL_MONO16:
        *format = {SampleKind::Gray, 4, 1, 0};
        return true;
    case PM_PIXEL_MONO256:
        *format = {SampleKind::Gray, 8, 1, 0};
        return true;
    case PM_PIXEL_MONO4096:
        *format = {SampleKind::Gray, 16, 1, 0};
        return true;
    case PM_PIXEL_COLOR16:
        *format = {SampleKind::Palette, 4, 1, 16};
        return true;
    case PM_PIXEL_COLOR256:
        *format = {SampleKind::Palette, 8, 1, 256};
        return true;
    case PM_PIXEL_TRUECOLOR:
    case PM_PIXEL_COLOR4096:
        *format = {SampleKind::Rgb, 8, 3, 0};
        return true;
    case PM_PIXEL_SUPERCOLOR:
        *format = {SampleKind::Rgb, preview ? 8 : 16, 3, 0};
        return true;
    default:
        return false;
    }
}

int PaletteFor(int32_t pixelType, PaletteEntry* out) {
    if (pixelType == PM_PIXEL_COLOR16) {
        // Index 4B + 2G + R; the top bit is never set, entries 8-15 repeat 0-7.
        for (int i = 0; i < 16; ++i)
            out[i] = {uint8_t(i & 1 ? 255 : 0), uint8_t(i & 2 ? 255 : 0), uint8_t(i & 4 ? 255 : 0)};
        return 16;
    }
    if (pixelType == PM_PIXEL_COLOR256) {
        for (int i = 0; i < 256; ++i) {
            // Red runs fastest through the cube, in steps of 51: index 100 gives 204, 204, 102 and
            // 215 gives white. The remaining entries are black so that every 8-bit index finds
            // one.
            if (i < 216)
                out[i] = {uint8_t(i % 6 * 51), uint8_t(i / 6 % 6 * 51), uint8_t(i / 36 * 51)};
            else
                out[i] = {0, 0, 0};
        }
        return 256;
    }
    return 0;
}

std::size_t RowBytes(const RowFormat& format, uint32_t width) {
    // Multiplying in 64 bits keeps wide rows from wrapping, and a partial last byte counts whole:
    // 10 one-bit pixels need 17 / 8 = 2 bytes.
    uint64_t bits = uint64_t(width) * unsigned(format.channels) * unsigned(format.bitDepth);
    return std::size_t((bits + 7) / 8);
}

// Sizes the library's line, which can differ from RowBytes: PM_PIXEL_COLOR4096 takes 2 bytes a
// pixel here but 3 in the row.
std::size_t LineBytesNeeded(int32_t pixelType, bool preview, uint32_t width) {
    switch (pixelType) {
    case PM_PIXEL_MONO2:
        return (std::size_t(width) + 7) / 8;
    case PM_PIXEL_MONO16:
    case PM_PIXEL_COLOR16:
        return (std::size_t(width) + 1) / 2;
    case PM_PIXEL_MONO256:
    case PM_PIXEL_COLOR256:
        return width;
    case PM_PIXEL_MONO4096:
    case PM_PIXEL_COLOR4096:
        return std::size_t(width) * 2;
    case PM_PIXEL_TRUECOLOR:
        return std::size_t(width) * 3;
    case PM_PIXEL_SUPERCOLOR:
        return std::size_t(width) * (preview ? 3 : 6);
    default:
        return 0;
    }
}

// The row needs RowBytes of the matching format and must not overlap the line, as several cases
// write bytes before the source at that place is read.
void LineToRow(int32_t pixelType, bool preview, const uint8_t* line, uint32_t width, uint8_t* row) {
    switch (pixelType) {
    case PM_PIXEL_MONO2:
    case PM_PIXEL_MONO16:
    case PM_PIXEL_MONO256:
    case PM_PIXEL_COLOR16:
    case PM_PIXEL_COLOR256:
    case PM_PIXEL_TRUECOLOR:
        // Already in file order: packed from the top bit, R G B.
        std::memcpy(row, line, LineBytesNeeded(pixelType, preview, width));
        return;
    case PM_PIXEL_MONO4096:
        for (uint32_t x = 0; x < width; ++x) {
            // Swaps little-endian samples to big-endian, the order Reduce16To8 reads: 34 12
            // becomes 12 34.
            row[2 * x] = line[2 * x + 1];
            row[2 * x + 1] = line[2 * x];
        }
        return;
    case PM_PIXEL_COLOR4096:
        // 0x0BGR: 4-bit channels widened by 17, so 0xF becomes 0xFF.
        for (uint32_t x = 0; x < width; ++x) {
            // The high byte comes first here, unlike the 16-bit greys: bytes 0A 5F give red 255,
            // green 85, blue 170.
            uint8_t high = line[2 * x], low = line[2 * x + 1];
            row[3 * x] = uint8_t((low & 0x0F) * 17);
            row[3 * x + 1] = uint8_t((low >> 4) * 17);
            row[3 * x + 2] = uint8_t((high & 0x0F) * 17);
        }
        return;
    case PM_PIXEL_SUPERCOLOR:
        if (preview) {
            for (uint32_t x = 0; x < width; ++x) {
                row[3 * x] = line[3 * x + 2];
                row[3 * x + 1] = line[3 * x + 1];
                row[3 * x + 2] = line[3 * x];
            }
        } else {
            // B G R little-endian into R G B big-endian.
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t* p = line + 6 * x;
                uint8_t* q = row + 6 * x;
                // Reversing all six bytes swaps channel order and byte order in one go.
                q[0] = p[5];
                q[1] = p[4];
                q[2] = p[3];
                q[3] = p[2];
                q[4] = p[1];
                q[5] = p[0];
            }
        }
        return;
    default:
        return;
    }
}

int EightBitChannels(const RowFormat& format) {
    // Zero means RowTo8Bit cannot take the row; 16-bit samples go through Reduce16To8 first.
    // Palette rows count 3 because their indexes expand to RGB.
    if (format.bitDepth == 16)
        return 0;
    return format.kind == SampleKind::Gray ? 1 : 3;
}

void RowTo8Bit(const RowFormat& format, const PaletteEntry* palette, const uint8_t* row,
               uint32_t width, uint8_t* out) {
    auto index = [&](uint32_t x) -> unsigned {
        switch (format.bitDepth) {
        case 1:
            return (row[x / 8] >> (7 - x % 8)) & 1u;
        case 4:
            return x % 2 ? row[x / 2] & 0x0Fu : unsigned(row[x / 2] >> 4);
        default:
            return row[x];
        }
    };
    if (format.kind == SampleKind::Palette) {
        for (uint32_t x = 0; x < width; ++x) {
            const PaletteEntry& p = palette[index(x)];
            out[3 * x] = p.r;
            out[3 * x + 1] = p.g;
            out[3 * x + 2] = p.b;
        }
    } else if (format.bitDepth == 8) {
        std::memcpy(out, row, std::size_t(width) * unsigned(format.channels));
    } else {
        // Stretches the largest sample to 255, as 1 * 255 or 15 * 17.
        const unsigned scale = format.bitDepth == 1 ? 255u : 17u;
        for (uint32_t x = 0; x < width; ++x)
            out[x] = uint8_t(index(x) * scale);
    }
}

// On false *reduced is not written, so a caller that uses it either way must fill it beforehand.
bool ReducedTo8Bit(const RowFormat& format, RowFormat* reduced) {
    if (format.bitDepth != 16)
        return false;
    *reduced = format;
    reduced->bitDepth = 8;
    return true;
}

void Reduce16To8(const uint8_t* row, std::size_t samples, uint8_t* out) {
    for (std::size_t i = 0; i < samples; ++i) {
        const unsigned v = unsigned(row[2 * i]) << 8 | row[2 * i + 1];
        // Rounds to the nearest value instead of dropping the low byte: 128 gives 0, 129 gives 1
        // and 65535 gives 255. The largest sum, 16744192, fits in 32 bits.
        out[i] = uint8_t((v * 255u + 32767u) / 65535u);
    }
}

} // namespace pmtool
