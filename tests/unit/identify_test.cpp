// Opening and identifying the scanner: wire traffic, the DeviceContext fields
// written, the command-level classes and hostile identity replies.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "scanner_fixture.h"

namespace {

using pmtest::ScannerFixture;
using pmtest::ScriptedDevice;

// Identity reply: header and data "<letter><char>", entries, area.
std::vector<uint8_t> Identity(uint8_t letter, uint8_t character, std::vector<int> resolutions,
                              uint16_t width, uint16_t height, size_t extra = 0) {
    std::vector<uint8_t> data = {letter, character};
    // Each resolution takes three bytes: a 00, then the value with its low byte first, so 300
    // (0x012C) becomes 00 2C 01.
    for (int r : resolutions) {
        data.push_back(0x00);
        data.push_back(uint8_t(r));
        data.push_back(uint8_t(r >> 8));
    }
    // One more 00 stands where another entry would begin, then width and height follow. The data
    // is therefore 7 + 3n bytes for n resolutions: 13 for two, 100 for 31.
    data.push_back(0x00);
    data.insert(data.end(), {uint8_t(width), uint8_t(width >> 8)});
    data.insert(data.end(), {uint8_t(height), uint8_t(height >> 8)});
    // The filler goes in before the header is built, so the announced length counts it too.
    data.resize(data.size() + extra, 0x77);
    std::vector<uint8_t> reply = {0x02, 0x00, uint8_t(data.size()), uint8_t(data.size() >> 8)};
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
}

// Fixture that fills the DeviceContext with a known pattern, so a test can tell which bytes an
// Open wrote, including ones it had no business writing.
class IdentifyTest : public ScannerFixture {
protected:
    void SetUp() override {
        ScannerFixture::SetUp();
        // Every byte the driver owns starts as a pattern that identification
        // must leave alone.
        PMDevice* device = ctx.deviceInterface;
        // This also overwrites the device pointer, which is why it is saved above and put back
        // before the snapshot is taken.
        std::memset(&ctx, 0xA5, sizeof ctx);
        ctx.deviceInterface = device;
        before = Snapshot();
    }
    std::vector<uint8_t> Snapshot() const {
        const auto* p = reinterpret_cast<const uint8_t*>(&ctx);
        return std::vector<uint8_t>(p, p + sizeof ctx);
    }
    // Offsets of bytes that changed against the snapshot taken in SetUp.
    std::vector<size_t> Changed() const {
        // Compares byte by byte, so a write that happens to store the old value goes unnoticed.
        // The bytes of the device pointer are skipped because tests put their own ScriptedDevice
        // there.
        std::vector<size_t> out;
        auto now = Snapshot();
        const size_t device = offsetof(DeviceContext, deviceInterface);
        for (size_t i = 0; i < now.size(); ++i)
            if (now[i] != before[i] && (i < device || i >= device + sizeof(void*)))
                out.push_back(i);
        return out;
    }
    std::vector<uint8_t> before;
};

// Byte ranges identification may write, with `entries` resolutions.
bool InIdentityFields(size_t offset, size_t entries) {
    // Half-open ranges. The resolution list allows four bytes per entry, so with two entries it
    // ends at 0x068 and a write into a third slot is reported.
    struct Range {
        size_t begin, end;
    } ranges[] = {
        {0x000, 0x007},
        {0x018, 0x01C},
        {0x024, 0x02C},
        {0x058, 0x060},
        {0x060, 0x060 + 4 * entries},
        {0x0E0, 0x0E4},
        {0x17C, 0x17D},
        {0x77C, 0x794},
    };
    for (const Range& r : ranges)
        if (offset >= r.begin && offset < r.end)
            return true;
    return false;
}

TEST_F(IdentifyTest, B7WritesEveryFieldAndNothingElse) {
    // Replies are queued before Open runs and must match the order of its commands: the
    // acknowledgement answers the reset 1B 40, the identity answers 1B 49.
    dev.Acks(1);
    dev.Reply(Identity('B', '7', {300, 600}, 5100, 7020));
    ASSERT_EQ(scanner.Open(), 1);
    EXPECT_EQ(dev.Dump(), "1B 40 | 06 | 1B 49 | 02 00 0D 00 | "
                          "42 37 00 2C 01 00 58 02 00 EC 13 6C 1B");
    EXPECT_EQ(ctx.commandLevel, 7);
    EXPECT_EQ(std::string(ctx.commandLevelText, 3), std::string("B7\0", 3));
    EXPECT_EQ(ctx.resolutionCount, 2);
    EXPECT_EQ(ctx.resolutions[0], 300);
    EXPECT_EQ(ctx.resolutions[1], 600);
    EXPECT_EQ(ctx.minResolutionX, 300);
    EXPECT_EQ(ctx.minResolutionY, 300);
    EXPECT_EQ(ctx.maxResolutionX, 600);
    EXPECT_EQ(ctx.maxResolutionY, 600);
    EXPECT_EQ(ctx.nominalResolutionX, 600);
    EXPECT_EQ(ctx.nominalResolutionY, 600);
    EXPECT_EQ(ctx.identMark, 2);
    EXPECT_EQ(ctx.levelTier, 6);
    EXPECT_EQ(ctx.resolutionListPrefix, 1);
    EXPECT_EQ(ctx.scanSource, 0);
    // Sizes arrive in dots at the last listed resolution and are kept in hundredths of an inch:
    // 5100 * 100 / 600 = 850 and 7020 * 100 / 600 = 1170.
    EXPECT_EQ(ctx.maxWidth, 850u);
    EXPECT_EQ(ctx.maxHeight, 1170u);
    EXPECT_EQ(scanner.resolutionCount, 2);
    EXPECT_EQ(scanner.maxArea[0].width, 5100);
    EXPECT_EQ(scanner.maxArea[0].height, 7020);
    // The dump above shows no 1B 69 for class B, so no line distance is ever read and these fields
    // keep their idle values.
    EXPECT_EQ(scanner.lineDistanceResolution, -1);
    EXPECT_EQ(scanner.lineDistance, 0);
    EXPECT_EQ(scanner.scannerOpen, 1);
    EXPECT_EQ(scanner.lastError, 0);
    for (size_t offset : Changed())
        EXPECT_TRUE(InIdentityFields(offset, 2)) << "byte 0x" << std::hex << offset;
}

TEST_F(IdentifyTest, ClassDReadsFourEntriesAndTheLineDistance) {
    dev.Acks(1);
    // 22 data bytes: the length does not change the four entries.
    dev.Reply(Identity('D', '1', {150, 300, 600, 1200}, 10200, 14040, 3));
    // Answer to 1B 69, the extra query class D gets. Bytes 0 and 1 hold the resolution (0x0258 =
    // 600), and the distance starts at byte 4 (8).
    dev.Reply("02 00 06 00 58 02 00 00 08 00");
    ASSERT_EQ(scanner.Open(), 1);
    EXPECT_EQ(dev.Dump(), "1B 40 | 06 | 1B 49 | 02 00 16 00 | "
                          "44 31 00 96 00 00 2C 01 00 58 02 00 B0 04 00 D8 27 D8 36 77 77 77 | "
                          "1B 69 | 02 00 06 00 | 58 02 00 00 08 00");
    EXPECT_EQ(ctx.commandLevel, 9);
    EXPECT_EQ(ctx.levelTier, 6);
    EXPECT_EQ(ctx.resolutionCount, 4);
    EXPECT_EQ(ctx.resolutions[3], 1200);
    EXPECT_EQ(ctx.minResolutionX, 150);
    EXPECT_EQ(ctx.maxResolutionX, 1200);
    EXPECT_EQ(scanner.maxArea[0].width, 10200);
    EXPECT_EQ(scanner.maxArea[0].height, 14040);
    EXPECT_EQ(scanner.lineDistanceResolution, 600);
    EXPECT_EQ(scanner.lineDistance, 8);
    // Base 1200, two line distances off the height.
    EXPECT_EQ(ctx.maxWidth, 850u);
    // 1404000 - 1600 = 1402400, and divided by 1200 this truncates to 1168, against 1170 without
    // the line distance.
    EXPECT_EQ(ctx.maxHeight, (14040u * 100 - 8 * 200) / 1200);
    for (size_t offset : Changed())
        EXPECT_TRUE(InIdentityFields(offset, 4)) << "byte 0x" << std::hex << offset;
}

struct LevelCase {
    uint8_t letter, character;
    int32_t commandLevel; // after the call; 77 = the earlier value kept
    int32_t levelTier;    // 0 when refused
};

TEST_F(IdentifyTest, CommandLevelClasses) {
    // The second character behaves as a signed value: 0x80 and 0xFF fall below '3' and are refused
    // early, while 0x7F passes that bound and gives B level 6. Class D is not held to the bound,
    // since 0x20 lies below '3' and is still accepted.
    const LevelCase cases[] = {
        {'B', '3', 1, 4},
        {'B', '4', 2, 5},
        {'B', '5', 3, 5},
        {'A', '5', 4, 5},
        {'B', '6', 6, 6},
        {'B', '7', 7, 6},
        {'B', '8', 8, 6},
        {'B', '9', 6, 6},
        {'B', 0x7F, 6, 6},
        {'B', 'Z', 6, 6},
        {'D', 0x20, 9, 6},
        // Refused after the level is cleared: error 6, level 0.
        {'A', '4', 0, 0},
        {'A', '3', 0, 0},
        {'A', 0x7F, 0, 0},
        {'C', '7', 0, 0},
        {'b', '7', 0, 0},
        // Refused before the level is cleared: error 6, level kept.
        {'B', '2', 77, 0},
        {'B', 0x00, 77, 0},
        {'A', '1', 77, 0},
        {'B', 0x80, 77, 0},
        {'C', 0xFF, 77, 0},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "level chars " << std::hex << int(c.letter) << " " << int(c.character));
        // A new device per case keeps unread replies of one case from answering the next.
        ScriptedDevice device;
        ctx.deviceInterface = device.device();
        // 77 is not a level any case produces, so a kept level can be told from one that was
        // cleared to 0.
        ctx.commandLevel = 77;
        ctx.levelTier = 0;
        scanner.lastError = 0;
        // Open sends nothing while the scanner counts as open, so an accepted case would otherwise
        // hide the following ones.
        scanner.scannerOpen = 0;
        device.Acks(1);
        // Four resolutions, because class D reads four entries whatever the length says.
        device.Reply(Identity(c.letter, c.character, {300, 600, 1200, 2400}, 100, 100));
        // Five data bytes are enough here; the refusal test below shows that four are not.
        if (c.letter == 'D')
            device.Reply("02 00 05 00 58 02 00 00 00");
        bool accepted = c.levelTier != 0;
        EXPECT_EQ(scanner.Open(), accepted ? 1 : 0);
        EXPECT_EQ(ctx.commandLevel, c.commandLevel);
        EXPECT_EQ(ctx.levelTier, c.levelTier);
        EXPECT_EQ(scanner.lastError, accepted ? 0 : 6);
        // The level text is stored even when the level is then refused.
        EXPECT_EQ(ctx.commandLevelText[0], char(c.letter));
        EXPECT_EQ(ctx.commandLevelText[1], char(c.character));
        EXPECT_EQ(ctx.commandLevelText[2], '\0');
        EXPECT_EQ(device.Pending(), 0u);
    }
}

