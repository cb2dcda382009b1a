// The exports that talk to the scanner, called between two PMAcquireImage
// calls of one scan: each either refuses without a transfer or ends the scan
// at the next block boundary (18) and then runs, so that no command lands
// inside the block exchange. Checked through the exports, against the wire
// of the scripted device, in the three places a scan can stand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/scripted_device.h"
#include "unit/module_guard.h"

namespace {

using pmtest::ScriptedDevice;

char g_instance;

// A B6 scanner: 300 and 600 dpi, 5100 x 7020 pixels; no readiness check, no
// wait after the start, no header read early.
constexpr char kIdentity[] = "06  02 00 0D 00  42 36  52 2C 01  52 58 02  41 EC 13 6C 1B";
// An 8 x 6 grey image in three blocks of two lines; block k's bytes are k.
std::string Block(int k, bool final) {
    std::string hex = final ? "02 20 08 00 02 00" : "02 00 08 00 02 00";
    for (int i = 0; i < 16; ++i)
        hex += " 0" + std::to_string(k);
    return hex;
}

enum class Policy { Refuse, EndScan };

struct Row {
    const char* name;
    Policy policy;
    std::function<int32_t()> call;
    int32_t failed, done;  // results when refused and when run
    const char* replies;   // the scanner's answers to the export's own exchange
    const char* ownWrites; // what the export itself writes
};

std::vector<uint8_t> g_status(PM_EXT_STATUS_BUFFER_SIZE);
AcquireSetup g_setup;

const Row kRows[] = {
    {"PMGetExtStatus", Policy::Refuse, [] { return PMGetExtStatus(g_status.data()); }, 0, 1,
     "02 00 02 00 00 00", "1B 66"},
    {"PMGetExtStatusNoE", Policy::Refuse, [] { return PMGetExtStatusNoE(g_status.data()); }, 0, 1,
     "02 00 02 00 00 00", "1B 66"},
    {"PMGetOptionStatus", Policy::Refuse, [] { return PMGetOptionStatus(g_status.data(), 1); }, 1,
     0, "02 00 01 00 00", "1B 3F"},
    {"PMSetFocus", Policy::Refuse, [] { return int32_t(PMSetFocus(0, 0)); }, -100, 0, "06 06",
     "1B 70 | 40"},
    {"PMSendParamE", Policy::Refuse, [] { return PMSendParamE(1); }, 0, 1, "06 06 06",
     "1B 65 | 01 | 1B 40"},
    {"PMEnableOption", Policy::Refuse, [] { return PMEnableOption(0), 0; }, 0, 0, "06 06",
     "1B 65 | 00"},
    {"PMEject", Policy::EndScan, [] { return PMEject(0), 0; }, 0, 0, "06", "0C"},
    {"PMFeed", Policy::EndScan, [] { return PMFeed(0), 0; }, 0, 0, "06", "19"},
    {"PMReset", Policy::EndScan, [] { return PMReset(), 0; }, 0, 0, "06", "1B 40"},
    {"PMInitAcquire", Policy::EndScan,
     [] { return PMInitAcquire(1, nullptr, &g_setup), g_setup.status; }, 2, 1, "", ""},
};

// Where the scan stands when the export is called.
enum class Place {
    NoScan,     // open, nothing started
    MidScan,    // block 1 of 3 read and answered; blocks 2 and 3 to come
    AfterFinal, // the final block read; one line of it still to hand out
};
const char* PlaceName(Place p) {
    return p == Place::NoScan ? "no scan" : p == Place::MidScan ? "mid-scan" : "after the final";
}

// One loaded library and scanner, opened unless told otherwise; undone when
// it goes.
struct Session {
    explicit Session(bool open = true) {
        attached = DllMain(&g_instance, PM_DLL_PROCESS_ATTACH, nullptr) == 1;
        ctx.deviceInterface = dev.device();
        ctx.tSetting = 0xFFFF;
        ctx.gamma = 100;
        ctx.meanRequest = 1;
        if (open) {
            dev.Reply(kIdentity);
            opened = attached && PMOpenScanner(&ctx) == 1;
        }
    }

    // Starts the 8 x 6 grey scan and takes `lines` lines, one per call; true
    // when each call delivered its line.
    bool TakeLines(int lines) {
        if (lines == 0)
            return true;
        ctx.pixelType = PM_PIXEL_MONO256;
        ctx.resolutionX = ctx.resolutionY = 300;
        ctx.imageWidth = 8;
        ctx.imageHeight = 6;
        AcquireSetup setup{};
        PMInitAcquire(1, nullptr, &setup);
        if (setup.status != 1)
            return false;
        dev.Acks(13); // settings upload and the line count
        for (int k = 1; k <= 3 && 2 * (k - 1) < lines; ++k)
            dev.Reply(Block(k, k == 3));
        for (int i = 0; i < lines; ++i) {
            AcquireResult r{};
            PMAcquireImage(line, sizeof line, &r);
            if (r.status != 1 || r.linesInCall != 1)
                return false;
        }
        return dev.Pending() == 0;
    }

