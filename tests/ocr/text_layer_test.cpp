// The PDF writer's text layer with words handed in by a scripted source:
// the embedded glyph-less font as FreeType and poppler read it, the words
// where their boxes say, pages that wait for their words still in order,
// an interrupted document keeping its ended pages with their text, and the
// document's language.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "image_readers.h"
#include "ocr_support.h"
#include "output/byte_sink.h"
#include "output/glyphless_font.h"
#include "output/image_writer.h"
#include "output/page_text.h"
#include "output/text_layer.h"

namespace {

using ocrtest::Command;
using ocrtest::Quoted;

TEST(GlyphlessFont, FreeTypeReadsTwoEmptyGlyphsOfTheAdvertisedWidth) {
    const std::string font = pmtool::GlyphlessTrueType();
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    FT_Face face;
    // FreeType reads the bytes in place and does not copy them, so `font` must stay alive and
    // unchanged until FT_Done_Face below.
    ASSERT_EQ(FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(font.data()),
                                 FT_Long(font.size()), 0, &face),
              0);
    EXPECT_TRUE(FT_IS_SFNT(face));
    EXPECT_EQ(face->num_glyphs, 2);
    EXPECT_EQ(face->units_per_EM, 1000);
    EXPECT_EQ(face->ascender, pmtool::kGlyphlessAscent);
    EXPECT_EQ(face->descender, pmtool::kGlyphlessDescent);
    EXPECT_STREQ(FT_Get_Postscript_Name(face), pmtool::kGlyphlessFontName);
    // FT_LOAD_NO_SCALE leaves the metrics in font units, so no pixel size has to be set first and
    // the advance compares directly with kGlyphlessAdvance.
    ASSERT_EQ(FT_Load_Glyph(face, 1, FT_LOAD_NO_SCALE), 0);
    EXPECT_EQ(face->glyph->outline.n_contours, 0);
    EXPECT_EQ(face->glyph->advance.x, pmtool::kGlyphlessAdvance);
    FT_Done_Face(face);
    FT_Done_FreeType(library);

    // The whole font's checksum, with head's adjustment, is the magic number.
    uint32_t sum = 0;
    // Adds the file up as big-endian 32-bit words, wrapping modulo 2^32. A length that is not a
    // multiple of four is padded with zero bytes: a single trailing byte 0x12 would count as
    // 0x12000000.
    for (std::size_t i = 0; i < font.size(); i += 4) {
        uint32_t word = 0;
        for (std::size_t j = 0; j < 4; ++j)
            word = (word << 8) | (i + j < font.size() ? uint8_t(font[i + j]) : 0);
        sum += word;
    }
    // head's adjustment field holds this constant minus the sum taken with the field at zero, so a
    // changed byte anywhere in the font shifts the total unless the field is recomputed.
    EXPECT_EQ(sum, 0xB1B0AFBAu);
}

