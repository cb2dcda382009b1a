// The libusb-1.0 device object and the pure pieces of it that tests reach:
// endpoint selection from descriptors and the mapping of libusb errors.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pmscan_hostdevices.h"

namespace pmhost {

struct BulkEndpoints {
    uint8_t in = 0;  // address with bit 0x80
    uint8_t out = 0; // address without it
    uint16_t inPacketSize = 0;
};

// The bulk-in and bulk-out endpoint of an interface setting; false unless it
// has exactly one of each (other endpoint types do not count).
bool FindBulkPair(const libusb_interface_descriptor& setting, BulkEndpoints* endpoints);

// A scanner's interface: vendor-specific (on the interface, or on the device
// with the interface leaving the class to it) with exactly one bulk pair.
bool LooksLikeScanner(uint8_t deviceClass, const libusb_interface_descriptor& setting,
                      BulkEndpoints* endpoints);

// Where the scanner sits in a configuration: interface number and setting.
struct ScannerInterface {
    int number = -1;
    int alternate = 0;
    BulkEndpoints endpoints;
};
// The first scanner-shaped interface setting of a configuration.
bool FindScannerInterface(uint8_t deviceClass, const libusb_config_descriptor& config,
                          ScannerInterface* found);

PMHostResult ResultFromLibusb(int error);
// The COM-style result a device object returns for a libusb error.
int32_t HresultFromLibusb(int error);

// Reads the PMSCAN_TIMEOUT variable (milliseconds) into *timeout, `fallback`
// when it is unset; false with a reason when it is not a valid timeout.
bool TimeoutFromEnvironment(uint32_t fallback, uint32_t* timeout, char* error,
                            std::size_t errorSize);

// The USB ids pmscan.conf names, and whether a pair is among them.
std::vector<PMHostUsbId> ConfiguredUsb();
bool IsConfigured(const std::vector<PMHostUsbId>& ids, uint16_t vendor, uint16_t product);

// An open USB scanner. The object begins with the PMDevice, so the library's
// pointer converts back to it.
struct UsbDevice;

// One bulk transfer with libusb_bulk_transfer's contract. Opened devices use
// libusb's; tests give a scripted one to UsbCreateWithTransfer.
using BulkTransferFn = int (*)(void* context, uint8_t endpoint, uint8_t* data, int length,
                               int* transferred, unsigned timeoutMs);
// A device object that moves its bytes through `transfer` (no libusb handle).
UsbDevice* UsbCreateWithTransfer(const BulkEndpoints& endpoints, BulkTransferFn transfer,
                                 void* context);
// The monotonic millisecond clock of the overall deadlines (null: steady
// clock). Tests hand in one that their scripted transfers advance.
using ClockFn = uint64_t (*)(void* context);
void UsbSetClock(UsbDevice* device, ClockFn clock, void* context);

PMHostResult UsbOpen(const PMHostUri& uri, UsbDevice** device, char* error, std::size_t errorSize);
void UsbClose(UsbDevice* device);
PMDevice* UsbPMDevice(UsbDevice* device);
bool UsbSetTimeout(UsbDevice* device, uint32_t milliseconds); // false for 0
// The host's interrupt check, asked at least every 100 ms while a transfer
// is in flight; non-zero cancels the transfer (LIBUSB_ERROR_INTERRUPTED).
void UsbSetInterrupt(UsbDevice* device, int (*interrupted)(void*), void* context);
uint32_t UsbTimeout(const UsbDevice* device);
PMHostResult UsbLastError(const UsbDevice* device, char* text, std::size_t textSize);

// Every scanner-shaped device attached, with whether pmscan.conf names it.
PMHostResult UsbList(PMHostCandidateFn found, void* context, char* error, std::size_t errorSize);

// Writes a formatted one-line reason into `error` (room `size`, may be 0).
void SetError(char* error, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace pmhost
