// The tray against a scripted feeder: its bounds, its expiry, one tray per
// cookie, and the PDF and ZIP it makes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <jpeglib.h>
#include <nlohmann/json.hpp>
#include <string>

#include "service.h"
#include "tray.h"

using namespace pmserver;

namespace {

// A small grey JPEG whose first sample is `level`, so pages tell apart.
std::string TinyJpeg(uint8_t level) {
    // Runs libjpeg's compress cycle into memory: error manager, create, destination, parameters,
    // start, rows, finish. The error manager has to be in place before jpeg_create_compress, which
    // may already report through it.
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // A null buffer with size 0 makes jpeg_mem_dest allocate one itself and grow it as needed. The
    // final pointer and size are there only after jpeg_finish_compress, so the copy into the
    // string waits until then, and the buffer is released with free, not delete.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = 16;
    info.image_height = 8;
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
    // The defaults depend on the input colour space, so this call comes after in_color_space is
    // set.
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    // All 8 lines repeat this one flat row. Lossy coding therefore hardly moves the samples, and
    // LevelReaders can tell the level from the first one.
    std::vector<uint8_t> row(16, level);
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string jpeg(reinterpret_cast<char*>(out), size);
    free(out);
    return jpeg;
}

// A feeder that holds `pages` sheets and sends each as a JPEG document.
class Feeder : public ScannerDevice {
public:
    // `pages` is the number of sheets still to send, and it sets their grey levels too, see
    // StartScan.
    explicit Feeder(int pages) : pages_(pages) {}
    Reply Identify(IdentityMsg* identity, int) override {
        *identity = {};
        identity->ok = 1;
        identity->maxWidth = 850;
        identity->maxHeight = 1100;
        identity->resolutionCount = 1;
        identity->resolutions[0] = 75;
        identity->optionUnit = OptionUnit::Feeder;
        return Reply::Given;
    }
    Reply Status(StatusMsg* status, int) override {
        *status = {};
        status->ok = 1;
        status->feederLoaded = pages_ > 0;
        return Reply::Given;
    }
    // Queues the whole answer for one sheet at once; Next then hands it out message by message. An
    // empty feeder still starts successfully, and its only message is a Done with NoDocument.
    bool StartScan(const ScanOrder&) override {
        // Messages of an earlier scan that nobody fetched must not run into this one.
        queue_.clear();
        if (pages_ == 0)
            return Done(DoneResult::NoDocument);
        // The 16 and 8 repeat the size of the image TinyJpeg makes; change them together. The
        // struct goes out as its raw bytes.
        PageBeginMsg begin = {16, 8, 1, 16};
        Push(MsgType::PageBegin, std::string(reinterpret_cast<char*>(&begin), sizeof begin));
        // The level comes from the count before it drops, so three sheets arrive as 60, 40 and 20.
        // Twelve sheets (240) is the most that fits a uint8_t; a thirteenth would give 260 and
        // wrap to 4. Space for a DataHeader, all zero, precedes the JPEG.
        Push(MsgType::Data, std::string(sizeof(DataHeader), '\0') + TinyJpeg(uint8_t(pages_ * 20)));
        --pages_;
        return Done(DoneResult::Ok);
    }
    // Never waits: an empty queue returns false at once and leaves both outputs as they were.
    bool Next(MsgType* type, std::vector<uint8_t>* payload, int) override {
        if (queue_.empty())
            return false;
        *type = queue_.front().first;
        // The payload is copied before pop_front destroys the message it comes from.
        payload->assign(queue_.front().second.begin(), queue_.front().second.end());
        queue_.pop_front();
        return true;
    }
    void Abort(uint32_t) override {}
    void Reset() override {}

private:
    void Push(MsgType type, std::string bytes) { queue_.emplace_back(type, std::move(bytes)); }
    // Returns true in every case, so that StartScan can end with it.
    bool Done(DoneResult result) {
        DoneMsg done = {};
        done.result = result;
        Push(MsgType::Done, std::string(reinterpret_cast<char*>(&done), sizeof done));
        return true;
    }
    std::deque<std::pair<MsgType, std::string>> queue_;
    // Sheets left in the feeder; a started scan takes one, and nothing refills it.
    int pages_;
};

// A service with one scripted feeder and a tray on top, driven by calls instead of a network. Both
// read the time from `now` through lambdas that hold `this`, so a Bench must stay where it was
// built. Member order matters: the tray gets a pointer to the service, so the service is built
// before it and destroyed after it.
struct Bench {
    explicit Bench(int pages, TrayLimits limits = {}, std::string cache = "",
                   std::shared_ptr<const pmdest::DestinationsFile> destinations = nullptr,
                   pmtool::RecogniserFactory recognisers = nullptr)
        : service({}, [this] { return now; }),
          tray(
              &service, cache, [this] { return now; }, limits, destinations,
              [](int) { return true; }, std::move(recognisers), 2) {
        service.AddScanner({"feeder", "test:feeder"}, std::make_unique<Feeder>(pages));
    }
    // Hands one request straight to the tray. The query is split off as a server would do it:
    // "/api/tray/document.pdf?ocr=1" becomes the path "/api/tray/document.pdf" and the query
    // "ocr=1".
    HttpResponse Ask(const std::string& method, const std::string& path,
                     const std::string& cookie = "", const std::string& body = "") {
        HttpRequest r;
        r.method = method;
        r.path = path.substr(0, path.find('?'));
        // Without the test for npos, npos + 1 would wrap to 0 and the whole path would end up as
        // the query.
        r.query = path.find('?') == std::string::npos ? "" : path.substr(path.find('?') + 1);
        r.cookie = cookie;
        r.body = body;
        r.host = "127.0.0.1";
        return tray.Handle(r);
    }
    // A feeder batch to its end; the cookie of the tray it went into.
    std::string Scan(const std::string& cookie = "") {
        HttpResponse r = Ask("POST", "/api/tray/scan", cookie,
                             R"({"scanner":"feeder","source":"Feeder","resolution":75,)"
                             R"("area":{"x":0,"y":0,"w":300,"h":300}})");
        // The scan is answered with 202 before its pages are in. Callers look at the pages right
        // after Scan, so the batch has to settle here.
        tray.Settle();
        // A Set-Cookie header means a new tray. Cutting at the first ';' drops the attributes and
        // leaves the pair a browser would send back.
        for (const auto& [name, value] : r.headers)
            if (name == "Set-Cookie")
                return value.substr(0, value.find(';'));
        // With no new cookie, a 202 means the batch went into the caller's own tray. Anything else
        // gives "", which the tests read as a refusal.
        return r.status == 202 ? cookie : "";
    }
    // A body that is not JSON makes parse throw, which fails the test.
    nlohmann::json State(const std::string& cookie) {
        return nlohmann::json::parse(Ask("GET", "/api/tray", cookie).body);
    }
    // Stands still unless a test moves it, so idle times are exact and nothing has to sleep.
    // Declared first, it has its value before the service or the tray can ask for it.
    std::chrono::steady_clock::time_point now{};
    Service service;
    Tray tray;
};

// Counts the entries whose names begin with "tray-". rfind with position 0 can match at the start
// only, so "." and ".." and other files add nothing.
int Files(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
        n += std::string(e->d_name).rfind("tray-", 0) == 0;
    closedir(d);
    return n;
}

// A file that cannot be opened gives "", the same as an empty one, so callers check for emptiness
// before they compare.
std::string ReadAll(const std::string& path) {
    std::string out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[4096];
    // PDF data may hold zero bytes, hence the append by count and not as a C string.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// A fresh directory with a cache for the tray and the folder destination
// "office" (out/), whose files are named doc-1.pdf, doc-2.pdf, ...; and
// "gone", a folder that does not exist.
struct SendFolders {
    // Each early return leaves `destinations` null, and the tests assert on it before they go on.
    SendFolders() {
        // mkdtemp writes the real name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char base[] = "/tmp/pmscan-send-XXXXXX";
        if (!mkdtemp(base))
            return;
        // Set only once the directory exists: the destructor deletes whatever `dir` names, and
        // nothing while it is empty.
        dir = base;
        out = dir + "/out";
        cache = dir + "/cache";
        mkdir(out.c_str(), 0700);
        mkdir(cache.c_str(), 0700);
        auto file = std::make_shared<pmdest::DestinationsFile>();
        pmdest::NamedDestination office, gone;
        office.name = "office";
        gone.name = "gone";
        std::string why;
        // Parsing does not need the folder to exist. "gone" is parsed like "office" but never
        // created, so a send to it is accepted and fails later, in the transfer.
        if (!pmdest::ParseDestination("file://" + out + "/", &office.destination, &why) ||
            !pmdest::ParseDestination("file://" + dir + "/gone/", &gone.destination, &why))
            return;
        // SendPutsTheTraysPdfOnANamedDestination expects the names in this order.
        file->destinations = {office, gone};
        file->pattern = "doc-{n}.{ext}";
        destinations = file;
    }
    ~SendFolders() {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    std::string dir, out, cache;
    std::shared_ptr<const pmdest::DestinationsFile> destinations; // null: not made
};

} // namespace

// Three sheets exceed each of the bounds. The pages that fitted stay in the tray, and the scan's
// error says that it is full.
TEST(Tray, BoundsInPagesAndBytes) {
    struct Case {
        const char* what;
        TrayLimits limits;
        int kept;
    };
    TrayLimits pages;
    pages.pages = 2;
    TrayLimits bytes;
    // The ten spare bytes let the first sheet (level 60, the same bytes as here) in and leave far
    // too little for a second JPEG.
    bytes.trayBytes = TinyJpeg(60).size() + 10; // one page
    TrayLimits all;
    // Only the bound over all trays is lowered here; trayBytes keeps its default, so the third
    // case cannot pass through the per-tray bound.
    all.allBytes = bytes.trayBytes;
    for (const Case& c : {Case{"pages", pages, 2}, Case{"bytes", bytes, 1}, Case{"all", all, 1}}) {
        Bench bench(3, c.limits);
        const std::string cookie = bench.Scan();
        const nlohmann::json state = bench.State(cookie);
        EXPECT_EQ(state["pages"].size(), std::size_t(c.kept)) << c.what;
        EXPECT_NE(state["scan"]["error"].get<std::string>().find("full"), std::string::npos)
            << c.what;
    }
}

TEST(Tray, EachCookieItsOwnTrayAndNoMoreTraysThanTheBound) {
    TrayLimits limits;
    limits.trays = 1;
    Bench bench(4, limits);
    const std::string first = bench.Scan();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(bench.State(first)["pages"].size(), 4u);
    // A second browser while the only tray holds pages: refused, and the
    // first tray is untouched.
    EXPECT_EQ(bench
                  .Ask("POST", "/api/tray/scan", "",
                       R"({"scanner":"feeder","resolution":75,"area":{"x":0,"y":0,"w":99,"h":99}})")
                  .status,
              503);
    EXPECT_EQ(bench.State(first)["pages"].size(), 4u);
    EXPECT_TRUE(bench.State("")["pages"].empty());
    // An emptied tray gives its room to a new one.
    EXPECT_EQ(bench.Ask("DELETE", "/api/tray", first).status, 200);
    // The first scan used up the feeder's four sheets, so this one brings no page. The cookie
    // alone shows that a new tray was granted.
    const std::string second = bench.Scan();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first);
    // The old cookie must not lead to the new tray.
    EXPECT_TRUE(bench.State(first)["pages"].empty());
}

TEST(Tray, DroppedAfterItsIdleTimeWithItsFiles) {
    char dir[] = "/tmp/pmscan-tray-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // A page of an earlier run is gone at start.
    std::FILE* stale = std::fopen((std::string(dir) + "/tray-7.jpg").c_str(), "w");
    std::fclose(stale);
    {
        // The inner block ends the Bench before rmdir, which removes a directory only when it is
        // empty.
        Bench bench(2, {}, dir);
        EXPECT_EQ(Files(dir), 0);
        const std::string cookie = bench.Scan();
        EXPECT_EQ(Files(dir), 2);
        // Asking for the state counts as use and restarts the idle time. The next step is then 2 h
        // less 1 s after that use, although nearly 3 h after the scan, and the tray is still
        // there. The last step is 2 h and 1 s after the latest use and finds it dropped.
        bench.now += std::chrono::hours(1);
        EXPECT_EQ(bench.State(cookie)["pages"].size(), 2u); // and touched now
        bench.now += std::chrono::hours(2) - std::chrono::seconds(1);
        EXPECT_EQ(bench.State(cookie)["pages"].size(), 2u);
        bench.now += std::chrono::hours(2) + std::chrono::seconds(1);
        EXPECT_TRUE(bench.State(cookie)["pages"].empty());
        EXPECT_EQ(Files(dir), 0);
    }
    rmdir(dir);
}

TEST(Tray, PdfAndZipFollowTheOrderAndTurns) {
    Bench bench(2);
    const std::string cookie = bench.Scan();
    const nlohmann::json pages = bench.State(cookie)["pages"];
    ASSERT_EQ(pages.size(), 2u);
    // Page a is the sheet of level 40 and b that of level 20. The ids stay with the pages when the
    // order changes.
    const uint64_t a = pages[0]["id"], b = pages[1]["id"];
    const std::string order = "{\"order\":[" + std::to_string(b) + "," + std::to_string(a) + "]}";
    EXPECT_EQ(bench.Ask("POST", "/api/tray/order", cookie, order).status, 200);
    // The turns add up modulo 360: 90, then 270, then 180, then 270. Their replies are not checked
    // one by one; the rotation read below covers all four.
    for (const char* turn : {"90", "180", "-90", "90"})
        bench.Ask("POST", "/api/tray/pages/" + std::to_string(a), cookie,
                  std::string("{\"rotate\":") + turn + "}");
    EXPECT_EQ(bench.State(cookie)["pages"][1]["rotation"], 270);
    // Not a quarter turn, a string instead of a number, no "rotate" at all, and no object. The
    // /Rotate 270 found in the PDF below also shows that none of them changed the page.
    for (const char* bad : {"{\"rotate\":45}", "{\"rotate\":\"90\"}", "{}", "90"})
        EXPECT_EQ(bench.Ask("POST", "/api/tray/pages/" + std::to_string(a), cookie, bad).status,
                  400)
            << bad;

    const std::string pdf = bench.Ask("GET", "/api/tray/document.pdf", cookie).body;
    // The first sheet is level 40, the second level 20.
    const std::string second = TinyJpeg(40), first = TinyJpeg(20);
    EXPECT_LT(pdf.find(first), pdf.find(second)); // page b leads
    EXPECT_NE(pdf.find("/Rotate 270"), std::string::npos);
    EXPECT_NE(pdf.find("/Rotate 0"), std::string::npos);
    EXPECT_NE(pdf.find("/Count 2"), std::string::npos);
    EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");

    const std::string zip = bench.Ask("GET", "/api/tray/pages.zip", cookie).body;
    EXPECT_EQ(zip.compare(0, 4, "PK\3\4"), 0);
    EXPECT_NE(zip.find("page-001.jpg"), std::string::npos);
    // The turned page carries its turn as an Exif orientation (8: 270).
    EXPECT_NE(zip.find(std::string("\x01\x12\0\x03\0\0\0\x01\0\x08", 10)), std::string::npos);
    EXPECT_EQ(bench.Ask("DELETE", "/api/tray/pages/" + std::to_string(a), cookie).status, 200);
    // The id went with the page, so a second delete finds nothing.
    EXPECT_EQ(bench.Ask("DELETE", "/api/tray/pages/" + std::to_string(a), cookie).status, 404);
}

// A recogniser that reads a sheet's level as one word ("level40"), and
// counts the pages it was given.
pmtool::RecogniserFactory LevelReaders(std::atomic<int>* reads) {
    // The factory makes recognisers that all raise the same counter. They hold a plain pointer to
    // it, so the counter has to outlive the Bench; the tests declare it first. It is atomic, so
    // recognisers may run on other threads than the test's.
    return [reads]() -> pmtool::Recogniser {
        return [reads](const pmtool::GreyImage& page, pmtool::PageText* text, std::string*) {
            ++*reads;
            text->width = page.width;
            text->height = page.height;
            // Rounds to the nearest multiple of 20, which absorbs what the JPEG coding shifted: 30
            // to 49 all give 40. The levels of the Feeder are such multiples.
            const int level = (page.pixels.at(0) + 10) / 20 * 20;
            text->words = {{"level" + std::to_string(level), 1, 1, 12, 6, 6, 5}};
            return true;
        };
    };
}

// The word as the text layer writes it: UTF-16 in hex.
std::string Shown(const std::string& word) {
    std::string hex;
    // Four hex digits and the closing zero.
    char unit[5];
    for (char c : word) {
        // Each character becomes one four-digit unit, so 'l' is "006C". Without the cast to
        // uint8_t a negative char would widen to eight digits.
        std::snprintf(unit, sizeof unit, "%04X", unsigned(uint8_t(c)));
        hex += unit;
    }
    return "<" + hex + "> Tj";
}

// The content streams of the pages, in page order.
std::vector<std::string> Contents(const std::string& pdf) {
    std::vector<std::string> out;
    // A page's content is told from other streams by the "q " it starts with. The 7 is the length
    // of "stream\n", so the piece begins at the "q": with a match at 100 and the end at 150 it is
    // the 43 bytes from 107.
    for (std::size_t at = pdf.find("stream\nq "); at != std::string::npos;
         at = pdf.find("stream\nq ", at + 1))
        out.push_back(pdf.substr(at + 7, pdf.find("\nendstream", at) - at - 7));
    return out;
}

TEST(Tray, SearchablePdfKeepsEachPagesWordsThroughOrderAndTurns) {
    std::atomic<int> reads{0};
    Bench bench(3, {}, "", nullptr, LevelReaders(&reads));
    const std::string cookie = bench.Scan();
    const nlohmann::json state = bench.State(cookie);
    EXPECT_TRUE(state["ocr"]);
    ASSERT_EQ(state["pages"].size(), 3u);
    const std::string id1 = std::to_string(state["pages"][0]["id"].get<uint64_t>()),
                      id2 = std::to_string(state["pages"][1]["id"].get<uint64_t>()),
                      id3 = std::to_string(state["pages"][2]["id"].get<uint64_t>());
    const std::string before = bench.Ask("GET", "/api/tray/document.pdf?ocr=1", cookie).body;

    // The levels 60, 40, 20 become 20, 60, 40, which is the sequence in `levels` below.
    EXPECT_EQ(bench
                  .Ask("POST", "/api/tray/order", cookie,
                       "{\"order\":[" + id3 + "," + id1 + "," + id2 + "]}")
                  .status,
              200);
    bench.Ask("POST", "/api/tray/pages/" + id2, cookie, "{\"rotate\":90}");
    // Here ocr=1 is not the first parameter, so the query has to be taken apart and not compared
    // as a whole.
    const std::string after = bench.Ask("GET", "/api/tray/document.pdf?x=1&ocr=1", cookie).body;
    // Read once each, as the pages came in, not again for each document.
    EXPECT_EQ(reads, 3);

    // The first sheet is level 60, the second 40, the third 20.
    const std::vector<std::string> was = Contents(before), is = Contents(after);
    ASSERT_EQ(was.size(), 3u);
    ASSERT_EQ(is.size(), 3u);
    const char* levels[] = {"level20", "level60", "level40"};
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(is[i].find(Shown(levels[i])), std::string::npos) << i;
    // The turned page keeps its words where they were on its image: its
    // /Rotate turns both.
    EXPECT_EQ(is[2], was[1]);
    EXPECT_NE(after.find("/Rotate 90"), std::string::npos);
    EXPECT_NE(after.find("/FontFile2"), std::string::npos);
    EXPECT_NE(after.find("/ToUnicode"), std::string::npos);

    // Without ?ocr=1 the document has no text layer and no font.
    const std::string plain = bench.Ask("GET", "/api/tray/document.pdf", cookie).body;
    EXPECT_EQ(plain.find("Tj"), std::string::npos);
    EXPECT_EQ(plain.find("/Font"), std::string::npos);
}

TEST(Tray, WithoutRecognisersNoSearchablePdfIsOffered) {
    // Declared before the Bench and so destroyed after it: the folders are deleted when the tray
    // no longer uses them.
    SendFolders folders;
    ASSERT_TRUE(folders.destinations);
    Bench bench(1, {}, folders.cache, folders.destinations);
    const std::string cookie = bench.Scan();
    EXPECT_FALSE(bench.State(cookie)["ocr"]);
    EXPECT_EQ(bench.Ask("GET", "/api/tray/document.pdf?ocr=1", cookie).status, 404);
    EXPECT_EQ(bench.Ask("GET", "/api/tray/document.pdf", cookie).status, 200);
    // Nor sent: refused at once, saying what the server lacks, and nothing
    // starts.
    const HttpResponse refused =
        bench.Ask("POST", "/api/tray/send", cookie, R"({"destination":"office","ocr":true})");
    EXPECT_EQ(refused.status, 404);
    EXPECT_NE(refused.body.find("--ocr"), std::string::npos) << refused.body;
    // An empty state means that no send has been started for this tray.
    EXPECT_EQ(bench.State(cookie)["send"]["state"], "");
    EXPECT_EQ(bench.Ask("POST", "/api/tray/send", cookie, R"({"destination":"office","ocr":false})")
                  .status,
              202);
    bench.tray.Settle();
    EXPECT_EQ(bench.State(cookie)["send"]["state"], "sent");
}

// Send: the tray's PDF onto a destination of the administrator's file; the
// page learns the names only, and the result.
TEST(Tray, SendPutsTheTraysPdfOnANamedDestination) {
    SendFolders folders;
    ASSERT_TRUE(folders.destinations);
    const std::string &out = folders.out, &cache = folders.cache;
    Bench bench(2, {}, cache, folders.destinations);

    HttpResponse names = bench.Ask("GET", "/api/tray/destinations");
    EXPECT_EQ(nlohmann::json::parse(names.body)["destinations"],
              nlohmann::json::array({"office", "gone"}));
    EXPECT_EQ(names.body.find(out), std::string::npos) << "the page sees names, not where";

    const std::string cookie = bench.Scan();
    // The 404s are for things that do not exist, a tray or a destination name; a path such as
    // "/etc" is just an unknown name. The 400 is for a body without "destination".
    EXPECT_EQ(bench.Ask("POST", "/api/tray/send", "", R"({"destination":"office"})").status, 404)
        << "a browser without a tray sends nothing";
    EXPECT_EQ(bench.Ask("POST", "/api/tray/send", cookie, R"({"destination":"/etc"})").status, 404);
    EXPECT_EQ(bench.Ask("POST", "/api/tray/send", cookie, R"({"to":"office"})").status, 400);

    EXPECT_EQ(bench.Ask("POST", "/api/tray/send", cookie, R"({"destination":"office"})").status,
              202);
    // The 202 says only that the send was accepted; its result shows in the state once the tray
    // has settled.
    bench.tray.Settle();
    nlohmann::json send = bench.State(cookie)["send"];
    EXPECT_EQ(send["state"], "sent");
    EXPECT_EQ(send["message"], "sent as doc-1.pdf");
    const std::string sent = ReadAll(out + "/doc-1.pdf");
    ASSERT_FALSE(sent.empty());
    // The file equals a download made afterwards, byte for byte, so nothing in the PDF may depend
    // on when it was made.
    EXPECT_EQ(sent, bench.Ask("GET", "/api/tray/document.pdf", cookie).body);

    // A failure keeps the tray as it was and leaves no file behind.
    EXPECT_EQ(bench.Ask("POST", "/api/tray/send", cookie, R"({"destination":"gone"})").status, 202);
    bench.tray.Settle();
    send = bench.State(cookie)["send"];
    EXPECT_EQ(send["state"], "failed");
    EXPECT_EQ(send["message"], "the transfer failed; the server's log says more");
    EXPECT_EQ(bench.State(cookie)["pages"].size(), 2u);
    EXPECT_EQ(Files(cache), 2) << "the pages only, no document being sent";
}

// "ocr": true sends the searchable PDF, the very document of the download
// with ?ocr=1; without it, or false, the plain one.
TEST(Tray, SendTakesTheSearchablePdfWhenAsked) {
    SendFolders folders;
    ASSERT_TRUE(folders.destinations);
    std::atomic<int> reads{0};
    Bench bench(2, {}, folders.cache, folders.destinations, LevelReaders(&reads));
    const std::string cookie = bench.Scan();
    // Both documents are fetched before the first send and serve as the reference for all three.
    const std::string searchable = bench.Ask("GET", "/api/tray/document.pdf?ocr=1", cookie).body,
                      plain = bench.Ask("GET", "/api/tray/document.pdf", cookie).body;

    struct Case {
        const char* body;
        bool layer;
    };
    const Case cases[] = {
        {R"({"destination":"office"})", false},
        {R"({"destination":"office","ocr":true})", true},
        {R"({"destination":"office","ocr":false})", false},
    };
    // Each send takes the next {n} of the pattern, giving doc-1 to doc-3.
    int n = 0;
    for (const Case& c : cases) {
        // An assertion that stops the test: if one send were refused, the names expected of the
        // later ones would be off by one.
        ASSERT_EQ(bench.Ask("POST", "/api/tray/send", cookie, c.body).status, 202) << c.body;
        bench.tray.Settle();
        const std::string name = "doc-" + std::to_string(++n) + ".pdf";
        EXPECT_EQ(bench.State(cookie)["send"]["message"], "sent as " + name) << c.body;
        const std::string sent = ReadAll(folders.out + "/" + name);
        EXPECT_EQ(sent, c.layer ? searchable : plain) << c.body;
        // The feeder's first sheet is level 40, its second 20.
        for (const char* word : {"level40", "level20"})
            EXPECT_EQ(sent.find(Shown(word)) != std::string::npos, c.layer) << c.body << word;
        EXPECT_EQ(sent.find("/FontFile2") != std::string::npos, c.layer) << c.body;
    }
    EXPECT_EQ(reads, 2) << "each page read once, as it came in";

    // Anything but true or false is refused, and nothing is sent.
    for (const char* body :
         {R"({"destination":"office","ocr":"true"})", R"({"destination":"office","ocr":1})",
          R"({"destination":"office","ocr":null})"})
        EXPECT_EQ(bench.Ask("POST", "/api/tray/send", cookie, body).status, 400) << body;
    // Gives a send that had started in spite of the 400 time to write its file; doc-4.pdf would be
    // the next name.
    bench.tray.Settle();
    EXPECT_FALSE(std::filesystem::exists(folders.out + "/doc-4.pdf"));
}
