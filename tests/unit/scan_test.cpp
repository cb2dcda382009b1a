// Scan start, block transfer, the acquisition loop and focus, against the
// scripted device.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "assembly/image_construct.h"
#include "platform/fault_injection.h"
#include "scanner_fixture.h"

namespace {

using pmtest::Hex;
using pmtest::PlatformCapture;

// The progress callback gets nothing but the percentage, so the values have to go to a global.
// SetUp empties it so that one test does not see another's calls.
std::vector<int32_t> g_progress;
// The scan runs on to 100 percent with this answer of 0, so recording does not disturb the
// acquisition under test.
int32_t PMSCAN_CALL RecordProgress(int32_t percent) {
    g_progress.push_back(percent);
    return 0;
}

// Tests reach the scan start by two routes: Prepare and Acquire run the full path, while others
// fill in the scanner's fields and call InitiateScan or NextScanStep directly. Either way the
// replies must be queued beforehand, in the order the scanner code will read them.
class ScanTest : public pmtest::ScannerFixture {
protected:
    // The default is level 6, which needs neither a status check nor a wait nor an early header
    // read, so the scripts stay short. Colour correction is switched off so that expected pixels
    // are the bytes the device sent.
    void SetUp() override {
        ScannerFixture::SetUp();
        g_progress.clear();
        Identify(6);
        WriteSettings("[ColorCoeff]\nColor Correction Flag=0\n");
    }

    // What identification would have stored: one resolution of 600 dpi and
    // a maximum area of 5100 x 7020 pixels.
    void Identify(int level) {
        ctx.commandLevel = level;
        ctx.resolutionListPrefix = 1;
        ctx.resolutionCount = 1;
        ctx.resolutions[0] = 600;
        scanner.resolutionCount = 1;
        scanner.maxArea[0] = {5100, 7020};
        ctx.resolutionX = ctx.resolutionY = 600;
        // With this value the upload leaves out the t command: reset is one acknowledgement, and
        // C, D, Z, R and A take two each, 11 in all. A test that sets another value must allow for
        // 13.
        ctx.tSetting = 0xFFFF;
        ctx.gamma = 100;
    }

    // Fills in setup, whose bytesPerLine sizes the buffers of the colour tests. It takes nothing
    // from the scripted replies, so a script may be queued before or after it. A failed ASSERT
    // here leaves this helper only; the calling test carries on.
    void Prepare(int type, int width, int height, int layout = 1,
                 ProgressCallback progress = nullptr) {
        ctx.pixelType = type;
        ctx.imageWidth = width;
        ctx.imageHeight = height;
        scanner.InitiateAcquire(layout, progress, &setup);
        ASSERT_EQ(setup.status, 1);
    }

    // Acknowledgements for the settings upload and the line count, and the
    // status reply of the readiness check where the level makes one.
    void ScriptStart(int level, const char* status = "00") {
        // The upload takes 11 acknowledgements, or 15 at level 7, and the line count command d and
        // its value take 2 more: 13 or 17. A wrong count would shift each later reply onto the
        // wrong read. The status reply is a 4-byte header announcing 0E 00, 14 bytes, the first of
        // which is the status tested.
        dev.Acks((level == 7 ? 15 : 11) + 2);
        if (level == 7 || level == 9)
            dev.Reply(std::string("02 00 0E 00 ") + status +
                      " 00 00 00 00 00 00 00 00 00 00 00 00 00");
    }

