// End-to-end scans through the public C interface against the simulator, and
// the expected images built straight from the chart.
//
// The expected side never calls library code: it derives what the scanner is
// asked for (bits, colour mode, line averaging) from the pixel type and the
// model, samples the chart as the scanner does, and packs the output format
// the public header describes.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "pmscan/pmscan.h"

namespace e2e {

// One scan: model, output format and area (pixels and lines at `res`).
struct ScanCase {
    std::string config = "flatbed";
    int pixelType = PM_PIXEL_TRUECOLOR;
    int layout = 1;
    int res = 300;
    int left = 205, top = 330, width = 181, height = 160;
    bool preview = false;
    bool monoInvert = false;
    int meanRequest = 1;
    bool correction = true;   // "Color Correction Flag" left at its default
    bool lineColour = false;  // "bColorByte" 0: TrueColor line by line (0x12)
    int page = 0;             // feeder page number the chart carries (0: none, -1: blank)
    bool gammaInvert = false; // download inverting gamma tables (255 - v)
    int scannedWidth = 0;     // > 0: the glass ends there, the rest repeats the last pixel
    uint32_t linesPerCall = 7;
};

// Short description for test output.
std::string Describe(const ScanCase& c);
inline void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << Describe(c);
}

// What a scan delivered, lines top-down.
struct ScanOutcome {
    bool opened = false;
    AcquireSetup setup{};
    bool completed = false;     // every call reported status 1 and the end came
    int32_t error = 0;          // PMGetScanError after the scan
    std::vector<uint8_t> image; // setup.bytesPerLine per line
    uint32_t sleeps = 0;
};

// Expected output lines (top-down) and how many leading bytes of each line
// carry image data, plus a mask for the last of them (bits beyond the width
// in packed formats carry whatever the scanner sent there).
struct Expected {
    uint32_t stride = 0;
    uint32_t dataBytes = 0;
    uint8_t lastMask = 0xFF;
    uint32_t bitsPerPixel = 0;
    std::vector<uint8_t> image; // stride bytes per line
};

// The scanner's line distance as this test suite knows the models.
struct ModelFacts {
    int lineDistanceResolution = -1;
    int lineDistance = 0;
};
ModelFacts FactsFor(const std::string& config);

Expected BuildExpected(const ScanCase& c);

// Writes the settings file for the case into a fresh directory and points
// PMSCAN_WINDOWS_DIR at it.
void PrepareSettings(const ScanCase& c);

// One open scanner: several scans (feeder pages, abort and retry) in a row.
class Session {
public:
    bool Open(PMDevice* device);
    // Sets up the DeviceContext from the case, then PMInitAcquire and
    // PMAcquireImage until the image ends or a call fails.
    ScanOutcome Scan(const ScanCase& c);
    void Close();

    DeviceContext context;
};

// Runs the whole scan on `device` (opens, scans, closes).
ScanOutcome RunScan(PMDevice* device, const ScanCase& c);

// Empty when equal; otherwise the first differing line and pixel.
std::string Compare(const Expected& expected, const ScanOutcome& got);

// Removes the settings directories PrepareSettings made.
void RemoveSettings();

// Sleep hook and quiet platform hooks; call once per process.
void InstallHooks();
uint32_t SleepCount();

} // namespace e2e
