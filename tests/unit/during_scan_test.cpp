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
            dev.Acks(1);
            dev.Reply(kIdentity + 4);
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
// PMOpenScanner on a scanner left elsewhere in an exchange. The device reads
// as a USB scanner: a read gets what is ready (a short read ends it), and a
// read with nothing ready waits out the timeout and fails (counted).

constexpr char kIdentityData[] = "02 00 0D 00  42 36  52 2C 01  52 58 02  41 EC 13 6C 1B";
constexpr char kIdentityWire[] = "1B 49 | 02 00 0D 00 | 42 36 52 2C 01 52 58 02 41 EC 13 6C 1B";

std::string Filler() {
    std::string hex;
    for (int i = 0; i < 258; ++i)
        hex += i ? " 18" : "18";
    return hex;
}

struct RecoveryCase {
    const char* name;
    std::function<void(ScriptedDevice&)> script; // what the scanner holds and answers
    std::string wire;                            // every transfer of the open
    int silentReads;                             // reads that waited out the timeout
};

TEST(OpenRecovery, TheResetsAnswerDecidesAndOneOpenRecovers) {
    // A block and a half another host left unread (the second block waits
    // for its reply): 35 bytes.
    const std::string stale = Block(4, false).substr(3 * 3) + " " + Block(5, false);
    const RecoveryCase cases[] = {
        {"clean",
         [](ScriptedDevice& d) {
             d.ReplyAfterWrite(1, "06");
             d.ReplyAfterWrite(2, kIdentityData);
         },
         std::string("1B 40 | 06 | ") + kIdentityWire, 0},
        {"block bytes unread, the reset taken behind them",
         [&](ScriptedDevice& d) {
             d.Reply(stale);
             d.ReplyAfterWrite(1, "06");
             d.ReplyAfterWrite(2, "06");
             d.ReplyAfterWrite(3, kIdentityData);
         },
         "1B 40 | " + stale + " 06 | 1B 40 | 06 | " + kIdentityWire, 0},
        {"block bytes unread, the reset dropped while sending",
         [&](ScriptedDevice& d) {
             d.Reply(stale);
             d.ReplyAfterWrite(2, "06"); // the scan waiting for its reply ends
             d.ReplyAfterWrite(3, kIdentityData);
         },
         "1B 40 | " + stale + " | 1B 40 | 06 | " + kIdentityWire, 0},
        {"the last block byte answers the dropped reset",
         [](ScriptedDevice& d) {
             d.Reply("07");
             d.ReplyAfterWrite(2, "06");
             d.ReplyAfterWrite(3, kIdentityData);
         },
         std::string("1B 40 | 07 | 1B 40 | 06 | ") + kIdentityWire, 0},
        {"a parameter command's answer, and its one-byte block completed by the reset",
         [](ScriptedDevice& d) {
             d.Reply("06");
             d.ReplyAfterWrite(1, "15 15"); // the block 1B refused, then @ alone
             d.ReplyAfterWrite(2, "06");
             d.ReplyAfterWrite(3, kIdentityData);
         },
         std::string("1B 40 | 06 15 15 | 1B 40 | 06 | ") + kIdentityWire, 0},
        {"a parameter block half received swallows the reset",
         [](ScriptedDevice& d) {
             d.ReplyAfterWrite(2, "15"); // the parameter, completed by the run
             d.ReplyAfterWrite(3, "06");
             d.ReplyAfterWrite(4, kIdentityData);
         },
         "1B 40 | refused | " + Filler() + " | 15 | 1B 40 | 06 | " + kIdentityWire, 1},
        {"a parameter command's unread answer, then the identity swallowed",
         [](ScriptedDevice& d) {
             d.Reply("06");
             d.ReplyAfterWrite(3, "15");
             d.ReplyAfterWrite(4, "06");
             d.ReplyAfterWrite(5, kIdentityData);
         },
         "1B 40 | 06 | 1B 49 | refused | " + Filler() + " | 15 | 1B 40 | 06 | " + kIdentityWire, 1},
    };
    for (const RecoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(false);
        s.dev.SetHardwareReads(true);
        c.script(s.dev);
        ASSERT_EQ(PMOpenScanner(&s.ctx), 1);
        EXPECT_EQ(s.dev.Dump(), c.wire);
        EXPECT_EQ(s.dev.silentReads(), c.silentReads);
        EXPECT_EQ(std::string(s.ctx.commandLevelText), "B6");
        EXPECT_TRUE(s.platform.sleeps.empty());
        EXPECT_TRUE(s.TakeLines(6));
    }
}

