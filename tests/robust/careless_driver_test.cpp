// A careless driver: every export before the first open, bad pixel types,
// sizes, offsets and resolutions, buffers too small for a line, calls out of
// order, repeated opens and a second record. Each call gives its documented
// result, nothing crashes, and a proper scan afterwards still works.
#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pmscan/pmscan.h"
#include "pmscan_sim.h"
#include "robust_support.h"

namespace {

using robust::Fault;
using robust::FaultDevice;

int32_t PMSCAN_CALL NoProgress(int32_t) {
    return 0;
}

constexpr uint8_t kFill = 0xA5;

bool AllFill(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes)
        if (b != kFill)
            return false;
    return true;
}

// Runs first in its process (ctest starts one per test): nothing is open yet.
TEST(CarelessDriver, EveryExportBeforeTheFirstOpenFailsAndTouchesNothing) {
    if (robust::EverOpened())
        GTEST_SKIP() << "PMOpenScanner already ran in this process";
    std::vector<uint8_t> buffer(PM_EXT_STATUS_BUFFER_SIZE, kFill);
    struct Row {
        const char* call;
        std::function<int32_t()> run;
        int32_t expected;
    };
    const Row rows[] = {
        {"PMGetScanError", [] { return PMGetScanError(); }, 0},
        {"PMSetImageSize", [] { return PMSetImageSize(100, 100, 0, 0); }, 0},
        {"PMSetPixelType", [] { return PMSetPixelType(PM_PIXEL_TRUECOLOR), 0; }, 0},
        {"PMInitAcquire",
         [] {
             AcquireSetup setup;
             std::memset(&setup, kFill, sizeof setup);
             PMInitAcquire(1, NoProgress, &setup);
             const bool untouched = setup.bytesPerLine == int32_t(0xA5A5A5A5) &&
                                    setup.lineCount == int32_t(0xA5A5A5A5);
             return untouched ? setup.status : -1;
         },
         2},
        {"PMAcquireImage",
         [&buffer] {
             AcquireResult result;
             std::memset(&result, kFill, sizeof result);
             PMAcquireImage(buffer.data(), uint32_t(buffer.size()), &result);
             return result.linesInCall == int32_t(0xA5A5A5A5) ? result.status : -1;
         },
         2},
        {"PMAcquireImage without a result record",
         [&buffer] { return PMAcquireImage(buffer.data(), 64, nullptr), 0; }, 0},
        {"PMAbortScan", [] { return PMAbortScan(), 0; }, 0},
        {"PMGetExtStatus", [&buffer] { return PMGetExtStatus(buffer.data()); }, 0},
        {"PMGetExtStatusNoE", [&buffer] { return PMGetExtStatusNoE(buffer.data()); }, 0},
        {"PMGetOptionStatus 1", [&buffer] { return PMGetOptionStatus(buffer.data(), 1); }, 1},
        {"PMGetOptionStatus 0", [&buffer] { return PMGetOptionStatus(buffer.data(), 0); }, 0},
        {"PMEject", [] { return PMEject(0), 0; }, 0},
        {"PMFeed", [] { return PMFeed(0), 0; }, 0},
        {"PMReset", [] { return PMReset(), 0; }, 0},
        {"PMSetFocus set", [] { return int32_t(PMSetFocus(0, 0)); }, -100},
        {"PMSetFocus search", [] { return int32_t(PMSetFocus(1, 0)); }, -100},
        {"PMEnableOption", [] { return PMEnableOption(0), 0; }, 0},
        {"PMSendParamE", [] { return PMSendParamE(1); }, 0},
        {"PMCloseScanner", [] { return PMCloseScanner(), 0; }, 0},
        {"PMGetScanError again", [] { return PMGetScanError(); }, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.run(), row.expected) << row.call;
        EXPECT_TRUE(AllFill(buffer)) << row.call << " wrote into the caller's buffer";
    }
}

// An open flatbed behind a device that counts transfers.
class OpenScanner : public ::testing::Test {
protected:
    static void SetUpTestSuite() { robust::InstallHooks(); }

    void SetUp() override {
        robust::UseSettings("");
        char error[256] = {};
        sim_ = pmsim_create("flatbed,blocklines=4", error, sizeof error);
        ASSERT_NE(sim_, nullptr) << error;
        device_ = std::make_unique<FaultDevice>(pmsim_device(sim_));
        device_->Arm(Fault::None, 0);
        robust::PrepareContext(&context_, device_->device());
        ASSERT_EQ(robust::Open(&context_), 1);
        Area(PM_PIXEL_MONO256, 300, 40, 10);
        ASSERT_TRUE(ScanToEnd(Init(), 4, &reference_));
    }
    void TearDown() override {
        PMCloseScanner();
        device_.reset();
        pmsim_destroy(sim_);
    }

