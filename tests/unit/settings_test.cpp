// The settings file and the private-profile reads behind it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "frame/settings.h"
#include "platform/platform.h"
#include "scanner_fixture.h"

namespace {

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
    WriteSettings("[Other Settings]\nbColorByte=0\n");
    EXPECT_EQ(pmscan::settings::ReadInt("Other Settings", "bColorByte", 1), 0);
}

TEST_F(SettingsTest, IntegersReadLikeWindows) {
    struct Case {
        const char* value;
        int32_t expected;
    };
    const Case cases[] = {{"42", 42}, {"-7", -7}, {"+3", 3},  {"12abc", 12},
                          {"abc", 0}, {"", 0},    {"  9", 9}, {"4294967297", 1}};
    for (const auto& c : cases) {
        WriteSettings(std::string("[S]\nK=") + c.value + "\n");
        EXPECT_EQ(pmscan::settings::ReadInt("S", "K", 99), c.expected) << c.value;
    }
    EXPECT_EQ(pmscan::settings::ReadInt("S", "Missing", 99), 99);
}

TEST_F(SettingsTest, OverlongTextIsCutTo127Characters) {
    WriteSettings("[S]\nK=" + std::string(500, 'x') + "\n");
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
    setenv("PMSCAN_WINDOWS_DIR", ("/" + std::string(300, 'd')).c_str(), 1);
    EXPECT_EQ(pmscan::settings::ReadInt("Other Settings", "bColorByte", 1), 1);
}

} // namespace
