// The writers that live in files of their own; MakeWriter hands them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "image_writer.h"

namespace pmtool {

std::unique_ptr<ImageWriter> MakeJpegWriter(ByteSink* sink, const WriterOptions& options);
std::unique_ptr<ImageWriter> MakePdfWriter(ByteSink* sink, const WriterOptions& options);

// Whether Deflate's input goes through PNG's Up filter: for whole samples of
// 8 and 16 bits, where neighbouring rows of a scan are alike (on noisy pages
// about a quarter smaller and faster to deflate); not for palette indices
// and packed pixels, which it makes larger on noisy pages.
inline bool UpFilterHelps(const RowFormat& row) {
    return row.bitDepth >= 8 && row.kind != SampleKind::Palette;
}

// Rows held back at the top of a page to choose the zlib strategy of the
// fast effort on: a few millimetres of a page.
constexpr uint32_t kStrategyTrialRows = 32;

// The zlib strategy for level 1 on a page whose first rows, filtered as
// they will be compressed, are the `size` bytes at `filtered`: Z_RLE when
// the rows are noisy and it is smaller, otherwise Z_DEFAULT_STRATEGY.
int FastDeflateStrategy(const uint8_t* filtered, std::size_t size);

} // namespace pmtool
