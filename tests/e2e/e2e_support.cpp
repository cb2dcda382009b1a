/*
 * Builds the image a scan should deliver, runs the real scan, and compares the two. BuildExpected
 * gets the scan parameters from Derive, takes each pixel from the chart with Sample and packs it.
 * Session::Scan fills the context, collects the delivered pieces and puts their lines in top-down
 * order, and Compare reports the first mismatch. The sleep counter and the settings root with its
 * serial number are shared by the whole process, and each scan points the environment at a new
 * settings directory before setup.
 */
#include "e2e_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "chart.h"

namespace e2e {

namespace {

uint32_t gSleeps = 0;

// Returns at once, so these waits take no real time. The counter is not reset; Scan reports the
// difference over its own run.
void OnSleep(void*, uint32_t) {
    ++gSleeps;
}
void OnDebugOutput(void*, const char*) {}
void OnRepaint(void*, void*) {}
uint32_t OnExecutionState(void*, uint32_t flags) {
    return flags;
}

int32_t PMSCAN_CALL OnProgress(int32_t) {
    return 0;
}

// What the library asks the scanner for, derived here from the pixel type
// and the model as the pixel-type description gives it.
struct Derived {
    int bits; // bits per sample
    int mode; // 0 mono, 2 line sequential, 0x12, 0x13
    int d;    // colour line distance in image lines
    int m;    // line averaging factor
    bool corrected;
};

Derived Derive(const ScanCase& c) {
    // Indexed by the pixel type number, so the order must follow the PM_PIXEL values, as must the
    // two group tables in BuildExpected.
    static const int kBits[9] = {1, 4, 8, 1, 3, 8, 4, 16, 16};
    Derived v{};
    v.bits = kBits[c.pixelType];
    if (c.pixelType == PM_PIXEL_SUPERCOLOR && c.preview)
        v.bits = 8;
    switch (c.pixelType) {
    case PM_PIXEL_COLOR16:
    case PM_PIXEL_COLOR256:
    case PM_PIXEL_SUPERCOLOR:
        v.mode = 2;
        break;
    case PM_PIXEL_TRUECOLOR:
        v.mode = c.lineColour ? 0x12 : 0x13;
        break;
    case PM_PIXEL_COLOR4096:
        v.mode = 0x13;
        break;
    default:
        v.mode = 0;
    }
    const ModelFacts f = FactsFor(c.config);
    // Rounded down to whole lines: with a distance of 2 at 300 dpi, a 600 dpi scan gives 4 and a
    // 100 dpi scan gives 0, which also turns colour correction off below.
    v.d = 0;
    if ((v.mode == 0x12 || v.mode == 0x13) && f.lineDistance != 0)
        v.d = c.res * f.lineDistance / f.lineDistanceResolution;
    // Averaging needs a known line-distance resolution; the default of -1 leaves one line. With
    // 300, a request of 3 gives 3 at 150 dpi, 2 at 600 dpi and 1 above that. The request must be
    // at least 1, since Sample divides by this factor.
    v.m = 1;
    if (v.bits != 1 && f.lineDistanceResolution > 0 && c.res <= 2 * f.lineDistanceResolution) {
        v.m = c.meanRequest;
        if (c.meanRequest > 2 && c.res == 2 * f.lineDistanceResolution)
            v.m = 2;
    }
    // Only what the library realigns is colour-corrected.
    v.corrected = c.pixelType == PM_PIXEL_TRUECOLOR && !c.preview && c.correction && v.d > 0;
    return v;
}

// One scanner sample of output pixel (x, j): channel 0..2 (R, G, B) or 3
// (grey), reduced to the scanner's bits and averaged over the m scanner
// lines that make the output line.
uint32_t Sample(const ScanCase& c, const Derived& v, int x, int j, int channel) {
    uint32_t sum = 0;
    for (int k = 0; k < v.m; ++k) {
        // The chart is read m times finer down the page than across. For top 330, j 1 and m 2 at
        // 300 dpi, the rows are 662 and 663 at 600 dpi.
        const int64_t row = int64_t(c.top + j) * v.m + k;
        const pmsim::Rgb16 p = c.page < 0
                                   ? pmsim::kWhite
                                   : pmsim::ChartPixel(c.left + x, row, c.res, c.res * v.m, c.page);
        const uint32_t s =
            channel == 3 ? pmsim::GreyOf(p) : (channel == 0 ? p.r : (channel == 1 ? p.g : p.b));
        // 16-bit samples bypass the tables. A sample of 0x8000 becomes 255 - 128 = 127, which is 7
        // at 4 bits, 3 at 3 bits and 0 at 1 bit.
        if (c.gammaInvert && v.bits <= 8) {
            // Tables map the 8-bit sample before any reduction.
            const uint32_t t = 255 - (s >> 8);
            sum += v.bits == 8 ? t : (v.bits == 4 ? t >> 4 : (v.bits == 3 ? t >> 5 : t >> 7));
            continue;
        }
        switch (v.bits) {
        case 16:
            sum += s;
            break;
        case 8:
            sum += s >> 8;
            break;
        case 4:
            sum += s >> 12;
            break;
        case 3:
            sum += s >> 13;
            break;
        default:
            sum += s >= 0x8000 ? 1 : 0;
        }
    }
    // Adding half the divisor rounds to the nearest value, halves upward: 10 and 11 over two lines
    // give 22 / 2 = 11.
    return (sum + uint32_t(v.m) / 2) / uint32_t(v.m);
}

// Takes off one step in eleven, so 252 gives 252 - 22 = 230. The top three inputs depart from that
// formula, which would give 230, 231 and 232 for them.
uint8_t PreviewGrey(uint32_t i) {
    if (i <= 252)
        return uint8_t(i - i / 11);
    return i == 253 ? 231 : (i == 254 ? 232 : 234);
}

// Maps a 3-bit sample to one of six levels: 3 gives 18 / 7 = 2 and 7 gives 38 / 7 = 5.
uint32_t CubeLevel(uint32_t v) {
    return (5 * v + 3) / 7;
} // nearest to 5v/7

// Works in units of 1/1024. Each matrix row adds up to 1024, so equal red, green and blue pass
// unchanged. Pure red 255 gives 298860 in the first row, which is cut to 255, and negative sums in
// the other two, which become 0.
void Correct(uint32_t rgb[3]) {
    static const int32_t kMatrix[3][3] = {{1172, -72, -76}, {-72, 1128, -32}, {-8, -368, 1400}};
    // Results are held back here because all three rows need the uncorrected inputs.
    int32_t out[3];
    for (int r = 0; r < 3; ++r) {
        int32_t s = 0;
        for (int k = 0; k < 3; ++k)
            s += kMatrix[r][k] * int32_t(rgb[k]);
        s = s < 0 ? 0 : (s > 255 * 1024 ? 255 * 1024 : s);
        out[r] = s >> 10;
    }
    for (int r = 0; r < 3; ++r)
        rgb[r] = uint32_t(out[r]);
}

std::string gSettingsRoot;
int gSettingsSerial = 0;

} // namespace

std::string Describe(const ScanCase& c) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s type %d layout %d %d dpi area %d,%d %dx%d%s%s mean %d%s%s page %d%s",
                  c.config.c_str(), c.pixelType, c.layout, c.res, c.left, c.top, c.width, c.height,
                  c.preview ? " preview" : "", c.monoInvert ? " inverted" : "", c.meanRequest,
                  c.correction ? "" : " uncorrected", c.lineColour ? " line-by-line" : "", c.page,
                  c.gammaInvert ? " gamma" : "");
    return text;
}

