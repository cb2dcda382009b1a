// The scan command in this process, where the hooks reach it: the waits for
// a warming-up lamp through the tool's sleep function, and a signal at
// every library call of a scan (raised from the library's own log).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image_readers.h"
#include "pmscan/pmscan.h"
#include "pmscan_com.h"
#include "scan_command.h"
#include "session.h"

namespace {

using pmtool::Failure;
using pmtool::RunScan;
using pmtool::ScanOptions;
using pmtool::Session;
using tooltest::TempDir;

// Records the waits of the tool and of the library; nothing sleeps.
struct Sleeps {
    std::vector<uint32_t> tool, library;
    int raiseAt = 0; // raise SIGINT in this tool wait (from 1); 0: never

    Sleeps() {
        pmtool::SetSleepFunction(&Sleeps::Tool, this);
        pmscan_set_sleep_hook(&Sleeps::Library, this);
    }
    ~Sleeps() {
        pmtool::SetSleepFunction(nullptr, nullptr);
        pmscan_set_sleep_hook(nullptr, nullptr);
    }
    static void Tool(void* self, uint32_t ms) {
        auto* s = static_cast<Sleeps*>(self);
        s->tool.push_back(ms);
        if (int(s->tool.size()) == s->raiseAt)
            raise(SIGINT);
    }
    static void Library(void* self, uint32_t ms) {
        static_cast<Sleeps*>(self)->library.push_back(ms);
    }
};

ScanOptions SmallGrayScan(const std::string& output) {
    ScanOptions o;
    o.mode = "gray";
    o.resolution = 75;
    o.width = 20;
    o.height = 20;
    o.output = output;
    return o;
}

Failure ScanOn(const std::string& uri, const ScanOptions& options) {
    Session session;
    if (Failure f = session.Open(uri, 0))
        return f;
    return RunScan(session, options);
}

TEST(WarmUp, TheToolWaitsInPollIntervalsUntilTheLampIsWarm) {
    // The first five status queries say warming up.
    TempDir dir;
    Sleeps sleeps;
    Failure f = ScanOn("sim:flatbed,warmup=5", SmallGrayScan(dir / "warm.pgm"));
    ASSERT_FALSE(f) << f.message;
    EXPECT_EQ(sleeps.tool, std::vector<uint32_t>(5, pmtool::kWarmupPollMs));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"warm.pgm"});
}

