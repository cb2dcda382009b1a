// Which USB devices the host side may touch: the pmscan.conf lines that name
// scanners, where that file is looked for, and the udev rule, which by
// default gives nothing to any device.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "pmscan_hostdevices.h"

namespace {

// The parser's result has three values: 1 for a line that names a device, -1 for a line whose
// first word is usb but whose ids are missing or malformed, and 0 for a line of no concern here,
// such as a blank, a comment or another keyword. So usbfoo gives 0, not -1.
TEST(UsbConfig, LinesThatNameAScanner) {
    const struct {
        const char* line;
        int result;
        uint16_t vendor, product;
    } cases[] = {
        {"usb 1234:5678", 1, 0x1234, 0x5678},
        {"  usb\t0x1234:0xabcd  # my scanner", 1, 0x1234, 0xABCD},
        {"usb 0x04b8 0x0110", 1, 0x04B8, 0x0110},
        {"usb:1:2", 1, 1, 2},
        {"usb", -1, 0, 0}, // names no device: "every device" is not a name
        {"usb 1234", -1, 0, 0},
        {"usb 12345:1", -1, 0, 0},
        {"usb zz:1", -1, 0, 0},
        {"usb 1234:5678 extra", -1, 0, 0},
        {"", 0, 0, 0},
        {"   # usb 1234:5678", 0, 0, 0},
        {"sim flatbed", 0, 0, 0},
        {"unix /run/pmscan.sock", 0, 0, 0},
        {"usbfoo 1:2", 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The ids start at zero and the table expects zero for each line not accepted, so "usb
        // 1234" must not leave 0x1234 behind as a half-read vendor.
        PMHostUsbId id = {0, 0};
        char error[256] = "";
        EXPECT_EQ(pmhost_parse_usb_line(c.line, &id, error, sizeof error), c.result) << c.line;
        EXPECT_EQ(id.vendor, c.vendor) << c.line;
        EXPECT_EQ(id.product, c.product) << c.line;
        if (c.result < 0) {
            EXPECT_NE(std::string(error).find("usb VID:PID"), std::string::npos) << error;
        }
    }
}

// Gives each test a fresh root with empty directories a and b. The tests set SANE_CONFIG_DIR
// themselves; it belongs to the whole process, so TearDown clears it before the next test.
class ConfigDirs : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array.
        char dir[] = "/tmp/pmscan-conf-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root_ = dir;
        ::mkdir((root_ + "/a").c_str(), 0755);
        ::mkdir((root_ + "/b").c_str(), 0755);
    }
    void TearDown() override {
        unsetenv("SANE_CONFIG_DIR");
        std::system(("rm -rf '" + root_ + "'").c_str());
    }
    // Replaces any earlier file. The temporary stream closes at the end of the statement, so the
    // text is on disk before the next lookup.
    void Write(const std::string& dir, const std::string& text) {
        std::ofstream(root_ + "/" + dir + "/pmscan.conf") << text;
    }
    std::string Path() {
        char path[512] = "";
        pmhost_config_path(path, sizeof path);
        return path;
    }
    std::string root_;
};

TEST_F(ConfigDirs, TheFirstDirectoryWithTheFileIsTheOneRead) {
    setenv("SANE_CONFIG_DIR", (root_ + "/a:" + root_ + "/b").c_str(), 1);
    char path[512];
    EXPECT_EQ(pmhost_config_path(path, sizeof path), PMHOST_NOT_FOUND);
    EXPECT_EQ(std::string(path), root_ + "/a/pmscan.conf") << "where a user would create it";
    EXPECT_EQ(pmhost_configured_usb(nullptr, 0), 0u);

    // Two lines count: the bare usb is malformed and sim is another keyword.
    Write("b", "usb 1234:5678\nusb 0x0abc 0x0001\nusb\nsim flatbed\n");
    EXPECT_EQ(Path(), root_ + "/b/pmscan.conf");
    PMHostUsbId ids[1];
    EXPECT_EQ(pmhost_configured_usb(ids, 1), 2u) << "the count, not what fits";
    EXPECT_EQ(ids[0].vendor, 0x1234);
    // This id did not fit in the one-element array above, yet the lookup finds it. The next check
    // shows that a matching vendor alone is not enough.
    EXPECT_EQ(pmhost_usb_configured(0x0abc, 0x0001), 1);
    EXPECT_EQ(pmhost_usb_configured(0x0abc, 0x0002), 0);

    // Only the first file counts: an empty one in a hides b's names.
    Write("a", "# nothing named\n");
    EXPECT_EQ(Path(), root_ + "/a/pmscan.conf");
    EXPECT_EQ(pmhost_configured_usb(nullptr, 0), 0u);
}