void InstallHooks() {
    pmscan_set_sleep_hook(OnSleep, nullptr);
    pmscan_set_debug_output_hook(OnDebugOutput, nullptr);
    pmscan_set_repaint_hook(OnRepaint, nullptr);
    pmscan_set_execution_state_hook(OnExecutionState, nullptr);
}

uint32_t SleepCount() {
    return gSleeps;
}

// The model's own values come first, then options after a comma replace them, the last one
// winning: "film,linedistance=4" gives 4 at 300. An unknown model without options keeps the
// defaults, which mean no line distance and no averaging.
ModelFacts FactsFor(const std::string& config) {
    ModelFacts f;
    if (config.rfind("film", 0) == 0 || config.rfind("D1", 0) == 0) {
        f.lineDistanceResolution = 300;
        f.lineDistance = 2;
    }
    size_t at = 0;
    while ((at = config.find(',', at)) != std::string::npos) {
        ++at;
        if (config.compare(at, 13, "linedistance=") == 0)
            f.lineDistance = std::atoi(config.c_str() + at + 13);
        else if (config.compare(at, 6, "ldres=") == 0)
            f.lineDistanceResolution = std::atoi(config.c_str() + at + 6);
    }
    return f;
}

// Each call makes a new numbered directory, so a file written for an earlier case cannot affect
// this one. A case with default settings gets a directory without a file. If no temporary root can
// be made, the directories go straight under /tmp.
void PrepareSettings(const ScanCase& c) {
    if (gSettingsRoot.empty()) {
        char templ[] = "/tmp/pmscan-e2e-XXXXXX";
        const char* made = mkdtemp(templ);
        gSettingsRoot = made ? made : "/tmp";
    }
    const std::string dir = gSettingsRoot + "/w" + std::to_string(++gSettingsSerial);
    const std::string sub = dir + "/Twain_32/LumoFBL";
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/Twain_32").c_str(), 0700);
    mkdir(sub.c_str(), 0700);
    if (!c.correction || c.lineColour) {
        std::ofstream ini(sub + "/tarntwn32l.ini");
        if (!c.correction)
            ini << "[ColorCoeff]\nColor Correction Flag=0\n";
        if (c.lineColour)
            ini << "[Other Settings]\nbColorByte=0\n";
    }
    setenv("PMSCAN_WINDOWS_DIR", dir.c_str(), 1);
}

