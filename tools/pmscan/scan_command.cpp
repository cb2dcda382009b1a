// `pmscan scan`: fills the driver's record, runs the library's acquisition
// loop and streams each line into the image file.
#include "scan_command.h"

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "source.h"

namespace pmtool {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void OnSignal(int) {
    g_interrupted = 1;
}

// The library's progress callback carries no context: the bar's state is
// this one object, used by one scan at a time.
struct ProgressBar {
    bool enabled = false;
    int page = 0; // 0: not a batch
    int last = -1;
    bool drawn = false;
};
ProgressBar g_progress;

int32_t PMSCAN_CALL OnProgress(int32_t percent) {
    if (!g_progress.enabled)
        return 0;
    if (percent < 0)
        percent = 0;
    if (percent > 100)
        percent = 100;
    if (percent == g_progress.last)
        return 0;
    g_progress.last = percent;
    constexpr int kWidth = 40;
    char bar[kWidth + 1];
    int filled = percent * kWidth / 100;
    for (int i = 0; i < kWidth; ++i)
        bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    if (g_progress.page > 0)
        std::fprintf(stderr, "\rpage %d [%s] %3d%%", g_progress.page, bar, int(percent));
    else
        std::fprintf(stderr, "\rscanning [%s] %3d%%", bar, int(percent));
    std::fflush(stderr);
    g_progress.drawn = true;
    return 0;
}

void StartProgress(bool enabled, int page) {
    g_progress.enabled = enabled;
    g_progress.page = page;
    g_progress.last = -1;
    g_progress.drawn = false;
}

void EndProgress() {
    if (g_progress.drawn)
        std::fputc('\n', stderr);
    g_progress.drawn = false;
}

// A user's millimetres in the library's hundredths of an inch.
int32_t MmToHundredths(double mm) {
    return int32_t(std::lround(mm / 0.254));
}

double HundredthsToMm(int32_t hundredths) {
    return hundredths * 0.254;
}

// Pixels for the record, rounded as the library rounds the same length.
int32_t HundredthsToPixels(int32_t hundredths, int32_t dpi) {
    return int32_t((int64_t(hundredths) * dpi + 50) / 100);
}

struct Area {
    int32_t width, height, left, top; // hundredths of an inch
};

Failure PlanArea(const DeviceContext& context, const ScanOptions& options, Area* area) {
    const int32_t maxWidth = int32_t(context.maxWidth & 0xFFFF);
    const int32_t maxHeight = int32_t(context.maxHeight & 0xFFFF);
    if (options.left < 0 || options.top < 0)
        return Fail(kExitUsage, "the left and top offsets (-l, -t) cannot be negative");
    if (options.width == 0 || options.height == 0)
        return Fail(kExitUsage, "the scan area is empty (-x or -y is 0)");
    area->left = MmToHundredths(options.left);
    area->top = MmToHundredths(options.top);
    area->width = options.width < 0 ? maxWidth - area->left : MmToHundredths(options.width);
    area->height = options.height < 0 ? maxHeight - area->top : MmToHundredths(options.height);
    if (area->left + area->width > maxWidth || area->top + area->height > maxHeight ||
        area->width <= 0 || area->height <= 0) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "scan area too large: %.1f x %.1f mm at %.1f, %.1f mm does not fit the "
                      "scanner's %.1f x %.1f mm",
                      HundredthsToMm(area->width), HundredthsToMm(area->height), options.left,
                      options.top, HundredthsToMm(maxWidth), HundredthsToMm(maxHeight));
        return Fail(kExitAreaTooLarge, text);
    }
    return {};
}

Failure ChooseResolution(const DeviceContext& context, int wanted, int* chosen) {
    int count = context.resolutionCount;
    if (count < 0)
        count = 0;
    if (count > PM_MAX_RESOLUTIONS)
        count = PM_MAX_RESOLUTIONS;
    if (count == 0)
        return Fail(kExitScanner, "the scanner lists no resolutions");
    std::string offered;
    int nearest = context.resolutions[0];
    const int target = wanted > 0 ? wanted : 300;
    for (int i = 0; i < count; ++i) {
        int r = context.resolutions[i];
        if (r == target) {
            *chosen = r;
            return {};
        }
        if (std::abs(r - target) < std::abs(nearest - target))
            nearest = r;
        offered += (i ? " " : "") + std::to_string(r);
    }
    if (wanted > 0)
        return Fail(kExitUsage, "resolution " + std::to_string(wanted) +
                                    " dpi is not offered; the scanner offers " + offered);
    *chosen = nearest;
    return {};
}

