// The scan settings upload: command sequences, width rounding and limits,
// the height clip, the maximum width and the gamma code.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scanner_fixture.h"

namespace {

using pmtest::ScannerFixture;
using pmtest::ScriptedDevice;

// Sets up an identified scanner and a scan area, calls UpdateSettings and compares what was
// written with the expected bytes. The upload goes reset, C, D, then B and g at level 7, t if set,
// Z with its code or tables, and last R and A; the device answers each write with 06 to accept or
// 15 to refuse. Settings come partly from ctx and partly from the scanner object, and both outlive
// the cases of a table, so a loop must set or restore what its cases change. MaximumWidth is also
// tested directly, without any exchange.
class UploadTest : public ScannerFixture {
protected:
    void SetUp() override {
        // Googletest calls only the overriding SetUp, so the base part, which wires ctx and the
        // settings directory, has to be called here.
        ScannerFixture::SetUp();
        // An identified level-6 scanner: 300 and 600 dpi, 5100 x 7020 pixels
        // at 600 dpi; a colour scan of 850 x 1000 pixels at 300 dpi.
        ctx.commandLevel = 6;
        ctx.resolutionListPrefix = 1;
        ctx.resolutions[0] = 300;
        ctx.resolutions[1] = 600;
        ctx.resolutionCount = 2;
        // The count is held in both places. MaximumWidth goes by the scanner's own: its test sets
        // only this one to 0 and gets 0.
        scanner.resolutionCount = 2;
        // Pixels at the last listed resolution: 5100 / 600 is 8.5 inches wide and 7020 / 600 is
        // 11.7 inches high.
        scanner.maxArea[0] = {5100, 7020};
        ctx.resolutionX = 300;
        ctx.resolutionY = 300;
        // 0xFFFF means no t command is sent. 0 is a real setting and goes out as 1B 74 | 00.
        ctx.tSetting = 0xFFFF;
        ctx.gamma = 220;
        scanner.colorMode = pmscan::ColorMode::kLineSequential;
        scanner.dataBits = 8;
        scanner.areaWidth = 850;
        scanner.areaHeight = 1000;
        // Three different tables, so that sending one in place of another changes the dump.
        for (int i = 0; i < 256; ++i) {
            ctx.gammaTableRed[i] = uint8_t(i);
            ctx.gammaTableGreen[i] = uint8_t(255 - i);
            ctx.gammaTableBlue[i] = uint8_t(i ^ 0x55);
        }
        // More accepts than needed: the longest exchanges in these tests have 17 writes, one
        // accept for each.
        dev.Acks(40);
    }
    // The four words of the area command.
    std::vector<int> AreaWords() const {
        auto b = LastWrite();
        std::vector<int> w;
        for (size_t i = 0; i + 1 < b.size(); i += 2)
            w.push_back(b[i] | (b[i + 1] << 8));
        return w;
    }
    // Expected text for one table download: the command, then a single write of 257 bytes, the
    // letter followed by the 256 entries.
    static std::string Table(char letter, const uint8_t* table) {
        std::vector<uint8_t> block = {uint8_t(letter)};
        block.insert(block.end(), table, table + 256);
        return "1B 7A | " + ScriptedDevice::Hex(block);
    }
};

// The closing R and A writes for the fixture's scan. Words go low byte first: 2C 01 is 300 dpi,
// twice; the area is left 0, top 0, width 58 03 = 856 (850 rounded up to a multiple of 8) and
// height E8 03 = 1000.
constexpr const char* kTail = "1B 52 | 2C 01 2C 01 | 1B 41 | 00 00 00 00 58 03 E8 03";

TEST_F(UploadTest, Level6ColourScanFullExchange) {
    scanner.UpdateSettings();
    // Dump also shows the replies, so this proves that each accept is read before the next write;
    // the tests with WritesDump compare the writes alone.
    EXPECT_EQ(dev.Dump(), "1B 40 | 06 | 1B 43 | 06 | 01 | 06 | 1B 44 | 06 | 08 | 06 | "
                          "1B 5A | 06 | 02 | 06 | 1B 52 | 06 | 2C 01 2C 01 | 06 | "
                          "1B 41 | 06 | 00 00 00 00 58 03 E8 03 | 06");
    EXPECT_EQ(scanner.gammaCode, 0x02);
    EXPECT_EQ(scanner.lastError, 0);
}

// setup changes the context or the scanner just before the upload. It must leave resolution and
// area alone, because kTail is expected after every head.
struct SequenceCase {
    const char* name;
    std::function<void(DeviceContext&, pmscan::CSGeneralType&)> setup;
    std::string head; // writes before R and A
};

TEST_F(UploadTest, CommandSequences) {
    // Only the low byte of the t setting is sent: 0x1234 goes out as 34. Without forced monochrome
    // the colour mode's value goes out unchanged as C's parameter.
    const SequenceCase cases[] = {
        {"level 6", [](DeviceContext&, pmscan::CSGeneralType&) {},
         "1B 40 | 1B 43 | 01 | 1B 44 | 08 | 1B 5A | 02"},
        {"level 7 adds B and g", [](DeviceContext& c, auto&) { c.commandLevel = 7; },
         "1B 40 | 1B 43 | 01 | 1B 44 | 08 | 1B 42 | 01 | 1B 67 | 01 | 1B 5A | 02"},
        {"t setting", [](DeviceContext& c, auto&) { c.tSetting = 0x1234; },
         "1B 40 | 1B 43 | 01 | 1B 44 | 08 | 1B 74 | 34 | 1B 5A | 02"},
        {"level 7 with t setting 0",
         [](DeviceContext& c, auto&) {
             c.commandLevel = 7;
             c.tSetting = 0;
         },
         "1B 40 | 1B 43 | 01 | 1B 44 | 08 | 1B 42 | 01 | 1B 67 | 01 | 1B 74 | 00 | 1B 5A | 02"},
        {"gamma not in the table", [](DeviceContext& c, auto&) { c.gamma = 180; },
         "1B 40 | 1B 43 | 01 | 1B 44 | 08 | 1B 5A | 02"},
        {"gamma 300", [](DeviceContext& c, auto&) { c.gamma = 300; },
         "1B 40 | 1B 43 | 01 | 1B 44 | 08 | 1B 5A | 00"},
        {"forced monochrome",
         [](DeviceContext& c, auto& s) {
             // Forcing must override a colour mode that would otherwise send 13.
             c.forceMonochrome = 1;
             s.colorMode = pmscan::ColorMode::kPixelColor;
         },
         "1B 40 | 1B 43 | 00 | 1B 44 | 08 | 1B 5A | 02"},
        {"pixel colour mode as is",
         [](DeviceContext&, auto& s) { s.colorMode = pmscan::ColorMode::kPixelColor; },
         "1B 40 | 1B 43 | 13 | 1B 44 | 08 | 1B 5A | 02"},
        {"line colour mode as is",
         [](DeviceContext&, auto& s) { s.colorMode = pmscan::ColorMode::kLineColor; },
         "1B 40 | 1B 43 | 12 | 1B 44 | 08 | 1B 5A | 02"},
        {"monochrome", [](DeviceContext&, auto& s) { s.colorMode = pmscan::ColorMode::kMono; },
         "1B 40 | 1B 43 | 00 | 1B 44 | 08 | 1B 5A | 02"},
        {"tables on level 1 fall back to the code",
         [](DeviceContext& c, auto&) {
             // User tables are asked for, but at level 1 no table is sent; gamma 100 then gives
             // code 01.
             c.commandLevel = 1;
             c.userGammaTables = 1;
             c.gamma = 100;
         },
         "1B 40 | 1B 43 | 01 | 1B 44 | 08 | 1B 5A | 01"},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device;
        device.Acks(40);
        ctx.deviceInterface = device.device();
        // Copied before setup runs and put back after the case. The copy covers the context only,
        // so the one scanner field these cases change, colorMode, is reset separately below; a
        // case touching another needs its own reset.
        DeviceContext saved = ctx;
        c.setup(ctx, scanner);
        scanner.UpdateSettings();
        EXPECT_EQ(device.WritesDump(), c.head + " | " + kTail);
        ctx = saved;
        ctx.deviceInterface = device.device();
        scanner.colorMode = pmscan::ColorMode::kLineSequential;
    }
}

TEST_F(UploadTest, GammaTablesGoRedGreenBlue) {
    ctx.userGammaTables = 1;
    // Table mode 0 announces the tables with Z parameter 04, mode 1 with 03.
    ctx.gammaTableMode = 0;
    scanner.UpdateSettings();
    EXPECT_EQ(dev.WritesDump(), "1B 40 | 1B 43 | 01 | 1B 44 | 08 | 1B 5A | 04 | " +
                                    Table('R', ctx.gammaTableRed) + " | " +
                                    Table('G', ctx.gammaTableGreen) + " | " +
                                    Table('B', ctx.gammaTableBlue) + " | " + kTail);
    // Write 8, counted from 0, is the red block: seven writes up to Z's parameter, then the table
    // command, come before it.
    EXPECT_EQ(WriteBytes(8).size(), 257u);
    EXPECT_EQ(scanner.gammaCode, 1); // the code path was not taken
}

struct SingleTableCase {
    const char* name;
    int32_t commandLevel;
    uint8_t dataBits;
    int32_t gammaTableMode;
    const char* head;
};

TEST_F(UploadTest, SingleGammaTable) {
    // One table with letter m replaces the three when the data has 1 bit or the level is 4. It is
    // filled from the red table; green and blue are not sent.
    const SingleTableCase cases[] = {
        {"1-bit data", 6, 1, 0, "1B 40 | 1B 43 | 01 | 1B 44 | 01 | 1B 5A | 04"},
        {"level 4", 4, 8, 0, "1B 40 | 1B 43 | 01 | 1B 44 | 08 | 1B 5A | 04"},
        {"table mode 1", 4, 8, 1, "1B 40 | 1B 43 | 01 | 1B 44 | 08 | 1B 5A | 03"},
    };
    for (const SingleTableCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device;
        device.Acks(40);
        ctx.deviceInterface = device.device();
        ctx.userGammaTables = 1;
        ctx.commandLevel = c.commandLevel;
        ctx.gammaTableMode = c.gammaTableMode;
        scanner.dataBits = c.dataBits;
        scanner.UpdateSettings();
        EXPECT_EQ(device.WritesDump(),
                  std::string(c.head) + " | " + Table('m', ctx.gammaTableRed) + " | " + kTail);
    }
}

TEST_F(UploadTest, RefusedResetSendsNothingElse) {
    ScriptedDevice device;
    device.Reply("15");
    ctx.deviceInterface = device.device();
    // Marker values: a refused reset must leave the results of the previous upload as they were,
    // while lastError is still set.
    scanner.widthAdjust = 33;
    scanner.gammaCode = 0x10;
    scanner.UpdateSettings();
    // The exchange ends at the refusal 15, with no further command.
    EXPECT_EQ(device.Dump(), "1B 40 | 15");
    EXPECT_EQ(scanner.widthAdjust, 33);
    EXPECT_EQ(scanner.gammaCode, 0x10);
    EXPECT_EQ(scanner.lastError, PM_ERROR_LINE_TOO_LARGE); // nothing was uploaded
}

TEST_F(UploadTest, RefusedCommandOnlyLosesItsParameter) {
    ScriptedDevice device;
    // Reset accepted, C refused, the rest accepted.
    device.Reply("06 15");
    device.Acks(40);
    ctx.deviceInterface = device.device();
    scanner.UpdateSettings();
    EXPECT_EQ(device.WritesDump(),
              std::string("1B 40 | 1B 43 | 1B 44 | 08 | 1B 5A | 02 | ") + kTail);
}

// Widths and the left edge are in pixels at the scan resolution, except maxWidthAtBase.
// widthAdjust is the expected difference between the width asked for and the width sent, in the
// cases that record one.
struct WidthCase {
    const char* name;
    int32_t commandLevel;
    uint8_t dataBits;
    int32_t areaLeft, areaWidth;
    int32_t surplusAtStart, widthPadMode;
    uint16_t maxWidthAtBase; // pixels at 600 dpi; 5104 gives a maximum of 2552 at 300 dpi
    int width;               // width word sent
    int16_t widthAdjust;
    int32_t lastError;
};

TEST_F(UploadTest, WidthRoundingAdjustAndLimits) {
    // Rounding: 850 becomes 856, and the surplus 6 is recorded only with surplusAtStart 1 and pad
    // mode 0. Cutting: the maximum is 5104 x 300 / 600 = 2552, less left edge 100 leaves 2452,
    // rounded down to 2448; 2600 - 2448 = 152 is recorded whatever surplusAtStart says. Line
    // limit: 16128 x 16 = 258048 bits exceeds 256000 and sets error 10, though the width is sent
    // unchanged, while 16000 x 16 is exactly 256000 and passes.
    const WidthCase cases[] = {
        {"rounded up, surplus recorded", 6, 8, 0, 850, 1, 0, 5100, 856, 6, 0},
        {"rounded up, no surplus at start", 6, 8, 0, 850, 0, 0, 5100, 856, 0, 0},
        {"rounded up, pad mode 1", 6, 8, 0, 850, 1, 1, 5100, 856, 0, 0},
        {"multiple of 8 stays", 6, 8, 0, 848, 1, 0, 5100, 848, 0, 0},
        {"cut at the maximum", 6, 8, 100, 2600, 0, 0, 5104, 2448, 152, 0},
        {"cut at the maximum, surplus ignored", 6, 8, 100, 2600, 1, 0, 5104, 2448, 152, 0},
        {"exactly the maximum", 6, 8, 0, 2544, 1, 0, 5100, 2544, 0, 0},
        {"level 3 over 16128", 3, 8, 0, 17000, 0, 0, 65535, 16128, 0, 10},
        {"level 8 keeps 17000", 8, 8, 0, 17000, 0, 0, 65535, 17000, 0, 0},
        {"level 8 over 32752", 8, 8, 0, 40000, 0, 0, 65535, 32752, 0, 10},
        {"16-bit line over 256000 bits", 5, 16, 0, 16128, 0, 0, 65535, 16128, 0, 10},
        {"16-bit line at 256000 bits", 5, 16, 0, 16000, 0, 0, 65535, 16000, 0, 0},
        {"level 1 over 4096", 1, 8, 0, 5000, 0, 0, 65535, 4096, 0, 10},
        {"level 1 at 4096", 1, 8, 0, 4096, 0, 0, 65535, 4096, 0, 0},
    };
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device;
        device.Acks(40);
        ctx.deviceInterface = device.device();
        ctx.commandLevel = c.commandLevel;
        ctx.surplusAtStart = c.surplusAtStart;
        ctx.widthPadMode = c.widthPadMode;
        // 65535 pixels at 600 dpi: a maximum of 32768 at 300 and 65528 at 600.
        ctx.resolutionX = c.maxWidthAtBase == 65535 ? 600 : 300;
        scanner.dataBits = c.dataBits;
        scanner.areaLeft = c.areaLeft;
        scanner.areaWidth = c.areaWidth;
        scanner.maxArea[0].width = c.maxWidthAtBase;
        // The scanner is shared by all cases, so an error 10 from an earlier one must not carry
        // over.
        scanner.lastError = 0;
        scanner.UpdateSettings();
        // LastWrite searches the fixture's own device, so the last write of this local one is
        // looked up here.
        auto area = [&] {
            auto b = device.transfers();
            for (auto it = b.rbegin(); it != b.rend(); ++it)
                if (it->write)
                    return it->bytes;
            return std::vector<uint8_t>{};
        }();
        ASSERT_EQ(area.size(), 8u);
        // The area words are left, top, width and height, two bytes each with the low byte first,
        // so width starts at byte 4.
        EXPECT_EQ(area[0] | (area[1] << 8), c.areaLeft);
        EXPECT_EQ(area[4] | (area[5] << 8), c.width);
        EXPECT_EQ(scanner.widthAdjust, c.widthAdjust);
        EXPECT_EQ(scanner.lastError, c.lastError);
    }
}

