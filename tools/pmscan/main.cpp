// pmscan: the command-line scanner tool. It plays the driver: fills the
// DeviceContext record, calls the library's PM functions and writes the
// image lines into files.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "checks.h"
#include "exit_status.h"
#include "options_command.h"
#include "output/image_format.h"
#include "pmscan_hostdevices.h"
#include "scan_command.h"
#include "send_command.h"
#include "session.h"
#include "usb_commands.h"

#ifndef PMSCAN_VERSION
// Stands in when the build defines no version. The text goes into --version and into the creator
// string handed to the writers.
#define PMSCAN_VERSION "0"
#endif

namespace pmtool {
namespace {

// Only the low 16 bits count, taken as unsigned: 850 gives 8.5 inches, and a value with its upper
// half set, such as 0xFFFF8000, gives 327.68 rather than a huge number.
double Inches(uint32_t hundredths) {
    return double(hundredths & 0xFFFF) / 100.0;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// OptionUnit grows.
const char* UnitName(OptionUnit unit) {
    switch (unit) {
    case OptionUnit::Feeder:
        return "sheet feeder";
    case OptionUnit::Film:
        return "film unit";
    case OptionUnit::None:
        break;
    }
    return "none";
}

// Joins the names of the set bits with commas, in the order tested here. Bits without a name are
// dropped, so a byte holding nothing else also reads "none"; Status prints the byte itself beside
// this text.
std::string OptionBits(uint8_t bits) {
    std::string text;
    auto add = [&](const char* what) { text += (text.empty() ? "" : ", ") + std::string(what); };
    if (bits & PM_STATUS_OPTION_INSTALLED)
        add("option unit installed");
    if (bits & PM_STATUS_OPTION_PAGES_WAITING)
        add("pages in the feeder");
    if (bits & PM_STATUS_OPTION_PAGE_LOADED)
        add("page loaded");
    if (bits & PM_STATUS_OPTION_JAM)
        add("paper jam");
    return text.empty() ? "none" : text;
}

// Turns a failure into the exit status of the process. A Failure that holds kExitOk prints nothing
// and gives 0, so a call's result can be passed straight in, as Main does with SendDocument.
int Report(const Failure& failure) {
    if (failure)
        std::fprintf(stderr, "pmscan: %s\n", failure.message.c_str());
    return failure.status;
}

// Prints what the open session holds in its DeviceContext and then queries the option unit. If
// that query fails, the failure becomes part of the listing as "unknown" and the command still
// exits with 0.
int Info(Session& session) {
    const DeviceContext& c = session.context();
    // The level is taken as two characters and gets its terminator here, because %s needs one.
    char level[4] = {c.commandLevelText[0], c.commandLevelText[1], 0, 0};
    std::printf("device:          %s\n", session.uri().c_str());
    std::printf("command level:   %s (class %d)\n", level, int(c.commandLevel));
    // The count bounds an index into resolutions, so it is clamped to 0..PM_MAX_RESOLUTIONS: -1
    // prints no resolution, and a count above the maximum stops at the end of the array.
    int count = c.resolutionCount < 0                    ? 0
                : c.resolutionCount > PM_MAX_RESOLUTIONS ? PM_MAX_RESOLUTIONS
                                                         : c.resolutionCount;
    std::printf("resolutions:    ");
    for (int i = 0; i < count; ++i)
        std::printf(" %d", int(c.resolutions[i]));
    std::printf(" dpi\n");
    // The record holds hundredths of an inch: 850 by 1100 prints as 215.9 x 279.4 mm (8.50 x 11.00
    // in).
    std::printf("maximum area:    %.1f x %.1f mm (%.2f x %.2f in)\n", Inches(c.maxWidth) * 25.4,
                Inches(c.maxHeight) * 25.4, Inches(c.maxWidth), Inches(c.maxHeight));
    OptionInfo options;
    if (Failure f = session.QueryOptions(&options))
        std::printf("option unit:     unknown (%s)\n", f.message.c_str());
    else
        std::printf("option unit:     %s (%s)\n", UnitName(options.unit),
                    OptionBits(options.status).c_str());
    return kExitOk;
}

// The exit status tells whether the query succeeded, not how the scanner is: a fatal error or a
// warming lamp is printed and the command still returns 0. A script has to read the text for the
// state.
int Status(Session& session) {
    ExtStatus status;
    if (Failure f = session.QueryStatus(&status))
        return Report(f);
    // The fatal bit is tested first, so a scanner that reports both bits shows as "fatal error".
    // "ready" means that neither bit is set; a paper jam shows in the option status line instead.
    const char* state = status.mainStatus & PM_STATUS_MAIN_FATAL        ? "fatal error"
                        : status.mainStatus & PM_STATUS_MAIN_WARMING_UP ? "warming up"
                                                                        : "ready";
    std::printf("status:          %s\n", state);
    std::printf("main status:     0x%02X\n", status.mainStatus);
    std::printf("option status:   0x%02X (%s)\n", status.optionStatus,
                OptionBits(status.optionStatus).c_str());
    std::printf("raw:            ");
    for (std::size_t i = 0; i < status.rawLength; ++i)
        std::printf(" %02X", status.raw[i]);
    std::printf("\n");
    return kExitOk;
}

// Focus, film reset and page eject need the unit that does them; the
// library sends the command either way and a scanner without it stays
// silent, which would read as success.
Failure NeedUnit(Session& session, OptionUnit unit, const char* missing) {
    // A query that fails stops the command too: without an answer the unit cannot be taken as
    // present.
    OptionInfo options;
    if (Failure f = session.QueryOptions(&options))
        return f;
    // The unit must match exactly, so a feeder does not pass for a film unit. The caller's text
    // goes out with status 9, which covers an absent unit as well as an absent page.
    if (options.unit != unit)
        return Fail(kExitNoDocument, missing);
    return {};
}

int Focus(Session& session, const std::string& position) {
    if (Failure f = NeedUnit(session, OptionUnit::Film, "this scanner has no focus"))
        return Report(f);
    int8_t result;
    // Main passes an empty position when the argument is left out. It has to be caught here, since
    // strtol would read empty text as 0 and the scanner would be sent to that position.
    if (position.empty() || position == "auto") {
        result = PMSetFocus(1, 0);
        // -100 marks an automatic focus that failed; it lies outside the -64 to 127 a user can ask
        // for.
        if (result == -100)
            return Report(Fail(kExitNotReady, "automatic focus found no position"));
    } else {
        char* end = nullptr;
        // strtol stops at the first character it cannot use, so "12mm" leaves end at the "m" and
        // is refused. A number too large for a long comes back as LONG_MAX or LONG_MIN, which the
        // range test turns away.
        long value = std::strtol(position.c_str(), &end, 10);
        // -65 would reach the scanner as 0xFF, its "no position" marker.
        if (*end != '\0' || value < -64 || value > 127)
            return Report(
                Fail(kExitUsage, "focus position must be a number from -64 to 127, or auto"));
        result = PMSetFocus(0, int32_t(value));
    }
    // Both branches print what PMSetFocus returned, not the text the user typed.
    std::printf("focus position:  %d\n", int(result));
    return kExitOk;
}

constexpr const char* kNoFeeder = "this scanner has no sheet feeder";

int Feed(Session& session) {
    OptionInfo options;
    if (Failure f = session.QueryOptions(&options))
        return Report(f);
    if (options.unit != OptionUnit::Feeder)
        return Report(Fail(kExitNoDocument, kNoFeeder));
    // The page is moved first and judged afterwards: success or failure is read from the status
    // queried after this call, so the two must stay in this order.
    PMFeed(0);
    ExtStatus status;
    if (Failure f = session.QueryStatus(&status))
        return Report(f);
    // The jam is tested before the page bit, so a scanner that reports both ends with status 5 and
    // not as a loaded page. With neither bit set the status is 9.
    if (status.optionStatus & PM_STATUS_OPTION_JAM)
        return Report(Fail(kExitNotReady, "paper jam in the feeder"));
    if (!(status.optionStatus & PM_STATUS_OPTION_PAGE_LOADED))
        return Report(Fail(kExitNoDocument, "no page in the feeder"));
    std::printf("page loaded\n");
    return kExitOk;
}

// Main appends the USB help and the exit status table directly to this text, so the empty line at
// its end is what separates it from them.
constexpr const char* kFooter =
    R"(Devices (-d, or the variable PMSCAN_DEVICE; default: usb:, when a named one is attached):
  sim:MODEL[,option=value...]  the built-in simulator (pmscan -L lists the models)
  usb:                         the first attached USB scanner that pmscan.conf names
  usb:VID:PID                  the USB scanner with these ids
  unix:PATH, tcp:HOST:PORT     a pmscan-sim serving on a socket
  pmscan:URI                   the same device by its SANE name (pmscan:sim:flatbed)

Examples:
  pmscan -L
  pmscan info -d sim:flatbed
  pmscan options -d sim:feeder
  pmscan scan -d sim:flatbed -o scan.png
  pmscan scan -d sim:flatbed --mode gray -r 150 -l 10 -t 10 -x 100 -y 50 -o crop.tiff
  pmscan scan -d sim:feeder,pages=3 --batch -o page-%02d.png
  pmscan scan -d sim:feeder --batch -o pages.tiff
  pmscan scan -d sim:feeder,pages=5 --batch --mode gray -r 150 -o document.pdf
  pmscan scan -d sim:feeder,text=1,pages=3 --batch --mode gray --ocr -o searchable.pdf
  pmscan scan -d sim:flatbed -r 600 -x 150 -y 100 --quality 90 -o photo.jpg
  pmscan scan -d sim:flatbed --mode lineart --compression g4 -o page.tiff
  pmscan scan -d usb:1234:5678 --mode lineart > page.pbm

Environment:
  PMSCAN_DEVICE       device used when -d is not given
  PMSCAN_TRACE        file for the library's trace lines (set by --trace; "stderr" works)
  PMSCAN_TIMEOUT      per-transfer timeout in ms for USB and socket devices
                      (defaults: USB 30000, sockets 10000; set by --timeout)
  PMSCAN_WINDOWS_DIR  directory of the library's settings file (set by --settings)

)";

// Finishes the scan options after parsing. Gamma and the warm-up limit arrive as typed text, so a
// refusal can quote them; "2.2" is stored in o.gamma as 220, the hundredfold form that SetUpRecord
// copies into the record.
Failure CheckValues(const CLI::App& scan, ScanOptions& o, const std::string& gamma,
                    const std::string& warmup) {
    if (!ParseGamma(gamma, &o.gamma))
        return Fail(kExitUsage, "--gamma " + gamma + ": gamma must be 1.0, 2.2, 2.5, 2.8 or 3.0");
    if (Failure f = ParseWarmupTimeout(warmup, &o.warmupTimeoutMs))
        return f;
    GivenValues given;
    // count() is how often the option stood on the command line. It tells a typed value from an
    // absent option, which the number in ScanOptions cannot do when the typed value equals the
    // default.
    given.resolution = scan.count("-r") > 0;
    given.width = scan.count("-x") > 0;
    given.height = scan.count("-y") > 0;
    given.batchCount = scan.count("--batch-count") > 0;
    return CheckScanValues(o, given);
}

// The trace file and the timeout, from the options or else the variables.
Failure CheckEnvironment(const std::string& trace, const std::string& timeoutText,
                         uint32_t* timeout) {
    // An option hides its variable: with --trace given, a bad PMSCAN_TRACE is not reported, since
    // Main overwrites the variable before it opens the scanner.
    const char* traceVariable = std::getenv("PMSCAN_TRACE");
    if (!trace.empty()) {
        if (Failure f = CheckTraceTarget(trace, "--trace "))
            return f;
    } else if (traceVariable) {
        if (Failure f = CheckTraceTarget(traceVariable, "PMSCAN_TRACE="))
            return f;
    }
    const char* timeoutVariable = std::getenv("PMSCAN_TIMEOUT");
    if (!timeoutText.empty())
        return ParseTimeout(timeoutText, "--timeout ", timeout);
    // The variable's value is checked but not handed back. *timeout keeps what the caller put
    // there, so Main passes 0 to Session::Open unless --timeout was given.
    uint32_t ignored;
    if (timeoutVariable)
        return ParseTimeout(timeoutVariable, "PMSCAN_TIMEOUT=", &ignored);
    return {};
}

// Works in a fixed order: parse, serve what needs no scanner, check values and environment, set
// the library's variables, open the session, run one command. A new command needs its subcommand
// here, a branch after the open, and a place in the loop that sets the common footer.
int Main(int argc, char** argv) {
    CLI::App app{"pmscan: scan images and query scanners through the pmscan library", "pmscan"};
    app.set_version_flag("--version", std::string("pmscan ") + PMSCAN_VERSION);
    // Lets a subcommand pass options it does not know up to the app, so -d, --trace and --timeout
    // also work after the command name.
    app.fallthrough();
    // No command at all has to parse, because -L stands alone; the case without -L is refused
    // further down.
    app.require_subcommand(0, 1);

    bool list = false;
    std::string device;
    std::string trace;
    std::string timeoutText;
    app.add_flag("-L,--list-devices", list, "List USB scanners and simulator models");
    app.add_option("-d,--device", device, "Device URI (see below)");
    app.add_option("--trace", trace, "Write the library's trace lines to FILE");
    app.add_option("--timeout", timeoutText,
                   "Per-transfer timeout in milliseconds, 1 to 3600000 (default: the device's)");

    CLI::App* info = app.add_subcommand("info", "Identity, resolutions, maximum area, option unit");
    CLI::App* optionsCommand =
        app.add_subcommand("options", "The scan options this scanner offers, with their ranges");
    CLI::App* status = app.add_subcommand("status", "Decoded extended status and its raw bytes");
    CLI::App* scan = app.add_subcommand("scan", "Scan an image");
    CLI::App* focus = app.add_subcommand("focus", "Set the focus position, or focus automatically");
    CLI::App* reset = app.add_subcommand("reset", "Reset a film scanner");
    CLI::App* eject = app.add_subcommand("eject", "Eject the loaded page");
    CLI::App* feed = app.add_subcommand("feed", "Load the next page from the feeder");
    CLI::App* udevRule = app.add_subcommand(
        "udev-rule", "Print the udev rule line that gives access to a USB device");
    std::string udevDevice;
    udevRule->add_option("device", udevDevice, "The device as usb:VID:PID")->required();

    ScanOptions o;
    // Both defaults are text because they take the same path through CheckValues as a typed value.
    std::string gamma = "2.2";
    std::string warmup = "60";
    bool noProgress = false;
    std::vector<std::string> modeNames;
    std::string modeHelp = "Pixel type:";
    // The accepted names and the help text both come from kModes, so a mode added to that table
    // appears here without further change.
    for (const ModeInfo& m : kModes) {
        modeNames.emplace_back(m.name);
        modeHelp += std::string("\n  ") + m.name + ": " + m.description;
    }
    scan->add_option("-r,--resolution", o.resolution, "Resolution in dpi (default 300)");
    scan->add_option("--mode", o.mode, modeHelp)->check(CLI::IsMember(modeNames));
    scan->add_option("-l", o.left, "Left edge of the area in mm (default 0)");
    scan->add_option("-t", o.top, "Top edge of the area in mm (default 0)");
    scan->add_option("-x", o.width, "Width in mm (default: to the right edge)");
    scan->add_option("-y", o.height, "Height in mm (default: to the bottom edge)");
    scan->add_flag("--preview", o.preview, "Preview scan");
    scan->add_option("--gamma", gamma, "Gamma: 1.0, 2.2, 2.5, 2.8 or 3.0 (default 2.2)");
    scan->add_flag("--invert", o.invert, "Invert black-and-white output");
    std::string settings;
    scan->add_option("--settings", settings, "Directory of the library's settings file");
    scan->add_option("-o,--output", o.output, "Output file (default: standard output)");
    scan->add_option("--format", o.format,
                     "png, tiff, jpeg, pdf or pnm (default: from the file name)")
        ->check(CLI::IsMember(
            {"png", "tiff", "tif", "jpeg", "jpg", "pdf", "pnm", "pbm", "pgm", "ppm"}));
    std::string compression;
    scan->add_option("--compression", compression,
                     "TIFF and PDF: none, lzw (TIFF), deflate, g4 (lineart) or jpeg (default: "
                     "g4 for lineart; TIFF deflate; PDF jpeg, deflate for 4-bit, palette and "
                     "16-bit modes)")
        ->check(CLI::IsMember({"none", "lzw", "deflate", "g4", "jpeg"}));
    std::string effort;
    scan->add_option("--effort", effort,
                     "PNG, and deflate in TIFF and PDF: fast (zlib level 1 after the Up filter "
                     "or TIFF's predictor, keeps up with the scanner) or small (zlib's default "
                     "level, a few percent smaller, several times the time; default fast)")
        ->check(CLI::IsMember({"fast", "small"}));
    // The check would add its own description to the help line; the empty description suppresses
    // that and the type name stands in its place.
    scan->add_option("--quality", o.writer.quality,
                     "JPEG quality 1 to 100, also for JPEG in TIFF and PDF (default 85)")
        ->check(CLI::Range(1, 100).description(""))
        ->type_name("Q");
    scan->add_option("--depth", o.depth,
                     "8: reduce gray16 and color48 to 8 bits per sample (JPEG needs it)")
        ->check(CLI::IsMember({8}).description(""))
        ->type_name("8");
    scan->add_option("--source", o.source,
                     "flatbed, feeder or film, as the option unit allows (default: the "
                     "feeder or the film unit when the scanner has one, else the flatbed)")
        ->check(CLI::IsMember({"flatbed", "feeder", "film"}));
    scan->add_flag("--stats", o.stats,
                   "A line on standard error: bytes from the scanner, transfer, encode and "
                   "wall time");
    // As a flag with a default value, a bare --ocr stores "eng". Other languages must be joined
    // with an equals sign: in "--ocr deu" the second word is not taken as its value.
    scan->add_flag("--ocr{eng}", o.ocr,
                   "A searchable PDF: an invisible text layer read by tesseract while the "
                   "scanner sends (--ocr=LANGS, e.g. eng+deu; default eng)");
    scan->add_flag("-p,--progress", o.progress, "Progress bar on standard error");
    scan->add_flag("--no-progress", noProgress, "No progress bar, even on a terminal");
    scan->add_flag("--batch", o.batch,
                   "Scan every page of the feeder: numbered files (-o page-%d.png, or -N "
                   "before the extension), or one multi-page TIFF or PDF; without it a feeder "
                   "scan takes one page");
    // Batch applies this limit when it is above 0; otherwise it goes on until the feeder reports
    // no waiting page.
    scan->add_option("--batch-count", o.batchCount, "Stop a batch after N pages");
    scan->add_option("--warmup-timeout", warmup,
                     "Seconds to wait for a warming-up lamp (default 60; 0: fail at once)");

    SendOptions send;
    // Giving --to twice adds a destination, unlike the single-value options, where a repeat ends
    // in the "given more than once" message.
    scan->add_option("--to", send.to,
                     "Send the finished document to URL too (repeatable): file:///DIR/, "
                     "smtp://HOST/?to=ADDR&from=ADDR[&subject=TEXT], https://HOST/DAV/DIR/, "
                     "sftp://[USER@]HOST/DIR/; without -o, the document is only sent")
        ->type_name("URL");
    scan->add_option("--credentials", send.credentials,
                     "Passwords and keys for --to, netrc form, readable by you alone "
                     "(default ~/.config/pmscan/credentials)");
    scan->add_option("--ca-file", send.caFile, "CA certificates for --to over TLS");
    scan->add_option("--known-hosts", send.knownHosts,
                     "SSH host keys for sftp:// (default ~/.ssh/known_hosts)");
    scan->add_option("--to-name", send.name,
                     "File name on the destinations: {date} {time} {n} {scanner} {ext} "
                     "(default scan-{date}-{time}-{n}.{ext})");

    // The options before the command apply to it; its help names them.
    const char* kCommonOptions =
        "\nThe options before the command work after it too: -d,--device URI, --timeout MS, "
        "--trace FILE.";
    // udev-rule is left out because it finishes before a device is opened or the trace and timeout
    // are looked at.
    for (CLI::App* command : {info, optionsCommand, status, scan, focus, reset, eject, feed})
        command->footer(kCommonOptions);

    std::string position;
    focus->add_option("position", position, "Position (-64 to 127) or auto (default)");

    app.footer(std::string(kFooter) + kUsbHelp + kExitStatusHelp);

    // ArgumentMismatch derives from ParseError, so its handler must come first or it would not be
    // reached. --help and --version also arrive as exceptions; app.exit prints their text and
    // returns 0.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ArgumentMismatch& e) {
        // CLI11 says "--device: At Most 1 required but received 2" for an
        // option given twice; say it as a user would.
        const std::string what = e.what();
        // In "--device: At Most 1 required but received 2" the text is found at index 8, and the
        // first 8 characters are the option's name. Other mismatches keep CLI11's own message.
        const std::size_t colon = what.find(": At Most 1 required");
        if (colon == std::string::npos)
            return app.exit(e) == 0 ? kExitOk : kExitUsage;
        std::fprintf(stderr, "pmscan: %s is given more than once; give it once\n",
                     what.substr(0, colon).c_str());
        return kExitUsage;
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        // CLI11 has its own nonzero code for each kind of error; they are folded into the usage
        // status so that they cannot be mistaken for the tool's other statuses.
        return rc == 0 ? kExitOk : kExitUsage;
    }

