// USB scanners over libusb-1.0: a claimed vendor-specific interface with one
// bulk-in and one bulk-out endpoint, synchronous bulk transfers.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pmscan_com.h"
#include "transfer_limit.h"
#include "usb_transport.h"

namespace pmhost {

namespace {

// Finds, claims and drives a USB scanner through libusb and offers it to the library as a
// PMDevice. UsbOpen matches attached devices against the named ids, lets InspectDevice and
// ClaimScanner settle on an interface, and builds the object with MakeDevice. Raw reads and writes
// then run in a loop under one Deadline and go through the device's transfer pointer, which is
// LibusbTransfer or a function given to UsbCreateWithTransfer. A failure passes through Fail,
// which keeps the libusb code for UsbLastError and returns an HRESULT. UsbClose undoes it all and
// must come after the last transfer.
constexpr uint8_t kVendorSpecificClass = 0xFF;
constexpr uint8_t kClassPerInterface = 0x00;
// Reads are staged through one buffer made at open: a bulk-in request must be
// a whole number of packets, or a device that sends a full packet overflows
// it. 64 KiB is a multiple of every bulk packet size.
constexpr std::size_t kStageSize = 65536;
// Transfers that move nothing yet succeed (zero-length packets) may repeat a
// few times; more than this is a device that makes no progress.
constexpr int kMaxEmptyTransfers = 64;
// Largest single transfer asked of libusb (its length is an int).
constexpr std::size_t kMaxDirectRead = std::size_t(1) << 24;

// These follow the HRESULT layout: failures have the top bit set and so are negative as int32_t,
// which is how the library tells them from success. Values of the form 0x8007xxxx carry a Win32
// error code in the low 16 bits; 0x80070079 holds 0x79, which is 121.
constexpr int32_t kSOk = 0;
constexpr int32_t kEFail = int32_t(0x80004005u);
constexpr int32_t kEInvalidArg = int32_t(0x80070057u);
constexpr int32_t kEOutOfMemory = int32_t(0x8007000Eu);
constexpr int32_t kEAccessDenied = int32_t(0x80070005u);
constexpr int32_t kTimeout = int32_t(0x80070079u);      // ERROR_SEM_TIMEOUT
constexpr int32_t kNotConnected = int32_t(0x8007048Fu); // ERROR_DEVICE_NOT_CONNECTED
constexpr int32_t kBusy = int32_t(0x800700AAu);         // ERROR_BUSY
constexpr int32_t kIoDevice = int32_t(0x8007045Du);     // ERROR_IO_DEVICE
constexpr int32_t kNotSupported = int32_t(0x80070032u); // ERROR_NOT_SUPPORTED
constexpr int32_t kMoreData = int32_t(0x800700EAu);     // ERROR_MORE_DATA
constexpr int32_t kFileNotFound = int32_t(0x80070002u); // ERROR_FILE_NOT_FOUND
constexpr int32_t kInterrupted = int32_t(0x800704C7u);  // ERROR_CANCELLED

} // namespace

// Made with calloc and released with free, so no constructor or destructor runs: keep the members
// plain data for which all zero bytes are a valid start. An object from UsbCreateWithTransfer
// keeps context, handle and pending null.
struct UsbDevice {
    PMDevice base; // first: the library's pointer is this object's address
    libusb_context* context;
    libusb_device_handle* handle;
    int interfaceNumber;
    BulkEndpoints endpoints;
    // Deadline reads this again for each transfer, while the end of the whole read or write is
    // fixed when that starts.
    uint32_t timeoutMs;
    // A later success does not reset it, so it tells of the last failure, not of the last
    // transfer.
    int lastError; // libusb code of the last failed transfer, 0 for none
    uint8_t* stage;
    // Equal values mean an empty stage. Bytes left over when a read is satisfied stay here and are
    // served first by the next read.
    std::size_t stageBegin, stageEnd; // unread bytes of the last staged read
    uint32_t references;
    BulkTransferFn transfer; // libusb's, or a test's
    void* transferContext;   // handed to `transfer`: this object, or the test's
    ClockFn clock;           // monotonic milliseconds for the overall deadline
    void* clockContext;
    libusb_transfer* pending;  // libusb's: the one transfer object, reused
    int (*interrupted)(void*); // the host's interrupt check, or null
    void* interruptContext;
};

// Accepts a setting with exactly one bulk endpoint in each direction; interrupt and other endpoint
// types are ignored and do not count against it. *endpoints is written on success only.
bool FindBulkPair(const libusb_interface_descriptor& setting, BulkEndpoints* endpoints) {
    BulkEndpoints found;
    int ins = 0, outs = 0;
    for (int i = 0; i < setting.bNumEndpoints && setting.endpoint; ++i) {
        const libusb_endpoint_descriptor& ep = setting.endpoint[i];
        if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
            continue;
        if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
            found.in = ep.bEndpointAddress;
            // Bits 0 to 10 hold the packet size; the bits above them have another use for
            // high-speed periodic endpoints and must not get into the number. 0x0200 gives 512.
            found.inPacketSize = uint16_t(ep.wMaxPacketSize & 0x7FF);
            ++ins;
        } else {
            found.out = ep.bEndpointAddress;
            ++outs;
        }
    }
    // Two pairs would leave the choice of channel to a guess.
    if (ins != 1 || outs != 1)
        return false;
    if (endpoints)
        *endpoints = found;
    return true;
}