// areaTop and areaHeight are given before the multiplication by meanNum; top and height are the
// words after it and after the clip.
struct HeightCase {
    const char* name;
    int32_t commandLevel;
    uint8_t meanNum;
    int32_t areaTop, areaHeight;
    int16_t lineDistanceLines;
    uint16_t maxHeightAtBase;
    int32_t base;    // last listed resolution
    int resolutionY; // R's second word is meanNum x this
    int top, height; // words sent
};

TEST_F(UploadTest, HeightWithMeanNumLineDistancesAndClip) {
    // Two line distances are added before the mean is applied: (1000 + 2 x 4) x 2 = 2016, with top
    // 10 x 2 = 20. The clip keeps top plus height within the maximum: 2000 - 200 = 1800, and 10 +
    // 3500 = 7020 x 300 / 600 is just allowed. For class 9 a base of 1200 would halve the maximum
    // to 7020 and cut the 9000 lines that must pass.
    const HeightCase cases[] = {
        // maxLines = 2 x 2000 x 300 / 600 = 2000; 200 + 2000 > 2000.
        {"clipped to the maximum", 6, 2, 100, 1000, 0, 2000, 600, 300, 200, 1800},
        {"fits", 6, 1, 0, 1000, 0, 7020, 600, 300, 0, 1000},
        {"two line distances added", 6, 1, 10, 1000, 4, 7020, 600, 300, 10, 1008},
        {"line distances and mean", 6, 2, 10, 1000, 4, 7020, 600, 300, 20, 2016},
        {"exactly the maximum", 6, 1, 10, 3500, 0, 7020, 600, 300, 10, 3500},
        // Class 9 counts the area at 600 dpi whatever the list says.
        {"class 9 base 600", 9, 1, 0, 9000, 0, 14040, 1200, 600, 0, 9000},
        {"class 9 clip", 9, 1, 0, 15000, 0, 14040, 1200, 600, 0, 14040},
        // No usable base resolution: no division, nothing left of the height.
        {"base resolution 0", 6, 1, 0, 1000, 0, 7020, 0, 300, 0, 0},
    };
    for (const HeightCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device;
        device.Acks(40);
        ctx.deviceInterface = device.device();
        ctx.commandLevel = c.commandLevel;
        // Entry 1 is the last listed one, as the fixture's list has two entries.
        ctx.resolutions[1] = c.base;
        ctx.resolutionY = c.resolutionY;
        scanner.meanNum = c.meanNum;
        scanner.areaTop = c.areaTop;
        scanner.areaHeight = c.areaHeight;
        scanner.lineDistanceLines = c.lineDistanceLines;
        scanner.maxArea[0].height = c.maxHeightAtBase;
        scanner.UpdateSettings();
        auto writes = device.transfers();
        std::vector<std::vector<uint8_t>> w;
        for (auto& t : writes)
            if (t.write)
                w.push_back(t.bytes);
        // Guards the index below, which counts back from the end.
        ASSERT_GE(w.size(), 4u);
        // The upload ends with R, its words, A and its words, so R's words are the third write
        // from the end, however many commands came before.
        const auto& res = w[w.size() - 3];
        const auto& area = w.back();
        EXPECT_EQ(res[2] | (res[3] << 8), c.meanNum * c.resolutionY);
        EXPECT_EQ(area[2] | (area[3] << 8), c.top);
        EXPECT_EQ(area[6] | (area[7] << 8), c.height);
    }
}

