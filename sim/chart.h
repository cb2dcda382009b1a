// The simulator's test chart: a deterministic picture defined in document
// coordinates, so a scan at any resolution and area samples the same page.
//
// Tests include this header to build expected images without going through
// the library's conversion code; the simulator renders its lines from it.
//
// Coordinates: pixel x of a scan at xres dpi has its centre at
// (x + 0.5) / xres inches from the page's left edge, line y likewise from the
// top. Positions are handled in whole micro-inches (integer arithmetic only),
// so every build produces the same samples. Anything left of or above the
// page (negative x or y) is white.
//
// Layout, repeating every 4 inches down the page:
//   0.00-0.25 in  white; on the pages of a sheet feeder, page p carries p
//                 black marks (0.15 in squares) so pages can be told apart
//   0.25-0.50     continuous grey ramp, black to white every 2 inches
//   0.50-0.75     16-step grey wedge, 0.125 in per step
//   0.75-1.50     colour patches, 0.25 in squares from a 12-colour palette
//   1.50-2.50     gradients: red across, green down, blue diagonally
//   2.50-2.75     fine vertical black lines, 0.01 in wide every 0.05 in
//   2.75-3.00     fine horizontal dark blue lines, 0.005 in wide every 0.02 in
//   3.00-4.00     light grey ground with a red ring, a black diagonal cross
//                 and a blue square with a white dot, every 2 inches across
//
// Samples are 16-bit per colour (0 black, 65535 full). Grey from colour:
//   grey = (77 R + 150 G + 29 B + 128) >> 8      (16-bit in, 16-bit out)
// Reductions the scanner applies: 8-bit = v >> 8, 4-bit = v >> 12,
// 3-bit level = v >> 13, 1-bit = (v >= 0x8000), 1 meaning white.
#pragma once

#include <cstdint>

namespace pmsim {

struct Rgb16 {
    uint16_t r, g, b;
};

inline constexpr Rgb16 kWhite = {65535, 65535, 65535};
inline constexpr int64_t kMicro = 1000000; // micro-inches per inch

// Centre of pixel `index` at `dpi`, in micro-inches (index >= 0).
inline int64_t PixelCentreMicro(int64_t index, int32_t dpi) {
    return ((2 * index + 1) * (kMicro / 2)) / dpi;
}

inline uint16_t Ramp16(int64_t pos, int64_t span) {
    // 0 at pos 0, 65535 at pos span - 1.
    if (span <= 1)
        return 0;
    return uint16_t((pos * 65535) / (span - 1));
}

inline uint16_t GreyOf(Rgb16 c) {
    return uint16_t((77u * c.r + 150u * c.g + 29u * c.b + 128u) >> 8);
}

// The chart at a point given in micro-inches (both >= 0). `page` > 0 adds
// that many page marks to the top band of the first period.
inline Rgb16 ChartAtMicro(int64_t ux, int64_t uy, int page = 0) {
    const int64_t vy = uy % (4 * kMicro);
    if (vy < 250000) {
        if (page > 0 && uy < 4 * kMicro && vy >= 50000 && vy < 200000) {
            const int64_t slot = ux - 100000;
            if (slot >= 0 && slot / 250000 < page && slot % 250000 < 150000)
                return {0, 0, 0};
        }
        return kWhite;
    }
    if (vy < 500000) {
        const uint16_t g = Ramp16(ux % (2 * kMicro), 2 * kMicro);
        return {g, g, g};
    }
    if (vy < 750000) {
        const uint16_t g = uint16_t(((ux % (2 * kMicro)) / 125000) * 65535 / 15);
        return {g, g, g};
    }
    if (vy < 1500000) {
        static constexpr Rgb16 kPalette[12] = {
            {65535, 0, 0},
            {0, 65535, 0},
            {0, 0, 65535},
            {0, 65535, 65535},
            {65535, 0, 65535},
            {65535, 65535, 0},
            {0, 0, 0},
            {65535, 65535, 65535},
            {61234, 33221, 4321},
            {30123, 9876, 45678},
            {5555, 40404, 20202},
            {50505, 42424, 36363},
        };
        const int64_t column = ux / 250000;
        const int64_t row = (vy - 750000) / 250000;
        return kPalette[(column + row * 5) % 12];
    }
    if (vy < 2500000) {
        return {Ramp16(ux % 1500000, 1500000), Ramp16(vy - 1500000, 1000000),
                Ramp16((ux + vy) % 1000000, 1000000)};
    }
    if (vy < 2750000) {
        if (ux % 50000 < 10000)
            return {0, 0, 0};
        return kWhite;
    }
    if (vy < 3000000) {
        if (vy % 20000 < 5000)
            return {2000, 3000, 30000};
        return kWhite;
    }
    // Marks, one set every 2 inches across.
    const int64_t mx = ux % (2 * kMicro);
    const int64_t dy = vy - 3500000;
    const int64_t rx = mx - 500000;
    const int64_t r2 = rx * rx + dy * dy;
    if (r2 >= 360000LL * 360000LL && r2 < 400000LL * 400000LL)
        return {52000, 4000, 6000};
    if (mx < kMicro) {
        const int64_t ax = rx < 0 ? -rx : rx;
        const int64_t ay = dy < 0 ? -dy : dy;
        const int64_t diff = ax - ay;
        if (ax < 300000 && diff > -15000 && diff < 15000)
            return {0, 0, 0};
    } else if (mx >= 1150000 && mx < 1850000 && dy > -350000 && dy < 350000) {
        const int64_t cx = mx - 1500000;
        if (cx * cx + dy * dy < 60000LL * 60000LL)
            return kWhite;
        return {8000, 20000, 50000};
    }
    return {49152, 49152, 49152};
}

// The chart at pixel (x, y) of a scan at xres by yres dpi.
inline Rgb16 ChartPixel(int64_t x, int64_t y, int32_t xres, int32_t yres, int page = 0) {
    if (x < 0 || y < 0 || xres <= 0 || yres <= 0)
        return kWhite;
    return ChartAtMicro(PixelCentreMicro(x, xres), PixelCentreMicro(y, yres), page);
}

} // namespace pmsim
