// Routing, jobs and document streams.
#include "service.h"

#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "area.h"
#include "tray.h"
#include "web_assets.h"

namespace pmserver {

// --- Jobs ----------------------------------------------------------------------

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Applied by ExpireJobs, which CreateJob calls before it adds its job, so the list can hold 17
// until the next request trims it.
constexpr std::size_t kKeptJobs = 16; // ended jobs listed in the status
// Counted from the moment a job ended: a client can still read a job's final state for five
// minutes, unless more than 16 jobs push it out sooner.
constexpr int kKeptJobSeconds = 300;

// One eSCL job from its creation to the end of its stay in the status list. The scanner's list,
// its active slot and a running stream share it by shared_ptr, so dropping it from the list does
// not free it under a stream. Its changing fields are guarded by the scanner's mutex.
struct Job {
    std::string uuid, uri;
    JobState state = JobState::Pending;
    std::string reason;
    // `created` gives the age shown to clients, `touched` is moved forward by each document
    // request and each block of data and drives the job timeout, and `ended` drives the removal
    // from the list.
    TimePoint created, touched, ended;
    // `request` is what the client asked for, `order` the same in the form the worker takes.
    ScanRequest request;
    ScanOrder order = {};
    int imagesCompleted = 0;
    // Set from the moment a NextDocument is accepted until its stream closes. While it is set the
    // job is not timed out, and a second NextDocument is answered 503.
    bool streaming = false;
    // Remembers a DELETE that arrives during a stream, so that the stream's end is recorded as
    // canceled by the user and not as aborted.
    bool cancelRequested = false;
    // Filled with the planned size when the job is created, then replaced by what the worker
    // reports at each page's begin.
    PageBeginMsg page = {};
    uint32_t linesDone = 0;
    std::string lastError;

    // True also between the pages of a feeder job, which stays Processing until the feeder runs
    // empty; an active job keeps other clients' jobs out.
    bool Active() const { return state == JobState::Pending || state == JobState::Processing; }
};

// Writes 32 hex digits and 4 hyphens, 36 characters and the terminator, which the 40 bytes hold.
std::string FormatUuid(const uint8_t b[16]) {
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

std::string RandomUuid() {
    uint8_t b[16];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop continues behind those it
    // already has.
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    // The high half of byte 6 holds the UUID's version, 4 for random ones, and the top two bits of
    // byte 8 its variant: 0xA7 becomes 0x47 and 0xC3 becomes 0x83.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    return FormatUuid(b);
}

// The same text gives the same UUID on every start, so clients keep
// recognising a configured scanner (two FNV-1a hashes, version-5 layout).
std::string StableUuid(const std::string& text) {
    // Clients know a scanner by the result, so changing a seed, the suffix or the byte order below
    // would make each configured scanner look like a new device.
    uint64_t h[2] = {1469598103934665603ull, 1099511628211ull * 31};
    for (int k = 0; k < 2; ++k)
        for (unsigned char c : text + (k ? "#pmscan" : ""))
            h[k] = (h[k] ^ c) * 1099511628211ull;
    uint8_t b[16];
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first by shifting, so the UUID does not depend on the machine's byte order.
        // The first hash fills bytes 0 to 7 and the second bytes 8 to 15.
        b[i] = uint8_t(h[0] >> (8 * i));
        b[8 + i] = uint8_t(h[1] >> (8 * i));
    }
    b[6] = uint8_t((b[6] & 0x0F) | 0x50);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    return FormatUuid(b);
}

HttpResponse Text(int status, const std::string& message) {
    HttpResponse r;
    r.status = status;
    r.body = message + "\n";
    return r;
}

HttpResponse Xml(std::string body) {
    HttpResponse r;
    r.contentType = "text/xml; charset=utf-8";
    r.body = std::move(body);
    return r;
}

// HTTP requires a 405 to name the methods that would have worked; `allow` is that list as it
// appears in the header, such as "GET, HEAD".
HttpResponse NotAllowed(const char* allow) {
    HttpResponse r = Text(405, "method not allowed");
    r.headers.emplace_back("Allow", allow);
    return r;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // The cast matters where char is signed: without it the bytes of a UTF-8 letter would
            // be negative, count as below 0x20 and be escaped wrongly.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Decides whether the client's Host value may be put into URLs in the answers. Colon and brackets
// are allowed for ports and IPv6, so "[::1]:8090" passes, while a slash, a space, a quote or an
// angle bracket does not.
bool SafeHost(const std::string& host) {
    if (host.empty() || host.size() > 255)
        return false;
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr(".-:[]_", c)))
            return false;
    return true;
}

} // namespace

