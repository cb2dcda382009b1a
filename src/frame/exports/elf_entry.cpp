// On ELF hosts the loader has no DllMain: the library's constructor and
// destructor deliver process attach and detach, so a host that dlopens the
// library sees the lifecycle of the Windows DLL.
#include "pmscan/pmscan.h"

namespace {
char g_instanceMarker; // its address stands in for the module instance handle

__attribute__((constructor)) void Attach() {
    DllMain(&g_instanceMarker, PM_DLL_PROCESS_ATTACH, nullptr);
}
__attribute__((destructor)) void Detach() {
    DllMain(&g_instanceMarker, PM_DLL_PROCESS_DETACH, nullptr);
}
} // namespace
