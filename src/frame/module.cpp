#include "frame/module.h"

namespace pmscan {

ModuleState g_module;

} // namespace pmscan
