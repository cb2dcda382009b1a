// `pmscan scan`: area and pixel type into the driver's record, the
// acquisition loop, and the pages of a batch into files.
#pragma once

#include <cstdint>
#include <string>

#include "exit_status.h"
#include "output/image_writer.h"
#include "session.h"
#include "warmup.h" // SetSleepFunction, for the tests

namespace pmtool {

struct ScanOptions {
    int resolution = 0; // dpi; 0: 300 when offered, else the nearest offered
    std::string mode = "color";
    double left = 0, top = 0;       // mm
    double width = -1, height = -1; // mm; negative: to the edge of the area
    bool preview = false;
    int gamma = 220; // the record's gamma setting
    bool invert = false;
    std::string output = "-"; // "-": standard output
    std::string format;       // empty: from the file name
    bool progress = false;
    bool batch = false;
    int batchCount = 0;               // 0: until the feeder is empty
    uint32_t warmupTimeoutMs = 60000; // 0: fail at once when the lamp is cold
    std::string source;               // flatbed, feeder, film; empty: from the option unit
    WriterOptions writer;             // compression and JPEG quality
    int depth = 0;                    // 8: 16-bit samples reduced to 8 bits
    bool stats = false;               // a line on standard error: bytes and times
    std::string ocr;                  // PDF text layer in these languages ("eng+deu"); empty: none
};

// Parses a gamma given as 2.2 or 220; false when it is not one the scanners
// know (1.0, 2.2, 2.5, 2.8, 3.0).
bool ParseGamma(const std::string& text, int* setting);

// The file name of page `page` (from 1) of a batch: a printf pattern with
// exactly one %d (e.g. "page-%03d.png"; %% stands for %), else "-N" before
// the extension. False, with a message saying how to write one, for a
// pattern that has no page number or more than one.
bool BatchFileName(const std::string& pattern, int page, std::string* name, std::string* error);

Failure RunScan(Session& session, const ScanOptions& options);

} // namespace pmtool
