// Scan area, pixel type and the preparation of an acquisition.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "scanner_fixture.h"

namespace {

using pmtest::ScannerFixture;

class GeometryTest : public ScannerFixture {};

struct SizeCase {
    const char* name;
    int32_t dpiX, dpiY;
    int32_t width, height, left, top;
    int32_t result;
    int32_t areaWidth, areaHeight, areaLeft, areaTop;
    int32_t lastError; // 99 = left as it was
};

TEST_F(GeometryTest, SetImageSizeConvertsAndLimits) {
    // Start values of the object: left 0, top 0, width 200, height 300.
    const SizeCase cases[] = {
        {"single line from the middle", 300, 300, 850, 1, 0, 100, 1, 2550, 1, 0, 301, 99},
        {"two hundredths", 300, 300, 850, 2, 0, 100, 1, 2550, 6, 0, 300, 99},
        {"single line that is one line", 100, 100, 850, 1, 0, 100, 1, 850, 1, 0, 100, 99},
        {"zero and negative sizes become 1", 300, 300, 0, -5, 0, 0, 1, 1, 1, 0, 0, 99},
        {"negative offsets stored", 300, 300, 100, 100, -10, -20, 1, 300, 300, -29, -59, 99},
        {"only the low 16 bits count", 300, 300, 0x10000 + 850, 0x7FFF0000 + 100, 0, 0, 1, 2550,
         300, 0, 0, 99},
        {"widest accepted", 100, 100, 16361, 100, 0, 0, 1, 16361, 100, 0, 0, 99},
        {"width over the limit", 100, 100, 16362, 100, 10, 10, 0, 16361, 300, 0, 0, 13},
        {"height over the limit", 300, 300, 100, 30000, 10, 10, 0, 300, 65528, 0, 0, 13},
        {"left over the limit", 300, 300, 100, 100, 30000, 10, 0, 300, 300, 65528, 0, 14},
        {"top over the limit", 300, 300, 100, 100, 10, 30000, 0, 300, 300, 30, 65528, 14},
        {"highest accepted offsets", 200, 200, 100, 100, 32764, 32764, 1, 200, 200, 65528, 65528,
         99},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        pmscan::CSGeneralType fresh;
        ctx.resolutionX = c.dpiX;
        ctx.resolutionY = c.dpiY;
        fresh.lastError = 99;
        EXPECT_EQ(fresh.SetImageSize(c.width, c.height, c.left, c.top), c.result);
        EXPECT_EQ(fresh.areaWidth, c.areaWidth);
        EXPECT_EQ(fresh.areaHeight, c.areaHeight);
        EXPECT_EQ(fresh.areaLeft, c.areaLeft);
        EXPECT_EQ(fresh.areaTop, c.areaTop);
        EXPECT_EQ(fresh.lastError, c.lastError);
        // The output copies follow only a complete success.
        EXPECT_EQ(fresh.outputWidth, c.result ? c.areaWidth : 0);
        EXPECT_EQ(fresh.outputHeight, c.result ? c.areaHeight : 0);
    }
}

// The pixel types as the interface documents them, not as the library's
// table stores them: pmscan.h gives the bits of one output pixel, from which
// the output groups follow (whole bytes per pixel, or several pixels in one
// byte); the scanner data each type asks for (bits per sample D, colour mode
// C) is the documented scanner-data table; and every type converts with the
// conversion of its own number.
struct DocumentedType {
    int32_t code;
    int32_t previewMode;
    std::optional<std::string> colorByte; // the settings value, if any
    uint32_t outputBits;                  // bits per output pixel
    uint8_t sampleBits;                   // bits per sample from the scanner
    uint8_t colorMode;                    // 0 mono, 2 line-sequential, 0x12 lines, 0x13 pixels
};

TEST_F(GeometryTest, SetPixelTypeFollowsTheDocumentedTypes) {
    const DocumentedType cases[] = {
        {PM_PIXEL_MONO2, 0, {}, 1, 1, 0},
        {PM_PIXEL_MONO16, 0, {}, 4, 4, 0},
        {PM_PIXEL_MONO256, 0, {}, 8, 8, 0},
        {PM_PIXEL_COLOR16, 0, {}, 4, 1, 2},
        {PM_PIXEL_COLOR256, 0, {}, 8, 3, 2},
        // Pixel by pixel unless "bColorByte" says otherwise: missing or 1
        // gives 0x13, 0 or 2 gives 0x12.
        {PM_PIXEL_TRUECOLOR, 0, {}, 24, 8, 0x13},
        {PM_PIXEL_TRUECOLOR, 0, "1", 24, 8, 0x13},
        {PM_PIXEL_TRUECOLOR, 0, "0", 24, 8, 0x12},
        {PM_PIXEL_TRUECOLOR, 0, "2", 24, 8, 0x12},
        {PM_PIXEL_COLOR4096, 0, {}, 16, 4, 0x13},
        // 48-bit colour: 6 bytes a pixel in a final scan, 3 in a preview.
        {PM_PIXEL_SUPERCOLOR, 0, {}, 48, 16, 2},
        {PM_PIXEL_SUPERCOLOR, 1, {}, 24, 8, 2},
        {PM_PIXEL_MONO4096, 0, {}, 16, 16, 0},
        {PM_PIXEL_MONO4096, 1, {}, 16, 16, 0},
    };
    for (const DocumentedType& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.code << " preview " << c.previewMode
                                        << " bColorByte " << c.colorByte.value_or("-"));
        // Read afresh: the file is rewritten (or emptied) before every call.
        WriteSettings(c.colorByte ? "[Other Settings]\nbColorByte=" + *c.colorByte + "\n" : "");
        ctx.previewMode = c.previewMode;
        scanner.SetPixelType(c.code);
        const bool packed = c.outputBits < 8; // several pixels in one byte
        EXPECT_EQ(scanner.pixelsPerGroup, packed ? 8 / c.outputBits : 1u);
        EXPECT_EQ(scanner.bytesPerGroup, packed ? 1u : c.outputBits / 8);
        EXPECT_EQ(scanner.conversionKind, c.code);
        EXPECT_EQ(scanner.dataBits, c.sampleBits);
        EXPECT_EQ(uint8_t(scanner.colorMode), c.colorMode);
        EXPECT_EQ(scanner.pixelTypeSet, 1);
    }
}

