// The backend through libsane's dll loader, as a frontend calls it: cancel
// part-way, exact parameters, SANE's bit and byte order, option info flags,
// feeder and failure statuses.
#include <gtest/gtest.h>
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pmscan_sim.h"

namespace {

// What the backend writes to standard error while an object lives (its
// debug lines at the level SANE_DEBUG_PMSCAN gives).
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() {
        Text();
        std::fclose(file_);
    }
    std::string Text() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
            std::rewind(file_);
            char chunk[4096];
            for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;)
                text_.append(chunk, n);
        }
        return text_;
    }
    int Count(const std::string& needle) {
        const std::string all = Text();
        int n = 0;
        for (std::size_t at = all.find(needle); at != std::string::npos;
             at = all.find(needle, at + 1))
            ++n;
        return n;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

class SaneLoader : public ::testing::Test {
protected:
    void SetUp() override {
        // The loader reads both at sane_init: dll.conf and pmscan.conf from
        // the test configuration, the backend from the build tree, the net
        // backend from the SANE tree.
        setenv("SANE_CONFIG_DIR", configDir_.c_str(), 1);
        setenv("SANE_DEBUG_PMSCAN", "2", 1);
        setenv("LD_LIBRARY_PATH", PMSCAN_SANE_LIBRARY_PATH, 1);
        SANE_Int version = 0;
        ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
        ASSERT_EQ(SANE_VERSION_MAJOR(version), 1);
    }
    void TearDown() override {
        if (handle_)
            sane_close(handle_);
        sane_exit();
    }

    SANE_Handle Open(const char* name) {
        EXPECT_EQ(sane_open(name, &handle_), SANE_STATUS_GOOD) << name;
        return handle_;
    }

    SANE_Int Find(const char* name) {
        for (SANE_Int i = 1;; ++i) {
            const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, i);
            if (!d)
                break;
            if (d->name && std::strcmp(d->name, name) == 0)
                return i;
        }
        ADD_FAILURE() << "no option " << name;
        return -1;
    }

    SANE_Status SetWord(const char* name, SANE_Word value, SANE_Int* info = nullptr) {
        return sane_control_option(handle_, Find(name), SANE_ACTION_SET_VALUE, &value, info);
    }
    SANE_Word GetWord(const char* name) {
        SANE_Word value = 0;
        EXPECT_EQ(sane_control_option(handle_, Find(name), SANE_ACTION_GET_VALUE, &value, nullptr),
                  SANE_STATUS_GOOD);
        return value;
    }
    SANE_Status SetString(const char* name, const char* value, SANE_Int* info = nullptr) {
        std::vector<char> text(value, value + std::strlen(value) + 1);
        return sane_control_option(handle_, Find(name), SANE_ACTION_SET_VALUE, text.data(), info);
    }
    SANE_Status Press(const char* name) {
        return sane_control_option(handle_, Find(name), SANE_ACTION_SET_VALUE, nullptr, nullptr);
    }

    // A small area, so every scan is quick (within the film scanner's 38 mm).
    void SmallArea(double widthMm = 50) {
        ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 75), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_X, SANE_FIX(widthMm)), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_Y, SANE_FIX(40)), SANE_STATUS_GOOD);
    }

    // Reads to EOF in odd-sized chunks; the status that ended it in *end.
    std::vector<uint8_t> ReadAll(SANE_Status* end, SANE_Int chunk = 1000) {
        std::vector<uint8_t> data;
        std::vector<SANE_Byte> buffer(static_cast<std::size_t>(chunk));
        for (;;) {
            SANE_Int length = 0;
            SANE_Status status = sane_read(handle_, buffer.data(), chunk, &length);
            if (status != SANE_STATUS_GOOD) {
                EXPECT_EQ(length, 0);
                *end = status;
                return data;
            }
            EXPECT_GT(length, 0);
            EXPECT_LE(length, chunk);
            data.insert(data.end(), buffer.begin(), buffer.begin() + length);
        }
    }

    // One complete scan: parameters checked before and during, all bytes.
    std::vector<uint8_t> Scan(SANE_Parameters* params = nullptr) {
        SANE_Parameters before = {}, during = {};
        EXPECT_EQ(sane_get_parameters(handle_, &before), SANE_STATUS_GOOD);
        EXPECT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
        EXPECT_EQ(sane_get_parameters(handle_, &during), SANE_STATUS_GOOD);
        EXPECT_EQ(std::memcmp(&before, &during, sizeof before), 0);
        SANE_Status end = SANE_STATUS_GOOD;
        std::vector<uint8_t> data = ReadAll(&end, 777);
        EXPECT_EQ(end, SANE_STATUS_EOF);
        EXPECT_EQ(data.size(), std::size_t(during.bytes_per_line) * std::size_t(during.lines));
        sane_cancel(handle_);
        if (params)
            *params = during;
        return data;
    }

    SANE_Handle handle_ = nullptr;
    std::string configDir_ = PMSCAN_SANE_TEST_CONFIG;
};

