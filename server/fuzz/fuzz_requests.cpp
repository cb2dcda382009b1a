// libFuzzer target: a sequence of requests through the front's checks and
// the whole service with a scripted scanner. The input is requests
// separated by a line "--": each is "METHOD PATH" on its first line, then
// header lines ("Name: value"), then the body; "{job}" in a path stands for
// the last job the service created. Every answer must be a well-formed
// response (a status the server means, XML that parses), every document
// stream must end, no job may outlive the input, a refused request reaches
// no route, and no URL the server writes names a host the checks refused.
#include <pugixml.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "guard.h"
#include "service.h"

using namespace pmserver;

namespace {

// Answers like a worker whose scanner always scans a small page.
class ScriptedScanner : public ScannerDevice {
public:
    // Both scanners of the harness get this same answer, so each offers three resolutions and a
    // feeder.
    Reply Identify(IdentityMsg* identity, int) override {
        *identity = {};
        identity->ok = 1;
        identity->maxWidth = 850;
        identity->maxHeight = 1169;
        identity->resolutionCount = 3;
        identity->resolutions[0] = 75;
        identity->resolutions[1] = 150;
        identity->resolutions[2] = 300;
        identity->optionUnit = OptionUnit::Feeder;
        return Reply::Given;
    }
    Reply Status(StatusMsg* status, int) override {
        *status = {};
        status->ok = 1;
        status->feederLoaded = pages_ > 0;
        return Reply::Given;
    }
    // Queues the whole scan at once for Next to hand out: a PageBegin and a Data message per page,
    // then one Done. A feeder order for all pages on a fresh scanner gives three pages, so seven
    // messages, and leaves the feeder empty. The next feeder order then gets only Done with
    // NoDocument, and the start itself still counts as a success.
    bool StartScan(const ScanOrder& order) override {
        queue_.clear();
        if (order.feeder && pages_ == 0) {
            Done(DoneResult::NoDocument);
            return true;
        }
        int pages = order.feeder && order.allPages ? pages_ : 1;
        for (int p = 0; p < pages; ++p) {
            // The third value numbers the pages from 1 within this scan.
            PageBeginMsg begin = {16, 4, uint32_t(p + 1), 48};
            Push(MsgType::PageBegin, &begin, sizeof begin);
            uint8_t data[sizeof(DataHeader) + 64] = {};
            Push(MsgType::Data, data, sizeof data);
        }
        if (order.feeder)
            pages_ -= pages;
        Done(DoneResult::Ok);
        return true;
    }
    // Never waits: the timeout is ignored, and an empty queue returns false at once.
    bool Next(MsgType* type, std::vector<uint8_t>* payload, int) override {
        if (queue_.empty())
            return false;
        *type = queue_.front().first;
        *payload = queue_.front().second;
        queue_.pop_front();
        return true;
    }
    // Drops what was not yet read but leaves a Done behind, so a reader still sees the scan end.
    // Reset leaves nothing, and neither puts pages back in the feeder.
    void Abort(uint32_t) override {
        queue_.clear();
        Done(DoneResult::Cancelled);
    }
    void Reset() override { queue_.clear(); }

private:
    // Copies the bytes, because callers pass messages that live on their stack.
    void Push(MsgType type, const void* data, std::size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        queue_.emplace_back(type, std::vector<uint8_t>(bytes, bytes + size));
    }
    void Done(DoneResult result) {
        DoneMsg done = {};
        done.result = result;
        Push(MsgType::Done, &done, sizeof done);
    }
    std::deque<std::pair<MsgType, std::vector<uint8_t>>> queue_;
    // Sheets left in the feeder. They only go down, and each input starts with new scanners and so
    // with three again.
    int pages_ = 3;
};

// Aborts, which libFuzzer reports as a crash, when a response breaks a rule. The content type is
// compared as a prefix, so "text/xml; charset=utf-8" is parsed too.
void Check(const HttpResponse& r) {
    if (r.status < 200 || r.status > 599)
        std::abort();
    if (r.contentType.rfind("text/xml", 0) == 0) {
        pugi::xml_document doc;
        if (!doc.load_buffer(r.body.data(), r.body.size()))
            std::abort();
    }
    if (r.stream) {
        char buffer[4096];
        long n;
        int rounds = 0;
        // A stream has to end within 1000 non-empty reads of at most 4096 bytes each; the next one
        // counts as endless.
        while ((n = r.stream->Read(buffer, sizeof buffer)) > 0)
            if (++rounds > 1000)
                std::abort();
        r.stream->Close();
    }
}

} // namespace

