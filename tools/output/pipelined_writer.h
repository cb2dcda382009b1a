// A writer that encodes on a thread of its own, so the scanner's next lines
// travel while the previous ones are compressed. The thread that calls it
// (the one that owns the library) only copies rows into a bounded queue.
//
//   auto writer = Pipelined(MakeWriter(format, &sink, options));
//
// The same calls as any ImageWriter, with these differences:
// - WriteRow queues the row and returns at once; a failure of the encoder or
//   the sink shows in the next call (WriteRow, EndImage or Finish), so the
//   caller stops the scan one block later at most.
// - BeginImage, EndImage and Finish wait until the encoder has caught up and
//   return its result.
// - Finish drops rows still queued for a page that was not ended (a page
//   that failed half-way is left out in any case), so it returns soon after
//   an interrupt.
// - With `interrupted` given, a caller waiting for room in the queue gives up
//   once it is set (WriteRow fails with "interrupted"), and destroying the
//   writer then cuts short a write the encoder is blocked in (a pipe nobody
//   reads): its thread gets SIGURG, for which a handler that does nothing is
//   installed without SA_RESTART, and the write fails with EINTR.
// Memory: at most kPipelineBlocks blocks of kPipelineBlockBytes (or of one
// row, when a row is larger) are queued: 4 MB, beyond the encoder's own
// state. The encoder thread blocks the interrupt signals, so SIGINT, SIGTERM
// and SIGHUP still reach the thread doing the transfer.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "image_writer.h"

namespace pmtool {

inline constexpr std::size_t kPipelineBlocks = 16;
inline constexpr std::size_t kPipelineBlockBytes = 256 * 1024;

// What the encoder thread adds up, for `pmscan scan --stats`.
struct PipelineStats {
    std::atomic<int64_t> encodeNs{0}; // inside the wrapped writer's calls
};

// Wraps `inner`, which the pipeline owns and calls on its thread only; the
// encoder's time goes to `stats` when given. Null when `inner` is null.
std::unique_ptr<ImageWriter> Pipelined(std::unique_ptr<ImageWriter> inner,
                                       PipelineStats* stats = nullptr,
                                       const volatile std::sig_atomic_t* interrupted = nullptr);

} // namespace pmtool
