// The text page of a simulator built without FreeType (the Windows test
// host's): text=1 is refused with the reason.
#include "text_page.h"

namespace pmsim {

struct TextPage::Fonts {};

std::string TextFontDirectory() {
    return "";
}

TextPage::TextPage() = default;
TextPage::~TextPage() = default;
void TextPage::Release() {}

bool TextPage::Load(std::string* error) {
    *error = "text page: this simulator is built without FreeType";
    return false;
}

std::vector<TextLine> TextPage::Layout(int) const {
    return {};
}
void TextPage::Prepare(int, int32_t, int32_t) {}
Rgb16 TextPage::Pixel(int64_t, int64_t) const {
    return kWhite;
}

const std::vector<int>& TextPage::Sizes() {
    static const std::vector<int> none;
    return none;
}
const char* TextPage::Paragraph() {
    return "";
}
std::string TextPage::Heading(int) {
    return "";
}

} // namespace pmsim
