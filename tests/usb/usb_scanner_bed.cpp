// The emulated scanner: device description and the usbdevfs ioctl handler.
#include "usb_scanner_bed.h"

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pmscan_sim.h"

namespace usbtest {

namespace {

// Matches the packet size in both endpoint descriptors (0x00, 0x02 is 0x0200 = 512). ServeIn
// treats a packet shorter than this as the end of a transfer, so the constant and the descriptors
// must change together.
constexpr int kPacket = 512;
// Endpoint addresses: bit 7 marks the IN direction, so 0x81 is endpoint 1 towards the host and
// 0x02 is endpoint 2 towards the device.
constexpr uint8_t kIn = 0x81, kOut = 0x02;
constexpr std::size_t kDeviceLength = 18;
// Offset 32: the 18-byte device descriptor, the 9-byte configuration descriptor, then byte 5 of
// the interface descriptor, its class. Inserting a descriptor before the interface would shift it.
constexpr std::size_t kInterfaceClassAt = kDeviceLength + 9 + 5;

// Device descriptor, then configuration 1 with one vendor-specific
// interface and its two bulk endpoints, as the kernel shows them in sysfs.
const uint8_t kDescriptors[] = {
    // device: USB 2.0, class per interface, EP0 64 bytes, ids, strings 1 and 2
    18, 1, 0x00, 0x02, 0, 0, 0, 64, kVendor & 0xFF, kVendor >> 8, kProduct & 0xFF, kProduct >> 8,
    0x00, 0x01, 1, 2, 0, 1,
    // configuration: 32 bytes in all, one interface, value 1, self-powered
    9, 2, 32, 0, 1, 1, 0, 0xC0, 1,
    // interface 0: two endpoints, class/subclass/protocol ff
    9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0,
    // bulk IN 0x81 and bulk OUT 0x02, 512 bytes
    7, 5, kIn, 2, 0x00, 0x02, 0, 7, 5, kOut, 2, 0x00, 0x02, 0};

// Indexed by string descriptor number, 1 and 2 as named in the device descriptor. Entry 0 is null
// because Control answers string 0 with the language list and never looks it up here.
const char* const kStrings[] = {nullptr, "Test Maker", "Emulated Scanner"};

// Two uppercase digits per byte without separators, the form the binary attribute line in
// Description needs.
std::string Hex(const uint8_t* p, std::size_t n) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", p[i]);
        out += two;
    }
    return out;
}

// Builds the device in umockdev's text format: P is the sysfs path, N the device node, E a udev
// property, A a text attribute and H a binary attribute in hex. The doubled backslash leaves a
// literal \n in the text, which umockdev turns into the newline that ends a sysfs attribute.
std::string Description(const std::vector<uint8_t>& descriptors) {
    char ids[64];
    // The last part, 100, is the device release 0x0100 from the device descriptor, written without
    // leading zeros as the kernel does.
    std::snprintf(ids, sizeof ids, "%04x/%04x/100", kVendor, kProduct);
    char vendor[8], product[8];
    std::snprintf(vendor, sizeof vendor, "%04x", kVendor);
    std::snprintf(product, sizeof product, "%04x", kProduct);
    std::string d = "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
                    "N: bus/usb/001/002\n"
                    "E: SUBSYSTEM=usb\n"
                    "E: DEVTYPE=usb_device\n"
                    "E: DEVNAME=/dev/bus/usb/001/002\n"
                    "E: DRIVER=usb\n"
                    "E: BUSNUM=001\n"
                    "E: DEVNUM=002\n"
                    "E: PRODUCT=" +
                    std::string(ids) +
                    "\n"
                    "E: ID_USB_INTERFACES=:ffffff:\n"
                    "A: busnum=1\\n\n"
                    "A: devnum=2\\n\n"
                    "A: speed=480\\n\n"
                    "A: bConfigurationValue=1\\n\n"
                    "A: bNumConfigurations=1\\n\n"
                    "A: bDeviceClass=00\\n\n"
                    "A: idVendor=" +
                    vendor + "\\n\nA: idProduct=" + product +
                    "\\n\n"
                    "A: manufacturer=Test Maker\\n\n"
                    "A: product=Emulated Scanner\\n\n"
                    "H: descriptors=" +
                    Hex(descriptors.data(), descriptors.size()) + "\n";
    return d;
}

