// Colour correction of realigned colour lines: the matrix from the settings
// file and its application to one line.
#include <cstdint>
#include <cstdio>

#include "convert/colour_matrix.h"
#include "frame/settings.h"
#include "frame/trace_scope.h"
#include "protocol/scanner_cmd.h"

namespace pmscan {

namespace {

constexpr char kSection[] = "ColorCoeff";
constexpr const char* kDefaultRows[3] = {"1172,-72,-76", "-72,1128,-32", "-8,-368,1400"};

// Three values: the first from the start of the text, each further one from
// behind the next comma; a value without a comma left for it is 0.
void ParseRow(const char* text, int32_t* row) {
    row[0] = settings::ParseDecimal(text);
    const char* p = text;
    for (int i = 1; i < 3; ++i) {
        while (p && *p && *p != ',')
            ++p;
        if (p && *p == ',') {
            ++p;
            row[i] = settings::ParseDecimal(p);
        } else {
            p = nullptr;
            row[i] = 0;
        }
    }
}

} // namespace

int32_t ScannerCmd::InitClrCoeff(int32_t* mode, int32_t* matrix) {
    PM_TRACE("Scmdnt::InitClrCoeff");
    *mode = settings::ReadInt(kSection, "Color Correction Flag", 1);
    if (*mode == 0)
        return 0;
    if (*mode != 1 && *mode != 2) {
        *mode = 0;
        return 1;
    }
    const char* pattern = *mode == 1 ? "XXX%d" : "Line%d";
    for (int r = 0; r < 3; ++r) {
        char key[16];
        std::snprintf(key, sizeof key, pattern, r + 1);
        char text[settings::kTextRoom];
        settings::ReadText(kSection, key, kDefaultRows[r], text);
        ParseRow(text, matrix + 3 * r);
    }
    return 1;
}

int32_t ScannerCmd::ColorCorrect(uint8_t* line, int32_t pixels) {
    PM_TRACE("Scmdnt::ColorCorrect");
    if (pixels <= 0 || !line)
        return 1;
    colour::CorrectLine(line, uint32_t(pixels), Correction());
    return 1;
}

colour::Correction ScannerCmd::Correction() const {
    // Channel 0 is the byte the scanner sends first: byte 0 of a pixel in
    // layout 1, byte 2 in every other layout.
    return {colourMatrix, outputLayout == 1 ? 0 : 2};
}

void ScannerCmd::ColorCorrected() {
    PM_TRACE("Scmdnt::ColorCorrect");
}

} // namespace pmscan
