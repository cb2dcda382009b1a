// The library's outward face: DllMain and the seventeen PM exports. Each
// export traces itself and forwards to the one scanner object.
//
// Calls that need the driver's record find none before the first
// PMOpenScanner; they then return their failure value (or, for the exports
// without a result, do nothing beyond failing the record they were given),
// and null record pointers are treated the same way.
#include <utility>

#include "control/general_type.h"
#include "frame/module.h"
#include "frame/trace_scope.h"
#include "platform/owned.h"
#include "platform/platform.h"

namespace pmscan {

namespace {

CSGeneralType* Ready() {
    return g_module.context ? g_module.scanner : nullptr;
}

int32_t ProcessAttach(void* instance) {
    g_module.instance = instance;
    platform::HeapOwned<CSGeneralType> scanner;
    const bool made = scanner.emplace();
    g_module.scanner = scanner.release();
    return made ? 1 : 0;
}

void ProcessDetach() {
    // The module's plain pointer goes back to an owner, which destroys the
    // object at the end of this block, before the log is let go.
    if (platform::HeapOwned<CSGeneralType> scanner{std::exchange(g_module.scanner, nullptr)})
        scanner->Close();
    if (PMLog* log = g_module.serviceLog) {
        log->vtbl->Log(log, 1, 0, 1, platform::FormatLogArgs("driver Unloaded successfully"));
        log->vtbl->Release(log);
        g_module.serviceLog = nullptr;
    }
}

// Obtains the service log for PMOpenScanner. A log object already held from
// an earlier open is released first, so repeated opens hold one reference.
void StartLog() {
    if (PMLog* previous = g_module.serviceLog) {
        g_module.serviceLog = nullptr;
        previous->vtbl->Release(previous);
    }
    PMLog* log = nullptr;
    int32_t result = platform::CreateLog(&log);
    g_module.serviceLog = result >= 0 ? log : nullptr;
    if (result >= 0 && log) {
        log->vtbl->InitializeLog(log, g_module.instance);
        if (g_module.serviceLog)
            log->vtbl->Log(log, 1, 0, 1, platform::FormatLogArgs("driver Loaded successfully"));
    }
}

} // namespace
} // namespace pmscan

using namespace pmscan;

