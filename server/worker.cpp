// The worker process: one scanner, the library, and the message loop.
#include "worker.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include <algorithm>

#include "area.h"
#include "encoder.h"
#include "output/image_format.h"
#include "replies.h"
#include "scanner.h"

namespace pmserver {

namespace {

// Cuts the text to kErrorText - 1 characters plus the terminator, so `to` must have room for
// kErrorText bytes. The "%s" keeps a percent sign in the text from being read as a format.
void CopyText(char* to, const std::string& text) {
    std::snprintf(to, kErrorText, "%s", text.c_str());
}

// Sends the encoder's bytes as Data messages of at most kMaxPayload, and
// takes an Abort that arrives while it waits for room. The encoder thread
// writes while the scan thread flushes after each library call and looks for
// an Abort, so one guard serialises everything that touches the buffer, the
// state or the channel's receiving side.
class ChannelSink : public pmtool::ByteSink {
public:
    // Holds the channel by reference, so the channel must outlive the sink. The buffer never grows
    // past the kMaxPayload reserved here.
    explicit ChannelSink(const Channel& channel) : channel_(channel) {
        buffer_.reserve(kMaxPayload);
    }
    // True means the bytes were taken, not that they were sent: a rest smaller than a block waits
    // for more bytes or for Flush. With 10 bytes of room and 25 to write, 10 fill the block, it is
    // sent, and 15 stay. After an abort with a full buffer, room is 0, nothing is taken, and the
    // failing flush ends the loop.
    bool Write(const void* bytes, std::size_t size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto* data = static_cast<const uint8_t*>(bytes);
        while (size > 0) {
            std::size_t room = kMaxPayload - buffer_.size();
            std::size_t take = size < room ? size : room;
            buffer_.insert(buffer_.end(), data, data + take);
            data += take;
            size -= take;
            if (buffer_.size() == kMaxPayload && !FlushLocked())
                return false;
        }
        return true;
    }
    bool Flush() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return FlushLocked();
    }
    // Takes waiting messages; true once an Abort came.
    bool CheckAbort() {
        std::lock_guard<std::mutex> lock(mutex_);
        return CheckAbortLocked();
    }
    void set_lines(uint32_t lines) {
        std::lock_guard<std::mutex> lock(mutex_);
        linesDone_ = lines;
    }
    // Tells the scan thread whether a failed encoder call came from a lost channel or from the
    // encoder itself.
    bool aborted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return aborted_;
    }
    void NewPage() { set_lines(0); }

private:
    // The caller must hold mutex_, which is not recursive; that is why Write and Flush share this
    // helper. With nothing buffered it sends no message and only reports whether the scan still
    // runs.
    bool FlushLocked() {
        if (buffer_.empty())
            return !aborted_;
        while (!aborted_) {
            int ready = channel_.WaitWritableOrMessage();
            if (ready == 0)
                return Lost();
            // A message came before there was room. It must be read first, since an Abort ends the
            // wait; after another kind of message the loop waits again.
            if (ready == 2) {
                CheckAbortLocked();
                continue;
            }
            // The count is the one last set by the scan thread, so blocks sent while rows of a
            // band are being written still carry the total of the band before.
            DataHeader header = {linesDone_};
            if (!channel_.Send(MsgType::Data, &header, sizeof header, buffer_.data(),
                               buffer_.size()))
                return Lost();
            buffer_.clear();
            return true;
        }
        return false;
    }
    bool CheckAbortLocked() {
        while (!aborted_ && channel_.Readable()) {
            MsgType type;
            std::vector<uint8_t> payload;
            if (!channel_.Receive(&type, &payload, 0))
                return Lost();
            // Messages of other types that arrive during a scan are read and dropped.
            if (type == MsgType::Abort)
                Lost();
        }
        return aborted_;
    }
    // Set once, under the guard, before aborted_ is seen by anyone.
    bool Lost() {
        aborted_ = true;
        error_ = "the scan was cancelled or the client went away";
        return false;
    }
    const Channel& channel_;
    std::mutex mutex_;
    std::vector<uint8_t> buffer_;
    uint32_t linesDone_ = 0;
    bool aborted_ = false;
};