void RemoveSettings() {
    // The fallback root is the shared /tmp itself, which must not be deleted. Clearing the name
    // afterwards lets a later PrepareSettings make a new root.
    if (gSettingsRoot.empty() || gSettingsRoot == "/tmp")
        return;
    std::error_code ignored;
    std::filesystem::remove_all(gSettingsRoot, ignored);
    gSettingsRoot.clear();
}

Expected BuildExpected(const ScanCase& c) {
    static const uint32_t kPixelsPerGroup[9] = {8, 2, 1, 2, 1, 1, 1, 1, 1};
    static const uint32_t kBytesPerGroup[9] = {1, 1, 1, 1, 1, 3, 2, 6, 2};
    const Derived v = Derive(c);
    const int pt = c.pixelType;
    const uint32_t w = uint32_t(c.width);
    Expected e;
    const uint32_t ppg = kPixelsPerGroup[pt];
    const uint32_t bpg = pt == PM_PIXEL_SUPERCOLOR && c.preview ? 3 : kBytesPerGroup[pt];
    // Lines are padded to four bytes, except 4-bit formats in layout 1. At width 181, Mono2 needs
    // 23 bytes and takes 24; Mono16 needs 91 and takes 92 in layout 0 but 91 in layout 1.
    e.stride = (w + ppg - 1) / ppg * bpg;
    if (!(c.layout == 1 && ppg == 2))
        e.stride = (e.stride + 3) & ~3u;
    e.dataBytes = (w + ppg - 1) / ppg * bpg;
    e.bitsPerPixel = bpg * 8 / ppg;
    // Keeps the bits that belong to real pixels: at width 181 the last byte holds 5 of them, so
    // the mask is 0xF8.
    if (ppg == 8 && w % 8 != 0)
        e.lastMask = uint8_t(0xFF << (8 - w % 8));
    if (ppg == 2 && w % 2 != 0)
        e.lastMask = 0xF0;
    // Must start at zero, because the packed formats OR their pixels into shared bytes.
    e.image.assign(size_t(e.stride) * uint32_t(c.height), 0);

    // Index formats and SuperColor take their first position from blue in
    // layout 1 and from red otherwise; TrueColor the other way round.
    const bool blueFirst = c.layout == 1;
    for (int j = 0; j < c.height; ++j) {
        uint8_t* line = e.image.data() + size_t(j) * e.stride;
        for (uint32_t i = 0; i < w; ++i) {
            const int x = int(i);
            if (v.mode == 0) {
                const uint32_t g = Sample(c, v, x, j, 3);
                switch (pt) {
                case PM_PIXEL_MONO2:
                    if ((g != 0) != c.monoInvert)
                        line[i / 8] |= uint8_t(0x80 >> (i % 8));
                    break;
                case PM_PIXEL_MONO16:
                    // The even pixel takes the high half of the byte and the odd one the low half.
                    line[i / 2] |= uint8_t(i % 2 ? g : g << 4);
                    break;
                case PM_PIXEL_MONO256:
                    line[i] = c.preview ? PreviewGrey(g) : uint8_t(g);
                    break;
                default: // Mono4096
                    line[2 * i] = uint8_t(g);
                    line[2 * i + 1] = uint8_t(g >> 8);
                }
                continue;
            }
            uint32_t rgb[3] = {Sample(c, v, x, j, 0), Sample(c, v, x, j, 1), Sample(c, v, x, j, 2)};
            const uint32_t a = blueFirst ? rgb[2] : rgb[0];
            const uint32_t b = rgb[1];
            const uint32_t cc = blueFirst ? rgb[0] : rgb[2];
            switch (pt) {
            case PM_PIXEL_COLOR16: {
                // Each sample is one bit here, so the index runs from 0 to 7.
                const uint32_t index = 4 * a + 2 * b + cc;
                line[i / 2] |= uint8_t(i % 2 ? index : index << 4);
                break;
            }
            case PM_PIXEL_COLOR256:
                // An index into a 6 by 6 by 6 colour cube, from 0 to 36 * 5 + 6 * 5 + 5 = 215.
                line[i] = uint8_t(36 * CubeLevel(a) + 6 * CubeLevel(b) + CubeLevel(cc));
                break;
            case PM_PIXEL_TRUECOLOR:
                // Correction needs the samples in red, green, blue order, so it comes before the
                // layout decides the byte order.
                if (v.corrected)
                    Correct(rgb);
                for (int k = 0; k < 3; ++k)
                    line[3 * i + k] = uint8_t(c.layout == 1 ? rgb[k] : rgb[2 - k]);
                break;
            case PM_PIXEL_COLOR4096:
                // Three 4-bit samples in two bytes, the same in each layout: blue alone in the
                // first, green above red in the second.
                line[2 * i] = uint8_t(rgb[2]);
                line[2 * i + 1] = uint8_t(rgb[1] << 4 | rgb[0]);
                break;
            default: { // SuperColor
                const uint32_t pos[3] = {a, b, cc};
                for (int k = 0; k < 3; ++k) {
                    if (c.preview) {
                        line[3 * i + k] = uint8_t(pos[k]);
                    } else {
                        // Final scans store 16 bits per colour, low byte first; previews store one
                        // byte.
                        line[6 * i + 2 * k] = uint8_t(pos[k]);
                        line[6 * i + 2 * k + 1] = uint8_t(pos[k] >> 8);
                    }
                }
            }
            }
        }
        if (c.scannedWidth > 0 && c.scannedWidth < c.width) {
            // Beyond the glass each pixel repeats the last one scanned
            // (whole-byte pixels only).
            const uint32_t bpp = e.bitsPerPixel / 8;
            // Runs after the whole line is packed, since it copies finished pixels: with 144
            // scanned of 181, pixels 144 to 180 repeat pixel 143. For packed formats bpp is 0 and
            // nothing is copied.
            for (uint32_t i = uint32_t(c.scannedWidth); i < w; ++i)
                std::memcpy(line + i * bpp, line + (c.scannedWidth - 1) * bpp, bpp);
        }
    }
    return e;
}