TEST_F(SaneLoader, CancelPartWayLeavesTheDeviceReadyForAFullScan) {
    struct Case {
        const char* mode;
        int depth;
        SANE_Int readsBeforeCancel;
    };
    // Colour 16-bit spans several library calls: the cancel lands mid-scan.
    for (const Case& c :
         {Case{SANE_VALUE_SCAN_MODE_GRAY, 8, 2}, Case{SANE_VALUE_SCAN_MODE_COLOR, 16, 40}}) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.depth));
        Open("pmscan:sim:flatbed");
        ASSERT_EQ(SetString(SANE_NAME_SCAN_MODE, c.mode), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(SANE_NAME_BIT_DEPTH, c.depth), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 150), SANE_STATUS_GOOD);
        const std::vector<uint8_t> first = Scan();

        ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
        std::vector<SANE_Byte> buffer(4096);
        for (SANE_Int i = 0; i < c.readsBeforeCancel; ++i) {
            SANE_Int length = 0;
            ASSERT_EQ(sane_read(handle_, buffer.data(), SANE_Int(buffer.size()), &length),
                      SANE_STATUS_GOOD);
        }
        sane_cancel(handle_);
        SANE_Int length = 1;
        EXPECT_EQ(sane_read(handle_, buffer.data(), SANE_Int(buffer.size()), &length),
                  SANE_STATUS_CANCELLED);
        EXPECT_EQ(length, 0);

        const std::vector<uint8_t> after = Scan();
        EXPECT_TRUE(after == first) << "the scan after the cancel differs";
        sane_close(handle_);
        handle_ = nullptr;
    }
}

TEST_F(SaneLoader, FramesFollowSaneLayoutPolarityAndByteOrder) {
    Open("pmscan:sim:flatbed");
    SmallArea();
    // The chart's top lines are white paper.
    struct Case {
        const char* mode;
        int depth;
        SANE_Bool preview;
        SANE_Frame format;
        int saneDepth, bytesPerPixel;
    };
    const Case cases[] = {
        {SANE_VALUE_SCAN_MODE_LINEART, 1, SANE_FALSE, SANE_FRAME_GRAY, 1, 0},
        {SANE_VALUE_SCAN_MODE_GRAY, 8, SANE_FALSE, SANE_FRAME_GRAY, 8, 1},
        {SANE_VALUE_SCAN_MODE_GRAY, 16, SANE_FALSE, SANE_FRAME_GRAY, 16, 2},
        {SANE_VALUE_SCAN_MODE_COLOR, 8, SANE_FALSE, SANE_FRAME_RGB, 8, 3},
        {SANE_VALUE_SCAN_MODE_COLOR, 16, SANE_FALSE, SANE_FRAME_RGB, 16, 6},
        {SANE_VALUE_SCAN_MODE_COLOR, 16, SANE_TRUE, SANE_FRAME_RGB, 8, 3},
    };
    std::vector<uint8_t> gray8;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.depth) +
                     (c.preview ? " preview" : ""));
        ASSERT_EQ(SetString(SANE_NAME_SCAN_MODE, c.mode), SANE_STATUS_GOOD);
        if (c.depth != 1) {
            ASSERT_EQ(SetWord(SANE_NAME_BIT_DEPTH, c.depth), SANE_STATUS_GOOD);
        }
        ASSERT_EQ(SetWord(SANE_NAME_PREVIEW, c.preview), SANE_STATUS_GOOD);
        SANE_Parameters p = {};
        std::vector<uint8_t> data = Scan(&p);
        EXPECT_EQ(p.format, c.format);
        EXPECT_EQ(p.depth, c.saneDepth);
        EXPECT_EQ(p.last_frame, SANE_TRUE);
        EXPECT_EQ(p.pixels_per_line, 148); // 50 mm: 197 hundredths at 75 dpi
        EXPECT_EQ(p.lines, 118);
        const int expectedBpl = c.bytesPerPixel ? 148 * c.bytesPerPixel : (148 + 7) / 8;
        ASSERT_EQ(p.bytes_per_line, expectedBpl);
        ASSERT_FALSE(data.empty());
        if (c.depth == 1) {
            // SANE's lineart: 0 is white.
            EXPECT_EQ(data[0], 0x00);
            EXPECT_EQ(data[std::size_t(p.bytes_per_line) - 1], 0x00);
        } else if (p.depth == 16 && p.format == SANE_FRAME_GRAY) {
            // Native-endian samples whose high byte is the 8-bit scan's.
            // (Colour is corrected differently per depth; the comparisons
            // with the pmscan tool pin its byte and channel order.)
            const std::vector<uint8_t>& eight = gray8;
            ASSERT_EQ(eight.size() * 2, data.size());
            std::size_t close = 0;
            for (std::size_t i = 0; i < eight.size(); ++i) {
                uint16_t v;
                std::memcpy(&v, data.data() + 2 * i, 2);
                close += std::abs(int(v >> 8) - int(eight[i])) <= 1;
            }
            EXPECT_EQ(close, eight.size());
        } else if (p.depth == 8) {
            EXPECT_EQ(data[0], 0xFF);
            if (c.format == SANE_FRAME_GRAY) {
                gray8 = data;
            }
        }
    }
}

