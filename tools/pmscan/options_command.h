// `pmscan options`: what the open scanner offers, option by option, with the
// ranges its identity gives (like `scanimage -A`).
#pragma once

#include "session.h"

namespace pmtool {

int ListOptions(Session& session);

} // namespace pmtool