// Answers one request at a time on the channel. The scanner is opened by the first request that
// needs it and stays open between requests; a failed status query or page closes it, and the next
// request opens it again. A scan order passes through ReadStatus, Prepare and ScanPages, and ends
// with one Done whatever happened.
class Worker {
public:
    Worker(int fd, std::string uri) : channel_(fd), uri_(std::move(uri)) {}
    ~Worker() { Close(); }

    int Run() {
        for (;;) {
            MsgType type;
            std::vector<uint8_t> payload;
            if (!channel_.Receive(&type, &payload))
                return 0; // the front went away
            switch (type) {
            case MsgType::Identify:
                Identify();
                break;
            case MsgType::Status:
                Status();
                break;
            case MsgType::Scan: {
                ScanOrder order;
                // An order that does not decode is still answered with Done, so the other side is
                // not left waiting for a result.
                if (Decode(payload, &order))
                    Scan(order);
                else
                    Done(DoneResult::Refused, 0, "malformed scan order");
                break;
            }
            default:
                break; // an Abort after its scan ended
            }
        }
    }

private:
    // Returns at once when a scanner is already held, without testing that it still answers.
    bool Open(std::string* error) {
        if (scanner_)
            return true;
        auto scanner = std::make_unique<pmdriver::Scanner>();
        if (scanner->Open(uri_, {}, error) != PMHOST_OK)
            return false;
        if (!scanner->open()) {
            *error = "the scanner did not answer its identification (error " +
                     std::to_string(scanner->LastFailure().scanError) + ")";
            return false;
        }
        // Kept only after both steps succeeded. A failure leaves scanner_ null, so the next
        // request tries from the start.
        scanner_ = std::move(scanner);
        return true;
    }

    void Close() { scanner_.reset(); }

    bool HasFeeder() const {
        return scanner_ && scanner_->identity().unit == pmdriver::OptionUnit::Feeder;
    }

    void Identify() {
        // Zeroed, so `ok` stays 0 and the fields stay empty when the scanner cannot be opened;
        // only the error text is then filled in.
        IdentityMsg reply = {};
        std::string error;
        if (Open(&error)) {
            const pmdriver::Identity& id = scanner_->identity();
            reply.ok = 1;
            std::memcpy(reply.levelText, scanner_->context().commandLevelText, 3);
            reply.maxWidth = id.bedWidth;
            reply.maxHeight = id.bedHeight;
            // The reply has room for PM_MAX_RESOLUTIONS entries; resolutions beyond that are left
            // out from the end of the list.
            const std::size_t count =
                std::min(id.resolutions.size(), std::size_t(PM_MAX_RESOLUTIONS));
            reply.resolutionCount = int32_t(count);
            for (std::size_t i = 0; i < count; ++i)
                reply.resolutions[i] = id.resolutions[i];
            reply.optionUnit = HasFeeder()                             ? OptionUnit::Feeder
                               : id.unit == pmdriver::OptionUnit::Film ? OptionUnit::Film
                                                                       : OptionUnit::None;
        } else {
            CopyText(reply.error, error);
        }
        channel_.Send(MsgType::Identity, &reply, sizeof reply);
    }

    // Opens the scanner if needed, fills the reply, and keeps pageLoaded_ and pagesWaiting_ for
    // ScanPages. On failure those two keep their old values, so a caller must not go on to use
    // them.
    bool ReadStatus(StatusMsg* reply) {
        *reply = {};
        std::string error;
        if (!Open(&error)) {
            CopyText(reply->error, error);
            return false;
        }
        pmdriver::ExtStatus status;
        if (!pmdriver::QueryExtStatus(&status)) {
            CopyText(reply->error, "the status query failed");
            // Dropping the scanner makes the next request open and identify it anew.
            Close();
            return false;
        }
        reply->ok = 1;
        reply->warmingUp = status.warmingUp;
        reply->fatal = status.fatal;
        // Without a feeder both fields stay zero, whatever the unit's status says.
        if (HasFeeder()) {
            reply->feederLoaded = status.unit.pagesWaiting || status.unit.pageLoaded;
            reply->feederJam = status.unit.jam;
        }
        pageLoaded_ = status.unit.pageLoaded;
        pagesWaiting_ = status.unit.pagesWaiting;
        return true;
    }

