// Every output conversion stays inside its output slot and its scanner
// planes, whatever the counts and flags say, and traces under its own name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert_cases.h"
#include "frame/module.h"
#include "support/scripted_device.h"

namespace pmtest {
namespace {

const Member kAll[] = {
    Member::Pix2Mono,     Member::Pix16Mono,     Member::Pix256MonoFinal, Member::Pix256MonoPreview,
    Member::Pix4096Mono,  Member::Pix16Color,    Member::Pix256Color,     Member::PixTrueColor,
    Member::Pix4096Color, Member::PixSuperColor,
};

struct Lengths {
    uint32_t plane; // bytes of each scanner plane for `count`
    uint32_t out;   // bytes of the output line for `count`
};

// The scanner line and output line that `count` describes, with no surplus.
Lengths Natural(Member m, uint32_t count, bool preview) {
    const uint32_t half = (count + 1) / 2;
    switch (m) {
    case Member::Pix2Mono:
        return {count, count}; // count is in bytes here
    case Member::Pix16Mono:
        return {half, half};
    case Member::Pix256MonoFinal:
    case Member::Pix256MonoPreview:
        return {count, count};
    case Member::Pix4096Mono:
        return {2 * count, 2 * count};
    case Member::Pix16Color:
        return {(count + 7) / 8, half};
    case Member::Pix256Color:
        return {half, count};
    case Member::PixTrueColor:
        return {count, 3 * count};
    case Member::Pix4096Color:
        return {3 * half, 2 * count};
    case Member::PixSuperColor:
        return preview ? Lengths{count, 3 * count} : Lengths{2 * count, 6 * count};
    }
    return {0, 0};
}

// Widths around multiples of 8 and 2, counts that fill, skip or go negative,
// every flag, and slots and planes that are exact, short or empty. Run()
// checks the guard after the slot; the planes are exact heap blocks, so the
// sanitizer build catches any read past them.
TEST(ConvertBounds, NoConversionLeavesItsSlotOrPlanes) {
    const uint32_t counts[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 23, 24, 25, 63, 64, 65};
    const int adjusts[] = {0, 1, 2, 3, 7, 8, 9, 16, 40, -1, -2, -8, -9, 32767, -32768};
    for (Member m : kAll) {
        for (uint32_t count : counts) {
            for (int adjust : adjusts) {
                for (int flags = 0; flags < 8; ++flags) {
                    const Args args{.count = int32_t(count),
                                    .widthAdjust = Wa(adjust),
                                    .orderFlag = uint32_t(flags & 1),
                                    .flag = uint32_t((flags >> 1) & 1),
                                    .preview = (flags >> 2) & 1};
                    const Lengths n = Natural(m, count, args.preview != 0);
                    std::vector<std::vector<uint8_t>> planes(3,
                                                             std::vector<uint8_t>(n.plane, 0x5A));
                    for (uint32_t plane : {n.plane, n.plane / 2, 0u})
                        for (uint32_t out : {n.out, n.out > 0 ? n.out - 1 : 0, 0u})
                            RunConversion(m, planes, plane, out, args);
                }
            }
        }
        if (HasFailure())
            return;
    }
}

// With the slot exactly as long as the line, the extra byte that lines of a
// multiple of 8 bytes carry is dropped; with room it is written.
TEST(ConvertBounds, Pix2MonoMultipleOfEightFillStaysInSlot) {
    const std::vector<std::vector<uint8_t>> src = {Bytes("01 02 03 04 05 06 07 08")};
    const Args args{.count = 8, .widthAdjust = Wa(-3)};
    EXPECT_EQ(Hex(RunConversion(Member::Pix2Mono, src, 8, 8, args).data(), 8),
              "01 02 03 04 05 06 07 08");
    EXPECT_EQ(Hex(RunConversion(Member::Pix2Mono, src, 8, 9, args).data(), 9),
              "01 02 03 04 05 06 07 08 08");
}

class ConvertTrace : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = pmscan::g_module.serviceLog;
        pmscan::g_module.serviceLog = log_.log();
    }
    void TearDown() override { pmscan::g_module.serviceLog = saved_; }
    CaptureLog log_;
    PMLog* saved_ = nullptr;
};

TEST_F(ConvertTrace, EachConversionTracesItsName) {
    const std::vector<std::vector<uint8_t>> planes(3, std::vector<uint8_t>(16, 0));
    for (Member m : kAll) {
        log_.lines.clear();
        RunConversion(m, planes, 16, 64, Args{.count = 4});
        const std::string name = std::string("Scanutil::") + MemberName(m);
        EXPECT_EQ(log_.Texts(),
                  (std::vector<std::string>{name + ", entering", name + ", leaving"}));
    }
}

} // namespace
} // namespace pmtest
