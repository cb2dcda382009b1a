/*
 * Sets a known text into lines and rasterises it into a coverage map that is then read pixel by
 * pixel. Load must succeed first: without its fonts Layout gives no lines and Prepare draws
 * nothing. Prepare takes the words and boxes from Layout, turns micro-inches into pixels and fills
 * coverage_ and blue_; Pixel only reads these, so it shows the page and resolution prepared last.
 * Layout and Prepare both step through glyph advances in font units and must agree on face, spaces
 * and skipped characters, or the ink leaves the reported boxes.
 */
#include "text_page.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pmsim {

namespace {

constexpr int64_t kLeft = 750000;      // margin, micro-inches
constexpr int64_t kTop = 500000;       // first line's top
constexpr int64_t kMaxWidth = 7000000; // a line's width at most
const int kBlueSize = 14;

// Micro-inches of `units` font units at `points`.
int64_t Micro(int64_t units, int points, int unitsPerEm) {
    // Multiplies before dividing to keep precision: 1024 units at 18 points with 2048 units per em
    // give 125000, an eighth of an inch.
    return units * points * kMicro / (int64_t(unitsPerEm) * 72);
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        // A missing space becomes the text's end, because npos + 1 would wrap to 0 and restart the
        // loop. Runs of spaces yield no empty words.
        const size_t end = space == std::string::npos ? text.size() : space;
        if (end > at)
            words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

} // namespace

// Defined here so that the header needs no FreeType types. Null members mark what was not opened,
// which lets Release clean up after a partial Load.
struct TextPage::Fonts {
    FT_Library library = nullptr;
    FT_Face regular = nullptr; // the paragraphs
    FT_Face bold = nullptr;    // the heading
};

std::string TextFontDirectory() {
    const char* dir = std::getenv("PMSCAN_SIM_FONT_DIR");
    return dir && *dir ? dir : "/usr/share/fonts/truetype/dejavu";
}

TextPage::TextPage() = default;

TextPage::~TextPage() {
    Release();
}

// Faces go before the library, since FT_Done_FreeType also destroys the faces still open in it.
// Clearing fonts_ makes a second call harmless and lets Load try again.
void TextPage::Release() {
    if (!fonts_)
        return;
    if (fonts_->regular)
        FT_Done_Face(fonts_->regular);
    if (fonts_->bold)
        FT_Done_Face(fonts_->bold);
    if (fonts_->library)
        FT_Done_FreeType(fonts_->library);
    delete fonts_;
    fonts_ = nullptr;
}

bool TextPage::Load(std::string* error) {
    if (fonts_)
        return true;
    fonts_ = new Fonts;
    const std::string dir = TextFontDirectory();
    if (FT_Init_FreeType(&fonts_->library) != 0) {
        *error = "text page: FreeType does not start";
        Release();
        return false;
    }
    if (FT_New_Face(fonts_->library, (dir + "/DejaVuSans.ttf").c_str(), 0, &fonts_->regular) != 0 ||
        FT_New_Face(fonts_->library, (dir + "/DejaVuSans-Bold.ttf").c_str(), 0, &fonts_->bold) !=
            0) {
        *error = "text page: no DejaVu Sans in " + dir + " (install fonts-dejavu-core)";
        Release();
        return false;
    }
    return true;
}

const std::vector<int>& TextPage::Sizes() {
    // Position, not size, marks the heading: the first 18 is the heading, the last 18 a paragraph.
    static const std::vector<int> sizes = {18, 8, 10, 12, 14, 18};
    return sizes;
}

const char* TextPage::Paragraph() {
    return "Scanned pages are kept so that they can be found again. A searchable file holds "
           "the picture of each page and, behind it, the words a reader sees, placed where "
           "they stand. Quick brown foxes jump over lazy dogs while five wizards box their "
           "jumping quarrels. The invoice dated the fourth of January lists twelve parcels, "
           "three of them fragile, sent by rail to the harbour office.";
}

std::string TextPage::Heading(int page) {
    static const char* const kNames[] = {"one",   "two",   "three", "four", "five",   "six",
                                         "seven", "eight", "nine",  "ten",  "eleven", "twelve"};
    const int n = page < 1 ? 1 : page;
    const std::string name = n <= 12 ? kNames[n - 1] : std::to_string(n);
    return "Page " + name + " of the text chart";
}

std::vector<TextLine> TextPage::Layout(int page) const {
    std::vector<TextLine> lines;
    if (!fonts_ || !fonts_->regular)
        return lines;
    int64_t y = kTop;
    bool first = true;
    for (int points : Sizes()) {
        FT_Face face = first ? fonts_->bold : fonts_->regular;
        const std::string text = first ? Heading(page) : Paragraph();
        first = false;
        const int em = face->units_per_EM;
        // Sums the whole string in font units and converts once, so rounding does not add up per
        // glyph. Each byte is looked up as one character code, and one that fails to load adds no
        // width.
        auto advance = [&](const std::string& s) {
            int64_t units = 0;
            for (unsigned char c : s) {
                if (FT_Load_Char(face, c, FT_LOAD_NO_SCALE) == 0)
                    units += face->glyph->advance.x;
            }
            return Micro(units, points, em);
        };
        const int64_t space = advance(" ");
        const int64_t ascent = Micro(face->ascender, points, em);
        const int64_t descent = Micro(-face->descender, points, em);
        // Line pitch is 1.25 times the point size: 18 points give 312500 micro-inches.
        const int64_t lineHeight = points * kMicro * 5 / (72 * 4);
        TextLine line{points, kLeft, y, kLeft, y + ascent + descent, {}};
        for (const std::string& word : Words(text)) {
            const int64_t w = advance(word);
            const int64_t at = line.words.empty() ? kLeft : line.right + space;
            // The space counts towards the width. A word too wide by itself still gets a line,
            // because an empty line is never broken.
            if (!line.words.empty() && at + w - kLeft > kMaxWidth) {
                lines.push_back(line);
                y += lineHeight;
                line = TextLine{points, kLeft, y, kLeft, y + ascent + descent, {}};
                line.words.push_back(word);
                line.right = kLeft + w;
                continue;
            }
            line.words.push_back(word);
            line.right = at + w;
        }
        lines.push_back(line);
        // One more point size of space separates the blocks, which helps keep the blue rows clear
        // of the next paragraph.
        y += lineHeight + points * kMicro / 72;
    }
    return lines;
}

void TextPage::Prepare(int page, int32_t xres, int32_t yres) {
    if (!fonts_ || xres <= 0 || yres <= 0)
        return;
    // Clamped before the comparison below, so pages 0 and 1 share one drawing.
    if (page < 1)
        page = 1;
    if (page == drawnPage_ && xres == drawnX_ && yres == drawnY_)
        return;
    const std::vector<TextLine> lines = Layout(page);
    int64_t right = 0, bottom = 0;
    for (const TextLine& l : lines) {
        right = std::max(right, l.right);
        bottom = std::max(bottom, l.bottom);
    }
    // The 4 spare pixels leave room for rounding and for glyphs that reach past their advance;
    // anything beyond is clipped below.
    width_ = uint32_t(right * xres / kMicro + 4);
    height_ = uint32_t(bottom * yres / kMicro + 4);
    coverage_.assign(size_t(width_) * height_, 0);
    blue_.assign(height_, 0);
    bool heading = true;
    for (const TextLine& l : lines) {
        // The heading is the first line of the first size.
        FT_Face face = heading ? fonts_->bold : fonts_->regular;
        // Only one line gets the bold face, so the heading must fit within kMaxWidth: a wrapped
        // rest would be measured in bold but drawn in regular.
        heading = false;
        const int em = face->units_per_EM;
        // FreeType takes the size in 1/64 points; width 0 means the same as the height.
        FT_Set_Char_Size(face, 0, l.points * 64, FT_UInt(xres), FT_UInt(yres));
        const int64_t baseline = l.top + Micro(face->ascender, l.points, em);
        // Rounds to the nearest pixel row: 1005000 micro-inches at 300 dpi is 301.5 and becomes
        // 302.
        const int64_t by = (baseline * yres + kMicro / 2) / kMicro;
        int64_t pen = l.left;
        for (size_t w = 0; w < l.words.size(); ++w) {
            const std::string word = (w ? " " : "") + l.words[w];
            for (unsigned char c : word) {
                if (FT_Load_Char(face, c, FT_LOAD_NO_SCALE) != 0)
                    continue;
                // Read before rendering, because the next FT_Load_Char overwrites the glyph slot.
                // The unscaled advance keeps the pen independent of the resolution.
                const int64_t step = Micro(face->glyph->advance.x, l.points, em);
                if (FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) == 0) {
                    const FT_GlyphSlot g = face->glyph;
                    const int64_t ox = (pen * xres + kMicro / 2) / kMicro + g->bitmap_left;
                    const int64_t oy = by - g->bitmap_top;
                    for (unsigned r = 0; r < g->bitmap.rows; ++r) {
                        const int64_t py = oy + r;
                        if (py < 0 || py >= int64_t(height_))
                            continue;
                        // The cast keeps the product signed; unsigned r times a negative pitch
                        // would wrap.
                        const uint8_t* src = g->bitmap.buffer + int64_t(r) * g->bitmap.pitch;
                        for (unsigned c2 = 0; c2 < g->bitmap.width; ++c2) {
                            const int64_t px = ox + c2;
                            if (px < 0 || px >= int64_t(width_))
                                continue;
                            uint8_t& dst = coverage_[size_t(py) * width_ + size_t(px)];
                            // Neighbouring glyph bitmaps may overlap; the maximum keeps the blank
                            // edge of one from erasing the other's ink.
                            dst = std::max(dst, src[c2]);
                        }
                    }
                }
                pen += step;
            }
        }
        if (l.points == kBlueSize) {
            const int64_t top = l.top * yres / kMicro;
            // Two extra rows allow for rounding at the lower edge. The colour holds for a whole
            // row, so lines of another size must not share it.
            const int64_t end = std::min<int64_t>(l.bottom * yres / kMicro + 2, height_);
            for (int64_t r = std::max<int64_t>(top, 0); r < end; ++r)
                blue_[size_t(r)] = 1;
        }
    }
    drawnPage_ = page;
    drawnX_ = xres;
    drawnY_ = yres;
}

Rgb16 TextPage::Pixel(int64_t x, int64_t y) const {
    // Before the first Prepare both sizes are 0, so every pixel is white.
    if (x < 0 || y < 0 || x >= int64_t(width_) || y >= int64_t(height_))
        return kWhite;
    const uint32_t a = coverage_[size_t(y) * width_ + size_t(x)];
    const Rgb16 ink = blue_[size_t(y)] ? Rgb16{3000, 6000, 30000} : Rgb16{0, 0, 0};
    // Blends from white at 0 to the full ink at 255: black at coverage 128 gives 65535 - 32896 =
    // 32639. The largest product, 65535 * 255, fits 32 bits.
    auto mix = [a](uint16_t v) { return uint16_t(65535 - (65535 - uint32_t(v)) * a / 255); };
    return {mix(ink.r), mix(ink.g), mix(ink.b)};
}

} // namespace pmsim