    void Status() {
        StatusMsg reply;
        // The result can be ignored: a failed query is sent too, with `ok` 0 and the error text.
        ReadStatus(&reply);
        channel_.Send(MsgType::StatusReply, &reply, sizeof reply);
    }

    void Done(DoneResult result, int pages, const std::string& error) {
        DoneMsg done = {};
        done.result = result;
        done.pages = pages;
        CopyText(done.error, error);
        channel_.Send(MsgType::Done, &done, sizeof done);
    }

    // The record and the library's area, as the pmscan tool fills them.
    bool Prepare(const ScanOrder& order, std::string* error) {
        // Needs an open scanner, which Scan ensures by calling ReadStatus first. These settings
        // are made once per order and hold for all its pages.
        DeviceContext& c = scanner_->context();
        c.resolutionX = c.resolutionY = order.dpi;
        c.pixelType = order.pixelType;
        c.previewMode = 0;
        c.monoInvert = 0;
        c.gamma = 220;
        c.meanRequest = 1;
        c.startDelayFactor = 0;
        c.tSetting = 0xFFFF;
        // The plan is worked out from the bed and the order alone; a plan that is not ok brings
        // its own reason, and nothing has been applied yet.
        const pmdriver::AreaPlan area = PlanEsclArea(
            pmdriver::BedOf(c), order.dpi, {order.left, order.top, order.width, order.height});
        if (!area.ok()) {
            *error = area.reason;
            return false;
        }
        if (!pmdriver::ApplyArea(c, area)) {
            *error =
                "the scanner refused the area (error " + std::to_string(PMGetScanError()) + ")";
            return false;
        }
        PMSetPixelType(order.pixelType);
        return true;
    }

    enum class PageResult { Ok, Cancelled, Failed };