// One page into `writer`: InitAcquire, then AcquireImage until the end.
Failure ScanPage(Session& session, int32_t pixelType, bool preview, ImageInfo info,
                 ImageWriter* writer) {
    AcquireSetup setup = {};
    PMInitAcquire(1, OnProgress, &setup);
    if (setup.status != 1)
        return session.LibraryFailure("preparing the scan");
    const DeviceContext& context = session.context();
    // Bound everything the library reports before it sizes a buffer.
    const uint32_t width = uint32_t(context.imageWidth);
    const uint32_t height = uint32_t(context.imageHeight);
    if (setup.pixelsPerLine != context.imageWidth || setup.lineCount != context.imageHeight ||
        setup.bytesPerLine <= 0 || setup.bytesPerLine > (1 << 20) ||
        std::size_t(setup.bytesPerLine) < LineBytesNeeded(pixelType, preview, width)) {
        return Fail(kExitScanner, "the library reported a line layout that does not match the "
                                  "scan (" +
                                      std::to_string(setup.pixelsPerLine) + " pixels, " +
                                      std::to_string(setup.bytesPerLine) + " bytes per line)");
    }
    const std::size_t stride = std::size_t(setup.bytesPerLine);
    constexpr std::size_t kBufferBytes = 256 * 1024;
    std::size_t linesPerCall = kBufferBytes / stride;
    if (linesPerCall < 1)
        linesPerCall = 1;
    if (linesPerCall > height)
        linesPerCall = height;
    std::vector<uint8_t> buffer(linesPerCall * stride);
    std::vector<uint8_t> row(RowBytes(info.row, width));

    info.width = width;
    info.height = height;
    if (!writer->BeginImage(info))
        return Fail(kExitOutput, writer->error());

    uint32_t delivered = 0;
    int idle = 0;
    for (;;) {
        if (g_interrupted) {
            PMAbortScan();
            return Fail(kExitInterrupted, "interrupted; the scan was cancelled");
        }
        AcquireResult result = {};
        PMAcquireImage(buffer.data(), uint32_t(buffer.size()), &result);
        if (result.status != 1)
            return session.LibraryFailure("scan");
        if (result.linesInCall < 0 || std::size_t(result.linesInCall) > linesPerCall ||
            uint32_t(result.linesInCall) > height - delivered) {
            PMAbortScan();
            return Fail(kExitScanner, "the library delivered more lines than the image has");
        }
        for (int32_t i = 0; i < result.linesInCall; ++i) {
            LineToRow(pixelType, preview, buffer.data() + std::size_t(i) * stride, width,
                      row.data());
            if (!writer->WriteRow(row.data())) {
                PMAbortScan();
                return Fail(kExitOutput, writer->error());
            }
        }
        delivered += uint32_t(result.linesInCall);
        if (result.endOfImage)
            break;
        // A call that neither delivers nor ends would repeat for ever.
        if (result.linesInCall == 0 && ++idle > 3) {
            PMAbortScan();
            return Fail(kExitTransfer, "scan failed: the scanner stopped delivering lines");
        }
    }
    if (delivered != height)
        return Fail(kExitTransfer, "scan failed: the image ended after " +
                                       std::to_string(delivered) + " of " + std::to_string(height) +
                                       " lines");
    if (!writer->EndImage())
        return Fail(kExitOutput, writer->error());
    return {};
}

} // namespace

void InstallInterruptHandler() {
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

bool ParseGamma(const std::string& text, int* setting) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(value > 0))
        return false;
    long scaled = value < 10 ? std::lround(value * 100) : std::lround(value);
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
        std::size_t dot = pattern.rfind('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
            dot == (slash == std::string::npos ? 0 : slash + 1))
            dot = pattern.size();
        *name = pattern.substr(0, dot) + "-" + std::to_string(page) + pattern.substr(dot);
        return true;
    }
    // Exactly one %d (with an optional zero-padded width); %% stands for %.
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
            *error = "bad batch file name \"" + pattern +
                     "\": use one %d for the page number, e.g. page-%03d.png";
            return false;
        }
        std::string number = std::to_string(page);
        while (int(number.size()) < width)
            number.insert(number.begin(), zero ? '0' : ' ');
        out += number;
        i = j;
    }
    *name = out;
    return true;
}