TEST_F(SaneLoader, SettingOptionsReportsWhatChanged) {
    Open("pmscan:sim:flatbed");
    SANE_Int info = 0;
    ASSERT_EQ(SetString(SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_LINEART, &info),
              SANE_STATUS_GOOD);
    EXPECT_EQ(info, SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS);
    const SANE_Option_Descriptor* depth = sane_get_option_descriptor(handle_, Find("depth"));
    EXPECT_FALSE(SANE_OPTION_IS_ACTIVE(depth->cap));
    EXPECT_EQ(SetWord(SANE_NAME_BIT_DEPTH, 8), SANE_STATUS_INVAL);
    ASSERT_EQ(SetString(SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_LINEART, &info),
              SANE_STATUS_GOOD);
    EXPECT_EQ(info, 0);
    // Negative changes the image, not the parameters.
    ASSERT_EQ(SetWord(SANE_NAME_NEGATIVE, SANE_TRUE, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, 0);

    ASSERT_EQ(SetString(SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_COLOR, &info), SANE_STATUS_GOOD);
    SANE_Word dpi = 250;
    ASSERT_EQ(sane_control_option(handle_, Find(SANE_NAME_SCAN_RESOLUTION), SANE_ACTION_SET_VALUE,
                                  &dpi, &info),
              SANE_STATUS_GOOD);
    EXPECT_EQ(info, SANE_INFO_INEXACT | SANE_INFO_RELOAD_PARAMS);
    EXPECT_TRUE(dpi == 200 || dpi == 300) << dpi;
    EXPECT_EQ(GetWord(SANE_NAME_SCAN_RESOLUTION), dpi);
    // A preview of 8-bit colour keeps its frame; of 16-bit it comes as 8.
    ASSERT_EQ(SetWord(SANE_NAME_PREVIEW, SANE_TRUE, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, 0);
    ASSERT_EQ(SetWord(SANE_NAME_BIT_DEPTH, 16, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, 0);
    ASSERT_EQ(SetWord(SANE_NAME_PREVIEW, SANE_FALSE, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, SANE_INFO_RELOAD_PARAMS);
    // Options are fixed while a scan runs.
    ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
    EXPECT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 75), SANE_STATUS_DEVICE_BUSY);
    sane_cancel(handle_);
}

TEST_F(SaneLoader, ValuesAnOptionDoesNotOfferBecomeTheNearestItDoes) {
    // Word values beside the option's range or list are set to the nearest
    // allowed one, written back and answered as inexact; a negative length or
    // time and a resolution of 0 or less are refused; what SANE refuses
    // (a boolean that is neither, a string off the list, an inactive or
    // unsettable option, a missing value) leaves the value as it was.
    constexpr SANE_Word kMax = INT32_MIN; // the end of the option's range
    const struct {
        const char* device;
        const char* name;
        SANE_Word value;
        SANE_Status status;
        SANE_Word stored; // the value afterwards (for refusals: unchanged)
        bool inexact;
    } cases[] = {
        {"flatbed", SANE_NAME_SCAN_BR_Y, SANE_FIX(297), SANE_STATUS_GOOD, kMax, true},
        {"flatbed", SANE_NAME_SCAN_BR_X, SANE_FIX(1000), SANE_STATUS_GOOD, kMax, true},
        {"flatbed", SANE_NAME_SCAN_TL_X, SANE_FIX(-10), SANE_STATUS_INVAL, 0, false},
        {"flatbed", SANE_NAME_SCAN_TL_Y, SANE_FIX(-0.5), SANE_STATUS_INVAL, 0, false},
        {"flatbed", SANE_NAME_SCAN_TL_Y, SANE_FIX(12.5), SANE_STATUS_GOOD, SANE_FIX(12.5), false},
        {"flatbed", SANE_NAME_SCAN_RESOLUTION, 0, SANE_STATUS_INVAL, 300, false},
        {"flatbed", SANE_NAME_SCAN_RESOLUTION, -5, SANE_STATUS_INVAL, 300, false},
        {"flatbed", SANE_NAME_SCAN_RESOLUTION, 100000, SANE_STATUS_GOOD, 1200, true},
        {"flatbed", SANE_NAME_SCAN_RESOLUTION, 600, SANE_STATUS_GOOD, 600, false},
        {"flatbed", SANE_NAME_BIT_DEPTH, 12, SANE_STATUS_GOOD, 8, true}, // a tie: the first
        {"flatbed", SANE_NAME_BIT_DEPTH, 1, SANE_STATUS_GOOD, 8, true},
        {"flatbed", SANE_NAME_ANALOG_GAMMA, SANE_FIX(1.7), SANE_STATUS_GOOD, SANE_FIX(2.2), true},
        {"flatbed", "warmup-timeout", -1, SANE_STATUS_INVAL, 60, false},
        {"flatbed", "warmup-timeout", 3601, SANE_STATUS_GOOD, 3600, true},
        {"flatbed", SANE_NAME_PREVIEW, 2, SANE_STATUS_INVAL, SANE_FALSE, false},
        {"flatbed", SANE_NAME_NEGATIVE, SANE_TRUE, SANE_STATUS_INVAL, SANE_FALSE, false},
        {"film", SANE_NAME_FOCUS, -100, SANE_STATUS_GOOD, -64, true},
        {"film", SANE_NAME_FOCUS, 128, SANE_STATUS_GOOD, 127, true},
        {"film", SANE_NAME_SCAN_BR_X, SANE_FIX(38.2), SANE_STATUS_GOOD, kMax, true},
    };
    std::string device;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.name + " " + std::to_string(c.value));
        if (device != c.device) {
            if (handle_)
                sane_close(handle_);
            device = c.device;
            Open(("pmscan:sim:" + device).c_str());
        }
        const SANE_Word stored =
            c.stored == kMax
                ? sane_get_option_descriptor(handle_, Find(c.name))->constraint.range->max
                : c.stored;
        SANE_Word value = c.value;
        SANE_Int info = -1;
        EXPECT_EQ(sane_control_option(handle_, Find(c.name), SANE_ACTION_SET_VALUE, &value, &info),
                  c.status);
        EXPECT_EQ(GetWord(c.name), stored);
        if (c.status == SANE_STATUS_GOOD) {
            EXPECT_EQ(value, stored);
            EXPECT_EQ((info & SANE_INFO_INEXACT) != 0, c.inexact);
        }
    }
    // The whole bed: what the range's end gives.
    sane_close(handle_);
    Open("pmscan:sim:flatbed");
    SANE_Parameters full = {}, beyond = {};
    ASSERT_EQ(sane_get_parameters(handle_, &full), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_X, SANE_FIX(216)), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_Y, SANE_FIX(297)), SANE_STATUS_GOOD);
    ASSERT_EQ(sane_get_parameters(handle_, &beyond), SANE_STATUS_GOOD);
    EXPECT_EQ(std::memcmp(&full, &beyond, sizeof full), 0);

    // Strings: SANE's names in any case; others refused.
    EXPECT_EQ(SetString(SANE_NAME_SCAN_MODE, "gray"), SANE_STATUS_GOOD);
    EXPECT_EQ(SetString(SANE_NAME_SCAN_MODE, "Halftone"), SANE_STATUS_INVAL);
    EXPECT_EQ(SetString(SANE_NAME_SCAN_MODE, "Gra"), SANE_STATUS_INVAL);
    char mode[32] = "";
    ASSERT_EQ(sane_control_option(handle_, Find(SANE_NAME_SCAN_MODE), SANE_ACTION_GET_VALUE, mode,
                                  nullptr),
              SANE_STATUS_GOOD);
    EXPECT_STREQ(mode, SANE_VALUE_SCAN_MODE_GRAY);
    // No value, the option count, a group, no such option.
    SANE_Word word = 0;
    EXPECT_EQ(sane_control_option(handle_, Find(SANE_NAME_SCAN_RESOLUTION), SANE_ACTION_SET_VALUE,
                                  nullptr, nullptr),
              SANE_STATUS_INVAL);
    for (SANE_Int option : {SANE_Int(0), SANE_Int(1), SANE_Int(1000), SANE_Int(-1)})
        EXPECT_EQ(sane_control_option(handle_, option, SANE_ACTION_SET_VALUE, &word, nullptr),
                  SANE_STATUS_INVAL)
            << option;
}

