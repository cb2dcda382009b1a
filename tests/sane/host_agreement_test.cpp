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

struct AreaCase {
    const char* model;
    int dpi;
    // Hundredths of an inch, exact in millimetres (0.254 mm each); a width
    // or height of -1 runs to the bed's edge.
    int left, top, width, height;
    int pixelsWide, pixelsHigh; // what the scanner delivers
};

// Beds: flatbed 850 x 1169, feeder 850 x 1400, film 150 x 599 hundredths.
// The widest line at each resolution is a whole number of groups of 8.
const AreaCase kCases[] = {
    {"flatbed", 75, 0, 0, -1, -1, 632, 876},      // 637.5 wide, cut to groups of 8
    {"flatbed", 300, 0, 0, -1, -1, 2544, 3507},   // 2550 wide
    {"flatbed", 75, 100, 0, -1, 40, 552, 30},     // from 75 px: 557 left, 552 whole
    {"flatbed", 100, 10, 20, 101, 50, 101, 50},   // odd width inside the bed
    {"flatbed", 150, 12, 20, 236, 157, 354, 236}, // lengths round to the nearest pixel
    {"feeder", 150, 0, 0, -1, 100, 1272, 150},
    {"feeder", 75, 800, 0, -1, 100, 32, 75}, // the last groups before the edge
    {"film", 600, 20, 50, 100, 100, 600, 600},
    {"film", 300, 0, 0, -1, 100, 448, 300},
};

std::string Mm(int hundredths) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", hundredths * 0.254);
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
bool ToolArea(const AreaCase& c, int* width, int* height, std::string* log) {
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

    // The backend's parameters for the case, set as a frontend sets them.
    SANE_Parameters SaneArea(const AreaCase& c) {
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
        Set(h, SANE_NAME_SCAN_TL_X, SANE_FIX(c.left * 0.254));
        Set(h, SANE_NAME_SCAN_TL_Y, SANE_FIX(c.top * 0.254));
        Set(h, SANE_NAME_SCAN_BR_X,
            c.width < 0 ? brx->constraint.range->max : SANE_FIX((c.left + c.width) * 0.254));
        Set(h, SANE_NAME_SCAN_BR_Y,
            c.height < 0 ? bry->constraint.range->max : SANE_FIX((c.top + c.height) * 0.254));
        EXPECT_EQ(sane_get_parameters(h, &p), SANE_STATUS_GOOD);
        sane_close(h);
        return p;
    }
};

TEST_F(HostsAgree, ToolSaneAndEsclScanTheSamePixels) {
    for (const AreaCase& c : kCases) {
        SCOPED_TRACE(std::string(c.model) + " at " + std::to_string(c.dpi) + " dpi from " +
                     std::to_string(c.left) + ", " + std::to_string(c.top));
        // eSCL's 1/300 inch: three to the hundredth.
        const pmdriver::Bed bed = BedOf(c.model);
        pmdriver::Region escl;
        escl.unit = pmdriver::LengthUnit::ThreeHundredth;
        escl.left = 3 * c.left;
        escl.top = 3 * c.top;
        escl.width = 3 * (c.width < 0 ? bed.width - c.left : c.width);
        escl.height = 3 * (c.height < 0 ? bed.height - c.top : c.height);
        const pmdriver::AreaPlan plan = pmdriver::PlanArea(bed, escl, c.dpi, pmdriver::Fit::Clip);
        ASSERT_TRUE(plan.ok()) << plan.reason;
        EXPECT_EQ(plan.width, c.pixelsWide);
        EXPECT_EQ(plan.height, c.pixelsHigh);

        int toolWidth = 0, toolHeight = 0;
        std::string command;
        ASSERT_TRUE(ToolArea(c, &toolWidth, &toolHeight, &command)) << command;
        EXPECT_EQ(toolWidth, c.pixelsWide) << command;
        EXPECT_EQ(toolHeight, c.pixelsHigh) << command;

        const SANE_Parameters p = SaneArea(c);
        EXPECT_EQ(p.pixels_per_line, c.pixelsWide);
        EXPECT_EQ(p.lines, c.pixelsHigh);
    }
}

} // namespace