// An interface of class 0xFF qualifies whatever the device class is. A device of class 0xFF also
// qualifies with an interface class of 0, which leaves the matter open, but not with an interface
// of a standard class such as 0x08.
bool LooksLikeScanner(uint8_t deviceClass, const libusb_interface_descriptor& setting,
                      BulkEndpoints* endpoints) {
    bool vendorSpecific =
        setting.bInterfaceClass == kVendorSpecificClass ||
        (deviceClass == kVendorSpecificClass && (setting.bInterfaceClass == kClassPerInterface ||
                                                 setting.bInterfaceClass == kVendorSpecificClass));
    return vendorSpecific && FindBulkPair(setting, endpoints);
}

// Takes the first setting that fits, in descriptor order, and copies its values, so the result
// outlives `config`.
bool FindScannerInterface(uint8_t deviceClass, const libusb_config_descriptor& config,
                          ScannerInterface* found) {
    for (int i = 0; i < config.bNumInterfaces && config.interface; ++i) {
        const libusb_interface& iface = config.interface[i];
        for (int a = 0; a < iface.num_altsetting && iface.altsetting; ++a) {
            const libusb_interface_descriptor& setting = iface.altsetting[a];
            BulkEndpoints endpoints;
            if (LooksLikeScanner(deviceClass, setting, &endpoints)) {
                if (found) {
                    // The numbers come from the descriptor, not from the loop indices: libusb is
                    // addressed by bInterfaceNumber, which need not equal the position in the
                    // list.
                    found->number = setting.bInterfaceNumber;
                    found->alternate = setting.bAlternateSetting;
                    found->endpoints = endpoints;
                }
                return true;
            }
        }
    }
    return false;
}

// The coarse result for hosts. LIBUSB_ERROR_NO_DEVICE becomes PMHOST_NOT_FOUND, which suits
// opening; UsbLastError handles that code itself, before it would get here.
PMHostResult ResultFromLibusb(int error) {
    switch (error) {
    case LIBUSB_SUCCESS:
        return PMHOST_OK;
    case LIBUSB_ERROR_ACCESS:
        return PMHOST_ACCESS;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return PMHOST_NOT_FOUND;
    case LIBUSB_ERROR_BUSY:
        return PMHOST_BUSY;
    case LIBUSB_ERROR_TIMEOUT:
        return PMHOST_TIMEOUT;
    case LIBUSB_ERROR_NO_MEM:
        return PMHOST_NO_MEMORY;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return PMHOST_UNAVAILABLE;
    default: // IO, PIPE, OVERFLOW, INTERRUPTED, INVALID_PARAM, OTHER
        return PMHOST_IO;
    }
}

// The finer mapping, for the library's side. It keeps apart what ResultFromLibusb merges into
// PMHOST_IO, such as an overflow, an interrupt or an invalid parameter.
int32_t HresultFromLibusb(int error) {
    switch (error) {
    case LIBUSB_SUCCESS:
        return kSOk;
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_PIPE:
        return kIoDevice;
    case LIBUSB_ERROR_INVALID_PARAM:
        return kEInvalidArg;
    case LIBUSB_ERROR_ACCESS:
        return kEAccessDenied;
    case LIBUSB_ERROR_NO_DEVICE:
        return kNotConnected;
    case LIBUSB_ERROR_NOT_FOUND:
        return kFileNotFound;
    case LIBUSB_ERROR_BUSY:
        return kBusy;
    case LIBUSB_ERROR_TIMEOUT:
        return kTimeout;
    case LIBUSB_ERROR_OVERFLOW:
        return kMoreData;
    case LIBUSB_ERROR_INTERRUPTED:
        return kInterrupted;
    case LIBUSB_ERROR_NO_MEM:
        return kEOutOfMemory;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return kNotSupported;
    default:
        return kEFail;
    }
}

