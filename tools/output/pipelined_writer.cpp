// The encoder thread and its bounded queue of row blocks.
#include "pipelined_writer.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace pmtool {

namespace {

using namespace std::chrono_literals;

// How often a waiting caller looks at the interrupt flag.
constexpr auto kInterruptPoll = 20ms;

// An empty body is enough, because it is the delivery of a caught signal that makes a blocked
// write return. SIGURG is ignored by default, so without a handler it would interrupt nothing.
void OnWake(int) {}

// The signal that cuts short a blocked write of the encoder thread.
void InstallWakeHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Zeroing leaves sa_flags at 0, hence no SA_RESTART. With that flag the kernel could
        // resume the write and the encoder would stay blocked.
        struct sigaction action = {};
        action.sa_handler = OnWake;
        sigemptyset(&action.sa_mask);
        sigaction(SIGURG, &action, nullptr);
    });
}

// Each block index moves from free_ to filling_, then queue_, then the encoder, and back to free_.
// Whoever holds the index works on that block's bytes without the lock; mutex_ covers the
// hand-over. One calling thread is assumed, since filling_ and the single result slot of Sync
// belong to it.
class PipelinedWriter : public ImageWriter {
public:
    PipelinedWriter(std::unique_ptr<ImageWriter> inner, PipelineStats* stats,
                    const volatile std::sig_atomic_t* interrupted)
        : inner_(std::move(inner)), stats_(stats), interrupted_(interrupted),
          blocks_(kPipelineBlocks) {
        if (interrupted_)
            InstallWakeHandler();
        for (std::size_t i = 0; i < blocks_.size(); ++i)
            free_.push_back(i);
        // The thread starts with the interrupt signals blocked, so they land
        // on the thread whose transfer they must cut short.
        sigset_t interrupts, previous;
        sigemptyset(&interrupts);
        for (int s : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&interrupts, s);
        // A new thread inherits the signal mask of its creator, so the mask must change before the
        // thread exists and is restored right after.
        pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
        thread_ = std::thread([this] { Encode(); });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    // Encode tests stop_ before the queue, so items still queued are dropped, not written. SIGURG
    // is repeated at every poll because one that lands just before the write starts interrupts
    // nothing. The handle stays valid throughout, as the thread is joined only after exited_ is
    // seen.
    ~PipelinedWriter() override {
        std::unique_lock<std::mutex> lock(mutex_);
        stop_ = true;
        wake_.notify_all();
        while (!ready_.wait_for(lock, kInterruptPoll, [this] { return exited_; }))
            if (Interrupted())
                pthread_kill(thread_.native_handle(), SIGURG);
        lock.unlock();
        thread_.join();
    }

    bool BeginImage(const ImageInfo& info) override {
        // Blocks are sized for the page's rows, so the encoder must be done
        // with the previous page's first.
        if (!Sync(Command::Idle))
            return false;
        // A block left over from a page that was not ended goes back with its rows dropped. The
        // encoder is idle after the Sync above, so free_ needs no lock here.
        if (filling_ != kNone) {
            free_.push_back(filling_);
            filling_ = kNone;
        }
        rowBytes_ = RowBytes(info.row, info.width);
        // Whole rows only: with 2550 bytes a row, 262144 / 2550 gives 102 rows. A row of 300000
        // bytes gives 0, which is raised to 1, and an empty row must not become a divisor.
        blockRows_ = rowBytes_ ? std::max<std::size_t>(1, kPipelineBlockBytes / rowBytes_) : 1;
        for (Block& block : blocks_)
            block.bytes.resize(blockRows_ * rowBytes_);
        info_ = info;
        return Sync(Command::Begin);
    }

    bool WriteRow(const uint8_t* row) override {
        if (filling_ == kNone) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Setting the flag does not notify ready_, so the wait has to time out to see it. The
            // flag is read only after a poll passes with neither a free block nor a failure.
            while (!ready_.wait_for(lock, kInterruptPoll,
                                    [this] { return !free_.empty() || failed_; })) {
                if (Interrupted()) {
                    error_ = "interrupted";
                    return false;
                }
            }
            if (failed_)
                return Failed();
            filling_ = free_.back();
            free_.pop_back();
            blocks_[filling_].rows = 0;
        }
        Block& block = blocks_[filling_];
        std::memcpy(block.bytes.data() + block.rows * rowBytes_, row, rowBytes_);
        if (++block.rows == blockRows_)
            return Push();
        return true;
    }

    // The partly filled last block must be queued before End, so that its rows reach the inner
    // writer first.
    bool EndImage() override { return Push() && Sync(Command::End); }

