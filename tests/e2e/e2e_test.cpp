// End-to-end scans: the shared library, driven through pmscan.h only, against
// the simulated scanner; every image is compared bit for bit with the chart
// rendered and converted here.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e_support.h"
#include "pmscan/pmscan.h"
#include "pmscan_sim.h"
#include "socket_device.h"

extern char** environ;

namespace {

using e2e::ScanCase;

class SimDevice {
public:
    explicit SimDevice(const std::string& config) {
        char error[256] = "";
        sim_ = pmsim_create(config.c_str(), error, sizeof error);
        EXPECT_NE(sim_, nullptr) << error;
    }
    ~SimDevice() { pmsim_destroy(sim_); }
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;
    PMDevice* device() { return pmsim_device(sim_); }
    PMSim* sim() { return sim_; }

private:
    PMSim* sim_ = nullptr;
};

class E2eEnvironment : public ::testing::Environment {
public:
    void SetUp() override { e2e::InstallHooks(); }
    void TearDown() override { e2e::RemoveSettings(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new E2eEnvironment);

const char* const kTypeNames[9] = {"Mono2",     "Mono16",    "Mono256",    "Color16", "Color256",
                                   "TrueColor", "Color4096", "SuperColor", "Mono4096"};

std::string CaseName(const ScanCase& c) {
    std::string name = c.config.substr(0, c.config.find(','));
    name += std::string("_") + kTypeNames[c.pixelType] + "_layout" + std::to_string(c.layout);
    if (c.preview)
        name += "_preview";
    if (c.monoInvert)
        name += "_inverted";
    if (!c.correction)
        name += "_uncorrected";
    if (c.lineColour)
        name += "_lines";
    if (c.gammaInvert)
        name += "_gamma";
    if (c.scannedWidth)
        name += "_narrowed";
    if (c.meanRequest != 1)
        name += "_mean" + std::to_string(c.meanRequest) + "_" + std::to_string(c.res) + "dpi";
    return name;
}

void ExpectScanMatches(PMDevice* device, const ScanCase& c) {
    const e2e::Expected expected = e2e::BuildExpected(c);
    const e2e::ScanOutcome got = e2e::RunScan(device, c);
    const std::string diff = e2e::Compare(expected, got);
    EXPECT_EQ(diff, "") << CaseName(c);
}

// ---------------------------------------------------------------------------
// Every pixel type, both layouts, without and with a colour line distance,
// final and preview; the area has an odd width and a left offset, and its
// top moves through the chart's bands from case to case.

std::vector<ScanCase> ImageCases() {
    static const int kTops[] = {60, 330, 450, 760, 900, 1000};
    std::vector<ScanCase> cases;
    int serial = 0;
    for (const char* config : {"flatbed", "film"}) {
        for (int pt = 0; pt < 9; ++pt) {
            for (int layout : {0, 1}) {
                for (bool preview : {false, true}) {
                    ScanCase c;
                    c.config = config;
                    c.pixelType = pt;
                    c.layout = layout;
                    c.preview = preview;
                    c.top = kTops[serial++ % 6];
                    cases.push_back(c);
                }
            }
        }
        for (int layout : {0, 1}) {
            ScanCase c;
            c.config = config;
            c.pixelType = PM_PIXEL_MONO2;
            c.layout = layout;
            c.monoInvert = true;
            c.top = 700;
            cases.push_back(c);
            for (bool lineColour : {false, true}) {
                for (bool correction : {true, false}) {
                    if (!lineColour && correction)
                        continue; // already among the cases above
                    ScanCase t;
                    t.config = config;
                    t.layout = layout;
                    t.lineColour = lineColour;
                    t.correction = correction;
                    t.top = kTops[serial++ % 6];
                    cases.push_back(t);
                }
            }
        }
    }
    // Downloaded gamma tables, every depth they apply to.
    for (int pt : {PM_PIXEL_MONO2, PM_PIXEL_MONO16, PM_PIXEL_MONO256, PM_PIXEL_COLOR16,
                   PM_PIXEL_COLOR256, PM_PIXEL_TRUECOLOR, PM_PIXEL_COLOR4096}) {
        for (const char* config : {"flatbed", "film"}) {
            ScanCase c;
            c.config = config;
            c.pixelType = pt;
            c.gammaInvert = true;
            c.top = kTops[serial++ % 6];
            cases.push_back(c);
        }
    }
    // An area that runs past the right edge of the glass (2544 pixels at
    // 300 dpi): the scanner covers 144 of the 181 pixels, the rest repeat
    // the last one.
    for (int pt : {PM_PIXEL_MONO256, PM_PIXEL_COLOR256, PM_PIXEL_TRUECOLOR, PM_PIXEL_COLOR4096,
                   PM_PIXEL_SUPERCOLOR, PM_PIXEL_MONO4096}) {
        for (int layout : {0, 1}) {
            ScanCase c;
            c.pixelType = pt;
            c.layout = layout;
            c.left = 2400;
            c.scannedWidth = 144;
            c.top = kTops[serial++ % 6];
            cases.push_back(c);
        }
    }
    return cases;
}

class ImageTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ImageTest, DeliversTheChart) {
    SimDevice sim(GetParam().config);
    ExpectScanMatches(sim.device(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(AllFormats, ImageTest, ::testing::ValuesIn(ImageCases()),
                         [](const ::testing::TestParamInfo<ScanCase>& info) {
                             return CaseName(info.param);
                         });

// ---------------------------------------------------------------------------
// Line averaging at class 9: the delivered image has the requested
// resolution and area, each line the rounded mean of meanNum scanner lines.

std::vector<ScanCase> MeanCases() {
    struct Point {
        int res, mean, left, top, width;
    };
    // 300 dpi asks 2 (averaged 2); 150 dpi asks 3 (3); 600 dpi asks 3, which
    // becomes 2 at twice the line-distance resolution.
    static const Point kPoints[] = {
        {300, 2, 205, 330, 181}, {150, 3, 101, 170, 93}, {600, 3, 411, 660, 363}};
    std::vector<ScanCase> cases;
    for (const Point& p : kPoints) {
        for (int pt : {PM_PIXEL_MONO256, PM_PIXEL_TRUECOLOR, PM_PIXEL_SUPERCOLOR}) {
            for (bool lineColour : {false, true}) {
                if (lineColour && pt != PM_PIXEL_TRUECOLOR)
                    continue;
                ScanCase c;
                c.config = "film";
                c.pixelType = pt;
                c.res = p.res;
                c.meanRequest = p.mean;
                c.left = p.left;
                c.top = p.top;
                c.width = p.width;
                c.height = 90;
                c.lineColour = lineColour;
                cases.push_back(c);
            }
        }
    }
    return cases;
}

class MeanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(MeanTest, GivesTheRequestedResolutionAndArea) {
    SimDevice sim(GetParam().config);
    ExpectScanMatches(sim.device(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Class9, MeanTest, ::testing::ValuesIn(MeanCases()),
                         [](const ::testing::TestParamInfo<ScanCase>& info) {
                             return CaseName(info.param);
                         });

// The flatbed's colour rows are not apart: its 24-bit colour is not
// realigned and so not colour-corrected, like its 48-bit colour. Both show
// the same colours, within the rounding of 16 bits to 8, with the settings
// file at its defaults.
TEST(ColourDepths, TheFlatbeds24And48BitColourAgree) {
    ScanCase c;
    e2e::PrepareSettings(c);
    SimDevice a("flatbed"), b("flatbed");
    const e2e::ScanOutcome eight = e2e::RunScan(a.device(), c);
    c.pixelType = PM_PIXEL_SUPERCOLOR;
    const e2e::ScanOutcome sixteen = e2e::RunScan(b.device(), c);
    ASSERT_TRUE(eight.completed && sixteen.completed);
    const size_t stride8 = size_t(eight.setup.bytesPerLine);
    const size_t stride16 = size_t(sixteen.setup.bytesPerLine);
    // At layout 1 the 24-bit pixel is red, green, blue and the 48-bit one
    // blue, green, red.
    int worst = 0;
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            for (int channel = 0; channel < 3; ++channel) {
                const int v8 = eight.image[size_t(y) * stride8 + size_t(3 * x + channel)];
                const uint8_t* p =
                    &sixteen.image[size_t(y) * stride16 + 2 * size_t(3 * x + 2 - channel)];
                worst = std::max(worst, std::abs(v8 * 257 - (p[0] | (p[1] << 8))));
            }
        }
    }
    EXPECT_LE(worst, 257) << "largest difference in 16-bit units";
}

// ---------------------------------------------------------------------------
// Scans in sequence on one open scanner.

TEST(ScanSequence, AbortMidScanThenANewScanSucceeds) {
    for (const char* config : {"flatbed,blocklines=6", "film,blocklines=6"}) {
        SCOPED_TRACE(config);
        SimDevice sim(config);
        e2e::Session session;
        ASSERT_TRUE(session.Open(sim.device()));
        ScanCase c;
        c.config = config;
        c.height = 120;

        e2e::PrepareSettings(c);
        DeviceContext& ctx = session.context;
        ctx.pixelType = c.pixelType;
        ctx.resolutionX = ctx.resolutionY = c.res;
        ctx.imageLeft = c.left;
        ctx.imageTop = c.top;
        ctx.imageWidth = c.width;
        ctx.imageHeight = c.height;
        AcquireSetup setup{};
        PMInitAcquire(c.layout, nullptr, &setup);
        ASSERT_EQ(setup.status, 1);
        std::vector<uint8_t> buffer(size_t(setup.bytesPerLine) * 10);
        AcquireResult r{};
        PMAcquireImage(buffer.data(), uint32_t(buffer.size()), &r);
        ASSERT_EQ(r.status, 1);
        EXPECT_EQ(r.linesInCall, 10);
        EXPECT_EQ(r.endOfImage, 0);
        PMAbortScan();
        // The scanner got its cancel and answered it: nothing is left over.
        EXPECT_EQ(pmsim_pending(sim.sim()), 0u);

        const e2e::ScanOutcome again = session.Scan(c);
        EXPECT_EQ(e2e::Compare(e2e::BuildExpected(c), again), "");
        session.Close();
    }
}

TEST(ScanSequence, WarmUpReportsError17ThenALaterTrySucceeds) {
    // Level 7 and class 9 check readiness before the start; both also answer
    // the first start with a not-ready header, which the library retries.
    for (const char* config : {"flatbed,warmup=1", "film,warmup=1"}) {
        SCOPED_TRACE(config);
        SimDevice sim(config);
        e2e::Session session;
        ASSERT_TRUE(session.Open(sim.device()));
        ScanCase c;
        c.config = config;
        const e2e::ScanOutcome first = session.Scan(c);
        EXPECT_FALSE(first.completed);
        EXPECT_EQ(first.error, PM_ERROR_WARMING_UP);
        const e2e::ScanOutcome second = session.Scan(c);
        EXPECT_EQ(e2e::Compare(e2e::BuildExpected(c), second), "");
        session.Close();
    }
}

TEST(ScanSequence, FeederScansTwoPagesWithFeedAndEject) {
    SimDevice sim("feeder,pages=2");
    e2e::Session session;
    ASSERT_TRUE(session.Open(sim.device()));
    uint8_t option[PM_OPTION_BUFFER_SIZE];
    int page = 0;
    while (true) {
        std::memset(option, 0, sizeof option);
        ASSERT_EQ(PMGetOptionStatus(option, 1), 0);
        EXPECT_EQ(option[0], 1); // sheet feeder
        if ((option[1] & 0x40) == 0)
            break;
        ASSERT_LT(page, 2) << "the feeder reports more pages than it holds";
        PMFeed(0);
        ++page;
        ScanCase c;
        c.config = "feeder";
        c.pixelType = PM_PIXEL_MONO256;
        c.left = 0;
        c.top = 0;
        c.width = 300;
        c.height = 80;
        c.page = page; // the chart's page marks tell the pages apart
        const e2e::ScanOutcome got = session.Scan(c);
        EXPECT_EQ(e2e::Compare(e2e::BuildExpected(c), got), "") << "page " << page;
        PMEject(0);
    }
    EXPECT_EQ(page, 2);
    // Nothing loaded now: a scan gives an empty white page.
    ScanCase blank;
    blank.config = "feeder";
    blank.pixelType = PM_PIXEL_MONO256;
    blank.page = -1;
    EXPECT_EQ(e2e::Compare(e2e::BuildExpected(blank), session.Scan(blank)), "");
    session.Close();
}

TEST(ScanSequence, OnlyTheOldScannerAndClass9WaitAfterTheStart) {
    struct Case {
        const char* config;
        bool waits;
    };
    for (const Case& k : {Case{"classic", true}, Case{"film", true}, Case{"flatbed", false},
                          Case{"feeder", false}}) {
        SCOPED_TRACE(k.config);
        ScanCase c;
        c.config = k.config;
        c.pixelType = PM_PIXEL_COLOR256;
        c.layout = 0;
        SimDevice sim(c.config);
        const e2e::ScanOutcome got = e2e::RunScan(sim.device(), c);
        c.page = std::string(k.config) == "feeder" ? -1 : 0; // no page fed: blank
        EXPECT_EQ(e2e::Compare(e2e::BuildExpected(c), got), "");
        EXPECT_EQ(got.sleeps > 0, k.waits) << got.sleeps;
    }
}

TEST(ScanSequence, TransferFailureAfterAStallIsReported) {
    SimDevice sim("flatbed,stall=2,blocklines=8");
    ScanCase c;
    c.height = 100;
    const e2e::ScanOutcome got = e2e::RunScan(sim.device(), c);
    EXPECT_FALSE(got.completed);
    EXPECT_EQ(got.error, PM_ERROR_TRANSFER);
}

TEST(ScanSequence, AFlatbedOpenedAfterAFilmScannerHasNoLineDistance) {
    // One process, two scanners in turn (a driver that reopens another
    // device): what the film scanner reported must not shape the flatbed's
    // colour lines.
    ScanCase film;
    film.config = "film";
    SimDevice first(film.config);
    ASSERT_EQ(e2e::Compare(e2e::BuildExpected(film), e2e::RunScan(first.device(), film)), "");
    for (bool lineColour : {false, true}) {
        ScanCase flat;
        flat.lineColour = lineColour;
        SimDevice second(flat.config);
        EXPECT_EQ(e2e::Compare(e2e::BuildExpected(flat), e2e::RunScan(second.device(), flat)), "")
            << CaseName(flat);
    }
}

// ---------------------------------------------------------------------------
// The same scanner served by pmscan-sim over a Unix socket.

class ServedSim {
public:
    // Starts pmscan-sim on a Unix socket in a fresh directory, or on
    // loopback TCP with a port the system picks.
    ServedSim(const std::string& config, bool tcp) {
        char dir[] = "/tmp/pmscan-sock-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return;
        dir_ = dir;
        path_ = dir_ + "/sim.sock";
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = PMSCAN_SIM_PROGRAM;
        std::vector<std::string> args = {program};
        if (tcp)
            args.insert(args.end(), {"--tcp", "127.0.0.1:0"});
        else
            args.insert(args.end(), {"--unix", path_});
        args.insert(args.end(), {"--once", config});
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        // The server says where it listens once it does: read that line.
        std::string line;
        char ch;
        while (pid_ > 0 && read(out[0], &ch, 1) == 1 && ch != '\n')
            line += ch;
        close(out[0]);
        const std::string prefix = "listening on ";
        if (line.rfind(prefix, 0) == 0)
            address_ = line.substr(prefix.size());
    }
    ~ServedSim() {
        if (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGTERM);
                waitpid(pid_, &status, 0);
            }
        }
        unlink(path_.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    ServedSim(const ServedSim&) = delete;
    ServedSim& operator=(const ServedSim&) = delete;
    // Waits for the server to end (it serves one client with --once).
    int Wait() {
        int status = -1;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
            pid_ = -1;
        return status;
    }
    // The address the server announced, as a client gives it.
    const std::string& address() const { return address_; }
    std::string unixAddress() const { return "unix:" + path_; }

private:
    std::string dir_, path_, address_;
    pid_t pid_ = -1;
};

TEST(SocketTransport, ScansTheSameImageAsTheInProcessDevice) {
    ScanCase c;
    c.config = "film";
    c.pixelType = PM_PIXEL_TRUECOLOR;
    c.layout = 0;

    SimDevice local(c.config);
    const e2e::ScanOutcome direct = e2e::RunScan(local.device(), c);
    ASSERT_EQ(e2e::Compare(e2e::BuildExpected(c), direct), "");

    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "unix");
        ServedSim server(c.config, tcp);
        if (tcp)
            ASSERT_EQ(server.address().rfind("tcp:127.0.0.1:", 0), 0u) << server.address();
        else
            ASSERT_EQ(server.address(), server.unixAddress());
        char error[256] = "";
        PMSocketDevice* remote = pmsock_connect(server.address().c_str(), error, sizeof error);
        ASSERT_NE(remote, nullptr) << error;
        const e2e::ScanOutcome served = e2e::RunScan(pmsock_device(remote), c);
        EXPECT_TRUE(pmsock_connected(remote));
        pmsock_close(remote);
        EXPECT_TRUE(served.image == direct.image) << e2e::Compare(e2e::BuildExpected(c), served);
        // The client left: the server ends cleanly.
        const int status = server.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

} // namespace