// Two locks divide the work: `mutex` guards the state and is held briefly, `link` covers an
// exchange with the worker and can be held for a whole page. Where both are needed `link` comes
// first; waiting for it with `mutex` held would block the stream that needs `mutex` to finish.
struct Service::Scanner {
    ScannerConfig config;
    std::unique_ptr<ScannerDevice> device;
    std::string base; // "/scanners/ID/eSCL"
    std::mutex mutex; // everything below
    std::mutex link;  // one exchange with the device at a time
    bool identified = false;
    std::string error;
    ScannerCaps caps;
    // Oldest first, since new jobs are appended; the trimming in ExpireJobs and the choice of the
    // latest job in HandleApi rely on that.
    std::vector<std::shared_ptr<Job>> jobs;
    // The one job that holds the scanner, pending or running, or null. CreateJob refuses a new job
    // while it is set.
    std::shared_ptr<Job> active;
    uint32_t serial = 0;
    AdfState lastAdf = AdfState::None; // the feeder as the worker last told it
};

namespace {

// Streams one document from the worker; holds the scanner's link meanwhile.
class ScanStream : public DocumentStream {
public:
    // Takes over the caller's lock on the scanner's link, so the worker belongs to this document
    // until Close releases it, wherever the stream is passed in the meantime.
    ScanStream(Service::Scanner& scanner, std::shared_ptr<Job> job,
               std::unique_lock<std::mutex> link, uint32_t serial, Clock clock, int silenceMs)
        : scanner_(scanner), job_(std::move(job)), link_(std::move(link)), serial_(serial),
          clock_(std::move(clock)), silenceMs_(silenceMs) {}
    ~ScanStream() override { Close(); }

    // Hands out the current block piece by piece and fetches the next one when it is used up.
    // Returns the number of bytes copied, 0 at the end of a complete document and -1 when the scan
    // broke, so that a cut-off document is not mistaken for a whole one.
    long Read(char* buffer, std::size_t size) override {
        // A loop and not a single step, because a message may bring no bytes: a page's begin, the
        // final Done or a block with nothing behind its header.
        while (offset_ >= pending_.size()) {
            if (finished_) {
                // The document is whole: the job is ready for its next one
                // now, not only once the HTTP side has let go of this
                // stream (a client that asks at once must not be told busy).
                if (ok_)
                    Close();
                return ok_ ? 0 : -1;
            }
            if (!Take())
                return -1;
        }
        std::size_t n = std::min(size, pending_.size() - offset_);
        std::memcpy(buffer, pending_.data() + offset_, n);
        offset_ += n;
        return long(n);
    }

    // Ends the exchange and settles the job; further calls do nothing, so Read, NextDocument and
    // the destructor may each call it. If the worker is still scanning, this blocks until it
    // reports Done or stays silent for silenceMs_.
    void Close() override {
        if (closed_)
            return;
        closed_ = true;
        if (!finished_) {
            // The client went away (or the scan broke): cancel and wait for
            // the worker to say the scanner is ready again.
            scanner_.device->Abort(serial_);
            // Reads away the rest of this scan, which would otherwise be taken for the answer to
            // the next exchange. It has to happen before the mutex is taken below, since Take
            // locks that mutex itself.
            while (!finished_ && Take()) {
            }
            ok_ = false;
        }
        std::lock_guard<std::mutex> lock(scanner_.mutex);
        Job& job = *job_;
        job.streaming = false;
        job.touched = clock_();
        // `began_` leaves out documents that never started: for those NextDocument has already
        // chosen the state, for example Pending for a scanner that is warming up. A job that
        // already ended keeps its state too.
        if (!ok_ && began_ && job.Active()) {
            job.state = job.cancelRequested ? JobState::Canceled : JobState::Aborted;
            job.reason = job.cancelRequested ? "JobCanceledByUser" : "AbortedBySystem";
        }
        // A feeder job whose page went well is still active here; it keeps the scanner and its
        // place, and waits for the next NextDocument.
        if (!job.Active()) {
            job.ended = clock_();
            if (scanner_.active == job_)
                scanner_.active.reset();
        }
        link_.unlock();
    }

    // Takes the first message: true when a page begins.
    bool Begin(DoneMsg* done) {
        // NextDocument calls this before it answers, because the HTTP status depends on the first
        // message: a page's begin means a document can be streamed, anything else fills `done`
        // with the reason why not.
        MsgType type;
        std::vector<uint8_t> payload;
        if (!scanner_.device->Next(&type, &payload, silenceMs_)) {
            scanner_.device->Reset();
            *done = {DoneResult::Failed, 0, "the scanner's worker did not answer"};
            // Marks the exchange as over, so that Close neither aborts nor waits for a worker that
            // was just reset.
            finished_ = true;
            return false;
        }
        if (type == MsgType::PageBegin) {
            began_ = true;
            OnPage(payload);
            return true;
        }
        finished_ = true;
        if (type != MsgType::Done || !Decode(payload, done))
            *done = {DoneResult::Failed, 0, "the scanner's worker answered out of turn"};
        // The text was filled in by another process, so its end is set here before it is used as a
        // C string.
        done->error[sizeof done->error - 1] = '\0';
        return false;
    }

private:
    void OnPage(const std::vector<uint8_t>& payload) {
        PageBeginMsg page;
        if (!Decode(payload, &page))
            return;
        std::lock_guard<std::mutex> lock(scanner_.mutex);
        job_->page = page;
        // Progress counts lines of the current page, so it starts again with each page.
        job_->linesDone = 0;
    }

