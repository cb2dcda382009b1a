// A PDF writer with a text layer: the rows go to the PDF writer and into a
// grey copy; at the end of each page the copy goes to the recognition pool
// and the PDF writer takes the page's words from the pool when they are
// ready. Wrap it in Pipelined, so the copy is made on the encoder's thread.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ocr_pool.h"
#include "output/image_writer.h"

namespace pmtool {

// What recognition came to, for the tool's statistics and warnings.
struct OcrReport {
    std::vector<std::string> failures; // "page N: reason", one per page left without text
};

// Writes to `sink` with `options` (its pageText is set here); `pool` and
// `report` (when given) must outlive the writer.
std::unique_ptr<ImageWriter> MakeSearchablePdfWriter(ByteSink* sink, WriterOptions options,
                                                     OcrPool* pool, OcrReport* report = nullptr);
// Writes to `file`, which the caller keeps open until Finish and closes.
std::unique_ptr<ImageWriter> MakeSearchablePdfWriter(std::FILE* file, WriterOptions options,
                                                     OcrPool* pool, OcrReport* report = nullptr);

} // namespace pmtool