    // The start of a scan on `device`, for the current command level.
    void ScriptStartOn(pmtest::ScriptedDevice& device) {
        // The level is read from ctx, so Identify has to run before this call; otherwise the
        // script would be cut for the previous level.
        int level = ctx.commandLevel;
        device.Acks((level == 7 ? 15 : 11) + 2);
        if (level == 7 || level == 9)
            device.Reply("02 00 0E 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    }

    // One data block whose byte j of line k is value(k, j).
    void Block(uint16_t lineBytes, uint16_t lines, uint8_t status,
               const std::function<uint8_t(int, int)>& value) {
        // The six-byte header holds the line size and line count with the low byte first: 2552
        // bytes is F8 09. In the status byte the tests use 0x20 for the final block, 0x40 to clear
        // startOnAcquire and 0x80 for not ready. Header and data are queued as one reply although
        // the scanner code reads them in separate transfers.
        std::vector<uint8_t> b = {0x02,
                                  status,
                                  uint8_t(lineBytes),
                                  uint8_t(lineBytes >> 8),
                                  uint8_t(lines),
                                  uint8_t(lines >> 8)};
        for (int k = 0; k < lines; ++k)
            for (int j = 0; j < lineBytes; ++j)
                b.push_back(value(k, j));
        target->Reply(b);
    }
    // Grey lines numbered from `first`: every byte of line k is first + k.
    void GreyBlock(uint16_t lineBytes, uint16_t lines, uint8_t status, int first) {
        Block(lineBytes, lines, status, [first](int k, int) { return uint8_t(first + k); });
    }

    // The byte written after the command frame 1B <letter>.
    int ParameterOf(uint8_t letter) const {
        const auto& t = dev.transfers();
        for (size_t i = 0; i + 2 < t.size(); ++i)
            if (t[i].write && t[i].bytes == std::vector<uint8_t>{0x1B, letter} && t[i + 2].write &&
                !t[i + 2].bytes.empty())
                return t[i + 2].bytes[0];
        return -1;
    }
    // Compares whole transfers, so a 06 or 18 inside a longer write, such as a command's value, is
    // not counted.
    int CountWrites(const std::vector<uint8_t>& bytes) const {
        int n = 0;
        for (const auto& t : dev.transfers())
            n += t.write && t.bytes == bytes;
        return n;
    }

    // The size of the buffer decides how many lines one call asks for: 240 bytes with 8-byte lines
    // is 30 lines, cut to what remains of the image. The result starts zeroed, so a field the call
    // does not set reads as 0.
    AcquireResult Acquire(std::vector<uint8_t>& buffer) {
        AcquireResult r{};
        scanner.AcquireImage(buffer.data(), uint32_t(buffer.size()), &r);
        return r;
    }

    // Collects the sleeps, debug lines, repaints and execution states the code asks for. The lists
    // grow through a test, so a loop that checks one of them per case clears it first.
    PlatformCapture platform;
    AcquireSetup setup{};
    // A test that gives ctx a device of its own must point this at it too, or its blocks would be
    // queued on a device that is not being read.
    pmtest::ScriptedDevice* target = &dev; // where Block() scripts its bytes
};

// ---------------------------------------------------------------------------
// Scan start

TEST_F(ScanTest, BlockSizingPerLineSizeAndColourMode) {
    struct Case {
        const char* name;
        uint8_t colorMode, dataBits;
        uint32_t bytesPerGroup, lineSize;
        int expected; // parameter of d, or -1 when the scan is refused
    };
    // The line sizes are rounded up to 4 bytes: 850 pixels x 3 is 2550, so 2552, and 2552 pixels
    // at one bit are 319 bytes, so 320. The resulting blocks stay below 64 KB: 24 x 2552 = 61248
    // and 182 x 320 = 58240. The parameter is one byte, hence the cap of 255. A parameter of 0
    // still starts the scan; a refusal is shown by -1 here.
    const Case cases[] = {
        {"true colour 850 px", 0x13, 8, 3, 2552, 24},
        {"black and white 2552 px", 0, 1, 1, 320, 182},
        {"line colour 24000 bytes", 0x12, 8, 3, 24000, 0},
        {"too large for colour", 0x13, 8, 3, 64211, -1},
        {"too large for mono", 0, 8, 1, 64241, -1},
        {"tiny line capped", 0, 8, 1, 8, 255},
    };
    for (const auto& c : cases) {
        // A new device per case gives an empty log and drops the acknowledgements a refused start
        // left unread.
        pmtest::ScriptedDevice device;
        ctx.deviceInterface = device.device();
        device.Acks(13);
        dev.ClearLog();
        scanner.colorMode = pmscan::ColorMode(c.colorMode);
        scanner.dataBits = c.dataBits;
        scanner.bytesPerGroup = c.bytesPerGroup;
        scanner.conversionKind = c.colorMode ? 2 : 0; // no assembler needed here
        scanner.areaWidth = 64;
        scanner.areaHeight = 10;
        pmtest::SetScanState(scanner, pmscan::ScanState::kIdle); // a fresh scanner per case
        uint32_t started = scanner.InitiateScan(c.lineSize);
        if (c.expected < 0) {
            EXPECT_EQ(started, 0u) << c.name;
            EXPECT_EQ(scanner.lastError, 10) << c.name;
            EXPECT_EQ(device.WritesDump().find("1B 64"), std::string::npos) << c.name;
            continue;
        }
        // A successful start returns the number of lines to come, here areaHeight; 0 is kept for
        // failure.
        EXPECT_EQ(started, 10u) << c.name;
        std::string dump = device.WritesDump();
        char expected[32];
        // Matching d, its value and G as neighbours also proves that nothing is sent between the
        // line count and the start command.
        std::snprintf(expected, sizeof expected, "1B 64 | %02X | 1B 47", c.expected);
        EXPECT_NE(dump.find(expected), std::string::npos) << c.name << ": " << dump;
    }
}

TEST_F(ScanTest, MeanFactorAtClassNine) {
    struct Case {
        int32_t resolutionY;
        uint8_t dataBits;
        int expected;
    };
    // The request is 3 throughout. At 400 it stands (3 x 400 = 1200), at 600 it is cut to 2 (2 x
    // 600 = 1200), and at 700 even 2 would make 1400, so the factor is 1. One-bit lines are not
    // averaged at any of the resolutions tried.
    const Case cases[] = {{600, 8, 2}, {400, 8, 3}, {700, 8, 1}, {600, 1, 1}, {300, 1, 1}};
    Identify(9);
    ctx.meanRequest = 3;
    scanner.lineDistanceResolution = 300;
    for (const auto& c : cases) {
        pmtest::ScriptedDevice device;
        ctx.deviceInterface = device.device();
        ScriptStartOn(device);
        // Level 9 reads the first block header as part of the start, so one must be queued even
        // though no line is fetched here. Its line size and count are both zero, which the start
        // accepts.
        device.Reply("02 00 00 00 00 00");
        ctx.resolutionY = c.resolutionY;
        scanner.colorMode = pmscan::ColorMode::kMono;
        scanner.dataBits = c.dataBits;
        scanner.bytesPerGroup = 1;
        scanner.areaWidth = 64;
        scanner.areaHeight = 10;
        platform.debugLines.clear();
        pmtest::SetScanState(scanner, pmscan::ScanState::kIdle); // a fresh scanner per case
        ASSERT_NE(scanner.InitiateScan(64), 0u) << c.resolutionY;
        EXPECT_EQ(scanner.meanNum, c.expected) << c.resolutionY;
        ASSERT_EQ(platform.debugLines.size(), 1u);
        EXPECT_EQ(platform.debugLines[0],
                  "InitiateScan : MeanNum = " + std::to_string(c.expected) + "\n");
    }
}

TEST_F(ScanTest, ARequestOfZeroAveragesNothing) {
    Identify(9);
    // The factor multiplies the resolution and height asked of the scanner and divides the sums of
    // the lines, so a request of 0 has to come out as 1.
    ctx.meanRequest = 0;
    ctx.resolutionY = 300;
    scanner.lineDistanceResolution = 300;
    ScriptStartOn(dev);
    dev.Reply("02 00 00 00 00 00");
    scanner.colorMode = pmscan::ColorMode::kMono;
    scanner.dataBits = 8;
    scanner.bytesPerGroup = 1;
    scanner.areaWidth = 64;
    scanner.areaHeight = 10;
    ASSERT_NE(scanner.InitiateScan(64), 0u);
    EXPECT_EQ(scanner.meanNum, 1);
}

TEST_F(ScanTest, WaitsStatusChecksAndHeaderPrereadPerLevel) {
    struct Case {
        int level;
        bool checks, waits, prereads;
    };
    // The three behaviours do not grow with the level: 2 waits without checking, 7 checks without
    // waiting, 6 does neither and 9 does both. The early header read goes with the status check.
    const Case cases[] = {{2, false, true, false},
                          {6, false, false, false},
                          {7, true, false, true},
                          {9, true, true, true}};
    for (const auto& c : cases) {
        pmtest::ScriptedDevice device;
        ctx.deviceInterface = device.device();
        Identify(c.level);
        ScriptStartOn(device);
        // The header announces one line of 8 bytes but no data follows. The start must read the
        // header alone; the Pending check below shows that it takes no more and no less.
        if (c.prereads)
            device.Reply("02 00 08 00 01 00");
        platform.sleeps.clear();
        scanner.colorMode = pmscan::ColorMode::kMono;
        scanner.dataBits = 8;
        scanner.bytesPerGroup = 1;
        scanner.areaWidth = 8;
        scanner.areaHeight = 1;
        pmtest::SetScanState(scanner, pmscan::ScanState::kIdle); // a fresh scanner per case
        ASSERT_NE(scanner.InitiateScan(8), 0u) << c.level;
        std::string dump = device.WritesDump();
        EXPECT_EQ(dump.find("1B 66") != std::string::npos, c.checks) << c.level;
        EXPECT_EQ(platform.sleeps, c.waits ? std::vector<uint32_t>{1700} : std::vector<uint32_t>{})
            << c.level;
        // This flag is a static member, so it belongs to no single scanner object and its value
        // carries over from one case to the next; each start has to set it anew.
        EXPECT_EQ(pmscan::ScannerCmd::headerPreread, c.prereads ? 1 : 0) << c.level;
        EXPECT_EQ(device.Pending(), 0u) << c.level;
        // G is the last thing written.
        EXPECT_EQ(Hex(device.transfers().back().write ? device.transfers().back().bytes
                                                      : device.transfers().rbegin()[1].bytes),
                  "1B 47")
            << c.level;
    }
}

TEST_F(ScanTest, StartDelayFactorHasAFloorOf1700Milliseconds) {
    Identify(2);
    for (int32_t factor : {40, 100, -5}) {
        pmtest::ScriptedDevice device;
        ctx.deviceInterface = device.device();
        ScriptStartOn(device);
        ctx.startDelayFactor = factor;
        platform.sleeps.clear();
        scanner.colorMode = pmscan::ColorMode::kMono;
        scanner.dataBits = 8;
        scanner.bytesPerGroup = 1;
        scanner.areaWidth = 8;
        pmtest::SetScanState(scanner, pmscan::ScanState::kIdle); // a fresh scanner per case
        ASSERT_NE(scanner.InitiateScan(8), 0u);
        // A factor of 100 gives 3000 ms, 30 ms a unit. By that measure 40 gives 1200 ms and -5 a
        // negative time, and both are raised to 1700. The comparison must be signed: as an
        // unsigned number the negative time would be an enormous wait.
        uint32_t expected = factor == 100 ? 3000 : 1700;
        EXPECT_EQ(platform.sleeps, std::vector<uint32_t>{expected}) << factor;
    }
}

TEST_F(ScanTest, NotReadyFirstHeaderStartsTheScanAgain) {
    Identify(7);
    ctx.repaintWindow = &setup;
    // The order of replies traces the retry: acknowledgements and status, G, a header with status
    // 80, then after the wait a second status reply and a second G. No further acknowledgements
    // are queued, because the settings are not uploaded again.
    ScriptStart(7);
    dev.Reply("02 80 00 00 00 00");                                     // not ready
    dev.Reply("02 00 0E 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"); // ready now
    scanner.colorMode = pmscan::ColorMode::kMono;
    scanner.dataBits = 8;
    scanner.bytesPerGroup = 1;
    scanner.areaWidth = 8;
    ASSERT_NE(scanner.InitiateScan(8), 0u);
    EXPECT_EQ(CountWrites({0x1B, 0x47}), 2);
    EXPECT_EQ(CountWrites({0x1B, 0x66}), 2);
    EXPECT_EQ(platform.sleeps, std::vector<uint32_t>{1700});
    EXPECT_EQ(platform.repaints.size(), 2u);
    // No header is read early after the second G, so the flag must be down, and the first line
    // request will read the header itself.
    EXPECT_EQ(pmscan::ScannerCmd::headerPreread, 0);
}

TEST_F(ScanTest, StartFailures) {
    struct Case {
        const char* name;
        int level;
        std::function<void(pmtest::ScriptedDevice&)> script;
        int32_t error;
    };
    // The first two cases differ in the status byte: 02 alone gives error 17, while 82, the same
    // with the top bit set, gives 11, so the top bit wins. The last two get past the status check
    // and fail on the first header, one because nothing arrives and one because it begins with 15
    // instead of 02.
    const Case cases[] = {
        {"warming up", 7,
         [](pmtest::ScriptedDevice& d) {
             d.Acks(17);
             d.Reply("02 00 0E 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00");
         },
         17},
        {"fatal", 9,
         [](pmtest::ScriptedDevice& d) {
             d.Acks(13);
             d.Reply("02 00 0E 00 82 00 00 00 00 00 00 00 00 00 00 00 00 00");
         },
         11},
        {"no first header", 7,
         [](pmtest::ScriptedDevice& d) {
             d.Acks(17);
             d.Reply("02 00 0E 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
         },
         5},
        {"bad first header", 7,
         [](pmtest::ScriptedDevice& d) {
             d.Acks(17);
             d.Reply("02 00 0E 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 15 00 00 00 00 00");
         },
         5},
    };
    for (const auto& c : cases) {
        pmtest::ScriptedDevice device;
        ctx.deviceInterface = device.device();
        Identify(c.level);
        c.script(device);
        scanner.colorMode = pmscan::ColorMode::kMono;
        scanner.dataBits = 8;
        scanner.bytesPerGroup = 1;
        scanner.areaWidth = 8;
        pmtest::SetScanState(scanner, pmscan::ScanState::kIdle); // a fresh scanner per case
        // The same scanner object serves all the cases, so a mark left by one failed start must
        // not decide the next.
        scanner.streamOutOfStep = 0;
        EXPECT_EQ(scanner.InitiateScan(8), 0u) << c.name;
        EXPECT_EQ(scanner.lastError, c.error) << c.name;
    }
}

TEST_F(ScanTest, AssemblerThatCannotBeBuiltFailsWithError4) {
    scanner.lineDistance = 2;
    scanner.lineDistanceResolution = 600;
    scanner.colorMode = pmscan::ColorMode::kLineColor;
    scanner.dataBits = 8;
    scanner.bytesPerGroup = 3;
    scanner.conversionKind = 5;
    scanner.areaWidth = 8;
    // Only the upload's 11 acknowledgements are queued and none for d, as the assembler fails
    // before the line count would be sent.
    dev.Acks(11);
    // Makes the next allocation from the library's global heap fail, which is the assembler's. It
    // is switched off straight after the call so that nothing later in the test is hit.
    pmscan::platform::testing::FailGlobalAllocation(0);
    EXPECT_EQ(scanner.InitiateScan(24), 0u);
    pmscan::platform::testing::FailGlobalAllocation(-1);
    EXPECT_EQ(scanner.lastError, 4);
    EXPECT_EQ(scanner.imageConstruct.get(), nullptr);
}

// A scanner that refuses a setting which shapes the image (reset, colour
// mode, data bits, resolution, area: the command or its value) makes the
// scan start give up with error 10 before G; a refused t, gamma code or line
// count cannot change the image and the scan starts as before.
TEST_F(ScanTest, RefusedSettingsThatShapeTheImageGiveTheScanUp) {
    // The upload with tSetting: reset, C, D, t, Z, R, A, then d; each
    // command's acknowledgement, then its value's.
    struct Case {
        const char* what;
        int refusedAck; // index of the acknowledgement answered with 15
        bool givesUp;
    };
    // Reset has a single acknowledgement, index 0. After it a command's own acknowledgement has an
    // odd index and its value's the next even one: the area command is 11 and its value 12.
    const Case cases[] = {
        {"reset", 0, true},       {"colour mode", 1, true},       {"colour mode value", 2, true},
        {"data bits", 3, true},   {"data bits value", 4, true},   {"t", 5, false},
        {"t value", 6, false},    {"gamma code", 7, false},       {"gamma code value", 8, false},
        {"resolution", 9, true},  {"resolution value", 10, true}, {"area", 11, true},
        {"area value", 12, true}, {"line count", 13, false},      {"line count value", 14, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pmtest::ScriptedDevice device;
        ctx.deviceInterface = device.device();
        // Any setting that brings in the t command will do. Without it the indices from 5 on would
        // point at other commands.
        ctx.tSetting = 5;
        pmtest::SetScanState(scanner, pmscan::ScanState::kIdle); // the last case's scan is gone
        // As many good answers as precede the chosen one, then the refusal, then more than enough
        // for the rest. The spare ones go unread, so this test does not check Pending.
        device.Acks(c.refusedAck);
        device.Reply("15");
        device.Acks(20);
        Prepare(PM_PIXEL_MONO256, 8, 4);
        scanner.lastError = 0;
        const uint32_t started = scanner.InitiateScan(8);
        const bool sentG = device.WritesDump().find("1B 47") != std::string::npos;
        EXPECT_EQ(started, c.givesUp ? 0u : 4u);
        EXPECT_EQ(sentG, !c.givesUp);
        EXPECT_EQ(scanner.lastError, c.givesUp ? PM_ERROR_LINE_TOO_LARGE : PM_ERROR_NONE);
        EXPECT_EQ(scanner.BlocksToCome(), !c.givesUp);
    }
}

// ---------------------------------------------------------------------------
// Block transfer

TEST_F(ScanTest, BlocksAreAcknowledgedAndTheFinalBlockGetsNoReply) {
    Prepare(2, 8, 5);
    ScriptStart(6);
    GreyBlock(8, 3, 0x00, 0);
    GreyBlock(8, 2, 0x20, 3);
    std::vector<uint8_t> buffer(8 * 5);
    AcquireResult r = Acquire(buffer);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.endOfImage, 1);
    EXPECT_EQ(Hex(buffer), "00 00 00 00 00 00 00 00 01 01 01 01 01 01 01 01 "
                           "02 02 02 02 02 02 02 02 03 03 03 03 03 03 03 03 "
                           "04 04 04 04 04 04 04 04");
    // An ordinary block is answered with 06 so that the scanner sends the next one. The block
    // marked 0x20 is the last, and the scanner expects no answer to it.
    EXPECT_EQ(CountWrites({0x06}), 1); // the first block only
    EXPECT_EQ(dev.Pending(), 0u);
    // The line after the final block's last one is not handed out.
    EXPECT_EQ(scanner.NextScanStep(0), nullptr);
    EXPECT_EQ(scanner.lastError, 5);
}

TEST_F(ScanTest, HeaderExampleHandsOutLinesAsPointersIntoTheTransferBuffer) {
    Identify(6);
    scanner.blockMode = 1;
    pmtest::SetScanState(scanner, pmscan::ScanState::kStreaming);
    // The test skips the scan start, so it sets the state by hand. With both counters at zero the
    // current block counts as used up, and the first step reads a header.
    scanner.blockLines = scanner.blockNextLine = 0;
    GreyBlock(2552, 24, 0x00, 0);
    uint8_t* first = scanner.NextScanStep(0);
    // Lines are handed out in place, not copied, and the first one starts 10 bytes into the
    // buffer. The whole block comes in one transfer: 24 x 2552 = 61248 bytes.
    EXPECT_EQ(first, scanner.transferBuffer + 10);
    EXPECT_EQ(dev.transfers()[1].requested, 61248u);
    for (int k = 1; k < 24; ++k)
        EXPECT_EQ(scanner.NextScanStep(0), scanner.transferBuffer + 10 + 2552 * k);
    EXPECT_EQ(dev.transferCount(), 3); // header, data, the 06
}

TEST_F(ScanTest, BlocksLargerThanTheTransferBufferAreRefused) {
    struct Case {
        const char* header;
    };
    // Each header defeats a simpler check. The second has zero lines, so its product is 0 and only
    // a test of the line size itself catches it. In the third, 256 x 256 = 65536 becomes 0 in 16
    // bits, so the product has to be taken in a wider type.
    const Case cases[] = {{"02 00 F8 09 1A 00"},  // 26 x 2552 = 66352 bytes
                          {"02 00 FF FF 00 00"},  // a line longer than the room
                          {"02 00 00 01 00 01"}}; // 65536 bytes: wraps in 16 bits
    for (const auto& c : cases) {
        pmtest::ScriptedDevice device;
        ctx.deviceInterface = device.device();
        device.Reply(c.header);
        scanner.blockMode = 1;
        pmtest::SetScanState(scanner, pmscan::ScanState::kStreaming);
        scanner.blockLines = scanner.blockNextLine = 0;
        pmscan::ScannerCmd::headerPreread = 0;
        scanner.lastError = 0;
        scanner.streamOutOfStep = 0;
        EXPECT_EQ(scanner.NextScanStep(0), nullptr) << c.header;
        EXPECT_EQ(scanner.lastError, 5) << c.header;
        EXPECT_EQ(device.transferCount(), 1) << c.header; // no data read
        // Nothing more is read for that scan.
        EXPECT_EQ(scanner.NextScanStep(0), nullptr) << c.header;
        // Refusing the block leaves its data unread in the stream, so a further header read would
        // take image bytes for a header. The count staying at 1 shows that the scan is given up.
        EXPECT_EQ(device.transferCount(), 1) << c.header;
    }
}

TEST_F(ScanTest, CancelInTheMiddleOfABlock) {
    scanner.blockMode = 1;
    pmtest::SetScanState(scanner, pmscan::ScanState::kStreaming);
    scanner.lastReplyAck = 1;
    GreyBlock(4, 3, 0x00, 0);
    GreyBlock(4, 3, 0x00, 10);
    dev.Reply("06");
    ASSERT_NE(scanner.NextScanStep(0), nullptr);
    scanner.RequestCancel();
    uint8_t* line = scanner.NextScanStep(0);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line[0], 10); // first line of the next block
    // A block is acknowledged as soon as it is read, so a cancel has to wait for the next one.
    // Transfers 0 to 2 are the first block's header, data and 06, 3 and 4 the second block's
    // header and data, and 5 is the 18 sent in place of its 06. The first block's two remaining
    // lines are skipped.
    EXPECT_EQ(Hex(dev.transfers()[5].bytes), "18");
    EXPECT_EQ(dev.transfers()[6].write, false); // the scanner's one-byte answer
    int transfers = dev.transferCount();
    // After the cancel the same line is returned again and again without touching the device, so a
    // caller still in its loop gets a valid pointer.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(scanner.NextScanStep(0), line);
    EXPECT_EQ(dev.transferCount(), transfers);
    EXPECT_FALSE(scanner.DataPending());
}

TEST_F(ScanTest, StatusBit40ClearsStartOnAcquire) {
    scanner.blockMode = 1;
    pmtest::SetScanState(scanner, pmscan::ScanState::kStreaming);
    scanner.startOnAcquire = 1;
    GreyBlock(4, 1, 0x40, 0);
    ASSERT_NE(scanner.NextScanStep(0), nullptr);
    EXPECT_EQ(scanner.startOnAcquire, 0);
}

// ---------------------------------------------------------------------------
// Acquisition loop

TEST_F(ScanTest, CallsAreCutToTheLinesThatRemain) {
    Prepare(2, 8, 100);
    ScriptStart(6);
    for (int b = 0; b < 4; ++b)
        GreyBlock(8, 25, b == 3 ? 0x20 : 0x00, 25 * b);
    std::vector<uint8_t> buffer(8 * 30);
    std::vector<int> lines, ends;
    for (int call = 0; call < 4; ++call) {
        AcquireResult r = Acquire(buffer);
        ASSERT_EQ(r.status, 1);
        lines.push_back(r.linesInCall);
        ends.push_back(r.endOfImage);
    }
    EXPECT_EQ(lines, (std::vector<int>{30, 30, 30, 10}));
    EXPECT_EQ(ends, (std::vector<int>{0, 0, 0, 1}));
    EXPECT_EQ(buffer[9 * 8], 99);
    // The image is complete: a further call delivers nothing and says so.
    AcquireResult again = Acquire(buffer);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.linesInCall, 0);
    EXPECT_EQ(again.endOfImage, 1);
}

TEST_F(ScanTest, LayoutDecidesTheLineOrderInTheBuffer) {
    for (int layout : {0, 1, 2, 3}) {
        pmtest::ScriptedDevice device;
        ctx.deviceInterface = device.device();
        dev.ClearLog();
        target = &device;
        Prepare(2, 8, 3, layout);
        device.Acks(13);
        Block(8, 3, 0x20, [](int k, int) { return uint8_t(k + 1); });
        std::vector<uint8_t> buffer(8 * 3);
        AcquireResult r{};
        scanner.AcquireImage(buffer.data(), uint32_t(buffer.size()), &r);
        ASSERT_EQ(r.status, 1);
        bool topDown = layout == 1 || layout == 3;
        EXPECT_EQ(buffer[0], topDown ? 1 : 3) << layout;
        EXPECT_EQ(buffer[16], topDown ? 3 : 1) << layout;
    }
}

TEST_F(ScanTest, ProgressAtEveryTenthLineOfACallAndHundredAtTheEnd) {
    Prepare(2, 8, 100, 1, &RecordProgress);
    ScriptStart(6);
    GreyBlock(8, 100, 0x20, 0);
    std::vector<uint8_t> first(8 * 25), second(8 * 75);
    ASSERT_EQ(Acquire(first).status, 1);
    EXPECT_EQ(g_progress, (std::vector<int32_t>{0, 10, 20}));
    g_progress.clear();
    ASSERT_EQ(Acquire(second).status, 1);
    EXPECT_EQ(g_progress, (std::vector<int32_t>{25, 35, 45, 55, 65, 75, 85, 95, 100}));
}

TEST_F(ScanTest, ExecutionStateIsKeptAndRestoredOnEveryPath) {
    Prepare(2, 8, 2);
    ScriptStart(6);
    GreyBlock(8, 2, 0x20, 0);
    platform.nextExecutionState = 0x80000040u;
    std::vector<uint8_t> tooSmall(7), buffer(16);
    // A buffer too small for one line takes the early failure path. The state that the platform
    // returned as the previous one must be put back there too.
    EXPECT_EQ(Acquire(tooSmall).status, 2);
    EXPECT_EQ(platform.executionStates, (std::vector<uint32_t>{0x80000001u, 0x80000040u}));
}

TEST_F(ScanTest, BufferOneByteShortOfALineFailsAndCancels) {
    Prepare(2, 8, 4);
    ScriptStart(6);
    GreyBlock(8, 2, 0x00, 0);
    dev.Reply("06"); // the scanner's answer to the cancel
    std::vector<uint8_t> buffer(7);
    AcquireResult r = Acquire(buffer);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(scanner.CancelRequested());
    // The scanner's first block is answered with CAN.
    EXPECT_EQ(CountWrites({0x18}), 1);
    EXPECT_EQ(CountWrites({0x06}), 0);
    EXPECT_EQ(dev.Pending(), 0u);
}

TEST_F(ScanTest, LinesThatFitAreCountedIn16Bits) {
    Prepare(2, 8, 3);
    ScriptStart(6);
    GreyBlock(8, 3, 0x20, 0);
    // 65537 lines fit, which is 1 in 16 bits, so one line is delivered although the image has
    // three. Below, 65536 becomes 0 and fails like a buffer too small for a line.
    std::vector<uint8_t> buffer(8 * 65537);
    AcquireResult r = Acquire(buffer);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.linesInCall, 1);

