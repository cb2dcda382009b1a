// `pmscan scan`: the plan of a scan from the options (through the host
// library's planner and format choice), the library's acquisition loop, and
// the pages of a batch into files. Signals, the progress line and the
// warm-up wait live in files of their own.
#include "scan_command.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "area_plan.h"
#include "format_choice.h"
#include "interrupts.h"
#include "ocr/ocr_pool.h"
#include "ocr/ocr_writer.h"
#include "output/pipelined_writer.h"
#include "progress.h"
#include "source.h"
#include "warmup.h"

namespace pmtool {

namespace {

constexpr const char* kToTerminal = "refusing to write image data to a terminal; use -o FILE";

// --- --stats ----------------------------------------------------------------

// Where a scan's time went: in the library's transfer calls, or in the
// encoder thread. One scan at a time, like the progress bar.
struct ScanStats {
    uint64_t bytes = 0; // image lines from the library
    std::chrono::steady_clock::duration transfer{};
    std::chrono::steady_clock::time_point lastByte{}; // the end of the last transfer call
    PipelineStats encoder;
    const OcrPool* ocr = nullptr;         // with --ocr
    const OcrReport* ocrReport = nullptr; // its pages' figures
};
ScanStats g_stats;

void PrintStats(std::chrono::steady_clock::time_point start) {
    using Seconds = std::chrono::duration<double>;
    const double wall = Seconds(std::chrono::steady_clock::now() - start).count();
    const double transfer = Seconds(g_stats.transfer).count();
    const double encode = double(g_stats.encoder.encodeNs.load()) / 1e9;
    std::fprintf(stderr,
                 "pmscan: stats: %llu bytes from the scanner, transfer %.3f s, encode %.3f s, "
                 "wall %.3f s\n",
                 static_cast<unsigned long long>(g_stats.bytes), transfer, encode, wall);
    if (!g_stats.ocr)
        return;
    // The tail: from the scanner's last byte to the file closed.
    std::string pages;
    for (int64_t ns : g_stats.ocrReport->pageCpuNs)
        pages += " " + std::to_string(double(ns) / 1e9).substr(0, 5);
    std::fprintf(stderr,
                 "pmscan: stats: ocr %d threads, at most %zu bands in flight, tail %.3f s, "
                 "recognition per page (s):%s\n",
                 g_stats.ocr->threads(), g_stats.ocr->PeakInFlight(),
                 Seconds(std::chrono::steady_clock::now() - g_stats.lastByte).count(),
                 pages.c_str());
}

// --- the scan plan ----------------------------------------------------------

struct ScanPlan {
    const ModeInfo* mode = nullptr;
    FileFormat format = FileFormat::Pnm;
    bool oneStream = false; // a batch's pages go into one file or stream
    int dpi = 0;
    bool preview = false;
    ImageInfo info;
    ScanSource source = ScanSource::Flatbed;
    OcrPool* ocr = nullptr; // with --ocr: the recognisers of the PDF's text layer
    OcrReport* ocrReport = nullptr;
    std::vector<std::string> ocrLanguages; // their BCP 47 tags, for the PDF's metadata
};

// The writer for the plan's format and options (16-bit rows reduced in
// front of it for --depth 8), encoding on its own thread while this one
// keeps the scanner's lines coming.
std::unique_ptr<ImageWriter> MakePlanWriter(const ScanPlan& plan, const ScanOptions& options,
                                            std::FILE* file) {
    if (plan.ocr) {
        WriterOptions writer = options.writer;
        writer.languages = plan.ocrLanguages;
        auto searchable = MakeSearchablePdfWriter(file, writer, plan.ocr, plan.ocrReport);
        if (options.depth == 8)
            searchable = ReducingTo8Bit(std::move(searchable));
        return Pipelined(std::move(searchable), &g_stats.encoder, InterruptFlag());
    }
    return pmdriver::MakeEncoder(plan.format, file, options.writer, options.depth == 8,
                                 &g_stats.encoder, InterruptFlag());
}

// Everything about the output that can be known before the scanner moves.
Failure CheckOutput(const ScanOptions& options, ScanPlan* plan) {
    if (options.output == "-" && isatty(STDOUT_FILENO))
        return Fail(kExitUsage, kToTerminal);
    if (!options.batch)
        return {};
    if (options.output == "-") {
        if (!IsMultiImage(plan->format))
            return Fail(kExitUsage, "a batch to standard output needs --format pnm, tiff or pdf");
        plan->oneStream = true;
        return {};
    }
    const bool pattern = options.output.find('%') != std::string::npos;
    plan->oneStream =
        (plan->format == FileFormat::Tiff || plan->format == FileFormat::Pdf) && !pattern;
    std::string first, second, error;
    if (!plan->oneStream && (!BatchFileName(options.output, 1, &first, &error) ||
                             !BatchFileName(options.output, 2, &second, &error)))
        return Fail(kExitUsage, error);
    return {};
}

// The region of the options in the planner's terms.
pmdriver::Region RegionOf(const ScanOptions& options) {
    pmdriver::Region region;
    region.unit = pmdriver::LengthUnit::Millimetre;
    region.left = options.left;
    region.top = options.top;
    region.width = options.width;
    region.height = options.height;
    return region;
}

Failure AreaFailure(const pmdriver::AreaPlan& area) {
    using pmdriver::AreaRefusal;
    switch (area.refusal) {
    case AreaRefusal::None:
        return {};
    case AreaRefusal::NegativeOffset:
        return Fail(kExitUsage, "the left and top offsets (-l, -t) cannot be negative");
    case AreaRefusal::Empty:
        return Fail(kExitUsage, "the scan area is empty (-x or -y is 0)");
    case AreaRefusal::NoResolution:
        return Fail(kExitUsage, area.reason);
    case AreaRefusal::LeftPastEdge:
    case AreaRefusal::TopPastEdge:
        return Fail(kExitAreaTooLarge, "scan area outside the scanner: " + area.reason);
    case AreaRefusal::TooLarge:
        return Fail(kExitAreaTooLarge, "scan area too large: " + area.reason);
    }
    return Fail(kExitAreaTooLarge, area.reason);
}

// A refused compression or format in the tool's terms: what the mode was,
// and for G4 the mode it takes.
std::string EncoderRefusal(const std::string& refused, const ScanOptions& options,
                           const ModeInfo& mode) {
    if (options.writer.compression == Compression::G4)
        return "--compression g4 compresses black and white only, not --mode " +
               std::string(mode.name) + ": scan with --mode lineart, or choose another compression";
    return refused + " (with --mode " + mode.name + ")";
}

Failure SetUpRecord(Session& session, const ScanOptions& options, ScanPlan* plan) {
    DeviceContext& context = session.context();
    const pmdriver::Identity& identity = session.identity();
    if (identity.resolutions.empty())
        return Fail(kExitScanner, "the scanner lists no resolutions");
    if (!pmdriver::ChooseResolution(identity, options.resolution, &plan->dpi))
        return Fail(kExitUsage, "resolution " + std::to_string(options.resolution) +
                                    " dpi is not offered; the scanner offers " +
                                    pmdriver::OfferedResolutions(identity));
    const pmdriver::AreaPlan area = pmdriver::PlanArea(pmdriver::BedOf(context), RegionOf(options),
                                                       plan->dpi, pmdriver::Fit::Refuse);
    if (Failure f = AreaFailure(area))
        return f;
    const int32_t pixelType = plan->mode->pixelType;
    context.pixelType = pixelType;
    context.previewMode = plan->preview ? 1 : 0;
    context.monoInvert = options.invert ? 1 : 0;
    context.gamma = int16_t(options.gamma);
    context.meanRequest = 1;
    context.startDelayFactor = 0;
    context.tSetting = 0xFFFF;
    if (!pmdriver::ApplyArea(context, area))
        return FailureForScanError(PMGetScanError(), "scan");
    PMSetPixelType(pixelType);

    plan->info = pmdriver::FileRows(pixelType, plan->preview, false, plan->dpi);
    std::string refused;
    if (!pmdriver::CheckEncoder(plan->format, pixelType, plan->preview, options.depth == 8,
                                options.writer, &refused))
        return Fail(kExitUsage, EncoderRefusal(refused, options, *plan->mode));

    OptionInfo unit;
    const bool haveUnit = !session.QueryOptions(&unit);
    return ChooseSource(haveUnit ? unit.unit : OptionUnit::None, options.source, options.batch,
                        &plan->source);
}

// --- one page ---------------------------------------------------------------

// One image through the library: InitAcquire, then AcquireImage until the
// end, each line converted into the writer. The image starts in the writer
// only once the scanner has accepted the scan, so a start refused (a lamp
// still warming) can be tried again.
class PageScan {
public:
    PageScan(Session& session, const ScanPlan& plan, ImageWriter* writer)
        : session_(session), plan_(plan), writer_(writer) {}
    ~PageScan() {
        if (running_)
            PMAbortScan();
    }