extern "C" {

PMSCAN_API int32_t PMSCAN_CALL DllMain(void* instance, uint32_t reason, void* /*reserved*/) {
    if (!instance)
        return 0;
    switch (reason) {
    case PM_DLL_PROCESS_ATTACH:
        return ProcessAttach(instance);
    case PM_DLL_PROCESS_DETACH:
        ProcessDetach();
        return 1;
    default:
        return 1;
    }
}

PMSCAN_API int32_t PMSCAN_CALL PMOpenScanner(DeviceContext* context) {
    StartLog();
    PM_TRACE("Pmdd32FL::PMOpenScanner");
    if (!context || !g_module.scanner)
        return 0;
    g_module.context = context;
    return g_module.scanner->Open();
}

PMSCAN_API void PMSCAN_CALL PMCloseScanner(void) {
    PM_TRACE("Pmdd32FL::PMCloseScanner");
    if (g_module.scanner)
        g_module.scanner->Close();
}

PMSCAN_API int32_t PMSCAN_CALL PMSetImageSize(int32_t width, int32_t height, int32_t left,
                                              int32_t top) {
    PM_TRACE("Pmdd32FL::PMSetImageSize");
    CSGeneralType* scanner = Ready();
    return scanner ? scanner->SetImageSize(width, height, left, top) : 0;
}

PMSCAN_API void PMSCAN_CALL PMSetPixelType(int32_t pixelType) {
    PM_TRACE("Pmdd32FL::PMSetPixelType");
    if (CSGeneralType* scanner = Ready())
        scanner->SetPixelType(pixelType);
}

PMSCAN_API void PMSCAN_CALL PMInitAcquire(int32_t layout, ProgressCallback progress,
                                          AcquireSetup* setup) {
    PM_TRACE("Pmdd32FL::PMInitAcquire");
    if (!setup)
        return;
    if (CSGeneralType* scanner = Ready())
        scanner->InitiateAcquire(layout, progress, setup);
    else
        setup->status = 2;
}

PMSCAN_API void PMSCAN_CALL PMAcquireImage(void* buffer, uint32_t size, AcquireResult* result) {
    PM_TRACE("Pmdd32FL::PMAcquireImage");
    if (!result)
        return;
    CSGeneralType* scanner = Ready();
    if (!scanner || !buffer) {
        result->status = 2;
        return;
    }
    scanner->AcquireImage(static_cast<uint8_t*>(buffer), size, result);
}

PMSCAN_API void PMSCAN_CALL PMAbortScan(void) {
    PM_TRACE("Pmdd32FL::PMAbortScan");
    if (CSGeneralType* scanner = Ready())
        scanner->AbortScan();
}

PMSCAN_API int32_t PMSCAN_CALL PMGetScanError(void) {
    PM_TRACE("Pmdd32FL::PMGetScanError");
    return g_module.scanner ? g_module.scanner->lastError : 0;
}

PMSCAN_API int32_t PMSCAN_CALL PMGetExtStatus(void* status) {
    PM_TRACE("Pmdd32FL::PMGetExtStatus");
    CSGeneralType* scanner = Ready();
    return scanner && status ? scanner->GetExtStatus(static_cast<uint8_t*>(status)) : 0;
}

PMSCAN_API int32_t PMSCAN_CALL PMGetExtStatusNoE(void* status) {
    PM_TRACE("Pmdd32FL::PMGetExtStatusNoE");
    CSGeneralType* scanner = Ready();
    return scanner && status ? scanner->GetExtStatusNoE(static_cast<uint8_t*>(status)) : 0;
}

PMSCAN_API int32_t PMSCAN_CALL PMGetOptionStatus(void* buffer, int32_t selector) {
    PM_TRACE("Pmdd32FL::PMGetOptionStatus");
    CSGeneralType* scanner = Ready();
    if (!scanner || (!buffer && selector == 1))
        return selector == 1 ? 1 : 0;
    return scanner->GetOptionStatus(static_cast<uint8_t*>(buffer), selector);
}

PMSCAN_API void PMSCAN_CALL PMEject(int32_t value) {
    PM_TRACE("Pmdd32FL::PMEject");
    if (CSGeneralType* scanner = Ready())
        scanner->EjectPage(value);
}

PMSCAN_API void PMSCAN_CALL PMFeed(int32_t value) {
    PM_TRACE("Pmdd32FL::PMFeed");
    if (CSGeneralType* scanner = Ready())
        scanner->FeedPaper(value);
}

PMSCAN_API void PMSCAN_CALL PMReset(void) {
    PM_TRACE("Pmdd32FL::PMReset");
    if (CSGeneralType* scanner = Ready())
        scanner->ResetFilmScanner();
}

PMSCAN_API int8_t PMSCAN_CALL PMSetFocus(int32_t mode, int32_t position) {
    PM_TRACE("Pmdd32FL::PMSetFocus");
    CSGeneralType* scanner = Ready();
    return scanner ? scanner->SetFocusPos(mode, uint8_t(position)) : int8_t(-100);
}

PMSCAN_API void PMSCAN_CALL PMEnableOption(int32_t value) {
    PM_TRACE("Pmdd32FL::PMEnableOption");
    if (CSGeneralType* scanner = Ready())
        scanner->EnableOption(value);
}

PMSCAN_API int32_t PMSCAN_CALL PMSendParamE(int32_t value) {
    PM_TRACE("Pmdd32FL::PMSendParamE");
    CSGeneralType* scanner = Ready();
    return scanner ? scanner->SendParamE(uint8_t(value)) : 0;
}

} // extern "C"