    pmtest::ScriptedDevice device;
    ctx.deviceInterface = device.device();
    Prepare(2, 8, 3);
    device.Acks(13);
    std::vector<uint8_t> exact(8 * 65536);
    EXPECT_EQ(Acquire(exact).status, 2);
}

TEST_F(ScanTest, AbortThenFurtherCallsWriteNothingUntilTheNextPreparation) {
    Prepare(2, 8, 6);
    ScriptStart(6);
    GreyBlock(8, 2, 0x00, 0);
    GreyBlock(8, 2, 0x00, 2);
    dev.Reply("06");
    std::vector<uint8_t> buffer(8, 0xEE);
    ASSERT_EQ(Acquire(buffer).status, 1);
    scanner.AbortScan();
    EXPECT_EQ(CountWrites({0x18}), 1);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    for (int i = 0; i < 3; ++i) {
        AcquireResult r = Acquire(buffer);
        EXPECT_EQ(r.status, 1);
        // The calls report status 1 yet leave the buffer as it was, so after an abort that status
        // does not mean that lines were delivered.
        EXPECT_EQ(buffer[0], 0xEE);
    }
    // With no scan running, abort just answers with the last block's line.
    scanner.AbortScan();
    EXPECT_EQ(dev.Pending(), 0u);
}

TEST_F(ScanTest, AreaCutByTheBedRepeatsTheLastLineDelivered) {
    // The maximum area is 7020 lines high, so 3 of the 5 lines asked for remain. It has to be set
    // before Prepare. The A command then carries top 69 1B (7017), width 8 and height 3.
    ctx.imageTop = 7017; // the bed ends 3 lines below
    Prepare(2, 8, 5, 0);
    ScriptStart(6);
    GreyBlock(8, 3, 0x20, 1);
    std::vector<uint8_t> buffer(8 * 5);
    AcquireResult r = Acquire(buffer);
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(r.endOfImage, 1);
    EXPECT_NE(dev.WritesDump().find("1B 41 | 00 00 69 1B 08 00 03 00"), std::string::npos);
    // Layout 0 writes bottom-up: lines 1, 2, 3, then 3 twice more.
    EXPECT_EQ(Hex(std::vector<uint8_t>{buffer[32], buffer[24], buffer[16], buffer[8], buffer[0]}),
              "01 02 03 03 03");
    EXPECT_EQ(dev.Pending(), 0u);
}

TEST_F(ScanTest, AcquireBeforePreparationFails) {
    std::vector<uint8_t> buffer(64);
    EXPECT_EQ(Acquire(buffer).status, 2);
    EXPECT_EQ(dev.transferCount(), 0);
}

TEST_F(ScanTest, LineDistanceTwoConsumesFiveOrFifteenScannerLines) {
    struct Case {
        const char* bColorByte;
        int scannerLinesForFirst;
    };
    const Case cases[] = {{"1", 5}, {"0", 15}};
    for (const auto& c : cases) {
        pmtest::ScriptedDevice device;
        ctx.deviceInterface = device.device();
        WriteSettings(std::string("[Other Settings]\nbColorByte=") + c.bColorByte +
                      "\n[ColorCoeff]\nColor Correction Flag=0\n");
        scanner.lineDistance = 2;
        scanner.lineDistanceResolution = 600;
        target = &device;
        Prepare(5, 8, 1);
        device.Acks(13);
        int lineBytes = c.scannerLinesForFirst == 5 ? 24 : 8;
        Block(uint16_t(lineBytes), uint16_t(c.scannerLinesForFirst), 0x20,
              [](int k, int j) { return uint8_t(16 * k + j % 3); });
        std::vector<uint8_t> buffer(setup.bytesPerLine);
        AcquireResult r = Acquire(buffer);
        ASSERT_EQ(r.status, 1) << c.bColorByte;
        EXPECT_EQ(device.Pending(), 0u) << c.bColorByte;
        if (c.scannerLinesForFirst == 5) {
            // red from line 0, green from line 2, blue from line 4
            EXPECT_EQ(Hex(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 3)), "00 21 42");
        } else {
            // lines R G B: red from triplet 0, green from triplet 2, blue from triplet 4
            EXPECT_EQ(Hex(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 3)), "00 70 E0");
        }
    }
}

