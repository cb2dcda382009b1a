// Line assembler. (Arrives with the assembler work.)
#include "assembly/image_construct.h"
#include "frame/trace_scope.h"

namespace pmscan {
ImageConstruct::ImageConstruct(const ImageConstructParams*)
    : rings{}, params(nullptr), lineBytes(0), linesStored(0), status(kNoMemory) {
    PM_TRACE("ImageConstruct::ImageConstruct");
}
ImageConstruct::~ImageConstruct() {
    PM_TRACE("ImageConstruct::~ImageConstruct");
}
bool ImageConstruct::SetDataLine(const uint8_t*, const uint8_t*, const uint8_t*, uint32_t) {
    return false;
}
bool ImageConstruct::SetDataByte(const uint8_t*, uint32_t) {
    return false;
}
bool ImageConstruct::GetData(uint8_t*, uint32_t) {
    return false;
}
void ImageConstruct::GetConstructData(uint8_t*) {}
void ImageConstruct::ReleaseMemory() {}
} // namespace pmscan
