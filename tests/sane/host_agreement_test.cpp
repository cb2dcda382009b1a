// One region, three hosts: the pmscan tool's options, the SANE backend's
// options and the area an eSCL job gives the host library (1/300 inch) all
// come to the same pixel area, the one the table expects.
#include <gtest/gtest.h>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "area_plan.h"
#include "scanner.h"

extern char** environ;

namespace {

// A region in millimetres, as the tool and the SANE backend take it; a
// width or height below 0 runs to the bed's edge.
struct MmArea {
    const char* model;
    int dpi;
    double left, top, width, height;
};

struct AreaCase {
    const char* model;
    int dpi;
    // eSCL's 1/300 inch; the tool and SANE get the equal millimetres. A
    // width or height of -1 runs to the bed's edge.
    int left, top, width, height;
    int pixelsWide, pixelsHigh; // what the scanner delivers
};

// Beds: flatbed 850 x 1169, feeder 850 x 1400, film 150 x 599 hundredths
// (2550 x 3507, 2550 x 4200, 450 x 1797 in 1/300 inch). The widest line at
// each resolution is a whole number of groups of 8.
const AreaCase kCases[] = {
    {"flatbed", 75, 0, 0, -1, -1, 632, 876},      // 637.5 wide, cut to groups of 8
    {"flatbed", 300, 0, 0, -1, -1, 2544, 3507},   // 2550 wide
    {"flatbed", 75, 300, 0, -1, 120, 552, 30},    // from 75 px: 557 left, 552 whole
    {"flatbed", 100, 30, 60, 303, 150, 101, 50},  // odd width inside the bed
    {"flatbed", 150, 36, 60, 708, 471, 354, 236}, // lengths round to the nearest pixel
    {"feeder", 150, 0, 0, -1, 300, 1272, 150},
    {"feeder", 75, 2400, 0, -1, 300, 32, 75}, // the last groups before the edge
    {"film", 600, 60, 150, 300, 300, 600, 600},
    {"film", 300, 0, 0, -1, 300, 448, 300},
    // Not whole hundredths: each length comes to its own pixels (through
    // whole hundredths these were 99 x 99, 2432 x 3408, 600 x 600, 74 x 38).
    {"flatbed", 300, 100, 100, 100, 100, 100, 100},
    {"flatbed", 300, 104, 100, -1, -1, 2440, 3407}, // from 104 px: 2440 left
    {"film", 600, 61, 151, 301, 299, 602, 598},
    // 74.5 x 38.5: halves go up, also from SANE's fixed point, a hair short.
    {"flatbed", 75, 10, 20, 298, 154, 75, 39},
};

MmArea MmOf(const AreaCase& c) {
    auto mm = [](int v) { return v < 0 ? -1.0 : v * 25.4 / 300; };
    return {c.model, c.dpi, mm(c.left), mm(c.top), mm(c.width), mm(c.height)};
}

// Millimetres that are neither whole 1/300 inch nor whole hundredths, for
// the two hosts that take them: A4 is 2480.3 pixels wide at 300 dpi, 10 mm
// at 600 dpi 236.2 (through whole hundredths 2481 and 234, and 2528 x 90 for
// the last row).
struct MmCase {
    MmArea area;
    int pixelsWide, pixelsHigh;
};
const MmCase kMmCases[] = {
    {{"flatbed", 300, 0, 0, 210, 297}, 2480, 3507}, // 297 mm ends at the bed's last line
    {{"flatbed", 600, 10, 10, 10, 10}, 236, 236},
    {{"feeder", 300, 0.7, 0, -1, 7.7}, 2536, 91}, // from 8.3 px (9 through hundredths)
};

std::string Mm(double mm) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", mm);
    return text;
}

pmdriver::Bed BedOf(const char* model) {
    pmdriver::Scanner scanner;
    std::string error;
    EXPECT_EQ(scanner.Open(std::string("sim:") + model, {}, &error), PMHOST_OK) << error;
    EXPECT_TRUE(scanner.open());
    return scanner.open() ? pmdriver::BedOf(scanner.context()) : pmdriver::Bed{};
}

// The tool's image of the case: width and height from its PGM header.
bool ToolArea(const MmArea& c, int* width, int* height, std::string* log) {
    char dir[] = "/tmp/pmscan-agree-XXXXXX";
    if (!mkdtemp(dir))
        return false;
    const std::string out = std::string(dir) + "/area.pgm";
    std::vector<std::string> args = {PMSCAN_TOOL_PATH,
                                     "scan",
                                     "-d",
                                     std::string("sim:") + c.model,
                                     "--mode",
                                     "gray",
                                     "-r",
                                     std::to_string(c.dpi),
                                     "-l",
                                     Mm(c.left),
                                     "-t",
                                     Mm(c.top),
                                     "-o",
                                     out};
    if (c.width >= 0)
        args.insert(args.end(), {"-x", Mm(c.width)});
    if (c.height >= 0)
        args.insert(args.end(), {"-y", Mm(c.height)});
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid)
        return false;
    // The header's fields, past its comment lines.
    std::ifstream in(out, std::ios::binary);
    std::vector<std::string> fields;
    for (std::string line; fields.size() < 3 && std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        for (std::string w; words >> w;)
            fields.push_back(w);
    }
    const bool read =
        WIFEXITED(status) && WEXITSTATUS(status) == 0 && fields.size() >= 3 && fields[0] == "P5";
    if (read) {
        *width = std::atoi(fields[1].c_str());
        *height = std::atoi(fields[2].c_str());
    }
    for (const std::string& a : args)
        *log += a + " ";
    std::remove(out.c_str());
    rmdir(dir);
    return read;
}

