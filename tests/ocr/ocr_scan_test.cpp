// Scans of the simulator's text page through the real tool with --ocr, read
// back with pdftotext: the words recognised against the words printed, the
// words' boxes against where the page printed them, a feeder batch's pages
// in order with their own text, a failed batch keeping its finished pages
// with their text, and a missing language refused before the scanner moves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "image_readers.h"
#include "ocr/ocr_pool.h"
#include "ocr_support.h"
#include "text_page.h"

namespace {

using ocrtest::Command;
using ocrtest::PdfWord;
using ocrtest::Quoted;

struct ToolRun {
    bool ok = false;
    std::string output; // standard output and error
};

ToolRun Tool(const std::string& args) {
    ToolRun run;
    run.ok = Command("env -u PMSCAN_DEVICE -u PMSCAN_TRACE " + std::string(PMSCAN_TOOL_PATH) + " " +
                         args + " 2>&1",
                     &run.output);
    return run;
}

// A point in micro-inches as pdftotext's points.
double Points(int64_t micro) {
    return double(micro) * 72.0 / 1e6;
}

// The printed line a recognised word lies on (its box inside the line's,
// give or take `slack` points), or null.
const pmsim::TextLine* LineOf(const PdfWord& w, const std::vector<pmsim::TextLine>& lines,
                              double slack) {
    for (const pmsim::TextLine& l : lines) {
        if (w.yMin >= Points(l.top) - slack && w.yMax <= Points(l.bottom) + slack &&
            w.xMin >= Points(l.left) - slack && w.xMax <= Points(l.right) + slack)
            return &l;
    }
    return nullptr;
}

struct Measured {
    std::map<int, double> accuracy; // by size in points
    int wordsOffText = 0;           // recognised words on no printed line
    std::string firstOffText;
};

// The page's words by the size of the line they lie on, against what the
// page printed at that size.
Measured Measure(const std::vector<PdfWord>& words, const std::vector<pmsim::TextLine>& lines) {
    Measured m;
    std::map<int, std::vector<std::string>> printed, read;
    for (const pmsim::TextLine& l : lines)
        printed[l.points].insert(printed[l.points].end(), l.words.begin(), l.words.end());
    for (const PdfWord& w : words) {
        const pmsim::TextLine* l = LineOf(w, lines, 3.0);
        if (!l) {
            if (m.wordsOffText++ == 0)
                m.firstOffText =
                    w.text + " at " + std::to_string(w.xMin) + ", " + std::to_string(w.yMin);
            continue;
        }
        read[l->points].push_back(w.text);
    }
    for (const auto& [size, expected] : printed)
        m.accuracy[size] = ocrtest::WordAccuracy(expected, read[size]);
    return m;
}

TEST(TextPage, WithoutItsFontsItNamesThePackage) {
    setenv("PMSCAN_SIM_FONT_DIR", "/nonexistent", 1);
    pmsim::TextPage page;
    std::string error;
    EXPECT_FALSE(page.Load(&error));
    unsetenv("PMSCAN_SIM_FONT_DIR");
    EXPECT_NE(error.find("install fonts-dejavu-core"), std::string::npos) << error;
}

class TextPageScan : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(page_.Load(&error)) << error;
    }
    pmsim::TextPage page_;
    tooltest::TempDir dir_;
};

