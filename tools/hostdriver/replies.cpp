// Status and option replies into named fields.
#include "replies.h"

namespace pmdriver {

// Each flag has its own bit, so several can be true at once. Both replies use this one decoder for
// their option byte.
UnitState DecodeUnitState(uint8_t bits) {
    UnitState s;
    s.installed = (bits & PM_STATUS_OPTION_INSTALLED) != 0;
    s.pagesWaiting = (bits & PM_STATUS_OPTION_PAGES_WAITING) != 0;
    s.pageLoaded = (bits & PM_STATUS_OPTION_PAGE_LOADED) != 0;
    s.jam = (bits & PM_STATUS_OPTION_JAM) != 0;
    return s;
}

void DecodeExtStatus(ExtStatus* status) {
    // The length is two bytes, low byte first: 0x02 then 0x01 announce 0x0102, or 258 bytes after
    // the header.
    const std::size_t announced = std::size_t(status->raw[PM_STATUS_LENGTH_OFFSET]) |
                                  std::size_t(status->raw[PM_STATUS_LENGTH_OFFSET + 1]) << 8;
    const std::size_t length = PM_STATUS_HEADER_SIZE + announced;
    // The announced length can reach 65535, so it is cut to the buffer; readers may then use
    // rawLength as a bound on `raw`.
    status->rawLength = length < sizeof status->raw ? length : sizeof status->raw;
    status->mainStatus = 0;
    status->optionStatus = 0;
    // If the reply ends before the option byte, both bytes stay 0 and every flag below comes out
    // false.
    if (status->rawLength > PM_STATUS_OPTION_OFFSET) {
        status->mainStatus = status->raw[PM_STATUS_MAIN_OFFSET];
        status->optionStatus = status->raw[PM_STATUS_OPTION_OFFSET];
    }
    status->fatal = (status->mainStatus & PM_STATUS_MAIN_FATAL) != 0;
    status->warmingUp = (status->mainStatus & PM_STATUS_MAIN_WARMING_UP) != 0;
    status->unit = DecodeUnitState(status->optionStatus);
}

bool QueryExtStatus(ExtStatus* status) {
    *status = ExtStatus{};
    // The reset above means a failed query leaves defaults, not the previous reply's values.
    if (!PMGetExtStatus(status->raw))
        return false;
    DecodeExtStatus(status);
    return true;
}

OptionInfo DecodeOptionInfo(const uint8_t* buffer) {
    OptionInfo info;
    const uint8_t unit = buffer[PM_OPTION_UNIT_OFFSET];
    info.unit = unit == PM_OPTION_UNIT_FEEDER ? OptionUnit::Feeder
                : unit == PM_OPTION_UNIT_FILM ? OptionUnit::Film
                                              : OptionUnit::None;
    info.status = buffer[PM_OPTION_STATUS_OFFSET];
    info.state = DecodeUnitState(info.status);
    return info;
}

bool QueryOptionInfo(OptionInfo* info) {
    *info = OptionInfo{};
    // Zeroed first, so any byte the library does not fill decodes as 0.
    uint8_t buffer[PM_OPTION_BUFFER_SIZE] = {};
    // Selector 1 answers 0 once the option block is read.
    if (PMGetOptionStatus(buffer, 1) != 0)
        return false;
    *info = DecodeOptionInfo(buffer);
    return true;
}

} // namespace pmdriver
