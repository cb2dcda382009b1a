// libFuzzer target: a sequence of requests through the whole service with a
// scripted scanner. The input is requests separated by a line "--": each is
// "METHOD PATH" on its first line and the body after it; "{job}" in a path
// stands for the last job the service created. Every answer must be a
// well-formed response (a status the server means, XML that parses), every
// document stream must end, and no job may outlive the input.
#include <pugixml.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "service.h"

using namespace pmserver;

namespace {

// Answers like a worker whose scanner always scans a small page.
class ScriptedScanner : public ScannerDevice {
public:
    bool Identify(IdentityMsg* identity) override {
        *identity = {};
        identity->ok = 1;
        identity->maxWidth = 850;
        identity->maxHeight = 1169;
        identity->resolutionCount = 3;
        identity->resolutions[0] = 75;
        identity->resolutions[1] = 150;
        identity->resolutions[2] = 300;
        identity->optionUnit = OptionUnit::Feeder;
        return true;
    }
    bool Status(StatusMsg* status) override {
        *status = {};
        status->ok = 1;
        status->feederLoaded = pages_ > 0;
        return true;
    }
    bool StartScan(const ScanOrder& order) override {
        queue_.clear();
        if (order.feeder && pages_ == 0) {
            Done(DoneResult::NoDocument);
            return true;
        }
        int pages = order.feeder && order.allPages ? pages_ : 1;
        for (int p = 0; p < pages; ++p) {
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
    bool Next(MsgType* type, std::vector<uint8_t>* payload, int) override {
        if (queue_.empty())
            return false;
        *type = queue_.front().first;
        *payload = queue_.front().second;
        queue_.pop_front();
        return true;
    }
    void Abort(uint32_t) override {
        queue_.clear();
        Done(DoneResult::Cancelled);
    }
    void Reset() override { queue_.clear(); }

private:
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
    int pages_ = 3;
};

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
        while ((n = r.stream->Read(buffer, sizeof buffer)) > 0)
            if (++rounds > 1000)
                std::abort();
        r.stream->Close();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024)
        return 0;
    Service service(ServiceOptions{});
    service.AddScanner({"flatbed", "sim:flatbed"}, std::make_unique<ScriptedScanner>());
    service.AddScanner({"feeder", "sim:feeder"}, std::make_unique<ScriptedScanner>());
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string lastJob = "/eSCL/ScanJobs/none";
    std::size_t start = 0;
    while (start <= input.size()) {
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
        request.host = "127.0.0.1:8090";
        request.body = newline == std::string::npos ? "" : part.substr(newline + 1);
        HttpResponse response = service.Handle(request);
        Check(response);
        for (const auto& [name, value] : response.headers)
            if (name == "Location")
                lastJob = value.substr(std::strlen("http://127.0.0.1:8090"));
        if (end == std::string::npos)
            break;
        start = end + 4;
    }
    return 0;
}
