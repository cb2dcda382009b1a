// Fixture for tests of the scanner object against the scripted device: a
// zeroed DeviceContext wired to the device, a fresh scanner object, and a
// private settings directory per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/general_type.h"
#include "frame/module.h"
#include "support/scripted_device.h"

namespace pmtest {

class ScannerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ctx.deviceInterface = dev.device();
        pmscan::g_module.context = &ctx;
        char pattern[] = "/tmp/pmscan-unit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        settingsDir = pattern;
        setenv("PMSCAN_WINDOWS_DIR", settingsDir.c_str(), 1);
    }
    void TearDown() override {
        pmscan::g_module.context = nullptr;
        unsetenv("PMSCAN_WINDOWS_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(settingsDir, ignored);
    }

    // Writes the settings file with the given contents.
    void WriteSettings(const std::string& text) {
        std::filesystem::path dir = std::filesystem::path(settingsDir) / "Twain_32" / "LumoFBL";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "tarntwn32l.ini") << text;
    }

    // The bytes of the n-th write (0-based), or empty.
    std::vector<uint8_t> WriteBytes(size_t n) const {
        for (const auto& t : dev.transfers())
            if (t.write && n-- == 0)
                return t.bytes;
        return {};
    }
    std::vector<uint8_t> LastWrite() const {
        for (auto it = dev.transfers().rbegin(); it != dev.transfers().rend(); ++it)
            if (it->write)
                return it->bytes;
        return {};
    }

    DeviceContext ctx{};
    ScriptedDevice dev;
    pmscan::CSGeneralType scanner;
    std::string settingsDir;
};

} // namespace pmtest

namespace pmscan {
struct ScanStateTestAccess {
    static void Set(ScannerCmd& scanner, ScanState state) { scanner.EnterScanState(state); }
};
} // namespace pmscan

namespace pmtest {

// Places the scan in `state` as if it had got there.
inline void SetScanState(pmscan::ScannerCmd& scanner, pmscan::ScanState state) {
    pmscan::ScanStateTestAccess::Set(scanner, state);
}

} // namespace pmtest
