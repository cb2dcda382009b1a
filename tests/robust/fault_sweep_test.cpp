// Complete scans against the simulator with transfer k made to fail, for
// every k from the first transfer of the open to the last of the scan: a
// refused write, a refused read, a short read, a wrong lead byte, a written
// byte the scanner refuses. Each run must end in the documented way, and the
// scanner, left as the fault left it (it never learns what went wrong), must
// give the image of the clean run again on the next open and scan, or at
// the latest on the one after (a stale 15 ends an open). The counts of
// faults that cost a wait (a read that found nothing pending) and that left
// the next open or scan failing are printed per fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "pmscan/pmscan.h"
#include "pmscan_sim.h"
#include "robust_support.h"

namespace {

using robust::Fault;
using robust::FaultDevice;
using robust::Outcome;
using robust::Phase;
using robust::ScanRequest;
using robust::Transfer;

struct SweepCase {
    const char* name;
    const char* config;
    const char* ini; // settings file, "" for none
    ScanRequest request;
};

void PrintTo(const SweepCase& c, std::ostream* os) {
    *os << c.name << " (" << c.config << ")";
}

ScanRequest Request(int pixelType, int resolution, int layout = 1, int meanRequest = 1,
                    int abortAfter = 0) {
    ScanRequest r;
    r.abortAfter = abortAfter;
    r.pixelType = pixelType;
    r.resolution = resolution;
    r.layout = layout;
    r.meanRequest = meanRequest;
    return r;
}

const char kLineByLine[] = "[Other Settings]\nbColorByte=0\n";

// Models and pixel types that take every path of the scan: pixel-interleaved
// and line-by-line colour with and without a line distance, line-sequential
// index colour, packed 4-bit colour through the assembler, averaging, the
// command level that waits after the start and reads no header early.
const SweepCase kCases[] = {
    {"FlatbedMono2", "flatbed,blocklines=3", "", Request(PM_PIXEL_MONO2, 300)},
    {"FlatbedTrueColor", "flatbed,blocklines=3", "", Request(PM_PIXEL_TRUECOLOR, 300, 2)},
    {"FlatbedColor256", "flatbed,blocklines=4", "", Request(PM_PIXEL_COLOR256, 150)},
    {"FilmTrueColorLineDistance", "film,blocklines=3", "", Request(PM_PIXEL_TRUECOLOR, 300)},
    {"FilmTrueColorLineByLine", "film,blocklines=5", kLineByLine,
     Request(PM_PIXEL_TRUECOLOR, 300, 3)},
    {"FilmTrueColorNoLineDistance", "film,linedistance=0,blocklines=3", "",
     Request(PM_PIXEL_TRUECOLOR, 300)},
    {"FilmColor4096LineDistance", "film,blocklines=4", "", Request(PM_PIXEL_COLOR4096, 300)},
    {"FilmMono256Averaged", "film,blocklines=4", "", Request(PM_PIXEL_MONO256, 600, 1, 3)},
    {"ClassicMono16", "classic,blocklines=3", "", Request(PM_PIXEL_MONO16, 150, 1)},
    {"FeederSuperColor", "feeder,blocklines=3", "", Request(PM_PIXEL_SUPERCOLOR, 150)},
    // Aborted in the middle: the cancel reply and the scanner's answer to it.
    {"FlatbedMono256Aborted", "flatbed,blocklines=3", "", Request(PM_PIXEL_MONO256, 300, 1, 1, 1)},
    {"FilmTrueColorAborted", "film,blocklines=3", "", Request(PM_PIXEL_TRUECOLOR, 300, 1, 1, 2)},
};

bool ScanError(int32_t e) {
    return e == PM_ERROR_TRANSFER || e == PM_ERROR_NOT_READY || e == PM_ERROR_WARMING_UP;
}

// The calls after an abort report status 1; after a fault that broke the
// exchange (a short read leaves the stream out of step, a cancel that could
// not be sent or answered) a call may instead fail to get its line.
std::string AfterAbort(const Outcome& o, bool mayFail) {
    for (int32_t status : o.afterAbort)
        if (status != 1 && !(mayFail && status == 2 && o.error == PM_ERROR_TRANSFER))
            return "a call after the abort reported status " + std::to_string(status) +
                   " with error " + std::to_string(o.error);
    return "";
}

// Any end the failure tables allow for a fault whose effect the library
// cannot see at once (an unacknowledged setting, a short read).
std::string Lenient(const Outcome& o, int32_t errorBefore) {
    if (o.opened != 1) {
        if (o.error == errorBefore || o.error == PM_ERROR_BAD_REPLY ||
            o.error == PM_ERROR_UNKNOWN_LEVEL)
            return "";
        return "open failed with error " + std::to_string(o.error);
    }
    if (o.aborted)
        return AfterAbort(o, true);
    if (o.completed || (o.failed && (ScanError(o.error) || o.error == PM_ERROR_LINE_TOO_LARGE)))
        return "";
    return "scan ended neither complete nor failed with a transfer code (failed " +
           std::to_string(o.failed) + ", error " + std::to_string(o.error) + ")";
}

std::string Expect(bool ok, const char* what, const Outcome& o) {
    if (ok)
        return "";
    return std::string("expected ") + what + "; got opened " + std::to_string(o.opened) +
           ", completed " + std::to_string(o.completed) + ", failed " + std::to_string(o.failed) +
           ", error " + std::to_string(o.error);
}

// The documented end of a run whose transfer `t` suffered `fault`.
std::string Check(Fault fault, const Transfer& t, const Outcome& o, int32_t errorBefore) {
    // Stray bytes shift everything after them, and a written byte the
    // scanner refuses may land anywhere in an exchange: any documented end
    // will do.
    if (fault == Fault::ChangedWrite)
        return Lenient(o, errorBefore);
    if (fault == Fault::ExtraBytes)
        return t.phase == Phase::Abort ? AfterAbort(o, true) : Lenient(o, errorBefore);
    // A refusal where an acknowledgement belongs: at the open the reset was
    // not acknowledged (the open recovers); in the upload a setting was
    // refused: error 10 when it shapes the image, else the scan goes on (and
    // when the scanner had in truth accepted the command, it takes the next
    // command's bytes for the parameter, and a later exchange fails).
    // Elsewhere it is a wrong lead byte.
    if (fault == Fault::Refusal && t.count == 1 && t.phase == Phase::Acquire && !t.afterStart)
        return o.opened == 1 ? Lenient(o, errorBefore)
                             : Expect(false, "an open scanner (the refusal came later)", o);
    // A refused reset ends the open, the error code kept.
    if (fault == Fault::Refusal && t.count == 1 && t.phase == Phase::Open && t.first == 0x06)
        return Expect(o.opened == 0 && o.error == errorBefore,
                      "a failed open with the error unchanged", o);
    if (fault == Fault::Refusal)
        fault = Fault::WrongLead;
    // A read that gives up halfway fails as a refused one does.
    if (fault == Fault::Late)
        fault = Fault::RefusedRead;
    const bool refused = fault == Fault::RefusedRead || fault == Fault::RefusedWrite;
    const bool badLead = fault == Fault::WrongLead && t.header;
    if (t.phase == Phase::Abort)
        return AfterAbort(o, true);
    if (t.phase == Phase::Open) {
        // A read that found nothing where an answer was owed: the open takes
        // the scanner for one that owes none and brings it back into step,
        // or fails with the error unchanged.
        if (refused)
            return o.opened == 1 ? Lenient(o, errorBefore)
                                 : Expect(o.error == errorBefore,
                                          "a failed open with the error unchanged", o);
        if (badLead && t.first == 0x02)
            return Expect(o.opened == 0 && o.error == PM_ERROR_BAD_REPLY,
                          "a failed open with error 3", o);
        // The reset answered by another byte: the open brings the stream
        // back into step and identifies the scanner again.
        if (badLead && t.count == 1)
            return o.opened == 1 ? Lenient(o, errorBefore)
                                 : Expect(false, "an open that recovers from a wrong answer", o);
        return Lenient(o, errorBefore);
    }
    if ((t.afterStart && (refused || badLead)) || (t.start && fault == Fault::RefusedWrite))
        return Expect(o.opened == 1 && o.failed && o.error == PM_ERROR_TRANSFER,
                      "status 2 with error 5", o);
    if (!t.afterStart && t.statusQuery && (refused || badLead))
        return Expect(o.opened == 1 && o.failed && o.error == PM_ERROR_NOT_READY,
                      "status 2 with error 11", o);
    if (fault == Fault::WrongLead && t.afterStart) {
        if (o.aborted)
            return AfterAbort(o, false);
        return Expect(o.completed, "a complete image (a data byte changed)", o);
    }
    return Lenient(o, errorBefore);
}

class FaultSweep : public ::testing::TestWithParam<SweepCase> {
protected:
    static void SetUpTestSuite() { robust::InstallHooks(); }
};

TEST_P(FaultSweep, EveryTransferFailsOnceAndTheNextScanWorks) {
    const SweepCase& c = GetParam();
    robust::UseSettings(c.ini);
    char error[256] = {};

    PMSim* clean = pmsim_create(c.config, error, sizeof error);
    ASSERT_NE(clean, nullptr) << error;
    FaultDevice reference(pmsim_device(clean));
    reference.Arm(Fault::None, 0);
    const Outcome first = robust::RunScan(reference, c.request);
    ASSERT_TRUE(first.completed || (first.aborted && first.afterAbort[0] == 1))
        << "clean scan failed, error " << first.error;
    std::vector<Transfer> reads, writes;
    for (const Transfer& t : reference.log())
        (t.write ? writes : reads).push_back(t);
    // The image every scan after a fault must give: the whole one.
    ScanRequest whole = c.request;
    whole.abortAfter = 0;
    const Outcome good = robust::RunScan(reference, whole);
    pmsim_destroy(clean);
    ASSERT_TRUE(good.completed) << "clean scan failed, error " << good.error;

    std::printf("fault sweep %s (%zu writes, %zu reads per scan):\n", c.name, writes.size(),
                reads.size());
    for (Fault fault : {Fault::RefusedWrite, Fault::RefusedRead, Fault::ShortRead, Fault::WrongLead,
                        Fault::Refusal, Fault::ExtraBytes, Fault::Late, Fault::ChangedWrite}) {
        const bool onWrites = fault == Fault::RefusedWrite || fault == Fault::ChangedWrite;
        const std::vector<Transfer>& targets = onWrites ? writes : reads;
        uint32_t waited = 0, recoveryWaited = 0, openFailed = 0, nextFailed = 0, survived = 0;
        for (uint32_t k = 1; k <= targets.size(); ++k) {
            SCOPED_TRACE(std::string(robust::FaultName(fault)) + " at transfer " +
                         std::to_string(k) + " of " + std::to_string(targets.size()));
            PMSim* sim = pmsim_create(c.config, error, sizeof error);
            ASSERT_NE(sim, nullptr) << error;
            FaultDevice device(pmsim_device(sim));
            const int32_t errorBefore = PMGetScanError();
            device.Arm(fault, k);
            const Outcome hurt = robust::RunScan(device, c.request);
            EXPECT_TRUE(device.injected());
            const uint32_t waitsHurt = pmsim_waited_reads(sim);
            waited += waitsHurt > 0;
            openFailed += hurt.opened != 1;
            const std::string problem = Check(fault, targets[k - 1], hurt, errorBefore);
            EXPECT_EQ(problem, "");

            // The driver opens the scanner again, as it was left: whatever
            // the broken exchange left in it is the library's to deal with.
            device.Arm(Fault::None, 0);
            Outcome again = robust::RunScan(device, whole);
            if (!again.completed || again.image != good.image) {
                ++nextFailed;
                again = robust::RunScan(device, whole);
            }
            const uint32_t waitsAgain = pmsim_waited_reads(sim) - waitsHurt;
            recoveryWaited += waitsAgain > 0;
            EXPECT_LE(waitsAgain, 1u) << "the recovery waited out more than one timeout";
            EXPECT_TRUE(again.completed) << "error " << again.error;
            EXPECT_TRUE(again.image == good.image) << "the scan after the fault differs";
            pmsim_destroy(sim);
            if (problem.empty() && again.completed && again.image == good.image)
                ++survived;
            if (HasFatalFailure())
                return;
        }
        std::printf("  %-26s %-7s %3zu injected, %3u survived; %3u failed opens; waited: %3u "
                    "in the run, %3u in the recovery; %3u left the next scan failing\n",
                    robust::FaultName(fault), robust::ScannersFault(fault) ? "scanner" : "link",
                    targets.size(), survived, openFailed, waited, recoveryWaited, nextFailed);
    }
}

INSTANTIATE_TEST_SUITE_P(Scans, FaultSweep, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