struct MaxWidthCase {
    const char* name;
    int32_t commandLevel;
    int16_t count;
    int32_t base;
    uint16_t width;
    uint8_t scanSource;
    int32_t resolution;
    int32_t expected;
};

TEST_F(UploadTest, MaximumWidth) {
    // Worked example: 5100 / 600 x 100 = 850, (850 x 300 + 50) / 100 = 2550.5, truncated to 2550,
    // and clearing the low three bits gives 2544. Unrounded chain: 33.33 hundredths at 600 dpi
    // give 200, already a multiple of 8; rounding to 33 first would give 198 and then 192. Class
    // 9: 10200 pixels counted at 600 dpi give 5100, then 5096; counted at the listed 1200 they
    // would give 2544.
    const MaxWidthCase cases[] = {
        // 850 hundredths; 2550.5 truncated; low bits cleared.
        {"worked example", 6, 2, 600, 5100, 0, 300, 2544},
        {"same resolution", 6, 2, 600, 5100, 0, 600, 5096},
        {"unrounded chain", 6, 2, 3, 1, 0, 600, 200},
        {"class 9 counts at 600", 9, 2, 1200, 10200, 0, 300, 5096},
        {"class 9 without a list", 9, 0, 0, 10200, 0, 300, 5096},
        {"no resolutions listed", 6, 0, 600, 5100, 0, 300, 0},
        {"base resolution 0", 6, 2, 0, 5100, 0, 300, 0},
        {"negative base resolution", 6, 2, -600, 5100, 0, 300, 0},
        {"source without entry", 6, 2, 600, 5100, 1, 300, 0},
        {"source past the table", 6, 2, 600, 5100, 200, 300, 0},
    };
    for (const MaxWidthCase& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.commandLevel = c.commandLevel;
        scanner.resolutionCount = c.count;
        // The base resolution is the last listed entry. With a count of 0 the value goes to entry
        // 0, as count - 1 would lie before the array.
        ctx.resolutions[c.count > 0 ? c.count - 1 : 0] = c.base;
        ctx.resolutionListPrefix = 1;
        ctx.scanSource = c.scanSource;
        scanner.maxArea[0].width = c.width;
        EXPECT_EQ(scanner.MaximumWidth(c.resolution), c.expected);
        // Puts back the fixture's 600, which the cases with a count of 2 overwrite.
        ctx.resolutions[1] = 600;
    }
}