TEST(TextLayer, Utf16OfKeepsTheFirstPlaneAndReplacesTheRest) {
    // A malformed or unsupported sequence costs one U+FFFD as a whole, not one per byte: the three
    // bytes ED A0 80 give a single unit and the x after them survives. The sharp s literal is
    // split before its "e" because a \x escape swallows every hex digit that follows, and e is
    // one.
    const struct {
        const char* utf8;
        std::u16string units;
    } cases[] = {
        {"Word", u"Word"},
        {"Stra\xC3\x9F"
         "e",
         u"Stra\u00DFe"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80!", u"\uFFFD!"}, // beyond the first plane
        {"a\xC3", u"a\uFFFD"},             // cut short
        {"\xC0\xAF", u"\uFFFD"},           // overlong
        {"\xED\xA0\x80x", u"\uFFFDx"},     // a surrogate
        {"\x80z", u"\uFFFDz"},             // a stray continuation byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(pmtool::Utf16Of(c.utf8), c.units) << c.utf8;
}

// Words per page, ready when the test says.
class ScriptedText : public pmtool::PageTextSource {
public:
    std::map<uint32_t, pmtool::PageText> pages;
    // Pages that are answered even when the caller does not wait; a page left out is handed over
    // only to a waiting call.
    std::set<uint32_t> ready;
    std::vector<std::pair<uint32_t, bool>> asked; // (page, wait) of each call

    // A refusal leaves *text untouched. A waiting call succeeds for any page: one that was never
    // scripted is created empty by the map's operator[]. The text is copied out, so asking again
    // gives the same words.
    bool TakePageText(uint32_t page, bool wait, pmtool::PageText* text) override {
        asked.emplace_back(page, wait);
        if (!wait && !ready.count(page))
            return false;
        *text = pages[page];
        return true;
    }
};

// A page of 850 x 1100 grey pixels at 100 dpi (612 x 792 points), with one
// word whose box is given in those pixels.
pmtool::PageText OneWord(const std::string& word, int32_t left, int32_t top, int32_t right,
                         int32_t bottom) {
    pmtool::PageText text;
    // Must match the image size in WritePages, since the word boxes are given in this pixel grid.
    text.width = 850;
    text.height = 1100;
    pmtool::TextWord w;
    w.text = word;
    w.left = left;
    w.top = top;
    w.right = right;
    w.bottom = bottom;
    // The baseline sits a fifth of the box height above its bottom, in integer arithmetic: a box
    // from 200 to 250 has it at 240.
    w.baseline = bottom - (bottom - top) / 5;
    w.lineHeight = bottom - top;
    text.words.push_back(w);
    return text;
}

// With endLast false the last page gets all its rows but no EndImage, so it counts as cut off. A
// failed ASSERT returns from this helper only; the caller carries on.
void WritePages(pmtool::ImageWriter* writer, int pages, bool endLast) {
    pmtool::ImageInfo info;
    info.width = 850;
    info.height = 1100;
    info.dpiX = info.dpiY = 100;
    info.row = {pmtool::SampleKind::Gray, 8, 1, 0};
    std::vector<uint8_t> row(info.width, 0xFF);
    for (int p = 0; p < pages; ++p) {
        ASSERT_TRUE(writer->BeginImage(info)) << writer->error();
        for (uint32_t y = 0; y < info.height; ++y)
            ASSERT_TRUE(writer->WriteRow(row.data()));
        if (p + 1 < pages || endLast) {
            ASSERT_TRUE(writer->EndImage()) << writer->error();
        }
    }
}

std::vector<std::string> Texts(const std::vector<ocrtest::PdfWord>& words) {
    std::vector<std::string> out;
    for (const auto& w : words)
        out.push_back(w.text);
    return out;
}

// The order of the members matters: path is initialised from dir, so dir has to be declared first.
struct Written {
    tooltest::TempDir dir;
    std::string path = dir / "doc.pdf";
};

// Writes the whole document and closes it, so the tools can read it as soon as this returns.
// Finish has to succeed even when the last page was never ended. Pass {} as languages for a
// document without one.
void Write(ScriptedText* source, int pages, bool endLast, const std::string& path,
           std::vector<std::string> languages = {"en"}) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(file);
    pmtool::WriterOptions options;
    options.pageText = source;
    options.languages = std::move(languages);
    auto writer = pmtool::MakeWriter(pmtool::FileFormat::Pdf, file, options);
    WritePages(writer.get(), pages, endLast);
    EXPECT_TRUE(writer->Finish()) << writer->error();
    std::fclose(file);
}

TEST(TextLayer, WordsLieWhereTheirBoxesSayInAnEmbeddedFontOfAValidDocument) {
    ScriptedText source;
    // 1 pixel = 0.72 points: the box (100, 200)-(300, 250) is (72, 144)-(216, 180).
    source.pages[0] = OneWord("Searchable", 100, 200, 300, 250);
    // The second word is borrowed from a throwaway page. Its box runs from 288 to 374.4 points,
    // right of the first word on the same line, so it is read second.
    source.pages[0].words.push_back(OneWord("caf\xC3\xA9", 400, 200, 520, 250).words[0]);
    source.ready = {0};
    Written doc;
    Write(&source, 1, true, doc.path);

    std::string error;
    const auto pages = ocrtest::PdfWords(doc.path, &error);
    ASSERT_EQ(pages.size(), 1u) << error;
    ASSERT_EQ(Texts(pages[0]), (std::vector<std::string>{"Searchable", "caf\xC3\xA9"}));
    const ocrtest::PdfWord& w = pages[0][0];
    EXPECT_NEAR(w.xMin, 72, 0.5);
    EXPECT_NEAR(w.xMax, 216, 0.5);
    // The font's ascent and descent span the line, so the box is the line's.
    EXPECT_NEAR(w.yMin, 144, 2);
    EXPECT_NEAR(w.yMax, 180, 2);

    std::string out;
    // Command is true only for exit status 0, and qpdf also exits non-zero for mere warnings, so
    // those fail the test too.
    EXPECT_TRUE(Command("qpdf --check " + Quoted(doc.path) + " 2>&1", &out)) << out;
    ASSERT_TRUE(Command("pdffonts " + Quoted(doc.path) + " 2>&1", &out)) << out;
    // name, type (two words), encoding, embedded, subset, ToUnicode, object.
    const std::size_t row = out.find(std::string("\n") + pmtool::kGlyphlessFontName + " ");
    ASSERT_NE(row, std::string::npos) << out;
    // `row` is the newline before the font's name, so the line starts one further on. Because the
    // name must follow that newline directly, a subset prefix before it would not be found.
    std::istringstream fields(out.substr(row + 1, out.find('\n', row + 1) - row - 1));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    ASSERT_GE(f.size(), 7u) << out;
    EXPECT_EQ(f[1] + " " + f[2], "CID TrueType");
    EXPECT_EQ(f[3], "Identity-H");
    EXPECT_EQ(f[4], "yes") << "embedded";
    EXPECT_EQ(f[6], "yes") << "ToUnicode";
    ASSERT_TRUE(Command("pdfinfo -meta " + Quoted(doc.path) + " 2>&1", &out)) << out;
    EXPECT_NE(out.find("pdfaid:part=\"2\" pdfaid:conformance=\"B\""), std::string::npos) << out;
    // Matches the metadata's line breaks and indentation exactly, so a change in the writer's
    // layout breaks this check.
    EXPECT_NE(out.find("<dc:language>\n    <rdf:Bag>\n     <rdf:li>en</rdf:li>"), std::string::npos)
        << out;
    // Relies on the writer giving the document catalog object number 1, as /Lang and
    // /OutputIntents are looked up there.
    ASSERT_TRUE(Command("qpdf --show-object=1 " + Quoted(doc.path) + " 2>&1", &out)) << out;
    EXPECT_NE(out.find("/Lang (en)"), std::string::npos) << out;
    EXPECT_NE(out.find("/OutputIntents"), std::string::npos) << out;
}

TEST(TextLayer, PagesWaitingForTheirWordsKeepTheirOrder) {
    ScriptedText source;
    for (uint32_t p = 0; p < 3; ++p)
        source.pages[p] =
            OneWord("page" + std::to_string(p + 1), 100, 100 + 50 * int(p), 400, 150 + 50 * int(p));
    source.ready = {1, 2}; // the first page's words come last
    Written doc;
    Write(&source, 3, true, doc.path);

    std::string error;
    const auto pages = ocrtest::PdfWords(doc.path, &error);
    ASSERT_EQ(pages.size(), 3u) << error;
    for (uint32_t p = 0; p < 3; ++p)
        EXPECT_EQ(Texts(pages[p]), std::vector<std::string>{"page" + std::to_string(p + 1)});
    // Nobody waits before the end; there the first page is waited for, then the rest.
    const auto& asked = source.asked;
    // Splits the calls at the first one that waits: those before it only polled, and from there on
    // no call may go back to polling.
    const auto firstWait =
        std::find_if(asked.begin(), asked.end(), [](const auto& a) { return a.second; });
    ASSERT_NE(firstWait, asked.end());
    EXPECT_EQ(*firstWait, std::make_pair(0u, true));
    EXPECT_TRUE(std::all_of(firstWait, asked.end(), [](const auto& a) { return a.second; }));
    EXPECT_EQ(asked.back(), std::make_pair(2u, true));
    std::string out;
    EXPECT_TRUE(Command("qpdf --check " + Quoted(doc.path) + " 2>&1", &out)) << out;
}

TEST(TextLayer, AnInterruptedDocumentKeepsItsEndedPagesWithTheirWords) {
    // `ready` stays empty, so polling gets nothing and both pages' words can come only from calls
    // that wait.
    ScriptedText source;
    source.pages[0] = OneWord("first", 100, 100, 300, 150);
    source.pages[1] = OneWord("second", 100, 100, 300, 150);
    Written doc;
    Write(&source, 3, false, doc.path, {}); // the third page is cut off

    std::string error;
    const auto pages = ocrtest::PdfWords(doc.path, &error);
    // The third page is missing although all its rows were written; only EndImage makes a page
    // count.
    ASSERT_EQ(pages.size(), 2u) << error;
    EXPECT_EQ(Texts(pages[0]), std::vector<std::string>{"first"});
    EXPECT_EQ(Texts(pages[1]), std::vector<std::string>{"second"});
    std::string out;
    EXPECT_TRUE(Command("qpdf --check " + Quoted(doc.path) + " 2>&1", &out)) << out;
    // No language given: none claimed.
    ASSERT_TRUE(Command("qpdf --show-object=1 " + Quoted(doc.path) + " 2>&1", &out)) << out;
    EXPECT_EQ(out.find("/Lang"), std::string::npos) << out;
}

TEST(TextLayer, AToUnicodeRangeNeverCrossesItsLastByte) {
    // Every bfrange line: <HH00> <HHFF> <HH00>, surrogates left out.
    const std::string cmap = pmtool::IdentityToUnicodeCMap();
    int ranges = 0;
    // `at` is the newline before a line that opens with "<", which skips the CMap's operators and
    // other text.
    for (std::size_t at = cmap.find("\n<"); at != std::string::npos;
         at = cmap.find("\n<", at + 1)) {
        const std::string line = cmap.substr(at + 1, cmap.find('\n', at + 1) - at - 1);
        if (line == "<0000> <FFFF>")
            continue; // the code space
        // Three codes of six characters and two spaces make 20, which fixes the offsets below:
        // high bytes at 1, 8 and 15, low bytes at 3, 10 and 17.
        ASSERT_EQ(line.size(), 20u) << line;
        EXPECT_EQ(line.substr(1, 2), line.substr(8, 2)) << line;
        EXPECT_EQ(line.substr(1, 2), line.substr(15, 2)) << line;
        EXPECT_EQ(line.substr(3, 2) + line.substr(10, 2) + line.substr(17, 2), "00FF00") << line;
        // High bytes D8 to DF are the surrogates. The comparison counts on upper-case hex, where
        // the letters A to F sort after '8'.
        EXPECT_FALSE(line[1] == 'D' && line[2] >= '8') << line;
        ++ranges;
    }
    // One range for each of the 256 high bytes, less the eight from D8 to DF: 248.
    EXPECT_EQ(ranges, 256 - 8);
}

} // namespace