    // Scans one page: starts the acquisition, checks the line layout, then pulls bands of lines
    // and hands them to the encoder row by row. Cancelled means the sink was aborted; Failed means
    // `error` has been filled in. Feeding and ejecting are left to ScanPages.
    PageResult ScanPage(const ScanOrder& order, int page, pmtool::ImageWriter* encoder,
                        ChannelSink* sink, std::string* error) {
        AcquireSetup setup = {};
        PMInitAcquire(1, nullptr, &setup);
        if (setup.status != 1) {
            *error = "the scan could not start (error " + std::to_string(PMGetScanError()) + ")";
            return PageResult::Failed;
        }
        const DeviceContext& c = scanner_->context();
        const uint32_t width = uint32_t(c.imageWidth), height = uint32_t(c.imageHeight);
        // Checked before any buffer is sized from these values. A line shorter than the pixel type
        // needs would make LineToRow read past its end, and the test for a positive size must come
        // before the cast and the division by the stride below.
        if (setup.pixelsPerLine != c.imageWidth || setup.lineCount != c.imageHeight ||
            setup.bytesPerLine <= 0 || setup.bytesPerLine > (1 << 20) ||
            std::size_t(setup.bytesPerLine) <
                pmtool::LineBytesNeeded(order.pixelType, false, width)) {
            PMAbortScan();
            *error = "the library reported a line layout that does not match the scan";
            return PageResult::Failed;
        }
        pmtool::ImageInfo info;
        info.width = width;
        info.height = height;
        info.dpiX = info.dpiY = order.dpi;
        pmtool::RowFormatFor(order.pixelType, false, &info.row);
        PageBeginMsg begin = {width, height, uint32_t(page),
                              uint32_t(pmtool::RowBytes(info.row, width))};
        channel_.Send(MsgType::PageBegin, &begin, sizeof begin);
        // Line counts in the Data headers start again at zero for each page.
        sink->NewPage();
        if (!encoder->BeginImage(info)) {
            PMAbortScan();
            return sink->aborted() ? PageResult::Cancelled : Fail(encoder, error);
        }
        const std::size_t stride = std::size_t(setup.bytesPerLine);
        // A band is as many whole lines as fit in 256 KiB, but at least one and no more than the
        // image has. A stride of 7500 bytes gives 262144 / 7500 = 34 lines, a buffer of 255000
        // bytes.
        std::size_t linesPerCall = (256 * 1024) / stride;
        linesPerCall = linesPerCall < 1 ? 1 : linesPerCall > height ? height : linesPerCall;
        buffer_.resize(linesPerCall * stride);
        row_.resize(pmtool::RowBytes(info.row, width));
        uint32_t delivered = 0;
        int idle = 0;
        for (;;) {
            if (sink->CheckAbort()) {
                PMAbortScan();
                return PageResult::Cancelled;
            }
            AcquireResult result = {};
            PMAcquireImage(buffer_.data(), uint32_t(buffer_.size()), &result);
            if (result.status != 1) {
                *error = "the scan failed (error " + std::to_string(PMGetScanError()) + ")";
                return PageResult::Failed;
            }
            // The negative test comes first because the casts would turn a negative count into a
            // huge one. The last test also keeps `height - delivered` from wrapping: with 90 of
            // 100 lines delivered, a call bringing 34 is refused.
            if (result.linesInCall < 0 || std::size_t(result.linesInCall) > linesPerCall ||
                uint32_t(result.linesInCall) > height - delivered) {
                PMAbortScan();
                *error = "the library delivered more lines than the image has";
                return PageResult::Failed;
            }
            // Lines lie `stride` bytes apart in the band, which may be more than a row needs;
            // LineToRow makes the row the encoder was promised in `info`.
            for (int32_t i = 0; i < result.linesInCall; ++i) {
                pmtool::LineToRow(order.pixelType, false, buffer_.data() + std::size_t(i) * stride,
                                  width, row_.data());
                if (!encoder->WriteRow(row_.data())) {
                    PMAbortScan();
                    return sink->aborted() ? PageResult::Cancelled : Fail(encoder, error);
                }
            }
            // Counted before the flush below, so its Data header includes this band.
            delivered += uint32_t(result.linesInCall);
            sink->set_lines(delivered);
            if (result.endOfImage)
                break;
            // Let the bytes of every call go at once: the client sees the
            // document grow while the scanner still moves.
            if (!sink->Flush()) {
                PMAbortScan();
                return PageResult::Cancelled;
            }
            // Counts the empty calls of the whole page: three are let through, the fourth ends the
            // scan.
            if (result.linesInCall == 0 && ++idle > 3) {
                PMAbortScan();
                *error = "the scanner stopped delivering lines";
                return PageResult::Failed;
            }
        }
        // The encoder was told the full height, so an image that ends short of it is a failure.
        if (delivered != height) {
            *error = "the image ended early";
            return PageResult::Failed;
        }
        if (!encoder->EndImage())
            return sink->aborted() ? PageResult::Cancelled : Fail(encoder, error);
        return PageResult::Ok;
    }

    static PageResult Fail(pmtool::ImageWriter* encoder, std::string* error) {
        *error = encoder->error();
        return PageResult::Failed;
    }

