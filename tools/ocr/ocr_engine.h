// Recognition of one page with libtesseract, and the checks that come
// before a scan: the languages asked for and where their data lives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output/page_text.h"

namespace tesseract {
class TessBaseAPI;
}

namespace pmtool {

// An 8-bit grey page, 0 black, top row first.
struct GreyImage {
    uint32_t width = 0, height = 0;
    int32_t dpi = 0;
    std::vector<uint8_t> pixels; // width * height
};

// The languages of "eng+deu" (tesseract's names), at most kMaxLanguages of
// at most 32 letters, digits and underscores each; false with a reason.
inline constexpr std::size_t kMaxLanguages = 8;
bool ParseLanguages(const std::string& text, std::vector<std::string>* languages,
                    std::string* error);

// Where the language data lives: TESSDATA_PREFIX when set, else Debian's.
std::string OcrDataDirectory();

// Whether each language's data is in `directory`; else a reason that names
// the Debian package holding it (tesseract-ocr-deu for deu).
bool CheckLanguagesInstalled(const std::vector<std::string>& languages,
                             const std::string& directory, std::string* error);

// The BCP 47 tag of a tesseract language name ("eng" -> "en"); the name
// itself for one the table does not know.
std::string LanguageTag(const std::string& language);

// One recogniser. Not for several threads at once: the pool gives each of
// its threads its own.
class OcrEngine {
public:
    OcrEngine();
    ~OcrEngine();
    OcrEngine(const OcrEngine&) = delete;
    OcrEngine& operator=(const OcrEngine&) = delete;

    // Loads the languages' models; false with a reason.
    bool Init(const std::vector<std::string>& languages, const std::string& directory,
              std::string* error);
    // The words of `page`, boxes in its pixels.
    bool Recognize(const GreyImage& page, PageText* text, std::string* error);

private:
    std::unique_ptr<tesseract::TessBaseAPI> api_;
};

// Keeps the calling thread's recogniser to itself: tesseract's OpenMP
// regions then run on the calling thread alone, so the pool's thread count
// is the number of cores recognition uses.
void LimitRecogniserToOneThread();

} // namespace pmtool
