// Shared harness of the output conversion tests: cases written as hex byte
// lists, planes held in exactly sized heap blocks (so the sanitizer sees any
// read past planeBytes) and an output slot followed by guard bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "convert/scanutil.h"
#include "support/hex.h"

namespace pmtest {

enum class Member {
    Pix2Mono,
    Pix16Mono,
    Pix256MonoFinal,
    Pix256MonoPreview,
    Pix4096Mono,
    Pix16Color,
    Pix256Color,
    PixTrueColor,
    Pix4096Color,
    PixSuperColor,
};

inline const char* MemberName(Member m) {
    static const char* const names[] = {
        "Pix2Mono",   "Pix16Mono",   "Pix256MonoFinal", "Pix256MonoPreview", "Pix4096Mono",
        "Pix16Color", "Pix256Color", "PixTrueColor",    "Pix4096Color",      "PixSuperColor",
    };
    return names[int(m)];
}

// The arguments a conversion may take besides the line and the slot. `flag`
// is monoInvert for Pix2Mono and surplusAtStart for the members that take it.
struct Args {
    int32_t count = 0;
    uint32_t widthAdjust = 0; // as the acquisition loop passes it: low 16 bits
    uint32_t orderFlag = 0;
    uint32_t flag = 0;
    int32_t preview = 0;
};

// widthAdjust as the acquisition loop hands it over: zero-extended 16 bits.
constexpr uint32_t Wa(int v) {
    return uint32_t(uint16_t(int16_t(v)));
}

inline void Convert(Member m, const pmscan::RawLine& line, uint8_t* dst, uint32_t dstBytes,
                    const Args& a) {
    using namespace pmscan::Scanutil;
    switch (m) {
    case Member::Pix2Mono:
        return Pix2Mono(line, dst, dstBytes, a.widthAdjust, a.flag);
    case Member::Pix16Mono:
        return Pix16Mono(line, dst, dstBytes, a.widthAdjust);
    case Member::Pix256MonoFinal:
        return Pix256MonoFinal(line, dst, dstBytes, a.widthAdjust, a.flag);
    case Member::Pix256MonoPreview:
        return Pix256MonoPreview(line, dst, dstBytes, a.widthAdjust);
    case Member::Pix4096Mono:
        return Pix4096Mono(line, dst, dstBytes, a.widthAdjust, a.flag);
    case Member::Pix16Color:
        return Pix16Color(line, dst, dstBytes, a.orderFlag, a.widthAdjust);
    case Member::Pix256Color:
        return Pix256Color(line, dst, dstBytes, a.orderFlag, a.widthAdjust);
    case Member::PixTrueColor:
        return PixTrueColor(line, dst, dstBytes, a.orderFlag, a.widthAdjust, a.flag);
    case Member::Pix4096Color:
        return Pix4096Color(line, dst, dstBytes, a.orderFlag, a.widthAdjust, a.flag);
    case Member::PixSuperColor:
        return PixSuperColor(line, dst, dstBytes, a.orderFlag, a.widthAdjust, a.flag, a.preview);
    }
}

constexpr uint8_t kUntouched = 0xEE; // output bytes a conversion must not write
constexpr uint8_t kGuard = 0xA5;     // bytes after the slot
constexpr std::size_t kGuardBytes = 4;

// Runs one conversion. Every plane gets its own heap block of exactly
// `planeBytes` bytes (the shorter source lists are zero-padded); the slot of
// `dstBytes` bytes is pre-set to kUntouched and followed by guard bytes. The
// returned slot shows what was written; a changed guard fails the test.
inline std::vector<uint8_t> RunConversion(Member m, const std::vector<std::vector<uint8_t>>& planes,
                                          uint32_t planeBytes, uint32_t dstBytes,
                                          const Args& args) {
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    pmscan::RawLine line{args.count, nullptr, nullptr, nullptr, planeBytes};
    const uint8_t** slots[3] = {&line.plane0, &line.plane1, &line.plane2};
    for (std::size_t k = 0; k < planes.size() && k < 3; ++k) {
        blocks.emplace_back(new uint8_t[planeBytes]());
        for (std::size_t i = 0; i < planes[k].size() && i < planeBytes; ++i)
            blocks.back()[i] = planes[k][i];
        *slots[k] = blocks.back().get();
    }
    std::unique_ptr<uint8_t[]> dst(new uint8_t[dstBytes + kGuardBytes]);
    for (std::size_t i = 0; i < dstBytes; ++i)
        dst[i] = kUntouched;
    for (std::size_t i = 0; i < kGuardBytes; ++i)
        dst[dstBytes + i] = kGuard;
    Convert(m, line, dst.get(), dstBytes, args);
    for (std::size_t i = 0; i < kGuardBytes; ++i)
        EXPECT_EQ(dst[dstBytes + i], kGuard)
            << MemberName(m) << " wrote past its slot of " << dstBytes << " bytes (count "
            << args.count << ", widthAdjust " << int16_t(args.widthAdjust) << ")";
    return std::vector<uint8_t>(dst.get(), dst.get() + dstBytes);
}

// One worked line: sources as hex (one string per plane), the arguments, and
// the exact output. The slot has room to spare, so the check also pins the
// line's length: the bytes after `out` must stay untouched.
struct Case {
    const char* what;
    std::vector<const char*> planes;
    Args args;
    const char* out;
};

inline void Check(Member m, const Case& c) {
    SCOPED_TRACE(std::string(MemberName(m)) + ": " + c.what);
    std::vector<std::vector<uint8_t>> planes;
    uint32_t planeBytes = 0;
    for (const char* p : c.planes) {
        planes.push_back(Bytes(p));
        if (planes.back().size() > planeBytes)
            planeBytes = uint32_t(planes.back().size());
    }
    const std::vector<uint8_t> expected = Bytes(c.out);
    const uint32_t slack = 8;
    const std::vector<uint8_t> got =
        RunConversion(m, planes, planeBytes, uint32_t(expected.size()) + slack, c.args);
    std::string want = c.out;
    for (uint32_t i = 0; i < slack; ++i)
        want += expected.empty() && i == 0 ? "EE" : " EE";
    EXPECT_EQ(Hex(got.data(), got.size()), want);
}

} // namespace pmtest