    Failure Run() {
        if (Failure f = Prepare())
            return f;
        for (;;) {
            if (InterruptRequested())
                return Interrupted();
            AcquireResult result = {};
            const auto start = std::chrono::steady_clock::now();
            PMAcquireImage(buffer_.data(), uint32_t(buffer_.size()), &result);
            g_stats.lastByte = std::chrono::steady_clock::now();
            g_stats.transfer += g_stats.lastByte - start;
            running_ = result.status == 1 && !result.endOfImage;
            // A transfer cut short by the signal fails because of it.
            if (result.status != 1)
                return InterruptRequested() ? Interrupted() : session_.LibraryFailure("scan");
            if (Failure f = Deliver(result))
                return f;
            if (result.endOfImage)
                return Finish();
            // A call that neither delivers nor ends would repeat for ever.
            if (result.linesInCall == 0 && ++idle_ > 3)
                return Fail(kExitTransfer, "scan failed: the scanner stopped delivering lines");
        }
    }

    // False while no call succeeded yet: the scan start itself was refused.
    bool Started() const { return begun_; }

private:
    Failure Prepare() {
        AcquireSetup setup = {};
        PMInitAcquire(1, OnProgress, &setup);
        if (setup.status != 1)
            return session_.LibraryFailure("preparing the scan");
        const DeviceContext& context = session_.context();
        // Bound everything the library reports before it sizes a buffer.
        width_ = uint32_t(context.imageWidth);
        height_ = uint32_t(context.imageHeight);
        const int32_t type = plan_.mode->pixelType;
        if (setup.pixelsPerLine != context.imageWidth || setup.lineCount != context.imageHeight ||
            setup.bytesPerLine <= 0 || setup.bytesPerLine > (1 << 20) ||
            std::size_t(setup.bytesPerLine) < LineBytesNeeded(type, plan_.preview, width_)) {
            return Fail(kExitScanner, "the library reported a line layout that does not match "
                                      "the scan (" +
                                          std::to_string(setup.pixelsPerLine) + " pixels, " +
                                          std::to_string(setup.bytesPerLine) + " bytes per line)");
        }
        stride_ = std::size_t(setup.bytesPerLine);
        constexpr std::size_t kBufferBytes = 256 * 1024;
        linesPerCall_ = std::max<std::size_t>(1, kBufferBytes / stride_);
        if (linesPerCall_ > height_)
            linesPerCall_ = height_;
        buffer_.assign(linesPerCall_ * stride_, 0);
        row_.assign(RowBytes(plan_.info.row, width_), 0);
        return {};
    }

