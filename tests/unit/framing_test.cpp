// Transport and command framing on the wire, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "scanner_fixture.h"

namespace {

using pmtest::ScannerFixture;

// Every byte equals its own index, so a lost, doubled or shifted byte shows up in a comparison.
std::vector<uint8_t> Table() {
    std::vector<uint8_t> t(256);
    for (int i = 0; i < 256; ++i)
        t[size_t(i)] = uint8_t(i);
    return t;
}

using FramingTest = ScannerFixture;

TEST_F(FramingTest, ResolutionGoesAsTwoWordsBetweenAcknowledgements) {
    dev.Acks(2);
    scanner.SendParamW3('R', 300, 600);
    // Bars separate the transfers: command, acknowledgement, parameter block, acknowledgement. 300
    // is 0x012C and goes low byte first as 2C 01; 600 is 0x0258 and goes as 58 02.
    EXPECT_EQ(dev.Dump(), "1B 52 | 06 | 2C 01 58 02 | 06");
}

TEST_F(FramingTest, AreaGoesAsFourWords) {
    dev.Acks(2);
    scanner.SendParamW5('A', 16, 32, 850, 600);
    // 16, 32, 850 (0x0352) and 600 (0x0258) go low byte first in a single write of 8 bytes.
    EXPECT_EQ(dev.WritesDump(), "1B 41 | 10 00 20 00 52 03 58 02");
}

TEST_F(FramingTest, TableWithAPrefixIs257BytesAndWithFFOnlyTheTable) {
    auto table = Table();
    dev.Acks(4);
    scanner.SendParam4('z', 'R', table.data(), 256);
    scanner.SendParam4('z', 0xFF, table.data(), 256);
    // Each call makes four transfers, so the parameter blocks are at index 2 and index 6. The
    // ASSERT protects those indexes.
    ASSERT_EQ(dev.transferCount(), 8);
    EXPECT_EQ(pmtest::Hex(dev.transfers()[0].bytes), "1B 7A");
    const auto& prefixed = dev.transfers()[2].bytes;
    ASSERT_EQ(prefixed.size(), 257u);
    EXPECT_EQ(prefixed[0], 'R');
    EXPECT_EQ(std::vector<uint8_t>(prefixed.begin() + 1, prefixed.end()), table);
    EXPECT_EQ(dev.transfers()[6].bytes, table);
}

TEST_F(FramingTest, TableLargerThanItsBlockIsRefusedWithoutAnyWrite) {
    std::vector<uint8_t> big(300, 1);
    // Both acknowledgements are for the last call; the two refused ones must not use them up.
    dev.Acks(2);
    scanner.SendParam4('z', 'R', big.data(), 260); // 261 bytes with the prefix
    scanner.SendParam4('z', 0xFF, big.data(), 261);
    // The size is checked before the command goes out, so the scanner is not left waiting for a
    // block.
    EXPECT_EQ(dev.transferCount(), 0);
    scanner.SendParam4('z', 0xFF, big.data(), 260); // exactly fits
    EXPECT_EQ(dev.transfers()[2].bytes.size(), 260u);
}

TEST_F(FramingTest, RefusedCommandGetsNoParameterBlock) {
    struct Case {
        const char* name;
        // The lambdas capture nothing and therefore convert to plain function pointers.
        void (*send)(pmscan::CSGeneralType&);
        const char* wire;
    };
    const Case cases[] = {
        {"byte", [](pmscan::CSGeneralType& s) { s.SendParam2('C', 1); }, "1B 43 | 15"},
        {"two words", [](pmscan::CSGeneralType& s) { s.SendParamW3('R', 1, 2); }, "1B 52 | 15"},
        {"four words", [](pmscan::CSGeneralType& s) { s.SendParamW5('A', 1, 2, 3, 4); },
         "1B 41 | 15"},
        {"table",
         [](pmscan::CSGeneralType& s) {
             uint8_t t[4] = {};
             s.SendParam4('z', 'm', t, 4);
         },
         "1B 7A | 15"},
    };
    for (const auto& c : cases) {
        // A new device for each case keeps the earlier traffic out of the dump.
        pmtest::ScriptedDevice device;
        ctx.deviceInterface = device.device();
        // 15 is a refusal, and the exchange has to end right after it.
        device.Reply("15");
        c.send(scanner);
        EXPECT_EQ(device.Dump(), c.wire) << c.name;
    }
}

TEST_F(FramingTest, FailedFrameWriteStopsTheByteFormButNotTheWordForms) {
    dev.RefuseTransfer(1);
    scanner.SendParam2('C', 1);
    // The count includes the refused write, so no read of an acknowledgement followed it.
    EXPECT_EQ(dev.transferCount(), 1);

    pmtest::ScriptedDevice words;
    ctx.deviceInterface = words.device();
    // Counted on the new device, this again refuses the command write.
    words.RefuseTransfer(1);
    words.Reply("15");
    scanner.SendParamW3('R', 1, 2);
    EXPECT_EQ(words.Dump(), "refused | 15"); // the acknowledgement is still read
}

TEST_F(FramingTest, SendParamEWritesValueThenResetWithThreeAcknowledgements) {
    dev.Acks(3);
    // The return value follows the last acknowledgement, the one for the reset 1B 40.
    EXPECT_EQ(scanner.SendParamE(5), 1);
    EXPECT_EQ(dev.Dump(), "1B 65 | 06 | 05 | 06 | 1B 40 | 06");

    pmtest::ScriptedDevice refusingReset;
    ctx.deviceInterface = refusingReset.device();
    // The value is accepted and the reset refused, which turns the result into 0.
    refusingReset.Reply("06 06 15");
    EXPECT_EQ(scanner.SendParamE(5), 0);
    EXPECT_EQ(refusingReset.Dump(), "1B 65 | 06 | 05 | 06 | 1B 40 | 15");
}

TEST_F(FramingTest, EnableOptionSendsZeroAndAlwaysSucceeds) {
    dev.Reply("06 15");
    // The argument 1 does not reach the wire: the byte sent is 00. The refusal 15 after it does
    // not change the result either.
    EXPECT_EQ(scanner.EnableOption(1), 1);
    EXPECT_EQ(dev.Dump(), "1B 65 | 06 | 00 | 15");
}

TEST_F(FramingTest, EjectAndFeedAreBareControlBytes) {
    dev.Reply("06 15");
    EXPECT_EQ(scanner.EjectPage(0), 1);
    EXPECT_EQ(scanner.FeedPaper(0), 0);
    // No 1B goes in front of these bytes, and the single acknowledgement decides the result: 06
    // gives 1 and 15 gives 0.
    EXPECT_EQ(dev.Dump(), "0C | 06 | 19 | 15");
}

TEST_F(FramingTest, WithoutADeviceObjectNothingIsCalled) {
    // The device interface is taken away first and the whole context afterwards, so both null
    // checks are exercised.
    ctx.deviceInterface = nullptr;
    EXPECT_EQ(scanner.EjectPage(0), 0);
    EXPECT_EQ(scanner.SendEscCode('f'), 0);
    uint8_t b;
    EXPECT_EQ(scanner.ReadCopy(&b, 1), 0);
    pmscan::g_module.context = nullptr;
    EXPECT_EQ(scanner.Write(&b, 1), 0);
    EXPECT_EQ(dev.transferCount(), 0);
}

TEST_F(FramingTest, CheckAckClearsTheReplyBufferAndJudgesOnlyTheFirstByte) {
    // Fills two bytes more than CheckAck clears, so index 10 shows where the clearing stops.
    std::memset(pmscan::ScannerCmd::replyBuffer, 0x77, 12);
    // With the read refused, the buffer holds nothing but the cleared zeros. Without the clearing,
    // an old 06 could pass for a new acknowledgement.
    dev.RefuseTransfer(1);
    EXPECT_EQ(scanner.CheckAck(), 0);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(pmscan::ScannerCmd::replyBuffer[i], 0) << i;
    EXPECT_EQ(pmscan::ScannerCmd::replyBuffer[10], 0x77);
    dev.Reply("06");
    EXPECT_EQ(scanner.CheckAck(), 1);
}

// ---------------------------------------------------------------------------

using TransportTest = ScannerFixture;

TEST_F(TransportTest, OpenTwiceAndTransfersWhileClosed) {
    // The qualified call runs the transport's own Open, without the identification that
    // scanner.Open() performs.
    EXPECT_EQ(scanner.DeviceDriver::Open(), 1);
    EXPECT_EQ(scanner.DeviceDriver::Open(), 1);
    EXPECT_EQ(scanner.deviceOpen, 1);
    scanner.DeviceDriver::Close();
    EXPECT_EQ(scanner.deviceOpen, 0);
    uint8_t byte = 0x42;
    // Transfers do not look at deviceOpen, so writing still works after the close.
    EXPECT_EQ(scanner.Write(&byte, 1), 1);
    // A length of 0 is not filtered out; it reaches the device as a transfer of 0 bytes.
    EXPECT_EQ(scanner.Write(&byte, 0), 1);
    EXPECT_EQ(dev.transfers()[1].requested, 0u);
}

TEST_F(TransportTest, ShortReadSucceedsAndLeavesTheRestOfTheBuffer) {
    dev.Reply("AB");
    // The first transfer delivers 1 byte of the 4 requested.
    dev.ShortTransfer(1, 1);
    uint8_t buffer[4] = {1, 2, 3, 4};
    // The return value does not tell a short read from a full one, and the remaining bytes keep
    // their old contents.
    EXPECT_EQ(scanner.ReadCopy(buffer, 4), 1);
    EXPECT_EQ(pmtest::Hex(std::vector<uint8_t>(buffer, buffer + 4)), "AB 02 03 04");
    EXPECT_EQ(scanner.lastError, 0);
}

TEST_F(TransportTest, RefusedTransfersReturnZeroAndRecordNoError) {
    dev.RefuseTransfer(1);
    dev.RefuseTransfer(2);
    uint8_t b = 0;
    // The 9 is a marker: it would change if a refused transfer either set or cleared the error.
    scanner.lastError = 9;
    EXPECT_EQ(scanner.Write(&b, 1), 0);
    EXPECT_EQ(scanner.ReadCopy(&b, 1), 0);
    EXPECT_EQ(scanner.lastError, 9);
}

TEST_F(TransportTest, ReplyDataLongerThanItsRoomIsDrainedAndRefused) {
    std::vector<uint8_t> reply(600);
    for (size_t i = 0; i < reply.size(); ++i)
        reply[i] = uint8_t(i);
    dev.Reply(reply);
    dev.Reply("06");
    uint8_t room[8] = {};
    // The first 8 bytes fill the room and the other 592 are read and dropped. Left unread, they
    // would be taken for the next acknowledgement.
    EXPECT_EQ(scanner.ReadReplyData(room, 8, 600), 0);
    EXPECT_EQ(room[7], 7);
    EXPECT_EQ(dev.Pending(), 1u); // the stream is in step again
    EXPECT_EQ(scanner.CheckAck(), 1);
}

} // namespace