// Realigned lines (colour rows one line apart here) are corrected; the same
// pixel-interleaved colour without a line distance passes the assembler as
// the scanner sent it. Either way a narrowed line is filled with its last
// pixel.
TEST_F(ScanTest, OnlyRealignedLinesAreCorrectedThenFilledWithTheLastPixel) {
    for (int distance : {1, 0}) {
        SCOPED_TRACE(distance ? "realigned" : "rows together");
        pmtest::ScriptedDevice device;
        ctx.deviceInterface = device.device();
        target = &device;
        pmtest::SetScanState(scanner, pmscan::ScanState::kIdle);
        scanner.lineDistance = int16_t(distance);
        scanner.lineDistanceResolution = distance ? 600 : -1;
        // These settings do not carry the flag that SetUp wrote, so colour correction is in force
        // here.
        WriteSettings("[Other Settings]\nbColorByte=1\n");
        Prepare(5, 100, 1);
        // A narrowed area: the scanner covers 97 pixels.
        ctx.resolutionX = 600;
        // The edge is moved between the preparation and the first Acquire, which starts the scan.
        // The caller's line is therefore still 100 pixels long while the device sends 96, and the
        // missing 4 become widthAdjust.
        scanner.areaLeft = 5096 - 96;
        ScriptStartOn(device);
        Block(96 * 3, uint16_t(1 + 2 * distance), 0x20, [](int, int j) {
            static const uint8_t px[3] = {100, 150, 200};
            return px[j % 3];
        });
        std::vector<uint8_t> buffer(setup.bytesPerLine);
        AcquireResult r = Acquire(buffer);
        ASSERT_EQ(r.status, 1);
        EXPECT_EQ(scanner.widthAdjust, 4);
        // Default matrix: (100,150,200) -> (89,151,218), the last 4 pixels copies.
        for (int p : {0, 95, 96, 99})
            EXPECT_EQ(Hex(std::vector<uint8_t>(buffer.begin() + 3 * p, buffer.begin() + 3 * p + 3)),
                      distance ? "59 97 DA" : "64 96 C8")
                << p;
    }
}

