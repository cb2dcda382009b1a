// Runs the real pmscan program against the simulator and reads its files
// back: every mode in every format against the library's own lines, the
// error paths and their exit statuses, a feeder batch, and a scan through
// pmscan-sim over a Unix socket.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image_readers.h"
#include "pmscan/pmscan.h"
#include "pmscan_sim.h"

namespace {

using tooltest::Decoded;
using tooltest::Rgb;

using tooltest::TempDir;

// Returns the file's bytes unchanged, which the image comparisons rely on. A file that can't be
// opened gives an empty string, just as an empty file does, so a caller that has to tell the two
// apart must check that separately.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The outcome of one finished tool run. RunTool overwrites the -1 once the child has been waited
// for; a process can't exit with -1, so it can't be mistaken for a real status.
struct ToolRun {
    int status = -1;
    bool signalled = false; // killed by a signal (status is then 128 + it)
    std::string out, err;
};

// Runs pmscan with `args`; standard output and error go to files (so the tool
// never sees a terminal). PMSCAN_DEVICE and PMSCAN_TRACE are cleared unless
// `env` sets them. `started`, when given, is called with the running tool's
// process id. A run that takes longer than a minute is killed.
// `prefix` runs the tool through another program (setpriv, unshare).
ToolRun RunTool(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {},
                const std::function<void(pid_t)>& started = {},
                const std::vector<std::string>& prefix = {}) {
    // The captured output goes to a scratch directory of its own, not the test's, so that tests
    // can compare their directory's entries with exactly the files the tool should leave.
    TempDir io;
    std::string outPath = io / "stdout", errPath = io / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
        // The redirections are made in the child, between fork and exec, so the test process keeps
        // its own standard streams. Standard input comes from /dev/null, which gives end of file
        // at once to a tool that tries to read it.
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        dup2(out, 1);
        dup2(err, 2);
        dup2(in, 0);
        // Changes to the environment here stay in the child. The order matters: the variables are
        // cleared first and `env` is applied afterwards, so a test can still pass PMSCAN_DEVICE or
        // PMSCAN_TRACE on purpose while values from the developer's shell don't leak in.
        unsetenv("PMSCAN_DEVICE");
        unsetenv("PMSCAN_TRACE");
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        // With a prefix, argv[0] is the first prefix word and the tool's path becomes one of that
        // program's arguments; without one, argv[0] is the tool. execv doesn't search PATH, so a
        // prefix has to begin with a full path such as /usr/bin/unshare. The strings belong to the
        // caller's vectors and stay alive until the exec.
        std::vector<char*> argv;
        for (const std::string& p : prefix)
            argv.push_back(const_cast<char*>(p.c_str()));
        argv.push_back(const_cast<char*>(PMSCAN_TOOL_PATH));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached when the exec failed. _exit skips the exit handlers and stream flushing that the
        // child inherited from the test process, which would otherwise run twice. The status 127
        // is what a shell gives for a command it can't find, and it matches no status the tests
        // expect.
        _exit(127);
    }
    // Runs in the test process while the tool is running and before anyone has waited for it, so
    // the process id can't have passed to another process even if the tool has already ended. The
    // child may not have reached its exec yet, so a callback that signals the tool must first wait
    // for some sign of it.
    if (started)
        started(pid);
    ToolRun run;
    int wstatus = 0;
    // The minute starts after `started` has returned, so the time a callback spends waiting isn't
    // counted.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With WNOHANG, waitpid returns 0 as long as the child runs. The loop ends when it returns the
    // process id, and `wstatus` then holds how the child ended. Polling is what makes the deadline
    // possible, since a plain waitpid would block for as long as the tool hangs.
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGKILL can't be caught, so the blocking waitpid that follows comes back and reaps
            // the child. Such a run ends with status 128 + 9 = 137 and `signalled` set, besides
            // the recorded failure.
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "pmscan did not finish within a minute";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Follows the shell's rule: an exit with 6 gives 6, a death by SIGINT (2) gives 130. A tool
    // that catches SIGINT and itself exits with 130 gives the same number, which is why
    // `signalled` is kept apart.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.signalled = WIFSIGNALED(wstatus);
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
}

// --- the library's own lines, for comparison -------------------------------------

// The area the tests scan, chosen so the millimetres are whole hundredths of
// an inch: -l 2.54 -t 5.08 -x 25.654 -y 12.7 at 100 dpi is 10, 20, 101, 50
// pixels (an odd width that is not a whole byte of 1-bit pixels).
const std::vector<std::string> kAreaArgs = {"-r",   "100", "-l",     "2.54", "-t",
                                            "5.08", "-x",  "25.654", "-y",   "12.7"};
constexpr int32_t kDpi = 100, kLeft = 10, kTop = 20, kWidth = 101, kHeight = 50;

// The reference picture: raw lines in the library's own pixel layout, which Interpret decodes.
// Each entry is `stride` bytes long, including any bytes past the last pixel.
struct LibraryImage {
    int32_t stride = 0;
    std::vector<std::vector<uint8_t>> lines;
};

// Scans the area with the library directly, as a driver would, and keeps the
// lines it delivers (layout 1).
LibraryImage ScanWithLibrary(const char* config, int32_t pixelType, bool preview = false) {
    LibraryImage image;
    char error[256];
    PMSim* sim = pmsim_create(config, error, sizeof error);
    // GoogleTest's ASSERT macros can't be used in a function that returns a value, so failures are
    // recorded with EXPECT and the way out is written by hand. The empty image returned here then
    // fails the line count in ExpectSameAsLibrary.
    EXPECT_NE(sim, nullptr) << error;
    if (!sim)
        return image;
    // PMInitAcquire and PMAcquireImage aren't handed the context, although its fields are filled
    // in after PMOpenScanner took its address. The object must therefore stay in place for the
    // whole scan. Being static it's also shared by successive calls, so it's cleared first to keep
    // one scan's settings out of the next.
    static DeviceContext context;
    std::memset(&context, 0, sizeof context);
    context.deviceInterface = pmsim_device(sim);
    context.tSetting = 0xFFFF;
    EXPECT_EQ(PMOpenScanner(&context), 1);
    // The scan settings go in after the scanner is opened and before PMInitAcquire, which works
    // out the line length from them. The offsets and sizes are in pixels at this resolution.
    context.resolutionX = context.resolutionY = kDpi;
    context.pixelType = pixelType;
    context.previewMode = preview ? 1 : 0;
    context.gamma = 220;
    context.meanRequest = 1;
    context.imageWidth = kWidth;
    context.imageHeight = kHeight;
    context.imageLeft = kLeft;
    context.imageTop = kTop;
    AcquireSetup setup = {};
    PMInitAcquire(1, nullptr, &setup);
    EXPECT_EQ(setup.status, 1);
    // The line length is taken from the library and not computed from width and depth, because
    // lines may be padded. The buffer and the slicing below both depend on it.
    image.stride = setup.bytesPerLine;
    // Room for seven lines, so the picture has to come in pieces: 50 lines take at least eight
    // calls, which exercises the library's handling of an image split over calls.
    std::vector<uint8_t> buffer(std::size_t(setup.bytesPerLine) * 7);
    // The bound keeps a library that never reports the end of the image from hanging the test.
    // It's far above the number of calls that 50 lines need.
    for (int calls = 0; calls < 1000; ++calls) {
        AcquireResult result = {};
        PMAcquireImage(buffer.data(), uint32_t(buffer.size()), &result);
        EXPECT_EQ(result.status, 1);
        if (result.status != 1)
            break;
        // The lines are copied out at once because the next call fills the same buffer again.
        // linesInCall may be smaller than the buffer's seven, so only the lines actually delivered
        // are taken.
        for (int i = 0; i < result.linesInCall; ++i)
            image.lines.emplace_back(buffer.begin() + i * setup.bytesPerLine,
                                     buffer.begin() + (i + 1) * setup.bytesPerLine);
        // Checked after the lines are copied, since the call that reports the end can carry lines
        // too.
        if (result.endOfImage)
            break;
    }
    // The scanner is closed before the simulator is destroyed, because the library talks to the
    // simulator through the interface stored in the context.
    PMCloseScanner();
    pmsim_destroy(sim);
    return image;
}

// What pixel x of a library line means, read the way the output formats are
// documented (layout 1): grey or index in `value`, colour in `rgb`.
struct Meaning {
    // The pixel is a palette index: `value` holds the index and `rgb` the colour it stands for, so
    // that a file can be checked for both.
    bool indexed;
    // Selects what is compared: `rgb` when true, `value` as a grey level when false.
    bool colour;
    uint32_t value;
    Rgb rgb;
};

// Decodes one pixel independently of the tool's own conversion, so a mistake there can't hide in
// the comparison. `preview` matters for the 48-bit type alone, whose previews have another layout.
// A type without a case gives an all-zero grey meaning.
Meaning Interpret(int32_t type, const std::vector<uint8_t>& line, uint32_t x, bool preview) {
    // Two pixels share a byte, the left one in the high half: pixel 4 is line[2] >> 4 and pixel 5
    // is line[2] & 15.
    auto nibble = [&](uint32_t i) { return uint32_t(i % 2 ? line[i / 2] & 15 : line[i / 2] >> 4); };
    // Two bytes, low one first: 34 12 in memory reads as 0x1234.
    auto le16 = [&](std::size_t at) { return uint32_t(line[at] | line[at + 1] << 8); };
    switch (type) {
    case PM_PIXEL_MONO2:
        // The leftmost pixel is the top bit of its byte. Pixel 10 is in byte 1, shifted down by 7
        // - 2 = 5.
        return {false, false, uint32_t(line[x / 8] >> (7 - x % 8) & 1), {}};
    case PM_PIXEL_MONO16:
        return {false, false, nibble(x), {}};
    case PM_PIXEL_MONO256:
        return {false, false, line[x], {}};
    case PM_PIXEL_MONO4096:
        return {false, false, le16(2 * x), {}};
    case PM_PIXEL_COLOR16: {
        uint32_t i = nibble(x);
        // The three index bits switch the primaries on: bit 0 red, bit 1 green, bit 2 blue. Index
        // 5 is therefore 255, 0, 255.
        return {true, true, i, {i & 1 ? 255u : 0u, i & 2 ? 255u : 0u, i & 4 ? 255u : 0u}};
    }
    case PM_PIXEL_COLOR256: {
        uint32_t i = line[x];
        // The index counts through a 6 × 6 × 6 colour cube, red fastest and blue slowest, in steps
        // of 51. Index 100 gives red 100 % 6 = 4, green 16 % 6 = 4 and blue 100 / 36 = 2, which is
        // 204, 204, 102.
        return {true, true, i, {i % 6 * 51, i / 6 % 6 * 51, i / 36 * 51}};
    }
    case PM_PIXEL_TRUECOLOR:
        return {false, true, 0, {line[3 * x], line[3 * x + 1], line[3 * x + 2]}};
    case PM_PIXEL_COLOR4096: {
        // Here the high byte comes first, unlike le16. From the lowest four bits up, the word
        // holds red, green and blue; multiplying by 17 stretches 0..15 onto 0..255. Bytes 0A 5F
        // give red 15 × 17 = 255, green 5 × 17 = 85, blue 10 × 17 = 170.
        uint32_t bgr = uint32_t(line[2 * x] << 8 | line[2 * x + 1]);
        return {false, true, 0, {(bgr & 15) * 17, (bgr >> 4 & 15) * 17, (bgr >> 8 & 15) * 17}};
    }
    case PM_PIXEL_SUPERCOLOR:
        // The 48-bit type stores blue first, so the reads run backwards to give red, green, blue.
        // A preview has one byte a sample and three a pixel; a full scan has two a sample and six
        // a pixel. Mixing up the two would read the wrong pixels from the first one on.
        if (preview)
            return {false, true, 0, {line[3 * x + 2], line[3 * x + 1], line[3 * x]}};
        return {false, true, 0, {le16(6 * x + 4), le16(6 * x + 2), le16(6 * x)}};
    }
    return {};
}

