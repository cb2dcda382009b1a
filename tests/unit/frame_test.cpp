// The library frame: load and unload, the exports' wrapper, the log start-up
// of PMOpenScanner, and what the exports do before any open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/general_type.h"
#include "frame/module.h"
#include "frame/trace_scope.h"
#include "platform/fault_injection.h"
#include "support/scripted_device.h"
#include "unit/module_guard.h"

using pmtest::CaptureLog;
using pmtest::PlatformCapture;
using pmtest::ScriptedDevice;

namespace {

// Its address alone matters. The tests hand it to DllMain as the module instance, and the open
// test checks that the log was later initialised with this same pointer.
char g_instance;

// A loaded library: process attach in SetUp, process detach in TearDown
// unless the test detached already.
class LoadedLibrary : public ::testing::Test {
protected:
    // The members below are already constructed when this runs, so the guard covers the attach as
    // well. A failed ASSERT here makes gtest skip the test body, so no test runs on a library that
    // did not attach.
    void SetUp() override { ASSERT_EQ(DllMain(&g_instance, PM_DLL_PROCESS_ATTACH, nullptr), 1); }
    // The B7 scanner of the record example: 300 and 600 dpi, 5100 x 7020.
    void ScriptB7() {
        // Answers the reset that PMOpenScanner sends before it asks for the identity.
        dev.Acks(1);
        // Words are little-endian. The length 0D 00 is 13 data bytes: 42 37 is "B7", 2C 01 is 300,
        // 58 02 is 600, EC 13 is 5100 and 6C 1B is 7020. With the lead byte of each group that
        // makes 2 + 3 + 3 + 5 = 13, so a change to the data needs a matching change to the length.
        dev.Reply("02 00 0D 00  42 37  52 2C 01  52 58 02  41 EC 13 6C 1B");
    }