// lastError is sticky: success has to be read from the return value of Open, not from a zero code.
TEST_F(IdentifyTest, ErrorCodeOutlivesLaterSuccess) {
    dev.Acks(1);
    dev.Reply(Identity('A', '4', {300}, 100, 100));
    EXPECT_EQ(scanner.Open(), 0);
    EXPECT_EQ(scanner.lastError, 6);
    // The transport stayed open; the next Open identifies again and succeeds
    // without clearing the code.
    dev.Acks(1);
    dev.Reply(Identity('B', '7', {300}, 100, 100));
    EXPECT_EQ(scanner.Open(), 1);
    EXPECT_EQ(scanner.lastError, 6);
    EXPECT_EQ(ctx.commandLevel, 7);
}

TEST_F(IdentifyTest, SecondOpenSendsNothingUntilClosed) {
    dev.Acks(1);
    dev.Reply(Identity('B', '7', {300, 600}, 5100, 7020));
    ASSERT_EQ(scanner.Open(), 1);
    // With the log emptied, the zero counts below cover the second Open and also Close, which
    // changes flags without any traffic.
    dev.ClearLog();
    EXPECT_EQ(scanner.Open(), 1);
    EXPECT_EQ(dev.transferCount(), 0);
    scanner.Close();
    EXPECT_EQ(scanner.scannerOpen, 0);
    EXPECT_EQ(scanner.deviceOpen, 0);
    EXPECT_EQ(dev.transferCount(), 0);
    dev.Acks(1);
    dev.Reply(Identity('B', '8', {400, 800}, 8000, 8000));
    EXPECT_EQ(scanner.Open(), 1);
    EXPECT_EQ(ctx.commandLevel, 8);
    // The second identity replaces the first: 8000 * 100 / 800 = 1000.
    EXPECT_EQ(ctx.maxWidth, 1000u);
}

