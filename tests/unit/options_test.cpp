// Option information, film-scanner reset and focus positions.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "scanner_fixture.h"

namespace {

using pmtest::ScannerFixture;
using pmtest::ScriptedDevice;

class OptionsTest : public ScannerFixture {};

struct OptionCase {
    const char* name;
    int32_t selector;
    std::string script;
    int refuse; // transfer to refuse, 0 = none
    int32_t result;
    std::string dump;
    std::string bufferStart;
};

// The call sends 1B 3F, reads a four-byte header, then as many data bytes as the header's last two
// bytes say, low byte first. Data lands at the start of the same buffer, so three data bytes leave
// the header's fourth byte standing: 01 02 03 00. Only selector 1 reaches the device.
TEST_F(OptionsTest, GetOptionStatus) {
    const OptionCase cases[] = {
        {"data overwrites the header", 1, "02 00 03 00 01 02 03", 0, 0,
         "1B 3F | 02 00 03 00 | 01 02 03", "01 02 03 00 CC"},
        {"lead byte not examined", 1, "15 07 02 00 09 08", 0, 0, "1B 3F | 15 07 02 00 | 09 08",
         "09 08 02 00 CC"},
        {"no data", 1, "02 00 00 00", 0, 0, "1B 3F | 02 00 00 00 | ", "02 00 00 00 CC"},
        {"selector 0", 0, "", 0, 0, "", "CC CC CC CC CC"},
        {"selector 2", 2, "", 0, 0, "", "CC CC CC CC CC"},
        {"selector -1", -1, "", 0, 0, "", "CC CC CC CC CC"},
        {"command refused", 1, "", 1, 1, "refused", "CC CC CC CC CC"},
        {"header unreadable", 1, "", 0, 1, "1B 3F | refused", "CC CC CC CC CC"},
        {"data unreadable", 1, "02 00 03 00 01", 0, 1, "1B 3F | 02 00 03 00 | refused",
         "02 00 03 00 CC"},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device;
        ctx.deviceInterface = device.device();
        device.Reply(c.script);
        if (c.refuse)
            device.RefuseTransfer(c.refuse);
        std::array<uint8_t, PM_OPTION_BUFFER_SIZE> buffer;
        buffer.fill(0xCC);
        // A non-zero marker tells "left alone" from "cleared"; 0 here could not.
        scanner.lastError = 42;
        EXPECT_EQ(scanner.GetOptionStatus(buffer.data(), c.selector), c.result);
        EXPECT_EQ(device.Dump(), c.dump);
        // Five bytes cover the header's four and one more that must still hold the 0xCC fill.
        EXPECT_EQ(ScriptedDevice::Hex(buffer.data(), 5), c.bufferStart);
        EXPECT_EQ(scanner.lastError, 42);
    }
}

TEST_F(OptionsTest, OptionReplyLongerThanTheRoomIsDrained) {
    std::vector<uint8_t> reply = {0x02, 0x00, 0x00, 0x02}; // 512 data bytes
    for (int i = 0; i < 512; ++i)
        reply.push_back(uint8_t(i));
    dev.Reply(reply);
    // This reply is readable only if the first one was consumed to its end; a single leftover byte
    // would be taken for its header.
    dev.Reply("02 00 01 00 5A");
    std::vector<uint8_t> buffer(PM_OPTION_BUFFER_SIZE + 32, 0xCC);
    // The call reports failure, yet the room holds the first 256 bytes: byte 255 is 0xFF. The
    // other 256 are read and dropped.
    EXPECT_EQ(scanner.GetOptionStatus(buffer.data(), 1), 1);
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[PM_OPTION_BUFFER_SIZE - 1], 0xFF);
    for (size_t i = PM_OPTION_BUFFER_SIZE; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0xCC) << "byte " << i << " written past the room";
    // Still in step with the scanner.
    EXPECT_EQ(scanner.GetOptionStatus(buffer.data(), 1), 0);
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_EQ(dev.Pending(), 0u);
}

TEST_F(OptionsTest, OptionReplyFillingTheRoomIsAccepted) {
    std::vector<uint8_t> reply = {0x02, 0x00, 0x00, 0x01}; // 256 data bytes
    reply.resize(4 + 256, 0x33);
    dev.Reply(reply);
    std::vector<uint8_t> buffer(PM_OPTION_BUFFER_SIZE, 0);
    // A length equal to the room is the largest that succeeds. The buffer starts as zeros, so 0x33
    // in its last byte must have come from the reply.
    EXPECT_EQ(scanner.GetOptionStatus(buffer.data(), 1), 0);
    EXPECT_EQ(buffer.back(), 0x33);
}

TEST_F(OptionsTest, ResetFilmScannerReportsNothing) {
    const struct {
        const char* name;
        std::string script;
        int refuse;
        std::string dump;
    } cases[] = {
        {"acknowledged", "06", 0, "1B 40 | 06"},
        {"refused", "15", 0, "1B 40 | 15"},
        {"no acknowledgement", "", 0, "1B 40 | refused"},
        {"write fails: no read", "", 1, "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device;
        ctx.deviceInterface = device.device();
        device.Reply(c.script);
        if (c.refuse)
            device.RefuseTransfer(c.refuse);
        scanner.lastError = 42;
        // The outcome shows only in the transfers: a refusal, a missing answer and a failed write
        // all leave lastError at its marker.
        scanner.ResetFilmScanner();
        EXPECT_EQ(device.Dump(), c.dump);
        EXPECT_EQ(scanner.lastError, 42);
    }
}

TEST_F(OptionsTest, SetFocusPositionShiftsAroundSixtyFour) {
    const struct {
        int32_t position; // caller's scale
        std::string sent;
        int8_t result;
    } cases[] = {
        {0, "40", 0},   {-10, "36", -10},  {20, "54", 20},     {-64, "00", -64},
        {63, "7F", 63}, {-65, "FF", -100}, {-128, "C0", -128}, {127, "BF", 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        ScriptedDevice device;
        ctx.deviceInterface = device.device();
        device.Acks(2);
        scanner.lastError = 42;
        // The cast wraps negatives and the shift wraps again: -10 is F6, and F6 + 40 = 136 hex,
        // sent as 36. Taking 64 off the sent byte gives the result, except that a sent FF is
        // reported as -100.
        EXPECT_EQ(scanner.SetFocusPos(0, uint8_t(c.position)), c.result);
        EXPECT_EQ(device.Dump(), "1B 70 | 06 | " + c.sent + " | 06");
        // Unlike the option and reset calls, this one clears lastError.
        EXPECT_EQ(scanner.lastError, 0);
    }
}

} // namespace