    PlatformCapture platform;
    CaptureLog log;
    ScriptedDevice dev;
    DeviceContext ctx{};
    pmtest::ModuleStateGuard module; // last: detaches while the log still lives
};

// Keeps the order of the lines and drops the "leaving" ones, so nested calls show up in the order
// they started. The suffix ", entering" is 10 characters long, and the test for more than 10 keeps
// the subtraction from wrapping on short lines.
std::vector<std::string> Entering(const std::vector<std::string>& texts) {
    std::vector<std::string> names;
    for (const auto& t : texts)
        if (t.size() > 10 && t.compare(t.size() - 10, 10, ", entering") == 0)
            names.push_back(t.substr(0, t.size() - 10));
    return names;
}

TEST_F(LoadedLibrary, ExportsBeforeAnyOpenFailQuietly) {
    // The initialiser sets the first byte to 0xAA and the others to 0. That byte is the marker
    // which shows below that the refused status calls left the buffer alone.
    uint8_t status[PM_EXT_STATUS_BUFFER_SIZE] = {0xAA};
    AcquireSetup setup{};
    AcquireResult result{};
    uint8_t image[64];
    EXPECT_EQ(PMGetScanError(), 0);
    EXPECT_EQ(PMSetImageSize(850, 1100, 0, 0), 0);
    PMSetPixelType(2);
    PMInitAcquire(1, nullptr, &setup);
    // Status 2 is the refusal value in both acquire records; an accepted setup gives 1.
    EXPECT_EQ(setup.status, 2);
    PMAcquireImage(image, sizeof image, &result);
    EXPECT_EQ(result.status, 2);
    PMAbortScan();
    EXPECT_EQ(PMGetExtStatus(status), 0);
    EXPECT_EQ(status[0], 0xAA);
    EXPECT_EQ(PMGetExtStatusNoE(status), 0);
    // The answer depends on the option argument even without a context: 1 gives 1 and 0 gives 0.
    EXPECT_EQ(PMGetOptionStatus(status, 1), 1);
    EXPECT_EQ(PMGetOptionStatus(status, 0), 0);
    PMEject(0);
    PMFeed(0);
    PMReset();
    // PMSetFocus has its own failure value, -100, where the other refused calls here return 0.
    EXPECT_EQ(PMSetFocus(0, 0), -100);
    PMEnableOption(1);
    EXPECT_EQ(PMSendParamE(5), 0);
    PMCloseScanner();
    EXPECT_EQ(PMGetScanError(), 0);
    // None of the calls may wait for a device when there is none to wait for.
    EXPECT_TRUE(platform.sleeps.empty());
}

TEST_F(LoadedLibrary, NullRecordsAreRefused) {
    platform.UseLog(&log);
    ScriptB7();
    ctx.deviceInterface = dev.device();
    // The scanner is really open from here on, so the refusals below come from the null arguments
    // and not from a missing context.
    ASSERT_EQ(PMOpenScanner(&ctx), 1);
    // These two calls have no record to report into, so the check is simply that they return.
    PMInitAcquire(1, nullptr, nullptr);
    PMAcquireImage(nullptr, 0, nullptr);
    AcquireResult result{};
    // With a result record present, the null image buffer is reported as status 2.
    PMAcquireImage(nullptr, 100, &result);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(PMGetExtStatus(nullptr), 0);
    EXPECT_EQ(PMGetOptionStatus(nullptr, 1), 1);
    // A null context is refused even though the library already holds an open one.
    EXPECT_EQ(PMOpenScanner(nullptr), 0);
}

TEST_F(LoadedLibrary, OpenStartsTheLogThenStoresTheContextThenIdentifies) {
    platform.UseLog(&log);
    ScriptB7();
    ctx.deviceInterface = dev.device();
    ASSERT_EQ(PMOpenScanner(&ctx), 1);
    EXPECT_EQ(log.initializeCalls, 1);
    EXPECT_EQ(log.initializedWith, &g_instance);
    // Stops the test before the fixed indexes and back() read past a log that is too short.
    ASSERT_GE(log.lines.size(), 4u);
    EXPECT_EQ(log.lines[0].text, "driver Loaded successfully");
    EXPECT_EQ(log.lines[0].detailLevel, 1);
    EXPECT_EQ(log.lines[0].flags, 1);
    EXPECT_EQ(log.lines[1].text, "Pmdd32FL::PMOpenScanner, entering");
    EXPECT_EQ(log.lines[2].text, "SGeneral::Open, entering");
    EXPECT_EQ(log.lines.back().text, "Pmdd32FL::PMOpenScanner, leaving");
    // Starts at 1 because the load message has detail level 1, while the trace lines after it have
    // level 3.
    for (size_t i = 1; i < log.lines.size(); ++i) {
        EXPECT_EQ(log.lines[i].flags, 1);
        EXPECT_EQ(log.lines[i].resourceId, 0);
        EXPECT_EQ(log.lines[i].detailLevel, 3);
    }
    // The library keeps the caller's pointer and not a copy, so the DeviceContext has to outlive
    // its use by the exports.
    EXPECT_EQ(pmscan::g_module.context, &ctx);
    EXPECT_EQ(ctx.commandLevel, 7);

    // A second open returns at once and logs the load message again.
    size_t before = log.lines.size();
    // An unchanged count after the second open proves that the scanner was not reset or identified
    // again.
    int transfers = dev.transferCount();
    EXPECT_EQ(PMOpenScanner(&ctx), 1);
    EXPECT_EQ(dev.transferCount(), transfers);
    EXPECT_EQ(log.lines[before].text, "driver Loaded successfully");
    // The earlier log reference was given back before the new one was taken.
    EXPECT_EQ(log.releaseCalls, 1);
}

TEST_F(LoadedLibrary, WithoutALogServiceNothingIsTracedAndOpenStillWorks) {
    platform.UseLog(nullptr);
    ScriptB7();
    ctx.deviceInterface = dev.device();
    EXPECT_EQ(PMOpenScanner(&ctx), 1);
    EXPECT_EQ(pmscan::g_module.serviceLog, nullptr);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(LoadedLibrary, DetachDestroysTheScannerThenLogsTheUnloadThenReleases) {
    platform.UseLog(&log);
    ScriptB7();
    ctx.deviceInterface = dev.device();
    ASSERT_EQ(PMOpenScanner(&ctx), 1);
    // Drops the lines of the open, so that what remains was written by the detach.
    log.lines.clear();
    EXPECT_EQ(DllMain(&g_instance, PM_DLL_PROCESS_DETACH, nullptr), 1);
    // The detach closes the scanner first and then destroys it from the derived class down to the
    // base. "Scmdnt::dispose" stands after "Scmdnt::~ScannerCmd" because it runs inside that
    // destructor.
    std::vector<std::string> expected = {"SGeneral::Close",          "Sddnt::Close",
                                         "SGeneral::~CSGeneralType", "Scmdnt::~ScannerCmd",
                                         "Scmdnt::dispose",          "Sddnt::~DeviceDriver"};
    EXPECT_EQ(Entering(log.Texts()), expected);
    // The unload message has to be the last line, since the log reference is given up after it.
    EXPECT_EQ(log.lines.back().text, "driver Unloaded successfully");
    EXPECT_EQ(log.lines.back().detailLevel, 1);
    EXPECT_EQ(log.releaseCalls, 1);
    EXPECT_EQ(pmscan::g_module.scanner, nullptr);
}

TEST_F(LoadedLibrary, DetachWithoutAnyOpenLogsNothing) {
    EXPECT_EQ(DllMain(&g_instance, PM_DLL_PROCESS_DETACH, nullptr), 1);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(log.releaseCalls, 0);
}

TEST_F(LoadedLibrary, CloseKeepsTheContextForLaterCalls) {
    platform.UseLog(&log);
    ScriptB7();
    ctx.deviceInterface = dev.device();
    ASSERT_EQ(PMOpenScanner(&ctx), 1);
    PMCloseScanner();
    // Closing clears both flags but leaves the scanner object in place; the detach is what
    // destroys it.
    EXPECT_EQ(pmscan::g_module.scanner->scannerOpen, 0);
    EXPECT_EQ(pmscan::g_module.scanner->deviceOpen, 0);
    dev.ClearLog();
    // A status reply with a length word of 2 and two zero data bytes.
    dev.Reply("02 00 02 00 00 00");
    uint8_t status[PM_EXT_STATUS_BUFFER_SIZE];
    // Succeeds on a closed scanner because the transfer goes through the stored context and does
    // not depend on the open flags.
    EXPECT_EQ(PMGetExtStatus(status), 1);
    EXPECT_EQ(dev.Dump(), "1B 66 | 02 00 02 00 | 00 00");
}

TEST(DllMainTest, NullInstanceAndThreadReasons) {
    EXPECT_EQ(DllMain(nullptr, PM_DLL_PROCESS_ATTACH, nullptr), 0);
    // g_module is shared by all tests, so this also relies on earlier tests having left no scanner
    // behind.
    EXPECT_EQ(pmscan::g_module.scanner, nullptr);
    EXPECT_EQ(DllMain(&g_instance, PM_DLL_THREAD_ATTACH, nullptr), 1);
    EXPECT_EQ(DllMain(&g_instance, PM_DLL_THREAD_DETACH, nullptr), 1);
}

TEST(DllMainTest, AttachFailsWhenTheScannerObjectCannotBeAllocated) {
    pmtest::ModuleStateGuard module;
    // The argument counts the allocations that still succeed: 0 fails the scanner object itself, 1
    // would fail its transfer buffer.
    pmscan::platform::testing::FailHeapAllocation(0);
    EXPECT_EQ(DllMain(&g_instance, PM_DLL_PROCESS_ATTACH, nullptr), 0);
    EXPECT_EQ(pmscan::g_module.scanner, nullptr);
    // Switches the injection off so that it cannot reach into the next test.
    pmscan::platform::testing::FailHeapAllocation(-1);
}

TEST(DllMainTest, MissingTransferBufferSurfacesAtOpenAsError4) {
    PlatformCapture platform;
    pmtest::ModuleStateGuard module;
    pmscan::platform::testing::FailHeapAllocation(1); // the scanner object works, its buffer not
    ASSERT_EQ(DllMain(&g_instance, PM_DLL_PROCESS_ATTACH, nullptr), 1);
    // Switched off before the open, so the error 4 below stems from the buffer missed at attach
    // and not from a new failure.
    pmscan::platform::testing::FailHeapAllocation(-1);
    ScriptedDevice dev;
    DeviceContext ctx{};
    ctx.deviceInterface = dev.device();
    // Runs twice to show that a failed open leaves nothing behind that lets the next one pass.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(PMOpenScanner(&ctx), 0);
        EXPECT_EQ(PMGetScanError(), 4);
        EXPECT_EQ(pmscan::g_module.scanner->maxTransferBytes, 0u);
    }
    EXPECT_EQ(dev.transferCount(), 0);
}

// ---------------------------------------------------------------------------

TEST(TraceScopeTest, ConstructionAndDestructionOrderOfTheScannerObject) {
    CaptureLog log;
    // Set directly, without an open, because the constructors take their log from g_module.
    pmscan::g_module.serviceLog = log.log();
    {
        pmscan::CSGeneralType scanner;
        // Each base constructor finishes before the next class begins, so the pairs do not nest.
        std::vector<std::string> built = {
            "Sddnt::DeviceDriver, entering",     "Sddnt::DeviceDriver, leaving",
            "Scmdnt::ScannerCmd, entering",      "Scmdnt::ScannerCmd, leaving",
            "SGeneral::CSGeneralType, entering", "SGeneral::CSGeneralType, leaving"};
        EXPECT_EQ(log.Texts(), built);
        // Cleared before the closing brace, where the destructor runs and writes the next set of
        // lines.
        log.lines.clear();
    }
    // The reverse of construction, with dispose nested in ~ScannerCmd. There are no Close lines,
    // unlike at process detach: destroying the object alone does not close it.
    std::vector<std::string> destroyed = {
        "SGeneral::~CSGeneralType, entering", "SGeneral::~CSGeneralType, leaving",
        "Scmdnt::~ScannerCmd, entering",      "Scmdnt::dispose, entering",
        "Scmdnt::dispose, leaving",           "Scmdnt::~ScannerCmd, leaving",
        "Sddnt::~DeviceDriver, entering",     "Sddnt::~DeviceDriver, leaving"};
    EXPECT_EQ(log.Texts(), destroyed);
    // The log is a local object, so the global pointer must not outlast this test.
    pmscan::g_module.serviceLog = nullptr;
}

TEST(TraceScopeTest, ScopeKeepsTheLogAndLevelsItOpenedWith) {
    CaptureLog log;
    {
        // A scope that began without a log stays silent to its end; otherwise a "leaving" line
        // would appear without its "entering".
        pmscan::TraceScope silent(nullptr, 0, 3, "X::Silent");
        pmscan::g_module.serviceLog = log.log(); // arrives while the scope is open
    }
    EXPECT_TRUE(log.lines.empty());
    {
        pmscan::TraceScope scope(log.log(), 7, 2, "X::Levels");
        // The scope still writes its closing line, since it uses the log it was given and not the
        // global one.
        pmscan::g_module.serviceLog = nullptr;
    }
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1].text, "X::Levels, leaving");
    EXPECT_EQ(log.lines[1].resourceId, 7);
    EXPECT_EQ(log.lines[1].detailLevel, 2);
}

TEST(TraceScopeTest, LongNamesAreCutTo259Characters) {
    CaptureLog log;
    std::string name(400, 'n');
    { pmscan::TraceScope scope(log.log(), 0, 3, name.c_str()); }
    ASSERT_EQ(log.lines.size(), 2u);
    // The cut applies to the name alone, and the suffix follows whole.
    EXPECT_EQ(log.lines[0].text, std::string(259, 'n') + ", entering");
}

} // namespace