    // Listing comes before the test for a command, so it needs none, and it wins when a command is
    // given too.
    if (list)
        return ListDevices();
    if (udevRule->parsed())
        return PrintUdevRule(udevDevice);
    if (app.get_subcommands().empty()) {
        std::fprintf(stderr, "pmscan: no command given; try pmscan --help\n");
        return kExitUsage;
    }
    // The parser has let through listed names only. When the option is absent, the writer's
    // default stays as it is.
    if (!compression.empty())
        ParseCompression(compression, &o.writer.compression);
    if (!effort.empty())
        ParseEffort(effort, &o.writer.effort);
    o.writer.creator = std::string("pmscan ") + PMSCAN_VERSION;
    // This runs for the other commands as well, where the scan options hold their defaults.
    if (Failure f = CheckValues(*scan, o, gamma, warmup))
        return Report(f);
    uint32_t timeout = 0; // the device's own
    if (Failure f = CheckEnvironment(trace, timeoutText, &timeout))
        return Report(f);
    // Without either flag, the bar follows whether standard error is a terminal. --no-progress is
    // applied last, so it wins over -p when both are given.
    if (!o.progress && !noProgress && isatty(STDERR_FILENO))
        o.progress = true;
    if (noProgress)
        o.progress = false;

    // The library reads both when it opens the scanner and at each scan.
    if (!trace.empty())
        setenv("PMSCAN_TRACE", trace.c_str(), 1);
    if (!settings.empty())
        setenv("PMSCAN_WINDOWS_DIR", settings.c_str(), 1);

