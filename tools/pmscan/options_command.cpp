// `pmscan options`: the scan command's options with this scanner's values.
#include "options_command.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "output/image_format.h"
#include "source.h"

namespace pmtool {

namespace {

// A hundredth of an inch is 0.254 mm, so 850 gives 215.9. The mask keeps the low 16 bits, as
// Inches does in main.cpp, so both commands show the same size.
double Millimetres(uint32_t hundredths) {
    return double(hundredths & 0xFFFF) * 0.254;
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

// Lists the options from the session's record and one query of the option unit. The command
// returns 0 even when that query fails.
int ListOptions(Session& session) {
    const DeviceContext& c = session.context();
    OptionInfo options;
    // A Failure converts to true when something went wrong, hence the negation. haveUnit is kept
    // beside unit because None alone cannot tell "no unit" from "no answer".
    const bool haveUnit = !session.QueryOptions(&options);
    const OptionUnit unit = haveUnit ? options.unit : OptionUnit::None;

    int count = c.resolutionCount < 0                    ? 0
                : c.resolutionCount > PM_MAX_RESOLUTIONS ? PM_MAX_RESOLUTIONS
                                                         : c.resolutionCount;
    std::string resolutions;
    // Looks for the resolution closest to 300 dpi to show as the default. The comparison is
    // strict, so on a tie the earlier entry stays: 200 and 400 give 200. An empty list gives 0.
    int nearest = count > 0 ? c.resolutions[0] : 0;
    for (int i = 0; i < count; ++i) {
        resolutions += (i ? "|" : "") + std::to_string(c.resolutions[i]);
        if (std::abs(c.resolutions[i] - 300) < std::abs(nearest - 300))
            nearest = c.resolutions[i];
    }
    std::string modes;
    for (const ModeInfo& m : kModes)
        modes += (modes.empty() ? "" : "|") + std::string(m.name);
    const std::string width = Number(Millimetres(c.maxWidth));
    const std::string height = Number(Millimetres(c.maxHeight));
    const std::string sources = SourcesOffered(unit);
    const char* defaultSource = unit == OptionUnit::Film     ? "film"
                                : unit == OptionUnit::Feeder ? "feeder"
                                                             : "flatbed";
    char level[3] = {c.commandLevelText[0], c.commandLevelText[1], 0};

    std::printf("Options of %s (command level %s) for pmscan scan:\n", session.uri().c_str(),
                level);
    std::printf("  Scan mode:\n");
    std::printf("    --mode %s [color]\n", modes.c_str());
    std::printf("    --source %s [%s]\n", sources.c_str(), defaultSource);
    std::printf("    -r, --resolution %s dpi [%d]\n", resolutions.c_str(), nearest);
    std::printf("    --preview, --invert (lineart)\n");
    std::printf("  Geometry (the same maximum area for every source, %s x %s mm):\n", width.c_str(),
                height.c_str());
    // Each range is stated on its own. An offset and a size that together pass the edge are
    // refused when the scan is planned.
    std::printf("    -l 0..%s mm [0]\n", width.c_str());
    std::printf("    -t 0..%s mm [0]\n", height.c_str());
    std::printf("    -x 0..%s mm [to the right edge]\n", width.c_str());
    std::printf("    -y 0..%s mm [to the bottom edge]\n", height.c_str());
    std::printf("  Enhancement:\n");
    // The defaults in brackets here and under Output are fixed text, so a change to the options in
    // main.cpp must be repeated here.
    std::printf("    --gamma 1.0|2.2|2.5|2.8|3.0 [2.2]\n");
    // options.status is read in this branch alone, where the unit is known and the query has
    // therefore succeeded.
    if (unit == OptionUnit::Feeder) {
        std::printf("  Sheet feeder%s:\n", options.status & PM_STATUS_OPTION_PAGES_WAITING
                                               ? " (holds pages)"
                                               : " (empty)");
        std::printf("    --batch, --batch-count N [every page]\n");
    } else if (unit == OptionUnit::Film) {
        std::printf("  Film unit:\n");
        std::printf("    pmscan focus -64..127|auto [auto]\n");
    } else if (!haveUnit) {
        std::printf("  Option unit: unknown (the scanner did not answer the option query)\n");
    }
    std::printf("  Output:\n");
    std::printf("    --format png|tiff|jpeg|pdf|pnm [from the file name]\n");
    std::printf("    --compression none|lzw|deflate|g4|jpeg [g4 for lineart; TIFF deflate, PDF "
                "jpeg]\n");
    std::printf("    --quality 1..100 [85]\n");
    std::printf("    --depth 8 (gray16 and color48 reduced to 8 bits)\n");
    return kExitOk;
}

} // namespace pmtool