    void Area(int pixelType, int dpi, int width, int height, int left = 16, int top = 16) {
        context_.pixelType = pixelType;
        context_.resolutionX = context_.resolutionY = dpi;
        context_.imageWidth = width;
        context_.imageHeight = height;
        context_.imageLeft = left;
        context_.imageTop = top;
    }

    AcquireSetup Init(int layout = 1) {
        AcquireSetup setup{};
        PMInitAcquire(layout, NoProgress, &setup);
        return setup;
    }

    // Acquires to the end with room for `lines` lines per call; true when
    // the image arrived whole.
    bool ScanToEnd(const AcquireSetup& setup, uint32_t lines = 4,
                   std::vector<uint8_t>* image = nullptr) {
        std::vector<uint8_t> buffer(size_t(setup.bytesPerLine) * lines);
        int32_t delivered = 0;
        for (int call = 0; call <= setup.lineCount + 1; ++call) {
            AcquireResult r{};
            PMAcquireImage(buffer.data(), uint32_t(buffer.size()), &r);
            if (r.status != 1)
                return false;
            if (image)
                image->insert(image->end(), buffer.begin(),
                              buffer.begin() + r.linesInCall * setup.bytesPerLine);
            delivered += r.linesInCall;
            if (r.endOfImage)
                return delivered == setup.lineCount;
        }
        return false;
    }

    // A complete, ordinary scan still gives the image of the first one after
    // whatever came before.
    void ExpectProperScan() {
        Area(PM_PIXEL_MONO256, 300, 40, 10);
        const AcquireSetup setup = Init();
        ASSERT_EQ(setup.status, 1);
        std::vector<uint8_t> image;
        EXPECT_TRUE(ScanToEnd(setup, 4, &image)) << "error " << PMGetScanError();
        EXPECT_TRUE(image == reference_) << "the image differs from the first scan's";
    }

    PMSim* sim_ = nullptr;
    std::unique_ptr<FaultDevice> device_;
    DeviceContext context_;
    std::vector<uint8_t> reference_; // the first scan's image
};

TEST_F(OpenScanner, ImageSizesOutOfRangeGiveTheirLimitCodes) {
    struct Row {
        int32_t dpi, width, height, left, top;
        int32_t result, error; // error -1: unchanged
    };
    const Row rows[] = {
        {300, 0, 0, 0, 0, 1, -1},             // below one pixel: raised to 1
        {300, -100, -100, -5, -5, 1, -1},     // negative: raised to 1, offsets kept
        {300, 32767, 100, 0, 0, 0, 13},       // 98301 pixels wide
        {300, 100, 32767, 0, 0, 0, 13},       // 98301 lines high
        {300, 100, 100, 32767, 0, 0, 14},     // left offset too far
        {300, 100, 100, 0, 32767, 0, 14},     // top offset too far
        {300, 0x10064, 100, 0, 0, 1, -1},     // only the low 16 bits count: 100
        {300, INT_MIN, INT_MIN, 0, 0, 1, -1}, // low 16 bits 0
        {0, 100, 100, 100, 100, 1, -1},       // resolution 0: one pixel
        {-300, 100, 100, 100, 100, 1, -1},    // negative resolution: one pixel
        {INT_MAX, 100, 100, 0, 0, 0, 13},     // saturated, not wrapped
    };
    const uint32_t writes = device_->writes();
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.dpi << " dpi " << row.width << "x" << row.height
                                        << "+" << row.left << "+" << row.top);
        context_.resolutionX = context_.resolutionY = row.dpi;
        const int32_t before = PMGetScanError();
        EXPECT_EQ(PMSetImageSize(row.width, row.height, row.left, row.top), row.result);
        EXPECT_EQ(PMGetScanError(), row.error < 0 ? before : row.error);
    }
    EXPECT_EQ(device_->writes(), writes) << "PMSetImageSize talked to the scanner";
    ExpectProperScan();
}