    // One message from the worker into `pending_`.
    bool Take() {
        MsgType type;
        // The limit is for one message, not for the scan: a slow page goes on as long as something
        // arrives within each silenceMs_.
        if (!scanner_.device->Next(&type, &message_, silenceMs_)) {
            std::fprintf(stderr, "pmscan-server: %s: the scanner's worker stopped answering\n",
                         scanner_.config.id.c_str());
            // It may wake up later (a stopped process, a hung transfer) and
            // send the rest of this scan into the next exchange.
            scanner_.device->Reset();
            finished_ = true;
            ok_ = false;
            return false;
        }
        switch (type) {
        case MsgType::Data: {
            if (message_.size() < sizeof(DataHeader))
                return true;
            DataHeader header;
            std::memcpy(&header, message_.data(), sizeof header);
            // Replaces the old block, which Read has used up before it calls this; during Close
            // the contents no longer matter.
            pending_.assign(message_.begin() + sizeof header, message_.end());
            offset_ = 0;
            std::lock_guard<std::mutex> lock(scanner_.mutex);
            job_->linesDone = header.linesDone;
            // Each block counts as activity, so the job timeout starts from the last data and not
            // from the start of a long page.
            job_->touched = clock_();
            return true;
        }
        case MsgType::PageBegin:
            OnPage(message_);
            return true;
        case MsgType::Done: {
            DoneMsg done = {};
            Decode(message_, &done);
            done.error[sizeof done.error - 1] = '\0';
            finished_ = true;
            ok_ = done.result == DoneResult::Ok;
            std::lock_guard<std::mutex> lock(scanner_.mutex);
            Job& job = *job_;
            if (ok_) {
                ++job.imagesCompleted;
                // A platen job is one document; a feeder job goes on until
                // the feeder is empty (the next NextDocument answers 404).
                if (job.request.source == Source::Platen || job.request.allPages) {
                    job.state = JobState::Completed;
                    job.reason = "JobCompletedSuccessfully";
                }
            } else {
                // The state is left alone here; Close turns a document that began and failed into
                // Canceled or Aborted. Cancelling is a normal end and is not logged.
                job.lastError = done.error;
                if (done.result != DoneResult::Cancelled)
                    std::fprintf(stderr, "pmscan-server: %s: the scan failed: %s\n",
                                 scanner_.config.id.c_str(), done.error);
            }
            return true;
        }
        default:
            return true;
        }
    }

    Service::Scanner& scanner_;
    std::shared_ptr<Job> job_;
    std::unique_lock<std::mutex> link_;
    uint32_t serial_;
    Clock clock_;
    int silenceMs_;
    std::vector<uint8_t> message_, pending_;
    std::size_t offset_ = 0;
    bool finished_ = false, ok_ = false, closed_ = false, began_ = false;
};

// Drops jobs nobody fetched from in time, and old ended ones.
void ExpireJobs(Service::Scanner& s, TimePoint now, int timeoutSeconds) {
    // A streaming job is exempt because its worker has its own silence limit. With the default of
    // 60 seconds, a client that created a job and went away blocks the scanner for about a minute,
    // until the next request that calls this.
    if (s.active && !s.active->streaming &&
        now - s.active->touched > std::chrono::seconds(timeoutSeconds)) {
        s.active->state = JobState::Aborted;
        s.active->reason = "AbortedBySystem";
        s.active->ended = now;
        s.active.reset();
    }
    auto old = [&](const std::shared_ptr<Job>& job) {
        return !job->Active() && now - job->ended > std::chrono::seconds(kKeptJobSeconds);
    };
    s.jobs.erase(std::remove_if(s.jobs.begin(), s.jobs.end(), old), s.jobs.end());
    // Removes from the oldest end while the list is too long and stops at an active job: 20 ended
    // jobs lose their first four.
    while (s.jobs.size() > kKeptJobs && !s.jobs.front()->Active())
        s.jobs.erase(s.jobs.begin());
}

// Copies what the XML shows, with the age in whole seconds. The caller holds the scanner's mutex,
// as the job may be changing.
JobView ViewOf(const Job& job, TimePoint now) {
    JobView v;
    v.uri = job.uri;
    v.uuid = job.uuid;
    v.state = job.state;
    v.reason = job.reason;
    v.ageSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - job.created).count();
    v.imagesCompleted = job.imagesCompleted;
    // How many pages a feeder still has is not known, so an active job promises one more image and
    // an ended one none.
    v.imagesToTransfer = job.Active() ? 1 : 0;
    return v;
}

} // namespace

// --- The service -----------------------------------------------------------------

Service::Service(ServiceOptions options, Clock clock)
    : options_(std::move(options)), clock_(std::move(clock)) {
    // Has to come before the tray is made, which gets its own copy of the clock and would
    // otherwise receive an empty function.
    if (!clock_)
        clock_ = [] { return std::chrono::steady_clock::now(); };
    tray_ = std::make_unique<Tray>(this, options_.cacheDirectory, clock_, TrayLimits{},
                                   options_.destinations, options_.sendSleep, options_.recognisers,
                                   options_.ocrThreads);
}