TEST_F(IdentifyTest, LongestAcceptedIdentityHoldsThirtyOneEntries) {
    std::vector<int> resolutions;
    for (int i = 0; i < 31; ++i)
        resolutions.push_back(100 + i);
    dev.Acks(1);
    auto reply = Identity('B', '6', resolutions, 3000, 4000);
    // 31 entries need 7 + 93 = 100 data bytes, exactly what the reply buffer takes. One more entry
    // would make 103 and be refused for its length.
    ASSERT_EQ(reply.size(), 4u + 100u);
    dev.Reply(reply);
    ASSERT_EQ(scanner.Open(), 1);
    EXPECT_EQ(ctx.resolutionCount, 31);
    EXPECT_EQ(ctx.resolutions[30], 130);
    EXPECT_EQ(ctx.maxResolutionX, 130);
    EXPECT_EQ(scanner.maxArea[0].width, 3000);
    EXPECT_EQ(scanner.maxArea[0].height, 4000);
    // The 32nd slot stays the driver's.
    EXPECT_EQ(uint32_t(ctx.resolutions[31]), 0xA5A5A5A5u);
}

struct HostileCase {
    const char* name;
    std::vector<uint8_t> script;
    int32_t lastError;    // 0 = left as it was (0)
    bool recordUntouched; // the DeviceContext is exactly as before
};