TEST_F(SaneLoader, FeederScansEachPageThenReportsNoDocuments) {
    Open("pmscan:sim:feeder");
    SmallArea();
    // The feeder holds two pages; each is fed, scanned and ejected.
    Scan();
    Scan();
    EXPECT_EQ(sane_start(handle_), SANE_STATUS_NO_DOCS);
    EXPECT_EQ(Press("feed"), SANE_STATUS_NO_DOCS);
    EXPECT_EQ(Press("eject"), SANE_STATUS_GOOD);
    // The glass needs no page.
    ASSERT_EQ(SetString(SANE_NAME_SCAN_SOURCE, "Flatbed"), SANE_STATUS_GOOD);
    Scan();
}

TEST_F(SaneLoader, StartWaitsForAScannerThatWarmsUp) {
    // Each wait is asked of the backend's wait (skipped for the simulator,
    // reported on stderr): one poll interval per status that says warming up.
    const struct {
        const char* device;
        SANE_Word timeout;
        SANE_Status status;
        int waits;
    } cases[] = {
        {"pmscan:sim:flatbed,warmup=1", 60, SANE_STATUS_GOOD, 1},
        {"pmscan:sim:flatbed,warmup=1", 0, SANE_STATUS_DEVICE_BUSY, 0},
        {"pmscan:sim:flatbed,warmup=1000", 3, SANE_STATUS_DEVICE_BUSY, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " timeout " + std::to_string(c.timeout));
        Open(c.device);
        EXPECT_EQ(GetWord("warmup-timeout"), 60); // pmscan.conf sets no other
        SmallArea();
        ASSERT_EQ(SetWord("warmup-timeout", c.timeout), SANE_STATUS_GOOD);
        SANE_Status status;
        int waits;
        {
            StderrCapture capture;
            status = sane_start(handle_);
            waits = capture.Count("warming up; asking again in 1000 ms");
            EXPECT_EQ(capture.Count("wait of 1000 ms skipped"), waits);
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(waits, c.waits);
        if (status == SANE_STATUS_GOOD) {
            SANE_Status end;
            ReadAll(&end);
            EXPECT_EQ(end, SANE_STATUS_EOF);
        }
        sane_cancel(handle_);
        sane_close(handle_);
        handle_ = nullptr;
    }
}

TEST_F(SaneLoader, AreasAtTheRightEdgeAreClippedToWhatTheScannerDelivers) {
    // The flatbed is 8.5 in wide: 637 pixels at 75 dpi, but its lines come
    // in groups of 8 (632 pixels). Every offered area scans, and the
    // parameters say what comes.
    Open("pmscan:sim:flatbed");
    ASSERT_EQ(SetString(SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_GRAY), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 75), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_Y, SANE_FIX(10)), SANE_STATUS_GOOD);
    const struct {
        double left, right;
        int pixels;
    } cases[] = {{0, 215.9, 632}, {100, 215.9, 336}, {3, 60, 168}, {200, 214, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.left) + " to " + std::to_string(c.right));
        ASSERT_EQ(SetWord(SANE_NAME_SCAN_TL_X, SANE_FIX(c.left)), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_X, SANE_FIX(c.right)), SANE_STATUS_GOOD);
        SANE_Parameters p = {};
        Scan(&p);
        if (c.pixels) {
            EXPECT_EQ(p.pixels_per_line, c.pixels);
        }
        EXPECT_LE((int64_t(c.left * 75 / 25.4 + 0.5) + p.pixels_per_line), 632);
    }
    // Starting within the last group of 8: nothing the scanner can send.
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_TL_X, SANE_FIX(214)), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_X, SANE_FIX(215.9)), SANE_STATUS_GOOD);
    EXPECT_EQ(sane_start(handle_), SANE_STATUS_INVAL);
    // A tenth of a millimetre is still a pixel, as the tool scans it; an
    // area of no width is nothing to scan.
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_TL_X, SANE_FIX(10)), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_X, SANE_FIX(10.1)), SANE_STATUS_GOOD);
    SANE_Parameters p = {};
    Scan(&p);
    EXPECT_EQ(p.pixels_per_line, 1);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_X, SANE_FIX(10)), SANE_STATUS_GOOD);
    EXPECT_EQ(sane_start(handle_), SANE_STATUS_INVAL);
}

