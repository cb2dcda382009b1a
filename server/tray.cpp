// The tray: per-browser pages, their scans, and the PDF and ZIP made of them.
#include "tray.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio> // before jpeglib.h, which needs FILE
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "ocr/grey_copy.h"
#include "output/text_layer.h"

namespace pmserver {

// A page's recognised words, in the pixels of the page as scanned (a turn
// of the page turns them with it). Written once by the recogniser's
// collecting thread, under Recognition's lock.
struct PageWords {
    // Turns true once, in the same locked step that fills `text`, so whoever sees true under that
    // lock may copy the words. It turns true after a failed reading too, so nobody waits for ever
    // on a page that could not be read.
    bool ready = false;
    pmtool::PageText text;
};

// A page record is cheap to copy: the image in memory and the words are shared, and a stored file
// is known by its path only. Copies do not own that file; it goes when DropPage is called, not
// when a record is destroyed.
struct Tray::Page {
    // Taken from Box::nextId, which starts at 1, so 0 can stand for "no page" in a scan's
    // `replace`.
    uint64_t id = 0;
    int rotation = 0; // clockwise, 0 90 180 270
    int width = 0, height = 0, components = 0, dpi = 0;
    // JpegShape reports no depth, so this stays 8 for JPEG; PngShape sets it for PNG.
    int bits = 8;     // per sample
    bool png = false; // else JPEG
    // The image, shared with a PDF or ZIP being made; null when in `file`.
    std::shared_ptr<const std::string> data;
    std::string file;
    // Bytes of the stored image when it was added. The tray's byte count is built from it, and
    // ReadPage sizes its buffer by it, so it must not change while the page lives.
    std::size_t size = 0;
    std::shared_ptr<PageWords> words; // null without recognition
};

// Recognition for every tray: one pool of recognisers, fed each page's
// grey copy as the page comes in (at most threads + 1 copies queued or
// being read: a scan waits beyond that, which only happens when reading is
// slower than the scanner), and one thread that takes the results in the
// order the pages went in and hands each to its page.
class Tray::Recognition {
public:
    // The second argument bounds the waiting images: 4 threads allow 5, and a thread count of 0 is
    // raised to 1 for this sum and allows 2. The collector starts in the initialiser list and uses
    // the other members at once, which is why it is declared last.
    Recognition(pmtool::RecogniserFactory recognisers, int threads)
        : pool_(threads, std::size_t(std::max(threads, 1)) + 1, std::move(recognisers)),
          collector_([this] { Collect(); }) {}
    ~Recognition() {
        {
            // Set under the lock, so that a thread which has just tested its condition and is
            // about to sleep cannot miss the change.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        // The collector may be blocked in pool_.Take, where changed_ does not reach it. Stopping
        // the pool makes Take return false, and only then can the join below end.
        pool_.Stop();
        collector_.join();
    }
    Recognition(const Recognition&) = delete;
    Recognition& operator=(const Recognition&) = delete;

    // Hands back the page's words before they are read: `ready` is still false, and Wait is the
    // way to get the text. The call can block while the pool's queue is full, so callers must not
    // hold the tray's lock.
    std::shared_ptr<PageWords> Submit(pmtool::GreyImage image) {
        auto words = std::make_shared<PageWords>();
        // The pool numbers images as they come: the numbers and pending_
        // keep one order.
        std::lock_guard<std::mutex> order(submitting_);
        // mutex_ is not held here. If the pool has no room, this waits, and the collector needs
        // mutex_ to publish results in the meantime.
        const uint32_t index = pool_.Submit(std::move(image));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.emplace_back(index, words);
        }
        changed_.notify_all();
        return words;
    }

    // The page's words once read; none when reading failed or the server stops.
    pmtool::PageText Wait(const PageWords& words) {
        // The text is copied while the lock is held. The caller must keep the PageWords alive
        // during the wait; a Page does so through its shared pointer.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return words.ready || stopping_; });
        return words.ready ? words.text : pmtool::PageText{};
    }

private:
    // Takes results strictly in the order of submission. A page that was read early is therefore
    // marked ready only after the pages before it, even if the pool finished it first.
    void Collect() {
        for (;;) {
            std::pair<uint32_t, std::shared_ptr<PageWords>> next;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return !pending_.empty() || stopping_; });
                // Stopping wins over pending pages: those left in the queue are never marked
                // ready, and Wait returns no words for them because it watches stopping_ as well.
                if (stopping_)
                    return;
                next = std::move(pending_.front());
                pending_.pop_front();
            }
            pmtool::OcrResult result;
            // Waits for this one result without mutex_, so that Submit can add pages and Wait can
            // return finished ones meanwhile.
            if (!pool_.Take(next.first, true, &result))
                return; // stopping
            if (!result.ok)
                std::fprintf(stderr, "pmscan-server: a tray page was not read: %s\n",
                             result.error.c_str());
            {
                std::lock_guard<std::mutex> lock(mutex_);
                next.second->text = std::move(result.text);
                next.second->ready = true;
            }
            changed_.notify_all();
        }
    }

    pmtool::OcrPool pool_;
    std::mutex submitting_; // one Submit at a time
    std::mutex mutex_;      // everything below and every PageWords
    // One condition for three events: a page submitted, a page read, and the stop. The waiters
    // test different things, so each change must use notify_all; notify_one could wake a thread
    // the event does not concern.
    std::condition_variable changed_;
    std::deque<std::pair<uint32_t, std::shared_ptr<PageWords>>> pending_; // submitted, not read
    bool stopping_ = false;
    std::thread collector_; // last: starts once the rest is made
};

// One scan request, filled and checked by Tray::Handle and then given to the scan thread by value.
// SettingsXml puts its strings into XML without escaping and RunScan puts the scanner's name into
// a path, so nothing unchecked may be stored here.
struct TrayScan {
    std::string scanner;
    std::string source = "Platen";
    std::string mode = "RGB24";
    std::string format = "image/jpeg"; // PNG for what JPEG cannot hold
    int dpi = 300;
    // For example, a width of 2480 is 2480 / 300 = 8.27 inches, whatever the resolution of the
    // scan.
    int32_t x = 0, y = 0, w = 0, h = 0; // 1/300 in
    uint64_t replace = 0;               // a rescan: the page it replaces
    bool single = false;                // one page, also from the feeder
    std::string host;
};

// One browser's tray, found by the token in its cookie. Its fields are guarded by the Tray's
// mutex_, apart from sendCancel, which is atomic. The scan and send threads hold a shared pointer
// to it, so the box outlives their work.
struct Tray::Box {
    std::string token;
    // Renewed by each request that finds the tray and at the end of a scan or a send; Expire
    // measures the idle time from here.
    std::chrono::steady_clock::time_point touched;
    std::vector<Page> pages;
    // Only goes up, also for a rescan, so an id stands for one image for the whole life of the
    // tray.
    uint64_t nextId = 1;
    // The sum of `size` over `pages`. Whatever adds, replaces or removes a page must adjust it, or
    // the limits in AddPage go wrong.
    std::size_t bytes = 0;
    // Set before the scan thread starts and cleared in that thread's last locked step. False
    // therefore means that the thread needs the lock no more and can be joined while the lock is
    // held.
    bool scanning = false;
    // Stays true after the scan has ended, so the state can report a cancelled scan; the next scan
    // resets it.
    bool cancel = false;
    // jobUri is empty until the job exists and again after it ends. A cancel that arrives before
    // that can only set `cancel`, which RunScan tests when it stores the URI.
    std::string jobUri, error;
    // Pages kept by the current scan. RunScan uses it to tell a feeder that ran empty after pages
    // from one that had none at all.
    int added = 0;
    std::thread thread;
    // Send: one transfer at a time per tray, on its own thread.
    bool sending = false;
    std::string sendState; // "", "sending", "sent", "failed", "cancelled"
    std::string sendTo, sendMessage;
    // Given to the transfer by address and set by request threads while the transfer runs without
    // the lock, hence atomic.
    std::atomic<bool> sendCancel{false};
    std::thread sendThread;
};

