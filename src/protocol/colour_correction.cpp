// Colour correction of realigned colour lines: the matrix from the settings
// file and its application to one line.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "convert/vector_dispatch.h"
#include "frame/settings.h"
#include "frame/trace_scope.h"
#include "protocol/colour_correct_avx2.h"
#include "protocol/scanner_cmd.h"

namespace pmscan {

namespace {

constexpr char kSection[] = "ColorCoeff";
constexpr const char* kDefaultRows[3] = {"1172,-72,-76", "-72,1128,-32", "-8,-368,1400"};
constexpr int64_t kSumLimit = 255 * 1024;

// Reads a value as atol does (leading white space, optional sign, decimal
// digits up to the first other character; no digits give 0), saturating at
// the 32-bit range instead of overflowing.
int32_t ParseValue(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value <= INT32_MAX)
            value = value * 10 + (*p - '0');
        ++p;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return int32_t(value);
}

// Three values: the first from the start of the text, each further one from
// behind the next comma; a value without a comma left for it is 0.
void ParseRow(const char* text, int32_t* row) {
    row[0] = ParseValue(text);
    const char* p = text;
    for (int i = 1; i < 3; ++i) {
        while (p && *p && *p != ',')
            ++p;
        if (p && *p == ',') {
            ++p;
            row[i] = ParseValue(p);
        } else {
            p = nullptr;
            row[i] = 0;
        }
    }
}

uint8_t Channel(const int32_t* row, int32_t x0, int32_t x1, int32_t x2) {
    // Formed in 64 bits: coefficients come from a file anyone can edit.
    int64_t s = int64_t(row[0]) * x0 + int64_t(row[1]) * x1 + int64_t(row[2]) * x2;
    if (s < 0)
        s = 0;
    if (s > kSumLimit)
        s = kSumLimit;
    return uint8_t(s >> 10);
}

// Corrects the pixels of a line in place, channel 0 at byte `First` of each
// pixel, for coefficients whose sums fit 32 bits (each within +-2^21: three
// products with samples up to 255 stay below 2^31). Same sums, clamp and
// shift as Channel, in lanes the compiler vectorises.
template <int First> struct CorrectPixels {
    static constexpr int32_t kBlock = 32; // pixels per vector block
    static constexpr int Last = 2 - First;
    static PMSCAN_KERNEL void Run(uint8_t* __restrict line, int32_t pixels,
                                  const int32_t* __restrict m) {
        const int32_t m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5];
        const int32_t m6 = m[6], m7 = m[7], m8 = m[8];
        int32_t i = 0;
        for (; i + kBlock <= pixels; i += kBlock) {
            uint8_t* px = line + std::size_t(3) * uint32_t(i);
            for (int32_t k = 0; k < kBlock; ++k) {
                const int32_t x0 = px[3 * k + First], x1 = px[3 * k + 1], x2 = px[3 * k + Last];
                px[3 * k + First] = Clamp(m0 * x0 + m1 * x1 + m2 * x2);
                px[3 * k + 1] = Clamp(m3 * x0 + m4 * x1 + m5 * x2);
                px[3 * k + Last] = Clamp(m6 * x0 + m7 * x1 + m8 * x2);
            }
        }
        for (; i < pixels; ++i) {
            uint8_t* px = line + std::size_t(3) * uint32_t(i);
            const int32_t x0 = px[First], x1 = px[1], x2 = px[Last];
            px[First] = Clamp(m0 * x0 + m1 * x1 + m2 * x2);
            px[1] = Clamp(m3 * x0 + m4 * x1 + m5 * x2);
            px[Last] = Clamp(m6 * x0 + m7 * x1 + m8 * x2);
        }
    }
    static PMSCAN_KERNEL uint8_t Clamp(int32_t s) {
        s = s < 0 ? 0 : s;
        s = s > int32_t(kSumLimit) ? int32_t(kSumLimit) : s;
        return uint8_t(s >> 10);
    }
};

bool SumsFit32(const int32_t* m) {
    constexpr int32_t kLimit = 1 << 21;
    for (int k = 0; k < 9; ++k)
        if (m[k] < -kLimit || m[k] > kLimit)
            return false;
    return true;
}

} // namespace

int32_t ScannerCmd::InitClrCoeff(int32_t* mode, int32_t* matrix) {
    PM_TRACE("Scmdnt::InitClrCoeff");
    *mode = settings::ReadInt(kSection, "Color Correction Flag", 1);
    if (*mode == 0)
        return 0;
    if (*mode != 1 && *mode != 2) {
        *mode = 0;
        return 1;
    }
    const char* pattern = *mode == 1 ? "XXX%d" : "Line%d";
    for (int r = 0; r < 3; ++r) {
        char key[16];
        std::snprintf(key, sizeof key, pattern, r + 1);
        char text[settings::kTextRoom];
        settings::ReadText(kSection, key, kDefaultRows[r], text);
        ParseRow(text, matrix + 3 * r);
    }
    return 1;
}

int32_t ScannerCmd::ColorCorrect(uint8_t* line, int32_t pixels) {
    PM_TRACE("Scmdnt::ColorCorrect");
    if (pixels <= 0 || !line)
        return 1;
    // Channel 0 is the byte the scanner sends first: byte 0 of a pixel in
    // layout 1, byte 2 in every other layout.
    const int first = outputLayout == 1 ? 0 : 2;
    const int last = 2 - first;
    const int32_t* m = colourMatrix;
    // Every matrix of the settings file's usual range takes the vector path;
    // the 64-bit loop below stays for any other.
    if (SumsFit32(m)) {
        int32_t done = 0;
#if PMSCAN_VECTOR_DISPATCH
        // 16-bit coefficients: groups of 16 pixels by multiply-adds first.
        if (vector::HasAvx2() && colour_avx2::Fits16(m))
            done = first == 0 ? colour_avx2::Correct<0>(line, pixels, m)
                              : colour_avx2::Correct<2>(line, pixels, m);
#endif
        uint8_t* rest = line + std::size_t(3) * uint32_t(done);
        if (first == 0)
            vector::RunKernel<CorrectPixels<0>>(rest, pixels - done, m);
        else
            vector::RunKernel<CorrectPixels<2>>(rest, pixels - done, m);
        return 1;
    }
    for (int32_t i = 0; i < pixels; ++i) {
        uint8_t* px = line + std::size_t(3) * uint32_t(i);
        int32_t x0 = px[first], x1 = px[1], x2 = px[last];
        uint8_t y0 = Channel(m, x0, x1, x2);
        uint8_t y1 = Channel(m + 3, x0, x1, x2);
        uint8_t y2 = Channel(m + 6, x0, x1, x2);
        px[first] = y0;
        px[1] = y1;
        px[last] = y2;
    }
    return 1;
}

} // namespace pmscan
