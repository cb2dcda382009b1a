// The simulator's text page (model option text=1): a known paragraph at
// several sizes in DejaVu, drawn by FreeType at the resolution of the scan,
// so recognition tests know what the page says and where.
//
// Layout is made once in micro-inches from the fonts' unscaled advances,
// so every resolution puts the same words on the same lines at the same
// places; only the drawing of the glyphs depends on the resolution. Ink is
// black, except the 14 pt paragraph, which is dark blue (a colour scan then
// holds colour text). The page below the text is white.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chart.h"

namespace pmsim {

// One printed line: its size, its box in micro-inches from the page's top
// left corner (ascender to descender, first to last glyph) and its words as
// printed (with punctuation).
struct TextLine {
    int points;
    int64_t left, top, right, bottom;
    std::vector<std::string> words;
};

// Where the fonts live (fonts-dejavu-core); PMSCAN_SIM_FONT_DIR overrides.
std::string TextFontDirectory();

// The page the feeder's page `page` carries (0, the flatbed, and 1 alike
// say "one"): a heading naming the page, then the paragraph at each size.
class TextPage {
public:
    TextPage();
    ~TextPage();
    TextPage(const TextPage&) = delete;
    TextPage& operator=(const TextPage&) = delete;

    // Loads the fonts; false with a reason (the package to install).
    bool Load(std::string* error);
    // The lines of page `page`, top to bottom.
    std::vector<TextLine> Layout(int page) const;
    // Draws page `page` at xres by yres dpi, unless already drawn so.
    void Prepare(int page, int32_t xres, int32_t yres);
    // The drawn page at pixel (x, y); white outside the text.
    Rgb16 Pixel(int64_t x, int64_t y) const;

    // The sizes printed, heading first, and the paragraph.
    static const std::vector<int>& Sizes();
    static const char* Paragraph();
    static std::string Heading(int page);

private:
    void Release();

    struct Fonts;
    Fonts* fonts_ = nullptr;
    int drawnPage_ = -1;
    int32_t drawnX_ = 0, drawnY_ = 0;
    uint32_t width_ = 0, height_ = 0;
    std::vector<uint8_t> coverage_; // width_ x height_, 0 paper to 255 ink
    std::vector<uint8_t> blue_;     // per pixel row band: 1 where the ink is blue
};

} // namespace pmsim