TEST_F(ConfigDirs, ATrailingColonAddsTheDefaultAndAFifoIsSkippedWithoutWaiting) {
    // A FIFO with no writer would block a plain open for ever.
    ASSERT_EQ(::mkfifo((root_ + "/a/pmscan.conf").c_str(), 0644), 0);
    Write("b", "usb 1:2\n");
    setenv("SANE_CONFIG_DIR", (root_ + "/a:" + root_ + "/b").c_str(), 1);
    // Unlike the empty regular file in the previous test, a FIFO in a does not hide b.
    EXPECT_EQ(Path(), root_ + "/b/pmscan.conf");
    EXPECT_EQ(pmhost_usb_configured(1, 2), 1);

    setenv("SANE_CONFIG_DIR", (root_ + "/a:").c_str(), 1);
    char path[512];
    pmhost_config_path(path, sizeof path);
    EXPECT_NE(std::string(path), root_ + "/b/pmscan.conf");
    EXPECT_EQ(pmhost_usb_configured(1, 2), 0);
}

// Runs the command through the shell and returns its standard output. The status is the exit code,
// or -1 if the command could not be started or did not exit normally.
std::string RunCommand(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char chunk[512];
    std::size_t n;
    while (pipe && (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    int rc = pipe ? ::pclose(pipe) : -1;
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

TEST(UdevRule, TheInstalledRuleMatchesNothingAndShowsTheLineThatPmscanPrints) {
    std::ifstream file(PMSCAN_UDEV_RULE_PATH);
    ASSERT_TRUE(file) << PMSCAN_UDEV_RULE_PATH;
    std::string line, documented;
    // Keeps the last commented rule from SUBSYSTEM== onwards, which drops the comment sign so that
    // it can be compared with the tool's output.
    while (std::getline(file, line)) {
        std::size_t text = line.find_first_not_of(" \t");
        if (text == std::string::npos)
            continue;
        EXPECT_EQ(line[text], '#') << "a rule line in the default file: " << line;
        if (line.find("SUBSYSTEM==") != std::string::npos)
            documented = line.substr(line.find("SUBSYSTEM=="));
    }
    int status = 0;
    std::string printed =
        RunCommand(std::string(PMSCAN_TOOL_PATH) + " udev-rule usb:1234:5678", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(printed, documented + "\n");
    // Ids are written as four lower-case hex digits, so 1 becomes 0001; udev compares these
    // attributes as text.
    char rule[256];
    pmhost_udev_rule(0xabcd, 0x0001, rule, sizeof rule);
    EXPECT_NE(std::string(rule).find("ATTR{idVendor}==\"abcd\", ATTR{idProduct}==\"0001\""),
              std::string::npos)
        << rule;
    EXPECT_NE(std::string(rule).find("TAG+=\"uaccess\""), std::string::npos) << rule;

    // Each argument must end in exit code 1; a crash would give -1 instead. The last one has valid
    // ids but lacks the usb: prefix.
    for (const char* bad : {"usb:", "sim:flatbed", "usb:zz:1", "1234:5678"}) {
        RunCommand(std::string(PMSCAN_TOOL_PATH) + " udev-rule '" + bad + "' 2>/dev/null", &status);
        EXPECT_EQ(status, 1) << bad;
    }
}

} // namespace
