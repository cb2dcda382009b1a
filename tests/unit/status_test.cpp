// Extended-status queries and the warm-up test, byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "scanner_fixture.h"

namespace {

using pmtest::ScannerFixture;

// Feeds scripted replies to GetExtStatus, GetExtStatusNoE and CheckWarmup and checks the result,
// the bytes exchanged and the error left behind. A reply is a four-byte header, whose last two
// bytes hold the data length with the low byte first, followed by that many data bytes.
// ctx.commandLevel decides whether the device is asked at all: at levels 0 and 1 the calls succeed
// without any transfer. Replies are read in order from one queue, so a query that left bytes
// unread would spoil the next one.
class StatusTest : public ScannerFixture {};

// One exchange: script is the device's reply in hex, dump the expected traffic. Only as many
// record bytes are compared as recordStart lists.
struct StatusCase {
    const char* name;
    int32_t commandLevel;
    std::string script;
    bool refuseCommand;
    int32_t result;
    std::string dump;
    std::string recordStart; // first bytes of the record afterwards
};

TEST_F(StatusTest, ExtStatusQueriesBothVariants) {
    // At levels 0 and 1 the first 16 record bytes become zero and the AA filling survives from
    // byte 16 on. Lead byte 0x15 stops the query after the header, so its two data bytes stay
    // unread and out of the dump.
    const StatusCase cases[] = {
        {"level 1 writes nothing", 1, "", false, 1, "",
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 AA AA"},
        {"level 0 writes nothing", 0, "", false, 1, "",
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 AA AA"},
        {"ready", 6, "02 00 02 00 00 00", false, 1, "1B 66 | 02 00 02 00 | 00 00",
         "02 00 02 00 00 00 00 00"},
        {"option unit state", 7, "02 01 04 00 02 41 10 20", false, 1,
         "1B 66 | 02 01 04 00 | 02 41 10 20", "02 01 04 00 02 41 10 20 00 00"},
        {"lead byte 0x15: header only", 6, "15 00 02 00 00 00", false, 0, "1B 66 | 15 00 02 00",
         "15 00 02 00 00 00"},
        {"no data", 6, "02 00 00 00", false, 1, "1B 66 | 02 00 00 00 | ", "02 00 00 00 00 00"},
        {"command refused", 6, "", true, 0, "refused", "00 00 00 00 00 00"},
        {"data read fails", 6, "02 00 04 00 01", false, 0, "1B 66 | 02 00 04 00 | refused",
         "02 00 04 00 00 00"},
    };
    for (int variant = 0; variant < 2; ++variant)
        for (const StatusCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (variant ? " (NoE)" : ""));
            // A new device for each case keeps replies an earlier case left unread, as with lead
            // byte 0x15, out of this one.
            pmtest::ScriptedDevice device;
            ctx.deviceInterface = device.device();
            ctx.commandLevel = c.commandLevel;
            device.Reply(c.script);
            if (c.refuseCommand)
                device.RefuseTransfer(1);
            std::array<uint8_t, PM_EXT_STATUS_BUFFER_SIZE> record;
            // The filling is neither zero nor reply data, so untouched bytes can be told from
            // cleared ones.
            record.fill(0xAA);
            scanner.lastError = 42;
            int32_t result = variant ? scanner.GetExtStatusNoE(record.data())
                                     : scanner.GetExtStatus(record.data());
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(device.Dump(), c.dump);
            auto expected = pmtest::ScriptedDevice::Bytes(c.recordStart);
            EXPECT_EQ(pmtest::ScriptedDevice::Hex(record.data(), expected.size()), c.recordStart);
            EXPECT_EQ(scanner.lastError, 42); // the queries never set an error
        }
}

TEST_F(StatusTest, ReplyLongerThanTheRecordIsDrainedAndRefused) {
    ctx.commandLevel = 6;
    // 300 data bytes announced: 252 fit behind the header in 256 bytes.
    std::vector<uint8_t> reply = {0x02, 0x00, 0x2C, 0x01};
    // Data byte i holds i modulo 256, so a stored byte tells its place in the reply.
    for (int i = 0; i < 300; ++i)
        reply.push_back(uint8_t(i));
    dev.Reply(reply);
    dev.Reply("02 00 02 00 00 00"); // the next query's reply
    // The 64 bytes of 0xEE behind the record act as a guard area.
    std::vector<uint8_t> room(PM_EXT_STATUS_BUFFER_SIZE + 64, 0xEE);
    EXPECT_EQ(scanner.GetExtStatus(room.data()), 0);
    // The last of the 252 data bytes that fit has index 251 and lands at 4 + 251 = 255.
    EXPECT_EQ(room[PM_EXT_STATUS_BUFFER_SIZE - 1], uint8_t(251));
    for (size_t i = PM_EXT_STATUS_BUFFER_SIZE; i < room.size(); ++i)
        ASSERT_EQ(room[i], 0xEE) << "byte " << i << " written past the room";
    // The surplus was read, so the next exchange is in step.
    EXPECT_EQ(scanner.GetExtStatus(room.data()), 1);
    EXPECT_EQ(dev.Pending(), 0u);
}

TEST_F(StatusTest, ReplyFillingTheRecordExactlyIsAccepted) {
    ctx.commandLevel = 6;
    // 0xFC is 252, and 4 + 252 fills the 256 bytes exactly: the largest reply that is still
    // accepted.
    std::vector<uint8_t> reply = {0x02, 0x00, 0xFC, 0x00}; // 252 data bytes
    reply.resize(4 + 252, 0x11);
    dev.Reply(reply);
    std::vector<uint8_t> room(PM_EXT_STATUS_BUFFER_SIZE, 0);
    EXPECT_EQ(scanner.GetExtStatusNoE(room.data()), 1);
    EXPECT_EQ(room.back(), 0x11);
}

struct WarmupCase {
    const char* name;
    int32_t commandLevel;
    std::string script;
    int32_t result;
    int32_t lastError; // 99 = left as it was
};

TEST_F(StatusTest, CheckWarmupJudgesMainStatus) {
    std::string longReply = "02 00 64 00"; // 100 data bytes, 96 fit
    for (int i = 0; i < 100; ++i)
        longReply += " 00";
    // The first data byte decides: bit 0x02 gives error 17 and bit 0x80 gives 11, which wins when
    // both are set (0x82). 0x7D has every bit except these two and passes, whatever the second
    // byte holds.
    const WarmupCase cases[] = {
        {"level 1 always passes", 1, "", 1, 99},
        {"ready", 6, "02 00 02 00 00 00", 1, 99},
        {"warming up", 6, "02 00 02 00 02 00", 0, 17},
        {"fatal", 6, "02 00 02 00 82 00", 0, 11},
        {"fatal alone", 6, "02 00 02 00 80 00", 0, 11},
        {"other bits pass", 6, "02 00 02 00 7D FF", 1, 99},
        {"bad lead byte", 6, "15 00 02 00", 0, 11},
        {"no reply", 6, "", 0, 11},
        {"reply longer than the reply buffer", 6, longReply, 0, 11},
    };
    for (const WarmupCase& c : cases) {
        SCOPED_TRACE(c.name);
        pmtest::ScriptedDevice device;
        ctx.deviceInterface = device.device();
        ctx.commandLevel = c.commandLevel;
        device.Reply(c.script);
        // 99 is neither error code, so finding it afterwards means CheckWarmup left the field
        // alone.
        scanner.lastError = 99;
        EXPECT_EQ(scanner.CheckWarmup(), c.result);
        EXPECT_EQ(scanner.lastError, c.lastError);
        // The overlong reply must be read to its end too, although only 96 of its 100 data bytes
        // fit.
        EXPECT_EQ(device.Pending(), 0u);
    }
}

} // namespace