TEST_F(SaneLoader, ScannerFailuresBecomeSaneStatuses) {
    // A scanner that stops sending image blocks.
    Open("pmscan:sim:flatbed,stall=2");
    SANE_Status status = sane_start(handle_);
    if (status == SANE_STATUS_GOOD)
        ReadAll(&status);
    EXPECT_EQ(status, SANE_STATUS_IO_ERROR);
}

TEST_F(SaneLoader, OpensOnlyConfiguredDevicesOneAtATime) {
    SANE_Handle other = nullptr;
    // Named nowhere in pmscan.conf: refused before anything is opened.
    for (const char* name : {"pmscan:sim:classic", "pmscan:unix:/tmp/elsewhere.sock",
                             "pmscan:tcp:127.0.0.1:9", "pmscan:usb:1d6b:0002"})
        EXPECT_EQ(sane_open(name, &other), SANE_STATUS_ACCESS_DENIED) << name;
    // No URI; and "usb:" with no named scanner attached (none is named here).
    EXPECT_EQ(sane_open("pmscan:nonsense", &other), SANE_STATUS_INVAL);
    EXPECT_EQ(sane_open("pmscan:usb:", &other), SANE_STATUS_INVAL);
    // Named, but nobody serves the socket: the connection failed.
    const std::string config = PMSCAN_SANE_TEST_CONFIG;
    const std::string unserved =
        "pmscan:unix:" + config.substr(0, config.rfind('/')) + "/nobody-serves.sock";
    EXPECT_EQ(sane_open(unserved.c_str(), &other), SANE_STATUS_IO_ERROR);
    Open("pmscan:sim:film");
    // The library drives one scanner per process.
    EXPECT_EQ(sane_open("pmscan:sim:flatbed", &other), SANE_STATUS_DEVICE_BUSY);

    const SANE_Device** devices = nullptr;
    ASSERT_EQ(sane_get_devices(&devices, SANE_TRUE), SANE_STATUS_GOOD);
    std::vector<std::string> names;
    for (; *devices; ++devices)
        names.push_back((*devices)->name);
    EXPECT_EQ(names.front(), "pmscan:sim:flatbed");
    // The configuration's "sim nosuchmodel" and a socket nobody serves
    // cannot be opened and are not listed.
    EXPECT_EQ(names.size(), 7u);
    for (const std::string& name : names)
        EXPECT_TRUE(name.find("nosuchmodel") == std::string::npos &&
                    name.find("unix:") == std::string::npos)
            << name;
}

