// The writers that live in files of their own; MakeWriter hands them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "image_writer.h"

namespace pmtool {

std::unique_ptr<ImageWriter> MakeJpegWriter(ByteSink* sink, const WriterOptions& options);
std::unique_ptr<ImageWriter> MakePdfWriter(ByteSink* sink, const WriterOptions& options);

// Rows held back at the top of a page to choose the zlib strategy of the
// fast effort on: a few millimetres of a page.
constexpr uint32_t kStrategyTrialRows = 32;

// The zlib strategy for level 1 on a page whose first rows, filtered as
// they will be compressed, are the `size` bytes at `filtered`: Z_RLE when
// the rows are noisy and it is smaller, otherwise Z_DEFAULT_STRATEGY.
int FastDeflateStrategy(const uint8_t* filtered, std::size_t size);

} // namespace pmtool
