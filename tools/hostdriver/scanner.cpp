// Opening and identifying a scanner.
#include "scanner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pmdriver {

// Open clears this record by its compiled size and hands it to the library, so a size that differs
// from PM_DEVICE_CONTEXT_SIZE stops the build.
static_assert(sizeof(DeviceContext) == PM_DEVICE_CONTEXT_SIZE, "record size");

bool ResolveUri(const std::string& name, std::string* uri) {
    static const std::string kBackend = "pmscan:";
    std::string n =
        name.compare(0, kBackend.size(), kBackend) == 0 ? name.substr(kBackend.size()) : name;
    // A bare "pmscan:" is empty by now too and also means the default. The default itself may
    // carry the prefix, so it is stripped again below.
    if (n.empty()) {
        char found[256];
        if (pmhost_default_uri(found, sizeof found) != PMHOST_OK)
            return false;
        n = found;
        if (n.compare(0, kBackend.size(), kBackend) == 0)
            n = n.substr(kBackend.size());
    }
    *uri = n;
    return true;
}

// The library closes first, because the record's device interface came from `host_` and must still
// exist then. After a failed open only the host device is left to close.
Scanner::~Scanner() {
    if (libraryOpen_)
        PMCloseScanner();
    pmhost_close(host_);
}

PMHostResult Scanner::Open(const std::string& uri, const OpenOptions& options, std::string* error) {
    uri_ = uri;
    char text[512] = "";
    PMHostResult result = pmhost_open(uri.c_str(), &host_, text, sizeof text);
    if (result != PMHOST_OK) {
        *error = text;
        return result;
    }
    if (options.timeoutMs)
        pmhost_set_timeout(host_, options.timeoutMs);
    context_ = std::make_unique<DeviceContext>();
    std::memset(context_.get(), 0, sizeof(DeviceContext));
    PMDevice* device = pmhost_device(host_);
    // The library reaches the device through this pointer alone, so a wrapper has to be in place
    // before PMOpenScanner.
    context_->deviceInterface = options.wrap ? options.wrap(options.wrapContext, device) : device;
    context_->tSetting = 0xFFFF;
    if (!PMOpenScanner(context_.get())) {
        *error = "the library could not open the scanner";
        // PMHOST_OK here means only that the device opened; open() stays false. `host_` is kept so
        // that LastFailure can still ask it for the transport's error.
        return PMHOST_OK;
    }
    libraryOpen_ = true;
    identity_ = IdentityOf(*context_);
    OptionInfo info;
    // A failed option query does not fail the open: the unit just stays None.
    if (QueryOptionInfo(&info))
        identity_.unit = info.unit;
    return PMHOST_OK;
}

LibraryFailure Scanner::LastFailure() const {
    LibraryFailure f;
    char text[256] = "";
    f.transport = pmhost_last_error(host_, text, sizeof text);
    if (f.transport != PMHOST_OK)
        f.transportText = text;
    f.scanError = PMGetScanError();
    return f;
}

Identity IdentityOf(const DeviceContext& context) {
    Identity id;
    // Clamped so that the loop stays inside the record's resolution array whatever count it holds.
    const int count = std::clamp(int(context.resolutionCount), 0, PM_MAX_RESOLUTIONS);
    for (int i = 0; i < count; ++i)
        if (context.resolutions[i] > 0 && context.resolutions[i] <= 65535)
            id.resolutions.push_back(context.resolutions[i]);
    // std::unique drops only neighbouring duplicates, so sorting comes first: 300, 75, 300 becomes
    // 75, 300.
    std::sort(id.resolutions.begin(), id.resolutions.end());
    id.resolutions.erase(std::unique(id.resolutions.begin(), id.resolutions.end()),
                         id.resolutions.end());
    // The record's sizes are 16-bit values in 32-bit fields.
    id.bedWidth = int32_t(context.maxWidth & 0xFFFF);
    id.bedHeight = int32_t(context.maxHeight & 0xFFFF);
    return id;
}

bool ChooseResolution(const Identity& identity, int wanted, int* chosen) {
    if (identity.resolutions.empty())
        return false;
    const int target = wanted > 0 ? wanted : 300;
    int nearest = identity.resolutions.front();
    for (int r : identity.resolutions) {
        if (r == target) {
            *chosen = r;
            return true;
        }
        // The strict comparison keeps the earlier value on a tie: with 200 and 400 offered and
        // nothing wanted, both are 100 away from 300 and 200 is chosen.
        if (std::abs(r - target) < std::abs(nearest - target))
            nearest = r;
    }
    if (wanted > 0)
        return false;
    *chosen = nearest;
    return true;
}

std::string OfferedResolutions(const Identity& identity) {
    std::string offered;
    for (int r : identity.resolutions)
        offered += (offered.empty() ? "" : " ") + std::to_string(r);
    return offered;
}

} // namespace pmdriver