// The file must hold the library's lines pixel for pixel.
void ExpectSameAsLibrary(const Decoded& d, const LibraryImage& library, int32_t type, bool preview,
                         bool expanded, const std::string& what) {
    // The sizes must be settled before the loop, which indexes the library's lines with the file's
    // coordinates. A failed ASSERT leaves this function but not the calling test, which carries on
    // with its next check.
    ASSERT_EQ(d.width, uint32_t(kWidth)) << what;
    ASSERT_EQ(d.height, uint32_t(kHeight)) << what;
    ASSERT_EQ(library.lines.size(), std::size_t(kHeight)) << what;
    // Stops after five differences. A picture that is wrong throughout would otherwise print a
    // failure for each of its 5050 pixels.
    int mismatches = 0;
    for (uint32_t y = 0; y < d.height && mismatches < 5; ++y) {
        for (uint32_t x = 0; x < d.width && mismatches < 5; ++x) {
            Meaning m = Interpret(type, library.lines[y], x, preview);
            bool same = m.colour ? d.Colour(x, y) == m.rgb : d.At(x, y) == m.value;
            // A file that keeps its palette must hold the library's index as well as the right
            // colour; a palette stored in another order would pass the colour check alone.
            // `expanded` is set for PNM, which has no palette and holds the colours themselves.
            if (m.indexed && !expanded)
                same = same && d.At(x, y) == m.value;
            if (!same) {
                ++mismatches;
                ADD_FAILURE() << what << ": pixel " << x << "," << y << " differs";
            }
        }
    }
}

struct ModeCase {
    const char* mode;
    int32_t type;
    int depth; // bits per sample in PNG and TIFF
    // Samples per pixel in PNG and TIFF. The two palette modes, color8 and color256, have one
    // channel because the file stores the index.
    int channels;
};
// The modes as named on the command line, with the library's pixel type and the shape the file
// should have. color4096 has 4 bits a channel in the scanner's data but 8 in the file, and color8
// is stored as 4-bit palette indexes.
const ModeCase kModeCases[] = {
    {"lineart", PM_PIXEL_MONO2, 1, 1},       {"gray4", PM_PIXEL_MONO16, 4, 1},
    {"gray", PM_PIXEL_MONO256, 8, 1},        {"gray16", PM_PIXEL_MONO4096, 16, 1},
    {"color8", PM_PIXEL_COLOR16, 4, 1},      {"color256", PM_PIXEL_COLOR256, 8, 1},
    {"color", PM_PIXEL_TRUECOLOR, 8, 3},     {"color4096", PM_PIXEL_COLOR4096, 8, 3},
    {"color48", PM_PIXEL_SUPERCOLOR, 16, 3},
};

// GoogleTest finds this function through the argument's type and uses it to print a parameter.
// Without it, a failure would show the struct as raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.mode;
}

class ModeTest : public ::testing::TestWithParam<ModeCase> {};

// One library scan serves as the reference for three tool runs, one for each file type. That works
// because the simulator delivers the same picture each time it's started with the same
// configuration and area.
TEST_P(ModeTest, EveryFormatHoldsTheLibrarysLines) {
    const ModeCase& c = GetParam();
    LibraryImage library = ScanWithLibrary("flatbed", c.type);
    TempDir dir;
    for (const char* ext : {"png", "tiff", "pnm"}) {
        std::string path = dir / (std::string("scan.") + ext);
        std::vector<std::string> args = {"scan", "-d", "sim:flatbed", "--mode", c.mode, "-o", path};
        args.insert(args.end(), kAreaArgs.begin(), kAreaArgs.end());
        ToolRun run = RunTool(args);
        ASSERT_EQ(run.status, 0) << ext << ": " << run.err;
        Decoded d;
        std::string error;
        ASSERT_TRUE(tooltest::ReadImage(path, &d, &error)) << error;
        // PNM is left out of the checks on depth, channels and resolution: it has no field for a
        // resolution, and palette modes are stored there as plain colour. Its pixels are still
        // compared below.
        bool pnm = std::string(ext) == "pnm";
        if (!pnm) {
            EXPECT_EQ(d.bitDepth, c.depth) << ext;
            EXPECT_EQ(d.channels, c.channels) << ext;
            // The tolerance allows for formats that store the resolution rounded. PNG counts whole
            // pixels per metre: 100 dpi is 3937.008, stored as 3937, which reads back as 99.9998.
            EXPECT_NEAR(d.dpiX, kDpi, 0.05) << ext;
            EXPECT_NEAR(d.dpiY, kDpi, 0.05) << ext;
        }
        ExpectSameAsLibrary(d, library, c.type, false, pnm, std::string(c.mode) + "." + ext);
    }
    // The comparison depends on order, so the expected names are written in byte order, here and
    // in the other listings.
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"scan.png", "scan.pnm", "scan.tiff"}))
        << "no temporary files left behind";
}

// The generated suffix becomes part of the test's name, where GoogleTest accepts letters, digits
// and underscores alone. A new mode name with a hyphen, for example, would have to be converted
// here.
INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST(ToolScan, PreviewOf48BitColourIs8BitRgb) {
    LibraryImage library = ScanWithLibrary("flatbed", PM_PIXEL_SUPERCOLOR, true);
    TempDir dir;
    std::vector<std::string> args = {"scan",    "-d",        "sim:flatbed", "--mode",
                                     "color48", "--preview", "-o",          dir / "p.png"};
    args.insert(args.end(), kAreaArgs.begin(), kAreaArgs.end());
    ToolRun run = RunTool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    Decoded d;
    std::string error;
    ASSERT_TRUE(tooltest::ReadPng(dir / "p.png", &d, &error)) << error;
    // The full scan of this mode is 16 bits a sample, so this tells a preview from a full scan
    // before the pixels are compared in the preview layout.
    EXPECT_EQ(d.bitDepth, 8);
    ExpectSameAsLibrary(d, library, PM_PIXEL_SUPERCOLOR, true, false, "preview");
}

TEST(ToolScan, StandardOutputCarriesTheSameImage) {
    TempDir dir;
    std::vector<std::string> base = {"scan", "-d", "sim:flatbed", "--mode", "gray"};
    base.insert(base.end(), kAreaArgs.begin(), kAreaArgs.end());
    // Runs the tool three times for each format: to a named file, to standard output by default,
    // and to standard output by its device name. The three results must agree byte for byte.
    for (const char* format : {"pnm", "png", "tiff"}) {
        std::vector<std::string> toFile = base, toStdout = base;
        std::string path = dir / (std::string("f.") + format);
        toFile.insert(toFile.end(), {"-o", path});
        // Without a file name there's no extension to take the format from, so it has to be given.
        toStdout.insert(toStdout.end(), {"--format", format});
        ToolRun file = RunTool(toFile);
        ToolRun pipe = RunTool(toStdout);
        ASSERT_EQ(file.status, 0) << file.err;
        ASSERT_EQ(pipe.status, 0) << pipe.err;
        // The comparison is made inside EXPECT_TRUE because EXPECT_EQ would print both images as
        // text when they differ.
        EXPECT_TRUE(pipe.out == ReadFile(path)) << format;
        // Standard output named as a file (here redirected to a file) is
        // written through, not replaced.
        toStdout.insert(toStdout.end(), {"-o", "/dev/stdout"});
        ToolRun named = RunTool(toStdout);
        ASSERT_EQ(named.status, 0) << named.err;
        EXPECT_TRUE(named.out == ReadFile(path)) << format << " through /dev/stdout";
    }
}

TEST(ToolScan, DefaultAreaIsTheWholeBedTheScannerDelivers) {
    // 8.5 x 11.69 in at 75 dpi: 637.5 x 876.75 pixels. The scanner's lines
    // hold whole groups of 8 pixels, 632, and 876 whole lines fit.
    TempDir dir;
    ToolRun run = RunTool(
        {"scan", "-d", "sim:flatbed", "--mode", "lineart", "-r", "75", "-o", dir / "full.pbm"});
    ASSERT_EQ(run.status, 0) << run.err;
    Decoded d;
    std::string error;
    ASSERT_TRUE(tooltest::ReadImage(dir / "full.pbm", &d, &error)) << error;
    EXPECT_EQ(d.width, 632u);
    EXPECT_EQ(d.height, 876u);
}

