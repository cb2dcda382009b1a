// The invisible text of a PDF page, for the glyph-less font: each word one
// run of two-byte codes (the UTF-16 of its text) set in render mode 3 at
// its place on the image, stretched to the width of its box.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "page_text.h"

namespace pmtool {

// Content operators for `text` on a page of widthPt by heightPt points that
// the image fills, with the font under resource name `font`. Empty when the
// page has no words.
std::string TextLayerOperators(const PageText& text, double widthPt, double heightPt,
                               const char* font);

// The ToUnicode CMap of the layer's font: every two-byte code stands for
// the UTF-16 unit of the same value.
std::string IdentityToUnicodeCMap();

// The PDF objects of the layer's font, numbered `first` on: its program,
// descriptor, glyph map (every code to glyph 1), CID font and ToUnicode
// map, and last the Type0 font the pages name. Each is what stands between
// "N 0 obj\n" and "\nendobj\n". Empty when zlib fails.
inline constexpr uint32_t kGlyphlessFontObjects = 6;
std::vector<std::string> GlyphlessFontObjects(uint32_t first);

// UTF-8 into UTF-16 units; what is not valid UTF-8, and characters beyond
// the first plane, become U+FFFD.
std::u16string Utf16Of(const std::string& utf8);

} // namespace pmtool
