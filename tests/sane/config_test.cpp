// pmscan.conf lines into device entries: what each form gives, lines that
// are skipped instead of guessed at, and which device names the file lets
// a frontend open.
#include <gtest/gtest.h>

#include "backend.h"

namespace {

using pmsane::ConfigEntry;
using Kind = ConfigEntry::Kind;

struct LineCase {
    const char* line;
    bool kept;
    Kind kind;
    const char* uri;
    uint16_t vendor, product;
};

TEST(SaneConfig, EachLineFormGivesItsEntry) {
    const LineCase cases[] = {
        {"usb", true, Kind::UsbAny, "", 0, 0},
        {"usb 0x1234 0xabcd", true, Kind::UsbId, "", 0x1234, 0xABCD},
        {"usb 1234 ABCD", true, Kind::UsbId, "", 0x1234, 0xABCD}, // ids are hexadecimal
        {"usb:1234:abcd", true, Kind::UsbId, "", 0x1234, 0xABCD},
        {"  sim feeder,pages=3   # three pages", true, Kind::Uri, "sim:feeder,pages=3", 0, 0},
        {"sim:film", true, Kind::Uri, "sim:film", 0, 0},
        {"unix /run/pmscan.sock", true, Kind::Uri, "unix:/run/pmscan.sock", 0, 0},
        {"tcp localhost 7300", true, Kind::Uri, "tcp:localhost:7300", 0, 0},
        {"tcp localhost:7300", true, Kind::Uri, "tcp:localhost:7300", 0, 0},
        {"# sim flatbed", false, Kind::Uri, "", 0, 0},
        {"usb 0x12345 0x1", false, Kind::Uri, "", 0, 0}, // more than 16 bits
        {"usb 0x1234", false, Kind::Uri, "", 0, 0},      // product missing
        {"usb -1 2", false, Kind::Uri, "", 0, 0},
        {"tcp localhost", false, Kind::Uri, "", 0, 0}, // no port
        {"tcp localhost 0", false, Kind::Uri, "", 0, 0},
        {"sim", false, Kind::Uri, "", 0, 0},
        {"scanner flatbed", false, Kind::Uri, "", 0, 0},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<ConfigEntry> entries = pmsane::ParseConfig(c.line).entries;
        ASSERT_EQ(entries.size(), c.kept ? 1u : 0u);
        if (!c.kept)
            continue;
        EXPECT_EQ(entries[0].kind, c.kind);
        EXPECT_EQ(entries[0].uri, c.uri);
        EXPECT_EQ(entries[0].vendor, c.vendor);
        EXPECT_EQ(entries[0].product, c.product);
    }
}

TEST(SaneConfig, SkippedLinesLeaveTheOthers) {
    const pmsane::Config config = pmsane::ParseConfig(
        "sim flatbed\r\nnonsense here\n\n\tsim film\nusb 0xzz 1\nwarmup-timeout 5\n"
        "warmup-timeout -1\nwarmup-timeout 99999\nwarmup-timeout 2x\n");
    ASSERT_EQ(config.entries.size(), 2u);
    EXPECT_EQ(config.entries[0].uri, "sim:flatbed");
    EXPECT_EQ(config.entries[1].uri, "sim:film");
    EXPECT_EQ(config.warmupTimeout, 5); // the bad values after it are skipped
    EXPECT_EQ(pmsane::ParseConfig("").warmupTimeout, 60);
}

TEST(SaneConfig, OnlyNamedDevicesMayBeOpened) {
    const pmsane::Config ids =
        pmsane::ParseConfig("usb 0x1234 0x5678\nsim flatbed\nunix /run/a.sock\ntcp h 7300\n");
    const pmsane::Config any = pmsane::ParseConfig("usb\n");
    const struct {
        const char* uri;
        bool byIds, byAny;
    } cases[] = {
        {"usb:1234:5678", true, true},
        {"usb:0x1234:0x5678", true, true},
        {"usb:1d6b:0002", false, true}, // a hub: only "usb" says every scanner
        {"usb:", false, true},          // the first one found: which, the file cannot say
        {"sim:flatbed", true, false},
        {"sim:classic", false, false},
        {"sim:flatbed,warmup=1", false, false},
        {"unix:/run/a.sock", true, false},
        {"unix:/run/b.sock", false, false},
        {"tcp:h:7300", true, false},
        {"tcp:h:7301", false, false},
        {"tcp:elsewhere:7300", false, false},
        {"bogus", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(pmsane::ConfigNames(ids, c.uri), c.byIds);
        EXPECT_EQ(pmsane::ConfigNames(any, c.uri), c.byAny);
    }
}

} // namespace
