// The log text formatter joins the two trace formats itself instead of going
// through vsnprintf: every text must still be the one vsnprintf builds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "frame/trace_text.h"
#include "platform/platform.h"

namespace {

using pmscan::platform::FormatLogArgs;

std::string Reference(const char* format, const char* name) {
    char text[1024];
    std::snprintf(text, sizeof text, format, name);
    return text;
}

TEST(TraceFormat, MatchesVsnprintfForEveryNameLength) {
    const char* formats[] = {"%s, entering", "%s, leaving", "%s, enteringx", "%s: entering"};
    // Short names, the longest a scope holds, and names that only just fit
    // or no longer fit the 1024-byte text (vsnprintf cuts them).
    const std::size_t lengths[] = {0, 1, 21, 259, 1012, 1013, 1014, 1015, 1023, 1024, 1500};
    for (const char* format : formats) {
        for (std::size_t n : lengths) {
            const std::string name(n, 'n');
            SCOPED_TRACE(std::string(format) + " with a name of " + std::to_string(n));
            EXPECT_EQ(std::string(FormatLogArgs(format, name.c_str())),
                      Reference(format, name.c_str()));
        }
    }
}

TEST(TraceFormat, TraceLinesAreTheTwoFormatsTexts) {
    const std::size_t lengths[] = {0, 1, 8, 16, 17, 32, 33, 259, 1013, 1014, 1500};
    for (std::size_t n : lengths) {
        const std::string name(n, 'q');
        SCOPED_TRACE("a name of " + std::to_string(n));
        EXPECT_EQ(std::string(pmscan::FormatTraceLine(name.c_str(), n, false)),
                  Reference("%s, entering", name.c_str()));
        EXPECT_EQ(std::string(pmscan::FormatTraceLine(name.c_str(), n, true)),
                  Reference("%s, leaving", name.c_str()));
    }
}

TEST(TraceFormat, OtherTextsAreFormattedAsBefore) {
    EXPECT_STREQ(FormatLogArgs("driver Loaded successfully"), "driver Loaded successfully");
    EXPECT_STREQ(FormatLogArgs("%s, entering%d", "Sddnt::Write", 7), "Sddnt::Write, entering7");
    EXPECT_STREQ(FormatLogArgs("%s", "Scanutil::Pix2Mono"), "Scanutil::Pix2Mono");
}

} // namespace