TEST_F(SaneLoader, FilmScannerFocusesAutomaticallyBeforeTheScan) {
    Open("pmscan:sim:film");
    SmallArea(30);
    SANE_Int info = 0;
    ASSERT_EQ(SetWord(SANE_NAME_AUTOFOCUS, SANE_TRUE, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, SANE_INFO_RELOAD_OPTIONS);
    Scan();
    // The simulator's search ends at its position 0x46, 6 on this scale.
    EXPECT_EQ(GetWord(SANE_NAME_FOCUS), 6);
}

// A simulator served on a Unix socket by a thread of this process, which
// watches every transfer it serves: a second thread that acts at chosen
// points of the backend's exchanges (a cancel, or holding a transfer until
// the test lets it go), and counts what the scanner sent.
class ServedScanner {
public:
    ServedScanner(const std::string& path, const char* model) : path_(path) {
        char error[256] = "";
        sim_ = pmsim_create(model, error, sizeof error);
        EXPECT_NE(sim_, nullptr) << error;
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        unlink(path.c_str());
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        thread_ = std::thread([this] {
            for (;;) {
                const int client = accept(listener_, nullptr, nullptr);
                if (client < 0)
                    return; // the listener was shut down
                pmsim_serve_fd(sim_, client, &ServedScanner::OnTransfer, this);
                close(client);
            }
        });
    }
    ~ServedScanner() {
        Release();
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        unlink(path_.c_str());
        pmsim_destroy(sim_);
    }
    int Transfers() const { return transfers_.load(); }
    // Calls sane_cancel(handle) from the server thread at transfer `at`.
    void CancelAt(int at, SANE_Handle handle) {
        handle_ = handle;
        cancelAt_.store(at);
    }
    // Holds transfer `at` (before it is answered) until Release().
    void HoldAt(int at) {
        std::lock_guard<std::mutex> lock(mutex_);
        holdAt_ = at;
        released_ = false;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Bytes the scanner sent, and whether a block was answered with CAN
    // (the library's abort of a running scan).
    std::size_t BytesSent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytesSent_;
    }
    // Waits until `ready` holds (checked at each transfer), at most 20 s.
    bool WaitUntil(const std::function<bool(ServedScanner&)>& ready) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            lock.unlock();
            const bool done = ready(*this);
            lock.lock();
            return done;
        });
    }
    bool Held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    bool Aborted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return aborted_;
    }

private:
    static void OnTransfer(void* context, const char* line) {
        auto* self = static_cast<ServedScanner*>(context);
        const int n = ++self->transfers_;
        if (n == self->cancelAt_.load())
            sane_cancel(self->handle_);
        std::unique_lock<std::mutex> lock(self->mutex_);
        unsigned long length = 0;
        if (std::sscanf(line, "R %lu -> ", &length) == 1 && !std::strstr(line, "failed") &&
            !std::strstr(line, "stalled"))
            self->bytesSent_ += length;
        if (std::strcmp(line, "W 18") == 0)
            self->aborted_ = true;
        if (n == self->holdAt_) {
            self->held_ = true;
            self->changed_.notify_all();
            self->changed_.wait(lock, [self] { return self->released_; });
            self->held_ = false;
        }
        self->changed_.notify_all();
    }

    std::string path_;
    PMSim* sim_ = nullptr;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<int> transfers_{0}, cancelAt_{-1};
    SANE_Handle handle_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t bytesSent_ = 0;
    bool aborted_ = false, held_ = false, released_ = true;
    int holdAt_ = -1;
};

// SANE's loader keeps (and never frees) its record of a handle open at
// sane_exit: kept reachable here, so a leak check does not count it.
SANE_Handle volatile g_leftToTheLoader = nullptr;