namespace {

constexpr const char* kCookie = "pmscan-tray";
// Written as hex this gives a token of 32 characters, the only length CookieToken accepts.
constexpr std::size_t kTokenBytes = 16;
// The constructor deletes everything in the cache directory that starts with this. Files the tray
// makes there must carry it to be cleared after a crash, and no other file there may.
constexpr const char* kFilePrefix = "tray-";
constexpr const char* kNoOcr = "this server reads no text (pmscan-server --ocr)";

HttpResponse Answer(int status, const std::string& text) {
    HttpResponse r;
    r.status = status;
    r.body = text + "\n";
    return r;
}

HttpResponse NotAllowed(const char* allow) {
    HttpResponse r = Answer(405, "method not allowed");
    r.headers.emplace_back("Allow", allow);
    return r;
}

// Hex text of 16 random bytes, or empty when the system gives none; Create then makes no tray.
// getrandom may return fewer bytes than asked for, so the loop goes on until the buffer is full.
std::string RandomToken() {
    uint8_t b[kTokenBytes];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n <= 0)
            return "";
        got += std::size_t(n);
    }
    std::string out;
    char hex[3];
    for (uint8_t c : b) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

// The token of the Cookie header, or empty.
std::string CookieToken(const std::string& header) {
    // The "=" belongs to the key, so a cookie whose name merely starts with the same letters does
    // not match.
    const std::string key = std::string(kCookie) + "=";
    std::size_t at = 0;
    // Steps from cookie to cookie. In "a=1; pmscan-tray=..." the first round ends at the ";" in
    // position 3, and the next skips ";" and the space and compares from position 5.
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';'))
            ++at;
        std::size_t end = header.find(';', at);
        if (end == std::string::npos)
            end = header.size();
        if (header.compare(at, key.size(), key) == 0) {
            std::string value = header.substr(at + key.size(), end - at - key.size());
            // A value of the wrong length or with other characters is passed over, and the search
            // goes on with the next cookie.
            if (value.size() == 2 * kTokenBytes &&
                value.find_first_not_of("0123456789abcdef") == std::string::npos)
                return value;
        }
        at = end;
    }
    return "";
}

// Compares without stopping at the first difference, so the time taken says
// nothing about a guessed token.
bool SameToken(const std::string& a, const std::string& b) {
    // Two empty strings do not match, so a request without a cookie finds no tray.
    if (a.size() != b.size() || a.empty())
        return false;
    // Collects every differing bit; it is 0 at the end only if all characters were equal.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Width, height and components from the JPEG's header.
struct JpegErrors {
    // Must stay the first member: error_exit gets a pointer to this manager and casts it to
    // JpegErrors to reach `escape`.
    jpeg_error_mgr manager;
    jmp_buf escape;
};

// Reads the header only and decodes no pixels. Images with other than 1 or 3 components are
// refused, because the PDF knows only DeviceGray and DeviceRGB. The outputs may be written even
// when the answer is false.
bool JpegShape(const std::string& jpeg, int* width, int* height, int* components) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    // A bad header must not end the server: libjpeg's errors come back here.
    errors.manager.error_exit = [](j_common_ptr common) {
        longjmp(reinterpret_cast<JpegErrors*>(common->err)->escape, 1);
    };
    errors.manager.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&info);
    // setjmp returns 0 on the first pass and 1 when error_exit jumps back, so this branch is the
    // one place where a failed read frees the decoder.
    if (setjmp(errors.escape)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()),
                 static_cast<unsigned long>(jpeg.size()));
    bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
    if (ok) {
        *width = int(info.image_width);
        *height = int(info.image_height);
        *components = info.num_components;
        ok = (*components == 1 || *components == 3) && *width > 0 && *height > 0;
    }
    jpeg_destroy_decompress(&info);
    return ok;
}

// Each char goes through uint8_t first, since a negative char would otherwise spread its sign bit
// over the higher bytes. The bytes 00 00 09 B0 give 2480. The caller makes sure that four bytes
// are there.
uint32_t Big32(const std::string& s, std::size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

// Width, height, components and bits from a PNG's header, and its image
// data (the IDAT chunks joined), which a PDF takes as it is: Flate with the
// PNG predictors. Only what the server's own writer makes passes: grey or
// RGB, not interlaced.
bool PngShape(const std::string& png, int* width, int* height, int* components, int* bits,
              std::string* idat) {
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    // 33 bytes are the signature (8) and the whole IHDR chunk: length 4, type 4, data 13 and CRC
    // 4. That makes the fixed offsets below valid, with the width at 16, the height at 20 and the
    // depth at 24.
    if (png.size() < 33 || png.compare(0, 8, kSignature) != 0 || png.compare(12, 4, "IHDR") != 0)
        return false;
    const uint32_t w = Big32(png, 16), h = Big32(png, 20);
    const int depth = uint8_t(png[24]), type = uint8_t(png[25]), interlace = uint8_t(png[28]);
    // Lets through grey with 1, 8 or 16 bits and RGB with 8 or 16. Sizes above 0x7FFFFFFF would
    // not fit the int they are returned in.
    if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF || interlace != 0 ||
        !(type == 0 || (type == 2 && (depth == 8 || depth == 16))) ||
        !(depth == 1 || depth == 8 || depth == 16))
        return false;
    *width = int(w);
    *height = int(h);
    *components = type == 2 ? 3 : 1;
    *bits = depth;
    // AddPage needs the shape only and passes null; the PDF passes a string and gets the data as
    // well.
    if (idat) {
        idat->clear();
        std::size_t at = 8;
        // A chunk has 12 bytes around its data: length, type and CRC. The loop condition keeps the
        // subtraction below from going under zero, and comparing against what is left, instead of
        // adding to `at`, cannot overflow with a huge length.
        while (at + 12 <= png.size()) {
            const uint32_t length = Big32(png, at);
            if (length > png.size() - at - 12)
                return false;
            // The IDAT chunks are pieces of one zlib stream, so their data joined without the
            // chunk headers is again a complete stream.
            if (png.compare(at + 4, 4, "IDAT") == 0)
                idat->append(png, at + 8, length);
            if (png.compare(at + 4, 4, "IEND") == 0)
                break;
            at += 12 + length;
        }
        return !idat->empty();
    }
    return true;
}

// The recogniser's copy of a JPEG or PNG page: decoded row by row as grey
// into the tool's grey copy (reduced to 300 dpi where finer), so what is
// held is the copy, never the whole decoded page. False for an image that
// does not decode.
// The copy taken as one band, whatever its blank rows: the copy reserves
// twice its least band, so half the page's rows reserve the page.
void BeginWhole(const pmtool::ImageInfo& shape, pmtool::GreyCopy* copy) {
    // At twice the recorded resolution, with a factor of 2, 7016 rows become 3508 and the band
    // asked for is 1754, twice which is the page again. An odd 3509 gives 1755, so rounding up
    // still covers the last row. A page with fewer rows than the factor asks for 1.
    const uint32_t rows = shape.height / uint32_t(pmtool::GreyCopy::Factor(shape.dpiY));
    copy->Begin(shape, std::max<uint32_t>(1, (rows + 1) / 2));
}

