// pmscan.conf lines into device entries: what each form gives, lines that
// are skipped instead of guessed at, and which device names the file lets
// a frontend open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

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

// Which pmscan.conf the backend reads: the tool's (pmhost_config_path), so
// SANE_CONFIG_DIR's directories in order, regular files only, and never the
// current directory, even where SANE's own order would put it.
TEST(SaneConfig, TheFileReadIsTheToolsAndNeverTheCurrentDirectorys) {
    char pattern[] = "/tmp/pmscan-sane-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    for (const char* dir : {"/empty", "/named", "/fifo", "/cwd"})
        ASSERT_EQ(mkdir((root + dir).c_str(), 0700), 0);
    std::ofstream(root + "/named/pmscan.conf") << "sim film\n";
    ASSERT_EQ(mkfifo((root + "/fifo/pmscan.conf").c_str(), 0600), 0);
    // A line no other file has, to see whether the current directory's is read.
    std::ofstream(root + "/cwd/pmscan.conf") << "sim feeder,pages=7\n";
    char saved[4096] = "";
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir((root + "/cwd").c_str()), 0);
    const char* savedEnv = std::getenv("SANE_CONFIG_DIR");
    const std::string savedValue = savedEnv ? savedEnv : "";

    const struct {
        std::string dirs;
        const char* uri; // the first entry, or "" for none from our files
    } cases[] = {
        {root + "/empty:" + root + "/named", "sim:film"},
        {root + "/fifo:" + root + "/named", "sim:film"}, // the FIFO is skipped
        {root + "/empty", ""},
        {root + "/empty:", ""},                         // then SANE's directory, not "."
        {".:" + root + "/named", "sim:feeder,pages=7"}, // named explicitly: the user's choice
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dirs);
        setenv("SANE_CONFIG_DIR", c.dirs.c_str(), 1);
        const pmsane::Config config = pmsane::LoadConfig();
        if (*c.uri) {
            ASSERT_FALSE(config.entries.empty());
            EXPECT_EQ(config.entries[0].uri, c.uri);
        } else {
            // (SANE's own directory may hold a file of its own.)
            for (const ConfigEntry& entry : config.entries)
                EXPECT_TRUE(entry.uri != "sim:film" && entry.uri != "sim:feeder,pages=7")
                    << entry.uri;
        }
    }

    if (savedEnv)
        setenv("SANE_CONFIG_DIR", savedValue.c_str(), 1);
    else
        unsetenv("SANE_CONFIG_DIR");
    ASSERT_EQ(chdir(saved), 0);
    for (const char* file : {"/named/pmscan.conf", "/fifo/pmscan.conf", "/cwd/pmscan.conf"})
        unlink((root + file).c_str());
    for (const char* dir : {"/empty", "/named", "/fifo", "/cwd", ""})
        rmdir((root + dir).c_str());
}

} // namespace
