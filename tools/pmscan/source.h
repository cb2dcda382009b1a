// Scan sources (--source) and the device names the tool accepts.
#pragma once

#include <string>

#include "exit_status.h"
#include "session.h"

namespace pmtool {

enum class ScanSource { Flatbed, Feeder, Film };

const char* SourceName(ScanSource source);
// "flatbed", "feeder", "film"; false for anything else.
bool ParseSource(const std::string& name, ScanSource* source);

// The sources the option unit allows: a scanner without a unit scans its
// bed, one with a sheet feeder its bed or the feeder, one with a film unit
// film only.
std::string SourcesOffered(OptionUnit unit);

// The source of a scan. `asked` is empty when --source is not given: the
// option unit's source then (the feeder, film), else the bed.
Failure ChooseSource(OptionUnit unit, const std::string& asked, bool batch, ScanSource* chosen);

} // namespace pmtool
