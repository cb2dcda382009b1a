// Recognition beside the scan: a pool of our own threads, each with its own
// single-threaded recogniser, taking images (bands of the pages' grey
// copies) in the order they were scanned. The scan only hands them over;
// the PDF writer takes each one's words when they are ready.
//
// Memory: at most `maxInFlight` images are queued or being read; a Submit
// beyond that waits for a thread to finish one (the scan then waits too,
// which only happens when recognition is slower than the link). Results
// wait, small, until taken.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ocr_engine.h"

namespace pmtool {

// Reads one page; each pool thread makes its own with the factory.
using Recogniser = std::function<bool(const GreyImage& page, PageText* text, std::string* error)>;
using RecogniserFactory = std::function<Recogniser()>;

// A recogniser factory for tesseract with `languages` from `directory`.
RecogniserFactory TesseractRecognisers(const std::vector<std::string>& languages,
                                       const std::string& directory);

// Threads for recognition on this machine: one core left to the scan and
// the encoder, at least one, at most 8 (each holds its own models).
int DefaultOcrThreads();

struct OcrResult {
    PageText text;
    bool ok = false;
    std::string error;
    int64_t cpuNs = 0; // the recognising thread's CPU clock for the image
};

class OcrPool {
public:
    OcrPool(int threads, std::size_t maxInFlight, RecogniserFactory factory);
    // Stops after the pages being read; queued pages are dropped.
    ~OcrPool();
    // Stops as the destructor does, before it: a Take waiting then returns
    // false, so a thread waiting for results can be joined.
    void Stop();
    OcrPool(const OcrPool&) = delete;
    OcrPool& operator=(const OcrPool&) = delete;

    // Queues an image; returns its number (0, 1, ... in the order submitted).
    uint32_t Submit(GreyImage page);
    // The result of image `index`, once; false when not ready and not `wait`.
    bool Take(uint32_t index, bool wait, OcrResult* result);

    int threads() const { return int(workers_.size()); }
    // The most images queued or being read at once.
    std::size_t PeakInFlight() const;

private:
    void Work();

    const std::size_t maxInFlight_;
    RecogniserFactory factory_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;                  // a page queued, read or taken, or stopping
    std::deque<std::pair<uint32_t, GreyImage>> queue_; // waiting for a thread
    std::map<uint32_t, OcrResult> done_;               // read, not yet taken
    uint32_t next_ = 0;                                // the next image's number
    std::size_t inFlight_ = 0;                         // queued or being read
    std::size_t peakInFlight_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace pmtool
