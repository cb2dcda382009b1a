// The pmscan tool through the real libusb-1.0 and the unmodified USB
// transport, against the emulated scanner of usb_scanner_bed.h: identity,
// status and every pixel type on each model byte for byte equal to the
// in-process simulator; unplug, stall, silence, a bound kernel driver and a
// claim by another program; and devices the user did not name, never opened.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "usb_scanner_bed.h"

namespace {

using usbtest::Counts;
using usbtest::Faults;
using usbtest::UsbScannerBed;

constexpr const char* kUri = "usb:1234:5678";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

struct ToolRun {
    int status = -1;
    std::string out, err;
};

class UsbTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/pmscan-usb-test-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        Name("usb 1234:5678\n");
        bed_ = std::make_unique<UsbScannerBed>("flatbed");
        ASSERT_TRUE(bed_->ok());
    }
    void TearDown() override {
        bed_.reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // The pmscan.conf the tool reads (through SANE_CONFIG_DIR).
    void Name(const std::string& text) { std::ofstream(dir_ + "/pmscan.conf") << text; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Runs `program` with `args` (single-quoted for the shell) and a bounded
    // time; the emulation reaches it through the inherited environment.
    ToolRun Exec(const std::string& program, const std::vector<std::string>& args,
                 const std::string& env = "") {
        return Finish(std::system(Command(program, args, env).c_str()));
    }
    // The same, started in the background: the pid of `timeout`, which
    // passes an interrupt on to the program.
    pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
                const std::string& env = "") {
        const std::string command = "exec " + Command(program, args, env);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
    ToolRun Wait(pid_t pid) {
        int rc = -1;
        while (::waitpid(pid, &rc, 0) < 0 && errno == EINTR) {
        }
        return Finish(rc);
    }
    std::string Command(const std::string& program, const std::vector<std::string>& args,
                        const std::string& env) {
        if (!std::getenv("UMOCKDEV_DIR") || !std::getenv("LD_PRELOAD"))
            ADD_FAILURE() << "not in the testbed: run under umockdev-wrapper";
        std::string command = "env -u PMSCAN_DEVICE -u PMSCAN_TIMEOUT SANE_CONFIG_DIR='" + dir_ +
                              "' " + env + " timeout -s KILL 60 '" + program + "'";
        for (const std::string& a : args)
            command += " '" + a + "'";
        return command + " >'" + Path("out") + "' 2>'" + Path("err") + "' </dev/null";
    }
    ToolRun Finish(int rc) {
        ToolRun run;
        run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        run.out = ReadFile(Path("out"));
        run.err = ReadFile(Path("err"));
        return run;
    }
    ToolRun Tool(const std::vector<std::string>& args, const std::string& env = "") {
        return Exec(PMSCAN_TOOL_PATH, args, env);
    }

    std::string dir_;
    std::unique_ptr<UsbScannerBed> bed_;
};

// --- listing and the devices the user named ------------------------------------

TEST_F(UsbTest, ANamedScannerIsListedWithItsNames) {
    ToolRun run = Tool({"-L"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("usb:1234:5678          USB scanner, bus 1 device 2: Test Maker "
                           "Emulated Scanner"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("not configured"), std::string::npos) << run.out;
}

TEST_F(UsbTest, AnUnnamedDeviceIsListedApartAndNeverOpened) {
    for (const char* config : {"", "usb\n", "usb 1234:9999\n# usb 1234:5678\n"}) {
        Name(config);
        bed_->Reset("flatbed");
        ToolRun list = Tool({"-L"});
        EXPECT_EQ(list.status, 0) << list.err;
        std::size_t section = list.out.find("Not configured");
        ASSERT_NE(section, std::string::npos) << list.out;
        EXPECT_NE(list.out.find("usb:1234:5678", section), std::string::npos) << list.out;
        EXPECT_NE(list.out.find("add the line: usb 1234:5678", section), std::string::npos)
            << list.out;
        EXPECT_LT(list.out.find("sim:flatbed"), section) << "the usable devices come first";

        // The tool's default device: none, and the device is not touched.
        ToolRun info = Tool({"info"});
        EXPECT_EQ(info.status, 2) << config;
        EXPECT_NE(info.err.find("no scanner found"), std::string::npos) << info.err;
        ToolRun open = Tool({"info", "-d", "usb:"});
        EXPECT_EQ(open.status, 2) << config;
        EXPECT_NE(open.err.find("pmscan.conf"), std::string::npos) << open.err;
        EXPECT_EQ(bed_->counts().opens, 0) << "an unnamed device was opened; config: " << config;

        // Named on the command line by the person at the keyboard, it opens.
        ToolRun named = Tool({"info", "-d", kUri});
        EXPECT_EQ(named.status, 0) << named.err;
    }
}

TEST_F(UsbTest, TheDefaultDeviceIsTheNamedScanner) {
    ToolRun info = Tool({"info"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("command level:   B7"), std::string::npos) << info.out;
    EXPECT_EQ(bed_->counts().claims, 1);
}

// --- the same bytes as the in-process simulator ----------------------------------

struct ScanCase {
    const char* model;
    const char* mode;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.model << "/" << c.mode;
}

class UsbScanTest : public UsbTest, public ::testing::WithParamInterface<ScanCase> {};

// info and status say the same (but for the device line), and a scan of an
// area every model has (some hundred kilobytes at most, many packets) writes
// the same file, through USB as in-process.
TEST_P(UsbScanTest, ImagesAndRepliesEqualTheInProcessSimulator) {
    const ScanCase& c = GetParam();
    const std::vector<std::string> area = {"-r",   "150", "-l", "2.54", "-t",
                                           "5.08", "-x",  "30", "-y",   "20"};
    auto both = [&](std::vector<std::string> args, const std::string& file) {
        bed_->Reset(c.model);
        std::vector<std::string> usbArgs = args, simArgs = args;
        usbArgs.insert(usbArgs.end(), {"-d", kUri});
        simArgs.insert(simArgs.end(), {"-d", std::string("sim:") + c.model});
        if (!file.empty()) {
            usbArgs.insert(usbArgs.end(), {"-o", Path("usb-" + file)});
            simArgs.insert(simArgs.end(), {"-o", Path("sim-" + file)});
        }
        ToolRun usb = Tool(usbArgs);
        ToolRun sim = Tool(simArgs);
        EXPECT_EQ(usb.status, sim.status) << usb.err << sim.err;
        EXPECT_EQ(usb.status, 0) << usb.err;
        EXPECT_EQ(usb.err, sim.err);
        if (!file.empty()) {
            std::string image = ReadFile(Path("usb-" + file));
            EXPECT_FALSE(image.empty());
            EXPECT_TRUE(image == ReadFile(Path("sim-" + file))) << file << " differs";
        }
        return std::make_pair(usb.out, sim.out);
    };
    std::vector<std::string> scan = {"scan", "--mode", c.mode, "--format", "pnm"};
    scan.insert(scan.end(), area.begin(), area.end());
    both(scan, std::string(c.mode) + ".pnm");
    if (std::string(c.mode) == "color") {
        auto status = both({"status"}, "");
        EXPECT_EQ(status.first, status.second);
        auto info = both({"info"}, "");
        auto body = [](const std::string& text) { return text.substr(text.find('\n')); };
        EXPECT_EQ(body(info.first), body(info.second));
    }
}

std::vector<ScanCase> AllScans() {
    std::vector<ScanCase> cases;
    for (const char* model : {"flatbed", "film", "feeder"})
        for (const char* mode : {"lineart", "gray4", "gray", "gray16", "color8", "color256",
                                 "color", "color4096", "color48"})
            cases.push_back({model, mode});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Models, UsbScanTest, ::testing::ValuesIn(AllScans()),
                         [](const ::testing::TestParamInfo<ScanCase>& info) {
                             return std::string(info.param.model) + "_" + info.param.mode;
                         });

// --- faults -------------------------------------------------------------------------

const std::vector<std::string> kScan = {"scan", "-d", kUri,  "--mode", "gray", "-r",
                                        "100",  "-x", "100", "-y",     "100"};

std::vector<std::string> ScanTo(const std::string& path) {
    std::vector<std::string> args = kScan;
    args.insert(args.end(), {"-o", path});
    return args;
}

TEST_F(UsbTest, UnpluggedMidScanFailsTheTransferAndLeavesNoFile) {
    Faults faults;
    faults.unplugAfter = 20000;
    bed_->Reset("flatbed", faults);
    ToolRun run = Tool(ScanTo(Path("gone.png")));
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_NE(run.err.find("disconnected"), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(Path("gone.png")));
    EXPECT_GE(bed_->counts().inBytes, 20000);
}

TEST_F(UsbTest, AStalledEndpointIsClearedAndTheScanGoesOn) {
    ToolRun reference = Tool({"scan", "-d", "sim:flatbed", "--mode", "gray", "-r", "100", "-x",
                              "100", "-y", "100", "-o", Path("sim.pnm")});
    ASSERT_EQ(reference.status, 0) << reference.err;
    Faults faults;
    faults.stallAfter = 20000;
    faults.stalls = 1;
    bed_->Reset("flatbed", faults);
    ToolRun run = Tool(ScanTo(Path("usb.pnm")));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(bed_->counts().clearHalts, 1);
    EXPECT_TRUE(ReadFile(Path("usb.pnm")) == ReadFile(Path("sim.pnm")));

    // A stall that a clear halt does not end fails cleanly.
    faults.stalls = 1000;
    bed_->Reset("flatbed", faults);
    run = Tool(ScanTo(Path("stalled.pnm")));
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_NE(run.err.find("stalled"), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(Path("stalled.pnm")));
    EXPECT_EQ(bed_->counts().clearHalts, 1) << "one clear halt per transfer, then it gives up";
}

TEST_F(UsbTest, ADeviceThatAnswersNothingTimesOut) {
    for (int64_t after : {int64_t(0), int64_t(20000)}) {
        Faults faults;
        faults.silentAfter = after;
        bed_->Reset("flatbed", faults);
        std::vector<std::string> args =
            after ? ScanTo(Path("silent.pnm")) : std::vector<std::string>{"info", "-d", kUri};
        ToolRun run = Tool(args, "PMSCAN_TIMEOUT=50");
        EXPECT_EQ(run.status, 6) << run.err;
        EXPECT_NE(run.err.find("timed out"), std::string::npos) << run.err;
        EXPECT_FALSE(Exists(Path("silent.pnm")));
    }
}

TEST_F(UsbTest, AnInterruptEndsAScanTheScannerStoppedAnswering) {
    // The transfer in flight is cancelled when the tool's flag is up, long
    // before its ten-minute timeout (the run is killed, and fails, after one).
    Faults faults;
    faults.silentAfter = 20000;
    bed_->Reset("flatbed", faults);
    std::vector<std::string> args = {"--timeout", "600000"};
    for (const std::string& a : ScanTo(Path("silent.pnm")))
        args.push_back(a);
    pid_t tool = Spawn(PMSCAN_TOOL_PATH, args);
    ASSERT_GT(tool, 0);
    for (int i = 0; i < 3000 && bed_->counts().inBytes < faults.silentAfter; ++i)
        ::usleep(10000);
    EXPECT_GE(bed_->counts().inBytes, faults.silentAfter);
    ::kill(tool, SIGINT);
    ToolRun run = Wait(tool);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_FALSE(Exists(Path("silent.pnm")));
}

// The program a background run started: Spawn's pid is the timeout wrapper's.
pid_t ChildOf(pid_t parent) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream children("/proc/" + std::to_string(parent) + "/task/" +
                               std::to_string(parent) + "/children");
        pid_t child = 0;
        if (children >> child && child > 0)
            return child;
        ::usleep(10000);
    }
    return -1;
}

TEST_F(UsbTest, AScanKilledMidTransferLeavesTheScannerToTheNextRun) {
    // The scanner never learns that its host died: it keeps the block it was
    // sending. The kernel drops the dead program's claim, and the next run's
    // open brings the scanner back into step and scans the whole image.
    ToolRun reference = Tool({"scan", "-d", "sim:flatbed", "--mode", "gray", "-r", "100", "-x",
                              "100", "-y", "100", "-o", Path("sim.pnm")});
    ASSERT_EQ(reference.status, 0) << reference.err;
    bed_->Reset("flatbed,blocklines=8");
    std::vector<std::string> args = ScanTo(Path("killed.pnm"));
    pid_t wrapper = Spawn(PMSCAN_TOOL_PATH, args, "PMSCAN_TIMEOUT=2000");
    ASSERT_GT(wrapper, 0);
    const pid_t tool = ChildOf(wrapper);
    ASSERT_GT(tool, 0);
    for (int i = 0; i < 3000 && bed_->counts().inBytes < 20000; ++i)
        ::usleep(1000);
    ::kill(tool, SIGKILL);
    Wait(wrapper);
    ASSERT_GE(bed_->counts().inBytes, 20000);
    for (int i = 0; i < 3000 && bed_->Claimed(); ++i)
        ::usleep(1000);

    ToolRun run = Tool(ScanTo(Path("usb.pnm")), "PMSCAN_TIMEOUT=2000");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadFile(Path("usb.pnm")) == ReadFile(Path("sim.pnm")));
    EXPECT_EQ(bed_->counts().claims, 2);
}

// A benchmark, not a test (run it with --gtest_also_run_disabled_tests): the
// tool killed after every bulk OUT transfer of a scan, then the next scan on
// the same scanner; per point whether it succeeded, whether its image equals
// a clean scan's, and its time over a clean scan's. PMSCAN_BENCH_TIMEOUT sets
// the next scan's per-transfer timeout (default: the tool's own).
TEST_F(UsbTest, DISABLED_RecoveryAfterAKillAtEveryWrite) {
    const char* config = "flatbed,blocklines=8";
    const char* timeoutText = std::getenv("PMSCAN_BENCH_TIMEOUT");
    const std::string env = timeoutText ? std::string("PMSCAN_TIMEOUT=") + timeoutText : "";
    auto millis = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    bed_->Reset(config);
    ASSERT_EQ(Tool(ScanTo(Path("clean.pnm")), env).status, 0);
    const int writes = bed_->counts().outs;
    long long start = millis();
    ASSERT_EQ(Tool(ScanTo(Path("clean.pnm")), env).status, 0);
    const long long clean = millis() - start;
    std::printf("recovery after a killed scan on the USB bed: %s, %d writes, next scan timeout "
                "%s ms, clean scan %lld ms\n",
                config, writes, timeoutText ? timeoutText : "default", clean);
    std::fflush(stdout);
    const char* lastText = std::getenv("PMSCAN_BENCH_LAST");
    const int last = lastText ? std::atoi(lastText) : writes;
    int ok = 0, equal = 0, waited = 0;
    for (int n = 1; n <= last && n <= writes; ++n) {
        Faults faults;
        faults.holdAfterOuts = n;
        bed_->Reset(config, faults);
        pid_t wrapper = Spawn(PMSCAN_TOOL_PATH, ScanTo(Path("killed.pnm")), env);
        const pid_t tool = ChildOf(wrapper);
        for (int i = 0; i < 5000 && !bed_->counts().holding; ++i)
            ::usleep(1000);
        if (tool > 0)
            ::kill(tool, SIGKILL);
        Wait(wrapper);
        bed_->Release();
        start = millis();
        ToolRun run = Tool(ScanTo(Path("next.pnm")), env);
        const long long extra = millis() - start - clean;
        const bool same = ReadFile(Path("next.pnm")) == ReadFile(Path("clean.pnm"));
        ok += run.status == 0;
        equal += same;
        waited += extra >= 1000;
        std::printf("%-5d next %-8s image %-7s extra %lld ms\n", n,
                    run.status == 0 ? "ok" : ("no (" + std::to_string(run.status) + ")").c_str(),
                    same ? "equal" : "differs", extra);
        std::remove(Path("next.pnm").c_str());
        std::fflush(stdout);
    }
    std::printf("%d points: %d next scans succeeded, %d images equal, %d cost a second or more\n",
                last < writes ? last : writes, ok, equal, waited);
}

TEST_F(UsbTest, AKernelDriverIsDetachedOnlyForAnExplicitName) {
    Faults faults;
    faults.kernelDriver = "pmtest_serial";
    // Named in pmscan.conf but not on the command line: left alone.
    bed_->Reset("flatbed", faults);
    ToolRun run = Tool({"info"});
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_NE(run.err.find("kernel driver"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("-d usb:1234:5678"), std::string::npos) << run.err;
    EXPECT_EQ(bed_->counts().detaches, 0);
    EXPECT_EQ(bed_->counts().claims, 0);

    // Named explicitly: detached for the run, re-attached at its end.
    bed_->Reset("flatbed", faults);
    run = Tool({"info", "-d", kUri});
    EXPECT_EQ(run.status, 0) << run.err;
    Counts counts = bed_->counts();
    EXPECT_EQ(counts.detaches, 1);
    EXPECT_EQ(counts.attaches, 1);
}

TEST_F(UsbTest, AnInterfaceClaimedElsewhereIsAScannerInUse) {
    Faults faults;
    faults.claimedElsewhere = true;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info"}, std::vector<std::string>{"info", "-d", kUri}}) {
        bed_->Reset("flatbed", faults);
        ToolRun run = Tool(args);
        EXPECT_EQ(run.status, 6) << run.err;
        EXPECT_NE(run.err.find("USB scanner 1234:5678 is in use by another program"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(bed_->counts().claims, 0);
    }
}

TEST_F(UsbTest, OnlyAVendorSpecificInterfaceIsOpenedEvenWhenNamed) {
    // The same device, but its interface says printer: named on the command
    // line and in pmscan.conf, it is still not opened.
    bed_.reset(); // one testbed at a time: each one owns UMOCKDEV_DIR
    bed_ = std::make_unique<UsbScannerBed>("flatbed", 0x07);
    ASSERT_TRUE(bed_->ok());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", "-d", kUri}, std::vector<std::string>{"info"}}) {
        ToolRun run = Tool(args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(bed_->counts().opens, 0);
    }
    ToolRun run = Tool({"info", "-d", kUri});
    EXPECT_NE(run.err.find("no vendor-specific interface"), std::string::npos) << run.err;
    ToolRun list = Tool({"-L"});
    EXPECT_EQ(list.out.find("usb:1234:5678"), std::string::npos) << list.out;

    run = Tool({"info", "-d", "usb:1234:9999"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("no USB device 1234:9999 is attached"), std::string::npos) << run.err;
}

// --- the SANE backend, through SANE's loader and the real scanimage --------------

#ifdef PMSCAN_SCANIMAGE
TEST_F(UsbTest, ScanimageScansThroughTheSameDevice) {
    std::ofstream(Path("dll.conf")) << "pmscan\n";
    Name("usb 1234:5678\nsim flatbed\n");
    const std::string env = "LD_LIBRARY_PATH='" PMSCAN_SANE_LIBRARY_PATH
                            "' LD_PRELOAD=\"$LD_PRELOAD" PMSCAN_SANE_PRELOAD "\"";
    ToolRun list = Exec(PMSCAN_SCANIMAGE, {"-L"}, env);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("`pmscan:usb:1234:5678'"), std::string::npos) << list.out;

    for (const char* mode : {"Lineart", "Gray", "Color"}) {
        std::vector<std::string> args = {"--format=pnm", "--mode", mode, "--resolution", "150",
                                         "-l",           "2.54",   "-t", "5.08",         "-x",
                                         "30",           "-y",     "20"};
        std::vector<std::string> usbArgs = args, simArgs = args;
        usbArgs.insert(usbArgs.begin(), {"-d", "pmscan:usb:1234:5678"});
        simArgs.insert(simArgs.begin(), {"-d", "pmscan:sim:flatbed"});
        bed_->Reset("flatbed");
        ToolRun usb = Exec(PMSCAN_SCANIMAGE, usbArgs, env);
        EXPECT_EQ(usb.status, 0) << mode << ": " << usb.err;
        ToolRun sim = Exec(PMSCAN_SCANIMAGE, simArgs, env);
        EXPECT_EQ(sim.status, 0) << mode << ": " << sim.err;
        EXPECT_GT(usb.out.size(), 1000u) << mode;
        EXPECT_TRUE(usb.out == sim.out) << mode << ": the images differ";
    }

    // Not named: not listed, not opened.
    Name("sim flatbed\n");
    bed_->Reset("flatbed");
    list = Exec(PMSCAN_SCANIMAGE, {"-L"}, env);
    EXPECT_EQ(list.out.find("pmscan:usb:"), std::string::npos) << list.out;
    ToolRun refused = Exec(PMSCAN_SCANIMAGE, {"-d", "pmscan:usb:1234:5678", "--format=pnm"}, env);
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(refused.out.empty());
    EXPECT_EQ(bed_->counts().opens, 0) << refused.err;
}
#endif

} // namespace