    bool Finish() override {
        // Rows still queued belong to a page that was not ended: the writer
        // leaves it out, so it need not encode them first.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set for good. Queued Rows items then pass through Run without encoding, while a
            // block the encoder has already taken is still written out.
            discarding_ = true;
            if (filling_ != kNone)
                free_.push_back(filling_);
        }
        filling_ = kNone;
        return Sync(Command::Finish);
    }

private:
    enum class Command { Rows, Idle, Begin, End, Finish };
    struct Item {
        Command command;
        std::size_t block;
    };
    struct Block {
        std::vector<uint8_t> bytes;
        std::size_t rows = 0;
    };
    static constexpr std::size_t kNone = ~std::size_t(0);

    // Hands the block being filled to the encoder.
    bool Push() {
        // Nothing is pending when the page's rows filled the last block exactly, or when it had no
        // rows.
        if (filling_ == kNone)
            return true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failed_)
                return Failed();
            queue_.push_back({Command::Rows, filling_});
        }
        filling_ = kNone;
        wake_.notify_all();
        return true;
    }

    // Queues `command` and waits for its result.
    bool Sync(Command command) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Finish goes through even after a failed row, so the inner writer still gets its closing
        // call.
        if (failed_ && command != Command::Finish)
            return Failed();
        queue_.push_back({command, kNone});
        // Cleared under the same lock that queues the command, so the encoder cannot report the
        // result before this reset.
        done_ = false;
        wake_.notify_all();
        ready_.wait(lock, [this] { return done_; });
        if (!result_) {
            error_ = innerError_;
            return false;
        }
        return true;
    }

    bool Interrupted() const { return interrupted_ && *interrupted_; }

    // Called with the lock held.
    bool Failed() {
        error_ = innerError_;
        return false;
    }

    void Encode() {
        for (;;) {
            Item item;
            bool discard;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_) {
                    exited_ = true;
                    ready_.notify_all();
                    return;
                }
                item = queue_.front();
                queue_.pop_front();
                // Sampled once per item, under the lock, so Run can work without it and the caller
                // can keep queuing meanwhile.
                discard = discarding_ || failed_;
            }
            const auto start = std::chrono::steady_clock::now();
            const bool ok = Run(item, discard);
            if (stats_)
                stats_->encodeNs += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!ok) {
                    innerError_ = inner_->error();
                    if (innerError_.empty())
                        innerError_ = "the image encoder failed";
                }
                if (item.command == Command::Rows) {
                    // The block is returned on failure too. Rows dropped afterwards count as
                    // successes, so they leave the first error text in place.
                    free_.push_back(item.block);
                    failed_ = failed_ || !ok;
                } else {
                    result_ = ok;
                    done_ = true;
                }
            }
            ready_.notify_all();
        }
    }

    bool Run(const Item& item, bool discard) {
        switch (item.command) {
        case Command::Rows: {
            if (discard)
                return true;
            const Block& block = blocks_[item.block];
            for (std::size_t i = 0; i < block.rows; ++i)
                if (!inner_->WriteRow(block.bytes.data() + i * rowBytes_))
                    return false;
            return true;
        }
        // Does no work: the queue runs in order, so its completion proves that every earlier item
        // is done.
        case Command::Idle:
            return true;
        case Command::Begin:
            return inner_->BeginImage(info_);
        case Command::End:
            return inner_->EndImage();
        case Command::Finish:
            return inner_->Finish();
        }
        return false;
    }

    std::unique_ptr<ImageWriter> inner_;
    PipelineStats* stats_;
    const volatile std::sig_atomic_t* interrupted_;
    // Set by the calling thread while the encoder is idle (BeginImage).
    ImageInfo info_;
    // Changed only in BeginImage after the Idle command, which is why Run reads them without the
    // lock.
    std::size_t rowBytes_ = 0, blockRows_ = 1;
    std::vector<Block> blocks_;
    std::size_t filling_ = kNone; // the block the calling thread fills

    std::mutex mutex_;
    std::condition_variable wake_;  // the encoder: work or stop
    std::condition_variable ready_; // the caller: a free block or a result
    std::deque<Item> queue_;
    std::vector<std::size_t> free_;
    bool failed_ = false; // a row failed; rows after it are dropped
    bool discarding_ = false;
    bool done_ = false, result_ = false;
    bool stop_ = false, exited_ = false;
    std::string innerError_;
    std::thread thread_;
};

} // namespace

std::unique_ptr<ImageWriter> Pipelined(std::unique_ptr<ImageWriter> inner, PipelineStats* stats,
                                       const volatile std::sig_atomic_t* interrupted) {
    if (!inner)
        return nullptr;
    return std::make_unique<PipelinedWriter>(std::move(inner), stats, interrupted);
}

} // namespace pmtool