// `shape` comes in with the resolution and the sample format; its width and height are taken from
// the decoder here, before the copy is begun.
bool JpegGrey(const std::string& jpeg, pmtool::ImageInfo shape, pmtool::GreyCopy* copy) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = [](j_common_ptr common) {
        longjmp(reinterpret_cast<JpegErrors*>(common->err)->escape, 1);
    };
    errors.manager.output_message = [](j_common_ptr) {};
    // Declared before setjmp, so that the jump back stays within its scope and the return there
    // still frees it; longjmp runs no destructors on its way.
    std::vector<uint8_t> row;
    jpeg_create_decompress(&info);
    if (setjmp(errors.escape)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()),
                 static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    // Makes libjpeg hand out one byte per pixel, which the size of `row` and the 8-bit grey format
    // set in GreyOf both rely on. It must be set after the header is read and before decompression
    // starts.
    info.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&info);
    shape.width = info.output_width;
    shape.height = info.output_height;
    BeginWhole(shape, copy);
    row.resize(info.output_width);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
        copy->Add(row.data());
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// Brings each kind of PNG that PngShape accepts to the same rows of one grey byte per pixel as
// JpegGrey, by way of libpng's transformations.
bool PngGrey(const std::string& png, pmtool::ImageInfo shape, pmtool::GreyCopy* copy) {
    // libpng's errors come back here, silently, as JPEG's do.
    png_structp read = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
        [](png_structp, png_const_charp) {});
    if (!read)
        return false;
    png_infop info = png_create_info_struct(read);
    struct Source {
        const std::string* bytes;
        std::size_t at;
    } source{&png, 0};
    std::vector<uint8_t> row;
    // Covers two failures: no info structure, and libpng's errors from here on, which jump back to
    // this line. `source` and `row` are declared above it for that reason.
    if (!info || setjmp(png_jmpbuf(read))) {
        png_destroy_read_struct(&read, &info, nullptr);
        return false;
    }
    png_set_read_fn(read, &source, [](png_structp p, png_bytep out, png_size_t size) {
        auto* from = static_cast<Source*>(png_get_io_ptr(p));
        // `at` never passes the end, so the subtraction is sound; a file cut short ends in
        // libpng's error path and not in a read beyond the string.
        if (size > from->bytes->size() - from->at)
            png_error(p, "short");
        std::memcpy(out, from->bytes->data() + from->at, size);
        from->at += size;
    });
    png_read_info(read, info);
    const int type = png_get_color_type(read, info), depth = png_get_bit_depth(read, info);
    // Raised as a libpng error, so that the cleanup above serves this case too.
    if (png_get_interlace_type(read, info) != PNG_INTERLACE_NONE ||
        (type != PNG_COLOR_TYPE_GRAY && type != PNG_COLOR_TYPE_RGB))
        png_error(read, "not a page of ours");
    // 16-bit samples lose their low byte, 1-bit samples become 0 or 255, and RGB is weighed into
    // one grey value, with libpng's default weights because the two given are negative.
    if (depth == 16)
        png_set_strip_16(read);
    if (depth < 8)
        png_set_expand_gray_1_2_4_to_8(read);
    if (type == PNG_COLOR_TYPE_RGB)
        png_set_rgb_to_gray_fixed(read, 1, -1, -1);
    // Needed after the transformations are chosen and before the row size is asked for;
    // png_get_rowbytes would otherwise give the size of the untransformed row.
    png_read_update_info(read, info);
    shape.width = png_get_image_width(read, info);
    shape.height = png_get_image_height(read, info);
    BeginWhole(shape, copy);
    row.resize(png_get_rowbytes(read, info));
    for (uint32_t y = 0; y < shape.height; ++y) {
        png_read_row(read, row.data(), nullptr);
        copy->Add(row.data());
    }
    png_destroy_read_struct(&read, &info, nullptr);
    return true;
}

// Tells the two formats apart by the PNG signature and takes anything else for a JPEG. When this
// returns false, RunScan still keeps the page, only without words.
bool GreyOf(const std::string& image, int dpi, pmtool::GreyImage* grey) {
    pmtool::ImageInfo shape;
    shape.dpiX = shape.dpiY = dpi;
    shape.row = {pmtool::SampleKind::Gray, 8, 1, 0};
    pmtool::GreyCopy copy; // one band: the whole page goes to one recogniser
    const bool png = image.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
    if (!(png ? PngGrey(image, shape, &copy) : JpegGrey(image, shape, &copy)))
        return false;
    uint32_t top = 0;
    *grey = copy.TakeBand(&top);
    return grey->width > 0 && grey->height > 0;
}

// Writes `out` only on success. `high` must fit an int32_t, as it does for the callers here with
// 9600 and 0xFFFFF.
bool Whole(const nlohmann::json& value, int64_t low, int64_t high, int32_t* out) {
    if (!value.is_number_integer())
        return false;
    const int64_t v = value.get<int64_t>();
    // An unsigned number above the int64_t range would wrap in `v`: 18446744073709551615 turns
    // into -1. The bound is therefore checked on the unsigned value as well.
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(high))
        return false;
    if (v < low || v > high)
        return false;
    *out = int32_t(v);
    return true;
}

// Nothing is escaped: Handle lets only known words through for source and mode, and the format is
// one of two constants. The region is in 1/300 inch whatever the resolution.
std::string SettingsXml(const TrayScan& s) {
    char text[1400];
    std::snprintf(text, sizeof text,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                  "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\""
                  " xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">"
                  "<pwg:Version>2.63</pwg:Version><scan:Intent>Document</scan:Intent>"
                  "<pwg:ScanRegions><pwg:ScanRegion><pwg:Height>%d</pwg:Height>"
                  "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
                  "<pwg:Width>%d</pwg:Width><pwg:XOffset>%d</pwg:XOffset>"
                  "<pwg:YOffset>%d</pwg:YOffset></pwg:ScanRegion></pwg:ScanRegions>"
                  "<pwg:InputSource>%s</pwg:InputSource><scan:ColorMode>%s</scan:ColorMode>"
                  "<pwg:DocumentFormat>%s</pwg:DocumentFormat>"
                  "<scan:XResolution>%d</scan:XResolution><scan:YResolution>%d</scan:YResolution>"
                  "</scan:ScanSettings>",
                  s.h, s.w, s.x, s.y, s.source.c_str(), s.mode.c_str(), s.format.c_str(), s.dpi,
                  s.dpi);
    return text;
}

// The path of an absolute or relative Location.
std::string LocationPath(const std::string& location) {
    // eSCL may answer with a full URL or only a path, but the service is called with a path. For a
    // full URL this cuts at the first "/" after the host; a URL with nothing behind the host gives
    // "/".
    std::size_t scheme = location.find("://");
    if (scheme == std::string::npos)
        return location;
    std::size_t slash = location.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : location.substr(slash);
}

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

// A PDF with each page's image as it came from the scanner, not
// re-encoded: a JPEG as DCT, a PNG's data as Flate with its predictors. A
// turned page keeps its pixels and says /Rotate.
class PdfBuilder {
public:
    // `text`: the page's words, for an invisible text layer in the
    // glyph-less font (null: none, and no font).
    void Add(const Tray::Page& page, const std::string* data, const pmtool::PageText* text) {
        // Keeps pointers only. The page, its data and its text must stay where they are until
        // Build has returned.
        pages_.push_back(&page);
        data_.push_back(data);
        text_.push_back(text);
        searchable_ = searchable_ || text;
    }

