// The records shared with the driver keep their byte offsets on every build.
#include <cstddef>

#include "pmscan/pmscan.h"

// Turns layout drift into a compile error and adds nothing at run time. DeviceContext is checked
// field by field and then by total size, the acquire records by fixed offsets, and the interface
// tables by slot. A failed PM_AT check reports the field's name through #field.
#define PM_AT(field, offset) static_assert(offsetof(DeviceContext, field) == offset, #field)
PM_AT(commandLevel, 0x000);
PM_AT(commandLevelText, 0x004);
PM_AT(identMark, 0x018);
PM_AT(maxWidth, 0x024);
PM_AT(maxHeight, 0x028);
PM_AT(levelTier, 0x058);
PM_AT(resolutionListPrefix, 0x05C);
PM_AT(resolutions, 0x060);
PM_AT(resolutionCount, 0x0E0);
PM_AT(pixelType, 0x0FC);
PM_AT(startDelayFactor, 0x110);
PM_AT(resolutionX, 0x118);
PM_AT(resolutionY, 0x11C);
PM_AT(monoInvert, 0x144);
PM_AT(gamma, 0x166);
PM_AT(widthPadMode, 0x16C);
PM_AT(scanSource, 0x17C);
PM_AT(userGammaTables, 0x188);
PM_AT(surplusAtStart, 0x19C);
PM_AT(previewMode, 0x1A8);
PM_AT(forceMonochrome, 0x1B4);
// The three tables start 0x100 apart (0x1CC, 0x2CC, 0x3CC), which leaves 256 bytes for each, in
// the order blue, green, red.
PM_AT(gammaTableBlue, 0x1CC);
PM_AT(gammaTableGreen, 0x2CC);
PM_AT(gammaTableRed, 0x3CC);
PM_AT(tSetting, 0x6AC);
PM_AT(gammaTableMode, 0x6B0);
PM_AT(meanRequest, 0x6BC);
PM_AT(repaintWindow, 0x6CC);
PM_AT(imageWidth, 0x724);
PM_AT(imageHeight, 0x728);
PM_AT(imageLeft, 0x72C);
PM_AT(imageTop, 0x730);
PM_AT(deviceInterface, 0x76C);
PM_AT(maxResolutionX, 0x77C);
PM_AT(maxResolutionY, 0x780);
PM_AT(minResolutionX, 0x784);
PM_AT(minResolutionY, 0x788);
PM_AT(nominalResolutionX, 0x78C);
PM_AT(nominalResolutionY, 0x790);
#undef PM_AT
// Catches growth or shrinkage behind nominalResolutionY, which no offset check above would notice.
static_assert(sizeof(DeviceContext) == PM_DEVICE_CONTEXT_SIZE, "DeviceContext size");
// Passes outright with 8-byte pointers; any other build needs repaintWindow to take exactly 4
// bytes.
static_assert(sizeof(void*) == 8 || sizeof(DeviceContext::repaintWindow) == 4, "32-bit pointers");

static_assert(offsetof(AcquireSetup, status) == 0);
static_assert(offsetof(AcquireSetup, bytesPerLine) == 8);
static_assert(offsetof(AcquireSetup, pixelsPerLine) == 16);
static_assert(offsetof(AcquireSetup, lineCount) == 20);
static_assert(offsetof(AcquireResult, status) == 0);
static_assert(offsetof(AcquireResult, endOfImage) == 8);
static_assert(offsetof(AcquireResult, linesInCall) == 12);
// Slots count from zero and scale with the pointer size: slot 12 is byte 48 with 4-byte pointers,
// 96 with 8-byte ones.
static_assert(offsetof(PMDeviceVtbl, RawReadData) == 12 * sizeof(void*), "slot 12");
static_assert(offsetof(PMDeviceVtbl, RawWriteData) == 13 * sizeof(void*), "slot 13");
static_assert(offsetof(PMLogVtbl, Release) == 2 * sizeof(void*), "slot 2");
static_assert(offsetof(PMLogVtbl, InitializeLog) == 3 * sizeof(void*), "slot 3");
static_assert(offsetof(PMLogVtbl, Log) == 5 * sizeof(void*), "slot 5");