TEST(WarmUp, TheToolGivesUpAfterItsTimeout) {
    struct Case {
        uint32_t timeoutMs;
        std::vector<uint32_t> waits;
        const char* message;
    };
    const std::vector<Case> cases = {
        {0, {}, "--warmup-timeout SECONDS"},
        {1000, {500, 500}, "still warming up after 1 s"},
        {1200, {500, 500, 200}, "still warming up after 1 s"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Sleeps sleeps;
        ScanOptions o = SmallGrayScan(dir / "cold.pgm");
        o.warmupTimeoutMs = c.timeoutMs;
        Failure f = ScanOn("sim:flatbed,warmup=1000", o);
        EXPECT_EQ(f.status, pmtool::kExitWarmingUp) << c.timeoutMs;
        EXPECT_NE(f.message.find(c.message), std::string::npos) << f.message;
        EXPECT_EQ(sleeps.tool, c.waits) << c.timeoutMs;
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
    }
}

TEST(WarmUp, AnInterruptEndsTheWait) {
    TempDir dir;
    Sleeps sleeps;
    sleeps.raiseAt = 2;
    Failure f = ScanOn("sim:flatbed,warmup=1000", SmallGrayScan(dir / "cold.pgm"));
    EXPECT_EQ(f.status, pmtool::kExitInterrupted) << f.message;
    EXPECT_EQ(sleeps.tool.size(), 2u);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
}

// --- a signal at every call ---------------------------------------------------------

// A log object that counts the library's export lines (entering and
// leaving) while armed, and raises SIGINT at the chosen one. The library
// keeps the log of its last open until the next one, so there is one for
// the whole test program, never destroyed.
class SignalLog {
public:
    SignalLog() {
        vtbl_.QueryInterface = pmcom_log_no_interface;
        vtbl_.AddRef = pmcom_log_owned_ref;
        vtbl_.Release = pmcom_log_owned_ref;
        vtbl_.InitializeLog = pmcom_log_initialize;
        vtbl_.hResult = pmcom_log_hresult;
        vtbl_.Log = &SignalLog::Log;
        object_.base.vtbl = &vtbl_;
        object_.owner = this;
        pmscan_set_log_factory(&SignalLog::Factory, this);
    }
    static SignalLog& Instance() {
        static SignalLog* log = new SignalLog;
        return *log;
    }

    bool armed = false;
    int raiseAt = 0; // from 1; 0: never
    int seen = 0;

private:
    struct Object {
        PMLog base;
        SignalLog* owner;
    };
    static int32_t Factory(void* self, PMLog** log) {
        *log = &static_cast<SignalLog*>(self)->object_.base;
        return 0;
    }
    static int32_t PMSCAN_CALL Log(PMLog* self, int32_t, int32_t, int32_t, PMLogText text) {
        SignalLog* owner = reinterpret_cast<Object*>(self)->owner;
        if (owner->armed && text && std::strncmp(text, "Pmdd32FL::", 10) == 0 &&
            ++owner->seen == owner->raiseAt)
            raise(SIGINT);
        return 0;
    }

    PMLogVtbl vtbl_ = {};
    Object object_ = {};
};

// Runs the scan with a signal at export line `raiseAt`; the lines seen.
int ScanWithSignal(SignalLog& log, const std::string& uri, const ScanOptions& options, int raiseAt,
                   Failure* result) {
    Session session;
    Failure opened = session.Open(uri, 0);
    EXPECT_FALSE(opened) << opened.message;
    log.seen = 0;
    log.raiseAt = raiseAt;
    log.armed = true;
    *result = RunScan(session, options);
    log.armed = false;
    return log.seen;
}

TEST(Interrupts, ASignalAtEveryCallOfAScanEndsIt) {
    // The whole bed in grey at 75 dpi takes three PMAcquireImage calls.
    Sleeps sleeps;
    SignalLog& log = SignalLog::Instance();
    ScanOptions o = SmallGrayScan("");
    o.width = o.height = -1;
    Failure f;
    TempDir clean;
    o.output = clean / "whole.pgm";
    const int lines = ScanWithSignal(log, "sim:flatbed", o, 0, &f);
    ASSERT_FALSE(f) << f.message;
    ASSERT_GT(lines, 12);
    for (int at = 1; at <= lines; ++at) {
        TempDir dir;
        o.output = dir / "whole.pgm";
        ScanWithSignal(log, "sim:flatbed", o, at, &f);
        EXPECT_EQ(f.status, pmtool::kExitInterrupted)
            << "signal at line " << at << ": " << f.message;
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{}) << "signal at line " << at;
    }
}

TEST(Interrupts, AnInterruptedTiffBatchKeepsTheEndedPages) {
    Sleeps sleeps;
    SignalLog& log = SignalLog::Instance();
    ScanOptions o = SmallGrayScan("");
    o.height = 6.35;
    o.batch = true;
    TempDir clean;
    o.output = clean / "pages.tiff";
    Failure f;
    const int lines = ScanWithSignal(log, "sim:feeder,pages=3", o, 0, &f);
    ASSERT_FALSE(f) << f.message;
    std::vector<tooltest::Decoded> pages;
    std::string error;
    ASSERT_TRUE(tooltest::ReadTiff(clean / "pages.tiff", &pages, &error)) << error;
    ASSERT_EQ(pages.size(), 3u);
    int kept = 0;
    for (int at = 1; at <= lines; ++at) {
        TempDir dir;
        o.output = dir / "pages.tiff";
        ScanWithSignal(log, "sim:feeder,pages=3", o, at, &f);
        EXPECT_EQ(f.status, pmtool::kExitInterrupted)
            << "signal at line " << at << ": " << f.message;
        if (dir.Entries().empty())
            continue;
        // Whatever is kept is a valid TIFF of whole pages, and says so.
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"pages.tiff"}) << at;
        ASSERT_TRUE(tooltest::ReadTiff(dir / "pages.tiff", &pages, &error)) << at << ": " << error;
        EXPECT_GE(pages.size(), 1u);
        EXPECT_LE(pages.size(), 3u);
        EXPECT_NE(f.message.find("kept in"), std::string::npos) << f.message;
        ++kept;
    }
    EXPECT_GT(kept, 0) << "signals after the first page keep it";
}

} // namespace
