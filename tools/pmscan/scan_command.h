// `pmscan scan`: area and pixel type into the driver's record, the
// acquisition loop, and the pages of a batch into files.
#pragma once

#include <string>

#include "exit_status.h"
#include "output/image_writer.h"
#include "session.h"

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
    int batchCount = 0;   // 0: until the feeder is empty
    std::string source;   // flatbed, feeder, film; empty: from the option unit
    WriterOptions writer; // compression and JPEG quality
    int depth = 0;        // 8: 16-bit samples reduced to 8 bits
};

// Parses a gamma given as 2.2 or 220; false when it is not one the scanners
// know (1.0, 2.2, 2.5, 2.8, 3.0).
bool ParseGamma(const std::string& text, int* setting);

// The file name of page `page` (from 1) of a batch: a printf pattern with one
// %d (e.g. "page-%03d.png"), else "-N" before the extension.
bool BatchFileName(const std::string& pattern, int page, std::string* name, std::string* error);

Failure RunScan(Session& session, const ScanOptions& options);

// Set by the signal handler; the acquisition loop cancels the scan.
void InstallInterruptHandler();

} // namespace pmtool
