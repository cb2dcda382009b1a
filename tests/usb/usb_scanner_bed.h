// An emulated USB scanner for the real libusb: a umockdev testbed with the
// scanner's descriptors (one vendor-specific interface, bulk IN 0x81, bulk
// OUT 0x02, 512-byte packets) and an ioctl handler that serves the usbdevfs
// requests libusb's Linux backend sends. Bulk OUT bytes go to the project's
// simulator; its answers come back on bulk IN in packets, as a device sends
// them: full packets, then a short one, or a zero-length packet after a reply
// that fills its last packet. Programs see it through umockdev's preload
// library (run them under umockdev-wrapper), in this process's environment.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;
typedef struct PMSim PMSim;

namespace usbtest {

inline constexpr uint16_t kVendor = 0x1234, kProduct = 0x5678;
inline constexpr const char* kDevNode = "/dev/bus/usb/001/002";

// What the device does besides answering.
struct Faults {
    // Once this many bulk IN bytes have gone to the host: the device is
    // unplugged (every request fails with ENODEV).
    int64_t unplugAfter = -1;
    // Once this many have gone: the IN endpoint stalls `stalls` times (each
    // until the host clears the halt).
    int64_t stallAfter = -1;
    int stalls = 0;
    // Once this many have gone: the device answers nothing more on IN.
    int64_t silentAfter = -1;
    // A kernel driver bound to the interface ("" for none).
    std::string kernelDriver;
    // Another program has claimed the interface.
    bool claimedElsewhere = false;
    // After this many bulk OUT transfers the device takes no more (they stay
    // pending until Release): a host killed there leaves the scanner exactly
    // after that write and the answers it read.
    int holdAfterOuts = -1;
};

struct Counts {
    int opens = 0;        // the device node was opened
    int claims = 0;       // the interface was claimed
    int clearHalts = 0;   // CLEAR_HALT on a bulk endpoint
    int detaches = 0;     // the kernel driver was unbound
    int attaches = 0;     // ... and bound again
    int64_t inBytes = 0;  // bulk IN bytes sent to the host
    int outs = 0;         // bulk OUT transfers the scanner took
    bool holding = false; // a bulk OUT transfer waits behind holdAfterOuts
};

class UsbScannerBed {
public:
    // A testbed with the scanner attached, serving a simulator made from
    // `simConfig` ("flatbed", "feeder,pages=3"). Another `interfaceClass`
    // than ff makes the same device something else (07: a printer).
    explicit UsbScannerBed(const std::string& simConfig, uint8_t interfaceClass = 0xFF);
    ~UsbScannerBed();
    UsbScannerBed(const UsbScannerBed&) = delete;
    UsbScannerBed& operator=(const UsbScannerBed&) = delete;

    // A fresh simulator (as a newly powered device), faults and counts cleared.
    void Reset(const std::string& simConfig, const Faults& faults = {});
    Counts counts();
    // Whether a client still holds the interface, after dropping the claims
    // of clients that are gone. The kernel drops a dead program's claim as it
    // dies; umockdev notices a little later, so a test that killed a client
    // waits on this before it starts the next.
    bool Claimed();
    // Ends a hold: the held transfers are dropped (their host is gone).
    void Release();
    bool ok() const { return sim_ != nullptr && handler_ != nullptr; }

private:
    struct Urb {
        UMockdevIoctlClient* client;
        UMockdevIoctlData* urb;    // the client's usbdevfs_urb, resolved
        UMockdevIoctlData* buffer; // its buffer, resolved (null when empty)
        int filled;
    };
    struct Claim {
        UMockdevIoctlClient* client = nullptr;
    };

    static int OnIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* self);
    static void OnConnected(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* self);

    void Handle(UMockdevIoctlClient* client);
    void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Control(Urb urb);
    void BulkOut(Urb urb);
    void ServeIn();
    void Finish(Urb urb, int status);
    void Forget(UMockdevIoctlClient* client);
    void ForgetVanished(UMockdevIoctlClient* asking);
    bool Unplugged() const;

    std::vector<uint8_t> descriptors_;
    UMockdevTestbed* bed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;

    std::mutex mutex_; // the handler runs on the testbed's worker thread
    PMSim* sim_ = nullptr;
    Faults faults_;
    Counts counts_;
    bool driverBound_ = false;
    bool stalled_ = false;
    int stallsLeft_ = 0;
    UMockdevIoctlClient* claimedBy_ = nullptr;
    // Every client seen, each with a reference of ours, so that one that went
    // away can still be asked about (see ForgetVanished).
    std::vector<UMockdevIoctlClient*> known_;
    std::deque<std::vector<uint8_t>> packets_;             // bulk IN packets ready
    std::deque<Urb> waitingIn_;                            // bulk IN URBs not complete
    std::deque<Urb> heldOut_;                              // bulk OUT URBs behind a hold
    std::map<UMockdevIoctlClient*, std::deque<Urb>> done_; // to be reaped
};

} // namespace usbtest