// Only valid for data resolved with at least the size of a usbdevfs_urb, as Submit does.
usbdevfs_urb* UrbOf(UMockdevIoctlData* data) {
    return reinterpret_cast<usbdevfs_urb*>(data->data);
}

// The argument an ioctl points to, resolved to local memory (owned).
UMockdevIoctlData* Resolve(UMockdevIoctlClient* client, std::size_t size) {
    // A null result means the client's memory could not be read; the callers answer that with
    // EFAULT. Otherwise the caller must unref the data after completing the ioctl.
    return umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, nullptr);
}

// Answers the ioctl itself: a failure is -1 with a positive errno. The outcome of a transfer is a
// different matter and travels as a negative errno in the URB status, set by Finish.
void Complete(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

} // namespace

// Builds the testbed, starts the simulator and attaches the ioctl handler. If a step fails,
// handler_ is not set, which is how the destructor knows that there is nothing to detach.
UsbScannerBed::UsbScannerBed(const std::string& simConfig, uint8_t interfaceClass)
    : descriptors_(kDescriptors, kDescriptors + sizeof kDescriptors) {
    // Patched before Description runs, so that the sysfs descriptors and the ones Control returns
    // show the same class.
    descriptors_[kInterfaceClassAt] = interfaceClass;
    bed_ = umockdev_testbed_new();
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed_, Description(descriptors_).c_str(), &error)) {
        std::fprintf(stderr, "umockdev: %s\n", error ? error->message : "cannot add the device");
        g_clear_error(&error);
        return;
    }
    // Must come before the handler is attached, because from then on a client's ioctl can reach
    // the simulator.
    Reset(simConfig);
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    // The handler keeps a bare pointer to this object, so the bed must stay at its address and be
    // detached before it goes away.
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(OnIoctl), this);
    g_signal_connect(handler, "client-connected", G_CALLBACK(OnConnected), this);
    if (!umockdev_testbed_attach_ioctl(bed_, kDevNode, handler, &error)) {
        std::fprintf(stderr, "umockdev: %s\n", error ? error->message : "cannot attach");
        g_clear_error(&error);
        g_object_unref(handler);
        return;
    }
    handler_ = handler;
}

// Detaches the handler first, so that new ioctls stop arriving before the queues are torn down,
// then drops the references held by the queues and by the list of clients.
UsbScannerBed::~UsbScannerBed() {
    if (handler_)
        umockdev_testbed_detach_ioctl(bed_, kDevNode, nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Forget erases the client's whole entry, even one with an empty queue, so each pass
        // shrinks the map and the loop ends. The loop over waitingIn_ works likewise: at least the
        // front URB goes.
        while (!done_.empty())
            Forget(done_.begin()->first);
        while (!waitingIn_.empty())
            Forget(waitingIn_.front().client);
        // Forget does not look at held OUT URBs, so their references are released here.
        for (Urb& u : heldOut_) {
            if (u.buffer)
                g_object_unref(u.buffer);
            g_object_unref(u.urb);
        }
        heldOut_.clear();
        // Gives back the one reference per client that ForgetVanished took when it first saw it.
        for (UMockdevIoctlClient* client : known_)
            g_object_unref(client);
        known_.clear();
    }
    if (handler_)
        g_object_unref(handler_);
    g_object_unref(bed_);
    pmsim_destroy(sim_);
}

// Starts a fresh simulator with new faults and zeroed counters, under the mutex because the ioctl
// handler reads the same state. The interface claim and the queues of URBs are left as they are.
void UsbScannerBed::Reset(const std::string& simConfig, const Faults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    pmsim_destroy(sim_);
    char error[256] = "";
    sim_ = pmsim_create(simConfig.c_str(), error, sizeof error);
    if (!sim_)
        std::fprintf(stderr, "simulator \"%s\": %s\n", simConfig.c_str(), error);
    faults_ = faults;
    counts_ = Counts{};
    // Naming a kernel driver in the faults means that it starts out bound, so a plain claim gets
    // EBUSY until the driver is detached.
    driverBound_ = !faults.kernelDriver.empty();
    stalled_ = false;
    stallsLeft_ = faults.stalls;
    packets_.clear();
}

