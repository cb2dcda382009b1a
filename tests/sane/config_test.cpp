// pmscan.conf lines into device entries: what each form gives, and lines
// that are skipped instead of guessed at.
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
        std::vector<ConfigEntry> entries = pmsane::ParseConfig(c.line);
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
    std::vector<ConfigEntry> entries =
        pmsane::ParseConfig("sim flatbed\r\nnonsense here\n\n\tsim film\nusb 0xzz 1\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].uri, "sim:flatbed");
    EXPECT_EQ(entries[1].uri, "sim:film");
}

} // namespace