TEST(ToolScan, SettingsDirectoryReachesTheLibrary) {
    // The same colour scan with the library's defaults (an empty settings
    // directory) and with colour correction switched off in its settings file.
    TempDir defaults, corrected;
    // The path below the settings directory must match what the library looks for, or it falls
    // back to its defaults and both scans come out alike. mkdir doesn't create parents, so the
    // levels are made one by one.
    const std::string sub = corrected / "Twain_32";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((sub + "/LumoFBL").c_str(), 0700), 0);
    {
        // The stream lives in a block of its own so that it's flushed and closed before the tool
        // reads the file.
        std::ofstream ini(sub + "/LumoFBL/tarntwn32l.ini");
        ini << "[ColorCoeff]\nColor Correction Flag=0\n";
    }
    TempDir dir;
    // The colour patches, 0.8 to 1.3 in down the page, on the film scanner,
    // whose colour rows lie apart: the library realigns and corrects them.
    std::vector<std::string> base = {"scan", "-d",    "sim:film", "--mode", "color", "-r",  "150",
                                     "-t",   "20.32", "-x",       "25.4",   "-y",    "12.7"};
    std::vector<std::string> plain = base, off = base;
    plain.insert(plain.end(), {"--settings", defaults / "", "-o", dir / "plain.ppm"});
    off.insert(off.end(), {"--settings", corrected / "", "-o", dir / "off.ppm"});
    ToolRun a = RunTool(plain);
    ToolRun b = RunTool(off);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    // Shows that the setting has an effect, not which colours are right. If the settings directory
    // didn't reach the library, both runs would use the defaults and the files would be equal.
    EXPECT_TRUE(ReadFile(dir / "plain.ppm") != ReadFile(dir / "off.ppm"))
        << "switching colour correction off changes the colours";
    // Removed from the deepest level up, since rmdir refuses a directory that still has entries.
    unlink((sub + "/LumoFBL/tarntwn32l.ini").c_str());
    rmdir((sub + "/LumoFBL").c_str());
    rmdir(sub.c_str());
}

TEST(ToolScan, TraceFileGetsTheLibrarysLines) {
    TempDir dir;
    std::vector<std::string> args = {"scan",       "-d",      "sim:flatbed",     "--mode",
                                     "gray",       "--trace", dir / "trace.log", "-o",
                                     dir / "t.pgm"};
    args.insert(args.end(), kAreaArgs.begin(), kAreaArgs.end());
    ToolRun run = RunTool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string trace = ReadFile(dir / "trace.log");
    // The three texts mark the loading, the opening of the scanner and the end of a transfer call,
    // so the trace has to cover the whole run and not just its start.
    EXPECT_NE(trace.find("driver Loaded successfully"), std::string::npos);
    EXPECT_NE(trace.find("Pmdd32FL::PMOpenScanner, entering"), std::string::npos);
    EXPECT_NE(trace.find("Pmdd32FL::PMAcquireImage, leaving"), std::string::npos);
}

// --- errors ---------------------------------------------------------------------

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    // The statuses group the causes: 1 for a wrong command line, 2 for no device, 4 for warming
    // up, 5 for a fatal scanner error, 6 for a broken transfer, 7 for an area that doesn't fit, 8
    // for output that can't be written and 9 for a feeder problem. Scripts can depend on these
    // numbers.
    int status;
    const char* message; // a part of the one-line message
};

TEST(ToolErrors, EachCauseHasItsMessageAndExitStatus) {
    TempDir dir;
    const std::string out = dir / "out.png";
    // The figures in the left-edge message come from the delivered line at 75 dpi: 632 pixels end
    // at 632 / 75 × 25.4 = 214.0 mm, and the last group of 8 starts at pixel 624, or 211.3 mm. The
    // two areas that are too large miss the bed by little: 216.5 mm against 215.9 mm wide, and 290
    // + 10 = 300 mm against 296.9 mm long.
    const std::vector<ErrorCase> cases = {
        {"unknown option", {"scan", "--colour"}, 1, "--colour"},
        {"no command", {}, 1, "no command"},
        {"bad mode", {"scan", "-d", "sim:flatbed", "--mode", "sepia", "-o", out}, 1, "sepia"},
        {"bad device name", {"info", "-d", "scanner"}, 1, "unknown device"},
        {"unknown model", {"info", "-d", "sim:nosuch"}, 1, "nosuch"},
        {"resolution not offered",
         {"scan", "-d", "sim:flatbed", "-r", "123", "-o", out},
         1,
         "75 100 150"},
        {"bad gamma", {"scan", "-d", "sim:flatbed", "--gamma", "1.7", "-o", out}, 1, "gamma"},
        {"negative offset", {"scan", "-d", "sim:flatbed", "-l", "-3", "-o", out}, 1, "-l -3"},
        {"unknown extension", {"scan", "-d", "sim:flatbed", "-o", dir / "scan.bmp"}, 1, "--format"},
        {"no device anywhere", {"info"}, 2, "--device sim:flatbed"},
        {"USB device not attached", {"info", "-d", "usb:1234:5678"}, 2, "1234:5678"},
        {"socket nobody serves", {"info", "-d", "unix:" + dir / "none.sock"}, 2, "none.sock"},
        {"warming up",
         {"scan", "-d", "sim:flatbed,warmup=5", "-r", "75", "--warmup-timeout", "0", "-o", out},
         4,
         "warming up"},
        {"fatal error",
         {"scan", "-d", "sim:flatbed,fatal=1", "-r", "75", "-o", out},
         5,
         "not ready"},
        {"transfer stops",
         {"scan", "-d", "sim:flatbed,stall=1", "-r", "75", "-o", out},
         6,
         "could not be read"},
        {"area too wide", {"scan", "-d", "sim:flatbed", "-x", "216.5", "-o", out}, 7, "too large"},
        {"area below the bed",
         {"scan", "-d", "sim:flatbed", "-t", "290", "-y", "10", "-o", out},
         7,
         "too large"},
        // The user's own numbers in the message, and the edge that holds at
        // the resolution (the lines end at 214.0 mm at 75 dpi, not at the
        // bed's 215.9 mm).
        {"length echoed as given",
         {"scan", "-d", "sim:flatbed", "-y", "297.5", "-o", out},
         7,
         "to the edge x 297.5 mm at 0.0, 0.0 mm does not fit"},
        {"left edge past the delivered line",
         {"scan", "-d", "sim:flatbed", "-l", "215.8", "-r", "75", "-o", out},
         7,
         "left edge 215.8 mm lies past what the scanner delivers: at 75 dpi its lines end at "
         "214.0 mm, in groups of 8 pixels; the left edge can be at most 211.3 mm"},
        {"option given twice",
         {"scan", "-d", "sim:flatbed", "-d", "sim:film", "-o", out},
         1,
         "pmscan: --device is given more than once; give it once\n"},
        {"output directory missing",
         {"scan", "-d", "sim:flatbed", "-r", "75", "-o", dir / "no/such/dir.png"},
         8,
         "no/such"},
        {"batch on a flatbed", {"scan", "-d", "sim:flatbed", "--batch", "-o", out}, 9, "feeder"},
        {"batch on an empty feeder",
         {"scan", "-d", "sim:feeder,pages=0", "--batch", "-o", out},
         9,
         "no page"},
        {"feed from an empty feeder", {"feed", "-d", "sim:feeder,pages=0"}, 9, "no page"},
        {"focus position out of range", {"focus", "-65", "-d", "sim:film"}, 1, "-64 to 127"},
    };
    for (const ErrorCase& c : cases) {
        ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
        // All cases share one directory, so it must still be empty after each of them. That covers
        // temporary files as well as the output itself.
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{}) << c.name << ": nothing written";
    }
}

TEST(ToolErrors, BadValuesAreUsageErrorsNamingTheValue) {
    TempDir dir;
    const std::string out = dir / "out.png";
    struct Case {
        std::vector<std::string> args;
        std::string named; // the value, as the message names it
        // Extra environment for the run, empty unless a case tests a variable.
        std::map<std::string, std::string> env = {};
    };
    // Holds just the options under test; the loop below wraps them in a full scan command. The
    // values for lengths are named as formatted numbers, so 1e20 is expected as 1e+20 and 1e9 as
    // 1e+09, while --warmup-timeout is expected exactly as typed.
    const std::vector<Case> scanCases = {
        {{"-r", "0"}, "-r 0"},
        {{"-r", "-5"}, "-r -5"},
        {{"-x", "-10"}, "-x -10"},
        {{"-y", "-10"}, "-y -10"},
        {{"-l", "1e20"}, "-l 1e+20"},
        {{"-t", "1e9"}, "-t 1e+09"},
        {{"-x", "nan"}, "-x nan"},
        {{"-y", "inf"}, "-y inf"},
        {{"-l", "-inf"}, "-l -inf"},
        {{"--gamma", "inf"}, "--gamma inf"},
        {{"--invert", "--mode", "gray"}, "--invert"},
        {{"--batch-count", "2"}, "--batch-count 2"},
        {{"--batch", "--batch-count", "0"}, "--batch-count 0"},
        {{"--format", "pgm"}, "not pgm"},
        {{"--format", "pbm", "--mode", "gray"}, "not pbm"},
        {{"--format", "ppm", "--mode", "lineart"}, "not ppm"},
        {{"--warmup-timeout", "-1"}, "--warmup-timeout -1"},
        {{"--warmup-timeout", "1e9"}, "--warmup-timeout 1e9"},
    };
    std::vector<Case> cases;
    for (Case c : scanCases) {
        // Puts the command in front and the output behind: {"-r", "0"} becomes scan -d sim:flatbed
        // -r 0 -o out.png. The loop variable is a copy, so the constant table isn't changed.
        c.args.insert(c.args.begin(), {"scan", "-d", "sim:flatbed"});
        c.args.insert(c.args.end(), {"-o", out});
        cases.push_back(c);
    }
    const std::string noDir = dir / "no/such/trace.log";
    // Complete command lines, because here the option stands before the command, comes from the
    // environment or needs the feeder model; the wrapping above wouldn't suit them.
    const std::vector<Case> globalCases = {
        {{"--timeout", "0", "info", "-d", "sim:flatbed"}, "--timeout 0"},
        {{"--timeout", "-5", "info", "-d", "sim:flatbed"}, "--timeout -5"},
        {{"--timeout", "99999999999", "info", "-d", "sim:flatbed"}, "--timeout 99999999999"},
        {{"info", "-d", "sim:flatbed"}, "PMSCAN_TIMEOUT=0", {{"PMSCAN_TIMEOUT", "0"}}},
        {{"info", "-d", "sim:flatbed"}, "PMSCAN_TIMEOUT=abc", {{"PMSCAN_TIMEOUT", "abc"}}},
        {{"info", "-d", "sim:flatbed"}, "PMSCAN_TIMEOUT=-5", {{"PMSCAN_TIMEOUT", "-5"}}},
        {{"--trace", noDir, "info", "-d", "sim:flatbed"}, "--trace " + noDir},
        {{"info", "-d", "sim:flatbed"}, "PMSCAN_TRACE=" + noDir, {{"PMSCAN_TRACE", noDir}}},
        {{"scan", "-d", "sim:feeder", "--batch", "-o", dir / "p%%d.png"}, "no page number"},
        {{"scan", "-d", "sim:feeder", "--batch", "-o", dir / "p%d-%d.png"}, "one %d"},
    };
    cases.insert(cases.end(), globalCases.begin(), globalCases.end());
    for (const Case& c : cases) {
        ToolRun run = RunTool(c.args, c.env);
        EXPECT_EQ(run.status, 1) << c.named << ": " << run.err;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << c.named << ": " << run.err;
        // Exactly one newline means one message line, with no usage text or second error behind
        // it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{}) << c.named << ": nothing written";
    }
}