// The library is given the context's address here, and Scan later changes the record without
// passing it again. The Session must therefore stay alive and in place until Close.
bool Session::Open(PMDevice* device) {
    std::memset(&context, 0, sizeof context);
    context.deviceInterface = device;
    context.tSetting = 0xFFFF;
    context.gamma = 100;
    context.meanRequest = 1;
    return PMOpenScanner(&context) == 1;
}

void Session::Close() {
    PMCloseScanner();
}

ScanOutcome Session::Scan(const ScanCase& c) {
    ScanOutcome out;
    out.opened = true;
    PrepareSettings(c);
    const uint32_t sleepsBefore = gSleeps;
    context.pixelType = c.pixelType;
    context.resolutionX = c.res;
    context.resolutionY = c.res;
    context.imageLeft = c.left;
    context.imageTop = c.top;
    context.imageWidth = c.width;
    context.imageHeight = c.height;
    context.previewMode = c.preview ? 1 : 0;
    context.monoInvert = c.monoInvert ? 1 : 0;
    context.meanRequest = uint8_t(c.meanRequest);
    context.userGammaTables = c.gammaInvert ? 1 : 0;
    context.gammaTableMode = 0;
    // Without inversion the tables hold the identity, so nothing from an earlier inverted scan on
    // this session remains.
    for (int i = 0; i < 256; ++i) {
        const uint8_t t = uint8_t(c.gammaInvert ? 255 - i : i);
        context.gammaTableRed[i] = context.gammaTableGreen[i] = context.gammaTableBlue[i] = t;
    }
    PMInitAcquire(c.layout, OnProgress, &out.setup);
    // A failed setup returns here with completed false, an empty image and no sleep count. The
    // checks also ensure that the sizes below are positive before they become unsigned.
    if (out.setup.status != 1 || out.setup.bytesPerLine <= 0 || out.setup.lineCount <= 0) {
        out.error = PMGetScanError();
        return out;
    }
    const uint32_t stride = uint32_t(out.setup.bytesPerLine);
    const uint32_t lines = uint32_t(out.setup.lineCount);
    const bool topDown = c.layout == 1 || c.layout == 3 || c.layout == 5 || c.layout == 6;
    std::vector<uint8_t> buffer(size_t(stride) * c.linesPerCall);
    out.image.assign(size_t(stride) * lines, 0);
    uint32_t delivered = 0;
    // At most lines + 2 calls, so a library that keeps reporting success with no lines and no end
    // cannot hang the test.
    for (uint32_t call = 0; call <= lines + 1; ++call) {
        AcquireResult r{};
        // Refilled before each call, so bytes the library claims but does not write hold 0xA5
        // instead of data from the previous call.
        std::memset(buffer.data(), 0xA5, buffer.size());
        PMAcquireImage(buffer.data(), uint32_t(buffer.size()), &r);
        if (r.status != 1 || r.linesInCall < 0 || delivered + uint32_t(r.linesInCall) > lines)
            break;
        const uint32_t n = uint32_t(r.linesInCall);
        for (uint32_t i = 0; i < n; ++i) {
            // In the other layouts the lines within one call are stored bottom-up, while the calls
            // themselves still advance down the page. With 7 lines, the topmost is in slot 6.
            const uint32_t slot = topDown ? i : n - 1 - i;
            std::memcpy(out.image.data() + size_t(delivered + i) * stride,
                        buffer.data() + size_t(slot) * stride, stride);
        }
        delivered += n;
        if (r.endOfImage) {
            // An end reported before all promised lines have arrived does not count as complete.
            out.completed = delivered == lines;
            break;
        }
    }
    out.error = PMGetScanError();
    out.sleeps = gSleeps - sleepsBefore;
    return out;
}

