// pmscan -L and pmscan udev-rule.
#include "usb_commands.h"

#include <cstdio>
#include <string>
#include <vector>

#include "exit_status.h"
#include "pmscan_hostdevices.h"

namespace pmtool {

namespace {

// Prints the device listing and the udev rule line, with results on stdout and diagnostics on
// stderr. ListDevices hands Sort to the USB enumeration, which prints configured scanners at once
// and collects the others in a vector. The simulator models can thus be listed between the two
// groups. PrintUdevRule shares no state with this: it parses a URI, insists on USB ids and prints
// one line.
void PrintFound(void*, const char* uri, const char* description) {
    std::printf("%-22s %s\n", uri, description);
}

// Holds its own strings, so the entries can be printed after the enumeration has returned.
struct Unnamed {
    std::string uri, description;
    unsigned vendor, product;
};

// Named scanners are printed at once; the others wait for their own section.
void Sort(void* context, const PMHostUsbCandidate* candidate) {
    // `context` must be the vector ListDevices passes in; PrintFound ignores its own context,
    // hence the nullptr.
    if (candidate->configured)
        PrintFound(nullptr, candidate->uri, candidate->description);
    else
        static_cast<std::vector<Unnamed>*>(context)->push_back(
            {candidate->uri, candidate->description, candidate->vendor, candidate->product});
}

} // namespace

int ListDevices() {
    char error[256] = "";
    std::vector<Unnamed> unnamed;
    PMHostResult usb = pmhost_list_usb_candidates(Sort, &unnamed, error, sizeof error);
    pmhost_list_sim(PrintFound, nullptr);
    // A failed enumeration is only reported: the simulators are already listed, and the exit
    // status stays kExitOk.
    if (usb != PMHOST_OK)
        std::fprintf(stderr, "pmscan: no USB scanners listed: %s\n", error);
    if (unnamed.empty())
        return kExitOk;
    char path[512];
    pmhost_config_path(path, sizeof path);
    std::printf("\nNot configured: pmscan opens these only once %s names them\n", path);
    // Ids are padded to four hex digits: vendor 0x12 with product 0x5678 gives "usb 0012:5678".
    for (const Unnamed& u : unnamed)
        std::printf("%-22s %s, not configured; to use it, add the line: usb %04x:%04x\n",
                    u.uri.c_str(), u.description.c_str(), u.vendor, u.product);
    return kExitOk;
}

int PrintUdevRule(const std::string& uri) {
    PMHostUri parsed;
    char error[256] = "";
    // The order matters: `parsed` is read only once parsing has succeeded. The rule is built from
    // vendor and product, so a USB URI without ids is refused too.
    if (pmhost_parse_uri(uri.c_str(), &parsed, error, sizeof error) != PMHOST_OK ||
        parsed.kind != PMHOST_KIND_USB || !parsed.hasId) {
        // `error` can still be empty when the URI parsed but is of the wrong kind; the ": " is
        // then dropped.
        std::fprintf(stderr, "pmscan: udev-rule needs a USB device as usb:VID:PID%s%s\n",
                     error[0] ? ": " : "", error);
        return kExitUsage;
    }
    char line[256];
    pmhost_udev_rule(parsed.vendor, parsed.product, line, sizeof line);
    std::printf("%s\n", line);
    return kExitOk;
}

// A const pointer at namespace scope is local to its source file by default; the extern
// declaration in usb_commands.h gives this one external linkage.
const char* const kUsbHelp =
    R"(USB scanners: this project knows no scanner ids, so a USB device is a scanner
because you say so. Name yours in pmscan.conf, the file the SANE backend
reads too: the first of the directories in SANE_CONFIG_DIR (':'-separated; a
trailing ':' adds the default), else /etc/sane.d, that holds one. A line
  usb 1234:5678
names the scanner with vendor id 1234 and product id 5678 (hexadecimal).
Without -d, pmscan opens only a named scanner; pmscan -L lists the attached
devices shaped like a scanner that are not named yet, with the line to add.
An explicit -d usb:VID:PID opens that device even when it is not named, but
only on a vendor-specific interface with exactly one bulk-in and one bulk-out
endpoint, and only then detaches a kernel driver bound to it (re-attached
when pmscan ends). A scanner that is unplugged during a transfer, keeps its
endpoint stalled after a clear halt, stops answering, is in use by another
program or (without -d) is bound to a kernel driver ends pmscan with exit
status 6, and the message says which.

USB access without root: the installed udev rule 60-pmscan.rules gives
nothing to any device by itself. `pmscan udev-rule usb:VID:PID` prints the
line for your scanner; put it into /etc/udev/rules.d/60-pmscan.rules, run
`udevadm control --reload` and replug the scanner.

)";

} // namespace pmtool