    // Objects are numbered in the order they are written, and references to later ones are worked
    // out ahead: 1 is the catalog, 2 the page tree, and page i has 3 + 3i for itself, 4 + 3i for
    // its contents and 5 + 3i for its image. With two pages the font starts at 9. Adding an object
    // in between shifts all of these.
    std::string Build() {
        std::string out = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
        std::vector<std::size_t> offsets;
        // Notes the offset first, so the object's number is the count of offsets so far and the
        // xref table at the end matches.
        auto object = [&](const std::string& body) {
            offsets.push_back(out.size());
            out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
        };
        object("<</Type/Catalog/Pages 2 0 R>>");
        std::string kids;
        for (std::size_t i = 0; i < pages_.size(); ++i)
            kids += std::to_string(3 + 3 * i) + " 0 R ";
        object("<</Type/Pages/Kids[" + kids + "]/Count " + std::to_string(pages_.size()) + ">>");
        std::string idat;
        const std::size_t fontFirst = 3 + 3 * pages_.size();
        for (std::size_t i = 0; i < pages_.size(); ++i) {
            const Tray::Page& p = *pages_[i];
            // Pixels to points of 1/72 inch: 2480 pixels at 300 dpi are 2480 * 72 / 300 = 595.20.
            // The resolution is at least 1, since Handle refuses less.
            const std::string w = Number(p.width * 72.0 / p.dpi);
            const std::string h = Number(p.height * 72.0 / p.dpi);
            const std::size_t n = 3 + 3 * i;
            // The font's objects follow the pages'; the Type0 font is their last.
            const std::string font =
                searchable_
                    ? "/Font<</F0 " +
                          std::to_string(fontFirst + pmtool::kGlyphlessFontObjects - 1) + " 0 R>>"
                    : "";
            object("<</Type/Page/Parent 2 0 R/MediaBox[0 0 " + w + " " + h + "]/Rotate " +
                   std::to_string(p.rotation) + "/Resources<</XObject<</Im0 " +
                   std::to_string(n + 2) + " 0 R>>" + font + ">>/Contents " +
                   std::to_string(n + 1) + " 0 R>>");
            // The words lie in the grid of the image as scanned, so /Rotate
            // turns them with it.
            std::string draw = "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q";
            if (text_[i])
                draw += "\n" + pmtool::TextLayerOperators(*text_[i], p.width * 72.0 / p.dpi,
                                                          p.height * 72.0 / p.dpi, "F0");
            object("<</Length " + std::to_string(draw.size()) + ">>stream\n" + draw +
                   "\nendstream");
            const std::string* bytes = data_[i];
            std::string filter = "/Filter/DCTDecode";
            if (p.png) {
                int width, height, components, bits;
                // Only the joined data is used from this call. The shape written to the PDF is the
                // one recorded when the page was added, and `idat` lives outside the loop because
                // `bytes` points to it.
                if (!PngShape(*bytes, &width, &height, &components, &bits, &idat))
                    idat.clear(); // a file that went bad: an empty page, not a crash
                bytes = &idat;
                // Predictor 15 means that each row starts with its own PNG filter byte. Colors,
                // bits and columns give the reader the row length, so they must agree with the PNG
                // or the rows come apart.
                filter = "/Filter/FlateDecode/DecodeParms<</Predictor 15/Colors " +
                         std::to_string(p.components) + "/BitsPerComponent " +
                         std::to_string(p.bits) + "/Columns " + std::to_string(p.width) + ">>";
            }
            // Written straight into `out`, so a large image is not first copied into a body
            // string. The offset and number are kept in the same way as in object(), and must stay
            // so.
            offsets.push_back(out.size());
            out += std::to_string(offsets.size()) + " 0 obj\n<</Type/XObject/Subtype/Image/Width " +
                   std::to_string(p.width) + "/Height " + std::to_string(p.height) +
                   "/ColorSpace/" + (p.components == 3 ? "DeviceRGB" : "DeviceGray") +
                   "/BitsPerComponent " + std::to_string(p.bits) + filter + "/Length " +
                   std::to_string(bytes->size()) + ">>stream\n";
            out += *bytes;
            out += "\nendstream\nendobj\n";
        }
        // These take the numbers from fontFirst on. The page objects already refer to the last of
        // them, so nothing may be written between the pages and the font.
        if (searchable_)
            for (const std::string& body : pmtool::GlyphlessFontObjects(uint32_t(fontFirst)))
                object(body);
        // An xref entry must be exactly 20 bytes: ten digits, a space, five digits, a space, "n",
        // a space and the newline. The count is one higher than the objects written because entry
        // 0 is the head of the free list.
        const std::size_t xref = out.size();
        out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
        char line[24];
        for (std::size_t at : offsets) {
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
            out += line;
        }
        out += "trailer\n<</Size " + std::to_string(offsets.size() + 1) +
               "/Root 1 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return out;
    }

private:
    std::vector<const Tray::Page*> pages_;
    std::vector<const std::string*> data_;
    std::vector<const pmtool::PageText*> text_;
    bool searchable_ = false; // some page has a text layer
};

// The image with an Exif orientation that turns it by `rotation`
// clockwise, so viewers show it turned while its pixels stay as scanned: an
// APP1 segment in a JPEG, an eXIf chunk in a PNG.
std::string WithOrientation(const std::string& image, bool png, int rotation) {
    // Below 33 bytes there is no whole PNG header to insert behind, and the fixed positions read
    // further down could lie outside the string.
    if (rotation == 0 || image.size() < 33)
        return image;
    // Exif's numbers for a clockwise turn: 6 for 90, 3 for 180, 8 for 270. Page rotations have no
    // other value here, as 0 has returned already.
    const char value = rotation == 90 ? 6 : rotation == 180 ? 3 : 8;
    // Big-endian TIFF, one IFD at 8 with one entry: Orientation, SHORT.
    const std::string tiff = std::string("MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19) +
                             value + std::string(6, '\0');
    if (png) {
        // The TIFF block is 19 + 1 + 6 = 26 bytes, so the chunk's four-byte length is three zeros
        // and 26. A block of more than 255 bytes would need the other length bytes too.
        std::string chunk = std::string("\0\0\0", 3) + char(tiff.size()) + "eXIf" + tiff;
        // A PNG chunk's CRC covers its type and data but not its length, so the first four bytes
        // are left out.
        const uLong crc =
            crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4), uInt(chunk.size() - 4));
        for (int shift = 24; shift >= 0; shift -= 8)
            chunk += char((crc >> shift) & 0xFF);
        return image.substr(0, 33) + chunk + image.substr(33); // after IHDR
    }
    // The length of a JPEG segment counts its own two bytes but not the marker: 2 + 6 + 26 = 34.
    const std::size_t length = 2 + 6 + tiff.size();
    std::string segment = std::string("\xFF\xE1") + char(length >> 8) + char(length & 0xFF) +
                          std::string("Exif\0\0", 6) + tiff;
    // After the JFIF segment, which must come first.
    std::size_t at = 2;
    // The JFIF segment's marker is at 2 and its length, which counts itself, at 4. With the usual
    // length of 16 the new segment goes in at 4 + 16 = 20; without JFIF it goes directly behind
    // the two bytes of the start marker.
    if (uint8_t(image[2]) == 0xFF && uint8_t(image[3]) == 0xE0)
        at = 4 + ((std::size_t(uint8_t(image[4])) << 8) | uint8_t(image[5]));
    // A length that points past the end leaves the image as it was.
    if (at > image.size())
        return image;
    return image.substr(0, at) + segment + image.substr(at);
}

// A ZIP of stored entries: the images are compressed already, and stored
// entries are two small headers each, so no archive library is pulled into
// the server and its cross builds for them.
class ZipBuilder {
public:
    // The entry remembers where its local header starts, so it must be made before the header is
    // written. Sizes and offsets have 32 bits and the entry count 16, which the archive as a whole
    // must stay within.
    void Add(const std::string& name, const std::string& data) {
        Entry e{name,
                uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()))),
                uint32_t(data.size()), uint32_t(out_.size())};
        Header(0x04034b50, e, false);
        out_ += data;
        entries_.push_back(e);
    }

    // Appends the central directory and the end record behind the stored files. The result is
    // moved out, so the builder is used up after one call.
    std::string Build() {
        const uint32_t start = uint32_t(out_.size());
        for (const Entry& e : entries_)
            Header(0x02014b50, e, true);
        const uint32_t size = uint32_t(out_.size()) - start;
        U32(0x06054b50);
        U16(0);
        U16(0);
        // The count appears twice, for this disk and for the whole archive, which are the same
        // here.
        U16(uint16_t(entries_.size()));
        U16(uint16_t(entries_.size()));
        U32(size);
        U32(start);
        U16(0);
        return std::move(out_);
    }

private:
    struct Entry {
        std::string name;
        uint32_t crc, size, offset;
    };
    // ZIP numbers are little-endian, so the low byte goes first.
    void U16(uint16_t v) {
        out_ += char(v & 0xFF);
        out_ += char(v >> 8);
    }
    void U32(uint32_t v) {
        U16(uint16_t(v & 0xFFFF));
        U16(uint16_t(v >> 16));
    }
    // Local and central headers share the middle fields in the same order. The central one has an
    // extra version in front and more fields behind, ending with the offset of the local header.
    void Header(uint32_t signature, const Entry& e, bool central) {
        U32(signature);
        if (central)
            U16(20); // made by
        U16(20);     // needed
        U16(0);      // flags
        U16(0);      // stored
        U16(0);      // time
        U16(0x21);   // date: 1980-01-01
        U32(e.crc);
        // Stored data is as long packed as unpacked, so both sizes are the same number.
        U32(e.size);
        U32(e.size);
        U16(uint16_t(e.name.size()));
        U16(0); // extra
        if (central) {
            U16(0); // comment
            U16(0); // disk
            U16(0); // internal attributes
            U32(0); // external attributes
            U32(e.offset);
        }
        out_ += e.name;
    }
    std::string out_;
    std::vector<Entry> entries_;
};