ScanOutcome RunScan(PMDevice* device, const ScanCase& c) {
    Session s;
    // The error is read before Close, and opened stays false, which Compare reports ahead of
    // anything else.
    if (!s.Open(device)) {
        ScanOutcome out;
        out.error = PMGetScanError();
        s.Close();
        return out;
    }
    ScanOutcome out = s.Scan(c);
    s.Close();
    return out;
}

// The checks run in dependency order: the stride must match before a size difference can be given
// in lines, and both before the bytes can be walked with one offset. A failed setup can thus show
// up as a stride mismatch.
std::string Compare(const Expected& e, const ScanOutcome& got) {
    char text[512];
    if (!got.opened)
        return "the scanner did not open (error " + std::to_string(got.error) + ")";
    if (uint32_t(got.setup.bytesPerLine) != e.stride) {
        std::snprintf(text, sizeof text, "stride %d, expected %u", got.setup.bytesPerLine,
                      e.stride);
        return text;
    }
    if (!got.completed)
        return "the scan did not complete (error " + std::to_string(got.error) + ")";
    const uint32_t lines = uint32_t(e.image.size() / e.stride);
    if (got.image.size() != e.image.size()) {
        std::snprintf(text, sizeof text, "%zu lines delivered, expected %u",
                      got.image.size() / e.stride, lines);
        return text;
    }
    for (uint32_t j = 0; j < lines; ++j) {
        const uint8_t* g = got.image.data() + size_t(j) * e.stride;
        const uint8_t* x = e.image.data() + size_t(j) * e.stride;
        // Padding after dataBytes is not compared, and the mask applies to the last data byte
        // alone.
        for (uint32_t b = 0; b < e.dataBytes; ++b) {
            const uint8_t mask = b + 1 == e.dataBytes ? e.lastMask : 0xFF;
            if (((g[b] ^ x[b]) & mask) == 0)
                continue;
            // In packed formats this is the first pixel of the byte: byte 22 of a Mono2 line gives
            // pixel 176. In TrueColor, byte 100 gives 800 / 24 = 33.
            const uint32_t pixel = b * 8 / e.bitsPerPixel;
            // Shows up to six bytes on either side, cut at the line's ends, with the differing
            // byte in brackets.
            const uint32_t from = b >= 6 ? b - 6 : 0;
            const uint32_t to = b + 7 < e.dataBytes ? b + 7 : e.dataBytes;
            std::string gs, xs;
            for (uint32_t k = from; k < to; ++k) {
                std::snprintf(text, sizeof text, k == b ? "[%02X] " : "%02X ", g[k]);
                gs += text;
                std::snprintf(text, sizeof text, k == b ? "[%02X] " : "%02X ", x[k]);
                xs += text;
            }
            if (std::getenv("PMSCAN_E2E_DUMP") != nullptr) {
                // The whole line, for a closer look.
                for (const uint8_t* l : {g, x}) {
                    for (uint32_t k = 0; k < e.dataBytes; ++k)
                        std::fprintf(stderr, "%02X%s", l[k], (k + 1) % 32 ? " " : "\n");
                    std::fprintf(stderr, "\n--\n");
                }
            }
            std::snprintf(text, sizeof text,
                          "first difference at line %u, pixel %u (byte %u of %u)\n"
                          "  got      %s\n  expected %s",
                          j, pixel, b, e.dataBytes, gs.c_str(), xs.c_str());
            return text;
        }
    }
    return "";
}

} // namespace e2e