TEST_F(ScanTest, LineSequentialColourSurvivesATripletSplitAcrossBlocks) {
    Prepare(3, 8, 2); // Color16: mode 2, three 1-bit lines per image line
    ScriptStart(6);
    // Six lines R G B R G B, in blocks of 2: the first triplet spans two.
    const uint8_t bits[6] = {0xF0, 0x0F, 0xFF, 0x00, 0x80, 0x01};
    // The first block ends after R and G, and B comes with the second, so the first two colours
    // have to be kept across a block read.
    for (int b = 0; b < 3; ++b)
        Block(1, 2, b == 2 ? 0x20 : 0x00, [&](int k, int) { return bits[2 * b + k]; });
    std::vector<uint8_t> buffer(setup.bytesPerLine * 2);
    ASSERT_EQ(Acquire(buffer).status, 1);
    // Layout 1 (orderFlag 0): index = 4B + 2G + R.
    EXPECT_EQ(Hex(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4)), "55 55 66 66");
    EXPECT_EQ(Hex(std::vector<uint8_t>(buffer.begin() + setup.bytesPerLine,
                                       buffer.begin() + setup.bytesPerLine + 4)),
              "20 00 00 04");
}

TEST_F(ScanTest, MeanFactorLinesAreAveragedPerColour) {
    Identify(9);
    ctx.resolutionY = 300;
    ctx.meanRequest = 2;
    scanner.lineDistanceResolution = 300;
    Prepare(2, 8, 2);
    ScriptStartOn(dev);
    // Four scanner lines at twice the resolution: 10, 20 | 30, 31.
    const uint8_t v[4] = {10, 20, 30, 31};
    // At level 9 the start itself reads this block's header, so no separate header is queued
    // before it.
    Block(8, 4, 0x20, [&](int k, int) { return v[k]; });
    std::vector<uint8_t> buffer(16);
    AcquireResult r = Acquire(buffer);
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(scanner.meanNum, 2);
    // The sum is rounded with half the factor: (10 + 20 + 1) / 2 = 15 in whole numbers.
    EXPECT_EQ(buffer[0], 15);
    EXPECT_EQ(buffer[8], 31); // (61 + 1) / 2
    // The scanner was asked for twice the resolution and height.
    EXPECT_NE(dev.WritesDump().find("1B 52 | 58 02 58 02"), std::string::npos);
}

