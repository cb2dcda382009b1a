// The words recognised on a page, as the PDF writer lays them under the
// page's image: an invisible text layer for selecting, searching and
// copying.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pmtool {

// One word: UTF-8 text and where it stands, in pixels of the grid the page
// was recognised on (origin top left, y down).
struct TextWord {
    std::string text;
    int32_t left = 0, top = 0, right = 0, bottom = 0; // the word's box
    int32_t baseline = 0;                             // y of the line's baseline under the word
    int32_t lineHeight = 0;                           // the line's height, ascender to descender
};

struct PageText {
    uint32_t width = 0, height = 0; // the grid, covering the whole page
    std::vector<TextWord> words;    // in reading order
};

// Hands the PDF writer each page's text once it is recognised. Pages count
// from 0 in the order they were ended.
class PageTextSource {
public:
    virtual ~PageTextSource() = default;
    // True with the page's text when it is ready (an empty text when
    // recognition failed); false when it is not ready yet and `wait` is
    // false. With `wait`, blocks until it is ready.
    virtual bool TakePageText(uint32_t page, bool wait, PageText* text) = 0;
};

} // namespace pmtool
