/*
 * Builds the two halves of an invisible PDF text layer as strings: the operators that place each
 * word on a page, and the objects of the font those operators select. The halves agree on one
 * code: a word's UTF-16 units are written as two-byte codes, the glyph map draws them all with
 * glyph 1, and the ToUnicode map turns them back into the same units for search and copy. A change
 * to the code on one side has to be made on the other. Nothing is kept between calls.
 */
#include "text_layer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "glyphless_font.h"

namespace pmtool {

namespace {

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string s = text;
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    return s == "-0" ? "0" : s;
}

} // namespace

std::u16string Utf16Of(const std::string& utf8) {
    std::u16string out;
    size_t i = 0;
    while (i < utf8.size()) {
        const auto c = uint8_t(utf8[i]);
        // -1 marks a byte that cannot start a sequence handled here: a stray continuation byte, or
        // the lead of a four-byte character, which would not fit one unit.
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : -1;
        uint32_t code = extra == 0 ? c : extra == 1 ? c & 0x1F : c & 0x0F;
        // A sequence cut off by the end of the string fails here, before the loop could read past
        // it.
        bool ok = extra >= 0 && i + size_t(extra) < utf8.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const auto next = uint8_t(utf8[i + size_t(k)]);
            ok = (next & 0xC0) == 0x80;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms and surrogates are not characters.
        ok = ok && !(extra == 1 && code < 0x80) && !(extra == 2 && code < 0x800) &&
             !(code >= 0xD800 && code <= 0xDFFF);
        // One bad sequence gives one U+FFFD, so a four-byte character counts as a single unit.
        // After C3 41 the 41 is kept, as it is no continuation byte.
        if (!ok) {
            out += u'\uFFFD';
            // Skip the lead byte and its continuation bytes.
            ++i;
            while (i < utf8.size() && (uint8_t(utf8[i]) & 0xC0) == 0x80)
                ++i;
            continue;
        }
        out += char16_t(code);
        i += size_t(extra) + 1;
    }
    return out;
}

std::string TextLayerOperators(const PageText& text, double widthPt, double heightPt,
                               const char* font) {
    if (text.words.empty() || text.width == 0 || text.height == 0)
        return "";
    // Points per pixel: 612 pt over 2550 pixels is 0.24.
    const double sx = widthPt / text.width, sy = heightPt / text.height;
    std::string out = "BT 3 Tr\n";
    for (const TextWord& w : text.words) {
        const std::u16string units = Utf16Of(w.text);
        if (units.empty() || w.right <= w.left)
            continue;
        const int32_t height = w.lineHeight > 0 ? w.lineHeight : std::max(w.bottom - w.top, 1);
        // The floor keeps the font size, and with it the divisor below, from reaching zero on tiny
        // boxes.
        const double size = std::max(height * sy, 0.5);
        const double natural = double(units.size()) * kGlyphlessAdvance / 1000.0 * size;
        // Tz is a percentage of the natural width: a 72 pt box over 48 pt of text gives 150.
        const double stretch = std::clamp(100.0 * (w.right - w.left) * sx / natural, 1.0, 10000.0);
        // PDF's y axis runs up from the bottom edge while pixel rows run down, hence the
        // subtraction: baseline 300 at 0.24 on a 792 pt page lands at 720. Tm sets an absolute
        // position, so words do not depend on the one before.
        out += "/" + std::string(font) + " " + Number(size) + " Tf " + Number(stretch) +
               " Tz 1 0 0 1 " + Number(w.left * sx) + " " + Number(heightPt - w.baseline * sy) +
               " Tm <";
        for (char16_t u : units) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04X", unsigned(u));
            out += hex;
        }
        out += "> Tj\n";
    }
    return out + "ET\n";
}

std::string IdentityToUnicodeCMap() {
    std::string out = "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
                      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    // A range may only vary in its last byte, and at most 100 go in a block.
    // Surrogate units are never written alone, so they have no entry.
    std::vector<int> highs;
    for (int high = 0; high < 256; ++high) {
        if (high < 0xD8 || high > 0xDF)
            highs.push_back(high);
    }
    // The 248 high bytes left make blocks of 100, 100 and 48; the number before beginbfrange must
    // equal the lines that follow.
    for (size_t block = 0; block < highs.size(); block += 100) {
        const size_t end = std::min(highs.size(), block + 100);
        out += std::to_string(end - block) + " beginbfrange\n";
        for (size_t i = block; i < end; ++i) {
            char line[40];
            std::snprintf(line, sizeof line, "<%02X00> <%02XFF> <%02X00>\n", highs[i], highs[i],
                          highs[i]);
            out += line;
        }
        out += "endbfrange\n";
    }
    return out + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

std::vector<std::string> GlyphlessFontObjects(uint32_t first) {
    const std::string program = GlyphlessTrueType();
    // Every code to glyph 1: 64 Ki two-byte entries, a few hundred bytes deflated.
    std::string map(2 * 65536, '\0');
    // Entries are big-endian, so setting the odd bytes makes each one 00 01.
    for (size_t i = 1; i < map.size(); i += 2)
        map[i] = 1;
    uLongf size = compressBound(uLong(map.size()));
    std::string packed(size, '\0');
    // `size` goes in as the room available and comes back as the bytes used, which the resize then
    // cuts to.
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(map.data()), uLong(map.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        return {};
    packed.resize(size);
    const std::string cmap = IdentityToUnicodeCMap();
    const std::string name = std::string("/") + kGlyphlessFontName;
    // These numbers follow the order of the list returned below, so the two must change together.
    // With `first` 10, the program is 10, the CMap 14 and the Type0 font 15.
    const std::string file = std::to_string(first), descriptor = std::to_string(first + 1),
                      glyphs = std::to_string(first + 2), cid = std::to_string(first + 3),
                      unicode = std::to_string(first + 4);
    const std::string box = "[0 " + std::to_string(kGlyphlessDescent) + " " +
                            std::to_string(kGlyphlessAdvance) + " " +
                            std::to_string(kGlyphlessAscent) + "]";
    // Each /Length counts only the stream's own bytes, not the line break put before endstream.
    // The CMap already ends in a newline, which its length includes, so none is added there.
    return {
        "<< /Length " + std::to_string(program.size()) + " /Length1 " +
            std::to_string(program.size()) + " >>\nstream\n" + program + "\nendstream",
        "<< /Type /FontDescriptor /FontName " + name + " /Flags 4 /FontBBox " + box +
            " /ItalicAngle 0 /Ascent " + std::to_string(kGlyphlessAscent) + " /Descent " +
            std::to_string(kGlyphlessDescent) + " /CapHeight 700 /StemV 80 /FontFile2 " + file +
            " 0 R >>",
        "<< /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n" +
            packed + "\nendstream",
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont " + name +
            " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
            "/FontDescriptor " +
            descriptor + " 0 R /DW " + std::to_string(kGlyphlessAdvance) + " /CIDToGIDMap " +
            glyphs + " 0 R >>",
        "<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap + "endstream",
        "<< /Type /Font /Subtype /Type0 /BaseFont " + name +
            " /Encoding /Identity-H /DescendantFonts [" + cid + " 0 R] /ToUnicode " + unicode +
            " 0 R >>",
    };
}

} // namespace pmtool