TEST_F(ScanTest, StoppedStateDoesNotUseTheDisposedAssembler) {
    WriteSettings("[ColorCoeff]\nColor Correction Flag=0\n");
    scanner.lineDistance = 1;
    scanner.lineDistanceResolution = 600;
    Prepare(5, 8, 4);
    ScriptStart(6);
    // With startOnAcquire cleared, the second Acquire cannot begin a new scan and meets the
    // stopped state. The three lines are what a distance of 1 needs for a first output line.
    Block(24, 3, 0x40, [](int, int) { return 1; }); // clears startOnAcquire
    dev.Reply("06");
    std::vector<uint8_t> small(8);
    EXPECT_EQ(Acquire(small).status, 2); // too small: stopped, assembler gone
    std::vector<uint8_t> buffer(setup.bytesPerLine);
    AcquireResult r = Acquire(buffer);
    EXPECT_EQ(r.status, 2);
}

// ---------------------------------------------------------------------------
// Focus

TEST_F(ScanTest, AutomaticFocusUploadsSearchesWaitsAndQueries) {
    struct Case {
        const char* reply;
        uint8_t expected;
    };
    // The reply is a header with a byte count, then a result byte and the position. The position
    // is used only when the header begins with 02, two bytes are announced and the result is 00;
    // the other cases here give 0xFF.
    const Case cases[] = {{"02 00 02 00 00 46", 0x46},
                          {"02 00 02 00 01 46", 0xFF},
                          {"02 00 01 00 00", 0xFF},
                          {"15 00 02 00 00 46", 0xFF}};
    for (const auto& c : cases) {
        pmtest::ScriptedDevice device;
        ctx.deviceInterface = device.device();
        // The settings upload takes 11 acknowledgements, and the p command and its value FF take
        // 2. The query after the 20-second wait is answered by the reply itself.
        device.Acks(11 + 2);
        device.Reply(c.reply);
        platform.sleeps.clear();
        EXPECT_EQ(scanner.ExeSetFocusPos(1, 0x10), c.expected) << c.reply;
        EXPECT_EQ(platform.sleeps, std::vector<uint32_t>{20000});
        EXPECT_NE(device.WritesDump().find("1B 70 | FF | 1B 71"), std::string::npos);
    }
}