    Failure Deliver(const AcquireResult& result) {
        if (result.linesInCall < 0 || std::size_t(result.linesInCall) > linesPerCall_ ||
            uint32_t(result.linesInCall) > height_ - delivered_)
            return Fail(kExitScanner, "the library delivered more lines than the image has");
        if (!begun_) {
            ImageInfo info = plan_.info;
            info.width = width_;
            info.height = height_;
            if (!writer_->BeginImage(info))
                return Fail(kExitOutput, writer_->error());
            begun_ = true;
        }
        for (int32_t i = 0; i < result.linesInCall; ++i) {
            LineToRow(plan_.mode->pixelType, plan_.preview,
                      buffer_.data() + std::size_t(i) * stride_, width_, row_.data());
            if (!writer_->WriteRow(row_.data()))
                return Fail(kExitOutput, writer_->error());
        }
        delivered_ += uint32_t(result.linesInCall);
        g_stats.bytes += uint64_t(result.linesInCall) * stride_;
        return {};
    }

    Failure Finish() {
        if (delivered_ != height_)
            return Fail(kExitTransfer, "scan failed: the image ended after " +
                                           std::to_string(delivered_) + " of " +
                                           std::to_string(height_) + " lines");
        // A signal during the last call still cancels: no image is kept.
        if (InterruptRequested())
            return Interrupted();
        if (!writer_->EndImage())
            return Fail(kExitOutput, writer_->error());
        return {};
    }

