// Colour output conversions: the worked lines of every member, position
// order, the choices for negative counts and empty copies, and the colour
// cube.
#include <gtest/gtest.h>

#include <algorithm>

#include "convert_cases.h"

namespace pmtest {
namespace {

// Three one-bit planes become a 3-bit index per pixel, two pixels to a byte. With the flag at 1
// plane 0 weighs 4: the top bits of B2, 66 and 1E are 1, 0, 0, giving 4, and the next are 0, 1, 0,
// giving 2, hence 42. A fill of 2 converts 8 - 2 = 6 pixels and repeats the byte 13.
TEST(ColourConvert, Pix16Color) {
    const std::vector<const char*> p = {"B2", "66", "1E"};
    const Case cases[] = {
        {"plane0 first", p, {.count = 8, .orderFlag = 1}, "42 65 13 70"},
        {"plane2 first", p, {.count = 8, .orderFlag = 0}, "12 35 46 70"},
        {"fill repeats the last byte",
         p,
         {.count = 8, .widthAdjust = 2, .orderFlag = 1},
         "42 65 13 13"},
        {"partial plane byte", p, {.count = 6, .orderFlag = 1}, "42 65 13"},
        {"index never exceeds 7", {"FF", "FF", "FF"}, {.count = 8}, "77 77 77 77"},
        {"negative count: convert count pixels",
         p,
         {.count = 8, .widthAdjust = Wa(-8), .orderFlag = 1},
         "42 65 13 70"},
        {"nothing copied fills zero bytes", p, {.count = 2, .widthAdjust = 4}, "00 00"},
    };
    for (const Case& c : cases)
        Check(Member::Pix16Color, c);
}

// A plane byte holds two 3-bit levels, in bits 7-5 and 3-1, and the three levels of a pixel go
// through the colour cube. E0, 00 and 90 start with levels 7, 0, 4, which give B7; with plane 2
// first they are 4, 0, 7 and give 71.
TEST(ColourConvert, Pix256Color) {
    const std::vector<const char*> p = {"E0 1E", "00 FF", "90 07"};
    const Case cases[] = {
        {"plane0 first", p, {.count = 4, .orderFlag = 1}, "B7 00 1E D4"},
        {"plane2 first", p, {.count = 4, .orderFlag = 0}, "71 00 1E 6B"},
        {"fill repeats the last index",
         p,
         {.count = 4, .widthAdjust = 2, .orderFlag = 1},
         "B7 00 00 00"},
        {"level 7 everywhere", {"E0", "E0", "E0"}, {.count = 1}, "D7"},
        {"levels 1 and 2 meet", {"24", "24", "24"}, {.count = 2}, "2B 2B"},
        {"levels 5 and 6 meet", {"AC", "AC", "AC"}, {.count = 2}, "AC AC"},
        {"bits 4 and 0 unused", {"11", "11", "11"}, {.count = 2}, "00 00"},
        {"negative count: convert count pixels",
         p,
         {.count = 4, .widthAdjust = Wa(-2), .orderFlag = 1},
         "B7 00 1E D4"},
    };
    for (const Case& c : cases)
        Check(Member::Pix256Color, c);
}

// The order flag works the other way round from the 16- and 256-colour members: here 0 puts plane
// 0 first. A fill repeats the last whole pixel of three bytes, not the last byte.
TEST(ColourConvert, PixTrueColor) {
    const std::vector<const char*> p = {"A0 A1 A2", "B0 B1 B2", "C0 C1 C2"};
    const Case cases[] = {
        {"plane0 first", p, {.count = 3, .orderFlag = 0}, "A0 B0 C0 A1 B1 C1 A2 B2 C2"},
        {"plane2 first", p, {.count = 3, .orderFlag = 1}, "C0 B0 A0 C1 B1 A1 C2 B2 A2"},
        {"fill repeats the last pixel",
         p,
         {.count = 3, .widthAdjust = 1, .orderFlag = 1},
         "C0 B0 A0 C1 B1 A1 C1 B1 A1"},
        {"surplus flag ignored: still a fill",
         p,
         {.count = 3, .widthAdjust = 1, .orderFlag = 1, .flag = 1},
         "C0 B0 A0 C1 B1 A1 C1 B1 A1"},
        {"negative count: convert count pixels",
         p,
         {.count = 2, .widthAdjust = Wa(-1)},
         "A0 B0 C0 A1 B1 C1"},
        {"nothing copied fills zero bytes", p, {.count = 1, .widthAdjust = 1}, "00 00 00"},
    };
    for (const Case& c : cases)
        Check(Member::PixTrueColor, c);
}

// One plane carries two pixels in three bytes. From 12 34 56 the first takes the high halves, last
// byte first, giving 0531, and the second the low halves, giving 0642. An odd count stops after
// the high halves of its last triple. An incomplete triple yields no pixel, so the last complete
// one is repeated.
TEST(ColourConvert, Pix4096Color) {
    const std::vector<const char*> p = {"12 34 56 78 9A BC"};
    const Case cases[] = {
        {"odd count", p, {.count = 3}, "05 31 06 42 0B 97"},
        {"fill repeats the last pixel",
         p,
         {.count = 4, .widthAdjust = 1},
         "05 31 06 42 0B 97 0B 97"},
        {"order and surplus flags change nothing",
         p,
         {.count = 4, .widthAdjust = 1, .orderFlag = 1, .flag = 1},
         "05 31 06 42 0B 97 0B 97"},
        {"even count", p, {.count = 4}, "05 31 06 42 0B 97 0C A8"},
        {"negative count: convert count pixels",
         p,
         {.count = 2, .widthAdjust = Wa(-2)},
         "05 31 06 42"},
        {"partial triple is not read", {"12 34 56 78"}, {.count = 4}, "05 31 06 42 06 42 06 42"},
    };
    for (const Case& c : cases)
        Check(Member::Pix4096Color, c);
}

// Two-byte samples are interleaved with their byte order kept. This member does act on the surplus
// flag: a positive adjustment then skips samples at the start of every plane, so output begins at
// A2. With a negative adjustment the flag decides between filling and plain conversion.
TEST(ColourConvert, PixSuperColor) {
    const std::vector<const char*> p = {"A0 A1 A2 A3 A4 A5", "B0 B1 B2 B3 B4 B5",
                                        "C0 C1 C2 C3 C4 C5"};
    const Case cases[] = {
        {"plane0 first", p, {.count = 2, .orderFlag = 1}, "A0 A1 B0 B1 C0 C1 A2 A3 B2 B3 C2 C3"},
        {"plane2 first", p, {.count = 2, .orderFlag = 0}, "C0 C1 B0 B1 A0 A1 C2 C3 B2 B3 A2 A3"},
        {"fill repeats the last pixel",
         p,
         {.count = 2, .widthAdjust = 1, .orderFlag = 1},
         "A0 A1 B0 B1 C0 C1 A0 A1 B0 B1 C0 C1"},
        {"surplus skips one sample per pixel",
         p,
         {.count = 2, .widthAdjust = 1, .orderFlag = 1, .flag = 1},
         "A2 A3 B2 B3 C2 C3 A4 A5 B4 B5 C4 C5"},
        {"negative count with surplus fills by its magnitude",
         p,
         {.count = 2, .widthAdjust = Wa(-1), .orderFlag = 1, .flag = 1},
         "A0 A1 B0 B1 C0 C1 A0 A1 B0 B1 C0 C1"},
        {"negative count without surplus: convert count pixels",
         p,
         {.count = 2, .widthAdjust = Wa(-1), .orderFlag = 1},
         "A0 A1 B0 B1 C0 C1 A2 A3 B2 B3 C2 C3"},
        // A preview scan delivers one-byte samples.
        {"preview", p, {.count = 2, .orderFlag = 1, .preview = 1}, "A0 B0 C0 A1 B1 C1"},
        {"preview, plane2 first",
         p,
         {.count = 2, .orderFlag = 0, .preview = 1},
         "C0 B0 A0 C1 B1 A1"},
        {"preview fill",
         p,
         {.count = 2, .widthAdjust = 1, .orderFlag = 1, .preview = 1},
         "A0 B0 C0 A0 B0 C0"},
        {"preview surplus skips one byte per pixel",
         p,
         {.count = 2, .widthAdjust = 1, .orderFlag = 1, .flag = 1, .preview = 1},
         "A1 B1 C1 A2 B2 C2"},
    };
    for (const Case& c : cases)
        Check(Member::PixSuperColor, c);
}

// The index is 64 * a + 8 * b + c for three levels of 0..7, and the value is 36 * a + 6 * b + c
// after eight levels are folded onto six. Levels 7, 0, 4 become 5, 0, 3, so the entry is 180 + 3 =
// 183.
TEST(ColourConvert, ColourCube) {
    const auto& t = pmscan::Scanutil::kColourCube;
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[511], 215);
    EXPECT_EQ(t[64 * 7 + 8 * 0 + 4], 183); // levels 7, 0, 4
    EXPECT_EQ(t[64 * 1], t[64 * 2]);       // levels 1 and 2 share cube level 1
    EXPECT_EQ(t[5], t[6]);                 // so do 5 and 6 (cube level 4)
    // Every one of the 216 cube entries is reached, none beyond.
    std::vector<int> seen(256, 0);
    // The counters cover the full range of a byte, so a value beyond the cube is still counted
    // within bounds and then caught by the maximum check at the end.
    for (uint8_t v : t)
        ++seen[v];
    for (int v = 0; v < 216; ++v)
        EXPECT_GT(seen[v], 0) << v;
    EXPECT_EQ(*std::max_element(t.begin(), t.end()), 215);
}

} // namespace
} // namespace pmtest