// Ends the holding of OUT transfers. The held URBs are dropped, not run: their bytes never reach
// the simulator and they never enter done_.
void UsbScannerBed::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A negative value switches the hold off, since Submit tests for zero or more.
    faults_.holdAfterOuts = -1;
    for (Urb& u : heldOut_) {
        if (u.buffer)
            g_object_unref(u.buffer);
        g_object_unref(u.urb);
    }
    heldOut_.clear();
    counts_.holding = false;
}

// Returns a copy taken under the lock, so a test sees values that belong together while ioctls go
// on.
Counts UsbScannerBed::counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

void UsbScannerBed::OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, void* self) {
    auto* bed = static_cast<UsbScannerBed*>(self);
    {
        std::lock_guard<std::mutex> lock(bed->mutex_);
        ++bed->counts_.opens;
    }
}

// A closed device node, or the process that held it gone: what the kernel
// does at the last close, release its claim and drop its URBs. umockdev
// marks such a client as no longer connected but sends no notification of
// it, so a client killed before it released its interface (libusb releases
// it on a clean close) kept its claim for good. The bed looks at the holder
// whenever another client talks to the device instead.
void UsbScannerBed::ForgetVanished(UMockdevIoctlClient* asking) {
    // Set when the asking client is already listed, so that it is added, with its reference, only
    // once.
    bool seen = false;
    for (auto it = known_.begin(); it != known_.end();) {
        UMockdevIoctlClient* other = *it;
        // Gone: its stream closed, or umockdev dropped it (a client killed
        // inside an ioctl never has its stream closed, only its object
        // released), so that only our reference is left.
        const bool gone = !umockdev_ioctl_client_get_connected(other) ||
                          g_atomic_int_get(&G_OBJECT(other)->ref_count) == 1;
        // The asking client is skipped even if it looks gone: its request is being handled right
        // now and still needs its state.
        if (other == asking) {
            seen = true;
        } else if (gone) {
            // Forget runs while our reference still holds the object. The queues and the claim
            // identify clients by address, and an address freed earlier could be reused by a new
            // client, which would inherit them.
            Forget(other);
            g_object_unref(other);
            it = known_.erase(it);
            continue;
        }
        ++it;
    }
    // This reference keeps the address unique and is the one that the ref_count test above expects
    // to be the last.
    if (!seen && asking)
        known_.push_back(UMOCKDEV_IOCTL_CLIENT(g_object_ref(asking)));
}

// Passes no asking client, so none is exempt from the check and none is added. Only claims made by
// clients of the bed count here, not a bound kernel driver or the claimedElsewhere fault.
bool UsbScannerBed::Claimed() {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetVanished(nullptr);
    return claimedBy_ != nullptr;
}

// Drops what a client has waiting or finished, and its claim. The caller must hold mutex_ and
// keeps responsibility for the client reference itself.
void UsbScannerBed::Forget(UMockdevIoctlClient* client) {
    auto drop = [](Urb& u) {
        if (u.buffer)
            g_object_unref(u.buffer);
        g_object_unref(u.urb);
    };
    for (auto it = waitingIn_.begin(); it != waitingIn_.end();) {
        if (it->client == client) {
            drop(*it);
            it = waitingIn_.erase(it);
        } else {
            ++it;
        }
    }
    auto found = done_.find(client);
    if (found != done_.end()) {
        for (Urb& u : found->second)
            drop(u);
        done_.erase(found);
    }
    if (claimedBy_ == client)
        claimedBy_ = nullptr;
}

// Holds the mutex for the whole request. Handle and the methods below it rely on this and must not
// call Claimed, counts, Reset or Release, which would lock the same non-recursive mutex again.
// TRUE tells umockdev that the ioctl was handled.
int UsbScannerBed::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto* bed = static_cast<UsbScannerBed*>(self);
    std::lock_guard<std::mutex> lock(bed->mutex_);
    bed->Handle(client);
    return TRUE;
}

// A negative threshold disables the fault; 0 means unplugged from the start, as 0 bytes sent
// already reaches it.
bool UsbScannerBed::Unplugged() const {
    return faults_.unplugAfter >= 0 && counts_.inBytes >= faults_.unplugAfter;
}

