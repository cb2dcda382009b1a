// pmscan-server: the configured scanners as eSCL network scanners, with a
// web page, announced by DNS-SD.
#include <CLI/CLI.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "dnssd.h"
#include "http.h"
#include "pmscan_hostdevices.h"
#include "service.h"
#include "tls.h"
#include "worker.h"

using namespace pmserver;

namespace {

constexpr const char* kExamples = R"(
Each --scanner is ID=URI with a device as the pmscan tool takes it
(sim:MODEL[,OPT=VAL], usb:[VID:PID], unix:PATH, tcp:HOST:PORT). Without one
the server offers the simulator's flatbed and feeder. The first scanner also
answers at /eSCL, every one at /scanners/ID/eSCL; the web page is at /.

Examples:
  pmscan-server                                  # simulators on http://127.0.0.1:8090/
  pmscan-server --scanner office=usb:1234:5678 --listen 0.0.0.0 --listen ::
  pmscan-server --listen 192.168.1.20 --allow 192.168.1.0/24 --port 8080
)";

// Splits at the first '=', so a URI with options of its own stays whole: "a=sim:flatbed,x=1" gives
// the id "a" and the URI "sim:flatbed,x=1". `out` is filled before the checks run, so it holds a
// usable scanner only when the result is true; otherwise `error` has the message for the user.
bool ParseScanner(const std::string& text, ScannerConfig* out, std::string* error) {
    std::size_t eq = text.find('=');
    if (eq == std::string::npos) {
        *error = "--scanner takes ID=URI: " + text;
        return false;
    }
    out->id = text.substr(0, eq);
    out->uri = text.substr(eq + 1);
    // One leading letter or digit and up to 31 more characters make the 32 the message speaks of.
    // The id goes into the path /scanners/ID/eSCL as it is, so a slash in it would break the
    // routing. Static, so the expression is compiled once for all scanners.
    static const std::regex id("[a-z0-9][a-z0-9-]{0,31}");
    if (!std::regex_match(out->id, id)) {
        *error = "a scanner id is 1 to 32 of a-z, 0-9 and -: " + out->id;
        return false;
    }
    // The parsed form is dropped again: parsing here makes a bad URI end the start with a readable
    // message, while the URI itself travels on to the worker as text.
    PMHostUri uri;
    char text2[256] = "";
    if (pmhost_parse_uri(out->uri.c_str(), &uri, text2, sizeof text2) != PMHOST_OK) {
        *error = "scanner " + out->id + ": " + text2;
        return false;
    }
    return true;
}

} // namespace

