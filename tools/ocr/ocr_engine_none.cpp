// The recogniser of a build without libtesseract (the arm64 cross build:
// Debian's arm64 development package cannot sit beside the native one):
// --ocr is refused before a scan, with the reason.
#include "ocr_engine.h"

// Never made here; complete only so the engine's pointer can be destroyed.
namespace tesseract {
class TessBaseAPI {};
} // namespace tesseract

namespace pmtool {

namespace {
const char* const kNoOcr = "this pmscan was built without libtesseract: no OCR";
}

bool CheckLanguagesInstalled(const std::vector<std::string>&, const std::string&,
                             std::string* error) {
    *error = kNoOcr;
    return false;
}

OcrEngine::OcrEngine() = default;
OcrEngine::~OcrEngine() = default;

bool OcrEngine::Init(const std::vector<std::string>&, const std::string&, std::string* error) {
    *error = kNoOcr;
    return false;
}

bool OcrEngine::Recognize(const GreyImage&, PageText*, std::string* error) {
    *error = kNoOcr;
    return false;
}

void LimitRecogniserToOneThread() {}

} // namespace pmtool
