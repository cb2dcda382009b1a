/*
 * Moves raw bytes between callers and the device object of the current context, and owns the heap
 * buffer that larger transfers can use. The device object is looked up again for each transfer and
 * not kept, so a changed context takes effect at the next call. A failed transfer shows only in
 * the return value: lastError is written by the constructor and by an Open that finds no buffer.
 */
#include "transport/device_driver.h"

#include "frame/module.h"
#include "frame/trace_scope.h"
#include "platform/platform.h"

namespace pmscan {

namespace {
PMDevice* CurrentDevice() {
    DeviceContext* context = Context();
    return context ? context->deviceInterface : nullptr;
}
} // namespace

DeviceDriver::DeviceDriver() {
    PM_TRACE("Sddnt::DeviceDriver");
    lastError = PM_ERROR_NONE;
    maxTransferBytes = kMaxTransferBytes;
    transferBuffer = static_cast<uint8_t*>(platform::HeapAllocZero(kTransferBufferBytes));
    deviceOpen = 0;
}

DeviceDriver::~DeviceDriver() {
    PM_TRACE("Sddnt::~DeviceDriver");
    if (transferBuffer) {
        platform::HeapFree(transferBuffer);
        transferBuffer = nullptr;
    }
}

int32_t DeviceDriver::Open() {
    PM_TRACE("Sddnt::Open");
    if (!transferBuffer) {
        lastError = PM_ERROR_NO_MEMORY;
        maxTransferBytes = 0;
        return 0;
    }
    deviceOpen = 1;
    return 1;
}

void DeviceDriver::Close() {
    PM_TRACE("Sddnt::Close");
    deviceOpen = 0;
}

int32_t DeviceDriver::Write(const void* data, uint16_t count) {
    PM_TRACE("Sddnt::Write");
    PMDevice* device = CurrentDevice();
    if (!device)
        return 0;
    return device->vtbl->RawWriteData(device, data, uint32_t(count), nullptr) >= 0 ? 1 : 0;
}

int32_t DeviceDriver::ReadCopy(void* buffer, uint16_t count) {
    PM_TRACE("Sddnt::ReadCopy");
    PMDevice* device = CurrentDevice();
    if (!device)
        return 0;
    uint32_t wanted = count;
    return device->vtbl->RawReadData(device, buffer, &wanted, nullptr) >= 0 ? 1 : 0;
}

int32_t DeviceDriver::ReadSome(void* buffer, uint16_t count, uint16_t* got) {
    PM_TRACE("Sddnt::ReadCopy");
    *got = 0;
    PMDevice* device = CurrentDevice();
    if (!device)
        return 0;
    uint32_t wanted = count;
    // wanted goes in as the room in buffer and comes back as the count delivered. The smaller of
    // the two is reported, so with count 64 a returned 13 gives 13 and a returned 80 gives 64.
    if (device->vtbl->RawReadData(device, buffer, &wanted, nullptr) < 0)
        return 0;
    *got = uint16_t(wanted < count ? wanted : count);
    return 1;
}

} // namespace pmscan
