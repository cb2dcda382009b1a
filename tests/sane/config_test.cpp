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
        {"usb", false, Kind::Uri, "", 0, 0}, // names no scanner
        {"usb:", false, Kind::Uri, "", 0, 0},
        {"usb 0x1234 0xabcd", true, Kind::UsbId, "", 0x1234, 0xABCD},
        {"usb 1234:abcd", true, Kind::UsbId, "", 0x1234, 0xABCD},
        {"usb 0x1234:0xABCD", true, Kind::UsbId, "", 0x1234, 0xABCD},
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
        {"usb 1234:", false, Kind::Uri, "", 0, 0},
        {"usb 1234:5678 9", false, Kind::Uri, "", 0, 0},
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
    // A bare "usb" line names nothing, as does no file at all.
    const pmsane::Config bare = pmsane::ParseConfig("usb\n");
    const struct {
        const char* uri;
        bool named;
    } cases[] = {
        {"usb:1234:5678", true},
        {"usb:0x1234:0x5678", true},
        {"usb:1d6b:0002", false}, // a hub
        {"usb:", false},          // resolved to a named scanner before the check
        {"sim:flatbed", true},
        {"sim:classic", false},
        {"sim:flatbed,warmup=1", false},
        {"unix:/run/a.sock", true},
        {"unix:/run/b.sock", false},
        {"tcp:h:7300", true},
        {"tcp:h:7301", false},
        {"tcp:elsewhere:7300", false},
        {"bogus", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(pmsane::ConfigNames(ids, c.uri), c.named);
        EXPECT_FALSE(pmsane::ConfigNames(bare, c.uri));
        EXPECT_FALSE(pmsane::ConfigNames(pmsane::Config{}, c.uri));
    }
}

} // namespace
