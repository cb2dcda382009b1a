// The progress line on standard error: the library's progress callback
// carries no context, so the bar is one object, used by one scan at a time.
#pragma once

#include <cstdint>

#include "pmscan/pmscan.h"

namespace pmtool {

// The library's progress callback.
int32_t PMSCAN_CALL OnProgress(int32_t percent);
// Starts a bar (page 0: not a batch), drawn only when `enabled`.
void StartProgress(bool enabled, int page);
bool ProgressEnabled();
// Ends the line the bar drew, if it drew one.
void EndProgress();

} // namespace pmtool