// Refuses a path that exists already instead of overwriting it, and makes the file readable by the
// server's user only. A write may take only part of the data, so the loop goes on from where it
// ended; a failed write removes the partial file.
bool WriteFile(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            close(fd);
            unlink(path.c_str());
            return false;
        }
        done += std::size_t(n);
    }
    return close(fd) == 0;
}

} // namespace

Tray::Tray(Service* service, std::string cacheDirectory, Clock clock, TrayLimits limits,
           std::shared_ptr<const pmdest::DestinationsFile> destinations,
           std::function<bool(int)> sendSleep, pmtool::RecogniserFactory recognisers,
           int ocrThreads)
    : service_(service), cacheDirectory_(std::move(cacheDirectory)), clock_(std::move(clock)),
      limits_(limits), destinations_(std::move(destinations)), sendSleep_(std::move(sendSleep)),
      ocr_(recognisers ? std::make_unique<Recognition>(std::move(recognisers), ocrThreads)
                       : nullptr) {
    // The steady clock does not follow changes to the system's time, so setting the clock neither
    // expires trays nor keeps them.
    if (!clock_)
        clock_ = [] { return std::chrono::steady_clock::now(); };
    // Pages of an earlier run belong to trays that are gone.
    if (DIR* dir = cacheDirectory_.empty() ? nullptr : opendir(cacheDirectory_.c_str())) {
        // Goes by the prefix alone and so clears pages and half-sent documents alike. Two running
        // servers must not share the directory: the start of one would delete the pages of the
        // other.
        while (dirent* entry = readdir(dir))
            if (std::strncmp(entry->d_name, kFilePrefix, std::strlen(kFilePrefix)) == 0)
                unlinkat(dirfd(dir), entry->d_name, 0);
        closedir(dir);
    }
}

// Flags are set and job addresses gathered under the lock, the jobs are cancelled without it, and
// the threads are then joined. Only after that are the files deleted, when no thread can add or
// read a page any more. The recognisers are still alive during the join, because a send may be
// waiting for words.
Tray::~Tray() {
    std::vector<std::string> jobs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (auto& box : boxes_) {
            box->cancel = true;
            box->sendCancel = true;
            if (box->scanning && !box->jobUri.empty())
                jobs.push_back(box->jobUri);
        }
    }
    // Ends the running jobs, so that a scan thread blocked on its next page comes back. The lock
    // is not held, as those threads need it to finish.
    for (const std::string& uri : jobs) {
        HttpRequest cancel;
        cancel.method = "DELETE";
        cancel.path = uri;
        service_->Handle(cancel);
    }
    Settle();
    for (auto& box : boxes_)
        for (const Page& page : box->pages)
            DropPage(page);
}

// Moves the threads out under the lock and joins them without it. RunScan and RunSend take the
// lock in their last step, so joining while holding it would block for ever.
void Tray::Settle() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& box : boxes_) {
            if (box->thread.joinable())
                threads.push_back(std::move(box->thread));
            if (box->sendThread.joinable())
                threads.push_back(std::move(box->sendThread));
        }
    }
    for (std::thread& thread : threads)
        thread.join();
}

// Added up afresh at each call; the caller holds the lock.
std::size_t Tray::AllBytes() const {
    std::size_t all = 0;
    for (const auto& box : boxes_)
        all += box->bytes;
    return all;
}