// On USB the reset's answer behind stale block bytes is a transfer of its
// own: the drain ends at the block's short packet, the second reset is
// answered by the first one's 06, and the second 06 comes ahead of the
// identity reply.
TEST(OpenRecovery, AnAnswerThatComesAsATransferOfItsOwnIsTakenBeforeTheIdentity) {
    Session s(false);
    s.dev.SetHardwareReads(true);
    s.dev.SetReplyPerTransfer(true);
    const std::string stale = Block(5, false);
    s.dev.Reply(stale);
    s.dev.ReplyAfterWrite(1, "06");
    s.dev.ReplyAfterWrite(2, "06");
    s.dev.ReplyAfterWrite(3, kIdentityData);
    ASSERT_EQ(PMOpenScanner(&s.ctx), 1);
    EXPECT_EQ(s.dev.Dump(), "1B 40 | " + stale + " | 1B 40 | 06 | 1B 49 | 06 | 02 00 0D 00 | " +
                                "42 36 52 2C 01 52 58 02 41 EC 13 6C 1B");
    EXPECT_EQ(s.dev.silentReads(), 0);
    EXPECT_TRUE(s.TakeLines(6));
}

TEST(OpenRecovery, ARefusedOrSilentResetEndsTheOpenWithTheErrorKept) {
    const RecoveryCase cases[] = {
        // Write numbers count on from the first open's two writes.
        {"refused", [](ScriptedDevice& d) { d.ReplyAfterWrite(3, "15"); }, "1B 40 | 15", 0},
        // Silence may be a parameter block half received: the run that
        // completes one is sent once, and a second silence ends the open.
        {"no scanner answers", [](ScriptedDevice&) {},
         "1B 40 | refused | " + Filler() + " | refused", 2},
    };
    for (const RecoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(false);
        s.dev.SetHardwareReads(true);
        ASSERT_TRUE(s.attached);
        // An earlier open failed with a malformed reply.
        s.dev.ReplyAfterWrite(1, "06");
        s.dev.ReplyAfterWrite(2, "15 00 0D 00");
        ASSERT_EQ(PMOpenScanner(&s.ctx), 0);
        ASSERT_EQ(PMGetScanError(), PM_ERROR_BAD_REPLY);
        s.dev.ClearLog();
        ScriptedDevice& d = s.dev;
        const int before = d.silentReads();
        c.script(d);
        EXPECT_EQ(PMOpenScanner(&s.ctx), 0);
        EXPECT_EQ(d.Dump(), c.wire);
        EXPECT_EQ(d.silentReads() - before, c.silentReads);
        EXPECT_EQ(PMGetScanError(), PM_ERROR_BAD_REPLY) << "a failure without a code keeps 3";
    }
}

TEST(OpenRecovery, AnOpenAfterAMalformedReplyReadsWhatWasLeftThenIdentifies) {
    Session s(false);
    s.dev.SetHardwareReads(true);
    ASSERT_TRUE(s.attached);
    s.dev.ReplyAfterWrite(1, "06");
    s.dev.ReplyAfterWrite(2, "15 00 0D 00  42 36  52 2C 01  52 58 02  41 EC 13 6C 1B");
    ASSERT_EQ(PMOpenScanner(&s.ctx), 0);
    EXPECT_EQ(PMGetScanError(), PM_ERROR_BAD_REPLY);
    s.dev.ClearLog();
    s.dev.ReplyAfterWrite(3, "06");
    s.dev.ReplyAfterWrite(4, "06");
    s.dev.ReplyAfterWrite(5, kIdentityData);
    ASSERT_EQ(PMOpenScanner(&s.ctx), 1);
    EXPECT_EQ(s.dev.Dump(), std::string("1B 40 | 42 36 52 2C 01 52 58 02 41 EC 13 6C 1B 06 | "
                                        "1B 40 | 06 | ") +
                                kIdentityWire);
    EXPECT_EQ(s.dev.silentReads(), 0);
    EXPECT_EQ(PMGetScanError(), PM_ERROR_BAD_REPLY) << "success does not clear the code";
}

TEST(OpenRecovery, AScanClosedInTheMiddleIsCancelledByTheNextOpen) {
    Session s;
    ASSERT_TRUE(s.opened);
    ASSERT_TRUE(s.TakeLines(1));
    PMCloseScanner();
    s.dev.ClearLog();
    s.dev.Reply(Block(2, false));
    s.dev.Reply("06");
    s.dev.Acks(1);
    s.dev.Reply(kIdentity + 4);
    ASSERT_EQ(PMOpenScanner(&s.ctx), 1);
    EXPECT_EQ(s.dev.WritesDump(), "18 | 1B 40 | 1B 49");
    EXPECT_EQ(s.dev.Pending(), 0u);
    EXPECT_TRUE(s.platform.sleeps.empty());
    EXPECT_TRUE(s.TakeLines(6));
}