    // Refusals come before the sink and encoder exist, so a refused order sends no page data.
    void Scan(const ScanOrder& order) {
        StatusMsg status;
        // This also opens the scanner, which HasFeeder and Prepare below depend on.
        if (!ReadStatus(&status))
            return Done(DoneResult::Failed, 0, status.error);
        if (status.warmingUp)
            return Done(DoneResult::NotReady, 0, "the scanner is warming up");
        if (status.fatal)
            return Done(DoneResult::Failed, 0, "the scanner reports a fatal error");
        if (order.feeder && !HasFeeder())
            return Done(DoneResult::Refused, 0, "this scanner has no feeder");
        std::string error;
        if (!Prepare(order, &error))
            return Done(DoneResult::Refused, 0, error);
        // Declared before the encoder, which writes through a pointer to it, so the sink is
        // destroyed last.
        ChannelSink sink(channel_);
        std::unique_ptr<pmtool::ImageWriter> encoder =
            MakeDocumentWriter(DocFormat(order.format), &sink, order.quality, order.small != 0);
        if (!encoder)
            return Done(DoneResult::Refused, 0, "this build has no writer for the format");
        int pages = 0;
        std::string text;
        DoneResult result = ScanPages(order, status, encoder.get(), &sink, &pages, &text);
        // The encoder thread may still be sending a block of an ended scan:
        // it is stopped before Done, so no Data follows Done on the channel.
        encoder.reset();
        Done(result, pages, text);
    }

    // The pages of one order; `status` is the scanner's, read before the first.
    DoneResult ScanPages(const ScanOrder& order, StatusMsg status, pmtool::ImageWriter* encoder,
                         ChannelSink* sink, int* pages, std::string* text) {
        for (;;) {
            bool fed = false;
            // The feeder changes with every page, so its state is read again before the second and
            // later ones.
            if (*pages > 0 && !ReadStatus(&status)) {
                *text = status.error;
                return DoneResult::Failed;
            }
            if (order.feeder) {
                if (status.feederJam) {
                    *text = "paper jam in the feeder";
                    return DoneResult::Failed;
                }
                // Ends the loop both for an empty feeder and after the last sheet; the page count
                // tells them apart below. With two sheets and allPages, the third pass stops here
                // with a count of 2 and the document is finished.
                if (!pagesWaiting_)
                    break;
                PMFeed(0);
                fed = true;
            } else if (HasFeeder() && pagesWaiting_ && !pageLoaded_) {
                // As the pmscan tool does: a feeder holding pages scans its
                // next one; without pages the scanner scans what lies at the
                // scan position.
                PMFeed(0);
                fed = true;
            }
            PageResult result = ScanPage(order, *pages + 1, encoder, sink, text);
            // Done before the result is looked at, so a cancelled or failed sheet is ejected too,
            // and while the scanner is still open: a failure closes it below. Only a sheet fed
            // here is ejected.
            if (fed)
                PMEject(0);
            if (result == PageResult::Cancelled) {
                *text = "cancelled";
                return DoneResult::Cancelled;
            }
            if (result == PageResult::Failed) {
                Close();
                return DoneResult::Failed;
            }
            // Only completed pages count: when the third page fails, Done reports 2.
            ++*pages;
            if (!(order.feeder && order.allPages))
                break;
        }
        if (*pages == 0) {
            *text = "no page in the feeder";
            return DoneResult::NoDocument;
        }
        // Finish writes the end of the document into the sink, and Flush sends the last block,
        // which is seldom full. Both must succeed before the order counts as Ok.
        if (!encoder->Finish() || !sink->Flush()) {
            *text = encoder->error();
            return sink->aborted() ? DoneResult::Cancelled : DoneResult::Failed;
        }
        return DoneResult::Ok;
    }

    Channel channel_;
    std::string uri_;
    // Null while no scanner is open.
    std::unique_ptr<pmdriver::Scanner> scanner_;
    // The feeder's state at the last successful ReadStatus.
    bool pageLoaded_ = false, pagesWaiting_ = false;
    // One band from the library and one converted row; kept as members so that later pages can
    // reuse the memory.
    std::vector<uint8_t> buffer_, row_;
};

} // namespace

// Expects the channel's socket to be open already as kWorkerFd. Returns 0 once the channel can no
// longer be read, and the worker's destructor closes the scanner.
int RunWorker(const std::string& uri) {
    signal(SIGINT, SIG_IGN); // the front ends the workers by closing their sockets
    Worker worker(kWorkerFd, uri);
    return worker.Run();
}

} // namespace pmserver
