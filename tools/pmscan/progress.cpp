// The progress bar.
#include "progress.h"

#include <cstdio>

namespace pmtool {

namespace {

struct ProgressBar {
    bool enabled = false;
    int page = 0; // 0: not a batch
    // No clamped percentage equals -1, so the first call draws even at 0%.
    int last = -1;
    bool drawn = false;
};
ProgressBar g_progress;

} // namespace

int32_t PMSCAN_CALL OnProgress(int32_t percent) {
    if (!g_progress.enabled)
        return 0;
    if (percent < 0)
        percent = 0;
    if (percent > 100)
        percent = 100;
    // Repeated values are skipped, so the line is redrawn when the whole percentage changes.
    if (percent == g_progress.last)
        return 0;
    g_progress.last = percent;
    constexpr int kWidth = 40;
    char bar[kWidth + 1];
    // Integer division rounds down: 37% fills 14 of 40 places, and the bar is full at 100% alone.
    int filled = percent * kWidth / 100;
    for (int i = 0; i < kWidth; ++i)
        bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    if (g_progress.page > 0)
        std::fprintf(stderr, "\rpage %d [%s] %3d%%", g_progress.page, bar, int(percent));
    else
        std::fprintf(stderr, "\rscanning [%s] %3d%%", bar, int(percent));
    std::fflush(stderr);
    g_progress.drawn = true;
    return 0;
}

void StartProgress(bool enabled, int page) {
    g_progress.enabled = enabled;
    g_progress.page = page;
    g_progress.last = -1;
    g_progress.drawn = false;
}

bool ProgressEnabled() {
    return g_progress.enabled;
}

// Leaves enabled as it was, because ScanPage passes ProgressEnabled() on to the next
// StartProgress. Clearing drawn makes a second call print nothing.
void EndProgress() {
    if (g_progress.drawn)
        std::fputc('\n', stderr);
    g_progress.drawn = false;
}

} // namespace pmtool