    Session& session_;
    const ScanPlan& plan_;
    ImageWriter* writer_;
    uint32_t width_ = 0, height_ = 0, delivered_ = 0;
    std::size_t stride_ = 0, linesPerCall_ = 0;
    std::vector<uint8_t> buffer_, row_;
    int idle_ = 0;
    bool running_ = false;
    bool begun_ = false;
};

// One page, waiting while the scanner refuses its start for a cold lamp.
Failure ScanPage(Session& session, const ScanPlan& plan, ImageWriter* writer, WarmupWait* wait,
                 int page) {
    for (;;) {
        StartProgress(ProgressEnabled(), page);
        PageScan scan(session, plan, writer);
        Failure f = scan.Run();
        EndProgress();
        if (f.status != kExitWarmingUp || scan.Started())
            return f;
        if (Failure waited = wait->Wait())
            return waited;
    }
}

// --- single scan and batch --------------------------------------------------

// Loads the feeder's next page for a single scan; `fed` says whether this
// scan fed it (and ejects it after).
Failure LoadSinglePage(Session& session, bool* fed) {
    *fed = false;
    ExtStatus status;
    if (Failure f = session.QueryStatus(&status))
        return f;
    if (status.optionStatus & PM_STATUS_OPTION_JAM)
        return Fail(kExitNotReady, "paper jam in the feeder");
    if (status.optionStatus & PM_STATUS_OPTION_PAGE_LOADED)
        return {};
    if (!(status.optionStatus & PM_STATUS_OPTION_PAGES_WAITING))
        return Fail(kExitNoDocument, "no page in the feeder");
    PMFeed(0);
    *fed = true;
    return {};
}

void Wrote(const ScanOptions& options, const std::string& what) {
    if (options.progress && options.output != "-")
        std::fprintf(stderr, "pmscan: wrote %s\n", what.c_str());
}

Failure ScanSingle(Session& session, const ScanOptions& options, const ScanPlan& plan,
                   WarmupWait* wait) {
    OutputFile out;
    std::string error;
    if (!out.Open(options.output, plan.format == FileFormat::Tiff, &error))
        return Fail(kExitOutput, error);
    if (out.IsTerminal())
        return Fail(kExitUsage, kToTerminal);
    if (Failure f = WaitUntilWarm(session, wait))
        return f;
    bool fed = false;
    if (plan.source == ScanSource::Feeder) {
        if (Failure f = LoadSinglePage(session, &fed))
            return f;
    }
    std::unique_ptr<ImageWriter> writer = MakePlanWriter(plan, options, out.file());
    Failure f = ScanPage(session, plan, writer.get(), wait, 0);
    if (fed)
        PMEject(0);
    if (!f && InterruptRequested())
        f = Interrupted();
    if (f)
        return f;
    if (!writer->Finish())
        return Fail(kExitOutput, writer->error());
    writer.reset();
    if (!out.Commit(&error))
        return Fail(kExitOutput, error);
    if (plan.source == ScanSource::Feeder)
        std::fprintf(stderr,
                     "pmscan: scanned one page from the feeder; --batch scans every page\n");
    const DeviceContext& c = session.context();
    Wrote(options, options.output + " (" + std::to_string(c.imageWidth) + " x " +
                       std::to_string(c.imageHeight) + " pixels, " + plan.mode->name + ", " +
                       std::to_string(plan.dpi) + " dpi)");
    return {};
}

// The pages of a batch: numbered files, each complete or absent, or one
// stream (a multi-page TIFF, standard output) that keeps the pages ended
// when a later one fails.
class Batch {
public:
    Batch(Session& session, const ScanOptions& options, const ScanPlan& plan, WarmupWait* wait)
        : session_(session), options_(options), plan_(plan), wait_(wait) {}