Service::~Service() {
    // The tray was given a pointer to this service, so it goes first, while the scanners and the
    // other members still exist.
    tray_.reset();
}

std::size_t Service::scanner_count() const {
    return scanners_.size();
}

namespace {

// Asks the worker what the scanner is and turns the answer into the capabilities clients see. The
// caller has the link, or the scanner is not yet in the list. On failure `identified` stays false
// and `error` says why.
bool IdentifyScanner(Service::Scanner& s, const std::vector<DocFormat>& formats, int waitMs) {
    IdentityMsg id = {};
    if (s.device->Identify(&id, waitMs) != ScannerDevice::Reply::Given || !id.ok) {
        id.error[sizeof id.error - 1] = '\0';
        s.error = id.error[0] ? id.error : "the scanner's worker did not answer";
        return false;
    }
    ScannerCaps caps;
    caps.name = "pmscan " + s.config.id;
    caps.uuid = StableUuid(s.config.id + "=" + s.config.uri);
    // The count comes from the worker's message and is limited to the array's size before it is
    // used as a bound.
    int count = std::clamp(id.resolutionCount, 0, PM_MAX_RESOLUTIONS);
    for (int i = 0; i < count; ++i)
        if (id.resolutions[i] > 0 && id.resolutions[i] <= 9600)
            caps.resolutions.push_back(id.resolutions[i]);
    // Sorting brings equal values together so that unique can drop them: 600, 300, 300 becomes
    // 300, 600.
    std::sort(caps.resolutions.begin(), caps.resolutions.end());
    caps.resolutions.erase(std::unique(caps.resolutions.begin(), caps.resolutions.end()),
                           caps.resolutions.end());
    // eSCL counts in 1/300 inch, three of its units to one of the worker's: 850 becomes 2550, and
    // CreateJob divides by 3 again. The clamp keeps the product at 196605 or less.
    caps.maxWidth = std::clamp(id.maxWidth, 0, 0xFFFF) * 3;
    caps.maxHeight = std::clamp(id.maxHeight, 0, 0xFFFF) * 3;
    caps.feeder = id.optionUnit == OptionUnit::Feeder;
    caps.film = id.optionUnit == OptionUnit::Film;
    caps.formats = formats;
    // A scanner that answers without anything to offer is treated like one that did not answer, so
    // no job can be created for it.
    if (caps.resolutions.empty() || caps.maxWidth < kMinExtent || caps.maxHeight < kMinExtent) {
        s.error = "the scanner reported no usable resolutions or area";
        return false;
    }
    // Capabilities and `identified` change together under the mutex, so a request that sees the
    // scanner as identified also sees all its values.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.caps = caps;
    s.identified = true;
    s.error.clear();
    return true;
}

// Identifies a scanner that was not ready at start (unplugged, warming up),
// waiting for its worker no longer than a status query does.
bool EnsureIdentified(Service::Scanner& s, const std::vector<DocFormat>& formats, int waitMs) {
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.identified)
            return true;
    }
    // Does not wait for the link: if another request is already identifying the scanner, this one
    // reports it as not available at once, and a later request finds the result.
    std::unique_lock<std::mutex> link(s.link, std::try_to_lock);
    return link.owns_lock() && IdentifyScanner(s, formats, waitMs);
}

} // namespace

// For use before requests are served, since the list has no lock. A scanner that fails to identify
// itself is added all the same, and later requests try again through EnsureIdentified.
void Service::AddScanner(const ScannerConfig& config, std::unique_ptr<ScannerDevice> device) {
    auto s = std::make_unique<Scanner>();
    s->config = config;
    s->device = std::move(device);
    s->base = "/scanners/" + config.id + "/eSCL";
    // Before the server answers anyone: the scanner may take its time.
    IdentifyScanner(*s, options_.formats, options_.workerSilenceMs);
    scanners_.push_back(std::move(s));
}

std::vector<Service::Announcement> Service::Announcements() const {
    std::vector<Announcement> out;
    for (const auto& s : scanners_) {
        std::lock_guard<std::mutex> lock(s->mutex);
        // The path goes out without its leading slash, as in "scanners/office/eSCL". The UUID is
        // built from the same text as in IdentifyScanner, so the announcement and the capabilities
        // name the same device, even if the scanner has not answered yet.
        out.push_back({"pmscan " + s->config.id, s->base.substr(1),
                       StableUuid(s->config.id + "=" + s->config.uri), s->caps.feeder,
                       options_.formats});
    }
    return out;
}

// Uses the host and the scheme the client itself used, as those are known to reach this server.
// For a host that SafeHost refuses the result is empty, and a URL built on it becomes a plain path
// such as /eSCL/ScanJobs/ID.
std::string Service::BaseUrl(const HttpRequest& request) const {
    return SafeHost(request.host) ? (request.tls ? "https://" : "http://") + request.host : "";
}