// The gamma code the scanner gets with Z for each setting of the documented
// gamma table (100, 220, 300, 280 and 250 give 0x01, 0x02, 0x00, 0x10 and
// 0x20), and 0x02 for any other setting: 180, 356 (100 + 256: all 16 bits
// count), 0 and -1.
TEST_F(UploadTest, GammaCodeGoesWithZ) {
    const std::pair<int16_t, const char*> cases[] = {
        {100, "01"}, {220, "02"}, {300, "00"}, {280, "10"}, {250, "20"},
        {180, "02"}, {356, "02"}, {0, "02"},   {-1, "02"},
    };
    for (auto [setting, code] : cases) {
        SCOPED_TRACE(setting);
        ScriptedDevice device;
        device.Acks(40);
        ctx.deviceInterface = device.device();
        ctx.gamma = setting;
        // 0x77 is none of the codes, so the upload must store a code even when the setting falls
        // back to 02.
        scanner.gammaCode = 0x77;
        scanner.UpdateSettings();
        EXPECT_EQ(device.WritesDump(),
                  "1B 40 | 1B 43 | 01 | 1B 44 | 08 | 1B 5A | " + std::string(code) + " | " + kTail);
        // The code kept in the scanner object must be the same byte that went out with Z.
        EXPECT_EQ(ScriptedDevice::Hex(&scanner.gammaCode, 1), code);
    }
}

} // namespace
