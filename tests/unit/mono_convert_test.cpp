// Black-and-white and grey output conversions: the worked lines of every
// member, the choices for negative counts and empty copies, and the preview
// grey table.
#include <gtest/gtest.h>

#include <algorithm>

#include "convert_cases.h"

namespace pmtest {
namespace {

// Here count is the bytes to copy and the fill comes on top of it, given in pixels and rounded up
// to whole bytes: 9 pixels become 2 bytes, so a count of 3 yields 5 bytes. The fill is taken from
// the output side, after inversion (56 becomes A9), but when nothing was copied it is plain 00,
// not the complement FF. A short scanner line is made up to the same 5 bytes with its last byte.
TEST(MonoConvert, Pix2Mono) {
    const Case cases[] = {
        {"fill repeats the last byte",
         {"12 34 56"},
         {.count = 3, .widthAdjust = 9},
         "12 34 56 56 56"},
        {"inverted, fill repeats the complement",
         {"12 34 56"},
         {.count = 3, .widthAdjust = 9, .flag = 1},
         "ED CB A9 A9 A9"},
        {"inverted plain copy", {"0F F0 81"}, {.count = 3, .flag = 1}, "F0 0F 7E"},
        {"only the low 16 bits count",
         {"12 34 56"},
         {.count = 3, .widthAdjust = 0xFFFF0009u},
         "12 34 56 56 56"},
        // A line of a multiple of 8 bytes gets one fill byte whatever the
        // count says; the slot here has room for it.
        {"multiple of 8, no count",
         {"01 02 03 04 05 06 07 08"},
         {.count = 8},
         "01 02 03 04 05 06 07 08 08"},
        {"multiple of 8, count of 20 pixels",
         {"01 02 03 04 05 06 07 08"},
         {.count = 8, .widthAdjust = 20},
         "01 02 03 04 05 06 07 08 08"},
        {"negative count: copy only",
         {"12 34 56"},
         {.count = 3, .widthAdjust = Wa(-9)},
         "12 34 56"},
        {"nothing copied fills zero bytes",
         {""},
         {.count = 0, .widthAdjust = 9, .flag = 1},
         "00 00"},
        {"scanner line shorter than count",
         {"12 34"},
         {.count = 3, .widthAdjust = 9},
         "12 34 34 34 34"},
    };
    for (const Case& c : cases)
        Check(Member::Pix2Mono, c);
}

// Two pixels share a byte, and unlike Pix2Mono the count already includes the fill. With count 7
// and adjust 3, 4 pixels are copied as 2 bytes and the other 3 round up to 2 fill bytes. A fill
// wider than the count is still written in full: count 2 with adjust 4 gives 2 zero bytes.
TEST(MonoConvert, Pix16Mono) {
    const Case cases[] = {
        {"odd line, fill by bytes", {"10 11 12 13"}, {.count = 7, .widthAdjust = 3}, "10 11 11 11"},
        {"plain copy", {"10 11 12 13"}, {.count = 8}, "10 11 12 13"},
        // Negative: the scanner line is wider; convert the output width only.
        {"negative count: copy count pixels",
         {"10 11 12 13"},
         {.count = 4, .widthAdjust = Wa(-4)},
         "10 11"},
        {"nothing copied fills zero bytes", {"10"}, {.count = 2, .widthAdjust = 4}, "00 00"},
    };
    for (const Case& c : cases)
        Check(Member::Pix16Mono, c);
}

TEST(MonoConvert, Pix256MonoFinal) {
    // Seven bytes are exactly count 5 plus a surplus of 2, so the skipping case reads up to the
    // last byte and needs no fill.
    const char* src = "10 11 12 13 14 15 16";
    // One byte per pixel. With flag 0 the fill comes out of the count (5 - 2 = 3 copied, then 2
    // repeats); with flag 1 the same 2 is an offset into the source and all 5 are copied. A
    // negative adjust takes the fill path even when flag is 1.
    const Case cases[] = {
        {"fill at the end", {src}, {.count = 5, .widthAdjust = 2}, "10 11 12 12 12"},
        {"surplus at start is skipped",
         {src},
         {.count = 5, .widthAdjust = 2, .flag = 1},
         "12 13 14 15 16"},
        {"negative count fills by its magnitude",
         {src},
         {.count = 5, .widthAdjust = Wa(-2), .flag = 1},
         "10 11 12 12 12"},
        {"nothing copied fills zero bytes", {src}, {.count = 2, .widthAdjust = 3}, "00 00 00"},
        {"scanner line shorter than count", {"10 11 12"}, {.count = 5}, "10 11 12 12 12"},
        {"skip beyond the scanner line",
         {"10 11"},
         {.count = 3, .widthAdjust = 4, .flag = 1},
         "00 00 00"},
    };
    for (const Case& c : cases)
        Check(Member::Pix256MonoFinal, c);
}

TEST(MonoConvert, Pix256MonoPreview) {
    // Decimal 0 10 11 12 252 253 254 255.
    const char* src = "00 0A 0B 0C FC FD FE FF";
    // Each byte is an index into the grey table, so 0B (11) gives 0A and FF (255) gives EA (234).
    // The fill repeats the mapped E6, not the source FC. A negative adjust adds no fill here,
    // unlike in Pix256MonoFinal.
    const Case cases[] = {
        {"mapped", {src}, {.count = 8}, "00 0A 0A 0B E6 E7 E8 EA"},
        {"fill repeats the mapped value",
         {src},
         {.count = 8, .widthAdjust = 3},
         "00 0A 0A 0B E6 E6 E6 E6"},
        {"negative count: map count pixels",
         {src},
         {.count = 3, .widthAdjust = Wa(-2)},
         "00 0A 0A"},
    };
    for (const Case& c : cases)
        Check(Member::Pix256MonoPreview, c);
}

TEST(MonoConvert, Pix4096Mono) {
    // Five pixels of two bytes: the count of 3 plus the surplus of 2 that the flag case skips as 4
    // bytes.
    const char* src = "10 11 12 13 14 15 16 17 18 19";
    const Case cases[] = {
        {"fill repeats the last pair", {src}, {.count = 3, .widthAdjust = 2}, "10 11 10 11 10 11"},
        {"surplus skips two bytes per pixel",
         {src},
         {.count = 3, .widthAdjust = 2, .flag = 1},
         "14 15 16 17 18 19"},
        {"negative count fills by its magnitude",
         {src},
         {.count = 3, .widthAdjust = Wa(-1), .flag = 0},
         "10 11 12 13 12 13"},
        {"plain copy", {src}, {.count = 2}, "10 11 12 13"},
    };
    for (const Case& c : cases)
        Check(Member::Pix4096Mono, c);
}

TEST(MonoConvert, PreviewGreyTable) {
    const auto& t = pmscan::Scanutil::kPreviewGrey;
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[10], 10);
    EXPECT_EQ(t[11], 10);
    EXPECT_EQ(t[252], 230);
    EXPECT_EQ(t[253], 231);
    EXPECT_EQ(t[254], 232);
    EXPECT_EQ(t[255], 234);
    EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
    EXPECT_EQ(std::count(t.begin(), t.end(), 233), 0);
    // The 22 doubled levels from 10 to 220 account for the drop from 252 to 230. Level 230 occurs
    // once, so 253 moves straight on to 231, and the gap at 233 puts 255 on 234.
    for (int v = 10; v <= 220; v += 10)
        EXPECT_EQ(std::count(t.begin(), t.end(), v), 2) << v;
    EXPECT_EQ(std::count(t.begin(), t.end(), 230), 1);
}

} // namespace
} // namespace pmtest