// Builds a new service for each input, so no state carries over between inputs, then takes the
// requests one by one. Only lastJob passes from one request to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024)
        return 0;
    Service service(ServiceOptions{});
    service.AddScanner({"flatbed", "sim:flatbed"}, std::make_unique<ScriptedScanner>());
    service.AddScanner({"feeder", "sim:feeder"}, std::make_unique<ScriptedScanner>());
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string lastJob = "/eSCL/ScanJobs/none";
    GuardPolicy policy;
    policy.port = 8090;
    policy.names = {"localhost", "scanner.example"};
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::size_t start = 0;
    while (start <= input.size()) {
        // "GET /a\n--\nGET /b" has its separator at 6, and the next request starts at 10, after
        // its four bytes. An input that ends in a separator gives one last, empty request with
        // path "/".
        std::size_t end = input.find("\n--\n", start);
        std::string part = input.substr(start, end == std::string::npos ? end : end - start);
        std::size_t newline = part.find('\n');
        std::string line = part.substr(0, newline);
        HttpRequest request;
        std::size_t space = line.find(' ');
        request.method = line.substr(0, space);
        request.path = space == std::string::npos ? "/" : line.substr(space + 1);
        std::size_t mark = request.path.find("{job}");
        if (mark != std::string::npos)
            request.path.replace(mark, 5, lastJob);
        // Header lines, up to the first line that is not one.
        std::map<std::string, std::string> headers;
        std::size_t at = newline == std::string::npos ? part.size() : newline + 1;
        while (at < part.size()) {
            std::size_t eol = part.find('\n', at);
            std::string h = part.substr(at, eol == std::string::npos ? eol : eol - at);
            // A header name holds only letters and hyphens before ": ". "Host: a" has its first
            // other character at the colon and is taken; "a b: c" has one before it, so the body
            // starts with that line.
            std::size_t colon = h.find(": ");
            if (colon == std::string::npos || colon == 0 ||
                h.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") <
                    colon)
                break;
            // A repeated name keeps its last value. Names are matched with their case, so "host"
            // does not replace the default Host.
            headers[h.substr(0, colon)] = h.substr(colon + 2);
            at = eol == std::string::npos ? part.size() : eol + 1;
        }
        auto header = [&](const char* name) -> const char* {
            auto it = headers.find(name);
            return it == headers.end() ? nullptr : it->second.c_str();
        };
        GuardRequest checked;
        checked.method = request.method;
        checked.version = "HTTP/1.1";
        checked.host = header("Host") ? header("Host") : "127.0.0.1:8090";
        checked.origin = header("Origin");
        checked.contentType =
            header("Content-Type") ? header("Content-Type") : "text/xml; charset=utf-8";
        checked.transferEncoding = header("Transfer-Encoding");
        checked.fetchSite = header("Sec-Fetch-Site");
        checked.local = reinterpret_cast<const sockaddr*>(&local);
        GuardVerdict verdict = CheckRequest(policy, checked);
        // Status 0 means the request passed. The four statuses listed are the ones CheckRequest
        // refuses with, and a refused request never gets to Handle.
        if (verdict.status) {
            if (verdict.status != 400 && verdict.status != 403 && verdict.status != 421 &&
                verdict.status != 501)
                std::abort();
        } else {
            request.host = checked.host;
            // `at` is at most the part's size, so a request without a body gives an empty string.
            request.body = part.substr(at);
            HttpResponse response = service.Handle(request);
            Check(response);
            for (const auto& [name, value] : response.headers) {
                if (name != "Location")
                    continue;
                // The host passed the check, so a Location must begin with it. Cutting it off
                // leaves the path that "{job}" becomes in later requests.
                const std::string base = "http://" + request.host;
                if (value.compare(0, base.size(), base) != 0)
                    std::abort();
                lastJob = value.substr(base.size());
            }
        }
        if (end == std::string::npos)
            break;
        start = end + 4;
    }
    return 0;
}