// The page's text (7.5 in of it) at each resolution and mode: at least 98 %
// of the words of 10 pt and more; the smaller size and the coarser scans
// are printed, not held to it.
TEST_F(TextPageScan, WordsOfTenPointAndMoreAreReadAtThreeAndSixHundredDpi) {
    const struct {
        int dpi;
        const char* mode;
        bool targeted;
    } cases[] = {
        {300, "gray", true},  {300, "color", true}, {600, "gray", true},
        {600, "color", true}, {150, "gray", false}, {300, "lineart", false},
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.dpi) + " dpi " + c.mode;
        const std::string path = dir_ / (std::to_string(c.dpi) + c.mode + ".pdf");
        const ToolRun run = Tool("scan -d sim:flatbed,text=1 -r " + std::to_string(c.dpi) +
                                 " --mode " + c.mode + " -y 195 --ocr -o " + Quoted(path));
        ASSERT_TRUE(run.ok) << name << ": " << run.output;
        std::string error;
        const auto pages = ocrtest::PdfWords(path, &error);
        ASSERT_EQ(pages.size(), 1u) << name << ": " << error;
        const Measured m = Measure(pages[0], page_.Layout(1));
        std::string figures;
        for (const auto& [size, accuracy] : m.accuracy) {
            figures += " " + std::to_string(size) + " pt " +
                       std::to_string(int(accuracy * 1000 + 0.5) / 10.0).substr(0, 5) + " %";
            if (c.targeted && size >= 10) {
                EXPECT_GE(accuracy, 0.98) << name << ", " << size << " pt";
            }
        }
        std::printf("word accuracy, %s:%s; %d words off the printed lines\n", name.c_str(),
                    figures.c_str(), m.wordsOffText);
        if (c.targeted) {
            EXPECT_EQ(m.wordsOffText, 0) << name << ": " << m.firstOffText;
        }
    }
}

TEST_F(TextPageScan, AFeederBatchGivesEachPageItsOwnTextInOrder) {
    const std::string path = dir_ / "batch.pdf";
    const ToolRun run = Tool("scan -d sim:feeder,text=1,pages=3 --batch --mode gray -y 40 --ocr "
                             "--stats -o " +
                             Quoted(path));
    ASSERT_TRUE(run.ok) << run.output;
    // The recognition figures: the pool's threads, and one time per page.
    int threads = 0, bands = 0;
    double tail = -1;
    const std::size_t at = run.output.find("pmscan: stats: ocr ");
    ASSERT_NE(at, std::string::npos) << run.output;
    ASSERT_EQ(std::sscanf(run.output.c_str() + at,
                          "pmscan: stats: ocr %d threads, at most %d bands in flight, tail %lf s",
                          &threads, &bands, &tail),
              3)
        << run.output;
    EXPECT_EQ(threads, pmtool::DefaultOcrThreads());
    EXPECT_GE(bands, 1);
    EXPECT_GE(tail, 0);
    const std::string line = run.output.substr(at, run.output.find('\n', at) - at);
    std::istringstream times(line.substr(line.find("(s):") + 4));
    const std::vector<double> perPage{std::istream_iterator<double>(times), {}};
    EXPECT_EQ(perPage.size(), 3u) << line;
    std::string error;
    const auto pages = ocrtest::PdfWords(path, &error);
    ASSERT_EQ(pages.size(), 3u) << error;
    for (int p = 1; p <= 3; ++p) {
        const std::vector<std::string> heading = page_.Layout(p).front().words;
        std::vector<std::string> read;
        for (const PdfWord& w : pages[size_t(p - 1)])
            read.push_back(w.text);
        read.resize(std::min(read.size(), heading.size()));
        EXPECT_EQ(ocrtest::NormalisedWords(read), ocrtest::NormalisedWords(heading))
            << "page " << p;
    }
    std::string out;
    EXPECT_TRUE(Command("qpdf --check " + Quoted(path) + " 2>&1", &out)) << out;
}

TEST_F(TextPageScan, AFailedBatchKeepsItsFinishedPagesWithTheirText) {
    // 40 mm at 300 dpi: 472 lines of 2550 bytes, 25 in a block, 19 blocks a
    // page: the scanner goes silent in the third page.
    const std::string path = dir_ / "cut.pdf";
    const ToolRun run = Tool("scan -d sim:feeder,text=1,pages=3,stall=43 --batch "
                             "--mode gray -y 40 --ocr -o " +
                             Quoted(path));
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.output.find("pages 1 to 2 kept in"), std::string::npos) << run.output;
    std::string error;
    const auto pages = ocrtest::PdfWords(path, &error);
    ASSERT_EQ(pages.size(), 2u) << error << run.output;
    for (int p = 1; p <= 2; ++p) {
        const std::vector<std::string> heading = page_.Layout(p).front().words;
        std::vector<std::string> read;
        for (const PdfWord& w : pages[size_t(p - 1)])
            read.push_back(w.text);
        read.resize(std::min(read.size(), heading.size()));
        EXPECT_EQ(ocrtest::NormalisedWords(read), ocrtest::NormalisedWords(heading))
            << "page " << p;
    }
    std::string out;
    EXPECT_TRUE(Command("qpdf --check " + Quoted(path) + " 2>&1", &out)) << out;
}

