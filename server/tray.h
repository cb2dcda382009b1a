// The web page's tray: the pages of a document being scanned, kept on the
// server between reloads, one tray per browser. A browser finds its tray by a
// random token in a SameSite=Strict cookie; without the token a client sees
// an empty tray of its own, never another's. A tray scan runs as an eSCL job
// through the service's own routes, one JPEG per page, and the pages are kept
// in the cache directory (or in memory without one) within the limits below.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "destination.h"
#include "ocr/ocr_pool.h"
#include "service.h"

namespace pmserver {

struct TrayLimits {
    std::size_t pages = 100;                // per tray
    std::size_t trayBytes = 100u << 20;     // per tray
    std::size_t trays = 8;                  // browsers at a time
    std::size_t allBytes = 400u << 20;      // all trays together
    std::chrono::seconds idle{2 * 60 * 60}; // a tray untouched this long is dropped
};

struct PageWords;

class Tray {
public:
    // `service` answers the tray's eSCL requests; `cacheDirectory` empty:
    // pages stay in memory.
    // `destinations`: where Send may put the tray's PDF, plain or searchable
    // (none when null).
    // `recognisers`: read each page as it comes in, on one pool of
    // `ocrThreads` for every tray, for the searchable PDF (none when null).
    Tray(Service* service, std::string cacheDirectory, Clock clock, TrayLimits limits = {},
         std::shared_ptr<const pmdest::DestinationsFile> destinations = nullptr,
         std::function<bool(int)> sendSleep = nullptr,
         pmtool::RecogniserFactory recognisers = nullptr, int ocrThreads = 1);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    // Everything under /api/tray.
    HttpResponse Handle(const HttpRequest& request);
    // Waits until every running scan has ended.
    void Settle();

    struct Box;
    struct Page;
    class Recognition;

private:
    std::shared_ptr<Box> Find(const HttpRequest& request);
    std::shared_ptr<Box> Create(std::string* cookie);
    void Expire();
    void RunScan(std::shared_ptr<Box> box, struct TrayScan scan);
    void RunSend(std::shared_ptr<Box> box, std::vector<Page> pages, std::string name,
                 bool searchable);
    std::string BuildPdf(const std::vector<Page>& pages, bool searchable = false) const;
    bool AddPage(Box& box, std::string jpeg, int dpi, uint64_t replace,
                 std::shared_ptr<PageWords> words, std::string* error);
    std::shared_ptr<const std::string> ReadPage(const Page& page) const;
    void DropPage(const Page& page);
    std::string StateJson(const Box* box) const;
    std::size_t AllBytes() const;

    Service* service_;
    std::string cacheDirectory_;
    Clock clock_;
    TrayLimits limits_;
    std::shared_ptr<const pmdest::DestinationsFile> destinations_;
    std::function<bool(int)> sendSleep_;
    std::unique_ptr<Recognition> ocr_; // null: no searchable PDF
    mutable std::mutex mutex_;         // everything below and every Box
    std::vector<std::shared_ptr<Box>> boxes_;
    uint64_t fileSerial_ = 0;
    bool stopping_ = false;
};

} // namespace pmserver
