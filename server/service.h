// The server's requests and answers, apart from the HTTP library: routing,
// the eSCL job model (one job per scanner), the web page's JSON, and the
// document streams. The HTTP front (http.cpp) only moves bytes; the fuzz
// target drives Handle() directly with a scripted scanner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel.h"
#include "destination.h"
#include "escl.h"
#include "ocr/ocr_pool.h"

namespace pmserver {

// The far side of one scanner: its worker process, or a script in tests.
class ScannerDevice {
public:
    // How a question to the far side ended.
    enum class Reply {
        Given,  // answered within the wait
        Silent, // not answered yet: still owed, and taken up by the next exchange
        Failed, // gone, broke its protocol or its silence limit (then replaced)
    };
    virtual ~ScannerDevice() = default;
    // Each waits at most `waitMs` for the answer.
    virtual Reply Identify(IdentityMsg* identity, int waitMs) = 0;
    virtual Reply Status(StatusMsg* status, int waitMs) = 0;
    // Waits for an answer still owed (up to the silence limit) first.
    virtual bool StartScan(const ScanOrder& order) = 0;
    // The next message of the running scan; false when the worker is gone
    // or silent for `timeoutMs`.
    virtual bool Next(MsgType* type, std::vector<uint8_t>* payload, int timeoutMs) = 0;
    // May be called from any thread while another reads the scan.
    virtual void Abort(uint32_t serial) = 0;
    // The far side broke its silence limit or its protocol: whatever it
    // does later is not trusted, so it is ended and replaced before the
    // next exchange.
    virtual void Reset() = 0;
};

// A worker process behind a Channel. A question it has not answered within
// its wait stays owed: the next exchange takes the late answer first, and a
// worker that owes one for `silenceMs` is ended and replaced.
class WorkerDevice : public ScannerDevice {
public:
    // `silenceMs`: the longest the worker may owe an answer or a scan's next message.
    WorkerDevice(Spawner& spawner, std::string uri, int silenceMs)
        : spawner_(spawner), uri_(std::move(uri)), silenceMs_(silenceMs) {}
    ~WorkerDevice() override;
    // Starts the worker; false (errno set) when it cannot.
    bool Start();
    Reply Identify(IdentityMsg* identity, int waitMs) override;
    Reply Status(StatusMsg* status, int waitMs) override;
    bool StartScan(const ScanOrder& order) override;
    bool Next(MsgType* type, std::vector<uint8_t>* payload, int timeoutMs) override;
    void Abort(uint32_t serial) override;
    void Reset() override;

private:
    using Steady = std::chrono::steady_clock;
    template <typename T> Reply Exchange(MsgType ask, MsgType answer, T* reply, int waitMs);
    // Takes what the worker owes until `deadline`; a late answer of the
    // kind `want` into `late`. False while it is still owed then.
    bool Settle(Steady::time_point deadline, MsgType want,
                std::optional<std::vector<uint8_t>>* late);
    // A worker that has died (a crash, a kill) is replaced by a new one
    // before the next exchange; false when none can be started.
    bool Alive();
    bool Closed() const; // the worker's end of the socket is gone
    void Stop();
    Spawner& spawner_;
    std::string uri_;
    int silenceMs_;
    std::mutex mutex_; // channel_ and pid_, replaced with the worker
    Channel channel_;
    pid_t pid_ = -1;
    // The answer the worker owes (Identity or StatusReply; 0: none), since
    // when, and whether its silence was logged. Only the holder of the
    // scanner's link asks, so these follow the link; Stop clears them.
    MsgType owed_ = MsgType(0);
    Steady::time_point owedSince_;
    bool silenceLogged_ = false;
};

struct HttpRequest {
    std::string method;
    std::string path; // without the query
    std::string query;
    std::string host;   // the Host header, for absolute Location URIs
    std::string cookie; // the Cookie header (the tray's token)
    std::string body;
    bool tls = false; // came in over TLS: the URLs written are https
};

// A document produced while it is sent. Read returns bytes (>0), 0 at the
// end, -1 when the scan failed (the connection is then cut, so a client
// never takes a truncated document for a whole one). Close is called once,
// at the end or when the client went away.
class DocumentStream {
public:
    virtual ~DocumentStream() = default;
    virtual long Read(char* buffer, std::size_t size) = 0;
    virtual void Close() = 0;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<DocumentStream> stream;
};

struct ServiceOptions {
    int jobTimeoutSeconds = 60;   // a job nobody fetches from is dropped then
    int workerSilenceMs = 120000; // a scanner that sends nothing for this long failed
    // The longest a status query (or a later identification) waits for the
    // worker; then it answers from what it knew, and the worker owes the answer.
    int statusWaitMs = 2000;
    std::vector<DocFormat> formats = {DocFormat::Jpeg, DocFormat::Pdf, DocFormat::Png};
    bool smallFiles = false;    // PNG and Flate at zlib's default level instead of fast
    std::string cacheDirectory; // the tray's pages; empty: in memory
    // Where the tray's Send puts a document (the administrator's file);
    // null: the page offers none.
    std::shared_ptr<const pmdest::DestinationsFile> destinations;
    // The waits between a transfer's tries; empty: real, cancellable ones.
    std::function<bool(int seconds)> sendSleep;
    // Reads the tray's pages as they come in, on one pool of `ocrThreads`,
    // for its searchable PDF; empty: the page offers none.
    pmtool::RecogniserFactory recognisers;
    int ocrThreads = 1;
};

struct ScannerConfig {
    std::string id;  // [a-z0-9-]
    std::string uri; // the device it stands for
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Tray;

class Service {
public:
    Service(ServiceOptions options, Clock clock = nullptr);
    ~Service();
    // Identifies the scanner through `device` (which the service keeps).
    void AddScanner(const ScannerConfig& config, std::unique_ptr<ScannerDevice> device);
    HttpResponse Handle(const HttpRequest& request);
    std::size_t scanner_count() const;
    // For the DNS-SD announcement: name, resource path, uuid, feeder.
    struct Announcement {
        std::string name, resourcePath, uuid;
        bool feeder;
        std::vector<DocFormat> formats;
    };
    std::vector<Announcement> Announcements() const;
    struct Scanner;

private:
    struct EsclCall;
    using EsclHandler = HttpResponse (Service::*)(Scanner&, const EsclCall&);
    struct EsclRoute {
        const char* path;
        const char* methods; // "GET, HEAD"
        EsclHandler handler;
    };
    static const EsclRoute kEsclRoutes[];
    HttpResponse HandleEscl(Scanner& scanner, const HttpRequest& request, const std::string& rest);
    HttpResponse Capabilities(Scanner& scanner, const EsclCall& call);
    HttpResponse ScannerStatus(Scanner& scanner, const EsclCall& call);
    HttpResponse CreateJob(Scanner& scanner, const EsclCall& call);
    HttpResponse DeleteJob(Scanner& scanner, const EsclCall& call);
    HttpResponse ImageInfo(Scanner& scanner, const EsclCall& call);
    HttpResponse NextDocumentOf(Scanner& scanner, const EsclCall& call);
    HttpResponse HandleApi(const HttpRequest& request);
    HttpResponse NextDocument(Scanner& scanner, const std::string& jobId);
    std::string BaseUrl(const HttpRequest& request) const;

    ServiceOptions options_;
    Clock clock_;
    std::vector<std::unique_ptr<Scanner>> scanners_;
    std::unique_ptr<Tray> tray_; // last: its scans end before the scanners go
};

// Bounded request bodies: a larger one is answered 413 before it is read.
inline constexpr std::size_t kMaxBodyBytes = kMaxSettingsBytes;

} // namespace pmserver
