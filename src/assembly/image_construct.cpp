// Line assembler. Each channel has a ring as long as the delay it needs;
// after a store the slot at every ring's write index holds the oldest line
// of that ring, so the three slots together make one document line and no
// line ever moves inside a ring.
#include "assembly/image_construct.h"

#include <cstddef>
#include <cstring>

#include "convert/vector_dispatch.h"
#include "frame/trace_scope.h"
#include "platform/platform.h"

namespace pmscan {

namespace {

// Rings of the first, second and third place of an assembled pixel.
constexpr uint8_t kChannelOrder[6][3] = {
    {0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0},
};

// The rings and the lines stored into them or fetched from them never
// overlap: the rings are the object's own blocks.
template <std::size_t N>
void Interleave(uint8_t* dst, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                uint32_t width) {
    vector::Interleave3Lines<N>(dst, a, b, c, std::size_t(width));
}

template <std::size_t N>
void Split(const uint8_t* src, uint8_t* a, uint8_t* b, uint8_t* c, uint32_t width) {
    vector::Split3Lines<N>(src, a, b, c, std::size_t(width));
}

} // namespace

ImageConstruct::ImageConstruct(const ImageConstructParams* source)
    : rings{}, params(nullptr), lineBytes(0), linesStored(0), status(kNoMemory) {
    PM_TRACE("ImageConstruct::ImageConstruct");
    if (!source) {
        status = kBadArgument;
        return;
    }
    params = static_cast<ImageConstructParams*>(platform::GlobalAllocZero(sizeof *params));
    if (!params) {
        status = kNoMemory;
        return;
    }
    *params = *source;
    if (params->channelOrder < 0 || params->channelOrder > 5 ||
        (params->outputOrder != 0 && params->outputOrder != 5)) {
        status = kBadArgument;
        return;
    }

    const uint32_t d = params->lineDelay;
    const uint32_t lengths[3] = {2 * d + 1, d + 1, 1};
    for (int r = 0; r < 3; ++r)
        rings[r].ringLines = params->delayOnThird ? lengths[2 - r] : lengths[r];

    uint64_t bytes;
    if (params->bitsPerPixel == 24) {
        bytes = uint64_t(params->width);
    } else if (params->bitsPerPixel == 36) {
        bytes = 2 * uint64_t(params->width);
    } else {
        status = kBadArgument;
        return;
    }
    // An empty or negative width has no line to assemble, and the whole
    // storage, (3d + 3) lines, must stay countable in 32 bits: a wrapped size
    // would make the rings smaller than the lines copied into them.
    if (params->width <= 0 || (3 * uint64_t(d) + 3) * bytes > UINT32_MAX) {
        status = kBadArgument;
        return;
    }
    lineBytes = uint32_t(bytes);

    for (Ring& ring : rings) {
        ring.buffer = static_cast<uint8_t*>(
            platform::GlobalAllocZero(std::size_t(ring.ringLines) * lineBytes));
        if (!ring.buffer) {
            ReleaseMemory();
            status = kNoMemory;
            return;
        }
    }
    status = kReady;
}

ImageConstruct::~ImageConstruct() {
    PM_TRACE("ImageConstruct::~ImageConstruct");
    ReleaseMemory();
}

bool ImageConstruct::Usable() const {
    return rings[0].buffer && rings[1].buffer && rings[2].buffer && params;
}

void ImageConstruct::Places(const uint8_t* place[3]) const {
    const uint8_t* order = kChannelOrder[params->channelOrder];
    const uint8_t* p[3];
    for (int k = 0; k < 3; ++k) {
        const Ring& ring = rings[order[k]];
        p[k] = ring.buffer + std::size_t(ring.writeIndex) * lineBytes;
    }
    const bool reversed = params->outputOrder == 5;
    place[0] = reversed ? p[2] : p[0];
    place[1] = p[1];
    place[2] = reversed ? p[0] : p[2];
}

namespace {

// Every ring moves on, whether or not it received data in this store.
bool Advance(ImageConstruct& ic) {
    for (ImageConstruct::Ring& ring : ic.rings)
        ring.writeIndex = ring.writeIndex + 1 >= ring.ringLines ? 0 : ring.writeIndex + 1;
    if (ic.linesStored != UINT32_MAX) // saturate: a very long scan stays ready
        ++ic.linesStored;
    if (ic.linesStored < 2 * uint32_t(ic.params->lineDelay) + 1) {
        ic.status = ImageConstruct::kNeedMore;
        return false;
    }
    ic.status = ImageConstruct::kReady;
    return true;
}

} // namespace

bool ImageConstruct::SetDataLine(const uint8_t* first, const uint8_t* second, const uint8_t* third,
                                 uint32_t length) {
    PM_TRACE("ImageConstruct::SetDataLine");
    if (!Usable())
        return false;
    const uint8_t* sources[3] = {first, second, third};
    if ((first || second || third) && length != lineBytes) {
        status = kBadArgument;
        return false;
    }
    for (int r = 0; r < 3; ++r) {
        if (sources[r])
            std::memcpy(rings[r].buffer + std::size_t(rings[r].writeIndex) * lineBytes, sources[r],
                        lineBytes);
    }
    return Advance(*this);
}

bool ImageConstruct::SetDataByte(const uint8_t* source, uint32_t length) {
    PM_TRACE("ImageConstruct::SetDataByte");
    if (!Usable())
        return false;
    if (!source || length != 3 * lineBytes) {
        status = kBadArgument;
        return false;
    }
    uint8_t* slots[3];
    for (int r = 0; r < 3; ++r)
        slots[r] = rings[r].buffer + std::size_t(rings[r].writeIndex) * lineBytes;
    const uint32_t width = uint32_t(params->width);
    if (params->bitsPerPixel == 24)
        Split<1>(source, slots[0], slots[1], slots[2], width);
    else
        Split<2>(source, slots[0], slots[1], slots[2], width);
    return Advance(*this);
}

bool ImageConstruct::GetData(uint8_t* destination, uint32_t size,
                             const colour::Correction* correction) {
    PM_TRACE("ImageConstruct::GetData");
    if (status != kReady || !Usable())
        return false;
    if (!destination || 3 * lineBytes > size || (correction && params->bitsPerPixel != 24)) {
        status = kBadArgument;
        return false;
    }
    GetConstructData(destination, correction);
    return true;
}

void ImageConstruct::GetConstructData(uint8_t* destination, const colour::Correction* correction) {
    PM_TRACE("ImageConstruct::GetConstructData");
    if (!destination || !Usable())
        return;
    const uint8_t* place[3];
    Places(place);
    const uint8_t *a = place[0], *c = place[2];
    const uint32_t width = uint32_t(params->width);
    if (params->bitsPerPixel == 24 && correction)
        colour::InterleaveCorrected(destination, a, place[1], c, width, *correction);
    else if (params->bitsPerPixel == 24)
        Interleave<1>(destination, a, place[1], c, width);
    else if (!correction)
        Interleave<2>(destination, a, place[1], c, width);
}

void ImageConstruct::ReleaseMemory() {
    PM_TRACE("ImageConstruct::ReleaseMemory");
    for (Ring& ring : rings) {
        if (ring.buffer) {
            platform::GlobalFree(ring.buffer);
            ring.buffer = nullptr;
        }
    }
    if (params) {
        platform::GlobalFree(params);
        params = nullptr;
    }
}

} // namespace pmscan