// Dispatches one ioctl. Each path must complete the request exactly once, otherwise the client
// stays blocked or gets two answers.
void UsbScannerBed::Handle(UMockdevIoctlClient* client) {
    // Done before the switch so that a claim left by a dead client cannot make this request fail
    // with EBUSY.
    ForgetVanished(client);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Gone: URBs it completed can still be reaped, as after a real unplug;
    // everything else fails.
    if (Unplugged() && !(request == USBDEVFS_REAPURBNDELAY && !done_[client].empty())) {
        Complete(client, -1, ENODEV);
        return;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = Resolve(client, sizeof(uint32_t));
        if (!caps) {
            Complete(client, -1, EFAULT);
            return;
        }
        // Whole transfers in one URB, as on a host controller with
        // scatter-gather.
        uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                         USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        std::memcpy(caps->data, &value, sizeof value);
        Complete(client, 0, 0);
        g_object_unref(caps);
        return;
    }
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_RESET:
        Complete(client, 0, 0);
        return;
    case USBDEVFS_CLAIMINTERFACE: {
        // A client that already holds the interface may claim it again, and that counts as another
        // claim.
        bool busy = faults_.claimedElsewhere || driverBound_ ||
                    (claimedBy_ != nullptr && claimedBy_ != client);
        if (busy) {
            Complete(client, -1, EBUSY);
            return;
        }
        claimedBy_ = client;
        ++counts_.claims;
        Complete(client, 0, 0);
        return;
    }
    // Also succeeds for a client that is not the holder, but then changes nothing.
    case USBDEVFS_RELEASEINTERFACE:
        if (claimedBy_ == client)
            claimedBy_ = nullptr;
        Complete(client, 0, 0);
        return;
    case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData* data = Resolve(client, sizeof(usbdevfs_getdriver));
        if (!data) {
            Complete(client, -1, EFAULT);
            return;
        }
        auto* get = reinterpret_cast<usbdevfs_getdriver*>(data->data);
        // A bound kernel driver is reported first. A claim made through usbdevfs shows up as the
        // driver "usbfs", as in the kernel, and a free interface gives ENODATA.
        const char* name = driverBound_ ? faults_.kernelDriver.c_str()
                           : faults_.claimedElsewhere || claimedBy_ != nullptr ? "usbfs"
                                                                               : nullptr;
        if (name)
            std::snprintf(get->driver, sizeof get->driver, "%s", name);
        Complete(client, name ? 0 : -1, name ? 0 : ENODATA);
        g_object_unref(data);
        return;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        UMockdevIoctlData* data = Resolve(client, sizeof(usbdevfs_disconnect_claim));
        if (!data) {
            Complete(client, -1, EFAULT);
            return;
        }
        auto* dc = reinterpret_cast<usbdevfs_disconnect_claim*>(data->data);
        // The flag asks not to take the interface from the named driver. With "usbfs" named and
        // another holder present the answer is EBUSY; with a kernel driver bound and no such
        // holder, the driver is detached and the interface claimed in one step.
        bool keep = (dc->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) &&
                    std::strcmp(dc->driver, "usbfs") == 0 &&
                    (faults_.claimedElsewhere || (claimedBy_ && claimedBy_ != client));
        if (keep) {
            Complete(client, -1, EBUSY);
        } else {
            if (driverBound_) {
                driverBound_ = false;
                ++counts_.detaches;
            }
            claimedBy_ = client;
            ++counts_.claims;
            Complete(client, 0, 0);
        }
        g_object_unref(data);
        return;
    }
    case USBDEVFS_IOCTL: {
        UMockdevIoctlData* data = Resolve(client, sizeof(usbdevfs_ioctl));
        if (!data) {
            Complete(client, -1, EFAULT);
            return;
        }
        // This ioctl wraps another one: ioctl_code selects detaching or reattaching the kernel
        // driver.
        auto* command = reinterpret_cast<usbdevfs_ioctl*>(data->data);
        // The cast is there because ioctl_code is a signed int while the request constants are
        // unsigned.
        if (unsigned(command->ioctl_code) == USBDEVFS_DISCONNECT) {
            bool had = driverBound_;
            driverBound_ = false;
            counts_.detaches += had ? 1 : 0;
            Complete(client, had ? 0 : -1, had ? 0 : ENODATA);
        } else if (unsigned(command->ioctl_code) == USBDEVFS_CONNECT) {
            // Only a device that had a driver gets it back.
            bool rebind = !faults_.kernelDriver.empty() && !driverBound_;
            if (rebind) {
                driverBound_ = true;
                ++counts_.attaches;
            }
            // The result is the number of drivers bound: 1 after a rebind, 0 when there was
            // nothing to do.
            Complete(client, rebind ? 1 : 0, 0);
        } else {
            Complete(client, -1, ENOTTY);
        }
        g_object_unref(data);
        return;
    }
    case USBDEVFS_CLEAR_HALT: {
        UMockdevIoctlData* data = Resolve(client, sizeof(unsigned));
        if (!data) {
            Complete(client, -1, EFAULT);
            return;
        }
        unsigned endpoint;
        std::memcpy(&endpoint, data->data, sizeof endpoint);
        // Counts the two bulk endpoints only; other addresses are accepted without being counted.
        if (endpoint == kIn || endpoint == kOut)
            ++counts_.clearHalts;
        // Only the IN side is ever stalled by the faults, so only clearing that endpoint lifts the
        // stall.
        if (endpoint == kIn)
            stalled_ = false;
        Complete(client, 0, 0);
        g_object_unref(data);
        ServeIn();
        return;
    }
    case USBDEVFS_SUBMITURB:
        Submit(client, arg);
        return;
    case USBDEVFS_REAPURB:
    // Both forms behave alike: Reap never blocks and answers EAGAIN when nothing has finished.
    case USBDEVFS_REAPURBNDELAY:
        Reap(client, arg);
        return;
    case USBDEVFS_DISCARDURB:
        Discard(client, arg);
        return;
    default:
        Complete(client, -1, ENOTTY);
        return;
    }
}