    // The values and the environment are checked by now, so a bad one has failed before the
    // scanner is opened. The variables set above must be in place before Open, which is when the
    // library reads them.
    Session session;
    if (Failure f = session.Open(device, timeout))
        return Report(f);

    if (info->parsed())
        return Info(session);
    if (optionsCommand->parsed())
        return ListOptions(session);
    if (status->parsed())
        return Status(session);
    if (scan->parsed()) {
        // Runs before the scan, so a refusal here costs no page. It takes both records by pointer,
        // and the scan and the sending below use them as it leaves them.
        if (Failure f = PrepareSend(&send, &o))
            return Report(f);
        // A failed scan is never sent: DropScratch is called and the scan's own failure gives the
        // exit status.
        if (Failure f = RunScan(session, o)) {
            DropScratch(send, o);
            return Report(f);
        }
        // Sending starts once the scan has succeeded. A scan without --to ends here with 0.
        return send.to.empty() ? kExitOk : Report(SendDocument(send, o, session.uri()));
    }
    if (focus->parsed())
        return Focus(session, position);
    if (reset->parsed()) {
        // The test has to come first: PMReset is called without looking at a result, so this is
        // where an unsuitable scanner is noticed.
        if (Failure f = NeedUnit(session, OptionUnit::Film, "this scanner has no film unit"))
            return Report(f);
        PMReset();
        return kExitOk;
    }
    if (eject->parsed()) {
        if (Failure f = NeedUnit(session, OptionUnit::Feeder, kNoFeeder))
            return Report(f);
        PMEject(0);
        return kExitOk;
    }
    if (feed->parsed())
        return Feed(session);
    // Each command registered above has its branch, so this is reached when a new one is added
    // without a branch.
    return kExitUsage;
}

} // namespace
} // namespace pmtool

int main(int argc, char** argv) {
    return pmtool::Main(argc, argv);
}
