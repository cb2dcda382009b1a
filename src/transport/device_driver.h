// Lowest layer of the scanner object: raw bytes through the driver's device
// object, the transfer buffer, and the last-error code.
#pragma once

#include <cstdint>

namespace pmscan {

class DeviceDriver {
public:
    static constexpr uint32_t kTransferBufferBytes = 65296;
    static constexpr uint32_t kMaxTransferBytes = 0xFF00;

    DeviceDriver();
    ~DeviceDriver();

    DeviceDriver(const DeviceDriver&) = delete;
    DeviceDriver& operator=(const DeviceDriver&) = delete;

    // 1 ready, 0 no transfer buffer (lastError 4).
    int32_t Open();
    void Close();
    // Sends `count` bytes through the device object of the stored context.
    // 1 sent, 0 failed (no context, no device object, negative result).
    int32_t Write(const void* data, uint16_t count);
    // Reads `count` bytes into `buffer`. 1 read, 0 failed. A short read is
    // not detected: the rest of the buffer keeps its contents.
    int32_t ReadCopy(void* buffer, uint16_t count);
    // Reads at most `count` bytes and tells in `got` how many came: the
    // count the device object wrote back, as a USB read of more than the
    // scanner sent ends with its short packet. 1 read, 0 failed (with
    // nothing pending a device waits out its timeout first).
    int32_t ReadSome(void* buffer, uint16_t count, uint16_t* got);

    int32_t deviceOpen;        // 1 between Open and Close
    uint8_t* transferBuffer;   // kTransferBufferBytes from the process heap; null if that failed
    uint32_t maxTransferBytes; // kMaxTransferBytes; 0 once Open found no buffer
    int32_t lastError;         // last error code of the scanner object (PMGetScanError)
};

} // namespace pmscan