// Takes in a URB, answers the ioctl, then routes it by type and endpoint. Its outcome is delivered
// separately: Finish queues it in done_ and the client collects it with a reap.
void UsbScannerBed::Submit(UMockdevIoctlClient* client, UMockdevIoctlData*) {
    // A client killed during its ioctl has no memory left to resolve.
    Urb u{client, Resolve(client, sizeof(usbdevfs_urb)), nullptr, 0};
    if (!u.urb) {
        Complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb* urb = UrbOf(u.urb);
    if (urb->buffer_length > 0) {
        // Resolved through the pointer field inside the URB, not through the ioctl argument, so
        // the buffer is tied to the URB and goes back to the client with it.
        u.buffer = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer),
                                               std::size_t(urb->buffer_length), nullptr);
        if (!u.buffer) {
            g_object_unref(u.urb);
            Complete(client, -1, EFAULT);
            return;
        }
    }
    urb->actual_length = 0;
    urb->status = 0;
    // Submitting succeeds at once, whatever becomes of the transfer; later errors appear only in
    // the URB status.
    Complete(client, 0, 0);
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->endpoint == 0) {
        Control(u);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == kOut) {
        // With holdAfterOuts at 2, the first two OUT transfers run and the third is held. Held
        // ones do not raise outs, so the condition stays true until Release; 0 holds from the
        // first.
        if (faults_.holdAfterOuts >= 0 && counts_.outs >= faults_.holdAfterOuts) {
            heldOut_.push_back(u);
            counts_.holding = true;
            return;
        }
        ++counts_.outs;
        BulkOut(u);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == kIn) {
        waitingIn_.push_back(u);
        ServeIn();
    } else {
        Finish(u, -EPIPE);
    }
}

// The only way into done_. It passes on the URB's references, which Reap or Forget later release,
// so a caller must have taken the URB out of its waiting queue or both copies would release them.
void UsbScannerBed::Finish(Urb u, int status) {
    UrbOf(u.urb)->status = status;
    UrbOf(u.urb)->actual_length = u.filled;
    done_[u.client].push_back(u);
}

