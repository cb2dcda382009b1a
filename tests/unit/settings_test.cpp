// The settings file and the private-profile reads behind it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "frame/settings.h"
#include "platform/platform.h"
#include "scanner_fixture.h"
#include "support/profile_cases.h"

namespace {

// Writes settings files of chosen content into the test's private directory and reads them back
// through ReadInt and ReadText. The fixture's SetUp points PMSCAN_WINDOWS_DIR at that directory,
// and the reads find the file through it. When the file or the key cannot be used, a read must
// give the default its caller passed, so the tests choose defaults that tell the two outcomes
// apart wherever a value is expected from the file.
class SettingsTest : public pmtest::ScannerFixture {
protected:
    void WriteAt(const std::string& relative, const std::string& text) {
        std::filesystem::path p = std::filesystem::path(settingsDir) / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
};

TEST_F(SettingsTest, MissingFileGivesTheDefaults) {
    EXPECT_EQ(pmscan::settings::ReadInt("Other Settings", "bColorByte", 1), 1);
    char text[pmscan::settings::kTextRoom];
    pmscan::settings::ReadText("ColorCoeff", "XXX1", "1172,-72,-76", text);
    EXPECT_STREQ(text, "1172,-72,-76");
}

TEST_F(SettingsTest, PathAndNamesIgnoreLetterCaseAndTheFirstKeyWins) {
    // The key stands twice in different case; the first, 0, must win. The default passed below is
    // 1, so only a value really read from the file can give 0. The blanks around the equals sign
    // of xxx1 must not reach the text.
    WriteAt("twain_32/lumofbl/TARNTWN32L.INI",
            "[other settings]\nBCOLORBYTE=0\nbColorByte=1\n[ColorCoeff]\nxxx1 = 5,6,7\n");
    EXPECT_EQ(pmscan::settings::ReadInt("Other Settings", "bColorByte", 1), 0);
    char text[pmscan::settings::kTextRoom];
    pmscan::settings::ReadText("ColorCoeff", "XXX1", "d", text);
    EXPECT_STREQ(text, "5,6,7");
}

TEST_F(SettingsTest, EveryReadGoesToTheFileAfresh) {
    WriteSettings("[Other Settings]\nbColorByte=2\n");
    EXPECT_EQ(pmscan::settings::ReadInt("Other Settings", "bColorByte", 1), 2);
    // Rewrites the same path within one process: a value kept from the first read would still be
    // 2.
    WriteSettings("[Other Settings]\nbColorByte=0\n");
    EXPECT_EQ(pmscan::settings::ReadInt("Other Settings", "bColorByte", 1), 0);
}

// The table the Windows build's profile calls are checked against under Wine.
TEST_F(SettingsTest, ValuesReadLikeTheWindowsProfileCalls) {
    for (const ProfileCase& c : kProfileCases) {
        // The explicit size keeps any zero bytes inside the contents, where a plain C string would
        // end early.
        WriteSettings(std::string(c.file, c.size));
        EXPECT_EQ(pmscan::settings::ReadInt("S", "K", 7), c.integer) << c.note;
        char text[pmscan::settings::kTextRoom];
        pmscan::settings::ReadText("S", "K", "dflt", text);
        EXPECT_STREQ(text, c.text) << c.note;
    }
}

// A FIFO, a directory or a device where the file should be reads as no
// file, at once: opening a FIFO for reading would wait for a writer.
TEST_F(SettingsTest, ANonRegularFileReadsAsMissingWithoutWaiting) {
    WriteSettings("[S]\nK=5\n");
    char path[pmscan::settings::kPathRoom];
    pmscan::settings::FilePath(path);
    std::string file(path);
    // A backslash is an ordinary character in a POSIX file name, so the calls below need forward
    // slashes.
    std::replace(file.begin(), file.end(), '\\', '/');
    // Shows that the file is found before it is replaced; without this, the default of 7 below
    // would prove nothing.
    ASSERT_EQ(pmscan::settings::ReadInt("S", "K", 7), 5);
    for (const char* kind : {"fifo", "directory"}) {
        // Clears the regular file on the first pass and the FIFO on the second, since mkfifo fails
        // on an existing name.
        std::filesystem::remove(file);
        if (std::string(kind) == "fifo")
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        else
            std::filesystem::create_directory(file);
        EXPECT_EQ(pmscan::settings::ReadInt("S", "K", 7), 7) << kind;
        char text[pmscan::settings::kTextRoom];
        pmscan::settings::ReadText("S", "K", "dflt", text);
        EXPECT_STREQ(text, "dflt") << kind;
    }
    std::filesystem::remove(file);
    // /dev/zero never reaches an end of file, so reading it to the end would not return.
    std::filesystem::create_symlink("/dev/zero", file);
    EXPECT_EQ(pmscan::settings::ReadInt("S", "K", 7), 7) << "device";
}

TEST_F(SettingsTest, OverlongTextIsCutTo127Characters) {
    WriteSettings("[S]\nK=" + std::string(500, 'x') + "\n");
    // Eight spare bytes filled with 0x55 follow the room, so a write past it shows.
    char text[pmscan::settings::kTextRoom + 8];
    std::memset(text, 0x55, sizeof text);
    pmscan::settings::ReadText("S", "K", "", text);
    EXPECT_EQ(std::string(text), std::string(127, 'x'));
    EXPECT_EQ(text[pmscan::settings::kTextRoom], 0x55); // nothing past the room
}

TEST_F(SettingsTest, GarbageFileReadsAsDefaults) {
    WriteSettings(std::string("\x01\x02[[[\n=\n[ColorCoeff\nXXX1\n", 20));
    EXPECT_EQ(pmscan::settings::ReadInt("ColorCoeff", "Color Correction Flag", 1), 1);
}

TEST_F(SettingsTest, AWindowsDirectoryTooLongForThePathGivesDefaults) {
    // The last argument 1 replaces the value SetUp stored; TearDown removes it again.
    setenv("PMSCAN_WINDOWS_DIR", ("/" + std::string(300, 'd')).c_str(), 1);
    EXPECT_EQ(pmscan::settings::ReadInt("Other Settings", "bColorByte", 1), 1);
}

} // namespace