TEST_F(OpenScanner, PixelTypeOutOfRangeKeepsTheLastValidOne) {
    Area(PM_PIXEL_TRUECOLOR, 300, 40, 10);
    ASSERT_EQ(Init().bytesPerLine, 120);
    for (int32_t bad : {9, -1, 100, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(bad);
        PMSetPixelType(bad);
        context_.pixelType = bad;
        const AcquireSetup setup = Init();
        EXPECT_EQ(setup.status, 1);
        EXPECT_EQ(setup.bytesPerLine, 120) << "the true-colour line is kept";
    }
    EXPECT_TRUE(ScanToEnd(Init())) << "error " << PMGetScanError();
    ExpectProperScan();
}

TEST_F(OpenScanner, GeometryInTheRecordOutOfRange) {
    struct Row {
        const char* what;
        int pixelType, dpi, width, height, left, top;
        int32_t setupStatus; // what PMInitAcquire reports
        int32_t setupError;  // -1: not looked at
    };
    const Row rows[] = {
        {"width 0", PM_PIXEL_MONO256, 300, 0, 10, 16, 16, 1, -1},
        {"negative width", PM_PIXEL_MONO256, 300, -5, 10, 16, 16, 2, 10},
        {"huge width", PM_PIXEL_TRUECOLOR, 300, 100000, 10, 16, 16, 2, 10},
        {"INT_MIN width", PM_PIXEL_SUPERCOLOR, 300, INT_MIN, 10, 16, 16, 2, 10},
        {"4096 colour over 32768 bytes", PM_PIXEL_COLOR4096, 300, 16385, 10, 0, 0, 2, 10},
        {"height 0", PM_PIXEL_MONO256, 300, 40, 0, 16, 16, 1, -1},
        {"negative height", PM_PIXEL_MONO256, 300, 40, -3, 16, 16, 1, -1},
        {"resolution 0", PM_PIXEL_TRUECOLOR, 0, 40, 10, 16, 16, 1, -1},
        {"negative resolution", PM_PIXEL_MONO2, -300, 40, 10, 16, 16, 1, -1},
        {"huge offsets", PM_PIXEL_MONO256, 300, 40, 10, INT_MAX, INT_MAX, 1, -1},
        {"negative offsets", PM_PIXEL_MONO16, 300, 40, 10, -100, -100, 1, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Area(row.pixelType, row.dpi, row.width, row.height, row.left, row.top);
        const AcquireSetup setup = Init();
        EXPECT_EQ(setup.status, row.setupStatus);
        if (row.setupError >= 0) {
            EXPECT_EQ(PMGetScanError(), row.setupError);
        }
        if (setup.status == 1) {
            // Whatever the scanner makes of it, the acquisition ends with a
            // status and a following scan works.
            std::vector<uint8_t> buffer(setup.bytesPerLine > 0 ? size_t(setup.bytesPerLine) : 16);
            for (int call = 0; call < 64; ++call) {
                AcquireResult r{};
                PMAcquireImage(buffer.data(), uint32_t(buffer.size()), &r);
                ASSERT_TRUE(r.status == 1 || r.status == 2);
                if (r.status != 1 || r.endOfImage)
                    break;
            }
            PMAbortScan();
        }
        ExpectProperScan();
    }
}

// Virtual memory of this process in kB (VmSize), 0 when unknown.
uint64_t VirtualKb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    uint64_t kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmSize: %" SCNu64, &kb) == 1)
            break;
    std::fclose(f);
    return kb;
}

// A line PMInitAcquire refused (status 2, error 10) is refused again by the
// scan start: the settings go out, the scanner is never started, and nothing
// is allocated for the line's width.
TEST_F(OpenScanner, AcquireAfterARefusedLineNeverStartsTheScanner) {
    struct Row {
        const char* what;
        const char* config;
        int pixelType, width;
    };
    const Row rows[] = {
        {"negative width, grey", "flatbed", PM_PIXEL_MONO256, -5},
        {"negative width, line art", "flatbed", PM_PIXEL_MONO2, -1},
        {"most negative width, 48-bit colour", "flatbed", PM_PIXEL_SUPERCOLOR, INT_MIN},
        // The scanner is sent the low 16 bits of the width (40 pixels here),
        // the line assembler would be built for the whole of it.
        {"huge width, realigned true colour", "film", PM_PIXEL_TRUECOLOR, 4000 * 65536 + 40},
        {"huge width, realigned 4-bit colour", "film", PM_PIXEL_COLOR4096, 4000 * 65536 + 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        char error[256] = {};
        PMSim* sim = pmsim_create(row.config, error, sizeof error);
        ASSERT_NE(sim, nullptr) << error;
        FaultDevice device(pmsim_device(sim));
        device.Arm(Fault::None, 0);
        PMCloseScanner();
        static DeviceContext record;
        robust::PrepareContext(&record, device.device());
        ASSERT_EQ(robust::Open(&record), 1);
        record.pixelType = row.pixelType;
        record.resolutionX = record.resolutionY = 300;
        record.imageWidth = row.width;
        record.imageHeight = 10;
        record.imageLeft = record.imageTop = 16;
        AcquireSetup setup{};
        PMInitAcquire(1, NoProgress, &setup);
        EXPECT_EQ(setup.status, 2);
        EXPECT_EQ(PMGetScanError(), PM_ERROR_LINE_TOO_LARGE);

        const uint64_t before = VirtualKb();
        std::vector<uint8_t> buffer(4096);
        AcquireResult r{};
        PMAcquireImage(buffer.data(), uint32_t(buffer.size()), &r);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(PMGetScanError(), PM_ERROR_LINE_TOO_LARGE);
        EXPECT_LT(VirtualKb(), before + 256 * 1024) << "memory taken for the refused line";
        for (const robust::Transfer& t : device.log())
            EXPECT_FALSE(t.start) << "the scanner was started";
        PMCloseScanner();
        pmsim_destroy(sim);
    }
    ASSERT_EQ(robust::Open(&context_), 1);
    ExpectProperScan();
}

TEST_F(OpenScanner, BuffersTooSmallForALineFailTheCall) {
    struct Row {
        const char* what;
        uint32_t size;
        bool nullBuffer;
    };
    const Row rows[] = {
        {"no bytes", 0, false},
        {"one byte short of a line", 39, false},
        {"null buffer", 400, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const AcquireSetup setup = Init();
        ASSERT_EQ(setup.status, 1);
        ASSERT_EQ(setup.bytesPerLine, 40);
        std::vector<uint8_t> buffer(row.size + 1, kFill);
        AcquireResult r{};
        PMAcquireImage(row.nullBuffer ? nullptr : buffer.data(), row.size, &r);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(buffer.back(), kFill) << "wrote past the buffer";
        ExpectProperScan();
    }
}

TEST_F(OpenScanner, CallsOutOfOrder) {
    std::vector<uint8_t> buffer(400);
    AcquireResult r{};

    // Abort with no scan running sends nothing.
    const uint32_t writes = device_->writes(), reads = device_->reads();
    PMAbortScan();
    PMAbortScan();
    EXPECT_EQ(device_->writes(), writes);
    EXPECT_EQ(device_->reads(), reads);

    // Abort in the middle: the calls that follow report status 1 and the
    // scanner's next block is cancelled.
    AcquireSetup setup = Init();
    PMAcquireImage(buffer.data(), 80, &r);
    ASSERT_EQ(r.status, 1);
    PMAbortScan();
    PMAbortScan();
    for (int call = 0; call < 3; ++call) {
        r = AcquireResult{};
        PMAcquireImage(buffer.data(), uint32_t(buffer.size()), &r);
        EXPECT_EQ(r.status, 1) << "call " << call << " after the abort";
    }
    ExpectProperScan();

    // Acquiring again after the end of an image delivers nothing more.
    setup = Init();
    ASSERT_TRUE(ScanToEnd(setup));
    r = AcquireResult{};
    PMAcquireImage(buffer.data(), uint32_t(buffer.size()), &r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.linesInCall, 0);
    EXPECT_EQ(r.endOfImage, 1);
    ExpectProperScan();
}

TEST_F(OpenScanner, RepeatedOpenAndClose) {
    const uint32_t writes = device_->writes();
    EXPECT_EQ(robust::Open(&context_), 1);
    EXPECT_EQ(device_->writes(), writes) << "a second open talked to the scanner";
    PMCloseScanner();
    PMCloseScanner();
    EXPECT_EQ(device_->writes(), writes) << "close talked to the scanner";
    EXPECT_EQ(robust::Open(&context_), 1);
    EXPECT_GT(device_->writes(), writes) << "an open after close identifies again";
    EXPECT_EQ(context_.commandLevel, 7);
    ExpectProperScan();
}

TEST_F(OpenScanner, SecondOpenWithAnotherRecordUsesThatRecord) {
    char error[256] = {};
    PMSim* other = pmsim_create("film", error, sizeof error);
    ASSERT_NE(other, nullptr) << error;
    FaultDevice otherDevice(pmsim_device(other));
    otherDevice.Arm(Fault::None, 0);
    // A copy of the first record with another device; the library keeps it
    // until the next open.
    static DeviceContext second;
    second = context_;
    second.deviceInterface = otherDevice.device();
    second.maxWidth = 12345;

    EXPECT_EQ(robust::Open(&second), 1);
    EXPECT_EQ(otherDevice.writes(), 0u) << "the open scanner was identified again";
    EXPECT_EQ(second.maxWidth, 12345u) << "the new record was rewritten without identification";

    // From now on the new record, and its device, are the ones used.
    const uint32_t writes = device_->writes();
    std::vector<uint8_t> status(PM_EXT_STATUS_BUFFER_SIZE);
    EXPECT_EQ(PMGetExtStatus(status.data()), 1);
    EXPECT_GT(otherDevice.writes(), 0u);
    EXPECT_EQ(device_->writes(), writes);

    // Back to the first record: a full scan on the first scanner.
    PMCloseScanner();
    ASSERT_EQ(robust::Open(&context_), 1);
    ExpectProperScan();
    pmsim_destroy(other);
}

} // namespace