TEST(ToolScan, AreasAtTheEdgesScanOrSayWhyNot) {
    TempDir dir;
    std::string error;
    // A tenth of a millimetre (1.2 pixels at 300 dpi) is one pixel, never an
    // empty area, nor the three pixels of a whole hundredth of an inch.
    ToolRun tiny = RunTool({"scan", "-d", "sim:flatbed", "--mode", "gray", "-x", "0.1", "-y", "0.1",
                            "-o", dir / "tiny.pgm"});
    ASSERT_EQ(tiny.status, 0) << tiny.err;
    Decoded d;
    ASSERT_TRUE(tooltest::ReadImage(dir / "tiny.pgm", &d, &error)) << error;
    EXPECT_EQ(d.width, 1u);
    EXPECT_EQ(d.height, 1u);

    ToolRun past = RunTool({"scan", "-d", "sim:flatbed", "-l", "300", "-o", dir / "past.png"});
    EXPECT_EQ(past.status, 7);
    EXPECT_NE(past.err.find("left edge 300.0 mm lies past"), std::string::npos) << past.err;
    // A width computed as the bed's end minus the left edge would be negative here. Searching for
    // a space and a minus sign catches such a number anywhere in the message.
    EXPECT_EQ(past.err.find(" -"), std::string::npos) << "no negative size: " << past.err;

    // At 75 dpi the feeder's lines end at 632 pixels (214.0 mm), in groups
    // of 8: an area from 210 mm gets the one group left, one from 215 mm
    // none.
    ToolRun edge = RunTool({"scan", "-d", "sim:feeder", "--mode", "gray", "-r", "75", "-l", "210",
                            "-y", "5", "-o", dir / "edge.pgm"});
    // 210 mm at 75 dpi is pixel 620. Up to 632 that leaves 12 pixels, of which one whole group of
    // 8 can be delivered.
    ASSERT_EQ(edge.status, 0) << edge.err;
    ASSERT_TRUE(tooltest::ReadImage(dir / "edge.pgm", &d, &error)) << error;
    EXPECT_EQ(d.width, 8u);
    ToolRun beyond = RunTool(
        {"scan", "-d", "sim:feeder", "-r", "75", "-l", "215", "-y", "5", "-o", dir / "beyond.png"});
    // 215 mm at 75 dpi is pixel 634, already past the line's end at 632. The bed itself is wider,
    // so the refusal has to come from the delivered line.
    EXPECT_EQ(beyond.status, 7);
    EXPECT_NE(beyond.err.find("lines end at 214.0 mm"), std::string::npos) << beyond.err;
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"edge.pgm", "tiny.pgm"}));
}

TEST(ToolErrors, AFailedScanLeavesThePreviousFileAlone) {
    TempDir dir;
    {
        std::ofstream old(dir / "scan.png");
        old << "yesterday";
    }
    // The simulated scanner stops answering once the scan is under way, so the tool fails after it
    // has accepted the output name. The old content must survive, and the single directory entry
    // shows that the unfinished picture is gone too.
    ToolRun run =
        RunTool({"scan", "-d", "sim:flatbed,stall=2", "-r", "75", "-o", dir / "scan.png"});
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_EQ(ReadFile(dir / "scan.png"), "yesterday");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"scan.png"});
}

TEST(ToolErrors, AWriteProtectedFileIsReplacedOnlyByWhoMayWriteIt) {
    // As the shell's > and cp: a user refused, root overwriting. The
    // directory is writable by all, so only the file's mode stands between.
    TempDir dir;
    // The unprivileged user below must be able to create and rename files in this directory.
    // Without that, the refusal could come from the directory and would prove nothing about the
    // file's mode.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string keep = dir / "keep.png";
    {
        std::ofstream old(keep);
        old << "keep";
    }
    ASSERT_EQ(chmod(keep.c_str(), 0444), 0);
    const std::vector<std::string> args = {"scan", "-d", "sim:flatbed", "-r", "75",
                                           "-y",   "5",  "-o",          keep};
    // Root isn't held back by a file's mode bits, so as root the refusal can only be seen by
    // running the tool as another user.
    const bool root = geteuid() == 0;
    // The supplementary groups are dropped along with the user and group ids; otherwise the tool
    // would keep root's groups. For an ordinary user the list is empty and the tool runs directly.
    const std::vector<std::string> unprivileged =
        root ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups"}
             : std::vector<std::string>{};
    ToolRun refused = RunTool(args, {}, {}, unprivileged);
    EXPECT_EQ(refused.status, 8) << refused.err;
    EXPECT_EQ(refused.err, "pmscan: cannot write " + keep + ": Permission denied\n");
    EXPECT_EQ(ReadFile(keep), "keep");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"keep.png"});
    if (!root)
        GTEST_SKIP() << "not root: root's overwrite is not tried";
    ToolRun overwrite = RunTool(args);
    EXPECT_EQ(overwrite.status, 0) << overwrite.err;
    EXPECT_NE(ReadFile(keep), "keep");
    struct stat st = {};
    ASSERT_EQ(stat(keep.c_str(), &st), 0);
    // The mask removes the file type bits from st_mode and leaves the permissions. Replacing a
    // file by renaming a new one over it would lose 0444 unless the mode is carried over.
    EXPECT_EQ(st.st_mode & 07777, 0444u) << "the file keeps its mode";
}

TEST(ToolErrors, ImageDataIsNeverWrittenToATerminal) {
    // Only meaningful where a terminal can be had; the run itself must not
    // hang or write either way.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal here";
    // ptsname returns a pointer to storage that a later call may overwrite, so the name is copied
    // at once.
    std::string slave = ptsname(master);
    // Standard output by default, and named as a file.
    for (const char* name : {"-", "/dev/stdout"}) {
        // RunTool can't be used because it sends standard output to a file, and here the tool has
        // to find a terminal there. Its messages go to /dev/null, as just the exit status is
        // checked.
        pid_t pid = fork();
        if (pid == 0) {
            int tty = open(slave.c_str(), O_RDWR);
            dup2(tty, 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            unsetenv("PMSCAN_DEVICE");
            // A small image, so a run that did write could not fill the
            // terminal's buffer and hang.
            execl(PMSCAN_TOOL_PATH, PMSCAN_TOOL_PATH, "scan", "-d", "sim:flatbed", "-r", "75", "-x",
                  "5", "-y", "5", "--format", "pnm", "-o", name, nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 1) << name;
    }
    close(master);
}

// --- the other commands and the help ----------------------------------------------

TEST(ToolCommands, HelpVersionAndListing) {
    ToolRun help = RunTool({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* part : {"Examples:", "Exit status:", "PMSCAN_DEVICE", "udev", "scan"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    ToolRun scanHelp = RunTool({"scan", "--help"});
    EXPECT_EQ(scanHelp.status, 0);
    // The options given before the command work after it: its help says so.
    for (const char* part :
         {"--resolution", "color4096", "lineart", "--batch", "--settings", "-d,--device URI"})
        EXPECT_NE(scanHelp.out.find(part), std::string::npos) << part;
    ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.status, 0);
    // rfind with position 0 can match at the start alone, so this asks whether the text begins
    // with "pmscan " without fixing the version behind it.
    EXPECT_EQ(version.out.rfind("pmscan ", 0), 0u) << version.out;

    // No scanner is attached here: the listing still succeeds and shows the
    // simulator models.
    ToolRun list = RunTool({"-L"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("sim:flatbed"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("sim:feeder"), std::string::npos) << list.out;
}

TEST(ToolCommands, InfoStatusAndTheDeviceFromTheEnvironment) {
    // No -d is given, so the device must come from the variable. RunTool clears PMSCAN_DEVICE and
    // then sets this value.
    ToolRun info = RunTool({"info"}, {{"PMSCAN_DEVICE", "sim:flatbed"}});
    ASSERT_EQ(info.status, 0) << info.err;
    for (const char* part : {"B7", "75 100 150 200 300 400 600 1200", "215.9 x 296.9 mm",
                             "8.50 x 11.69 in", "option unit:     none"})
        EXPECT_NE(info.out.find(part), std::string::npos) << part << "\n" << info.out;

    ToolRun feeder = RunTool({"info", "-d", "sim:feeder"});
    EXPECT_NE(feeder.out.find("sheet feeder"), std::string::npos) << feeder.out;

    // Warming up is a state to report, not a failure of the status command, so the exit status
    // stays 0. A scan in the same state without a timeout to wait ends with 4.
    ToolRun warm = RunTool({"status", "-d", "sim:flatbed,warmup=2"});
    ASSERT_EQ(warm.status, 0) << warm.err;
    EXPECT_NE(warm.out.find("warming up"), std::string::npos) << warm.out;
    EXPECT_NE(warm.out.find("02 00 0E 00 02 00"), std::string::npos) << warm.out;

    ToolRun fatal = RunTool({"status", "-d", "sim:flatbed,fatal=1"});
    EXPECT_NE(fatal.out.find("fatal error"), std::string::npos) << fatal.out;

    ToolRun ready = RunTool({"status", "-d", "sim:feeder"});
    EXPECT_NE(ready.out.find("ready"), std::string::npos) << ready.out;
    EXPECT_NE(ready.out.find("pages in the feeder"), std::string::npos) << ready.out;
}

TEST(ToolCommands, FocusFeedEjectReset) {
    ToolRun focus = RunTool({"focus", "10", "-d", "sim:film"});
    EXPECT_EQ(focus.status, 0) << focus.err;
    EXPECT_NE(focus.out.find("focus position:  10"), std::string::npos) << focus.out;
    // Automatic focus is left out: the library waits for the scanner's
    // search for real (about 20 s), and tests never wait.
    ToolRun feed = RunTool({"feed", "-d", "sim:feeder"});
    EXPECT_EQ(feed.status, 0) << feed.err;
    EXPECT_NE(feed.out.find("page loaded"), std::string::npos);
    EXPECT_EQ(RunTool({"eject", "-d", "sim:feeder"}).status, 0);
    EXPECT_EQ(RunTool({"reset", "-d", "sim:film"}).status, 0);
}

TEST(ToolCommands, AUnitTheScannerLacksIsSaidSo) {
    // The library sends focus, reset and eject whatever the scanner is; one
    // without the unit stays silent, which must not read as success.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"focus", "10", "-d", "sim:flatbed"}, "no focus"},
        {{"focus", "auto", "-d", "sim:flatbed"}, "no focus"},
        {{"focus", "0", "-d", "sim:feeder"}, "no focus"},
        {{"reset", "-d", "sim:flatbed"}, "no film unit"},
        {{"reset", "-d", "sim:feeder"}, "no film unit"},
        {{"eject", "-d", "sim:flatbed"}, "no sheet feeder"},
        {{"eject", "-d", "sim:film"}, "no sheet feeder"},
    };
    // A case passes when the command fails with 9, names the missing unit and prints nothing to
    // standard output, where a script might look for a result.
    for (const auto& [args, message] : cases) {
        ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, 9) << args[0] << " " << args.back() << ": " << run.err;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << "no success printed";
    }
}

// --- feeder batch ---------------------------------------------------------------

// Pages of the feeder model carry p black marks at the top; counts the dark
// runs along the mark row of a grey page.
int DarkRuns(const Decoded& page, uint32_t row) {
    // Counts the changes from light to dark along the row. Light, dark, dark, light, dark gives 2.
    // Since `dark` starts as false, a mark touching the left edge is counted as well. The test is
    // made on red, which stands for the grey level.
    int runs = 0;
    bool dark = false;
    for (uint32_t x = 0; x < page.width; ++x) {
        bool now = page.Colour(x, row).r < 128;
        if (now && !dark)
            ++runs;
        dark = now;
    }
    return runs;
}

// The most dark runs found in a row. Rows above and below the marks give fewer, so the row needn't
// be known. Content further down the page could give more, so callers scan just the top strip of
// the page or use DarkRuns on the first rows.
int MarksOf(const Decoded& page) {
    int most = 0;
    for (uint32_t y = 0; y < page.height; ++y)
        most = std::max(most, DarkRuns(page, y));
    return most;
}

TEST(ToolBatch, TwoPagesFromTheFeederAsNumberedFilesAndAsOneTiff) {
    TempDir dir;
    // 6.35 mm is a quarter of an inch, so the scan covers the strip with the marks and stays
    // short.
    const std::vector<std::string> area = {"--mode", "gray", "-r", "75", "-y", "6.35"};
    std::vector<std::string> numbered = {"scan",    "-d", "sim:feeder,pages=2",
                                         "--batch", "-o", dir / "page-%02d.png"};
    numbered.insert(numbered.end(), area.begin(), area.end());
    ToolRun run = RunTool(numbered);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"page-01.png", "page-02.png"}));

    std::vector<std::string> tiff = {"scan",    "-d", "sim:feeder,pages=2",
                                     "--batch", "-o", dir / "pages.tiff"};
    tiff.insert(tiff.end(), area.begin(), area.end());
    run = RunTool(tiff);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<Decoded> pages;
    std::string error;
    ASSERT_TRUE(tooltest::ReadTiff(dir / "pages.tiff", &pages, &error)) << error;
    ASSERT_EQ(pages.size(), 2u);

    // Each run starts a new simulator, so page p of the first batch and page p of the second are
    // the same sheet. Comparing the samples shows that both kinds of output hold it, and the marks
    // show that the pages are in feeder order.
    for (int p = 0; p < 2; ++p) {
        Decoded png;
        ASSERT_TRUE(
            tooltest::ReadPng(dir / ("page-0" + std::to_string(p + 1) + ".png"), &png, &error))
            << error;
        EXPECT_TRUE(png.samples == pages[std::size_t(p)].samples) << "page " << p + 1;
        EXPECT_EQ(MarksOf(png), p + 1) << "page " << p + 1 << " is the feeder's page " << p + 1;
    }

    // Without a pattern the page number goes before the extension.
    std::vector<std::string> plain = {"scan",          "-d", "sim:feeder,pages=2",
                                      "--batch",       "-o", dir / "sheet.pnm",
                                      "--batch-count", "1"};
    plain.insert(plain.end(), area.begin(), area.end());
    run = RunTool(plain);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::ifstream(dir / "sheet-1.pnm").good());
    // The feeder holds two pages, so a missing second file shows that the count ended the batch
    // and not an empty feeder.
    EXPECT_FALSE(std::ifstream(dir / "sheet-2.pnm").good()) << "--batch-count 1";
}

