// The USB side of the tool's listing, and the udev-rule command.
#pragma once

#include <string>

namespace pmtool {

// pmscan -L: the USB scanners pmscan.conf names, the simulator models, then
// the attached devices shaped like a scanner that nothing names yet, each
// with the configuration line that would name it.
int ListDevices();

// pmscan udev-rule usb:VID:PID: the udev rule line for that device.
int PrintUdevRule(const std::string& uri);

// The help text about naming USB scanners and giving access to them.
extern const char* const kUsbHelp;

} // namespace pmtool
