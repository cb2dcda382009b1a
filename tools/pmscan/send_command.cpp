// `pmscan scan --to`: the destinations module driven from the command line.
#include "send_command.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "destination.h"

namespace pmtool {
namespace {

// PrepareSend settles paths and usage errors before the scan, and SendDocument then delivers the
// finished file to each destination in turn. The two share state through the options: PrepareSend
// may replace the output path and mark it as a local copy, which DropScratch later relies on.
// During sending, this flag carries a signal from the handler to the transfer, which holds a
// pointer to it.
std::atomic<bool> g_cancel{false};
volatile std::sig_atomic_t g_sendSignal = 0; // the first signal's number

// The first signal cancels the transfer under way; the document stays.
void OnSendSignal(int signal) {
    // Recorded before the flag is raised, so code that sees the cancellation finds the number too;
    // later signals leave it unchanged.
    if (!g_cancel)
        g_sendSignal = signal;
    g_cancel = true;
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Lives for one SendDocument call: the destructor puts the earlier handlers back on every return
// path. Copying is deleted because a second object would restore them again.
class SendSignals {
public:
    SendSignals() {
        // Cleared before the handlers go in, so a signal from an earlier send cannot cancel this
        // one.
        g_cancel = false;
        g_sendSignal = 0;
        struct sigaction action = {};
        action.sa_handler = OnSendSignal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &action, &previous_[i]);
    }
    ~SendSignals() {
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &previous_[i], nullptr);
    }
    SendSignals(const SendSignals&) = delete;
    SendSignals& operator=(const SendSignals&) = delete;

private:
    struct sigaction previous_[std::size(kSignals)];
};

// An empty XDG_CONFIG_HOME counts as unset, and the path then falls back to .config under HOME.
std::string DefaultCredentials() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (config && *config)
        return std::string(config) + "/pmscan/credentials";
    return std::string(home ? home : "") + "/.config/pmscan/credentials";
}

// An explicit format wins over the file name. A dot counts only after the last slash, so
// "out.d/scan" yields an empty string, as does "-". The short spellings are folded because
// MimeType knows only "tiff" and "jpeg".
std::string Extension(const ScanOptions& scan) {
    std::string ext = scan.format;
    if (ext.empty()) {
        size_t slash = scan.output.rfind('/');
        size_t dot = scan.output.rfind('.');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
            ext = scan.output.substr(dot + 1);
    }
    if (ext == "tif")
        return "tiff";
    if (ext == "jpg")
        return "jpeg";
    return ext;
}

std::string MimeType(const std::string& ext) {
    if (ext == "pdf")
        return "application/pdf";
    if (ext == "png" || ext == "tiff" || ext == "jpeg")
        return "image/" + ext;
    if (ext == "pbm" || ext == "pgm" || ext == "ppm" || ext == "pnm")
        return "image/x-portable-anymap";
    return "application/octet-stream";
}

} // namespace

Failure PrepareSend(SendOptions* send, ScanOptions* scan) {
    if (send->to.empty())
        return {};
    if (send->credentials.empty())
        send->credentials = DefaultCredentials();
    // Every destination is checked before any scanning, so a mistyped one costs no paper pass.
    // Folders skip the credentials check.
    for (const std::string& url : send->to) {
        pmdest::Destination d;
        std::string why;
        if (!pmdest::ParseDestination(url, &d, &why))
            return Fail(kExitUsage, "--to: " + why);
        if (d.kind == pmdest::Kind::Folder)
            continue;
        pmdest::Credentials c;
        bool found = false;
        if (!pmdest::ReadCredentials(send->credentials, d.host, &c, &found, &why))
            return Fail(kExitUsage, why);
    }
    // A batch into numbered files would leave several documents to send.
    std::string kind = Extension(*scan);
    // "pages.pdf" passes, while "page-%03d.png" and "pages-%d.pdf" are refused. "-" is let through
    // because it is replaced by a single file below.
    if (scan->batch && scan->output != "-" &&
        (scan->output.find('%') != std::string::npos || (kind != "pdf" && kind != "tiff")))
        return Fail(kExitUsage, "--to sends one file: with --batch, scan into one multi-page PDF "
                                "or TIFF (-o pages.pdf)");
    if (scan->output != "-")
        return {};
    // The only output is the destinations: a private local copy, which a
    // failed transfer leaves behind.
    std::string ext = Extension(*scan);
    if (ext.empty())
        ext = scan->format = "pdf";
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/pmscan-XXXXXX." + ext;
    // The suffix length includes the dot, 4 for ".pdf". The call creates the file and writes the
    // chosen name into path; only that name is needed, so the descriptor is closed.
    int fd = mkstemps(path.data(), static_cast<int>(ext.size() + 1));
    if (fd < 0)
        return Fail(kExitOutput, "cannot make a local file for the document in " +
                                     std::string(tmp && *tmp ? tmp : "/tmp"));
    close(fd);
    scan->output = path;
    send->localOnlyForSending = true;
    return {};
}

// Deletes only a file PrepareSend created; an output the user named is left alone.
void DropScratch(const SendOptions& send, const ScanOptions& scan) {
    if (send.localOnlyForSending)
        unlink(scan.output.c_str());
}

Failure SendDocument(const SendOptions& send, const ScanOptions& scan, const std::string& scanner) {
    SendSignals signals;
    pmdest::Options options;
    options.credentialsFile = send.credentials;
    options.caFile = send.caFile;
    options.knownHosts = send.knownHosts;
    if (!send.name.empty())
        options.pattern = send.name;
    options.scanner = scanner;
    // Taken once, so all destinations get the same time.
    std::time_t now = std::time(nullptr);
    localtime_r(&now, &options.when);
    options.cancel = &g_cancel;
    std::string ext = Extension(scan);
    Failure failure;
    for (const std::string& url : send.to) {
        pmdest::Destination d;
        std::string why;
        pmdest::ParseDestination(url, &d, &why); // checked before the scan
        pmdest::Result r = pmdest::Send(d, scan.output, MimeType(ext), ext, options);
        if (r.outcome == pmdest::Outcome::Sent) {
            if (scan.progress)
                std::fprintf(stderr, "pmscan: %s\n", r.message.c_str());
            continue;
        }
        std::string kept = "; the document is kept in " + scan.output;
        // Cancellation ends the loop at once, leaving the remaining destinations untried and the
        // document in place.
        if (r.outcome == pmdest::Outcome::Cancelled)
            // The shell's convention, as for the scan: 128 + the signal.
            return Fail(kExitSignalBase + (g_sendSignal ? int(g_sendSignal) : SIGINT),
                        "interrupted while sending to " + url + kept);
        // The others are still tried; the first failure is the one the
        // exit reports, later ones are said at once.
        if (!failure)
            failure = Fail(kExitSend, "not sent to " + url + ": " + r.message + kept);
        else
            std::fprintf(stderr, "pmscan: not sent to %s: %s\n", url.c_str(), r.message.c_str());
    }
    // One failed destination is enough to keep the local copy, even if others received it.
    if (!failure)
        DropScratch(send, scan);
    return failure;
}

} // namespace pmtool