// Sorts a request by its path: eSCL resources first, then the tray, the rest of the API and last
// the web page's files.
HttpResponse Service::Handle(const HttpRequest& request) {
    const std::string& path = request.path;
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (path.size() > 1024 || path.find("..") != std::string::npos)
        return Text(404, "not found");

    // The default scanner answers at /eSCL, as single-scanner devices do.
    std::string rest;
    Scanner* scanner = nullptr;
    if (path == "/eSCL" || path.rfind("/eSCL/", 0) == 0) {
        if (!scanners_.empty())
            scanner = scanners_.front().get();
        rest = path.substr(5);
    } else if (path.rfind("/scanners/", 0) == 0) {
        std::string tail = path.substr(10);
        // For /scanners/office/eSCL/ScannerStatus the tail is "office/eSCL/ScannerStatus" and the
        // slash is at 6; the five characters of "/eSCL" are skipped and "/ScannerStatus" is left
        // for the routes.
        std::size_t slash = tail.find('/');
        std::string id = tail.substr(0, slash);
        for (auto& s : scanners_)
            if (s->config.id == id)
                scanner = s.get();
        if (!scanner || slash == std::string::npos || tail.compare(slash, 6, "/eSCL/") != 0)
            return Text(404, "no such scanner");
        rest = tail.substr(slash + 5);
    }
    if (scanner)
        return HandleEscl(*scanner, request, rest);
    // Asked before the general /api/ test, which these paths would match as well and which would
    // answer them 404.
    if (path == "/api/tray" || path.rfind("/api/tray/", 0) == 0)
        return tray_->Handle(request);
    if (path.rfind("/api/", 0) == 0)
        return HandleApi(request);

    std::string name = path == "/" ? "/index.html" : path;
    if (const WebAsset* asset = FindWebAsset(name)) {
        if (!get)
            return NotAllowed("GET, HEAD");
        HttpResponse r;
        r.contentType = asset->contentType;
        r.body.assign(reinterpret_cast<const char*>(asset->data), asset->size);
        // The browser may keep the file but has to ask again before it uses it, so a page from an
        // earlier server does not linger.
        r.headers.emplace_back("Cache-Control", "no-cache");
        return r;
    }
    return Text(404, "not found");
}

// The web page's view of all scanners as one JSON object. Asking for it also does upkeep: it
// identifies scanners that were not ready before and expires old jobs.
HttpResponse Service::HandleApi(const HttpRequest& request) {
    if (request.path != "/api/scanners")
        return Text(404, "not found");
    if (request.method != "GET" && request.method != "HEAD")
        return NotAllowed("GET, HEAD");
    const TimePoint now = clock_();
    std::string j = "{\"scanners\":[";
    for (std::size_t i = 0; i < scanners_.size(); ++i) {
        Scanner& s = *scanners_[i];
        // Called before the lock, because it takes the same mutex itself.
        EnsureIdentified(s, options_.formats, options_.statusWaitMs);
        std::lock_guard<std::mutex> lock(s.mutex);
        ExpireJobs(s, now, options_.jobTimeoutSeconds);
        j += i ? "," : "";
        j += "{\"id\":" + JsonString(s.config.id) +
             ",\"name\":" + JsonString("pmscan " + s.config.id) +
             ",\"base\":" + JsonString(s.base) + ",\"ready\":" + (s.identified ? "true" : "false") +
             ",\"error\":" + JsonString(s.error) +
             ",\"feeder\":" + (s.caps.feeder ? "true" : "false") +
             ",\"film\":" + (s.caps.film ? "true" : "false") +
             ",\"maxWidth\":" + std::to_string(s.caps.maxWidth) +
             ",\"maxHeight\":" + std::to_string(s.caps.maxHeight) + ",\"resolutions\":[";
        for (std::size_t k = 0; k < s.caps.resolutions.size(); ++k)
            j += (k ? "," : "") + std::to_string(s.caps.resolutions[k]);
        j += "],\"job\":";
        // The running or waiting job if there is one, otherwise the newest ended one, so the page
        // can still show how the last scan went.
        std::shared_ptr<Job> job = s.active ? s.active : (s.jobs.empty() ? nullptr : s.jobs.back());
        if (!job) {
            j += "null";
        } else {
            j += "{\"uri\":" + JsonString(job->uri) +
                 ",\"state\":" + JsonString(JobStateName(job->state)) +
                 ",\"streaming\":" + (job->streaming ? "true" : "false") +
                 ",\"page\":" + std::to_string(job->page.page) +
                 ",\"lines\":" + std::to_string(job->linesDone) +
                 ",\"height\":" + std::to_string(job->page.height) +
                 ",\"images\":" + std::to_string(job->imagesCompleted) +
                 ",\"error\":" + JsonString(job->lastError) + "}";
        }
        j += "}";
    }
    j += "]}\n";
    HttpResponse r;
    r.contentType = "application/json";
    r.body = std::move(j);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// --- eSCL's resources ----------------------------------------------------------

struct Service::EsclCall {
    const HttpRequest& request;
    std::string job; // the {job} of the path, if it has one
    // Read once per request, so that expiry, timestamps and ages within one answer refer to the
    // same moment.
    TimePoint now;
};

// One row per resource: its path below the scanner's base ("{job}" stands
// for a job's id), the methods it takes, and its handler. Every state-changing request has passed
// the front's Host, Origin and body-type checks before it gets here.
const Service::EsclRoute Service::kEsclRoutes[] = {
    {"/ScannerCapabilities", "GET, HEAD", &Service::Capabilities},
    {"/ScannerStatus", "GET, HEAD", &Service::ScannerStatus},
    {"/ScanJobs", "POST", &Service::CreateJob},
    {"/ScanJobs/{job}", "DELETE", &Service::DeleteJob},
    // Not HEAD: it would start a scan only to cancel it.
    {"/ScanJobs/{job}/NextDocument", "GET", &Service::NextDocumentOf},
    {"/ScanJobs/{job}/ScanImageInfo", "GET, HEAD", &Service::ImageInfo},
};

namespace {

// Matches `path` against a route's pattern; the {job} segment into `job`.
bool MatchRoute(std::string_view pattern, std::string_view path, std::string* job) {
    // Compares one segment per round and succeeds when both run out together. "/ScanJobs/ab" fits
    // "/ScanJobs/{job}" with the job "ab"; "/ScanJobs/" fits neither that pattern, as the segment
    // is empty, nor "/ScanJobs", as a slash is left over.
    while (!pattern.empty() || !path.empty()) {
        if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/')
            return false;
        pattern.remove_prefix(1);
        path.remove_prefix(1);
        // Without a further slash find gives npos, and substr then takes the rest, so the last
        // segment needs no case of its own.
        const std::string_view want = pattern.substr(0, pattern.find('/'));
        const std::string_view have = path.substr(0, path.find('/'));
        if (want == "{job}") {
            if (have.empty())
                return false;
            *job = std::string(have);
        } else if (want != have) {
            return false;
        }
        pattern.remove_prefix(want.size());
        path.remove_prefix(have.size());
    }
    return true;
}

// "GET, HEAD" lists GET and HEAD.
bool MethodListed(std::string_view list, std::string_view method) {
    // Compares whole entries and respects case, so "GET" is found in "GET, HEAD" but "HE" or "get"
    // is not.
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == method)
            return true;
        list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
        while (!list.empty() && list.front() == ' ')
            list.remove_prefix(1);
    }
    return false;
}

} // namespace

