// The writers that live in files of their own; MakeWriter hands them out.
#pragma once

#include <memory>

#include "image_writer.h"

namespace pmtool {

std::unique_ptr<ImageWriter> MakeJpegWriter(ByteSink* sink, const WriterOptions& options);
std::unique_ptr<ImageWriter> MakePdfWriter(ByteSink* sink, const WriterOptions& options);

} // namespace pmtool
