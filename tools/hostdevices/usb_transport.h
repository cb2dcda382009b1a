// The libusb-1.0 device object and the pure pieces of it that tests reach:
// endpoint selection from descriptors and the mapping of libusb errors.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>

#include "pmscan_hostdevices.h"

namespace pmhost {

struct BulkEndpoints {
    uint8_t in = 0;  // address with bit 0x80
    uint8_t out = 0; // address without it
    uint16_t inPacketSize = 0;
};

// First bulk-in and first bulk-out endpoint of an interface setting; false
// when it lacks either.
bool FindBulkPair(const libusb_interface_descriptor& setting, BulkEndpoints* endpoints);

// A scanner's interface: vendor-specific (on the interface, or on the device
// with the interface leaving the class to it) with a bulk pair.
bool LooksLikeScanner(uint8_t deviceClass, const libusb_interface_descriptor& setting,
                      BulkEndpoints* endpoints);

// Where the scanner sits in a configuration: interface number and setting.
struct ScannerInterface {
    int number = -1;
    int alternate = 0;
    BulkEndpoints endpoints;
};
// With `anyClass`, the first interface with a bulk pair qualifies (a device
// the user named by its ids); otherwise only a scanner-shaped one.
bool FindScannerInterface(uint8_t deviceClass, const libusb_config_descriptor& config,
                          bool anyClass, ScannerInterface* found);

PMHostResult ResultFromLibusb(int error);
// The COM-style result a device object returns for a libusb error.
int32_t HresultFromLibusb(int error);

// Reads the PMSCAN_TIMEOUT variable (milliseconds); `fallback` when it is
// unset or not a number.
uint32_t TimeoutFromEnvironment(uint32_t fallback);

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

PMHostResult UsbOpen(const PMHostUri& uri, UsbDevice** device, char* error, std::size_t errorSize);
void UsbClose(UsbDevice* device);
PMDevice* UsbPMDevice(UsbDevice* device);
void UsbSetTimeout(UsbDevice* device, uint32_t milliseconds);
uint32_t UsbTimeout(const UsbDevice* device);
PMHostResult UsbLastError(const UsbDevice* device, char* text, std::size_t textSize);

PMHostResult UsbList(PMHostFoundFn found, void* context, char* error, std::size_t errorSize);

// Writes a formatted one-line reason into `error` (room `size`, may be 0).
void SetError(char* error, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace pmhost