namespace {

// Valid because `base` is the first member, so both pointers hold the same address. Moving it
// would break every entry of the vtable.
UsbDevice* Self(PMDevice* device) {
    return reinterpret_cast<UsbDevice*>(device);
}

// A steady clock, so that setting the system time cannot stretch or cut a deadline. The parameter
// is there to fit ClockFn.
uint64_t SteadyMs(void*) {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// One deadline for a whole read or write: each transfer gets the
// per-transfer timeout or what is left of the deadline, whichever is less,
// and never 0 (libusb's "no timeout").
class Deadline {
public:
    // The limit is worked out once, from the timeout and the full size asked for, and does not
    // grow as transfers are made.
    Deadline(const UsbDevice* usb, uint64_t size)
        : usb_(usb), end_(Now() + pm_transfer_limit_ms(usb->timeoutMs, size)) {}
    // The timeout of the next transfer; 0 once the deadline has passed.
    unsigned NextTimeout() const {
        // With a timeout of 30000 and a deadline 40000 ms away, the first transfer may take 30000.
        // If 25000 have passed by the next, it gets the 15000 that are left, and at 40000 the
        // answer is 0.
        uint64_t now = Now();
        if (now >= end_)
            return 0;
        uint64_t left = end_ - now;
        return unsigned(left < usb_->timeoutMs ? left : usb_->timeoutMs);
    }

private:
    uint64_t Now() const { return usb_->clock(usb_->clockContext); }
    // Must stay declared before end_: members are initialised in this order, and the initialiser
    // of end_ calls Now(), which uses usb_.
    const UsbDevice* usb_;
    uint64_t end_;
};

// The failures of reads and writes after the argument checks go through here, so that UsbLastError
// can explain them; a bad argument is not recorded.
int32_t Fail(UsbDevice* usb, int error) {
    usb->lastError = error;
    return HresultFromLibusb(error);
}

uint32_t PMSCAN_CALL UsbAddRef(PMDevice* device) {
    return ++Self(device)->references;
}

// The host owns the object through pmhost_close; Release only counts.
uint32_t PMSCAN_CALL UsbRelease(PMDevice* device) {
    // The count stops at 1, so a surplus Release does no harm and the object stays usable until
    // UsbClose frees it.
    UsbDevice* usb = Self(device);
    if (usb->references > 1)
        --usb->references;
    return usb->references;
}

// Serves staged bytes first, then reads whole packets straight into `buffer` and the last part
// through the stage. With 512-byte packets a read of 1300 asks for 1024 directly and then for one
// staged packet; if that brings 512 bytes, 276 are copied out and 236 wait for the next read.
// *count becomes the number of bytes delivered, on success and on a failed transfer alike, and can
// be lower than asked after a short packet.
int32_t PMSCAN_CALL UsbRawRead(PMDevice* device, void* buffer, uint32_t* count, void*) {
    UsbDevice* usb = Self(device);
    if (!count || (!buffer && *count != 0))
        return kEInvalidArg;
    auto* out = static_cast<uint8_t*>(buffer);
    const uint32_t wanted = *count;
    uint32_t got = 0;
    int empty = 0;
    // Must not be 0, as it is a divisor below. 512 stands in when the endpoint gives no size.
    const std::size_t packet = usb->endpoints.inPacketSize ? usb->endpoints.inPacketSize : 512;
    const Deadline deadline(usb, wanted);
    // A short (or zero-length) packet ends what the scanner sent: the read
    // returns what came, as a bulk transfer does.
    bool ended = false;
    while (got < wanted) {
        if (usb->stageBegin < usb->stageEnd) {
            std::size_t n = usb->stageEnd - usb->stageBegin;
            if (n > wanted - got)
                n = wanted - got;
            std::memcpy(out + got, usb->stage + usb->stageBegin, n);
            usb->stageBegin += n;
            got += uint32_t(n);
            continue;
        }
        // Checked after the stage is drained, so the bytes of a short staged packet are delivered
        // before the read ends.
        if (ended && got > 0)
            break;
        std::size_t remaining = wanted - got;
        uint8_t* target;
        std::size_t request;
        if (remaining >= packet) {
            // Whole packets go straight to the caller.
            target = out + got;
            // Rounded down to whole packets: 1300 left with packets of 512 gives 1024. The rest
            // takes the stage on a later pass.
            request = remaining - remaining % packet;
            if (request > kMaxDirectRead)
                request = kMaxDirectRead - kMaxDirectRead % packet;
        } else {
            target = usb->stage;
            request = packet; // one packet; a short one ends the transfer
        }
        if (request > kStageSize && target == usb->stage)
            request = kStageSize;
        const unsigned timeout = deadline.NextTimeout();
        // The deadline is tested here, as libusb would take 0 as permission to wait without end.
        // What has arrived is still counted.
        if (timeout == 0) {
            *count = got;
            return Fail(usb, LIBUSB_ERROR_TIMEOUT);
        }
        int transferred = 0;
        int rc = usb->transfer(usb->transferContext, usb->endpoints.in, target, int(request),
                               &transferred, timeout);
        // A count outside the request is dropped, since it would push `got` past `wanted` or
        // stageEnd past the bytes just read.
        if (transferred < 0 || std::size_t(transferred) > request)
            transferred = 0;
        // The stage is empty whenever this point is reached, so resetting it loses nothing. Staged
        // bytes are not added to `got` until they are copied out.
        if (target == usb->stage) {
            usb->stageBegin = 0;
            usb->stageEnd = std::size_t(transferred);
        } else {
            got += uint32_t(transferred);
        }
        // An error that still moved bytes does not end the read: the bytes are kept and the loop
        // asks for the rest. If the cause persists, the next transfer moves nothing and fails
        // here.
        if (rc != LIBUSB_SUCCESS && transferred == 0) {
            *count = got;
            return Fail(usb, rc);
        }
        // An empty packet before any data does not end the read; it just counts towards the limit
        // below. Once bytes have come, a short or empty transfer ends it.
        if (rc == LIBUSB_SUCCESS && std::size_t(transferred) < request &&
            (transferred > 0 || got > 0))
            ended = true;
        // The 65th empty transfer of one read is the first to fail. The count is not reset when
        // data comes.
        if (transferred == 0 && ++empty > kMaxEmptyTransfers) {
            *count = got;
            return Fail(usb, LIBUSB_ERROR_IO);
        }
    }
    *count = got;
    return kSOk;
}

// Repeats transfers until all `count` bytes are sent, each going on at data + sent. On failure the
// caller does not learn how many bytes went out, so it cannot resume from the middle.
int32_t PMSCAN_CALL UsbRawWrite(PMDevice* device, const void* buffer, uint32_t count, void*) {
    UsbDevice* usb = Self(device);
    if (!buffer && count != 0)
        return kEInvalidArg;
    // libusb takes an unsigned char* even for writes; it does not modify it.
    auto* data = static_cast<unsigned char*>(const_cast<void*>(buffer));
    uint32_t sent = 0;
    int empty = 0;
    const Deadline deadline(usb, count);
    while (sent < count) {
        const unsigned timeout = deadline.NextTimeout();
        if (timeout == 0)
            return Fail(usb, LIBUSB_ERROR_TIMEOUT);
        int transferred = 0;
        int rc = usb->transfer(usb->transferContext, usb->endpoints.out, data + sent,
                               int(count - sent), &transferred, timeout);
        if (transferred < 0 || uint32_t(transferred) > count - sent)
            transferred = 0;
        sent += uint32_t(transferred);
        // As in UsbRawRead, a transfer that failed after moving bytes counts for what it moved,
        // and the loop tries the remainder under the same deadline.
        if (rc != LIBUSB_SUCCESS && transferred == 0)
            return Fail(usb, rc);
        if (transferred == 0 && ++empty > kMaxEmptyTransfers)
            return Fail(usb, LIBUSB_ERROR_IO);
    }
    return kSOk;
}

// Filled by position, so the order must match PMDeviceVtbl. The empty braces leave the member
// between UsbRelease and UsbRawRead zero.
const PMDeviceVtbl kUsbVtbl = {
    pmcom_device_no_interface, UsbAddRef, UsbRelease, {}, UsbRawRead, UsbRawWrite,
};

// Runs inside the event handling that AsyncBulkTransfer calls. user_data points at that function's
// local `completed`, which is why it must not return while the transfer is in flight.
void OnTransferDone(libusb_transfer* transfer) {
    *static_cast<int*>(transfer->user_data) = 1;
}

// Cancelled transfers do not get here, because AsyncBulkTransfer answers them first; it alone
// knows who cancelled.
int TransferStatusToError(libusb_transfer_status status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

// How often a transfer in flight asks the host's interrupt check.
constexpr int kInterruptPollMs = 100;

// One bulk transfer, as libusb_bulk_transfer does it, but on the device's one
// transfer object so that the host's interrupt check is asked while it is in
// flight: an interrupt cancels it (and nothing else does, so no bytes of a
// transfer cut short by our own timer can go astray).
int AsyncBulkTransfer(UsbDevice* usb, uint8_t endpoint, uint8_t* data, int length, int* transferred,
                      unsigned timeoutMs) {
    int completed = 0;
    libusb_fill_bulk_transfer(usb->pending, usb->handle, endpoint, data, length, OnTransferDone,
                              &completed, timeoutMs);
    int rc = libusb_submit_transfer(usb->pending);
    if (rc != LIBUSB_SUCCESS)
        return rc;
    bool cancelled = false, byHost = false;
    while (!completed) {
        // 100 ms as 100000 microseconds. The wait ends sooner when the transfer completes, so the
        // interval delays the interrupt check and not the data.
        timeval poll = {0, kInterruptPollMs * 1000};
        rc = libusb_handle_events_timeout_completed(usb->context, &poll, &completed);
        // After a cancel the loop must keep handling events until the callback has run: libusb
        // still owns the transfer and the buffer until then. The interrupt check is not asked
        // again.
        if (completed || cancelled)
            continue;
        // As libusb's own synchronous transfers do: an event-handling error
        // cancels the transfer, which then completes as cancelled.
        const bool failed = rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_INTERRUPTED;
        // An event failure takes precedence, so a cancel it causes is reported as an I/O error and
        // not as the host's interrupt.
        byHost = !failed && usb->interrupted && usb->interrupted(usb->interruptContext);
        if (failed || byHost) {
            cancelled = true;
            libusb_cancel_transfer(usb->pending);
        }
    }
    *transferred = usb->pending->actual_length;
    // The status decides, not `cancelled`: a transfer that finished just before the cancel took
    // hold counts as completed and keeps its data.
    if (usb->pending->status == LIBUSB_TRANSFER_CANCELLED)
        return byHost ? LIBUSB_ERROR_INTERRUPTED : LIBUSB_ERROR_IO;
    return TransferStatusToError(usb->pending->status);
}

// A stalled endpoint (the device refused the transfer, nothing moved) is
// cleared and the transfer tried once more; a second stall fails it.
int LibusbTransfer(void* context, uint8_t endpoint, uint8_t* data, int length, int* transferred,
                   unsigned timeoutMs) {
    auto* usb = static_cast<UsbDevice*>(context);
    int rc = AsyncBulkTransfer(usb, endpoint, data, length, transferred, timeoutMs);
    // Repeating is right only if nothing moved, since the second try starts at the beginning of
    // `data` again. The halt must be cleared first or the endpoint would go on stalling; if that
    // fails the stall is returned.
    if (rc == LIBUSB_ERROR_PIPE && *transferred == 0 &&
        libusb_clear_halt(usb->handle, endpoint) == LIBUSB_SUCCESS)
        rc = AsyncBulkTransfer(usb, endpoint, data, length, transferred, timeoutMs);
    return rc;
}

// The object around a transfer function; null when memory runs out.
UsbDevice* MakeDevice(const BulkEndpoints& endpoints, BulkTransferFn transfer, void* context,
                      uint32_t timeoutMs) {
    // The zero fill gives the starting state: empty stage, no recorded error, no interrupt check,
    // no handle. UsbClose relies on the last of these when opening fails halfway.
    auto* device = static_cast<UsbDevice*>(std::calloc(1, sizeof(UsbDevice)));
    auto* stage = static_cast<uint8_t*>(std::malloc(kStageSize));
    if (!device || !stage) {
        // One of the two may have been allocated; free accepts the null one.
        std::free(device);
        std::free(stage);
        return nullptr;
    }
    device->base.vtbl = &kUsbVtbl;
    device->endpoints = endpoints;
    device->timeoutMs = timeoutMs;
    device->stage = stage;
    device->references = 1;
    device->transfer = transfer;
    device->transferContext = context;
    device->clock = SteadyMs;
    return device;
}

// libusb_init, quiet unless the user asked libusb for its own log.
int StartLibusb(libusb_context** context) {
    int rc = libusb_init(context);
    // Set after libusb_init because the option belongs to the context that it creates.
    if (rc == LIBUSB_SUCCESS && !std::getenv("LIBUSB_DEBUG"))
        libusb_set_option(*context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    return rc;
}

// The scanner interface of a device, or false.
bool InspectDevice(libusb_device* device, libusb_device_descriptor* descriptor,
                   ScannerInterface* found) {
    if (libusb_get_device_descriptor(device, descriptor) != LIBUSB_SUCCESS)
        return false;
    libusb_config_descriptor* config = nullptr;
    // A device that has not been configured has no active configuration; its first one is looked
    // at instead.
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS || !config) {
        if (libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS || !config)
            return false;
    }
    bool fits = FindScannerInterface(descriptor->bDeviceClass, *config, found);
    libusb_free_config_descriptor(config);
    return fits;
}

const char* kUdevHint = "a udev rule grants access (pmscan udev-rule usb:VID:PID prints it)";

} // namespace

namespace {

// Opens the device and claims its scanner interface. Only with `detach` (the
// user named the device by its ids) does libusb detach a kernel driver bound
// to the interface, and re-attach it at release.
PMHostResult ClaimScanner(libusb_device* device, const libusb_device_descriptor& descriptor,
                          const ScannerInterface& found, bool detach, libusb_device_handle** result,
                          char* error, std::size_t errorSize) {
    const unsigned vendor = descriptor.idVendor, product = descriptor.idProduct;
    libusb_device_handle* handle = nullptr;
    int rc = libusb_open(device, &handle);
    if (rc != LIBUSB_SUCCESS) {
        if (rc == LIBUSB_ERROR_ACCESS)
            SetError(error, errorSize, "no permission to open USB device %04x:%04x; %s", vendor,
                     product, kUdevHint);
        else
            SetError(error, errorSize, "cannot open USB device %04x:%04x (%s)", vendor, product,
                     libusb_strerror(rc));
        PMHostResult outcome = ResultFromLibusb(rc);
        // PMHOST_UNAVAILABLE is kept for a USB stack that cannot start. Here it did start, so the
        // failure of one device becomes PMHOST_IO.
        return outcome == PMHOST_UNAVAILABLE ? PMHOST_IO : outcome;
    }
    // Must come before the claim, since it is the claim that detaches the driver. Without `detach`
    // a bound driver makes the claim fail as busy.
    libusb_set_auto_detach_kernel_driver(handle, detach ? 1 : 0);
    rc = libusb_claim_interface(handle, found.number);
    // Setting 0 is the usual one after a claim. Another has to be selected, or the endpoints found
    // in it are not there to use; libusb allows this on a claimed interface only.
    if (rc == LIBUSB_SUCCESS && found.alternate != 0)
        rc = libusb_set_interface_alt_setting(handle, found.number, found.alternate);
    if (rc == LIBUSB_SUCCESS) {
        *result = handle;
        return PMHOST_OK;
    }
    // A busy interface has two causes with different remedies, so the kernel driver is asked about
    // while the handle is still open. A negative answer is an error and falls to the next message.
    if (rc == LIBUSB_ERROR_BUSY && !detach &&
        libusb_kernel_driver_active(handle, found.number) == 1)
        SetError(error, errorSize,
                 "USB device %04x:%04x is bound to a kernel driver; pmscan detaches it only "
                 "when you name the device: -d usb:%04x:%04x",
                 vendor, product, vendor, product);
    else if (rc == LIBUSB_ERROR_BUSY)
        SetError(error, errorSize, "USB scanner %04x:%04x is in use by another program", vendor,
                 product);
    else if (rc == LIBUSB_ERROR_ACCESS)
        SetError(error, errorSize, "no permission to claim USB device %04x:%04x; %s", vendor,
                 product, kUdevHint);
    else
        SetError(error, errorSize, "cannot claim USB device %04x:%04x (%s)", vendor, product,
                 libusb_strerror(rc));
    // Needed when the claim worked but choosing the setting failed. After a failed claim it just
    // returns an error, which is ignored.
    libusb_release_interface(handle, found.number);
    libusb_close(handle);
    return ResultFromLibusb(rc);
}

} // namespace

// Checks what needs no USB first, the timeout and the names, and starts libusb after that. Among
// several matching devices the first in libusb's list that can be claimed wins, not the first in
// the file. On failure *result is null and everything acquired has been given back.
PMHostResult UsbOpen(const PMHostUri& uri, UsbDevice** result, char* error, std::size_t errorSize) {
    *result = nullptr;
    uint32_t timeout = PMHOST_DEFAULT_TIMEOUT_MS;
    if (!TimeoutFromEnvironment(PMHOST_DEFAULT_TIMEOUT_MS, &timeout, error, errorSize))
        return PMHOST_BAD_URI;
    // usb: takes only what pmscan.conf names; usb:VID:PID is a name itself.
    std::vector<PMHostUsbId> named;
    if (uri.hasId)
        named.push_back({uri.vendor, uri.product});
    else
        named = ConfiguredUsb();
    if (named.empty()) {
        char path[512];
        pmhost_config_path(path, sizeof path);
        SetError(error, errorSize,
                 "no USB scanner is named in %s: add a line \"usb VID:PID\" (pmscan -L shows the "
                 "candidates) or use -d usb:VID:PID",
                 path);
        return PMHOST_NOT_FOUND;
    }
    libusb_context* context = nullptr;
    int rc = StartLibusb(&context);
    if (rc != LIBUSB_SUCCESS) {
        SetError(error, errorSize, "USB is not available here (%s)", libusb_strerror(rc));
        return PMHOST_UNAVAILABLE;
    }
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(context, &list);
    if (n < 0) {
        SetError(error, errorSize, "cannot list USB devices (%s)", libusb_strerror(int(n)));
        libusb_exit(context);
        return ResultFromLibusb(int(n));
    }
    // The outcome and text for no match are set in advance. Each matching device that fails
    // overwrites them, so the caller hears about the last one tried. After a success `error` may
    // still hold such a text, so the result must be looked at first.
    PMHostResult outcome = PMHOST_NOT_FOUND;
    if (uri.hasId)
        SetError(error, errorSize, "no USB device %04x:%04x is attached", uri.vendor, uri.product);
    else
        SetError(error, errorSize, "none of the USB scanners named in pmscan.conf is attached");
    libusb_device_handle* handle = nullptr;
    ScannerInterface chosen;
    // A match that does not fit or cannot be claimed does not stop the search: with two scanners
    // of the same ids and one in use, the other is opened.
    for (ssize_t i = 0; i < n && !handle; ++i) {
        // The ids come first: an unnamed device is never opened or claimed.
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS ||
            !IsConfigured(named, descriptor.idVendor, descriptor.idProduct))
            continue;
        ScannerInterface found;
        if (!InspectDevice(list[i], &descriptor, &found)) {
            outcome = PMHOST_NOT_FOUND;
            SetError(error, errorSize,
                     "USB device %04x:%04x has no vendor-specific interface with exactly one "
                     "bulk-in and one bulk-out endpoint; it is not a scanner pmscan drives",
                     descriptor.idVendor, descriptor.idProduct);
            continue;
        }
        outcome =
            ClaimScanner(list[i], descriptor, found, uri.hasId != 0, &handle, error, errorSize);
        if (outcome == PMHOST_OK)
            chosen = found;
    }
    // The 1 drops the list's references to the devices. The open handle holds one of its own, so
    // the chosen device stays valid.
    libusb_free_device_list(list, 1);
    if (!handle) {
        libusb_exit(context);
        return outcome;
    }
    UsbDevice* device = MakeDevice(chosen.endpoints, LibusbTransfer, nullptr, timeout);
    // The 0 is the number of isochronous packets, of which a bulk transfer has none.
    libusb_transfer* pending = device ? libusb_alloc_transfer(0) : nullptr;
    if (!pending) {
        // handle and context are not yet stored in the object, so they are released here, in the
        // order UsbClose uses: interface, handle, context.
        UsbClose(device); // without a handle yet: frees only the object
        libusb_release_interface(handle, chosen.number);
        libusb_close(handle);
        libusb_exit(context);
        SetError(error, errorSize, "out of memory");
        return PMHOST_NO_MEMORY;
    }
    // LibusbTransfer expects the device itself as its context, and that address is not known until
    // MakeDevice has returned.
    device->transferContext = device;
    device->pending = pending;
    device->context = context;
    device->handle = handle;
    device->interfaceNumber = chosen.number;
    *result = device;
    return PMHOST_OK;
}

// Gives a device without libusb behind it. Reads, writes, deadlines and UsbClose work as usual,
// but `transfer` must not be LibusbTransfer, which needs a handle and a transfer object. Null
// means memory ran out.
UsbDevice* UsbCreateWithTransfer(const BulkEndpoints& endpoints, BulkTransferFn transfer,
                                 void* context) {
    return MakeDevice(endpoints, transfer, context, PMHOST_DEFAULT_TIMEOUT_MS);
}

// A null clock brings back SteadyMs and clears the context with it. The clock must count
// milliseconds and not run backwards.
void UsbSetClock(UsbDevice* device, ClockFn clock, void* context) {
    if (!device)
        return;
    device->clock = clock ? clock : SteadyMs;
    device->clockContext = clock ? context : nullptr;
}

// The order matters: the handle belongs to the context, so libusb_exit comes after it is closed.
// Releasing the interface also re-attaches a kernel driver that was detached for the claim. No
// transfer can be in flight, as AsyncBulkTransfer waits for its completion.
void UsbClose(UsbDevice* device) {
    if (!device)
        return;
    if (device->handle) {
        libusb_release_interface(device->handle, device->interfaceNumber);
        libusb_close(device->handle);
    }
    if (device->pending)
        libusb_free_transfer(device->pending);
    if (device->context)
        libusb_exit(device->context);
    std::free(device->stage);
    std::free(device);
}

PMDevice* UsbPMDevice(UsbDevice* device) {
    return device ? &device->base : nullptr;
}

// The check is called from inside a running transfer, on the thread that reads or writes, so it
// should be quick and must not close the device. A null function switches it off.
void UsbSetInterrupt(UsbDevice* device, int (*interrupted)(void*), void* context) {
    if (!device)
        return;
    device->interrupted = interrupted;
    device->interruptContext = interrupted ? context : nullptr;
}

bool UsbSetTimeout(UsbDevice* device, uint32_t milliseconds) {
    // 0 is refused because it would make NextTimeout report a passed deadline at once, and libusb
    // takes 0 as no timeout. A refused value leaves the old one in place.
    if (!device || milliseconds == 0 || milliseconds > PMHOST_MAX_TIMEOUT_MS)
        return false;
    device->timeoutMs = milliseconds;
    return true;
}

uint32_t UsbTimeout(const UsbDevice* device) {
    return device ? device->timeoutMs : 0;
}

// Explains the code stored by Fail. The timeout in the text is the present setting, which may have
// changed since the failure.
PMHostResult UsbLastError(const UsbDevice* device, char* text, std::size_t textSize) {
    if (!device || device->lastError == 0) {
        SetError(text, textSize, "no transfer failed");
        return PMHOST_OK;
    }
    switch (device->lastError) {
    case LIBUSB_ERROR_TIMEOUT:
        SetError(text, textSize,
                 "USB transfer timed out (%u ms per transfer, with a limit for the whole read "
                 "or write)",
                 device->timeoutMs);
        return PMHOST_TIMEOUT;
    case LIBUSB_ERROR_NO_DEVICE:
        // Gone during a transfer: the transfer failed, not the choice of device.
        SetError(text, textSize, "the USB scanner was disconnected");
        return PMHOST_IO;
    case LIBUSB_ERROR_PIPE:
        SetError(text, textSize, "the USB scanner stalled the endpoint, also after a clear halt");
        return PMHOST_IO;
    // An interrupt by the host lands here too: it has no case of its own and comes out as
    // PMHOST_IO with libusb's text.
    default:
        SetError(text, textSize, "USB transfer failed (%s)", libusb_strerror(device->lastError));
        return ResultFromLibusb(device->lastError);
    }
}

// Reports each attached device that InspectDevice accepts, named or not. PMHOST_OK means that the
// listing worked, even if nothing was found. It uses a libusb context of its own, apart from that
// of an open device.
PMHostResult UsbList(PMHostCandidateFn found, void* context, char* error, std::size_t errorSize) {
    libusb_context* usb = nullptr;
    int rc = StartLibusb(&usb);
    if (rc != LIBUSB_SUCCESS) {
        SetError(error, errorSize, "USB is not available here (%s)", libusb_strerror(rc));
        return PMHOST_UNAVAILABLE;
    }
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(usb, &list);
    if (n < 0) {
        SetError(error, errorSize, "cannot list USB devices (%s)", libusb_strerror(int(n)));
        libusb_exit(usb);
        return PMHOST_UNAVAILABLE;
    }
    // Read once before the loop, so all devices are judged by the same state of the file.
    const std::vector<PMHostUsbId> named = ConfiguredUsb();
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor descriptor;
        ScannerInterface scanner;
        if (!InspectDevice(list[i], &descriptor, &scanner))
            continue;
        const bool configured = IsConfigured(named, descriptor.idVendor, descriptor.idProduct);
        char uri[32];
        std::snprintf(uri, sizeof uri, "usb:%04x:%04x", descriptor.idVendor, descriptor.idProduct);
        // Only a named device is opened, for its maker and product strings.
        char product[128] = "";
        libusb_device_handle* handle = nullptr;
        // For an unnamed device the error code is a filler: it matches neither branch below, so
        // `product` stays empty and the device is not opened.
        rc = configured ? libusb_open(list[i], &handle) : LIBUSB_ERROR_NOT_SUPPORTED;
        if (rc == LIBUSB_SUCCESS) {
            unsigned char maker[64] = "", name[64] = "";
            // Index 0 means that the device has no such string. A failed request is ignored, and
            // the name is then just left out of the description.
            if (descriptor.iManufacturer)
                libusb_get_string_descriptor_ascii(handle, descriptor.iManufacturer, maker,
                                                   sizeof maker);
            if (descriptor.iProduct)
                libusb_get_string_descriptor_ascii(handle, descriptor.iProduct, name, sizeof name);
            libusb_close(handle);
            // The space is put in only between two non-empty strings: "Acme" and "S1" give "Acme
            // S1", while "S1" alone stays as it is.
            std::snprintf(product, sizeof product, "%s%s%s", reinterpret_cast<char*>(maker),
                          maker[0] && name[0] ? " " : "", reinterpret_cast<char*>(name));
        } else if (rc == LIBUSB_ERROR_ACCESS) {
            std::snprintf(product, sizeof product, "no permission; %s", kUdevHint);
        }
        char description[256];
        // Gives, for example, "USB scanner, bus 1 device 4: Acme S1", or "USB device, bus 1 device
        // 5" for one that is not named. Bus and address tell apart two devices whose URIs are the
        // same.
        std::snprintf(description, sizeof description, "USB %s, bus %u device %u%s%s",
                      configured ? "scanner" : "device", unsigned(libusb_get_bus_number(list[i])),
                      unsigned(libusb_get_device_address(list[i])), product[0] ? ": " : "",
                      product);
        // The strings are buffers of this pass of the loop, so the callback must copy what it
        // wants to keep.
        PMHostUsbCandidate candidate = {uri, description, descriptor.idVendor, descriptor.idProduct,
                                        configured ? 1 : 0};
        if (found)
            found(context, &candidate);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(usb);
    return PMHOST_OK;
}

} // namespace pmhost