class HostsAgree : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SANE_CONFIG_DIR", PMSCAN_SANE_TEST_CONFIG, 1);
        setenv("LD_LIBRARY_PATH", PMSCAN_SANE_LIBRARY_PATH, 1);
        SANE_Int version = 0;
        ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
    }
    void TearDown() override { sane_exit(); }

    SANE_Int Find(SANE_Handle h, const char* name) {
        for (SANE_Int i = 1;; ++i) {
            const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
            if (!d)
                return -1;
            if (d->name && std::strcmp(d->name, name) == 0)
                return i;
        }
    }
    void Set(SANE_Handle h, const char* name, SANE_Word value) {
        ASSERT_EQ(sane_control_option(h, Find(h, name), SANE_ACTION_SET_VALUE, &value, nullptr),
                  SANE_STATUS_GOOD)
            << name;
    }

    // The tool's image and the backend's parameters for the area.
    void ExpectMmHosts(const MmArea& area, int wide, int high) {
        int toolWidth = 0, toolHeight = 0;
        std::string command;
        ASSERT_TRUE(ToolArea(area, &toolWidth, &toolHeight, &command)) << command;
        EXPECT_EQ(toolWidth, wide) << command;
        EXPECT_EQ(toolHeight, high) << command;

        const SANE_Parameters p = SaneArea(area);
        EXPECT_EQ(p.pixels_per_line, wide);
        EXPECT_EQ(p.lines, high);
    }

    // The backend's parameters for the area, set as a frontend sets them.
    SANE_Parameters SaneArea(const MmArea& c) {
        SANE_Parameters p = {};
        SANE_Handle h = nullptr;
        const std::string name = std::string("pmscan:sim:") + c.model;
        EXPECT_EQ(sane_open(name.c_str(), &h), SANE_STATUS_GOOD) << name;
        if (!h)
            return p;
        const std::string mode = SANE_VALUE_SCAN_MODE_GRAY;
        std::vector<char> gray(mode.c_str(), mode.c_str() + mode.size() + 1);
        EXPECT_EQ(sane_control_option(h, Find(h, SANE_NAME_SCAN_MODE), SANE_ACTION_SET_VALUE,
                                      gray.data(), nullptr),
                  SANE_STATUS_GOOD);
        Set(h, SANE_NAME_SCAN_RESOLUTION, c.dpi);
        const SANE_Option_Descriptor* brx =
            sane_get_option_descriptor(h, Find(h, SANE_NAME_SCAN_BR_X));
        const SANE_Option_Descriptor* bry =
            sane_get_option_descriptor(h, Find(h, SANE_NAME_SCAN_BR_Y));
        Set(h, SANE_NAME_SCAN_TL_X, SANE_FIX(c.left));
        Set(h, SANE_NAME_SCAN_TL_Y, SANE_FIX(c.top));
        Set(h, SANE_NAME_SCAN_BR_X,
            c.width < 0 ? brx->constraint.range->max : SANE_FIX(c.left + c.width));
        Set(h, SANE_NAME_SCAN_BR_Y,
            c.height < 0 ? bry->constraint.range->max : SANE_FIX(c.top + c.height));
        EXPECT_EQ(sane_get_parameters(h, &p), SANE_STATUS_GOOD);
        sane_close(h);
        return p;
    }
};

TEST_F(HostsAgree, ToolSaneAndEsclScanTheSamePixels) {
    for (const AreaCase& c : kCases) {
        SCOPED_TRACE(std::string(c.model) + " at " + std::to_string(c.dpi) + " dpi from " +
                     std::to_string(c.left) + ", " + std::to_string(c.top) + " (1/300 in)");
        const pmdriver::Bed bed = BedOf(c.model);
        pmdriver::Region escl;
        escl.unit = pmdriver::LengthUnit::ThreeHundredth;
        escl.left = c.left;
        escl.top = c.top;
        escl.width = c.width < 0 ? 3 * bed.width - c.left : c.width;
        escl.height = c.height < 0 ? 3 * bed.height - c.top : c.height;
        const pmdriver::AreaPlan plan = pmdriver::PlanArea(bed, escl, c.dpi, pmdriver::Fit::Clip);
        ASSERT_TRUE(plan.ok()) << plan.reason;
        EXPECT_EQ(plan.width, c.pixelsWide);
        EXPECT_EQ(plan.height, c.pixelsHigh);
        // The hundredths for PMSetImageSize cover those pixels, on the bed.
        auto covers = [&](int32_t fromH, int32_t sizeH, int32_t from, int32_t size, int32_t bedH) {
            EXPECT_LE(int64_t(fromH) * c.dpi, int64_t(from) * 100);
            EXPECT_GE(int64_t(fromH + sizeH) * c.dpi, int64_t(from + size) * 100);
            EXPECT_LE(fromH + sizeH, bedH);
        };
        covers(plan.leftH, plan.widthH, plan.left, plan.width, bed.width);
        covers(plan.topH, plan.heightH, plan.top, plan.height, bed.height);
        ExpectMmHosts(MmOf(c), c.pixelsWide, c.pixelsHigh);
    }
    for (const MmCase& c : kMmCases) {
        SCOPED_TRACE(std::string(c.area.model) + " at " + std::to_string(c.area.dpi) +
                     " dpi from " + Mm(c.area.left) + ", " + Mm(c.area.top) + " mm");
        ExpectMmHosts(c.area, c.pixelsWide, c.pixelsHigh);
    }
}

} // namespace