TEST_F(GeometryTest, PixelTypeOutsideTheTableChangesNothing) {
    scanner.SetPixelType(6);
    for (int32_t code : {-1, 9, 100, INT32_MIN, INT32_MAX}) {
        scanner.SetPixelType(code);
        EXPECT_EQ(scanner.pixelsPerGroup, 1u) << code;
        EXPECT_EQ(scanner.bytesPerGroup, 2u) << code;
        EXPECT_EQ(scanner.conversionKind, 6) << code;
        EXPECT_EQ(scanner.dataBits, 4) << code;
        EXPECT_EQ(scanner.colorMode, pmscan::ColorMode::kPixelColor) << code;
    }
    pmscan::CSGeneralType fresh;
    fresh.SetPixelType(9);
    EXPECT_EQ(fresh.pixelTypeSet, 0);
}

int32_t PMSCAN_CALL Progress(int32_t) {
    return 0;
}

struct AcquireCase {
    const char* name;
    int32_t pixelType;
    int32_t previewMode;
    int32_t layout;
    int32_t width;
    uint32_t stride;
    int32_t status;
    int32_t lastError; // 99 = left as it was
};

TEST_F(GeometryTest, InitiateAcquireStrideAndTransferCheck) {
    const AcquireCase cases[] = {
        {"Mono16 layout 1 unrounded", 1, 0, 1, 101, 51, 1, 99},
        {"Mono16 other layout", 1, 0, 0, 101, 52, 1, 99},
        {"Color16 layout 1 unrounded", 3, 0, 1, 101, 51, 1, 99},
        {"Color16 layout 3", 3, 0, 3, 101, 52, 1, 99},
        {"Mono2 rounded to 4", 0, 0, 1, 101, 16, 1, 99},
        {"Mono256 layout 1 rounded", 2, 0, 1, 101, 104, 1, 99},
        {"TrueColor", 5, 0, 5, 101, 304, 1, 99},
        {"SuperColor final", 7, 0, 6, 10, 60, 1, 99},
        {"SuperColor preview", 7, 1, 6, 10, 32, 1, 99},
        {"Mono4096", 8, 0, 2, 101, 204, 1, 99},
        {"Color4096 at 32768", 6, 0, 1, 16384, 32768, 1, 99},
        {"Color4096 over 32768", 6, 0, 1, 16386, 32772, 2, 10},
        {"Mono256 at the mono limit", 2, 0, 0, 64240, 64240, 1, 99},
        {"Mono256 over the mono limit", 2, 0, 0, 64241, 64244, 2, 10},
        {"TrueColor over the colour limit", 5, 0, 0, 21404, 64212, 2, 10},
        {"TrueColor at the colour limit", 5, 0, 0, 21402, 64208, 1, 99},
        {"Color16 at the colour limit", 3, 0, 1, 128420, 64210, 1, 99},
        {"width 0", 2, 0, 0, 0, 0, 1, 99},
        // A negative width read as unsigned cannot wrap into a small stride.
        {"negative width", 7, 0, 0, -1, UINT32_MAX, 2, 10},
    };
    for (const AcquireCase& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.pixelType = c.pixelType;
        ctx.previewMode = c.previewMode;
        ctx.imageWidth = c.width;
        ctx.imageHeight = 77;
        ctx.imageLeft = 5;
        ctx.imageTop = 6;
        scanner.lastError = 99;
        scanner.abortRequested = 1;
        scanner.startOnAcquire = 0;
        scanner.linesDelivered = 12;
        AcquireSetup setup;
        std::memset(&setup, 0x5A, sizeof setup);
        scanner.InitiateAcquire(c.layout, &Progress, &setup);
        EXPECT_EQ(scanner.lineStride, c.stride);
        EXPECT_EQ(setup.status, c.status);
        EXPECT_EQ(uint32_t(setup.bytesPerLine), c.stride);
        EXPECT_EQ(setup.pixelsPerLine, c.width);
        EXPECT_EQ(setup.lineCount, 77);
        EXPECT_EQ(uint32_t(setup.reserved4), 0x5A5A5A5Au);
        EXPECT_EQ(uint32_t(setup.reserved12), 0x5A5A5A5Au);
        EXPECT_EQ(scanner.lastError, c.lastError);
        EXPECT_EQ(scanner.areaWidth, c.width);
        EXPECT_EQ(scanner.outputWidth, c.width);
        EXPECT_EQ(scanner.areaHeight, 77);
        EXPECT_EQ(scanner.outputHeight, 77);
        EXPECT_EQ(scanner.areaLeft, 5);
        EXPECT_EQ(scanner.areaTop, 6);
        EXPECT_EQ(scanner.outputLayout, c.layout);
        EXPECT_EQ(scanner.totalLines, 77u);
        EXPECT_EQ(scanner.linesDelivered, 0u);
        EXPECT_EQ(scanner.progressCallback, &Progress);
        EXPECT_EQ(scanner.abortRequested, 0);
        EXPECT_EQ(scanner.startOnAcquire, 1);
    }
}