TEST(OpenRecovery, AScannerThatNeverStopsSendingIsGivenUpWithinBounds) {
    Session s(false);
    s.dev.SetHardwareReads(true);
    s.dev.Reply(std::vector<uint8_t>(1u << 22, 0x02));
    EXPECT_EQ(PMOpenScanner(&s.ctx), 0);
    // Three resets, two of them followed by at most eight more reads of a
    // block's room.
    EXPECT_EQ(s.dev.WritesDump(), "1B 40 | 1B 40 | 1B 40");
    EXPECT_LE(s.dev.transferCount(), 3 * 2 + 2 * 8);
    EXPECT_EQ(s.dev.silentReads(), 0);
    EXPECT_TRUE(s.platform.sleeps.empty());
}

// ---------------------------------------------------------------------------
// A scan whose exchange broke: the scanner answered a block header's place
// with 15 (it ended the scan, or refused the reply it got and waits for a
// valid one). It owes nothing more, so nothing is read for the old scan: the
// next start resets first and the new scan delivers the whole image.

struct RetrySession : Session {
    RetrySession() {
        dev.SetHardwareReads(true);
        ctx.pixelType = PM_PIXEL_MONO256;
        ctx.resolutionX = ctx.resolutionY = 300;
        ctx.imageWidth = 8;
        ctx.imageHeight = 6;
    }
    bool Prepare() {
        AcquireSetup setup{};
        PMInitAcquire(1, nullptr, &setup);
        return setup.status == 1;
    }
    // One line per call; the first line's bytes (the block number) in `got`.
    int32_t Take(std::string* got = nullptr) {
        AcquireResult r{};
        PMAcquireImage(line, sizeof line, &r);
        if (got)
            *got += std::to_string(line[0]);
        return r.status;
    }
};

TEST(ScanRetry, AFailedFirstCallIsRetriedByTheNextFromTheStart) {
    RetrySession s;
    ASSERT_TRUE(s.opened);
    ASSERT_TRUE(s.Prepare());
    s.dev.ReplyAfterNextWrite("06 06 06 06 06 06 06 06 06 06 06 06 06");
    s.dev.ReplyAfterNextWrite("15", 14); // in the place of the first header, after G
    EXPECT_EQ(s.Take(), 2);
    EXPECT_EQ(PMGetScanError(), PM_ERROR_TRANSFER);
    s.dev.ClearLog();

    s.dev.ReplyAfterNextWrite("06"); // the reset before the new start
    s.dev.ReplyAfterNextWrite("06 06 06 06 06 06 06 06 06 06 06 06 06", 2);
    for (int k = 1; k <= 3; ++k)
        s.dev.ReplyAfterNextWrite(Block(k, k == 3), 14 + k);
    std::string lines;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(s.Take(&lines), 1) << "line " << i;
    EXPECT_EQ(lines, "112233") << "the whole image, from its first line";
    EXPECT_EQ(s.dev.WritesDump().substr(0, 12), "1B 40 | 1B 4") << "reset, then the upload";
    EXPECT_EQ(s.dev.transfers()[1].bytes, std::vector<uint8_t>{0x06});
    EXPECT_EQ(s.dev.silentReads(), 0);
    EXPECT_EQ(s.dev.Pending(), 0u);
}

TEST(ScanRetry, AFailedLaterCallLetsTheNextPreparationStartANewScan) {
    RetrySession s;
    ASSERT_TRUE(s.opened);
    ASSERT_TRUE(s.Prepare());
    s.dev.ReplyAfterNextWrite("06 06 06 06 06 06 06 06 06 06 06 06 06");
    s.dev.ReplyAfterNextWrite(Block(1, false), 14);
    s.dev.ReplyAfterNextWrite("15", 15); // after the reply to block 1
    EXPECT_EQ(s.Take(), 1);
    EXPECT_EQ(s.Take(), 1);
    EXPECT_EQ(s.Take(), 2);
    s.dev.ClearLog();

    s.dev.ReplyAfterNextWrite("06");
    ASSERT_TRUE(s.Prepare());
    EXPECT_EQ(s.dev.Dump(), "1B 40 | 06") << "a reset's answer, no read for the old scan";
    s.dev.ReplyAfterNextWrite("06 06 06 06 06 06 06 06 06 06 06 06 06");
    for (int k = 1; k <= 3; ++k)
        s.dev.ReplyAfterNextWrite(Block(k, k == 3), 13 + k);
    std::string lines;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(s.Take(&lines), 1) << "line " << i;
    EXPECT_EQ(lines, "112233");
    EXPECT_EQ(s.dev.silentReads(), 0);
    EXPECT_EQ(s.dev.Pending(), 0u);
}

} // namespace