Failure RunScan(Session& session, const ScanOptions& options) {
    const ModeInfo* mode = FindMode(options.mode.c_str());
    if (!mode)
        return Fail(kExitUsage, "unknown mode \"" + options.mode + "\"");
    FileFormat format;
    if (!options.format.empty()) {
        if (!ParseFileFormat(options.format, &format))
            return Fail(kExitUsage,
                        "unknown format \"" + options.format + "\" (png, tiff, jpeg, pdf or pnm)");
    } else if (options.output == "-") {
        format = FileFormat::Pnm;
    } else if (!FormatFromFileName(options.output, &format)) {
        return Fail(kExitUsage, "cannot tell the image format from \"" + options.output +
                                    "\"; name it .png, .tiff, .jpg, .pdf or .pnm, or use --format");
    }
    if (options.output == "-" && isatty(STDOUT_FILENO))
        return Fail(kExitUsage, "refusing to write image data to a terminal; use -o FILE");
    // A batch into one TIFF or PDF, unless the name is numbered.
    const bool multiPage = options.batch &&
                           (format == FileFormat::Tiff || format == FileFormat::Pdf) &&
                           options.output.find('%') == std::string::npos;
    if (options.batch && options.output == "-" && !IsMultiImage(format))
        return Fail(kExitUsage, "a batch to standard output needs --format pnm, tiff or pdf");

    DeviceContext& context = session.context();
    int dpi = 0;
    if (Failure f = ChooseResolution(context, options.resolution, &dpi))
        return f;
    Area area;
    if (Failure f = PlanArea(context, options, &area))
        return f;

    const bool preview = options.preview;
    const int32_t pixelType = mode->pixelType;
    context.resolutionX = dpi;
    context.resolutionY = dpi;
    context.pixelType = pixelType;
    context.previewMode = preview ? 1 : 0;
    context.monoInvert = options.invert ? 1 : 0;
    context.gamma = int16_t(options.gamma);
    context.meanRequest = 1;
    context.startDelayFactor = 0;
    context.tSetting = 0xFFFF;
    context.imageWidth = HundredthsToPixels(area.width, dpi);
    context.imageHeight = HundredthsToPixels(area.height, dpi);
    context.imageLeft = HundredthsToPixels(area.left, dpi);
    context.imageTop = HundredthsToPixels(area.top, dpi);
    // The maximum area comes in whole hundredths, and rounding to the nearest
    // pixel can reach one line past what the scanner delivers: keep the
    // pixel area inside the area's whole pixels.
    const int32_t maxPixelsX = int32_t(int64_t(context.maxWidth & 0xFFFF) * dpi / 100);
    const int32_t maxPixelsY = int32_t(int64_t(context.maxHeight & 0xFFFF) * dpi / 100);
    if (context.imageLeft + context.imageWidth > maxPixelsX)
        context.imageWidth = maxPixelsX - context.imageLeft;
    if (context.imageTop + context.imageHeight > maxPixelsY)
        context.imageHeight = maxPixelsY - context.imageTop;
    if (context.imageWidth < 1)
        context.imageWidth = 1;
    if (context.imageHeight < 1)
        context.imageHeight = 1;
    if (!PMSetImageSize(area.width, area.height, area.left, area.top))
        return FailureForScanError(PMGetScanError(), "scan");
    PMSetPixelType(pixelType);

    ImageInfo info;
    info.dpiX = dpi;
    info.dpiY = dpi;
    RowFormatFor(pixelType, preview, &info.row);
    info.paletteSize = PaletteFor(pixelType, info.palette);
    RowFormat fileRow = info.row;
    if (options.depth == 8)
        ReducedTo8Bit(info.row, &fileRow);
    std::string refused;
    if (!CheckWriterOptions(format, fileRow, options.writer, &refused))
        return Fail(kExitUsage, refused + " (--mode " + mode->name + ")");
    auto makeWriter = [&](std::FILE* file) {
        std::unique_ptr<ImageWriter> w = MakeWriter(format, file, options.writer);
        return options.depth == 8 ? ReducingTo8Bit(std::move(w)) : std::move(w);
    };

    OptionInfo unit;
    bool haveOptions = !session.QueryOptions(&unit);
    bool pagesWaiting = false;
    if (haveOptions && unit.unit == OptionUnit::Feeder && !options.batch) {
        ExtStatus status;
        if (Failure f = session.QueryStatus(&status))
            return f;
        pagesWaiting = (status.optionStatus & kOptionPagesWaiting) &&
                       !(status.optionStatus & kOptionPageLoaded);
    }
    ScanSource source;
    if (Failure f = ChooseSource(haveOptions ? unit.unit : OptionUnit::None, options.source,
                                 options.batch, pagesWaiting, &source))
        return f;

    InstallInterruptHandler();

    if (!options.batch) {
        // The feeder's next page, or what lies at the scan position.
        bool fed = false;
        if (source == ScanSource::Feeder) {
            ExtStatus status;
            if (Failure f = session.QueryStatus(&status))
                return f;
            if (!(status.optionStatus & kOptionPageLoaded)) {
                if (!(status.optionStatus & kOptionPagesWaiting))
                    return Fail(kExitNoDocument, "no page in the feeder");
                PMFeed(0);
                fed = true;
            }
        }
        OutputFile out;
        std::string error;
        if (!out.Open(options.output, format == FileFormat::Tiff, &error))
            return Fail(kExitOutput, error);
        std::unique_ptr<ImageWriter> writer = makeWriter(out.file());
        StartProgress(options.progress, 0);
        Failure f = ScanPage(session, pixelType, preview, info, writer.get());
        EndProgress();
        if (fed)
            PMEject(0);
        if (f)
            return f;
        if (!writer->Finish())
            return Fail(kExitOutput, writer->error());
        writer.reset();
        if (!out.Commit(&error))
            return Fail(kExitOutput, error);
        if (source == ScanSource::Feeder)
            std::fprintf(stderr, "pmscan: scanned one page from the feeder; --batch scans "
                                 "every page\n");
        if (options.progress && options.output != "-")
            std::fprintf(stderr, "pmscan: wrote %s (%d x %d pixels, %s, %d dpi)\n",
                         options.output.c_str(), context.imageWidth, context.imageHeight,
                         mode->name, dpi);
        return {};
    }

    // Batch: while the feeder holds pages, feed, scan, eject.
    OutputFile shared;
    std::unique_ptr<ImageWriter> sharedWriter;
    std::string error;
    const bool oneStream = multiPage || options.output == "-";
    if (oneStream) {
        if (!shared.Open(options.output, format == FileFormat::Tiff, &error))
            return Fail(kExitOutput, error);
        sharedWriter = makeWriter(shared.file());
    }
    int page = 0;
    for (;;) {
        if (options.batchCount > 0 && page >= options.batchCount)
            break;
        ExtStatus status;
        if (Failure f = session.QueryStatus(&status))
            return f;
        if (status.optionStatus & kOptionJam)
            return Fail(kExitNotReady, "paper jam in the feeder");
        if (!(status.optionStatus & kOptionPagesWaiting))
            break;
        ++page;
        PMFeed(0);
        OutputFile pageFile;
        std::unique_ptr<ImageWriter> pageWriter;
        std::string name = options.output;
        if (!oneStream) {
            if (!BatchFileName(options.output, page, &name, &error)) {
                PMEject(0);
                return Fail(kExitUsage, error);
            }
            if (!pageFile.Open(name, format == FileFormat::Tiff, &error)) {
                PMEject(0);
                return Fail(kExitOutput, error);
            }
            pageWriter = makeWriter(pageFile.file());
        }
        ImageWriter* writer = oneStream ? sharedWriter.get() : pageWriter.get();
        StartProgress(options.progress, page);
        Failure f = ScanPage(session, pixelType, preview, info, writer);
        EndProgress();
        PMEject(0);
        if (f) {
            if (page > 1 && !oneStream)
                f.message += " (page " + std::to_string(page) + "; earlier pages were saved)";
            // A PDF keeps the pages that were complete; the failed one is left out.
            if (page > 1 && oneStream && format == FileFormat::Pdf && sharedWriter->Finish() &&
                shared.Commit(&error))
                f.message += " (page " + std::to_string(page) + "; " +
                             (page == 2 ? std::string("page 1 is")
                                        : "pages 1 to " + std::to_string(page - 1) + " are") +
                             " in " + (options.output == "-" ? "standard output" : options.output) +
                             ")";
            return f;
        }
        if (!oneStream) {
            if (!writer->Finish())
                return Fail(kExitOutput, writer->error());
            pageWriter.reset();
            if (!pageFile.Commit(&error))
                return Fail(kExitOutput, error);
            if (options.progress)
                std::fprintf(stderr, "pmscan: wrote %s\n", name.c_str());
        }
    }
    if (page == 0)
        return Fail(kExitNoDocument, "no page in the feeder");
    if (oneStream) {
        if (!sharedWriter->Finish())
            return Fail(kExitOutput, sharedWriter->error());
        sharedWriter.reset();
        if (!shared.Commit(&error))
            return Fail(kExitOutput, error);
        if (options.progress && options.output != "-")
            std::fprintf(stderr, "pmscan: wrote %d pages to %s\n", page, options.output.c_str());
    }
    return {};
}

} // namespace pmtool