TEST_F(ScanTest, FocusReplyLongerThanItsRecordIsRefused) {
    dev.Acks(13);
    std::vector<uint8_t> reply = {0x02, 0x00, 40, 0x00};
    reply.resize(4 + 40, 0);
    // This is where a valid reply holds the position, so code that accepted the start of the long
    // reply would return 0x46 and not 0xFF.
    reply[5] = 0x46;
    dev.Reply(reply);
    dev.Reply("06");
    EXPECT_EQ(scanner.ExeSetFocusPos(1, 0), 0xFF);
    // All 40 bytes are read off and dropped, so what remains is the 06 queued behind them, and the
    // next command would get its own answer.
    EXPECT_EQ(dev.Pending(), 1u); // drained: the stream is in step
}

TEST_F(ScanTest, FocusPositionsAreShiftedBy64) {
    struct Case {
        int8_t position;
        const char* wire;
        int8_t result;
    };
    // The byte sent is the position plus 64: -10 gives 54, hex 36, and 20 gives 84, hex 54. For
    // -65 the sum is -1, which goes out as FF, and the call returns -100 in place of the position.
    const Case cases[] = {{0, "1B 70 | 40", 0},
                          {-10, "1B 70 | 36", -10},
                          {20, "1B 70 | 54", 20},
                          {-65, "1B 70 | FF", -100}};
    for (const auto& c : cases) {
        pmtest::ScriptedDevice device;
        ctx.deviceInterface = device.device();
        device.Acks(2);
        EXPECT_EQ(scanner.SetFocusPos(0, uint8_t(c.position)), c.result) << int(c.position);
        EXPECT_EQ(device.WritesDump(), c.wire);
        EXPECT_TRUE(platform.sleeps.empty());
    }
}

} // namespace
