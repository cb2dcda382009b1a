// The file format and encoder of a scan, chosen once for every host: the
// format from a name or a file's extension, whether it can hold the mode's
// rows with the options given, and the writer (16-bit rows reduced in front
// of it when asked), encoding on a thread of its own.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "output/image_format.h"
#include "output/image_writer.h"
#include "output/pipelined_writer.h"

namespace pmdriver {

// The format for `asked` (a format name; empty: from `output`'s extension,
// and PNM for "-"). A PNM letter (pbm, pgm, ppm) must be the kind of image
// `mode` gives. False with the reason otherwise.
bool ChooseFormat(const std::string& asked, const std::string& output, const pmtool::ModeInfo& mode,
                  bool preview, pmtool::FileFormat* format, std::string* reason);

// The rows a scan of `pixelType` gives the file (after the reduction to 8
// bits when `reduceTo8`), with their palette and resolution.
pmtool::ImageInfo FileRows(int32_t pixelType, bool preview, bool reduceTo8, int dpi);

// Whether `format` can hold those rows with `options`; the reason when not.
bool CheckEncoder(pmtool::FileFormat format, int32_t pixelType, bool preview, bool reduceTo8,
                  const pmtool::WriterOptions& options, std::string* reason);

// The writer for a scan: `format` into `sink`/`file`, reducing 16-bit rows
// to 8 when `reduceTo8`, encoding on its own thread (figures into `stats`
// and an interrupt flag it watches when given, either may be null).
std::unique_ptr<pmtool::ImageWriter>
MakeEncoder(pmtool::FileFormat format, std::FILE* file, const pmtool::WriterOptions& options,
            bool reduceTo8, pmtool::PipelineStats* stats = nullptr,
            const volatile std::sig_atomic_t* interrupted = nullptr);
std::unique_ptr<pmtool::ImageWriter>
MakeEncoder(pmtool::FileFormat format, pmtool::ByteSink* sink, const pmtool::WriterOptions& options,
            bool reduceTo8, pmtool::PipelineStats* stats = nullptr,
            const volatile std::sig_atomic_t* interrupted = nullptr);

} // namespace pmdriver
