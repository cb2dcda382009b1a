// Which source a scan uses, from what the option unit allows.
#include "source.h"

namespace pmtool {

// Settles which source a scan reads from, given the option unit, the --source text and the batch
// flag. ChooseSource takes the unit's own source when no name was given; otherwise it parses the
// name and checks it against the unit. ParseSource compares with SourceName, so both agree on
// spelling. `*chosen` is written only on success.
const char* SourceName(ScanSource source) {
    switch (source) {
    case ScanSource::Flatbed:
        return "flatbed";
    case ScanSource::Feeder:
        return "feeder";
    case ScanSource::Film:
        return "film";
    }
    return "?";
}

bool ParseSource(const std::string& name, ScanSource* source) {
    // A source missing from this list would be refused as unknown, even if SourceName had a word
    // for it.
    for (ScanSource s : {ScanSource::Flatbed, ScanSource::Feeder, ScanSource::Film}) {
        if (name == SourceName(s)) {
            *source = s;
            return true;
        }
    }
    return false;
}

std::string SourcesOffered(OptionUnit unit) {
    switch (unit) {
    case OptionUnit::Feeder:
        return "flatbed|feeder";
    case OptionUnit::Film:
        return "film";
    case OptionUnit::None:
        break;
    }
    return "flatbed";
}

Failure ChooseSource(OptionUnit unit, const std::string& asked, bool batch, ScanSource* chosen) {
    if (asked.empty()) {
        if (batch && unit != OptionUnit::Feeder)
            return Fail(kExitNoDocument, "--batch needs a sheet feeder, and this scanner has none");
        *chosen = unit == OptionUnit::Film     ? ScanSource::Film
                  : unit == OptionUnit::Feeder ? ScanSource::Feeder
                                               : ScanSource::Flatbed;
        return {};
    }
    ScanSource source;
    if (!ParseSource(asked, &source))
        return Fail(kExitUsage, "unknown source \"" + asked + "\" (flatbed, feeder or film)");
    // Tested before the unit, so --batch with --source film is a usage error whatever scanner is
    // attached.
    if (batch && source != ScanSource::Feeder)
        return Fail(kExitUsage,
                    "--batch scans the sheet feeder; it cannot go with --source " + asked);
    // With a feeder unit "flatbed" passes by the first line and "feeder" by the second; with a
    // film unit "flatbed" matches none and is refused.
    const bool offered = (source == ScanSource::Flatbed && unit != OptionUnit::Film) ||
                         (source == ScanSource::Feeder && unit == OptionUnit::Feeder) ||
                         (source == ScanSource::Film && unit == OptionUnit::Film);
    if (!offered) {
        // The flatbed is refused only when the unit is Film, which is why the last text can blame
        // the film unit.
        const char* why = source == ScanSource::Feeder ? "this scanner has no sheet feeder"
                          : source == ScanSource::Film ? "this scanner has no film unit"
                                                       : "this scanner's film unit scans film only";
        return Fail(kExitNoDocument, std::string(why) + " (--source " + SourcesOffered(unit) + ")");
    }
    *chosen = source;
    return {};
}

} // namespace pmtool