// Turns the command line into HttpOptions and ServiceOptions, then builds the spawner, the service
// with its scanners, the HTTP front and the announcer, in that order, because each later one uses
// an earlier one. Being locals they are destroyed in reverse, so the announcer goes before the
// front it calls back into, and the front before the service it serves. A value that fails a check
// ends the start with a message and status 1.
int main(int argc, char** argv) {
    // The same program also runs as a scanner's worker. This has to come before CLI11 sees the
    // arguments, since the worker's argument is not among the options declared below.
    if (argc == 3 && std::strcmp(argv[1], kWorkerArgument) == 0)
        return RunWorker(argv[2]);
    CLI::App app{"pmscan-server: scanners of the family as eSCL network scanners"};
    app.footer(kExamples);
    // CLI11 keeps references to these variables and to the option members bound below, and writes
    // them in CLI11_PARSE. Until then they hold their defaults, so nothing may be derived from
    // them earlier.
    std::vector<std::string> scannerTexts, listen, allowTexts;
    HttpOptions http;
    ServiceOptions serviceOptions;
    bool noDnssd = false;
    app.add_option("-s,--scanner", scannerTexts, "A scanner to serve, ID=URI (repeatable)");
    app.add_option("-l,--listen", listen,
                   "Numeric address to listen on (repeatable; default 127.0.0.1 and ::1)");
    app.add_option("-p,--port", http.port, "TCP port (default 8090; 0 picks a free one)");
    app.add_option("-a,--allow", allowTexts,
                   "Client network allowed, e.g. 192.168.1.0/24 (repeatable; default loopback, "
                   "and the private and link-local ranges when --listen is given)");
    app.add_option("--client-timeout", http.clientTimeoutSeconds,
                   "Seconds an idle or stalled client keeps its connection (default 30)")
        ->check(CLI::Range(1u, 3600u));
    app.add_option("--request-timeout", http.requestTimeoutSeconds,
                   "Seconds a client has for a whole request, head and body, however slowly "
                   "its bytes come (default 15)")
        ->check(CLI::Range(1u, 3600u));
    app.add_option("--max-clients", http.maxConnections,
                   "Connections served at once (default 64); past it, the one that has been "
                   "sending its request longest is cut")
        ->check(CLI::Range(2u, 4096u));
    app.add_option("--max-per-source", http.maxPerSource,
                   "Connections from one address, IPv6 addresses counted by their /64 "
                   "(default 16)")
        ->check(CLI::Range(1u, 4096u));
    app.add_option("--host-name", http.hostNames,
                   "A name clients reach this server by (repeatable); besides it, requests "
                   "must name localhost, this host's name (and NAME.local) or the address "
                   "they came in on, or they are answered 421");
    app.add_option("--job-timeout", serviceOptions.jobTimeoutSeconds,
                   "Seconds a job waits for its client before it is dropped (default 60)")
        ->check(CLI::Range(1, 3600));
    unsigned workerTimeout = 120;
    app.add_option("--worker-timeout", workerTimeout,
                   "Seconds a scanner may send nothing before its scan fails and its worker is "
                   "replaced (default 120)")
        ->check(CLI::Range(1u, 3600u));
    double statusTimeout = 2;
    app.add_option("--status-timeout", statusTimeout,
                   "Seconds a status query waits for a scanner's worker before it answers "
                   "from what it knew, saying the scanner is stopped (default 2)")
        ->check(CLI::Range(0.01, 60.0));
    bool tls = false;
    std::string tlsCert, tlsKey, stateDir;
    app.add_flag("--tls", tls,
                 "Offer eSCL over TLS too (_uscans._tcp) on --tls-port, with --tls-cert and "
                 "--tls-key, or with a self-signed certificate made at first start in "
                 "--state-dir");
    app.add_option("--tls-port", http.tlsPort, "TLS port (default 8443; 0 picks a free one)");
    app.add_option("--tls-cert", tlsCert, "PEM certificate (chain) for TLS (implies --tls)")
        ->check(CLI::ExistingFile);
    app.add_option("--tls-key", tlsKey, "PEM key of --tls-cert")->check(CLI::ExistingFile);
    app.add_flag("--tls-only", http.tlsOnly, "TLS only, no plain HTTP (implies --tls)");
    app.add_option("--state-dir", stateDir,
                   "Where the server keeps the certificate it makes (default $STATE_DIRECTORY, "
                   "from the unit's StateDirectory=, else /var/lib/pmscan-server)");
    app.add_flag("--no-dnssd", noDnssd, "Do not announce the scanners");
    bool announceAlways = false;
    app.add_flag("--announce", announceAlways,
                 "Announce the scanners (the default: on the interfaces and addresses listened "
                 "on; loopback is never announced, DNS-SD does not serve it)");
    std::string formats = "image/jpeg,application/pdf,image/png";
    app.add_option("--formats", formats,
                   "Document formats offered, comma-separated (default "
                   "image/jpeg,application/pdf,image/png)");
    std::string effort = "fast";
    app.add_option("--effort", effort,
                   "PNG and PDF's Flate pages: fast (zlib level 1 after the Up filter, keeps up "
                   "with the scanner) or small (zlib's default level, a few percent smaller, "
                   "several times the time; default fast)")
        ->check(CLI::IsMember({"fast", "small"}));
    std::string destinations;
    app.add_option("--destinations", destinations,
                   "Where the page's Send puts a document: a file of lines \"destination NAME "
                   "URL\" with the credentials in netrc form, readable by this user alone "
                   "(see pmscan-server(8))");
    std::string ocr;
    // The "{eng}" is CLI11's value for a flag given bare: --ocr stores "eng", --ocr=eng+deu stores
    // "eng+deu", and without the flag the string stays empty, which later means that no text is
    // read.
    app.add_flag("--ocr{eng}", ocr,
                 "Read the text of the tray's pages as they come in, for the page's searchable "
                 "PDF (--ocr=LANGS, e.g. eng+deu; default eng)");
    int ocrThreads = pmtool::DefaultOcrThreads();
    app.add_option("--ocr-threads", ocrThreads,
                   "Threads that read text, for every tray together (default: the cores but "
                   "one, at most 8; each holds its languages' models)")
        ->check(CLI::Range(1, 64));
    app.add_flag("-v,--verbose", http.verbose, "Log every request on standard error");
    app.set_version_flag("--version", std::string("pmscan-server ") + PMSCAN_VERSION);
    // Returns from main by itself on a bad option, and also for --help and --version, so what
    // follows sees values that passed their range checks.
    CLI11_PARSE(app, argc, argv);

    serviceOptions.smallFiles = effort == "small";
    // The list is rebuilt from the option's text, whose default names three formats, so whatever
    // ServiceOptions started with must go first.
    serviceOptions.formats.clear();
    // With "image/jpeg,image/png" the first comma is at 10, so the first name is characters 0 to 9
    // and the next search starts at 11; it finds no comma, takes the rest and stops. The <= lets a
    // trailing comma yield one last empty name, which goes to FormatFromMime like the others
    // instead of being skipped.
    for (std::size_t start = 0; start <= formats.size();) {
        std::size_t comma = formats.find(',', start);
        std::string mime =
            formats.substr(start, comma == std::string::npos ? comma : comma - start);
        DocFormat f;
        if (!FormatFromMime(mime, &f)) {
            std::fprintf(stderr, "pmscan-server: not a document format: %s\n", mime.c_str());
            return 1;
        }
        serviceOptions.formats.push_back(f);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }

    std::vector<ScannerConfig> scanners;
    // The order counts: the first scanner is the one that answers at /eSCL, here the flatbed.
    if (scannerTexts.empty())
        scannerTexts = {"flatbed=sim:flatbed", "feeder=sim:feeder"};
    for (const std::string& text : scannerTexts) {
        ScannerConfig config;
        std::string error;
        if (!ParseScanner(text, &config, &error)) {
            std::fprintf(stderr, "pmscan-server: %s\n", error.c_str());
            return 1;
        }
        // Requests find a scanner by its id alone, so of two with the same id one could not be
        // reached under /scanners/.
        for (const ScannerConfig& other : scanners) {
            if (other.id == config.id) {
                std::fprintf(stderr, "pmscan-server: scanner id %s given twice\n",
                             config.id.c_str());
                return 1;
            }
        }
        scanners.push_back(config);
    }
    const bool defaultListen = listen.empty();
    if (defaultListen)
        listen = {"127.0.0.1", "::1"};
    // A single address beyond loopback makes this false, and with it the default allow list grows
    // from loopback to the private and link-local ranges.
    bool onlyLoopback = true;
    for (const std::string& address : listen)
        onlyLoopback = onlyLoopback && IsLoopbackAddress(address);
    if (allowTexts.empty()) {
        http.allow = DefaultAllowList(!onlyLoopback);
    } else {
        // Networks given by the user take the place of DefaultAllowList, which is not called then;
        // whoever passes --allow and still wants loopback clients has to name loopback too.
        for (const std::string& text : allowTexts) {
            Network n;
            if (!ParseNetwork(text, &n)) {
                std::fprintf(stderr, "pmscan-server: not a network: %s\n", text.c_str());
                return 1;
            }
            http.allow.push_back(n);
        }
    }

    // Both options are in seconds and the service counts in milliseconds: 120 becomes 120000, and
    // the largest value allowed, 3600, becomes 3600000, which fits an int.
    serviceOptions.workerSilenceMs = int(workerTimeout * 1000);
    // A status query never waits longer than the silence that already counts as a failed worker:
    // --worker-timeout 1 with the default status timeout of 2 gives 1000 ms, not 2000.
    serviceOptions.statusWaitMs =
        std::min(int(statusTimeout * 1000), serviceOptions.workerSilenceMs);
    // This host's own names, as DNS-SD announces it and a LAN's DNS may.
    char hostName[256] = "";
    // One byte less than the buffer is offered, because gethostname need not terminate a name it
    // cuts off; the zeroed last byte then does. A failed call or an empty name falls back to
    // "pmscan", so the names built below are never just a suffix.
    if (gethostname(hostName, sizeof hostName - 1) != 0 || !hostName[0])
        std::snprintf(hostName, sizeof hostName, "pmscan");
    http.hostNames.push_back(hostName);
    // Cuts at the first dot: "scanbox.lan" gives "scanbox", and from it "scanbox.local" and
    // "scanbox-pmscan.local". A name without a dot is taken whole.
    const std::string shortName(hostName, std::strcspn(hostName, "."));
    http.hostNames.push_back(shortName + ".local");
    // The name DNS-SD gives the addresses listened on (not all of the host's).
    const std::string announceHost = shortName + "-pmscan.local";
    // All three names have to be in the list before the TLS part below, which copies it into the
    // certificate it asks for.
    http.hostNames.push_back(announceHost);

    http.tls = tls || http.tlsOnly || !tlsCert.empty();
    // True when exactly one of the two was given. It stands outside the TLS branch because a key
    // alone does not turn TLS on and would otherwise be ignored without a word.
    if (tlsCert.empty() != tlsKey.empty()) {
        std::fprintf(stderr, "pmscan-server: --tls-cert and --tls-key go together\n");
        return 1;
    }
    if (http.tls) {
        TlsIdentity identity;
        std::string error;
        if (!tlsCert.empty()) {
            if (!LoadTls(tlsCert, tlsKey, &identity, &error)) {
                std::fprintf(stderr, "pmscan-server: %s\n", error.c_str());
                return 1;
            }
        } else {
            if (stateDir.empty()) {
                // An empty variable counts as an unset one; taken literally it would make the
                // certificate's path start at the root directory.
                const char* state = std::getenv("STATE_DIRECTORY");
                stateDir = state && *state ? state : "/var/lib/pmscan-server";
            }
            // Valid for every name and address a client may use here.
            std::vector<std::string> names = {"localhost"}, addresses = {"127.0.0.1", "::1"};
            names.insert(names.end(), http.hostNames.begin(), http.hostNames.end());
            // The wildcard addresses mean every interface and are not something a client connects
            // to, so they are left out here; the loop after this one adds the host's real
            // addresses instead.
            for (const std::string& a : listen)
                if (a != "0.0.0.0" && a != "::")
                    addresses.push_back(a);
            for (const LocalAddress& a : LocalAddresses())
                if (!a.loopback)
                    addresses.push_back(a.address);
            bool made = false;
            if (!OwnTls(stateDir, names, addresses, &identity, &made, &error)) {
                std::fprintf(stderr, "pmscan-server: %s\n", error.c_str());
                return 1;
            }
            std::printf("pmscan-server: TLS: %s %s/tls-cert.pem\n",
                        made ? "made a self-signed certificate," : "the certificate",
                        stateDir.c_str());
        }
        // From here on the front has the same two PEM texts to work with, whether they were loaded
        // from the user's files or came from the state directory.
        http.tlsCert = identity.certPem;
        http.tlsKey = identity.keyPem;
    }

    // Before any thread starts: every thread inherits the mask, and the
    // signals are taken only by sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Writing to a connection the client has closed would otherwise end the whole process;
    // ignored, the write fails with EPIPE and just that connection is affected.
    signal(SIGPIPE, SIG_IGN);

    // Outlives the service: its thread ends only after the workers.
    Spawner spawner;
    // systemd's CacheDirectory= names it; without one the tray stays in memory.
    if (const char* cache = std::getenv("CACHE_DIRECTORY"))
        serviceOptions.cacheDirectory = cache;
    if (!destinations.empty()) {
        // Read once at the start, so a mistake in the file stops the server here with its reason
        // and not at the first attempt to send. The service gets shared ownership of the result.
        auto file = std::make_shared<pmdest::DestinationsFile>();
        std::string why;
        if (!pmdest::ReadDestinationsFile(destinations, file.get(), &why)) {
            std::fprintf(stderr, "pmscan-server: %s\n", why.c_str());
            return 1;
        }
        serviceOptions.destinations = std::move(file);
    }
    // Both checks run before any recogniser is made: a malformed list or a language without
    // installed data ends the start instead of failing on the first page.
    if (!ocr.empty()) {
        std::vector<std::string> languages;
        std::string why;
        if (!pmtool::ParseLanguages(ocr, &languages, &why) ||
            !pmtool::CheckLanguagesInstalled(languages, pmtool::OcrDataDirectory(), &why)) {
            std::fprintf(stderr, "pmscan-server: --ocr: %s\n", why.c_str());
            return 1;
        }
        serviceOptions.recognisers =
            pmtool::TesseractRecognisers(languages, pmtool::OcrDataDirectory());
        serviceOptions.ocrThreads = ocrThreads;
    }
    // The service takes its options by value, so everything in serviceOptions must be settled by
    // now; a later change would not reach it.
    Service service(serviceOptions);
    for (const ScannerConfig& config : scanners) {
        auto device =
            std::make_unique<WorkerDevice>(spawner, config.uri, serviceOptions.workerSilenceMs);
        // The worker has to run before AddScanner, which asks the device for its identity at once.
        // A worker that cannot be started ends the server, while a scanner that does not identify
        // itself is still added and asked again by later requests.
        if (!device->Start()) {
            std::fprintf(stderr, "pmscan-server: cannot start the worker for %s: %s\n",
                         config.id.c_str(), std::strerror(errno));
            return 1;
        }
        service.AddScanner(config, std::move(device));
    }

    // Started after the last AddScanner, because requests walk the service's scanner list without
    // a lock and the list must not grow under them.
    HttpFront front;
    std::string error;
    if (defaultListen) {
        // ::1 is missing where IPv6 is off; loopback IPv4 alone is enough then.
        HttpOptions both = http;
        both.listen = listen;
        if (!front.Start(&service, both, &error)) {
            both.listen = {"127.0.0.1"};
            if (!front.Start(&service, both, &error)) {
                std::fprintf(stderr, "pmscan-server: %s\n", error.c_str());
                return 1;
            }
        }
    } else {
        http.listen = listen;
        if (!front.Start(&service, http, &error)) {
            std::fprintf(stderr, "pmscan-server: %s\n", error.c_str());
            return 1;
        }
    }
    for (const std::string& url : front.urls())
        std::printf("pmscan-server: listening on %s\n", url.c_str());

    Announcer announcer;
    // Built from what the front reports after its start, not from the options, so that the result
    // matches the addresses actually in use, such as IPv4 loopback alone after the fallback above.
    const std::vector<AnnounceTarget> targets =
        AnnounceTargets(front.listening(), LocalAddresses());
    if (noDnssd) {
        std::printf("pmscan-server: DNS-SD off (--no-dnssd)\n");
    } else if (targets.empty()) {
        std::printf("pmscan-server: not announced by DNS-SD%s: %s\n",
                    announceAlways ? " (--announce)" : "",
                    onlyLoopback ? "listening on loopback only, which DNS-SD never serves"
                                 : "no interface carries an address listened on");
    } else {
        std::string message;
        // The ports come from the front because port 0 lets the system choose. The callback adds
        // names the announcer reports to those the front accepts; it holds a reference to `front`,
        // which must therefore outlive the announcer.
        announcer.Start(
            service.Announcements(), front.port(), front.tls_port(), targets, announceHost,
            [&front](const std::string& name) { front.AddHostName(name); }, &message);
        // Finding the text at position 0 with rfind is a prefix test, so this depends on the
        // wording of the announcer's message.
        std::printf("pmscan-server: DNS-SD: %s%s\n", message.c_str(),
                    message.rfind("no Avahi", 0) == 0 ? "; serving without an announcement" : "");
    }
    // Output to a pipe or a log is buffered in blocks, and main is about to sleep until a signal
    // comes; without the flush the lines above would not show while the server runs.
    std::fflush(stdout);

    int signal = 0;
    // Takes the SIGINT or SIGTERM blocked above, so the shutdown runs as ordinary code on this
    // thread and not inside a signal handler.
    sigwait(&stop, &signal);
    std::printf("pmscan-server: stopping\n");
    std::fflush(stdout);
    // Stops the front before the locals are destroyed, so that requests end while the service and
    // its workers still exist.
    front.Stop();
    return 0;
}