TEST_F(GeometryTest, InitiateAcquireWithoutAValidPixelType) {
    ctx.pixelType = 12;
    ctx.imageWidth = 100;
    ctx.imageHeight = 10;
    AcquireSetup setup{};
    scanner.lastError = 0;
    scanner.InitiateAcquire(0, nullptr, &setup);
    EXPECT_EQ(setup.status, 2);
    EXPECT_EQ(scanner.lastError, 0);
    EXPECT_EQ(setup.lineCount, 10);
    EXPECT_EQ(scanner.startOnAcquire, 1);

    // An earlier valid type stays in force.
    scanner.SetPixelType(2);
    scanner.InitiateAcquire(0, nullptr, &setup);
    EXPECT_EQ(setup.status, 1);
    EXPECT_EQ(setup.bytesPerLine, 100);
}

TEST_F(GeometryTest, InitiateAcquireReplacesSetImageSize) {
    ctx.resolutionX = ctx.resolutionY = 300;
    ASSERT_EQ(scanner.SetImageSize(850, 1100, 10, 10), 1);
    ctx.pixelType = 2;
    ctx.imageWidth = 40000; // no limits apply here
    ctx.imageHeight = 70000;
    ctx.imageLeft = -3;
    ctx.imageTop = 0;
    AcquireSetup setup{};
    scanner.InitiateAcquire(1, nullptr, &setup);
    EXPECT_EQ(scanner.areaWidth, 40000);
    EXPECT_EQ(scanner.areaHeight, 70000);
    EXPECT_EQ(scanner.areaLeft, -3);
    EXPECT_EQ(setup.status, 1);
}

} // namespace

namespace {

// Before the first open there is no DeviceContext: every operation gives its
// failure value, sends nothing and writes into no caller's record.
TEST_F(GeometryTest, WithoutContextNothingIsTouched) {
    pmscan::g_module.context = nullptr;
    std::array<uint8_t, PM_EXT_STATUS_BUFFER_SIZE> record;
    record.fill(0xCC);
    EXPECT_EQ(scanner.GetExtStatus(record.data()), 0);
    EXPECT_EQ(scanner.GetExtStatusNoE(record.data()), 0);
    EXPECT_EQ(scanner.CheckWarmup(), 0);
    EXPECT_EQ(scanner.GetOptionStatus(record.data(), 1), 1);
    EXPECT_EQ(record[0], 0xCC);
    EXPECT_EQ(record[15], 0xCC);
    EXPECT_EQ(scanner.SetImageSize(850, 1100, 0, 0), 0);
    EXPECT_EQ(scanner.areaWidth, 200);
    EXPECT_EQ(scanner.MaximumWidth(300), 0);
    scanner.UpdateSettings();
    scanner.ResetFilmScanner();
    EXPECT_EQ(scanner.Open(), 0);
    AcquireSetup setup{};
    scanner.InitiateAcquire(0, nullptr, &setup);
    EXPECT_EQ(setup.status, 2);
    EXPECT_EQ(scanner.startOnAcquire, 0);
    EXPECT_EQ(dev.transferCount(), 0);
}

} // namespace
