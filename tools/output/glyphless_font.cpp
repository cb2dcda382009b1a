/*
 * Builds a complete TrueType font in memory whose two glyphs have no outlines, only an advance
 * width. GlyphlessTrueType fills each table through Table, which writes big-endian, then lays the
 * tables out behind a directory of tags, checksums, offsets and lengths. The checksum field in
 * "head" stays zero until the whole font is assembled, because its value depends on all the other
 * bytes.
 */
#include "glyphless_font.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace pmtool {

namespace {

// Big-endian writes into a table, as TrueType stores everything.
class Table {
public:
    // Keeps the low 16 bits, so negative values come out in two's complement: -100 is written as
    // FF 9C.
    Table& U16(int v) {
        bytes_ += char((v >> 8) & 0xFF);
        bytes_ += char(v & 0xFF);
        return *this;
    }
    Table& U32(uint32_t v) { return U16(int(v >> 16)).U16(int(v & 0xFFFF)); }
    Table& Zeros(int n) {
        bytes_.append(size_t(n), '\0');
        return *this;
    }
    Table& Text(const char* s) {
        bytes_ += s;
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// Sums the data as big-endian 32-bit words, wrapping on overflow, with a short last word filled up
// with zeros: 01 02 03 04 05 gives 0x01020304 + 0x05000000 = 0x06020304.
uint32_t Checksum(const std::string& data) {
    uint32_t sum = 0;
    for (size_t i = 0; i < data.size(); i += 4) {
        uint32_t word = 0;
        for (size_t j = 0; j < 4; ++j)
            word = (word << 8) | (i + j < data.size() ? uint8_t(data[i + j]) : 0);
        sum += word;
    }
    return sum;
}

std::string NameTable() {
    // Windows Unicode names (UTF-16BE): family, style, unique, full, PostScript.
    const std::string family = kGlyphlessFontName;
    const std::pair<int, std::string> names[] = {
        {1, family}, {2, "Regular"}, {3, family}, {4, family}, {6, family}};
    std::string strings;
    Table t;
    // The strings begin after the 6-byte header and five records of 12 bytes, at 66; a change in
    // the number of names must change both fives.
    t.U16(0).U16(5).U16(6 + 5 * 12);
    for (const auto& [id, text] : names) {
        // Length and offset count bytes of UTF-16, two for each character: "Regular" has length
        // 14.
        t.U16(3).U16(1).U16(0x409).U16(id).U16(int(text.size() * 2)).U16(int(strings.size()));
        for (char c : text) {
            // A zero high byte makes valid UTF-16BE only while the names are plain ASCII.
            strings += '\0';
            strings += c;
        }
    }
    return t.bytes() + strings;
}

} // namespace

std::string GlyphlessTrueType() {
    const int up = kGlyphlessAscent, down = kGlyphlessDescent, wide = kGlyphlessAdvance;
    Table os2;
    os2.U16(4).U16(wide).U16(400).U16(5).U16(0); // version, width, weight, normal, installable
    os2.U16(650).U16(600).U16(0).U16(75).U16(650).U16(600).U16(0).U16(350).U16(50).U16(250);
    os2.U16(0).Zeros(10).U32(1).U32(0).U32(0).U32(0).Text("PMSC");
    // The last value has its sign turned because the Windows descent is counted as positive below
    // the baseline.
    os2.U16(0x40).U16(0x20).U16(0x20).U16(up).U16(down).U16(0).U16(up).U16(-down);
    os2.U32(1).U32(0).U16(500).U16(700).U16(0).U16(0x20).U16(1);

    // Unicode BMP, format 4: the space to glyph 1, then the closing segment.
    Table cmap;
    cmap.U16(0).U16(1).U16(3).U16(1).U32(12);
    // The 32 is this subtable's length in bytes: seven leading fields, two end codes, a pad, two
    // start codes, two deltas and two range offsets, 16 values of 2 bytes.
    cmap.U16(4).U16(32).U16(0).U16(4).U16(4).U16(1).U16(0);
    cmap.U16(0x20).U16(0xFFFF).U16(0).U16(0x20).U16(0xFFFF);
    // The delta is added to the character code modulo 65536: 0x20 - 31 gives glyph 1, and 0xFFFF +
    // 1 gives glyph 0, the missing glyph.
    cmap.U16(1 - 0x20).U16(1).U16(0).U16(0);

    Table head;
    head.U32(0x00010000).U32(0x00010000).U32(0).U32(0x5F0F3CF5).U16(0x000B).U16(1000);
    head.Zeros(16).U16(0).U16(down).U16(wide).U16(up).U16(0).U16(8).U16(2).U16(0).U16(0);

    Table hhea;
    hhea.U32(0x00010000).U16(up).U16(down).U16(0).U16(wide).U16(0).U16(0).U16(0);
    hhea.U16(1).U16(0).U16(0).Zeros(8).U16(0).U16(2);

    Table hmtx;
    hmtx.U16(wide).U16(0).U16(wide).U16(0);
    Table loca; // short offsets: both glyphs empty
    // Two glyphs need three offsets, as each glyph ends where the next begins; equal offsets mean
    // no outline.
    loca.U16(0).U16(0).U16(0);
    Table maxp;
    maxp.U32(0x00010000).U16(2).Zeros(8).U16(2).Zeros(16);
    Table post; // format 3: no glyph names
    post.U32(0x00030000).U32(0).U16(-100).U16(50).U32(1).Zeros(16);

    // Kept in ascending byte order of the tags, capitals first, as the directory must be sorted
    // for binary search.
    const std::pair<const char*, std::string> tables[] = {
        {"OS/2", os2.bytes()},  {"cmap", cmap.bytes()}, {"glyf", ""},
        {"head", head.bytes()}, {"hhea", hhea.bytes()}, {"hmtx", hmtx.bytes()},
        {"loca", loca.bytes()}, {"maxp", maxp.bytes()}, {"name", NameTable()},
        {"post", post.bytes()}};
    const int count = int(sizeof tables / sizeof tables[0]);
    Table directory;
    // The search fields follow from the count: the largest power of two within 10 is 8, so 8 * 16
    // = 128, its exponent 3, and 160 - 128 = 32 left over. The 128 and 3 hold for 8 to 15 tables.
    directory.U32(0x00010000).U16(count).U16(128).U16(3).U16(count * 16 - 128);
    std::string body;
    size_t offset = 12 + size_t(count) * 16;
    size_t headAt = 0;
    for (const auto& [tag, data] : tables) {
        if (std::string(tag) == "head")
            headAt = offset + body.size();
        directory.Text(tag).U32(Checksum(data)).U32(uint32_t(offset + body.size()));
        directory.U32(uint32_t(data.size()));
        body += data;
        // Each table starts on a 4-byte boundary; the directory keeps the length without this
        // padding.
        body.append((4 - body.size() % 4) % 4, '\0');
    }
    std::string font = directory.bytes() + body;
    // With the field still zero, the font's sum is taken from the constant, so that the finished
    // file sums to 0xB1B0AFBA. The field lies 8 bytes into "head", after two 32-bit values.
    const uint32_t adjust = 0xB1B0AFBAu - Checksum(font);
    for (int i = 0; i < 4; ++i)
        font[headAt + 8 + size_t(i)] = char((adjust >> (24 - 8 * i)) & 0xFF);
    return font;
}

} // namespace pmtool