TEST(ToolBatch, SingleScanOnAFeederTakesItsNextPage) {
    TempDir dir;
    ToolRun run = RunTool({"scan", "-d", "sim:feeder,pages=1", "--mode", "gray", "-r", "75", "-y",
                           "6.35", "-o", dir / "one.pgm"});
    ASSERT_EQ(run.status, 0) << run.err;
    Decoded page;
    std::string error;
    ASSERT_TRUE(tooltest::ReadImage(dir / "one.pgm", &page, &error)) << error;
    EXPECT_EQ(MarksOf(page), 1);
}

TEST(ToolBatch, AnEmptyFeederFailsASingleScan) {
    TempDir dir;
    ToolRun run = RunTool({"scan", "-d", "sim:feeder,pages=0", "-o", dir / "none.png"});
    EXPECT_EQ(run.status, 9) << run.err;
    EXPECT_NE(run.err.find("no page in the feeder"), std::string::npos) << run.err;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
}

// Feeds and scans in the library's trace of a run.
struct FeedCount {
    int feeds = 0, scans = 0;
};

// Adds the result of each comparison as 0 or 1. The "entering" lines are counted because a call
// also leaves a "leaving" line, which would double the number. PMInitAcquire starts one scan. An
// empty or missing trace gives zero for both.
FeedCount CountFeeds(const std::string& trace) {
    FeedCount count;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        count.feeds += line.find("PMFeed, entering") != std::string::npos;
        count.scans += line.find("PMInitAcquire, entering") != std::string::npos;
    }
    return count;
}

TEST(ToolBatch, NoPageIsFedThatIsNotScanned) {
    struct Case {
        const char* name;
        std::string output; // in the scratch directory
        int status;
        // Expected number of pages fed, and of scans as well: the test holds the two to the same
        // figure.
        int feeds;
        std::vector<std::string> files; // left in the scratch directory
    };
    // The first four cases must be refused before the feeder moves. In the last one page 1 is
    // scanned and saved, then the name of page 2 turns out to be taken; the expected single feed
    // means that this is noticed before the second sheet is pulled in.
    const std::vector<Case> cases = {
        {"two number fields", "p%d%d.png", 1, 0, {}},
        {"no number field", "p%%d.png", 1, 0, {}},
        {"missing directory", "no/such/p%d.png", 8, 0, {}},
        {"missing directory for one TIFF", "no/such/pages.tiff", 8, 0, {}},
        {"second page's name taken by a directory", "p%d.png", 8, 1, {"p1.png", "p2.png"}},
    };
    for (const Case& c : cases) {
        // The trace has its own directory so that it doesn't show up among the files compared with
        // `files`.
        TempDir dir, traceDir;
        // The obstacle is set up by a word in the case's name, so renaming that case would remove
        // the directory it depends on.
        if (std::string(c.name).find("taken") != std::string::npos) {
            ASSERT_EQ(mkdir((dir / "p2.png").c_str(), 0700), 0);
        }
        ToolRun run =
            RunTool({"--trace", traceDir / "trace", "scan", "-d", "sim:feeder,pages=3", "--batch",
                     "--mode", "gray", "-r", "75", "-y", "6.35", "-o", dir / c.output});
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        FeedCount count = CountFeeds(ReadFile(traceDir / "trace"));
        EXPECT_EQ(count.feeds, c.feeds) << c.name;
        EXPECT_EQ(count.scans, c.feeds) << c.name << ": every page fed is scanned";
        EXPECT_EQ(dir.Entries(), c.files) << c.name;
        // Clears the directory made for the last case. In the other cases there's nothing by that
        // name and the call has no effect.
        rmdir((dir / "p2.png").c_str());
    }
}

TEST(ToolBatch, EveryPageGetsANameOfItsOwn) {
    TempDir dir;
    // The first pattern is an extension and nothing else, so the page number becomes the whole
    // base name: 1.png. In the second, %% stands for a percent sign and %d for the number, giving
    // %1.png. Both runs write to the same directory, so their names must not meet either.
    for (const char* pattern : {".png", "%%%d.png"}) {
        ToolRun run = RunTool({"scan", "-d", "sim:feeder,pages=2", "--batch", "--mode", "gray",
                               "-r", "75", "-y", "6.35", "-o", dir / pattern});
        EXPECT_EQ(run.status, 0) << pattern << ": " << run.err;
    }
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"%1.png", "%2.png", "1.png", "2.png"}));
}

TEST(ToolBatch, AFailedBatchKeepsThePagesDone) {
    // The feeder's scanner stops answering in the middle of the third page
    // (six blocks a page; the rows of the tool's first call are written).
    TempDir dir;
    // 200 mm at 75 dpi is about 590 lines, or six blocks of 100. Pages 1 and 2 use blocks 1 to 12,
    // so block 17 falls in page 3. The list ends with -o so that each variant just appends its
    // file name.
    const std::vector<std::string> base = {
        "scan",    "-d",     "sim:feeder,pages=3,blocklines=100,stall=17",
        "--batch", "--mode", "gray",
        "-r",      "75",     "-y",
        "200",     "-o"};
    std::vector<std::string> tiff = base, numbered = base;
    tiff.push_back(dir / "pages.tiff");
    numbered.push_back(dir / "page-%d.pgm");
    ToolRun run = RunTool(tiff);
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_NE(run.err.find("pages 1 to 2 kept in"), std::string::npos) << run.err;
    std::vector<Decoded> pages;
    std::string error;
    ASSERT_TRUE(tooltest::ReadTiff(dir / "pages.tiff", &pages, &error)) << error;
    ASSERT_EQ(pages.size(), 2u);
    // The first 18 rows at 75 dpi are 0.24 in. MarksOf would search the full 200 mm, where other
    // dark parts of the page could outnumber the marks.
    int marks = 0; // in the page's top quarter inch, where the feeder's marks are
    for (uint32_t y = 0; y < 18; ++y)
        marks = std::max(marks, DarkRuns(pages[1], y));
    EXPECT_EQ(marks, 2) << "the second page is the feeder's second";

    run = RunTool(numbered);
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_NE(run.err.find("(pages 1 to 2 were saved)"), std::string::npos) << run.err;
    // One page done: said in the singular.
    std::vector<std::string> second = numbered;
    // Element 2 is the device name and the last one the output. Block 11 lies in page 2, which
    // spans blocks 7 to 12, so one page is finished when the scanner goes silent.
    second[2] = "sim:feeder,pages=3,blocklines=100,stall=11";
    second.back() = dir / "one-%d.pgm";
    run = RunTool(second);
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_NE(run.err.find("(page 1 was saved)"), std::string::npos) << run.err;
    EXPECT_EQ(dir.Entries(),
              (std::vector<std::string>{"one-1.pgm", "page-1.pgm", "page-2.pgm", "pages.tiff"}));
}

