// Language names and where their data lives: the same with or without
// libtesseract in the build.
#include <cstdlib>

#include "ocr_engine.h"

namespace pmtool {

// Each pass cuts one name at the next plus: "eng+deu" gives "eng", then "deu". The list is cleared
// first, and on failure it still holds the names accepted before the refusal, so it is only
// meaningful when true is returned.
bool ParseLanguages(const std::string& text, std::vector<std::string>* languages,
                    std::string* error) {
    languages->clear();
    size_t at = 0;
    // The bound includes text.size() so that an empty last name is seen: for "eng+" the second
    // pass starts at 4, finds nothing and is refused. An empty text is refused in the same way.
    while (at <= text.size()) {
        const size_t plus = text.find('+', at);
        const std::string name = text.substr(at, plus == std::string::npos ? plus : plus - at);
        bool ok = !name.empty() && name.size() <= 32;
        for (char c : name)
            ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_');
        if (!ok) {
            *error =
                "bad OCR language \"" + name + "\" (tesseract's names joined by +, e.g. eng+deu)";
            return false;
        }
        languages->push_back(name);
        if (languages->size() > kMaxLanguages) {
            *error = "more than " + std::to_string(kMaxLanguages) + " OCR languages";
            return false;
        }
        if (plus == std::string::npos)
            break;
        at = plus + 1;
    }
    return true;
}

std::string OcrDataDirectory() {
    const char* prefix = std::getenv("TESSDATA_PREFIX");
    // A variable that is set but empty counts as unset.
    return prefix && *prefix ? prefix : "/usr/share/tesseract-ocr/5/tessdata";
}

// A language without an entry comes back under its own name, so a result need not be a two-letter
// tag.
std::string LanguageTag(const std::string& language) {
    static const char* const kTags[][2] = {
        {"eng", "en"},          {"deu", "de"},          {"fra", "fr"}, {"spa", "es"}, {"ita", "it"},
        {"por", "pt"},          {"nld", "nl"},          {"dan", "da"}, {"swe", "sv"}, {"nor", "no"},
        {"fin", "fi"},          {"pol", "pl"},          {"ces", "cs"}, {"slk", "sk"}, {"hun", "hu"},
        {"ron", "ro"},          {"rus", "ru"},          {"ukr", "uk"}, {"ell", "el"}, {"tur", "tr"},
        {"ara", "ar"},          {"heb", "he"},          {"jpn", "ja"}, {"kor", "ko"}, {"hin", "hi"},
        {"chi_sim", "zh-Hans"}, {"chi_tra", "zh-Hant"},
    };
    for (const auto& entry : kTags) {
        if (language == entry[0])
            return entry[1];
    }
    return language;
}

} // namespace pmtool
