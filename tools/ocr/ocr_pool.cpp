/*
 * Reads images on worker threads and keeps each result until it is asked for. Submit numbers an
 * image and queues it, Work reads the oldest one with the lock released and files the result under
 * that number, and Take hands it out and forgets it. One mutex guards the queue, the results, the
 * counters and the stop flag. Submitters, takers and workers all wait on one condition variable,
 * each for its own condition, so changes are announced with notify_all: waking a single thread
 * could pick one that cannot go on.
 */
#include "ocr_pool.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <memory>

namespace pmtool {

namespace {

int64_t ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

RecogniserFactory TesseractRecognisers(const std::vector<std::string>& languages,
                                       const std::string& directory) {
    // The outer function runs on the worker that calls it, so each worker loads an engine of its
    // own. The engine is held by shared_ptr because std::function needs a callable that can be
    // copied.
    return [languages, directory]() -> Recogniser {
        LimitRecogniserToOneThread();
        auto engine = std::make_shared<OcrEngine>();
        std::string why;
        const bool loaded = engine->Init(languages, directory, &why);
        return [engine, loaded, why](const GreyImage& page, PageText* text, std::string* error) {
            // A failed load is reported for each image instead of ending the thread, so a Take
            // that waits still gets an answer, with the reason.
            if (!loaded) {
                *error = why;
                return false;
            }
            return engine->Recognize(page, text, error);
        };
    };
}

int DefaultOcrThreads() {
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns the resulting
    // -1 into 1. Four cores give 3 threads, sixteen give 8.
    const int cores = int(std::thread::hardware_concurrency());
    return std::clamp(cores - 1, 1, 8);
}

OcrPool::OcrPool(int threads, std::size_t maxInFlight, RecogniserFactory factory)
    : maxInFlight_(std::max<std::size_t>(maxInFlight, 1)), factory_(std::move(factory)) {
    // The interrupt signals stay with the thread doing the transfer.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    // A new thread inherits the signal mask of its creator, so the signals are blocked before the
    // workers start and the old mask is put back afterwards.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    for (int i = 0; i < std::max(threads, 1); ++i)
        workers_.emplace_back([this] { Work(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

OcrPool::~OcrPool() {
    Stop();
}

void OcrPool::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so a thread that has just tested its condition cannot miss the
        // wake-up that follows.
        stopping_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    for (std::thread& t : workers_)
        if (t.joinable())
            t.join();
}

uint32_t OcrPool::Submit(GreyImage page) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return inFlight_ < maxInFlight_ || stopping_; });
    const uint32_t index = next_++;
    queue_.emplace_back(index, std::move(page));
    ++inFlight_;
    peakInFlight_ = std::max(peakInFlight_, inFlight_);
    lock.unlock();
    changed_.notify_all();
    return index;
}

bool OcrPool::Take(uint32_t index, bool wait, OcrResult* result) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A number not given out yet is refused at once, even with wait set.
    if (index >= next_)
        return false;
    if (wait)
        changed_.wait(lock, [&] { return done_.count(index) > 0 || stopping_; });
    // Looked up again after the wait, which also ends on a stop; a result already filed is still
    // handed over then.
    const auto found = done_.find(index);
    if (found == done_.end())
        return false;
    *result = std::move(found->second);
    done_.erase(found);
    return true;
}

std::size_t OcrPool::PeakInFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peakInFlight_;
}

void OcrPool::Work() {
    const Recogniser recognise = factory_();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (stopping_)
            return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        // Recognition runs unlocked, so other workers, Submit and Take go on meanwhile.
        lock.unlock();
        OcrResult result;
        const int64_t start = ThreadCpuNs();
        result.ok = recognise(job.second, &result.text, &result.error);
        result.cpuNs = ThreadCpuNs() - start;
        job.second = GreyImage{}; // the copy's memory goes before the next page's
        lock.lock();
        done_[job.first] = std::move(result);
        --inFlight_;
        changed_.notify_all();
    }
}

} // namespace pmtool
