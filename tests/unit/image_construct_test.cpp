// Line assembler: construction refusals, ring delays in both directions,
// channel and output order, 16-bit samples, bad stores and fetches.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "assembly/image_construct.h"
#include "platform/fault_injection.h"

namespace pmtest {
namespace {

using pmscan::ImageConstruct;
using pmscan::ImageConstructParams;

ImageConstructParams Params(int32_t width, uint16_t d, uint8_t delayOnThird = 0,
                            int32_t channelOrder = 0, int32_t outputOrder = 0, int16_t bits = 24) {
    return ImageConstructParams{width, bits, d, delayOnThird, channelOrder, outputOrder};
}

// A channel line whose every byte names the store and the channel: 0xSC.
std::vector<uint8_t> Tag(int store, int channel, uint32_t bytes) {
    return std::vector<uint8_t>(bytes, uint8_t(store << 4 | channel));
}

std::vector<uint8_t> Fetch(ImageConstruct& ic) {
    std::vector<uint8_t> out(3 * ic.lineBytes, 0xEE);
    EXPECT_TRUE(ic.GetData(out.data(), uint32_t(out.size())));
    return out;
}

TEST(ImageConstruct, RefusesBadParameters) {
    struct Row {
        const char* what;
        ImageConstructParams p;
    };
    const Row rows[] = {
        {"channelOrder -1", Params(4, 1, 0, -1)},
        {"channelOrder 6", Params(4, 1, 0, 6)},
        {"outputOrder 1", Params(4, 1, 0, 0, 1)},
        {"outputOrder 4", Params(4, 1, 0, 0, 4)},
        {"16 bits", Params(4, 1, 0, 0, 0, 16)},
        {"48 bits", Params(4, 1, 0, 0, 0, 48)},
        {"width 0", Params(0, 1)},
        {"width -1", Params(-1, 1)},
        {"3 x lineBytes past 32 bits", Params(0x7FFFFFFF, 0)},
        {"36-bit line past 32 bits in all", Params(0x40000000, 0, 0, 0, 0, 36)},
        {"storage past 32 bits", Params(30000, 65535)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ImageConstruct ic(&r.p);
        EXPECT_EQ(ic.status, ImageConstruct::kBadArgument);
        const std::vector<uint8_t> line(12, 1);
        EXPECT_FALSE(ic.SetDataLine(line.data(), line.data(), line.data(), 4));
        EXPECT_FALSE(ic.SetDataByte(line.data(), 12));
        std::vector<uint8_t> out(64, 0xEE);
        EXPECT_FALSE(ic.GetData(out.data(), 64));
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
        EXPECT_EQ(ic.status, ImageConstruct::kBadArgument);
    }
    ImageConstruct none(nullptr);
    EXPECT_EQ(none.status, ImageConstruct::kBadArgument);
}

// The parameter copy and the three rings come from the global heap; any of
// the four failing leaves an object that refuses everything and releases
// what it had (the sanitizer build checks for leaks).
TEST(ImageConstruct, AllocationFailureIsFinal) {
    const ImageConstructParams p = Params(8, 2);
    for (int which = 0; which < 4; ++which) {
        SCOPED_TRACE(which);
        pmscan::platform::testing::FailGlobalAllocation(which);
        ImageConstruct ic(&p);
        pmscan::platform::testing::FailGlobalAllocation(-1);
        EXPECT_EQ(ic.status, ImageConstruct::kNoMemory);
        EXPECT_EQ(ic.rings[0].buffer, nullptr);
        EXPECT_EQ(ic.rings[1].buffer, nullptr);
        EXPECT_EQ(ic.rings[2].buffer, nullptr);
        EXPECT_EQ(ic.params, nullptr);
        const std::vector<uint8_t> line(24, 1);
        for (int i = 0; i < 6; ++i)
            EXPECT_FALSE(ic.SetDataByte(line.data(), 24));
        EXPECT_EQ(ic.status, ImageConstruct::kNoMemory);
        std::vector<uint8_t> out(24);
        EXPECT_FALSE(ic.GetData(out.data(), 24));
    }
}

TEST(ImageConstruct, RingLengthsFollowTheDelay) {
    const ImageConstructParams first = Params(3, 2, 0), third = Params(3, 2, 1);
    ImageConstruct a(&first), b(&third);
    EXPECT_EQ(a.rings[0].ringLines, 5u);
    EXPECT_EQ(a.rings[1].ringLines, 3u);
    EXPECT_EQ(a.rings[2].ringLines, 1u);
    EXPECT_EQ(b.rings[0].ringLines, 1u);
    EXPECT_EQ(b.rings[1].ringLines, 3u);
    EXPECT_EQ(b.rings[2].ringLines, 5u);
    EXPECT_EQ(a.lineBytes, 3u);
    const ImageConstructParams wide = Params(3, 0, 0, 0, 0, 36);
    EXPECT_EQ(ImageConstruct(&wide).lineBytes, 6u);
}

// d = 0: every store is ready at once and a pixel's samples are placed by
// channelOrder, then reversed by outputOrder 5.
TEST(ImageConstruct, ChannelAndOutputOrder) {
    struct Row {
        int32_t channelOrder, outputOrder;
        uint8_t out[3];
    };
    const Row rows[] = {
        {0, 0, {0xA, 0xB, 0xC}}, {1, 0, {0xA, 0xC, 0xB}}, {2, 0, {0xB, 0xA, 0xC}},
        {3, 0, {0xC, 0xA, 0xB}}, {4, 0, {0xB, 0xC, 0xA}}, {5, 0, {0xC, 0xB, 0xA}},
        {0, 5, {0xC, 0xB, 0xA}}, {1, 5, {0xB, 0xC, 0xA}}, {2, 5, {0xC, 0xA, 0xB}},
        {3, 5, {0xB, 0xA, 0xC}}, {4, 5, {0xA, 0xC, 0xB}}, {5, 5, {0xA, 0xB, 0xC}},
    };
    const uint8_t pixel[6] = {0xA, 0xB, 0xC, 0xA, 0xB, 0xC};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << "channelOrder " << r.channelOrder << " outputOrder " << r.outputOrder);
        const ImageConstructParams p = Params(2, 0, 0, r.channelOrder, r.outputOrder);
        ImageConstruct ic(&p);
        ASSERT_EQ(ic.status, ImageConstruct::kReady);
        EXPECT_TRUE(ic.SetDataByte(pixel, 6));
        EXPECT_EQ(ic.status, ImageConstruct::kReady);
        const std::vector<uint8_t> want = {r.out[0], r.out[1], r.out[2],
                                           r.out[0], r.out[1], r.out[2]};
        EXPECT_EQ(Fetch(ic), want);
    }
}

// d = 1 in both directions: which store each channel of an output line
// comes from.
TEST(ImageConstruct, DelayDirections) {
    struct Row {
        uint8_t delayOnThird;
        int from[2][3]; // stores feeding channels 0, 1, 2 of output lines 1 and 2
    };
    const Row rows[] = {
        {0, {{1, 2, 3}, {2, 3, 4}}},
        {1, {{3, 2, 1}, {4, 3, 2}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.delayOnThird));
        const ImageConstructParams p = Params(2, 1, r.delayOnThird);
        ImageConstruct ic(&p);
        for (int store = 1; store <= 4; ++store) {
            const auto a = Tag(store, 0, 2), b = Tag(store, 1, 2), c = Tag(store, 2, 2);
            const bool ready = ic.SetDataLine(a.data(), b.data(), c.data(), 2);
            EXPECT_EQ(ready, store >= 3) << store;
            EXPECT_EQ(ic.status, store >= 3 ? ImageConstruct::kReady : ImageConstruct::kNeedMore);
            if (!ready) {
                std::vector<uint8_t> out(6);
                EXPECT_FALSE(ic.GetData(out.data(), 6));
                continue;
            }
            const int* f = r.from[store - 3];
            const uint8_t p0 = uint8_t(f[0] << 4 | 0), p1 = uint8_t(f[1] << 4 | 1),
                          p2 = uint8_t(f[2] << 4 | 2);
            EXPECT_EQ(Fetch(ic), (std::vector<uint8_t>{p0, p1, p2, p0, p1, p2})) << store;
        }
    }
}

// A scanner that sends h + 2d lines, line k carrying channel 0 of document
// line k, channel 1 of line k - d and channel 2 of line k - 2d, gives the
// document back, pixel-interleaved store by store; the stores and fetches
// take no memory.
TEST(ImageConstruct, RealignsAPixelInterleavedScan) {
    const int width = 5, d = 3, h = 6;
    auto sample = [](int line, int px, int ch) { return uint8_t(line * 32 + px * 4 + ch); };
    const ImageConstructParams p = Params(width, d);
    ImageConstruct ic(&p);
    ASSERT_EQ(ic.status, ImageConstruct::kReady);
    pmscan::platform::testing::FailGlobalAllocation(0);
    int delivered = 0;
    for (int k = 0; k < h + 2 * d; ++k) {
        std::vector<uint8_t> scan(3 * width, 0);
        for (int px = 0; px < width; ++px)
            for (int ch = 0; ch < 3; ++ch) {
                const int docLine = k - ch * d;
                if (docLine >= 0 && docLine < h)
                    scan[3 * px + ch] = sample(docLine, px, ch);
            }
        if (!ic.SetDataByte(scan.data(), uint32_t(scan.size())))
            continue;
        std::vector<uint8_t> want(3 * width);
        for (int px = 0; px < width; ++px)
            for (int ch = 0; ch < 3; ++ch)
                want[3 * px + ch] = sample(delivered, px, ch);
        EXPECT_EQ(Fetch(ic), want) << "output line " << delivered;
        ++delivered;
    }
    pmscan::platform::testing::FailGlobalAllocation(-1);
    EXPECT_EQ(delivered, h);
}

// A missing channel still moves its ring on; the slot keeps what it held.
TEST(ImageConstruct, NullChannelAdvancesItsRing) {
    const ImageConstructParams p = Params(2, 0);
    ImageConstruct ic(&p);
    const auto a1 = Tag(1, 0, 2), b1 = Tag(1, 1, 2), c1 = Tag(1, 2, 2);
    const auto a2 = Tag(2, 0, 2), c2 = Tag(2, 2, 2);
    EXPECT_TRUE(ic.SetDataLine(a1.data(), b1.data(), c1.data(), 2));
    EXPECT_TRUE(ic.SetDataLine(a2.data(), nullptr, c2.data(), 2));
    EXPECT_EQ(ic.linesStored, 2u);
    EXPECT_EQ(Fetch(ic), (std::vector<uint8_t>{0x20, 0x11, 0x22, 0x20, 0x11, 0x22}));

    // With d = 1 the skipped ring moves on too.
    const ImageConstructParams q = Params(1, 1);
    ImageConstruct jc(&q);
    for (int store = 1; store <= 4; ++store) {
        const auto a = Tag(store, 0, 1), b = Tag(store, 1, 1), c = Tag(store, 2, 1);
        jc.SetDataLine(a.data(), store == 3 ? nullptr : b.data(), c.data(), 1);
    }
    // Output 2 takes ring 1 from store 3, which was skipped: its slot still
    // holds store 1's line.
    EXPECT_EQ(Fetch(jc), (std::vector<uint8_t>{0x20, 0x11, 0x42}));
}

TEST(ImageConstruct, BadStoreThenGoodStore) {
    const ImageConstructParams p = Params(2, 0);
    ImageConstruct ic(&p);
    const uint8_t good[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(ic.SetDataByte(good, 6));

    const uint8_t other[6] = {7, 8, 9, 10, 11, 12};
    const uint32_t indexBefore = ic.rings[0].writeIndex;
    EXPECT_FALSE(ic.SetDataByte(other, 5));
    EXPECT_EQ(ic.status, ImageConstruct::kBadArgument);
    std::vector<uint8_t> out(6, 0xEE);
    EXPECT_FALSE(ic.GetData(out.data(), 6));
    EXPECT_EQ(out, std::vector<uint8_t>(6, 0xEE));
    EXPECT_FALSE(ic.SetDataByte(nullptr, 6));
    EXPECT_FALSE(ic.SetDataLine(other, nullptr, nullptr, 3));
    EXPECT_EQ(ic.status, ImageConstruct::kBadArgument);
    EXPECT_EQ(ic.linesStored, 1u);
    EXPECT_EQ(ic.rings[0].writeIndex, indexBefore);

    EXPECT_TRUE(ic.SetDataByte(other, 6));
    EXPECT_EQ(ic.status, ImageConstruct::kReady);
    EXPECT_EQ(Fetch(ic), (std::vector<uint8_t>{7, 8, 9, 10, 11, 12}));
}

TEST(ImageConstruct, SmallDestinationIsRefused) {
    const ImageConstructParams p = Params(2, 0);
    ImageConstruct ic(&p);
    const uint8_t line[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(ic.SetDataByte(line, 6));
    std::vector<uint8_t> out(6, 0xEE);
    EXPECT_FALSE(ic.GetData(out.data(), 5));
    EXPECT_EQ(ic.status, ImageConstruct::kBadArgument);
    EXPECT_EQ(out, std::vector<uint8_t>(6, 0xEE));
    EXPECT_FALSE(ic.GetData(out.data(), 6)); // refused until the next store
    EXPECT_FALSE(ic.GetData(nullptr, 6));
    ic.GetConstructData(nullptr); // does nothing
}

// A fetch through a caller's writer: the channel lines in the order GetData
// places them, and the same refusals, with the writer never called then.
TEST(ImageConstruct, WriterFetchGivesTheChannelLinesInOutputOrder) {
    const ImageConstructParams p = Params(2, 1, 0, 0, 5);
    ImageConstruct ic(&p);
    int calls = 0;
    std::vector<uint8_t> seen;
    auto write = [&](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
        ++calls;
        seen = {d[0], a[0], a[1], b[0], b[1], c[0], c[1]};
    };
    uint8_t out[4] = {0x77};
    const uint8_t first[6] = {0x10, 0x20, 0x30, 0x11, 0x21, 0x31};
    ASSERT_TRUE(!ic.SetDataByte(first, 6) && ic.status == ImageConstruct::kNeedMore);
    EXPECT_FALSE(ic.GetDataAs(out, 4, 4, write)); // not assembled yet
    const uint8_t second[6] = {0x12, 0x22, 0x32, 0x13, 0x23, 0x33};
    const uint8_t third[6] = {0x14, 0x24, 0x34, 0x15, 0x25, 0x35};
    ic.SetDataByte(second, 6);
    ASSERT_TRUE(ic.SetDataByte(third, 6));
    EXPECT_EQ(calls, 0);

    // Reversed output order: channel 2 (the newest) first, channel 0 (two
    // stores back) last.
    EXPECT_TRUE(ic.GetDataAs(out, 4, 4, write));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, (std::vector<uint8_t>{0x77, 0x34, 0x35, 0x22, 0x23, 0x10, 0x11}));

    EXPECT_FALSE(ic.GetDataAs(out, 3, 4, write)); // the writer's bytes do not fit
    EXPECT_EQ(ic.status, ImageConstruct::kBadArgument);
    EXPECT_FALSE(ic.GetDataAs(nullptr, 4, 4, write));
    EXPECT_EQ(calls, 1);
}

// 16-bit samples move as units: a0 b0 c0 a1 b1 c1.
TEST(ImageConstruct, SixteenBitSamples) {
    const uint8_t src[12] = {0xA0, 0x0A, 0xB0, 0x0B, 0xC0, 0x0C,
                             0xA1, 0x1A, 0xB1, 0x1B, 0xC1, 0x1C};
    struct Row {
        int32_t outputOrder;
        std::vector<uint8_t> out;
    };
    const Row rows[] = {
        {0, std::vector<uint8_t>(src, src + 12)},
        {5, {0xC0, 0x0C, 0xB0, 0x0B, 0xA0, 0x0A, 0xC1, 0x1C, 0xB1, 0x1B, 0xA1, 0x1A}},
    };
    for (const Row& r : rows) {
        const ImageConstructParams p = Params(2, 0, 0, 0, r.outputOrder, 36);
        ImageConstruct ic(&p);
        ASSERT_EQ(ic.lineBytes, 4u);
        EXPECT_TRUE(ic.SetDataByte(src, 12));
        EXPECT_EQ(Fetch(ic), r.out) << r.outputOrder;
    }
}

TEST(ImageConstruct, FetchTwiceGivesTheSameLine) {
    const ImageConstructParams p = Params(3, 1);
    ImageConstruct ic(&p);
    for (int store = 1; store <= 3; ++store) {
        const auto a = Tag(store, 0, 3), b = Tag(store, 1, 3), c = Tag(store, 2, 3);
        ic.SetDataLine(a.data(), b.data(), c.data(), 3);
    }
    const uint32_t idx[3] = {ic.rings[0].writeIndex, ic.rings[1].writeIndex,
                             ic.rings[2].writeIndex};
    const auto first = Fetch(ic);
    EXPECT_EQ(Fetch(ic), first);
    EXPECT_EQ(ic.rings[0].writeIndex, idx[0]);
    EXPECT_EQ(ic.rings[1].writeIndex, idx[1]);
    EXPECT_EQ(ic.rings[2].writeIndex, idx[2]);
    EXPECT_EQ(ic.linesStored, 3u);
}

TEST(ImageConstruct, ReleasedObjectRefusesEverything) {
    const ImageConstructParams p = Params(2, 0);
    ImageConstruct ic(&p);
    const uint8_t line[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(ic.SetDataByte(line, 6));
    ic.ReleaseMemory();
    EXPECT_EQ(ic.params, nullptr);
    std::vector<uint8_t> out(6, 0xEE);
    EXPECT_FALSE(ic.GetData(out.data(), 6));
    ic.GetConstructData(out.data());
    EXPECT_EQ(out, std::vector<uint8_t>(6, 0xEE));
    EXPECT_FALSE(ic.SetDataByte(line, 6));
    ic.ReleaseMemory(); // twice is harmless
}

} // namespace
} // namespace pmtest