class SaneCancel : public SaneLoader {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pmscan-sane-cancel-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch_ = pattern;
        socket_ = scratch_ + "/scanner.sock";
        std::ofstream(scratch_ + "/dll.conf") << "pmscan\n";
        // The served scanner, and one that stops sending image blocks (at
        // once, as the built-in simulator's reads fail).
        std::ofstream(scratch_ + "/pmscan.conf")
            << "unix " << socket_ << "\nsim flatbed,stall=12,blocklines=16\n";
        configDir_ = scratch_;
        SaneLoader::SetUp();
    }
    void TearDown() override {
        SaneLoader::TearDown();
        server_.reset();
        for (const char* name : {"/dll.conf", "/pmscan.conf"})
            unlink((scratch_ + name).c_str());
        rmdir(scratch_.c_str());
    }

    // For the tests of the acquisition thread's read-ahead: the whole bed
    // in grey at 300 dpi (2544 x 3507 pixels, 8.9 MB), or `heightMm` of it.
    // Returns the bytes of one library call (256 KB of lines, the size of
    // each block the backend queues).
    std::size_t LongScan(SANE_Parameters* p, double heightMm = 0) {
        EXPECT_EQ(SetString(SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_GRAY), SANE_STATUS_GOOD);
        EXPECT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 300), SANE_STATUS_GOOD);
        if (heightMm > 0) {
            EXPECT_EQ(SetWord(SANE_NAME_SCAN_BR_Y, SANE_FIX(heightMm)), SANE_STATUS_GOOD);
        }
        EXPECT_EQ(sane_get_parameters(handle_, p), SANE_STATUS_GOOD);
        const std::size_t line = std::size_t(p->bytes_per_line);
        return 256 * 1024 / line * line;
    }
    std::size_t FrameBytes(const SANE_Parameters& p) {
        return std::size_t(p.bytes_per_line) * std::size_t(p.lines);
    }

    std::string scratch_, socket_;
    std::unique_ptr<ServedScanner> server_;
};

TEST_F(SaneCancel, CancelFromASecondThreadAtEveryTransferEndsTheScanCleanly) {
    const struct {
        const char* model;
        const char* mode;
        int depth, dpi;
    } cases[] = {
        // 16-bit colour: several library calls, so cancels land in
        // sane_start (settings, start, first blocks) and between and inside
        // the reads.
        {"flatbed", SANE_VALUE_SCAN_MODE_COLOR, 16, 150},
        // The feeder: cancels also land in the feed, and a fed page is
        // ejected. Its pages differ, so the scans compare by size.
        {"feeder,pages=1000", SANE_VALUE_SCAN_MODE_GRAY, 8, 75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        server_ = std::make_unique<ServedScanner>(socket_, c.model);
        Open(("pmscan:unix:" + socket_).c_str());
        ASSERT_EQ(SetString(SANE_NAME_SCAN_MODE, c.mode), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(SANE_NAME_BIT_DEPTH, c.depth), SANE_STATUS_GOOD);
        SmallArea();
        ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, c.dpi), SANE_STATUS_GOOD);
        const bool samePages = std::strcmp(c.model, "flatbed") == 0;
        const int before = server_->Transfers();
        const std::vector<uint8_t> reference = Scan();
        const int perScan = server_->Transfers() - before;
        ASSERT_GT(perScan, 10);
        auto whole = [&](const std::vector<uint8_t>& data) {
            return samePages ? data == reference : data.size() == reference.size();
        };

        int cancelledInStart = 0, cancelledInRead = 0;
        for (int k = 1; k <= perScan; ++k) {
            SCOPED_TRACE("cancel at transfer " + std::to_string(k) + " of " +
                         std::to_string(perScan));
            server_->CancelAt(server_->Transfers() + k, handle_);
            SANE_Status status = sane_start(handle_);
            std::vector<uint8_t> data;
            if (status == SANE_STATUS_GOOD)
                data = ReadAll(&status, 4096);
            else
                ++cancelledInStart;
            // Cancelled, unless the cancel came once the last block was in.
            if (status == SANE_STATUS_EOF) {
                EXPECT_TRUE(whole(data));
                EXPECT_GT(k, perScan / 2);
            } else {
                EXPECT_EQ(status, SANE_STATUS_CANCELLED);
                cancelledInRead += data.empty() ? 0 : 1;
            }
            sane_cancel(handle_);
            // The next scan, in the same process on the same handle, is whole.
            server_->CancelAt(-1, nullptr);
            EXPECT_TRUE(whole(Scan()));
        }
        EXPECT_GT(cancelledInStart, 0);
        if (samePages) {
            EXPECT_GT(cancelledInRead, 0); // the feeder's small scan is one call
        }
        sane_close(handle_);
        handle_ = nullptr;
        server_.reset();
    }
}