// The caller holds the lock. The joins cannot block on it: a thread clears `scanning` or `sending`
// in its last locked step and does not take the lock again. They must come before the erase, since
// destroying a thread that is still joinable ends the program.
void Tray::Expire() {
    const auto now = clock_();
    for (auto it = boxes_.begin(); it != boxes_.end();) {
        Box& box = **it;
        if (!box.scanning && !box.sending && now - box.touched > limits_.idle) {
            if (box.thread.joinable())
                box.thread.join();
            if (box.sendThread.joinable())
                box.sendThread.join();
            for (const Page& page : box.pages)
                DropPage(page);
            it = boxes_.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<Tray::Box> Tray::Find(const HttpRequest& request) {
    const std::string token = CookieToken(request.cookie);
    std::shared_ptr<Box> found;
    // Goes on after a match, so the time taken does not depend on the tray's place in the list.
    for (auto& box : boxes_)
        if (SameToken(box->token, token))
            found = box;
    if (found)
        found->touched = clock_();
    return found;
}

// Called under the lock, and only for a scan. `cookie` is written only when a tray was made; null
// means that no room could be found or no token drawn, which Handle answers with 503.
std::shared_ptr<Tray::Box> Tray::Create(std::string* cookie) {
    if (boxes_.size() >= limits_.trays) {
        // A tray without pages makes room; one with pages is never taken
        // from its browser for another's.
        auto empty = std::find_if(boxes_.begin(), boxes_.end(), [](const auto& box) {
            return box->pages.empty() && !box->scanning;
        });
        if (empty == boxes_.end())
            return nullptr;
        if ((*empty)->thread.joinable())
            (*empty)->thread.join();
        boxes_.erase(empty);
    }
    auto box = std::make_shared<Box>();
    box->token = RandomToken();
    if (box->token.empty())
        return nullptr;
    box->touched = clock_();
    boxes_.push_back(box);
    *cookie = std::string(kCookie) + "=" + box->token + "; Path=/; HttpOnly; SameSite=Strict";
    return box;
}

// Never returns null: a file that cannot be opened gives an empty string, and one that ends early
// gives what was there. An image in memory is shared, not copied. It touches no tray state, so it
// may run on copied records without the lock.
std::shared_ptr<const std::string> Tray::ReadPage(const Page& page) const {
    if (page.data)
        return page.data;
    auto out = std::make_shared<std::string>();
    std::string& data = *out;
    int fd = open(page.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    data.resize(page.size);
    std::size_t done = 0;
    while (done < page.size) {
        ssize_t n = read(fd, &data[done], page.size - done);
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    close(fd);
    data.resize(done);
    return out;
}

// Removes the file only. An image in memory goes with the last pointer to it, so a PDF being made
// keeps its own.
void Tray::DropPage(const Page& page) {
    if (!page.file.empty())
        unlink(page.file.c_str());
}

// The caller holds the lock. The image and the limits are checked and the file is written before
// the page list and byte count are touched, so a false answer leaves the pages as they were.
bool Tray::AddPage(Box& box, std::string image, int dpi, uint64_t replace,
                   std::shared_ptr<PageWords> words, std::string* error) {
    Page page;
    page.png = PngShape(image, &page.width, &page.height, &page.components, &page.bits, nullptr);
    if (!page.png && !JpegShape(image, &page.width, &page.height, &page.components)) {
        *error = "the scanner sent no JPEG or PNG image";
        return false;
    }
    // Zero matches no page. If the page to replace was deleted during the rescan, nothing is found
    // either, and the new one is appended like any other.
    auto old = std::find_if(box.pages.begin(), box.pages.end(),
                            [&](const Page& p) { return replace && p.id == replace; });
    const std::size_t freed = old == box.pages.end() ? 0 : old->size;
    if (old == box.pages.end() && box.pages.size() >= limits_.pages) {
        *error = "the tray is full (" + std::to_string(limits_.pages) + " pages)";
        return false;
    }
    // A replaced page's bytes count as free: in a tray of 100 MiB holding 95, a page of 10 may be
    // replaced by one of 12, since 95 - 10 + 12 = 97. `freed` is part of both totals, so neither
    // subtraction goes below zero.
    if (box.bytes - freed + image.size() > limits_.trayBytes ||
        AllBytes() - freed + image.size() > limits_.allBytes) {
        *error = "the tray is full (" + std::to_string(limits_.trayBytes >> 20) + " MiB)";
        return false;
    }
    // A rescan gets a new id as well, so a browser that cached the old image under its address
    // does not show it for the new one.
    page.id = box.nextId++;
    page.dpi = dpi;
    page.words = std::move(words);
    page.size = image.size();
    if (!cacheDirectory_.empty()) {
        // The serial belongs to the whole Tray, not to one box, so pages of different browsers
        // never share a file name.
        page.file = cacheDirectory_ + "/" + kFilePrefix + std::to_string(++fileSerial_) +
                    (page.png ? ".png" : ".jpg");
        if (!WriteFile(page.file, image)) {
            *error = "cannot keep the page in " + cacheDirectory_ + ": " + std::strerror(errno);
            return false;
        }
    } else {
        page.data = std::make_shared<const std::string>(std::move(image));
    }
    box.bytes += page.size;
    // A rescanned page takes the place of the old one in the order; its rotation starts again at
    // 0.
    if (old != box.pages.end()) {
        box.bytes -= old->size;
        DropPage(*old);
        *old = std::move(page);
    } else {
        box.pages.push_back(std::move(page));
    }
    return true;
}

// The scan's eSCL job, on its own thread: one document per page, until the
// feeder is empty (or one page from the flatbed, or for a rescan).
void Tray::RunScan(std::shared_ptr<Box> box, TrayScan scan) {
    // The service is called directly with requests shaped like an eSCL client's. Those calls and
    // the reading of a page can take as long as the scanner does, so they run without the lock,
    // which is taken only for short updates of the box.
    std::string error;
    HttpRequest post;
    post.method = "POST";
    post.path = "/scanners/" + scan.scanner + "/eSCL/ScanJobs";
    post.host = scan.host;
    post.body = SettingsXml(scan);
    HttpResponse created = service_->Handle(post);
    std::string uri;
    for (const auto& [name, value] : created.headers)
        if (name == "Location")
            uri = LocationPath(value);
    if (created.status != 201 || uri.empty()) {
        error = created.body;
    } else {
        {
            // Handle sets `cancel` and reads the URI under the same lock. So either it finds the
            // URI and ends the job itself, or the flag is seen here; a cancel cannot fall in
            // between.
            std::lock_guard<std::mutex> lock(mutex_);
            box->jobUri = uri;
            if (box->cancel)
                error = "cancelled";
        }
        bool more = error.empty();
        while (more) {
            HttpRequest next;
            next.method = "GET";
            next.path = uri + "/NextDocument";
            next.host = scan.host;
            HttpResponse doc = service_->Handle(next);
            if (doc.status != 200 || !doc.stream) {
                // The feeder ran empty after pages: the batch is done.
                if (!(doc.status == 404 && box->added > 0))
                    error = doc.body;
                break;
            }
            std::string jpeg;
            // Read gives a positive count for data, 0 at the end and a negative number on failure.
            char buffer[65536];
            long n;
            while ((n = doc.stream->Read(buffer, sizeof buffer)) > 0) {
                jpeg.append(buffer, std::size_t(n));
                if (jpeg.size() > limits_.trayBytes)
                    break;
            }
            doc.stream->Close();
            // Left with a positive `n` when the page outgrew the tray and with a negative one when
            // the stream failed; 0 alone is a complete page.
            if (n != 0) {
                error = jpeg.size() > limits_.trayBytes ? "the page is larger than the tray"
                                                        : "the scan failed or was cancelled";
                break;
            }
            // Read while the next page scans; the words join the page.
            std::shared_ptr<PageWords> words;
            pmtool::GreyImage grey;
            // Done before the lock is taken, because Submit may wait for the recognisers and
            // requests would wait with it. An image that cannot be decoded leaves `words` null.
            if (ocr_ && GreyOf(jpeg, scan.dpi, &grey))
                words = ocr_->Submit(std::move(grey));
            std::lock_guard<std::mutex> lock(mutex_);
            if (!AddPage(*box, std::move(jpeg), scan.dpi, scan.replace, std::move(words), &error))
                break;
            ++box->added;
            // Only a plain feeder scan goes round again. The flatbed, a rescan and a single page
            // leave the loop after one page, as does a cancel or the server's stop.
            more = scan.source == "Feeder" && !scan.replace && !scan.single && !box->cancel &&
                   !stopping_;
            if (box->cancel)
                error = "cancelled";
        }
        // A job left with pages to come is ended, not left to time out.
        HttpRequest end;
        end.method = "DELETE";
        end.path = uri;
        end.host = scan.host;
        service_->Handle(end);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The error is often the body of an answer, which ends in a newline; the page shows it within
    // a line.
    while (!error.empty() && (error.back() == '\n' || error.back() == ' '))
        error.pop_back();
    // A cancelled scan ended as asked: no error, whatever broke off.
    box->error = box->cancel ? "" : error;
    // From here on the box counts as idle: another request may join this thread or start the next
    // scan, so nothing after this block may use the lock or the box's state.
    box->scanning = false;
    box->jobUri.clear();
    box->touched = clock_();
}

// The caller holds the lock. A null box means a browser without a tray: it gets the same shape
// with no pages, but without "send".
std::string Tray::StateJson(const Box* box) const {
    nlohmann::json j;
    j["pages"] = nlohmann::json::array();
    j["limits"] = {{"pages", limits_.pages},
                   {"bytes", limits_.trayBytes},
                   {"idleSeconds", limits_.idle.count()}};
    j["ocr"] = bool(ocr_); // the searchable PDF is offered
    if (!box) {
        j["scan"] = {
            {"running", false}, {"cancelled", false}, {"job", ""}, {"added", 0}, {"error", ""}};
        j["bytes"] = 0;
        return j.dump() + "\n";
    }
    // The ending of the image address must match the test in Handle, which answers 404 for the
    // wrong one.
    for (const Page& p : box->pages)
        j["pages"].push_back(
            {{"id", p.id},
             {"rotation", p.rotation},
             {"width", p.width},
             {"height", p.height},
             {"dpi", p.dpi},
             {"bytes", p.size},
             {"image", "/api/tray/pages/" + std::to_string(p.id) + (p.png ? ".png" : ".jpg")}});
    j["scan"] = {{"running", box->scanning},
                 {"cancelled", box->cancel},
                 {"job", box->jobUri},
                 {"added", box->added},
                 {"error", box->error}};
    j["bytes"] = box->bytes;
    j["send"] = {
        {"state", box->sendState}, {"destination", box->sendTo}, {"message", box->sendMessage}};
    return j.dump() + "\n";
}

std::string Tray::BuildPdf(const std::vector<Page>& pages, bool searchable) const {
    // Owns the images while the builder holds pointers to them. The pointers are to the strings
    // and not to the vector's elements, so they survive its growth; `text` has its full size from
    // the start for the same reason.
    std::vector<std::shared_ptr<const std::string>> data;
    // Every page's words, waited for: the last page's may still be read.
    std::vector<pmtool::PageText> text(pages.size());
    PdfBuilder builder;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const Page& p = pages[i];
        data.push_back(ReadPage(p));
        // Pages that could not be decoded for reading have no words and get no text layer. If no
        // page has one, the builder leaves out the font too.
        const bool layer = searchable && ocr_ && p.words;
        if (layer)
            text[i] = ocr_->Wait(*p.words);
        builder.Add(p, data.back().get(), layer ? &text[i] : nullptr);
    }
    return builder.Build();
}

// The tray's PDF (searchable: as the download with ?ocr=1) to a destination,
// on the tray's send thread. The document goes through a private file (the
// transfers read a file), named so that a start after a crash clears it with
// the pages.
void Tray::RunSend(std::shared_ptr<Box> box, std::vector<Page> pages, std::string name,
                   bool searchable) {
    std::string message;
    std::string state = "failed";
    // Not null: Handle starts this thread only after the same lookup has succeeded.
    const pmdest::Destination* destination = destinations_->Find(name);
    const char* tmp = std::getenv("TMPDIR");
    std::string path =
        (cacheDirectory_.empty() ? std::string(tmp && *tmp ? tmp : "/tmp") : cacheDirectory_) +
        "/" + kFilePrefix + "send-XXXXXX.pdf";
    // Replaces the six X in `path` and creates the file under that new name. The 4 is the length
    // of ".pdf", which stays behind them.
    int fd = mkstemps(path.data(), 4);
    if (fd < 0) {
        message = "no room for the document on the server";
    } else {
        const std::string pdf = BuildPdf(pages, searchable);
        bool written = true;
        for (std::size_t off = 0; off < pdf.size() && written;) {
            ssize_t n = write(fd, pdf.data() + off, pdf.size() - off);
            written = n > 0;
            off += written ? static_cast<std::size_t>(n) : 0;
        }
        close(fd);
        if (!written) {
            message = "no room for the document on the server";
        } else {
            pmdest::Options options;
            options.credentialsFile = destinations_->path;
            options.caFile = destinations_->caFile;
            options.knownHosts = destinations_->knownHosts;
            if (!destinations_->pattern.empty())
                options.pattern = destinations_->pattern;
            std::time_t now = std::time(nullptr);
            localtime_r(&now, &options.when);
            // Points into the box, which the shared pointer held by this thread keeps alive until
            // the transfer has returned.
            options.cancel = &box->sendCancel;
            options.sleep = sendSleep_;
            pmdest::Result r = pmdest::Send(*destination, path, "application/pdf", "pdf", options);
            // The administrator's log gets the whole message; the page gets
            // the destination's name and what happened, never its URL.
            std::fprintf(stderr, "pmscan-server: send to %s: %s\n", name.c_str(),
                         r.message.c_str());
            if (r.outcome == pmdest::Outcome::Sent) {
                state = "sent";
                message = r.name.empty() ? "sent" : "sent as " + r.name;
            } else if (r.outcome == pmdest::Outcome::Cancelled) {
                state = "cancelled";
                message = "cancelled";
            } else {
                message = std::string(pmdest::CauseWords(r.cause)) + "; the server's log says more";
            }
        }
        // Reached after success, failure and cancel alike, so the document does not outlast the
        // transfer.
        unlink(path.c_str());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // As at the end of a scan, this tells others that the thread may be joined; the result is
    // stored under the same lock, so no state in between is seen.
    box->sending = false;
    box->sendState = state;
    box->sendMessage = message;
    box->touched = clock_();
}

// Holds the lock for the whole request, except where it calls the service or builds a document.
// Expire runs before Find, so a browser that comes back too late finds its tray gone and does not
// revive it.
HttpResponse Tray::Handle(const HttpRequest& request) {
    const std::string& path = request.path;
    const std::string& method = request.method;
    const bool get = method == "GET" || method == "HEAD";
    // Reads the box, so it must be called with the lock held; the box may be null.
    auto json = [&](const Box* box, int status = 200) {
        HttpResponse r;
        r.status = status;
        r.contentType = "application/json";
        r.body = StateJson(box);
        r.headers.emplace_back("Cache-Control", "no-store");
        return r;
    };

    std::unique_lock<std::mutex> lock(mutex_);
    Expire();
    std::shared_ptr<Box> box = Find(request);

    if (path == "/api/tray") {
        // Looking does not make a tray; only starting a scan does.
        if (get)
            return json(box.get());
        if (method != "DELETE")
            return NotAllowed("GET, HEAD, DELETE");
        // While a scan runs nothing is removed, and the answer simply shows the pages still there.
        if (box && !box->scanning) {
            for (const Page& page : box->pages)
                DropPage(page);
            box->pages.clear();
            box->bytes = 0;
        }
        return json(box.get());
    }

    if (path == "/api/tray/scan") {
        if (method == "DELETE") {
            std::string uri;
            if (box && box->scanning) {
                box->cancel = true;
                uri = box->jobUri;
            }
            // Cancelling calls into the service, and the scan thread needs the lock to come to its
            // end. The local shared pointer keeps the box alive meanwhile, and the lock is taken
            // again because the answer reads the box.
            lock.unlock();
            if (!uri.empty()) {
                HttpRequest cancel;
                cancel.method = "DELETE";
                cancel.path = uri;
                cancel.host = request.host;
                service_->Handle(cancel);
            }
            lock.lock();
            return json(box.get());
        }
        if (method != "POST")
            return NotAllowed("POST, DELETE");
        // With the last argument false, bad JSON gives a discarded value instead of an exception,
        // and is_object is false for it.
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object())
            return Answer(400, "the body is not a JSON object");
        TrayScan scan;
        scan.host = request.host;
        // at() throws for a missing key, and get() and value() for a wrong type, so those mistakes
        // all end in the one answer below.
        try {
            scan.scanner = body.at("scanner").get<std::string>();
            scan.source = body.value("source", std::string("Platen"));
            scan.mode = body.value("mode", std::string("RGB24"));
            const auto& area = body.at("area");
            const auto& replace =
                body.contains("replace") ? body["replace"] : nlohmann::json(uint64_t(0));
            // Whole numbers in range only: a float or a huge number would
            // not convert to the int it is read into.
            if (!Whole(body.at("resolution"), 1, 9600, &scan.dpi) ||
                !Whole(area.at("x"), 0, 0xFFFFF, &scan.x) ||
                !Whole(area.at("y"), 0, 0xFFFFF, &scan.y) ||
                !Whole(area.at("w"), 0, 0xFFFFF, &scan.w) ||
                !Whole(area.at("h"), 0, 0xFFFFF, &scan.h) || !replace.is_number_unsigned())
                return Answer(400, "resolution and area {x, y, w, h} are whole numbers in range");
            scan.replace = replace.get<uint64_t>();
            scan.single = body.value("single", false);
        } catch (const nlohmann::json::exception&) {
            return Answer(400, "a scan takes scanner, resolution and area {x, y, w, h}");
        }
        // The names go into XML and a path: only the few known words pass.
        if (scan.source != "Platen" && scan.source != "Feeder")
            return Answer(400, "source is Platen or Feeder");
        ColorMode mode;
        if (!ColorModeFromName(scan.mode, &mode))
            return Answer(400, "no such mode");
        // JPEG holds 8-bit grey and colour; PNG the rest, losslessly.
        if (mode != ColorMode::RGB24 && mode != ColorMode::Grayscale8)
            scan.format = "image/png";
        // The name becomes part of the path of RunScan's requests. Without "/" or "." in it, it
        // can name a single path element only.
        if (scan.scanner.empty() || scan.scanner.size() > 32 ||
            scan.scanner.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") !=
                std::string::npos)
            return Answer(404, "no such scanner");
        std::string cookie;
        // Made only after the fields of the request have been checked, so a malformed request uses
        // up no tray.
        if (!box) {
            box = Create(&cookie);
            if (!box)
                return Answer(503, "too many trays are in use; try again later");
        }
        if (box->scanning)
            return Answer(409, "this tray is scanning already");
        if (scan.replace && std::none_of(box->pages.begin(), box->pages.end(),
                                         [&](const Page& p) { return p.id == scan.replace; }))
            return Answer(404, "no such page");
        if (box->thread.joinable())
            box->thread.join(); // the last scan's thread, which has ended
        // The lock is held from the test of `scanning` to here, so two requests cannot both start
        // a scan. The state is reset before the thread exists, and the answer below already shows
        // the scan running.
        box->scanning = true;
        box->cancel = false;
        box->error.clear();
        box->added = 0;
        box->thread = std::thread(&Tray::RunScan, this, box, scan);
        HttpResponse r = json(box.get(), 202);
        if (!cookie.empty())
            r.headers.emplace_back("Set-Cookie", cookie);
        return r;
    }

    if (path == "/api/tray/order") {
        if (method != "POST")
            return NotAllowed("POST");
        if (!box)
            return Answer(404, "no tray");
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("order") || !body["order"].is_array() ||
            body["order"].size() != box->pages.size())
            return Answer(400, "order lists every page's id once");
        // Built aside, so a bad list leaves the order alone. Equal length and no id used twice
        // together mean that every page is there: with pages 3 and 5, the list [3, 3] fails at its
        // second entry. A page that arrived since the browser last looked makes the lengths
        // differ, and the list is refused.
        std::vector<Page> ordered;
        std::vector<bool> used(box->pages.size(), false);
        for (const auto& id : body["order"]) {
            if (!id.is_number_unsigned())
                return Answer(400, "order lists every page's id once");
            std::size_t k = 0;
            while (k < box->pages.size() && box->pages[k].id != id.get<uint64_t>())
                ++k;
            if (k == box->pages.size() || used[k])
                return Answer(400, "order lists every page's id once");
            used[k] = true;
            ordered.push_back(box->pages[k]);
        }
        box->pages = std::move(ordered);
        return json(box.get());
    }

    if (path == "/api/tray/destinations") {
        if (!get)
            return NotAllowed("GET, HEAD");
        // Only the names go out, and no tray is needed to ask for them.
        nlohmann::json names = nlohmann::json::array();
        if (destinations_)
            for (const auto& d : destinations_->destinations)
                names.push_back(d.name);
        HttpResponse r;
        r.contentType = "application/json";
        r.body = nlohmann::json{{"destinations", names}}.dump() + "\n";
        r.headers.emplace_back("Cache-Control", "no-store");
        return r;
    }

    if (path == "/api/tray/send") {
        if (method == "DELETE") {
            // Only asks for the stop. The state stays "sending" until RunSend has ended and stores
            // the outcome.
            if (box && box->sending)
                box->sendCancel = true;
            return json(box.get());
        }
        if (method != "POST")
            return NotAllowed("POST, DELETE");
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("destination") ||
            !body["destination"].is_string() || (body.contains("ocr") && !body["ocr"].is_boolean()))
            return Answer(400, "a send takes {\"destination\": NAME, \"ocr\": true or false}");
        const std::string name = body["destination"].get<std::string>();
        // Cannot throw, since the test above has made sure that "ocr" is a boolean if present;
        // there is no handler here as there is for a scan.
        const bool searchable = body.value("ocr", false);
        if (searchable && !ocr_)
            return Answer(404, kNoOcr);
        if (!destinations_ || !destinations_->Find(name))
            return Answer(404, "no such destination");
        if (!box || box->pages.empty())
            return Answer(404, "the tray is empty");
        if (box->sending)
            return Answer(409, "this tray is sending already");
        if (box->sendThread.joinable())
            box->sendThread.join(); // the last send's thread, which has ended
        box->sending = true;
        box->sendCancel = false;
        box->sendState = "sending";
        box->sendTo = name;
        box->sendMessage.clear();
        // Copies of the page records, as for the PDF download.
        box->sendThread = std::thread(&Tray::RunSend, this, box, box->pages, name, searchable);
        return json(box.get(), 202);
    }

    if (path == "/api/tray/document.pdf" || path == "/api/tray/pages.zip") {
        if (!get)
            return NotAllowed("GET, HEAD");
        if (!box || box->pages.empty())
            return Answer(404, "the tray is empty");
        // The two paths end in "pdf" and "zip", so the last letter tells them apart.
        const bool pdf = path.back() == 'f';
        // ?ocr=1: the searchable PDF, with each page's words under its image.
        bool searchable = false;
        // Compares each part between "&" as a whole. In "x=2&ocr=1" the parts run from 0 to 3 and
        // from 4 to 9, and the second matches; "ocr=10" would not. For the ZIP the loop does not
        // run.
        for (std::size_t at = 0; pdf && at <= request.query.size();) {
            std::size_t end = request.query.find('&', at);
            if (end == std::string::npos)
                end = request.query.size();
            searchable = searchable || request.query.compare(at, end - at, "ocr=1") == 0;
            at = end + 1;
        }
        if (searchable && !ocr_)
            return Answer(404, kNoOcr);
        // Copies of the page records: the pages are read without the lock,
        // and a file of a page deleted meanwhile simply reads short.
        std::vector<Page> pages = box->pages;
        // Building may wait for the recognisers and reads every page, while a running scan needs
        // the lock to add pages. The box must not be used after this.
        lock.unlock();
        HttpResponse r;
        if (pdf) {
            r.body = BuildPdf(pages, searchable);
            r.contentType = "application/pdf";
        } else {
            ZipBuilder builder;
            char name[32];
            // The names carry the tray's order, so unpacked files sort as the pages do. Turned
            // pages get an Exif orientation here, where the PDF uses /Rotate.
            for (std::size_t i = 0; i < pages.size(); ++i) {
                std::snprintf(name, sizeof name, "page-%03zu.%s", i + 1,
                              pages[i].png ? "png" : "jpg");
                builder.Add(name,
                            WithOrientation(*ReadPage(pages[i]), pages[i].png, pages[i].rotation));
            }
            r.body = builder.Build();
            r.contentType = "application/zip";
        }
        r.headers.emplace_back("Cache-Control", "no-store");
        r.headers.emplace_back("Content-Disposition", std::string("attachment; filename=\"") +
                                                          (pdf ? "scan.pdf" : "scan.zip") + "\"");
        return r;
    }

    const std::string prefix = "/api/tray/pages/";
    if (path.rfind(prefix, 0) == 0) {
        // "7.jpg" is split into the id 7 and the ending ".jpg" and means the image; "7" alone
        // means the page, to turn or delete.
        std::string id = path.substr(prefix.size());
        const std::size_t dot = id.find('.');
        const std::string suffix = dot == std::string::npos ? "" : id.substr(dot);
        const bool image = !suffix.empty();
        id = id.substr(0, dot);
        // Twelve digits at most fit a uint64_t easily, so stoull below cannot throw.
        if (id.empty() || id.size() > 12 || id.find_first_not_of("0123456789") != std::string::npos)
            return Answer(404, "no such page");
        const uint64_t number = std::stoull(id);
        auto page = box ? std::find_if(box->pages.begin(), box->pages.end(),
                                       [&](const Page& p) { return p.id == number; })
                        : std::vector<Page>::iterator();
        // The box is tested first: without one, `page` is an empty iterator that must not be
        // compared or followed.
        if (!box || page == box->pages.end() || (image && suffix != (page->png ? ".png" : ".jpg")))
            return Answer(404, "no such page");
        if (image) {
            if (!get)
                return NotAllowed("GET, HEAD");
            // The image goes out as scanned, whatever the page's rotation, which the state
            // reports. Turning a page therefore does not make a cached image stale.
            HttpResponse r;
            r.contentType = page->png ? "image/png" : "image/jpeg";
            r.body = *ReadPage(*page);
            // A page's id is never used again in its tray.
            r.headers.emplace_back("Cache-Control", "private, max-age=3600");
            return r;
        }
        if (method == "DELETE") {
            // Both steps read the page, so they come before the erase, which makes `page` invalid.
            box->bytes -= page->size;
            DropPage(*page);
            box->pages.erase(page);
            return json(box.get());
        }
        if (method != "POST")
            return NotAllowed("POST, DELETE");
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("rotate") || !body["rotate"].is_number_integer())
            return Answer(400, "a page takes {\"rotate\": 90, -90 or 180}");
        const int64_t turn = body["rotate"].get<int64_t>();
        if (turn != 90 && turn != -90 && turn != 180)
            return Answer(400, "a page takes {\"rotate\": 90, -90 or 180}");
        // Kept in 0 to 270 for either direction: from 0 a turn of -90 gives -90 + 360 = 270, and
        // from 270 a turn of 180 gives 450 % 360 = 90. The added 360 is needed because % keeps the
        // sign of a negative number.
        page->rotation = int(((page->rotation + turn) % 360 + 360) % 360);
        return json(box.get());
    }
    return Answer(404, "not found");
}

} // namespace pmserver