// Standard GET_DESCRIPTOR requests; anything else stalls, as devices do.
void UsbScannerBed::Control(Urb u) {
    // A control URB's buffer starts with the 8-byte setup packet, and the reply data follows it.
    // Anything shorter cannot hold a request.
    if (!u.buffer || u.buffer->data_len < 8) {
        Finish(u, -EPIPE);
        return;
    }
    uint8_t* setup = u.buffer->data;
    // The setup value holds the descriptor type in its high byte and the index in its low byte;
    // the length below is little-endian, so bytes 0x12, 0x00 ask for 18 bytes.
    const uint8_t type = setup[3], index = setup[2];
    const int length = setup[6] | setup[7] << 8;
    std::vector<uint8_t> reply;
    // 0x80 is a standard request from device to host addressed to the device itself.
    if (setup[0] == 0x80 && setup[1] == USB_REQ_GET_DESCRIPTOR) {
        if (type == USB_DT_DEVICE) {
            reply.assign(descriptors_.begin(), descriptors_.begin() + kDeviceLength);
        } else if (type == USB_DT_CONFIG) {
            reply.assign(descriptors_.begin() + kDeviceLength, descriptors_.end());
        } else if (type == USB_DT_STRING && index == 0) {
            // String 0 is the list of languages: 4 bytes in all, with the one entry 0x0409, US
            // English.
            reply = {4, USB_DT_STRING, 0x09, 0x04};
        } else if (type == USB_DT_STRING && index < 3) {
            reply = {0, USB_DT_STRING};
            // A zero byte after each ASCII character makes UTF-16LE. The length byte is filled in
            // last: "Test Maker" has 10 characters, so 2 + 20 = 22.
            for (const char* c = kStrings[index]; *c; ++c)
                reply.insert(reply.end(), {uint8_t(*c), 0});
            reply[0] = uint8_t(reply.size());
        }
    }
    if (reply.empty()) {
        Finish(u, -EPIPE);
        return;
    }
    // The reply is cut to what the host asked for and to the room behind the setup packet. A host
    // that asks for only the first 9 bytes of the 32-byte configuration gets just those.
    int n = int(reply.size());
    if (n > length)
        n = length;
    if (n > u.buffer->data_len - 8)
        n = u.buffer->data_len - 8;
    std::memcpy(setup + 8, reply.data(), std::size_t(n));
    // Counts the data stage only, without the 8 setup bytes.
    u.filled = n;
    Finish(u, 0);
}

// The scanner takes the bytes; what it answers becomes IN packets.
void UsbScannerBed::BulkOut(Urb u) {
    PMDevice* device = pmsim_device(sim_);
    if (u.buffer)
        device->vtbl->RawWriteData(device, u.buffer->data, uint32_t(u.buffer->data_len), nullptr);
    u.filled = u.buffer ? u.buffer->data_len : 0;
    // The OUT URB finishes before its reply is queued, so the client reaps the command ahead of
    // the answer to it.
    Finish(u, 0);
    std::size_t pending = pmsim_pending(sim_);
    if (pending > 0) {
        std::vector<uint8_t> reply(pending);
        uint32_t count = uint32_t(pending);
        device->vtbl->RawReadData(device, reply.data(), &count, nullptr);
        // Cuts the reply into packets as the bus would: 1300 bytes become 512, 512 and 276.
        for (std::size_t at = 0; at < reply.size(); at += kPacket) {
            std::size_t n = reply.size() - at < std::size_t(kPacket) ? reply.size() - at : kPacket;
            packets_.emplace_back(reply.begin() + long(at), reply.begin() + long(at + n));
        }
        // A reply that fills its last packet ends with a zero-length one.
        if (reply.size() % kPacket == 0)
            packets_.emplace_back();
    }
    // The client may have submitted its IN URBs before the command, so they can already be waiting
    // for this reply.
    ServeIn();
}