    pmtest::PlatformCapture platform;
    ScriptedDevice dev;
    DeviceContext ctx{};
    uint8_t line[8] = {};
    bool attached = false, opened = false;
    pmtest::ModuleStateGuard module; // last: detaches first
};

TEST(DuringScan, EveryTalkingExportInEveryPlaceOfAScan) {
    for (Place place : {Place::NoScan, Place::MidScan, Place::AfterFinal}) {
        for (const Row& row : kRows) {
            SCOPED_TRACE(std::string(row.name) + ", " + PlaceName(place));
            Session s;
            ASSERT_TRUE(s.opened);
            const int lines = place == Place::NoScan ? 0 : place == Place::MidScan ? 1 : 5;
            ASSERT_TRUE(s.TakeLines(lines));
            s.dev.ClearLog();
            const bool mid = place == Place::MidScan;
            std::string writes = row.ownWrites;
            if (mid && row.policy == Policy::EndScan) {
                // The next block is read and cancelled; the scanner answers.
                s.dev.Reply(Block(2, false));
                s.dev.Reply("06");
                writes = writes.empty() ? "18" : "18 | " + writes;
            }
            const bool runs = !(mid && row.policy == Policy::Refuse);
            if (runs)
                s.dev.Reply(row.replies);
            EXPECT_EQ(row.call(), runs ? row.done : row.failed);
            EXPECT_EQ(s.dev.WritesDump(), runs ? writes : "");
            EXPECT_EQ(s.dev.Pending(), 0u) << "a reply was left unread";
            if (mid && !runs) {
                // Refused without a transfer: the scan goes on to its end.
                EXPECT_EQ(s.dev.transferCount(), 0);
                s.dev.Reply(Block(2, false));
                s.dev.Reply(Block(3, true));
                for (int i = 1; i < 6; ++i) {
                    AcquireResult r{};
                    PMAcquireImage(s.line, sizeof s.line, &r);
                    EXPECT_EQ(r.status, 1);
                    EXPECT_EQ(r.endOfImage, i == 5 ? 1 : 0);
                    EXPECT_EQ(s.line[0], i < 2 ? 1 : i < 4 ? 2 : 3) << "line " << i;
                }
                EXPECT_EQ(s.dev.WritesDump(), "06");
            }
        }
    }
}

// ---------------------------------------------------------------------------
// PMOpenScanner on a stream out of step

constexpr char kIdentityData[] = "02 00 0D 00  42 36  52 2C 01  52 58 02  41 EC 13 6C 1B";

TEST(OpenRecovery, ACleanOpenSendsWhatItAlwaysSentAndWaitsForNothing) {
    Session s(false);
    s.dev.ReplyAfterWrite(1, "06");
    s.dev.ReplyAfterWrite(2, kIdentityData);
    ASSERT_EQ(PMOpenScanner(&s.ctx), 1);
    EXPECT_EQ(s.dev.Dump(), "1B 40 | 06 | 1B 49 | 02 00 0D 00 | "
                            "42 36 52 2C 01 52 58 02 41 EC 13 6C 1B");
    EXPECT_TRUE(s.platform.sleeps.empty());
}

// Another driver died in the middle of its scan: a block and a half sit in
// the pipe and the scanner waits for the reply to the block it sent.
TEST(OpenRecovery, LeftoverBlocksAreDrainedAndTheScanEndedBeforeIdentifying) {
    Session s(false);
    s.dev.Reply(Block(4, false).substr(40)); // the rest of a block
    s.dev.Reply(Block(5, false));
    s.dev.ReplyAfterWrite(1, "06"); // the reset, behind all that
    s.dev.ReplyAfterWrite(2, "06"); // the answer to 18
    s.dev.ReplyAfterWrite(3, "06"); // the second reset
    s.dev.ReplyAfterWrite(4, kIdentityData);
    ASSERT_EQ(PMOpenScanner(&s.ctx), 1);
    EXPECT_EQ(std::string(s.ctx.commandLevelText), "B6");
    EXPECT_EQ(s.dev.WritesDump(), "1B 40 | 18 | 1B 40 | 1B 49");
    EXPECT_EQ(s.dev.Pending(), 0u);
    // Drained at once, then one wait to see that nothing more comes, and one
    // for the answer to the cancel.
    EXPECT_EQ(s.platform.sleeps, (std::vector<uint32_t>{100, 100}));
    EXPECT_TRUE(s.TakeLines(6));
}

TEST(OpenRecovery, AScanClosedInTheMiddleIsCancelledByTheNextOpen) {
    Session s;
    ASSERT_TRUE(s.opened);
    ASSERT_TRUE(s.TakeLines(1));
    PMCloseScanner();
    s.dev.ClearLog();
    s.dev.Reply(Block(2, false));
    s.dev.Reply("06");
    s.dev.Reply(kIdentity);
    ASSERT_EQ(PMOpenScanner(&s.ctx), 1);
    EXPECT_EQ(s.dev.WritesDump(), "18 | 1B 40 | 1B 49");
    EXPECT_EQ(s.dev.Pending(), 0u);
    EXPECT_TRUE(s.platform.sleeps.empty());
    EXPECT_TRUE(s.TakeLines(6));
}

TEST(OpenRecovery, AScannerThatNeverStopsSendingIsGivenUpWithinBounds) {
    Session s(false);
    s.dev.Reply(std::vector<uint8_t>(1u << 20, 0x02));
    EXPECT_EQ(PMOpenScanner(&s.ctx), 0);
    // At most the drain limit before and after the cancel, and a bounded
    // number of waits.
    EXPECT_GT(s.dev.Pending(), (1u << 20) - 2 * 4 * 65536 - 16);
    EXPECT_LE(s.platform.sleeps.size(), 9u);
    EXPECT_EQ(s.dev.WritesDump(), "1B 40 | 18 | 1B 40");
}

} // namespace