// --- over a socket ----------------------------------------------------------------

// pmscan-sim serving one client on a Unix socket.
class SimServer {
public:
    // `trace`: the simulator prints its transfers, for WaitFor.
    SimServer(const std::string& socket, const char* config, bool trace = false) {
        // One pipe carries the simulator's standard output with the line saying it listens, the
        // other its standard error with the trace. If a pipe can't be made, the object keeps its
        // defaults: listening() is false and the destructor has no process to stop.
        int pipeFds[2], traceFds[2];
        if (pipe(pipeFds) != 0 || pipe(traceFds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipeFds[1], 1);
            dup2(traceFds[1], 2);
            close(pipeFds[0]);
            close(traceFds[0]);
            // execl takes a fixed list that ends at the first null, so the optional argument can't
            // simply be left out. Without tracing, --once is repeated in its place.
            execl(PMSCAN_SIM_PATH, PMSCAN_SIM_PATH, "--unix", socket.c_str(), "--once",
                  trace ? "--trace" : "--once", config, nullptr);
            _exit(127);
        }
        // The parent gives up its copies of the write ends. While it held them, a read would never
        // see end of file after the simulator had died.
        close(pipeFds[1]);
        close(traceFds[1]);
        trace_ = traceFds[0];
        // Ready once it says where it listens.
        std::string said;
        pollfd p = {pipeFds[0], POLLIN, 0};
        char c;
        // Reads byte by byte up to the newline, with a limit of ten seconds on each wait. If the
        // simulator exits early, the read returns 0 and the loop ends with an incomplete line,
        // which leaves listening_ false.
        while (poll(&p, 1, 10000) > 0 && read(pipeFds[0], &c, 1) == 1 && c != '\n')
            said += c;
        close(pipeFds[0]);
        listening_ = said == "listening on unix:" + socket;
    }
    ~SimServer() {
        if (trace_ >= 0)
            close(trace_);
        // The check is essential: kill with a process id of -1 would signal every process the user
        // is allowed to signal. Waiting after SIGTERM reaps the simulator, so none is left behind
        // for the next test.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool listening() const { return listening_; }

    // True once a trace line holds `text`, within ten seconds.
    bool WaitFor(const std::string& text) {
        // The collected text is local, so each call starts with what earlier calls haven't read.
        // Reading single bytes stops right behind the match and leaves the rest of the trace in
        // the pipe. The end of the trace, when the simulator has gone, gives false.
        std::string said;
        pollfd p = {trace_, POLLIN, 0};
        char c;
        while (poll(&p, 1, 10000) > 0 && read(trace_, &c, 1) == 1) {
            said += c;
            if (said.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int trace_ = -1;
    bool listening_ = false;
};

TEST(ToolSocket, ScanThroughPmscanSimMatchesTheDirectSimulator) {
    TempDir dir;
    std::string socket = dir / "sim.sock";
    SimServer server(socket, "flatbed");
    // Must hold before the tool starts, since the socket is there to connect to only once the
    // simulator listens.
    ASSERT_TRUE(server.listening());
    std::vector<std::string> base = {"--mode", "color"};
    base.insert(base.end(), kAreaArgs.begin(), kAreaArgs.end());
    std::vector<std::string> remote = {"scan", "-d", "unix:" + socket, "-o", dir / "remote.ppm"};
    std::vector<std::string> local = {"scan", "-d", "sim:flatbed", "-o", dir / "local.ppm"};
    remote.insert(remote.end(), base.begin(), base.end());
    local.insert(local.end(), base.begin(), base.end());
    ToolRun viaSocket = RunTool(remote);
    ASSERT_EQ(viaSocket.status, 0) << viaSocket.err;
    ToolRun direct = RunTool(local);
    ASSERT_EQ(direct.status, 0) << direct.err;
    std::string a = ReadFile(dir / "remote.ppm");
    EXPECT_FALSE(a.empty());
    // Both runs use the same simulator model, one in the tool's own process and one behind the
    // socket, so a difference would come from the transport.
    EXPECT_TRUE(a == ReadFile(dir / "local.ppm")) << "the socket carries the same bytes";
}

TEST(ToolSocket, OneInterruptEndsAScanTheScannerNeverAnswers) {
    // The device asks the interrupt flag while it waits for the stalled
    // peer, so one signal ends the scan long before the transfer's ten
    // minutes (the run is killed, and fails, after one). The status is the
    // shell's 128 + the signal.
    for (auto [signal, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
        SCOPED_TRACE(strsignal(signal));
        // The socket gets a directory of its own, so that the scan's directory can be required to
        // be empty at the end.
        TempDir dir, socketDir;
        std::string socket = socketDir / "sim.sock";
        SimServer server(socket, "flatbed,stall=1", true);
        ASSERT_TRUE(server.listening());
        // The tool's own limit is 600000 ms, ten minutes, while RunTool gives up after one. The
        // run can therefore end in time just by the signal. The loop's variable is copied into the
        // lambda by an initialiser because it's a structured binding, which lambdas couldn't
        // capture by name before C++20.
        ToolRun run = RunTool({"--timeout", "600000", "scan", "-d", "unix:" + socket, "--mode",
                               "gray", "-r", "75", "-o", dir / "stalled.pgm"},
                              {}, [&, signal = signal](pid_t tool) {
                                  // Waits for the simulator to report a read it has no answer for.
                                  // Then the tool is known to be in the transfer; a signal sent
                                  // earlier could arrive before the tool has set up its handling.
                                  ASSERT_TRUE(server.WaitFor("nothing pending"));
                                  kill(tool, signal);
                              });
        // The tool must catch the signal and exit by itself. Dying from it would give the same
        // status in RunTool but would leave no chance to remove the temporary file checked below.
        EXPECT_FALSE(run.signalled);
        EXPECT_EQ(run.status, status) << run.err;
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
    }
}

TEST(ToolSocket, TwoInterruptsEndAScanTheScannerNeverAnswers) {
    // Signals sent close together may arrive as one, so they repeat until
    // the end; a second one ends the tool at once, without its temporary
    // file.
    TempDir dir, socketDir;
    std::string socket = socketDir / "sim.sock";
    SimServer server(socket, "flatbed,stall=1", true);
    ASSERT_TRUE(server.listening());
    ToolRun run =
        RunTool({"--timeout", "60000", "scan", "-d", "unix:" + socket, "--mode", "gray", "-r", "75",
                 "-o", dir / "stalled.pgm"},
                {}, [&](pid_t tool) {
                    ASSERT_TRUE(server.WaitFor("nothing pending"));
                    siginfo_t info = {};
                    // Sends at most 250 signals, 20 ms apart, which is about five seconds.
                    for (int i = 0; i < 250; ++i) {
                        // Asks whether the tool has ended without collecting it: WNOWAIT leaves
                        // the child for RunTool's own waitpid, which needs the exit status. With
                        // WNOHANG, waitid also returns 0 while the child still runs and leaves
                        // si_pid at 0, so the process id has to be compared.
                        if (waitid(P_PID, id_t(tool), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                            info.si_pid == tool)
                            break;
                        kill(tool, SIGINT);
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                });
    EXPECT_FALSE(run.signalled);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
}

// --- JPEG, PDF, TIFF compression, sources, options -----------------------------------

// Mean and largest difference per channel between two decoded images of the
// same scan, 8-bit (16-bit samples cut to their high byte, as poppler shows
// them; 1-bit grey as 0 or 255).
struct Difference {
    double mean = 0;
    uint32_t worst = 0;
};
// Walks over the size of `a`, so `b` must be at least as large, and `a` must not be empty or the
// mean would divide by zero.
Difference Compare(const Decoded& a, const Decoded& b) {
    // Brings a sample to 8 bits: 0x1234 from a 16-bit picture becomes 0x12, and a 1-bit 1 becomes
    // 255. A 16-bit palette image is passed through unchanged, because its colours come from the
    // palette.
    auto eight = [](const Decoded& d, uint32_t v) {
        return d.bitDepth == 16 && !d.indexed ? v >> 8 : d.bitDepth == 1 ? v * 255 : v;
    };
    Difference diff;
    double sum = 0;
    for (uint32_t y = 0; y < a.height; ++y) {
        for (uint32_t x = 0; x < a.width; ++x) {
            const Rgb p = a.Colour(x, y), q = b.Colour(x, y);
            for (auto [u, v] : {std::pair{p.r, q.r}, {p.g, q.g}, {p.b, q.b}}) {
                // The values are unsigned, so the smaller is taken from the larger; a plain s - t
                // would wrap round when t is larger.
                const uint32_t s = eight(a, u), t = eight(b, v), d = s > t ? s - t : t - s;
                sum += d;
                diff.worst = std::max(diff.worst, d);
            }
        }
    }
    // The sum covers three samples a pixel, also for grey. For the test area that is 3 × 101 × 50
    // = 15150. The factor 3.0 makes the product and the division floating point.
    diff.mean = sum / (3.0 * a.width * a.height);
    return diff;
}

// Scans the test area in `mode` to `path` with `extra` arguments.
ToolRun ScanArea(const std::string& mode, const std::string& path,
                 const std::vector<std::string>& extra = {}) {
    // The file type follows from the extension of `path`. `extra` goes last, so it must not repeat
    // an option given here: the tool refuses a repeated --device, for example.
    std::vector<std::string> args = {"scan", "-d", "sim:flatbed", "--mode", mode, "-o", path};
    args.insert(args.end(), kAreaArgs.begin(), kAreaArgs.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args);
}

TEST(ToolWriters, JpegAndPdfHoldThePnmOfTheSameScan) {
    const struct {
        const char* mode;
        const char* encoding; // in the PDF
        bool lossless;
    } cases[] = {
        {"lineart", "ccitt", true}, {"gray", "jpeg", false},     {"color", "jpeg", false},
        {"gray16", "image", true},  {"color256", "image", true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // A PNM of the same scan serves as the reference, because it stores the samples without
        // compression.
        ToolRun run = ScanArea(c.mode, dir / "scan.pnm");
        ASSERT_EQ(run.status, 0) << run.err;
        Decoded pnm;
        std::string error;
        ASSERT_TRUE(tooltest::ReadImage(dir / "scan.pnm", &pnm, &error)) << error;

        run = ScanArea(c.mode, dir / "scan.pdf");
        ASSERT_EQ(run.status, 0) << run.err;
        tooltest::PdfFacts pdf;
        ASSERT_TRUE(tooltest::ReadPdf(dir / "scan.pdf", &pdf, &error)) << error;
        ASSERT_EQ(pdf.pages, 1);
        // 101 x 50 pixels at 100 dpi.
        EXPECT_NEAR(pdf.pageSizes[0].first, 72.72, 0.01);
        // PDF sizes are in points, 72 to the inch: 101 / 100 × 72 = 72.72 wide and 50 / 100 × 72 =
        // 36 high.
        EXPECT_NEAR(pdf.pageSizes[0].second, 36.0, 0.01);
        EXPECT_EQ(pdf.producer.rfind("pmscan ", 0), 0u) << pdf.producer;
        ASSERT_EQ(pdf.images.size(), 1u);
        EXPECT_EQ(pdf.images[0].encoding, c.encoding);
        EXPECT_NEAR(pdf.images[0].ppiX, kDpi, 0.5);
        ASSERT_EQ(pdf.decoded.size(), 1u);
        ASSERT_EQ(pdf.decoded[0].width, pnm.width);
        ASSERT_EQ(pdf.decoded[0].height, pnm.height);
        const Difference inPdf = Compare(pnm, pdf.decoded[0]);
        // For the lossless encodings no sample may differ at all. gray16 is compared by its high
        // bytes, since Compare cuts 16-bit samples. These modes skip the JPEG part below, whose
        // checks are about loss.
        if (c.lossless) {
            EXPECT_EQ(inPdf.worst, 0u) << "lossless pages are exact";
            continue;
        }
        EXPECT_LT(inPdf.mean, 4.0);

        run = ScanArea(c.mode, dir / "scan.jpg", {"--quality", "95"});
        ASSERT_EQ(run.status, 0) << run.err;
        Decoded jpeg;
        ASSERT_TRUE(tooltest::ReadJpeg(dir / "scan.jpg", &jpeg, &error)) << error;
        EXPECT_EQ(jpeg.dpiX, kDpi);
        EXPECT_EQ(jpeg.channels, pnm.channels);
        const Difference inJpeg = Compare(pnm, jpeg);
        EXPECT_LT(inJpeg.mean, inPdf.mean) << "quality 95 is closer than the default 85";
    }
}

TEST(ToolWriters, SixteenBitJpegIsRefusedUnlessReducedWithDepth8) {
    TempDir dir;
    ToolRun refused = ScanArea("color48", dir / "photo.jpg");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--depth 8"), std::string::npos) << refused.err;
    EXPECT_TRUE(dir.Entries().empty()) << "refused before the scan";

    // The reference keeps all 16 bits a sample. Compare reduces it to 8, so the small mean allowed
    // below covers both JPEG's loss and the difference between cutting and rounding.
    ASSERT_EQ(ScanArea("color48", dir / "photo.ppm").status, 0);
    ToolRun reduced = ScanArea("color48", dir / "photo.jpg", {"--depth", "8", "--quality", "100"});
    ASSERT_EQ(reduced.status, 0) << reduced.err;
    Decoded ppm, jpeg;
    std::string error;
    ASSERT_TRUE(tooltest::ReadImage(dir / "photo.ppm", &ppm, &error)) << error;
    ASSERT_TRUE(tooltest::ReadJpeg(dir / "photo.jpg", &jpeg, &error)) << error;
    EXPECT_LT(Compare(ppm, jpeg).mean, 2.0);

    // --depth 8 with a lossless format gives the rounded 8-bit samples.
    ASSERT_EQ(ScanArea("gray16", dir / "g16.pgm").status, 0);
    ASSERT_EQ(ScanArea("gray16", dir / "g8.png", {"--depth", "8"}).status, 0);
    Decoded g16, g8;
    ASSERT_TRUE(tooltest::ReadImage(dir / "g16.pgm", &g16, &error)) << error;
    ASSERT_TRUE(tooltest::ReadPng(dir / "g8.png", &g8, &error)) << error;
    EXPECT_EQ(g8.bitDepth, 8);
    // Scales 0..65535 to 0..255 and rounds to nearest by adding half the divisor. A sample of 255
    // gives (65025 + 32767) / 65535 = 1, where taking the high byte would give 0. The largest
    // product, 65535 × 255, still fits in 32 bits.
    for (std::size_t i = 0; i < g8.samples.size(); ++i)
        ASSERT_EQ(g8.samples[i], (g16.samples[i] * 255 + 32767) / 65535) << i;
}

TEST(ToolWriters, TiffCompressionIsChosenOrRefusedBeforeTheScan) {
    const struct {
        const char* mode;
        std::vector<std::string> extra;
        int status;
        // The libtiff constant the file must carry. It's 0 for refused cases, where no file is
        // read.
        int tag;
        const char* message; // the whole refusal, once
    } cases[] = {
        {"lineart", {}, 0, COMPRESSION_CCITTFAX4, ""},
        {"gray", {}, 0, COMPRESSION_ADOBE_DEFLATE, ""},
        {"color", {"--compression", "jpeg"}, 0, COMPRESSION_JPEG, ""},
        {"color256", {"--compression", "lzw"}, 0, COMPRESSION_LZW, ""},
        {"lineart", {"--compression", "none"}, 0, COMPRESSION_NONE, ""},
        {"color",
         {"--compression", "g4"},
         1,
         0,
         "pmscan: --compression g4 compresses black and white only, not --mode color: scan with "
         "--mode lineart, or choose another compression\n"},
        {"color48", {"--compression", "jpeg"}, 1, 0, ""},
        {"color", {"--compression", "zip"}, 1, 0, ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.extra.empty() ? "" : " " + c.extra.back()));
        ToolRun run = ScanArea(c.mode, dir / "page.tiff", c.extra);
        ASSERT_EQ(run.status, c.status) << run.err;
        // An empty string means that the case checks the status alone. Where a text is given, it
        // must be the whole of standard error, so a message printed twice fails.
        if (*c.message) {
            EXPECT_EQ(run.err, c.message);
        }
        // A refused scan leaves no file to read, so the loop moves on to the next case.
        if (c.status != 0)
            continue;
        std::vector<Decoded> pages;
        std::string error;
        ASSERT_TRUE(tooltest::ReadTiff(dir / "page.tiff", &pages, &error)) << error;
        EXPECT_EQ(pages[0].compression, c.tag);
    }
    EXPECT_EQ(ScanArea("gray", dir / "x.png", {"--compression", "deflate"}).status, 1)
        << "PNG has no compression choice";
}

TEST(ToolBatch, FeederPagesIntoOnePdfAndAFailedBatchKeepsTheFinishedOnes) {
    TempDir dir;
    ToolRun run = RunTool({"scan", "-d", "sim:feeder,pages=3", "--batch", "--mode", "gray", "-r",
                           "75", "-y", "6.35", "-o", dir / "document.pdf"});
    ASSERT_EQ(run.status, 0) << run.err;
    tooltest::PdfFacts pdf;
    std::string error;
    ASSERT_TRUE(tooltest::ReadPdf(dir / "document.pdf", &pdf, &error)) << error;
    ASSERT_EQ(pdf.pages, 3);
    ASSERT_EQ(pdf.decoded.size(), 3u);
    for (int p = 0; p < 3; ++p) {
        // The page is the scanned pixels at 75 dpi: 19 lines for 0.25 in.
        const Decoded& image = pdf.decoded[std::size_t(p)];
        EXPECT_EQ(image.height, 19u);
        // The page size follows the pixels and not the length asked for: 6.35 mm is 18.75 lines,
        // scanned as 19, and 19 × 72 / 75 = 18.24 points instead of 18.
        EXPECT_NEAR(pdf.pageSizes[std::size_t(p)].first, image.width * 72 / 75.0, 0.01);
        EXPECT_NEAR(pdf.pageSizes[std::size_t(p)].second, 19 * 72 / 75.0, 0.01);
        EXPECT_EQ(MarksOf(pdf.decoded[std::size_t(p)]), p + 1) << "page " << p + 1;
    }

    // 75 lines a page, 10 lines a block: the scanner goes silent in page 2.
    const std::vector<std::string> stalling = {
        "scan",    "-d",     "sim:feeder,pages=3,blocklines=10,stall=12",
        "--batch", "--mode", "gray",
        "-r",      "75",     "-y",
        "25.4"};
    // 75 lines in blocks of 10 make eight blocks a page, so block 12 lies in page 2 (blocks 9 to
    // 16) and page 1 is complete.
    std::vector<std::string> args = stalling;
    args.insert(args.end(), {"-o", dir / "cut.pdf"});
    run = RunTool(args);
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_NE(run.err.find("page 1 kept in"), std::string::npos) << run.err;
    ASSERT_TRUE(tooltest::ReadPdf(dir / "cut.pdf", &pdf, &error)) << error;
    EXPECT_EQ(pdf.pages, 1);

    // Failing in the first page leaves no file.
    args = stalling;
    // Block 3 is still in the first page, so there's no finished page worth keeping.
    args[2] = "sim:feeder,pages=3,blocklines=10,stall=3";
    args.insert(args.end(), {"-o", dir / "none.pdf"});
    run = RunTool(args);
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_FALSE(std::ifstream(dir / "none.pdf").good());
}

TEST(ToolBatch, AFullDiskKeepsTheFinishedPagesOfOneDocument) {
    // A tmpfs of the test's own, in a mount namespace of its own, that
    // fills in the third page: about 125 KB a PDF page, 28 KB a TIFF page.
    // The files are copied out before the namespace ends.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a tmpfs of its own (unshare -m, mount)";
    // Run as sh -c script sh tool args, where the second sh fills $0 and "$@" is the tool's
    // command line. The tool's status is saved in rc before ls and cp can replace it, and is
    // passed on at the end. $OUT lies outside the new mount, so the listing and the copies outlive
    // it. Exit 99 marks a failed mount.
    const std::string script =
        "mount -t tmpfs -o size=\"$SIZE\" pmscan-test \"$DISK\" || exit 99; \"$@\"; rc=$?; "
        "ls -A \"$DISK\" >\"$OUT/listing\"; cp \"$DISK\"/* \"$OUT\"/ 2>/dev/null; exit $rc";
    // The sizes hold two pages but not three: 2 × 125 = 250 KB fits in 300k and 375 KB doesn't; 2
    // × 28 = 56 KB fits in 64k and 84 KB doesn't. A change in the page size, the resolution or the
    // compression may need other sizes.
    const struct {
        const char* name;
        const char* size;
    } cases[] = {{"pages.pdf", "300k"}, {"pages.tiff", "64k"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir disk, out;
        ToolRun run = RunTool({"scan", "-d", "sim:feeder,pages=4", "--batch", "--mode", "gray",
                               "-r", "75", "-o", disk / c.name},
                              {{"DISK", disk.path()}, {"OUT", out.path()}, {"SIZE", c.size}}, {},
                              {"/usr/bin/unshare", "-m", "sh", "-c", script, "sh"});
        // The tests expect no such status from the tool itself, so 99 can be read as the script's
        // own sign that the mount was refused, for instance inside a container.
        if (run.status == 99)
            GTEST_SKIP() << "no tmpfs can be mounted here: " << run.err;
        EXPECT_EQ(run.status, 8) << run.err;
        EXPECT_NE(run.err.find("cannot write the image: No space left on device (pages 1 to 2 "
                               "kept in"),
                  std::string::npos)
            << run.err;
        // The listing was taken with ls -A, which also shows names starting with a dot, so a
        // hidden temporary file would be found.
        EXPECT_EQ(ReadFile(out / "listing"), std::string(c.name) + "\n") << "no temporary left";
        std::string error;
        std::vector<Decoded> pages;
        if (std::string(c.name).ends_with(".pdf")) {
            tooltest::PdfFacts pdf;
            ASSERT_TRUE(tooltest::ReadPdf(out / c.name, &pdf, &error)) << error;
            EXPECT_EQ(pdf.pages, 2);
            pages = pdf.decoded;
        } else {
            ASSERT_TRUE(tooltest::ReadTiff(out / c.name, &pages, &error)) << error;
        }
        ASSERT_EQ(pages.size(), 2u);
        for (int p = 0; p < 2; ++p) {
            int marks = 0; // in the page's top quarter inch, where the feeder's marks are
            for (uint32_t y = 0; y < 18; ++y)
                marks = std::max(marks, DarkRuns(pages[std::size_t(p)], y));
            EXPECT_EQ(marks, p + 1) << "page " << p + 1;
        }
    }
}

TEST(ToolCommands, OptionsShowWhatEachScannerOffers) {
    const struct {
        const char* device;
        std::vector<const char*> parts;
    } cases[] = {
        {"sim:flatbed",
         {"--resolution 75|100|150|200|300|400|600|1200 dpi [300]", "--source flatbed [flatbed]",
          "-x 0..215.9 mm", "-y 0..296.9 mm", "lineart|gray4|gray|gray16", "--quality 1..100"}},
        {"pmscan:sim:feeder",
         {"Options of sim:feeder", "--source flatbed|feeder", "-y 0..355.6 mm", "--batch",
          "holds pages"}},
        {"sim:film", {"--source film [film]", "focus -64..127|auto", "-x 0..38.1 mm"}},
    };
    ToolRun help = RunTool({"scan", "--help"});
    for (const char* part : {"--compression", "--quality", "--depth", "--source", "jpeg", "pdf"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    EXPECT_NE(RunTool({"--help"}).out.find("pmscan options -d"), std::string::npos);
    // `parts` are pieces of the output and not whole lines, so the wording around them may change.
    // The feeder is asked for by its prefixed name but must be listed as sim:feeder.
    for (const auto& c : cases) {
        ToolRun run = RunTool({"options", "-d", c.device});
        ASSERT_EQ(run.status, 0) << run.err;
        for (const char* part : c.parts)
            EXPECT_NE(run.out.find(part), std::string::npos) << c.device << ": " << part << "\n"
                                                             << run.out;
    }
}

TEST(ToolScan, SourceSelectionAndSaneDeviceNames) {
    TempDir dir;
    const std::vector<std::string> area = {"--mode", "gray", "-r", "75", "-y", "6.35"};
    // Scans the top strip from a given source. An empty `source` leaves the option out, so the
    // tool picks the source itself.
    auto scan = [&](const std::string& device, const std::string& source, const std::string& name) {
        std::vector<std::string> args = {"scan", "-d", device, "-o", dir / name};
        if (!source.empty())
            args.insert(args.end(), {"--source", source});
        args.insert(args.end(), area.begin(), area.end());
        return RunTool(args);
    };
    ToolRun fed = scan("sim:feeder,pages=2", "feeder", "fed.pgm");
    ASSERT_EQ(fed.status, 0) << fed.err;
    EXPECT_NE(fed.err.find("scanned one page from the feeder; --batch scans every page"),
              std::string::npos)
        << fed.err;
    ToolRun glass = scan("sim:feeder,pages=2", "flatbed", "glass.pgm");
    ASSERT_EQ(glass.status, 0) << glass.err;
    // The hint about --batch belongs to a scan from the feeder. On the glass it would mislead, so
    // the word must not appear at all.
    EXPECT_EQ(glass.err.find("feeder"), std::string::npos) << glass.err;
    Decoded fedPage, glassPage;
    std::string error;
    ASSERT_TRUE(tooltest::ReadImage(dir / "fed.pgm", &fedPage, &error)) << error;
    ASSERT_TRUE(tooltest::ReadImage(dir / "glass.pgm", &glassPage, &error)) << error;
    EXPECT_EQ(MarksOf(fedPage), 1);
    EXPECT_EQ(MarksOf(glassPage), 0) << "the flatbed source feeds no page";

    // Status 9 is for a source the tool knows but can't use: an empty feeder, or a unit this
    // scanner doesn't have. A word that names no source, such as "glass", is a usage error with
    // status 1.
    EXPECT_EQ(scan("sim:feeder,pages=0", "feeder", "empty.pgm").status, 9);
    EXPECT_EQ(scan("sim:flatbed", "feeder", "a.pgm").status, 9);
    EXPECT_EQ(scan("sim:flatbed", "film", "a.pgm").status, 9);
    EXPECT_EQ(scan("sim:film", "flatbed", "a.pgm").status, 9);
    EXPECT_EQ(scan("sim:flatbed", "glass", "a.pgm").status, 1);

    // The SANE backend's name of a device is the same device.
    ToolRun sane = RunTool({"info", "-d", "pmscan:sim:flatbed"});
    ToolRun plain = RunTool({"info", "-d", "sim:flatbed"});
    ASSERT_EQ(sane.status, 0) << sane.err;
    EXPECT_EQ(sane.out, plain.out);
    ASSERT_EQ(scan("pmscan:sim:flatbed", "", "sane.pgm").status, 0);
    ASSERT_EQ(scan("sim:flatbed", "", "plain.pgm").status, 0);
    EXPECT_TRUE(ReadFile(dir / "sane.pgm") == ReadFile(dir / "plain.pgm"));
}

TEST(ToolScan, AnInterruptWhileTheOutputStallsEndsTheScan) {
    // Nobody reads the FIFO after its first bytes: the encoder blocks in a
    // write and the queue fills. One signal still ends the tool with 130.
    TempDir dir;
    const std::string fifo = dir / "out.ppm";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Kept open until the run is over. Closing it in the callback would make the tool's next write
    // fail with a broken pipe, and the scan would end for that reason and not because of the
    // signal.
    int reader = -1;
    ToolRun run = RunTool({"scan", "-d", "sim:flatbed", "--mode", "color", "-r", "300", "-o", fifo,
                           "--format", "pnm"},
                          {}, [&](pid_t tool) {
                              // Opening a FIFO for reading blocks until someone opens it for
                              // writing, so this returns once the tool has opened its output.
                              reader = open(fifo.c_str(), O_RDONLY);
                              ASSERT_GE(reader, 0);
                              char first[4096];
                              ASSERT_GT(read(reader, first, sizeof first), 0);
                              // Stalled once the bytes the tool wrote stop growing.
                              const std::string io = "/proc/" + std::to_string(tool) + "/io";
                              std::string last;
                              // Compares the kernel's I/O counters for the process every 20 ms.
                              // Five equal readings in a row, about 100 ms without progress, count
                              // as stalled, and any change starts the count again. After 500
                              // rounds, about ten seconds, the signal is sent in any case.
                              for (int same = 0, i = 0; same < 5 && i < 500; ++i) {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                  const std::string now = ReadFile(io);
                                  same = now == last ? same + 1 : 0;
                                  last = now;
                              }
                              kill(tool, SIGINT);
                          });
    if (reader >= 0)
        close(reader);
    EXPECT_FALSE(run.signalled);
    EXPECT_EQ(run.status, 130) << run.err;
    // The FIFO is still there under its name, so the tool wrote through it, and no temporary file
    // was put beside it.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.ppm"}) << "only the FIFO";
}

TEST(ToolScan, StatsSayWhereTheTimeWent) {
    TempDir dir;
    ToolRun run = RunTool({"scan", "-d", "sim:flatbed", "--mode", "color", "-r", "75", "-o",
                           dir / "s.png", "--stats"});
    ASSERT_EQ(run.status, 0) << run.err;
    unsigned long long bytes = 0;
    // Start values that fail the checks below, so a number that was never read can't pass.
    double transfer = -1, encode = -1, wall = -1;
    const std::size_t at = run.err.find("pmscan: stats: ");
    ASSERT_NE(at, std::string::npos) << run.err;
    // sscanf returns how many values it converted. Four means that the whole line has the expected
    // shape, up to the last number.
    ASSERT_EQ(std::sscanf(run.err.c_str() + at,
                          "pmscan: stats: %llu bytes from the scanner, transfer %lf s, encode "
                          "%lf s, wall %lf s",
                          &bytes, &transfer, &encode, &wall),
              4)
        << run.err;
    Decoded image;
    std::string error;
    ASSERT_TRUE(tooltest::ReadPng(dir / "s.png", &image, &error)) << error;
    // A colour pixel is three bytes, so the transfer can't be smaller than the picture. It may be
    // larger, through padding or other data from the scanner, so this is a lower bound.
    EXPECT_GE(bytes, uint64_t(image.width) * image.height * 3);
    EXPECT_GT(transfer, 0);
    EXPECT_GT(encode, 0);
    // The transfer is a part of the whole run, so the wall time can't be shorter. Transfer and
    // encoding aren't added up, since the two may overlap.
    EXPECT_GE(wall, transfer);
}

} // namespace