HttpResponse Service::HandleEscl(Scanner& s, const HttpRequest& request, const std::string& rest) {
    for (const EsclRoute& route : kEsclRoutes) {
        std::string job;
        if (!MatchRoute(route.path, rest, &job))
            continue;
        // The path is matched first, so a known resource with the wrong method is answered 405
        // with its methods, and an unknown path 404.
        if (!MethodListed(route.methods, request.method))
            return NotAllowed(route.methods);
        return (this->*route.handler)(s, EsclCall{request, std::move(job), clock_()});
    }
    return Text(404, "not found");
}

HttpResponse Service::Capabilities(Scanner& s, const EsclCall& call) {
    if (!EnsureIdentified(s, options_.formats, options_.statusWaitMs))
        return Text(503, "the scanner is not available: " + s.error);
    std::lock_guard<std::mutex> lock(s.mutex);
    // A copy, because the two URIs depend on the host this client used and must not end up in the
    // capabilities other clients get.
    ScannerCaps caps = s.caps;
    const std::string base = BaseUrl(call.request);
    caps.adminUri = base + "/";
    caps.iconUri = base + "/icon.png";
    return Xml(CapabilitiesXml(caps));
}

// Combines the service's own knowledge of its jobs with a fresh answer from the worker, and keeps
// to the status wait once the scanner is identified, so a client that polls is not held up by a
// scan or a hung worker.
HttpResponse Service::ScannerStatus(Scanner& s, const EsclCall& call) {
    bool ready = EnsureIdentified(s, options_.formats, options_.statusWaitMs);
    bool busy, pending;
    bool feeder;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ExpireJobs(s, call.now, options_.jobTimeoutSeconds);
        busy = s.active && s.active->streaming;
        pending = s.active != nullptr;
        feeder = s.caps.feeder;
    }
    // What a feeder reports while a page runs or when nothing newer is learned below; a scanner
    // without a feeder keeps None throughout.
    AdfState adf = feeder ? AdfState::Processing : AdfState::None;
    // A pending job holds the scanner as much as a running one: every
    // other client's job is answered 503 meanwhile.
    ScannerState state = !ready            ? ScannerState::Stopped
                         : busy || pending ? ScannerState::Processing
                                           : ScannerState::Idle;
    if (ready && !busy) {
        // Another status query or an identification holds the link for at
        // most the status wait; this query waits as long for the link and
        // the answer together. A scan holds the link for the whole page, and
        // then the answer is Processing.
        using Steady = std::chrono::steady_clock;
        // One deadline for both waits: with 2000 ms, a link that comes free after 500 ms leaves
        // the worker 1500 for its answer.
        const Steady::time_point until =
            Steady::now() + std::chrono::milliseconds(options_.statusWaitMs);
        std::unique_lock<std::mutex> link(s.link, std::defer_lock);
        // Polls every 5 ms instead of blocking on the link, so that it can also notice a scan that
        // has started meanwhile and give up at the deadline.
        while (!link.try_lock()) {
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                busy = s.active && s.active->streaming;
            }
            if (busy || Steady::now() >= until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        StatusMsg st = {};
        // A deadline already passed would give a negative wait, so it is raised to 0.
        const int left = int(std::max<long long>(
            0,
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count()));
        const ScannerDevice::Reply reply =
            link.owns_lock() ? s.device->Status(&st, left) : ScannerDevice::Reply::Silent;
        std::lock_guard<std::mutex> lock(s.mutex);
        if (busy) {
            state = ScannerState::Processing;
        } else if (reply != ScannerDevice::Reply::Given || !st.ok || st.fatal) {
            // A worker that owes its answer cannot take a job now either;
            // the feeder stays as it last said.
            state = ScannerState::Stopped;
            // Silence says nothing about the paper, so the last known feeder state is better than
            // a guess; it is None if the worker has never told one.
            if (feeder && reply == ScannerDevice::Reply::Silent)
                adf = s.lastAdf;
        } else if (feeder) {
            // A jam outranks loaded paper, since the sheets cannot be fed until it is cleared.
            adf = st.feederJam      ? AdfState::Jam
                  : st.feederLoaded ? AdfState::Loaded
                                    : AdfState::Empty;
            s.lastAdf = adf;
        }
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<JobView> views;
    for (const auto& job : s.jobs)
        views.push_back(ViewOf(*job, call.now));
    return Xml(StatusXml(state, adf, views));
}

// Checks the settings and the area first and takes the scanner last, so a request that is refused
// leaves no job behind. The new job holds the scanner from here on, though scanning starts only
// with its first NextDocument.
HttpResponse Service::CreateJob(Scanner& s, const EsclCall& call) {
    if (!EnsureIdentified(s, options_.formats, options_.statusWaitMs))
        return Text(503, "the scanner is not available: " + s.error);
    ScannerCaps caps;
    {
        // A copy, so that parsing and planning run without the lock and do not delay a running
        // stream's updates.
        std::lock_guard<std::mutex> lock(s.mutex);
        caps = s.caps;
    }
    ScanRequest scan;
    SettingsError error;
    if (!ParseScanSettings(call.request.body, caps, &scan, &error))
        return Text(error.status, error.message);
    // The worker plans the same area; planned here too, so that a region
    // the scanner cannot deliver is refused before it holds the scanner.
    const pmdriver::AreaPlan area =
        PlanEsclArea({caps.maxWidth / 3, caps.maxHeight / 3}, scan.resolution,
                     {scan.left, scan.top, scan.width, scan.height});
    if (!area.ok())
        return Text(409, area.reason);
    std::lock_guard<std::mutex> lock(s.mutex);
    // Needed before the test of `active`, or a job its client has abandoned would keep turning
    // others away.
    ExpireJobs(s, call.now, options_.jobTimeoutSeconds);
    if (s.active) {
        HttpResponse busy = Text(503, "the scanner is busy with another job");
        busy.headers.emplace_back("Retry-After", "5");
        return busy;
    }
    auto job = std::make_shared<Job>();
    job->uuid = RandomUuid();
    job->uri = s.base + "/ScanJobs/" + job->uuid;
    // The first scanner's jobs are always given the short /eSCL address, even when they were
    // created under /scanners/ID; both addresses lead to the same job list.
    if (&s == scanners_.front().get())
        job->uri = "/eSCL/ScanJobs/" + job->uuid;
    job->created = job->touched = call.now;
    job->request = scan;
    ScanOrder& o = job->order;
    o.dpi = scan.resolution;
    o.pixelType = PixelTypeFor(scan.mode);
    o.left = scan.left;
    o.top = scan.top;
    o.width = scan.width;
    o.height = scan.height;
    o.feeder = scan.source == Source::Feeder;
    o.format = int32_t(scan.format);
    o.allPages = scan.allPages;
    o.quality = 90;
    o.small = options_.smallFiles ? 1 : 0;
    // The planned size lets ScanImageInfo answer before the first page has begun.
    job->page.width = uint32_t(area.width);
    job->page.height = uint32_t(area.height);
    s.jobs.push_back(job);
    s.active = job;
    HttpResponse r = Text(201, "created");
    r.headers.emplace_back("Location", BaseUrl(call.request) + job->uri);
    return r;
}

// Cancels a job that is still active. An ended one is left as it is and also answered 200, so a
// client may delete after the last page without an error.
HttpResponse Service::DeleteJob(Scanner& s, const EsclCall& call) {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& job : s.jobs) {
        if (job->uuid != call.job)
            continue;
        if (job->Active()) {
            job->cancelRequested = true;
            // A running scan is only told to stop: the stream owns the link and settles the job
            // itself in Close. Without a stream nobody else would, so the job is ended and the
            // scanner freed right here.
            if (job->streaming) {
                s.device->Abort(s.serial);
            } else {
                job->state = JobState::Canceled;
                job->reason = "JobCanceledByUser";
                job->ended = call.now;
                if (s.active == job)
                    s.active.reset();
            }
        }
        return Text(200, "deleted");
    }
    return Text(404, "no such job");
}

