// RawLine, the one type of scan control that the output conversions below
// it see: a leaf header that includes no header of the library, so that the
// conversions depend on this record alone and not on the scanner object.
#pragma once

#include <cstdint>

namespace pmscan {

// One scanner line handed to an output conversion.
struct RawLine {
    int32_t count;         // bytes of the scanner line (kind 0) or output pixels
    const uint8_t* plane0; // the scanner line; first of three for line-sequential colour
    const uint8_t* plane1; // second of three (line-sequential colour only)
    const uint8_t* plane2; // third of three (line-sequential colour only)
    uint32_t planeBytes;   // bytes readable behind each plane pointer
};

} // namespace pmscan