// A program of this build with its standard error, and its standard output
// when `both`, on a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1; // the pipe's reading end
};

Child Start(const std::vector<std::string>& args, bool both) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(both ? fds[1] : null, 1);
        dup2(fds[1], 2);
        unsetenv("PMSCAN_DEVICE");
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    child.out = fds[0];
    return child;
}

// Reads `fd` until `text` appears, giving up after ten silent seconds.
bool WaitFor(int fd, const std::string& text) {
    std::string said;
    pollfd p = {fd, POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) > 0 && read(fd, &c, 1) == 1) {
        said += c;
        if (said.find(text) != std::string::npos)
            return true;
    }
    return false;
}

TEST_F(TextPageScan, AnInterruptedBatchKeepsItsFinishedPagesWithTheirText) {
    // The served scanner goes silent in the third page (as in the failed
    // batch); the tool waits for it until the interrupt.
    const std::string socket = dir_ / "sim.sock", path = dir_ / "stopped.pdf";
    Child sim = Start(
        {PMSCAN_SIM_PATH, "--unix", socket, "--once", "--trace", "feeder,text=1,pages=3,stall=43"},
        true);
    ASSERT_TRUE(WaitFor(sim.out, "listening"));
    Child tool = Start({PMSCAN_TOOL_PATH, "scan", "-d", "unix:" + socket, "--batch", "--mode",
                        "gray", "-y", "40", "--ocr", "-o", path},
                       false);
    ASSERT_TRUE(WaitFor(sim.out, "(stalled)"));
    kill(tool.pid, SIGINT);
    std::string said;
    char c;
    while (read(tool.out, &c, 1) == 1)
        said += c;
    int status = 0;
    waitpid(tool.pid, &status, 0);
    kill(sim.pid, SIGTERM);
    waitpid(sim.pid, nullptr, 0);
    close(sim.out);
    close(tool.out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << said;
    EXPECT_NE(said.find("pages 1 to 2 kept in"), std::string::npos) << said;
    std::string error;
    const auto pages = ocrtest::PdfWords(path, &error);
    ASSERT_EQ(pages.size(), 2u) << error;
    for (int p = 1; p <= 2; ++p) {
        const std::vector<std::string> heading = page_.Layout(p).front().words;
        std::vector<std::string> read;
        for (const PdfWord& w : pages[size_t(p - 1)])
            read.push_back(w.text);
        read.resize(std::min(read.size(), heading.size()));
        EXPECT_EQ(ocrtest::NormalisedWords(read), ocrtest::NormalisedWords(heading))
            << "page " << p;
    }
}

TEST_F(TextPageScan, AMissingLanguageIsRefusedBeforeTheScannerMoves) {
    const std::string trace = dir_ / "trace.txt", path = dir_ / "never.pdf";
    const ToolRun run =
        Tool("--trace " + Quoted(trace) + " scan -d sim:feeder,text=1 --ocr=eng+chi_tra_vert -o " +
             Quoted(path));
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.output.find("OCR language chi_tra_vert is not installed"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("install the Debian package tesseract-ocr-chi-tra-vert"),
              std::string::npos)
        << run.output;
    std::ifstream in(trace);
    const std::string lines((std::istreambuf_iterator<char>(in)), {});
    for (const char* call : {"PMFeed", "PMInitAcquire", "PMAcquireImage"})
        EXPECT_EQ(lines.find(call), std::string::npos) << call << " in\n" << lines;
    EXPECT_FALSE(std::ifstream(path).good());
}

} // namespace