TEST_F(IdentifyTest, HostileRepliesAreRefusedInsideTheirBytes) {
    std::vector<uint8_t> ack = {0x06};
    // Glues acknowledgement and replies into one script; the loop below splits the leading 06 off
    // again.
    auto join = [&](std::vector<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    std::vector<uint8_t> longIdentity = {0x02, 0x00, 0xC8, 0x00}; // 200 bytes
    // The level characters are valid ones, so the length alone is the reason for the refusal.
    for (int i = 0; i < 200; ++i)
        longIdentity.push_back(i < 2 ? uint8_t("B7"[i]) : uint8_t(i));
    auto goodD = Identity('D', '1', {150, 300, 600, 1200}, 10200, 14040);
    std::vector<uint8_t> longDistance = {0x02, 0x00, 0x96, 0x00}; // 150 bytes
    longDistance.resize(4 + 150, 0x01);

    // Malformed replies give error 3, while a refused reset or a missing identity leaves lastError
    // alone. Cases marked false have got far enough to store some identity fields: B7 with 9 bytes
    // needs 10 for a single entry, D1 with 18 needs 19 for its four.
    const HostileCase cases[] = {
        {"identity longer than the reply buffer", join({ack, longIdentity}), 3, true},
        {"identity of one byte", join({ack, ScriptedDevice::Bytes("02 00 01 00 42")}), 3, true},
        {"identity without data", join({ack, ScriptedDevice::Bytes("02 00 00 00")}), 3, true},
        {"B7 one byte short of an entry",
         join({ack, ScriptedDevice::Bytes("02 00 09 00 42 37 00 2C 01 00 58 02 00")}), 3, false},
        {"D1 one byte short of four entries",
         join({ack, ScriptedDevice::Bytes("02 00 12 00 44 31 00 96 00 00 2C 01 00 58 02 00 B0 "
                                          "04 00 D8 27 D8")}),
         3, false},
        {"identity lead byte", join({ack, ScriptedDevice::Bytes("15 00 0D 00")}), 3, true},
        {"line-distance lead byte", join({ack, goodD, ScriptedDevice::Bytes("15 00 06 00")}), 3,
         false},
        {"line-distance data too short",
         join({ack, goodD, ScriptedDevice::Bytes("02 00 04 00 58 02 00 00")}), 3, false},
        {"line-distance longer than the reply buffer", join({ack, goodD, longDistance}), 3, false},
        {"reset refused", ScriptedDevice::Bytes("15"), 0, true},
        {"identity unreadable", ack, 0, true},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device;
        // Undoes what the previous case wrote, so Changed() speaks for this case only. The device
        // pointer must be set after the copy, which would overwrite it.
        std::memcpy(&ctx, before.data(), sizeof ctx);
        ctx.deviceInterface = device.device();
        scanner.lastError = 0;
        scanner.lineDistance = 0;
        scanner.lineDistanceResolution = -1;
        scanner.streamOutOfStep = 0; // each case on a scanner in step
        // The reset's acknowledgement is a reply of its own.
        if (!c.script.empty() && c.script[0] == 0x06) {
            device.Acks(1);
            if (c.script.size() > 1)
                device.Reply(std::vector<uint8_t>(c.script.begin() + 1, c.script.end()));
        } else {
            device.Reply(c.script);
        }
        EXPECT_EQ(scanner.Open(), 0);
        EXPECT_EQ(scanner.lastError, c.lastError);
        // Bytes left unread would be taken for the answer to the next command.
        EXPECT_EQ(device.Pending(), 0u) << "the reply was not drained";
        // A refused reply leaves the line distance alone.
        EXPECT_EQ(scanner.lineDistance, 0);
        EXPECT_EQ(scanner.lineDistanceResolution, -1);
        if (c.recordUntouched) {
            EXPECT_EQ(Changed(), std::vector<size_t>{});
        } else {
            // Never the maximum area, which only a complete identification writes.
            EXPECT_EQ(uint32_t(ctx.maxWidth), 0xA5A5A5A5u);
            EXPECT_EQ(uint32_t(ctx.maxHeight), 0xA5A5A5A5u);
        }
    }
}

TEST_F(IdentifyTest, LongIdentityIsReadInBufferSizedPieces) {
    dev.Acks(1);
    std::vector<uint8_t> reply = {0x02, 0x00, 0xC8, 0x00};
    reply.resize(4 + 200, 0x42);
    dev.Reply(reply);
    EXPECT_EQ(scanner.Open(), 0);
    // Reset, ack, command, header, then 100 bytes into the reply buffer and
    // the drained remainder.
    ASSERT_EQ(dev.transferCount(), 6);
    // Indexes 0 to 3 are the four short transfers, so 4 and 5 carry the data. A single request for
    // all 200 bytes would run past the buffer.
    EXPECT_EQ(dev.transfers()[4].requested, 100u);
    EXPECT_EQ(dev.transfers()[5].requested, 100u);
}

struct MaxScanCase {
    const char* name;
    uint16_t width, height;
    int16_t count;
    int32_t base;
    int16_t lineDistance;
    int16_t source;
    uint16_t expectWidth, expectHeight;
};

TEST_F(IdentifyTest, GetMaxScan) {
    // Width is width * 100 / base; height first loses lineDistance * 200. With distance 8: (702000
    // - 1600) / 600 = 1167. If the distances reach or exceed the height, the result is 0 and does
    // not wrap. The last case gives 131070, of which the low 16 bits are 65534.
    const MaxScanCase cases[] = {
        {"worked example", 5100, 7020, 2, 600, 0, 0, 850, 1170},
        {"two line distances off", 5100, 7020, 2, 600, 8, 0, 850, 1167},
        {"truncating quotients", 5101, 7021, 2, 600, 0, 0, 850, 1170},
        {"distances exceed the height", 5100, 300, 2, 600, 200, 0, 850, 0},
        {"distances equal the height", 5100, 400, 2, 600, 200, 0, 850, 0},
        {"base resolution 0", 5100, 7020, 2, 0, 0, 0, 0, 0},
        {"negative base resolution", 5100, 7020, 2, -600, 0, 0, 0, 0},
        {"no resolutions", 5100, 7020, 0, 600, 0, 0, 0, 0},
        {"source without entry", 5100, 7020, 2, 600, 0, 1, 0, 0},
        {"source past the table", 5100, 7020, 2, 600, 0, 3, 0, 0},
        {"negative source", 5100, 7020, 2, 600, 0, -1, 0, 0},
        {"result kept to 16 bits", 65535, 65535, 2, 50, 0, 0, uint16_t(65535u * 100 / 50),
         uint16_t(65535u * 100 / 50)},
    };
    for (const MaxScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        scanner.maxArea[0] = {c.width, c.height};
        // An empty entry, so source 1 lies inside the table but has no area; source 3 lies beyond
        // it.
        scanner.maxArea[1] = {0, 0};
        scanner.resolutionCount = c.count;
        ctx.resolutions[0] = 300;
        // With a count of 2 this is the last resolution, the one used as the base.
        ctx.resolutions[1] = c.base;
        ctx.resolutionListPrefix = 1;
        scanner.lineDistance = c.lineDistance;
        // Starting from a nonzero value proves that the failing cases really write 0 and do not
        // just leave the outputs alone.
        uint16_t w = 0xBEEF, h = 0xBEEF;
        scanner.GetMaxScan(c.source, &w, &h);
        EXPECT_EQ(w, c.expectWidth);
        EXPECT_EQ(h, c.expectHeight);
    }
}

} // namespace
