// The scanner's status and option replies, decoded once for every host: the
// extended status (main and option unit bytes) and the option information
// (which unit is installed). The layouts are pmscan.h's PM_STATUS_* and
// PM_OPTION_* names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pmscan/pmscan.h"

namespace pmdriver {

enum class OptionUnit : uint8_t {
    None = PM_OPTION_UNIT_NONE,
    Feeder = PM_OPTION_UNIT_FEEDER,
    Film = PM_OPTION_UNIT_FILM
};

// The option unit's state, from either reply.
struct UnitState {
    bool installed = false;
    bool pagesWaiting = false; // the feeder holds pages
    bool pageLoaded = false;   // a page lies on the glass
    bool jam = false;
};
UnitState DecodeUnitState(uint8_t bits);

struct ExtStatus {
    uint8_t raw[PM_EXT_STATUS_BUFFER_SIZE] = {};
    std::size_t rawLength = 0; // header plus the data it announces, within raw
    uint8_t mainStatus = 0;
    uint8_t optionStatus = 0;
    bool fatal = false;
    bool warmingUp = false;
    UnitState unit;
};

// Decodes a reply the library stored in `raw` (PM_EXT_STATUS_BUFFER_SIZE
// bytes). A reply too short for the main and option bytes reads as zeros.
void DecodeExtStatus(ExtStatus* status);
// PMGetExtStatus into `status`; false when the query failed.
bool QueryExtStatus(ExtStatus* status);

struct OptionInfo {
    OptionUnit unit = OptionUnit::None;
    uint8_t status = 0;
    UnitState state;
};
// From the buffer PMGetOptionStatus selector 1 filled; an unknown unit code
// is no unit.
OptionInfo DecodeOptionInfo(const uint8_t* buffer);
// PMGetOptionStatus selector 1; false when the query failed.
bool QueryOptionInfo(OptionInfo* info);

} // namespace pmdriver
