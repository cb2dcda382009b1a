// A PDF writer with a text layer: the rows go to the PDF writer and into a
// grey copy; each band of the copy goes to the recognition pool as soon as
// it is complete (grey_copy.h), and the PDF writer takes the page's words,
// its bands' put together, when they are all read. Wrap it in Pipelined, so
// the copy is made on the encoder's thread.
//
// Reading order is the bands' from the top: a page in columns whose blank
// rows cross all of them is read band by band, each band's columns in turn.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ocr_pool.h"
#include "output/image_writer.h"

namespace pmtool {

// What recognition came to, for the tool's statistics and warnings.
struct OcrReport {
    std::vector<std::string> failures; // "page N: reason", one per page missing text
    std::vector<int64_t> pageCpuNs;    // each page's recognition, its bands' CPU clocks summed
};

// Writes to `sink` with `options` (its pageText is set here); `pool` and
// `report` (when given) must outlive the writer.
std::unique_ptr<ImageWriter> MakeSearchablePdfWriter(ByteSink* sink, WriterOptions options,
                                                     OcrPool* pool, OcrReport* report = nullptr);
// Writes to `file`, which the caller keeps open until Finish and closes.
std::unique_ptr<ImageWriter> MakeSearchablePdfWriter(std::FILE* file, WriterOptions options,
                                                     OcrPool* pool, OcrReport* report = nullptr);

} // namespace pmtool