    Failure Run() {
        // The shared file opens before the first feed: a name that cannot be
        // written fails before any page moves.
        if (plan_.oneStream) {
            if (!shared_.Open(options_.output, plan_.format == FileFormat::Tiff, &error_))
                return Fail(kExitOutput, error_);
            if (shared_.IsTerminal())
                return Fail(kExitUsage, kToTerminal);
            sharedWriter_ = MakePlanWriter(plan_, options_, shared_.file());
        }
        if (Failure f = WaitUntilWarm(session_, wait_))
            return Kept(f);
        for (;;) {
            bool more = false;
            if (Failure f = NextPage(&more))
                return Kept(f);
            if (!more)
                break;
            if (Failure f = ScanOne())
                return Kept(f);
        }
        if (pages_ == 0)
            return Fail(kExitNoDocument, "no page in the feeder");
        if (InterruptRequested())
            return Kept(Interrupted());
        if (plan_.oneStream)
            return FinishShared();
        return {};
    }

private:
    // Whether the feeder holds another page the batch should take.
    Failure NextPage(bool* more) {
        *more = false;
        if (options_.batchCount > 0 && pages_ >= options_.batchCount)
            return {};
        if (InterruptRequested())
            return Interrupted();
        ExtStatus status;
        if (Failure f = session_.QueryStatus(&status))
            return f;
        if (status.optionStatus & PM_STATUS_OPTION_JAM)
            return Fail(kExitNotReady, "paper jam in the feeder");
        *more = (status.optionStatus & PM_STATUS_OPTION_PAGES_WAITING) != 0;
        return {};
    }

    // Opens the page's file, then feeds, scans and ejects the page.
    Failure ScanOne() {
        const int page = pages_ + 1;
        OutputFile pageFile;
        std::unique_ptr<ImageWriter> pageWriter;
        std::string name = options_.output;
        if (!plan_.oneStream) {
            if (!BatchFileName(options_.output, page, &name, &error_))
                return Fail(kExitUsage, error_);
            if (!pageFile.Open(name, plan_.format == FileFormat::Tiff, &error_))
                return Fail(kExitOutput, error_);
            pageWriter = MakePlanWriter(plan_, options_, pageFile.file());
        }
        ImageWriter* writer = plan_.oneStream ? sharedWriter_.get() : pageWriter.get();
        PMFeed(0);
        Failure f = ScanPage(session_, plan_, writer, wait_, page);
        PMEject(0);
        if (f)
            return f;
        if (!plan_.oneStream) {
            if (!writer->Finish())
                return Fail(kExitOutput, writer->error());
            pageWriter.reset();
            if (!pageFile.Commit(&error_))
                return Fail(kExitOutput, error_);
            Wrote(options_, name);
        }
        pages_ = page;
        return {};
    }

    Failure FinishShared() {
        if (!sharedWriter_->Finish())
            return Fail(kExitOutput, sharedWriter_->error());
        sharedWriter_.reset();
        if (!shared_.Commit(&error_))
            return Fail(kExitOutput, error_);
        Wrote(options_, std::to_string(pages_) + " pages to " + options_.output);
        return {};
    }

    // A failure after some pages: says what was kept. Numbered files are
    // complete already; the shared stream keeps the pages ended before.
    Failure Kept(Failure f) {
        if (pages_ == 0)
            return f;
        const std::string count = pages_ == 1 ? "page 1" : "pages 1 to " + std::to_string(pages_);
        if (!plan_.oneStream) {
            f.message += " (" + count + (pages_ == 1 ? " was" : " were") + " saved)";
            return f;
        }
        if (options_.output == "-" && plan_.format == FileFormat::Pnm) {
            f.message += " (" + count + " went to standard output)";
            return f;
        }
        // The writer cuts the file back to the last page ended; when even
        // its end cannot be written, nothing is left under the name.
        std::string error;
        if (sharedWriter_->Finish()) {
            sharedWriter_.reset();
            if (shared_.Commit(&error)) {
                f.message += " (" + count + " kept in " + options_.output + ")";
                return f;
            }
        } else {
            error = sharedWriter_->error();
        }
        shared_.Discard();
        f.message += " (" + count + " could not be kept: " + error + "; " + options_.output +
                     " was not written)";
        return f;
    }

    Session& session_;
    const ScanOptions& options_;
    const ScanPlan& plan_;
    WarmupWait* wait_;
    OutputFile shared_;
    std::unique_ptr<ImageWriter> sharedWriter_;
    std::string error_;
    int pages_ = 0; // scanned and written
};

} // namespace

bool ParseGamma(const std::string& text, int* setting) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(value > 0) || !std::isfinite(value))
        return false;
    long scaled = value < 10 ? std::lround(value * 100) : value < 1000 ? std::lround(value) : 0;
    for (int known : {100, 220, 250, 280, 300}) {
        if (scaled == known) {
            *setting = known;
            return true;
        }
    }
    return false;
}

