// The shared library as a driver sees it: loaded with dlopen, entry points
// found by name, the lifecycle run by the loader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "pmscan/pmscan.h"

namespace {

TEST(SharedLibrary, LoadsExportsEveryEntryPointAndAnswersBeforeOpen) {
    void* library = dlopen(PMSCAN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const char* names[] = {
        "DllMain",        "PMOpenScanner",  "PMCloseScanner",    "PMSetImageSize",
        "PMSetPixelType", "PMInitAcquire",  "PMAcquireImage",    "PMAbortScan",
        "PMGetScanError", "PMGetExtStatus", "PMGetExtStatusNoE", "PMGetOptionStatus",
        "PMEject",        "PMFeed",         "PMReset",           "PMSetFocus",
        "PMEnableOption", "PMSendParamE"};
    for (const char* name : names)
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    // Internals stay hidden.
    EXPECT_EQ(dlsym(library, "_ZN6pmscan8g_moduleE"), nullptr);
    auto getError = reinterpret_cast<int32_t (*)()>(dlsym(library, "PMGetScanError"));
    ASSERT_NE(getError, nullptr);
    EXPECT_EQ(getError(), 0);
    EXPECT_EQ(dlclose(library), 0);
}

} // namespace
