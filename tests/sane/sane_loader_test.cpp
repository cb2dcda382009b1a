// The backend through libsane's dll loader, as a frontend calls it: cancel
// part-way, exact parameters, SANE's bit and byte order, option info flags,
// feeder and failure statuses.
#include <gtest/gtest.h>
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class SaneLoader : public ::testing::Test {
protected:
    void SetUp() override {
        // The loader reads both at sane_init: dll.conf and pmscan.conf from
        // the test configuration, the backend from the build tree, the net
        // backend from the SANE tree.
        setenv("SANE_CONFIG_DIR", PMSCAN_SANE_TEST_CONFIG, 1);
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
    // Values the options do not offer are refused, as the pmscan tool
    // refuses them, and leave the value as it was.
    const struct {
        const char* name;
        SANE_Word value;
    } refused[] = {
        {SANE_NAME_SCAN_BR_X, SANE_FIX(1000)},
        {SANE_NAME_SCAN_TL_X, SANE_FIX(-10)},
        {SANE_NAME_SCAN_BR_Y, SANE_FIX(-0.5)},
        {SANE_NAME_SCAN_RESOLUTION, 0},
        {SANE_NAME_SCAN_RESOLUTION, -5},
        {"warmup-timeout", -1},
        {"warmup-timeout", 3601},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.value));
        const SANE_Word before = GetWord(r.name);
        EXPECT_EQ(SetWord(r.name, r.value), SANE_STATUS_INVAL);
        EXPECT_EQ(GetWord(r.name), before);
    }
    EXPECT_EQ(SetString(SANE_NAME_SCAN_MODE, "Halftone"), SANE_STATUS_INVAL);
    // Options are fixed while a scan runs.
    ASSERT_EQ(sane_start(handle_), SANE_STATUS_GOOD);
    EXPECT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 75), SANE_STATUS_DEVICE_BUSY);
    sane_cancel(handle_);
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
                             "pmscan:tcp:127.0.0.1:9", "pmscan:usb:1d6b:0002", "pmscan:usb:"})
        EXPECT_EQ(sane_open(name, &other), SANE_STATUS_ACCESS_DENIED) << name;
    EXPECT_EQ(sane_open("pmscan:nonsense", &other), SANE_STATUS_INVAL);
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
    EXPECT_EQ(names.size(), 6u);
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

} // namespace
