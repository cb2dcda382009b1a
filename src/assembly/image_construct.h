// Line assembler: realigns colour lines whose three channels arrive a number
// of lines apart. One instance per scan; all memory taken at construction.
#pragma once

#include <cstdint>

#include "convert/colour_matrix.h"
#include "frame/trace_scope.h"

namespace pmscan {

struct ImageConstructParams {
    int32_t width;        // pixels per line
    int16_t bitsPerPixel; // 24 (8-bit samples) or 36 (samples stored in 16 bits)
    uint16_t lineDelay;   // d, lines between neighbouring channels
    uint8_t delayOnThird; // 0: channel 0 delayed 2d; non-zero: channel 2 delayed 2d
    int32_t channelOrder; // 0..5: rings feeding the first, second, third place
    int32_t outputOrder;  // 0 identity, 5 reversed
};

class ImageConstruct {
public:
    enum Status : uint16_t { kReady = 0, kNoMemory = 1, kNeedMore = 2, kBadArgument = 3 };

    explicit ImageConstruct(const ImageConstructParams* params);
    ~ImageConstruct();

    ImageConstruct(const ImageConstruct&) = delete;
    ImageConstruct& operator=(const ImageConstruct&) = delete;

    bool SetDataLine(const uint8_t* first, const uint8_t* second, const uint8_t* third,
                     uint32_t length);
    bool SetDataByte(const uint8_t* source, uint32_t length);
    // The assembled line, interleaved; with a correction (24-bit pixels
    // only: a 36-bit assembler refuses one with kBadArgument) each pixel
    // corrected in the same pass.
    bool GetData(uint8_t* destination, uint32_t size,
                 const colour::Correction* correction = nullptr);
    void GetConstructData(uint8_t* destination, const colour::Correction* correction = nullptr);
    // GetData for a caller that writes the line in a form of its own:
    // write(destination, a, b, c) gets the assembled line's channel lines in
    // the order GetData places them in a pixel, lineBytes bytes each, and
    // writes `bytes` bytes, which must fit `size`. Same states and traces.
    template <typename Write>
    bool GetDataAs(uint8_t* destination, uint32_t size, uint32_t bytes, Write write);
    void ReleaseMemory();

    struct Ring {
        uint8_t* buffer;     // ringLines lines of lineBytes bytes, global heap
        uint32_t ringLines;  // lines the ring holds
        uint32_t writeIndex; // slot of the next store, 0..ringLines-1
    };

    // Construction succeeded, and the memory has not been released since.
    bool Usable() const;
    // The channel lines of the assembled line, in output order.
    void Places(const uint8_t* place[3]) const;

    Ring rings[3];                // one per channel
    ImageConstructParams* params; // own copy of the parameters, global heap
    uint32_t lineBytes;           // bytes per channel line
    uint32_t linesStored;         // stores since construction
    uint16_t status;              // outcome of the last operation (Status)
};

template <typename Write>
bool ImageConstruct::GetDataAs(uint8_t* destination, uint32_t size, uint32_t bytes, Write write) {
    PM_TRACE("ImageConstruct::GetData");
    if (status != kReady || !Usable())
        return false;
    if (!destination || bytes > size) {
        status = kBadArgument;
        return false;
    }
    {
        PM_TRACE("ImageConstruct::GetConstructData");
        const uint8_t* place[3];
        Places(place);
        write(destination, place[0], place[1], place[2]);
    }
    return true;
}

} // namespace pmscan