HttpResponse Service::ImageInfo(Scanner& s, const EsclCall& call) {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& job : s.jobs) {
        if (job->uuid != call.job)
            continue;
        // The row length follows from the pixel type and the page's width, so the client learns
        // the size of the image from the planned or, once a page has begun, the reported
        // dimensions.
        pmtool::RowFormat row = {};
        pmtool::RowFormatFor(job->order.pixelType, false, &row);
        return Xml(ImageInfoXml(ViewOf(*job, call.now), job->page.width, job->page.height,
                                uint32_t(pmtool::RowBytes(row, job->page.width))));
    }
    return Text(404, "no such job");
}

HttpResponse Service::NextDocumentOf(Scanner& s, const EsclCall& call) {
    return NextDocument(s, call.job);
}

// Starts the scan of one document and answers once the worker's first message is in. On success
// the response carries the stream, which keeps the scanner's link until it is closed; otherwise
// the job's new state and the HTTP status follow from the worker's reason.
HttpResponse Service::NextDocument(Scanner& s, const std::string& jobId) {
    std::shared_ptr<Job> job;
    uint32_t serial;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ExpireJobs(s, clock_(), options_.jobTimeoutSeconds);
        for (auto& j : s.jobs)
            if (j->uuid == jobId)
                job = j;
        if (!job)
            return Text(404, "no such job");
        // Also how a feeder job ends for the client: after the last page it gets 404 and stops
        // asking.
        if (!job->Active())
            return Text(404, "the job has no further document");
        if (job->streaming) {
            HttpResponse busy = Text(503, "the job is sending a document");
            busy.headers.emplace_back("Retry-After", "5");
            return busy;
        }
        // Claims the job before the mutex is released, so that a second request for it is refused
        // above instead of queueing for the link.
        job->streaming = true;
        job->state = JobState::Processing;
        job->touched = clock_();
        serial = ++s.serial;
        job->order.quality = 90;
    }
    // Waits outside the mutex, since whoever holds the link, a status query or an earlier stream,
    // needs the mutex to finish.
    std::unique_lock<std::mutex> link(s.link);
    ScanOrder order = job->order;
    auto stream = std::make_shared<ScanStream>(s, job, std::move(link), serial, clock_,
                                               options_.workerSilenceMs);
    DoneMsg done = {};
    if (!s.device->StartScan(order)) {
        done = {DoneResult::Failed, 0, "the scanner's worker is gone"};
    } else if (stream->Begin(&done)) {
        HttpResponse r;
        r.contentType = MimeType(job->request.format);
        r.stream = stream;
        r.headers.emplace_back("Cache-Control", "no-store");
        r.headers.emplace_back("Content-Disposition", std::string("attachment; filename=\"scan.") +
                                                          FileExtension(job->request.format) +
                                                          "\"");
        return r;
    }
    // Nothing was sent: the job ends (or waits, when the scanner warms up).
    {
        // The state must be settled before Close runs, which frees the scanner's active slot only
        // for a job that has ended. After NotReady the job therefore keeps its place and the
        // client can ask again.
        std::lock_guard<std::mutex> lock(s.mutex);
        job->lastError = done.error;
        if (done.result == DoneResult::NotReady) {
            job->state = JobState::Pending;
        } else {
            // An empty feeder ends a job that scanned pages; one that got
            // none did not succeed.
            const bool completed =
                done.result == DoneResult::NoDocument && job->imagesCompleted > 0;
            job->state = completed                              ? JobState::Completed
                         : done.result == DoneResult::Cancelled ? JobState::Canceled
                                                                : JobState::Aborted;
            job->reason = completed                              ? "JobCompletedSuccessfully"
                          : done.result == DoneResult::Cancelled ? "JobCanceledByUser"
                                                                 : "AbortedBySystem";
        }
    }
    // Called here and not left to the destructor, so that the link is free and the job no longer
    // counts as streaming by the time the client reads the answer.
    stream->Close();
    switch (done.result) {
    case DoneResult::NoDocument:
    case DoneResult::Cancelled:
        return Text(404, done.error);
    case DoneResult::NotReady: {
        HttpResponse r = Text(503, done.error);
        r.headers.emplace_back("Retry-After", "5");
        return r;
    }
    case DoneResult::Refused:
        return Text(409, done.error);
    default:
        return Text(500, done.error);
    }
}

} // namespace pmserver
