/*
 * Checks that language data is present, loads it into tesseract, and turns a grey page into words
 * with boxes, baselines and line heights. Init must succeed before Recognize, which otherwise
 * reports that nothing is loaded. The engine keeps its models between pages, while each page's
 * image and results are cleared before Recognize returns.
 */
#include "ocr_engine.h"

#include <dlfcn.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <mutex>

namespace pmtool {

bool CheckLanguagesInstalled(const std::vector<std::string>& languages,
                             const std::string& directory, std::string* error) {
    for (const std::string& name : languages) {
        const std::string file = directory + "/" + name + ".traineddata";
        // Only a readable file counts as installed. The first language that fails ends the check,
        // so the message names just that one.
        if (access(file.c_str(), R_OK) == 0)
            continue;
        std::string package = "tesseract-ocr-" + name;
        // Package names take lower case and hyphens: "chi_sim" becomes "tesseract-ocr-chi-sim".
        for (char& c : package)
            c = c == '_' ? '-' : char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        *error = "OCR language " + name + " is not installed (no " + file +
                 "; install the Debian package " + package + ")";
        return false;
    }
    return true;
}

OcrEngine::OcrEngine() = default;
// Defined here, where TessBaseAPI is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
OcrEngine::~OcrEngine() {
    if (api_)
        api_->End();
}

bool OcrEngine::Init(const std::vector<std::string>& languages, const std::string& directory,
                     std::string* error) {
    if (!CheckLanguagesInstalled(languages, directory, error))
        return false;
    std::string joined;
    for (const std::string& name : languages)
        joined += (joined.empty() ? "" : "+") + name;
    // Loading sets tesseract's global parameters (debug_file among them):
    // one engine loads at a time.
    static std::mutex loading;
    std::lock_guard<std::mutex> lock(loading);
    api_ = std::make_unique<tesseract::TessBaseAPI>();
    // Quiet: tesseract otherwise writes its diagnostics to standard error.
    api_->SetVariable("debug_file", "/dev/null");
    // debug_file is set before this call so that it covers messages from loading too. On failure
    // the engine is dropped, and `api_` being null is how Recognize knows.
    if (api_->Init(directory.c_str(), joined.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
        api_.reset();
        *error = "tesseract cannot load " + joined + " from " + directory;
        return false;
    }
    api_->SetPageSegMode(tesseract::PSM_AUTO);
    return true;
}

bool OcrEngine::Recognize(const GreyImage& page, PageText* text, std::string* error) {
    text->width = page.width;
    text->height = page.height;
    text->words.clear();
    if (!api_) {
        *error = "the recogniser is not loaded";
        return false;
    }
    // An empty page, or one with fewer pixels than its size claims, succeeds with no words; the
    // size check also keeps tesseract from reading past the buffer.
    if (page.width == 0 || page.height == 0 ||
        page.pixels.size() < size_t(page.width) * page.height)
        return true; // nothing to read
    // One byte per pixel, and rows without padding, so the stride equals the width.
    api_->SetImage(page.pixels.data(), int(page.width), int(page.height), 1, int(page.width));
    if (page.dpi > 0)
        api_->SetSourceResolution(page.dpi);
    if (api_->Recognize(nullptr) != 0) {
        api_->Clear();
        *error = "tesseract failed on the page";
        return false;
    }
    std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
    if (it) {
        int lineTop = 0, lineBottom = 0, baseline = 0;
        int bx1 = 0, by1 = 0, bx2 = 0, by2 = 0;
        do {
            // In a do-while, `continue` goes to the condition, so the iterator still moves on.
            if (it->Empty(tesseract::RIL_WORD))
                continue;
            // These line values are read at a line's first word and kept for the words after it.
            if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
                int l = 0, r = 0;
                it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &lineTop, &r, &lineBottom);
                // Without a baseline, the bottom of the line's box stands in as a level one.
                if (!it->Baseline(tesseract::RIL_TEXTLINE, &bx1, &by1, &bx2, &by2)) {
                    bx1 = l;
                    bx2 = r;
                    by1 = by2 = lineBottom;
                }
            }
            std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
            // The text is a new[] array the caller owns, hence the array form of unique_ptr.
            if (!word || word[0] == 0)
                continue;
            TextWord w;
            w.text = word.get();
            it->BoundingBox(tesseract::RIL_WORD, &w.left, &w.top, &w.right, &w.bottom);
            // The line's baseline where the word starts (it may slope).
            baseline = bx2 != bx1 ? by1 + (by2 - by1) * (w.left - bx1) / (bx2 - bx1) : by1;
            w.baseline = baseline;
            w.lineHeight = lineBottom - lineTop;
            text->words.push_back(std::move(w));
        } while (it->Next(tesseract::RIL_WORD));
    }
    api_->Clear();
    return true;
}

void LimitRecogniserToOneThread() {
    // Through the process's OpenMP runtime when libtesseract brought one:
    // with no active parallel level allowed, every region runs on one
    // thread. A libtesseract built without OpenMP has nothing to limit.
    using SetInt = void (*)(int);
    // Looked up at run time, so the program needs no link to OpenMP; a name that is not found is
    // skipped.
    if (auto limit = reinterpret_cast<SetInt>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels")))
        limit(0);
    if (auto threads = reinterpret_cast<SetInt>(dlsym(RTLD_DEFAULT, "omp_set_num_threads")))
        threads(1);
}

} // namespace pmtool
