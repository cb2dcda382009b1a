// libFuzzer target: any bytes as a ScanSettings document. The parser either
// refuses them with a 4xx status or returns a request inside the scanner's
// offer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "escl.h"

using namespace pmserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ScannerCaps caps = [] {
        ScannerCaps c;
        c.name = "fuzz";
        c.uuid = "00000000-0000-5000-8000-000000000000";
        c.resolutions = {75, 150, 300, 600};
        c.maxWidth = 2550;
        c.maxHeight = 3507;
        c.feeder = true;
        return c;
    }();
    ScanRequest request;
    SettingsError error;
    std::string_view body(reinterpret_cast<const char*>(data), size);
    if (!ParseScanSettings(body, caps, &request, &error)) {
        if (error.status != 400 && error.status != 409 && error.status != 413)
            std::abort();
        return 0;
    }
    bool offered = false;
    for (int r : caps.resolutions)
        offered = offered || r == request.resolution;
    if (!offered || request.left < 0 || request.top < 0 || request.width < kMinExtent ||
        request.height < kMinExtent || int64_t(request.left) + request.width > caps.maxWidth ||
        int64_t(request.top) + request.height > caps.maxHeight)
        std::abort();
    return 0;
}