TEST_F(SaneCancel, TheScannerRunsAheadToTheBoundAndACancelStopsItAtOnce) {
    server_ = std::make_unique<ServedScanner>(socket_, "flatbed");
    Open(("pmscan:unix:" + socket_).c_str());
    SANE_Parameters p = {};
    const std::size_t call = LongScan(&p);
    ASSERT_GT(FrameBytes(p), 30 * call);
    ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
    SANE_Byte first = 0;
    SANE_Int length = 0;
    ASSERT_EQ(sane_read(handle_, &first, 1, &length), SANE_STATUS_GOOD);
    // While the frontend holds the first block, the scanner goes on: 15
    // more calls fill the queue's 16 blocks.
    EXPECT_TRUE(server_->WaitUntil([&](ServedScanner& s) { return s.BytesSent() >= 15 * call; }));
    // A cancel from another thread, and no call of the frontend's after it:
    // the acquisition thread, waiting for room, ends the scan by itself.
    std::thread([this] { sane_cancel(handle_); }).join();
    EXPECT_TRUE(server_->WaitUntil([](ServedScanner& s) { return s.Aborted(); }));
    // No further than the bound (16 calls; the abort takes one more block).
    EXPECT_LE(server_->BytesSent(), 17 * call);
    EXPECT_EQ(sane_read(handle_, &first, 1, &length), SANE_STATUS_CANCELLED);
    EXPECT_EQ(sane_read(handle_, &first, 1, &length), SANE_STATUS_CANCELLED);
    SmallArea();
    SANE_Parameters small = {};
    const std::size_t got = Scan(&small).size();
    EXPECT_EQ(got, FrameBytes(small));
}

TEST_F(SaneCancel, ACancelWhileReadWaitsForTheScannerEndsTheRead) {
    server_ = std::make_unique<ServedScanner>(socket_, "flatbed");
    Open(("pmscan:unix:" + socket_).c_str());
    SANE_Parameters p = {};
    LongScan(&p, 60); // 7 library calls
    const int before = server_->Transfers();
    const std::vector<uint8_t> reference = Scan();
    const int perScan = server_->Transfers() - before;
    // The scanner holds a transfer of the last call: the frontend reads all
    // that came before and waits in sane_read; another thread cancels then.
    server_->HoldAt(server_->Transfers() + perScan - 10);
    ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
    std::thread canceller([this] {
        EXPECT_TRUE(server_->WaitUntil([](ServedScanner& s) { return s.Held(); }));
        sane_cancel(handle_);
        server_->Release();
    });
    SANE_Status status = SANE_STATUS_GOOD;
    const std::vector<uint8_t> data = ReadAll(&status, 65536);
    canceller.join();
    EXPECT_EQ(status, SANE_STATUS_CANCELLED);
    EXPECT_LT(data.size(), reference.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reference.begin()));
    EXPECT_EQ(Scan(), reference);
}

TEST_F(SaneCancel, CloseAndExitStopTheScanThreadFirst) {
    server_ = std::make_unique<ServedScanner>(socket_, "flatbed");
    for (const bool exit : {false, true}) {
        SCOPED_TRACE(exit ? "sane_exit" : "sane_close");
        Open(("pmscan:unix:" + socket_).c_str());
        SANE_Parameters p = {};
        const std::size_t call = LongScan(&p);
        ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
        SANE_Byte first = 0;
        SANE_Int length = 0;
        ASSERT_EQ(sane_read(handle_, &first, 1, &length), SANE_STATUS_GOOD);
        EXPECT_TRUE(
            server_->WaitUntil([&](ServedScanner& s) { return s.BytesSent() >= 4 * call; }));
        if (exit) {
            g_leftToTheLoader = handle_;
            sane_exit();
            handle_ = nullptr;
            SANE_Int version = 0;
            ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
        } else {
            sane_close(handle_);
            handle_ = nullptr;
        }
        // The scan was aborted before the call returned; the scanner then
        // serves the next scan whole.
        EXPECT_TRUE(server_->Aborted());
        Open(("pmscan:unix:" + socket_).c_str());
        SmallArea();
        SANE_Parameters small = {};
        const std::size_t got = Scan(&small).size();
        EXPECT_EQ(got, FrameBytes(small));
        sane_close(handle_);
        handle_ = nullptr;
    }
}

TEST_F(SaneCancel, AScannerThatStopsMidScanIsAnIOErrorAtRead) {
    // Blocks of 16 lines: the first call (103 lines) takes 7, and the
    // scanner stops in the second, after sane_start has returned.
    Open("pmscan:sim:flatbed,stall=12,blocklines=16");
    SANE_Parameters p = {};
    const std::size_t call = LongScan(&p, 100);
    ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
    SANE_Status status = SANE_STATUS_GOOD;
    const std::vector<uint8_t> data = ReadAll(&status, 10000);
    EXPECT_EQ(status, SANE_STATUS_IO_ERROR);
    // The lines of the first call, none of the failed one.
    EXPECT_EQ(data.size(), call);
    SANE_Int length = 0;
    SANE_Byte byte = 0;
    EXPECT_NE(sane_read(handle_, &byte, 1, &length), SANE_STATUS_GOOD);
}

} // namespace