bool BatchFileName(const std::string& pattern, int page, std::string* name, std::string* error) {
    std::size_t percent = pattern.find('%');
    if (percent == std::string::npos) {
        std::size_t slash = pattern.rfind('/');
        std::size_t start = slash == std::string::npos ? 0 : slash + 1;
        std::size_t dot = pattern.rfind('.');
        if (dot == std::string::npos || dot < start)
            dot = pattern.size();
        // "-N" joins the number to a name; a bare extension (".png") has
        // none, and the number is the name.
        const std::string number = (dot > start ? "-" : "") + std::to_string(page);
        *name = pattern.substr(0, dot) + number + pattern.substr(dot);
        return true;
    }
    // Exactly one %d (with an optional zero-padded width); %% stands for %.
    const std::string how = "; write one %d for the page number (e.g. page-%03d.png), and %% "
                            "for a % sign";
    std::string out;
    int conversions = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool zero = j < pattern.size() && pattern[j] == '0';
        int widthDigits = 0, width = 0;
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && widthDigits < 2) {
            width = width * 10 + (pattern[j] - '0');
            ++j;
            ++widthDigits;
        }
        if (j >= pattern.size() || pattern[j] != 'd' || ++conversions > 1) {
            *error = "bad batch file name \"" + pattern + "\"" + how;
            return false;
        }
        std::string number = std::to_string(page);
        while (int(number.size()) < width)
            number.insert(number.begin(), zero ? '0' : ' ');
        out += number;
        i = j;
    }
    if (conversions == 0) {
        *error = "batch file name \"" + pattern + "\" holds no page number" + how;
        return false;
    }
    *name = out;
    return true;
}

Failure RunScan(Session& session, const ScanOptions& options) {
    InterruptGuard interrupts;
    // A peer that has stalled must not hold an interrupted scan until its
    // transfer's deadline: the device asks the flag while it waits.
    pmhost_set_interrupt(session.host(), InterruptRequestedHook, nullptr);
    ScanPlan plan;
    plan.mode = FindMode(options.mode.c_str());
    if (!plan.mode)
        return Fail(kExitUsage, "unknown mode \"" + options.mode + "\"");
    plan.preview = options.preview;
    std::string reason;
    if (!pmdriver::ChooseFormat(options.format, options.output, *plan.mode, options.preview,
                                &plan.format, &reason))
        return Fail(kExitUsage, reason);
    // A text layer's languages are checked before the scanner moves.
    std::unique_ptr<OcrPool> ocr;
    OcrReport ocrReport;
    if (!options.ocr.empty()) {
        std::vector<std::string> languages;
        if (plan.format != FileFormat::Pdf)
            return Fail(kExitUsage, "--ocr makes a searchable PDF: write a .pdf or --format pdf");
        if (!ParseLanguages(options.ocr, &languages, &reason) ||
            !CheckLanguagesInstalled(languages, OcrDataDirectory(), &reason))
            return Fail(kExitUsage, reason);
        for (const std::string& language : languages)
            plan.ocrLanguages.push_back(LanguageTag(language));
        const int threads = DefaultOcrThreads();
        ocr = std::make_unique<OcrPool>(threads, std::size_t(threads) + 1,
                                        TesseractRecognisers(languages, OcrDataDirectory()));
        plan.ocr = ocr.get();
        plan.ocrReport = &ocrReport;
    }
    g_stats.ocr = ocr.get();
    g_stats.ocrReport = &ocrReport;
    if (Failure f = CheckOutput(options, &plan))
        return f;
    if (Failure f = SetUpRecord(session, options, &plan))
        return f;

    StartProgress(options.progress, 0);
    WarmupWait wait(options.warmupTimeoutMs, options.progress);
    g_stats.bytes = 0;
    g_stats.transfer = {};
    g_stats.encoder.encodeNs = 0;
    const auto start = std::chrono::steady_clock::now();
    Failure f = options.batch ? Batch(session, options, plan, &wait).Run()
                              : ScanSingle(session, options, plan, &wait);
    for (const std::string& failure : ocrReport.failures)
        std::fprintf(stderr, "pmscan: no text layer on %s\n", failure.c_str());
    if (options.stats)
        PrintStats(start);
    g_stats.ocr = nullptr;
    // Whatever failed while a signal was pending (opening a FIFO nobody
    // reads, a transfer) failed because of it.
    if (f && InterruptRequested() && f.status != InterruptedStatus())
        f = Interrupted();
    return f;
}

} // namespace pmtool
