// The font of the PDF text layer: a TrueType program whose glyphs are
// empty, every one 500 units wide on a 1000-unit em (ascent 800, descent
// 200). The layer's text is invisible, but PDF/A wants every font embedded,
// and copying and searching need a font the codes pass through (the
// ToUnicode map gives them their meaning).
//
// Made here, by hand: a font with nothing to draw is a few hundred bytes of
// tables, and the font libraries of Debian either only read fonts
// (FreeType) or subset real ones (which would mean shipping one).
#pragma once

#include <string>

namespace pmtool {

inline constexpr const char* kGlyphlessFontName = "PmscanTextLayer";
inline constexpr int kGlyphlessAdvance = 500; // of 1000 units, every glyph
inline constexpr int kGlyphlessAscent = 800, kGlyphlessDescent = -200;

// The font program: glyph 0 (.notdef) and glyph 1, both empty.
std::string GlyphlessTrueType();

} // namespace pmtool