// Moves ready packets into waiting IN URBs: a URB completes when it is full
// or a short (or zero-length) packet ends it.
void UsbScannerBed::ServeIn() {
    // The order of checks matters: stall, unplug and silence come before data, so a fault takes
    // effect even when packets are ready. sent grows by whole packets, so with full packets a
    // threshold of 600 is reached at 1024 bytes.
    while (!waitingIn_.empty()) {
        Urb& u = waitingIn_.front();
        const int64_t sent = counts_.inBytes;
        // After a clear-halt the threshold is still exceeded, so the next IN URB stalls again
        // while stallsLeft_ lasts. With stalls at 2, two stalls must be cleared before data flows.
        if (faults_.stallAfter >= 0 && sent >= faults_.stallAfter && stallsLeft_ > 0 && !stalled_) {
            stalled_ = true;
            --stallsLeft_;
        }
        // Waiting URBs fail until the halt is cleared, but packets_ is untouched, so the data
        // continues where it stopped.
        if (stalled_) {
            // Copied first because u refers to the queue's front element, which pop_front
            // destroys.
            Urb done = u;
            waitingIn_.pop_front();
            Finish(done, -EPIPE);
            continue;
        }
        if (Unplugged()) {
            // The host controller ends every URB of a device that is gone.
            Urb done = u;
            waitingIn_.pop_front();
            Finish(done, -ENODEV);
            continue;
        }
        if (faults_.silentAfter >= 0 && sent >= faults_.silentAfter)
            return;
        if (packets_.empty())
            return;
        // Space left after earlier packets. A URB without a buffer has none, so only a zero-length
        // packet can complete it without an overflow.
        const int room = u.buffer ? u.buffer->data_len - u.filled : 0;
        std::vector<uint8_t>& packet = packets_.front();
        int n = int(packet.size());
        bool ends = n < kPacket;
        int status = 0;
        // With 100 bytes of room and a 512-byte packet, 100 bytes are copied and the other 412 are
        // lost when the packet is popped below.
        if (n > room) {
            n = room; // babble: the packet does not fit the request
            status = -EOVERFLOW;
            ends = true;
        }
        if (n > 0)
            std::memcpy(u.buffer->data + u.filled, packet.data(), std::size_t(n));
        u.filled += n;
        counts_.inBytes += n;
        packets_.pop_front();
        // Checked again because this packet may have reached the limit. The URB then ends with an
        // error although its bytes are in the buffer, and filled still reports them.
        if (Unplugged()) {
            Urb done = u;
            waitingIn_.pop_front();
            Finish(done, -ENODEV);
            continue;
        }
        // A 1024-byte URB is full after two whole packets. A 2048-byte URB given the same
        // 1024-byte reply ends on the zero-length packet instead. Otherwise the URB stays at the
        // front and the next pass adds to it.
        if (ends || u.filled == (u.buffer ? u.buffer->data_len : 0)) {
            Urb done = u;
            waitingIn_.pop_front();
            Finish(done, status);
        }
    }
}

void UsbScannerBed::Reap(UMockdevIoctlClient* client, UMockdevIoctlData*) {
    // A client sees only its own URBs, since finished ones are queued per client.
    auto found = done_.find(client);
    if (found == done_.end() || found->second.empty()) {
        Complete(client, -1, EAGAIN);
        return;
    }
    // Oldest first, so URBs come back in the order in which they finished.
    Urb u = found->second.front();
    found->second.pop_front();
    UMockdevIoctlData* slot = Resolve(client, sizeof(void*));
    if (!slot) {
        Complete(client, -1, EFAULT);
        return;
    }
    // The client's pointer variable gets the address of its own URB; the URB
    // and its buffer are written back with it.
    umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
    // The data objects must live until this call has sent them back; only then are the references
    // dropped.
    Complete(client, 0, 0);
    g_object_unref(slot);
    if (u.buffer)
        g_object_unref(u.buffer);
    g_object_unref(u.urb);
}

// A URB the host gives up on (its timeout): it completes as cancelled.
void UsbScannerBed::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The ioctl argument is the address of the URB in the client's memory, which is compared with
    // the address each waiting URB was resolved from.
    unsigned long address = 0;
    std::memcpy(&address, arg->data, sizeof address);
    // Only IN URBs wait here. One that has already finished is not found, gets EINVAL, and is
    // still reaped with the status it ended with.
    for (auto it = waitingIn_.begin(); it != waitingIn_.end(); ++it) {
        if (it->client == client && it->urb->client_addr == address) {
            Urb u = *it;
            waitingIn_.erase(it);
            // ENOENT is the status the kernel gives a cancelled URB. Bytes already moved into it
            // are still reported through filled.
            Finish(u, -ENOENT);
            Complete(client, 0, 0);
            return;
        }
    }
    Complete(client, -1, EINVAL);
}

} // namespace usbtest
