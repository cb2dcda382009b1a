// Device URIs, USB endpoint selection and error mapping, and the transfer
// loops of the USB device object over a scripted bulk pipe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "pmscan_hostdevices.h"
#include "usb_transport.h"

namespace {

// --- URIs -------------------------------------------------------------------

struct UriCase {
    const char* uri;
    PMHostResult result;
    // This field and those after it count only in rows that expect PMHOST_OK. Parses returns early
    // on the others, so they carry kNone, an empty target and zeros as filler.
    PMHostKind kind;
    const char* target;
    int hasId;
    uint16_t vendor, product, port;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UriCase. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const UriCase& c, std::ostream* os) {
    *os << '"' << c.uri << '"';
}

class UriTest : public ::testing::TestWithParam<UriCase> {};

TEST_P(UriTest, Parses) {
    const UriCase& c = GetParam();
    PMHostUri uri;
    char error[256] = "";
    // ASSERT rather than EXPECT: uri has no initialiser, so after an unexpected result the
    // comparisons below must not run on it.
    ASSERT_EQ(pmhost_parse_uri(c.uri, &uri, error, sizeof error), c.result) << c.uri;
    if (c.result != PMHOST_OK) {
        EXPECT_STRNE(error, "") << "a failure names its cause";
        return;
    }
    EXPECT_EQ(uri.kind, c.kind);
    EXPECT_STREQ(uri.target, c.target);
    EXPECT_EQ(uri.hasId, c.hasId);
    EXPECT_EQ(uri.vendor, c.vendor);
    EXPECT_EQ(uri.product, c.product);
    EXPECT_EQ(uri.port, c.port);
}

constexpr PMHostKind kNone = PMHostKind(0);

// The rows fix the edges of the grammar. USB ids are hexadecimal with or without 0x and have at
// most four digits, so 1:2 gives vendor 1 and product 2 while 12345:1 is refused. A TCP port runs
// from 1 to 65535 and must be digits to its end. The brackets around an IPv6 host are dropped, so
// [::1]:80 gives the target ::1 and port 80.
INSTANTIATE_TEST_SUITE_P(
    Uris, UriTest,
    ::testing::Values(
        UriCase{"sim:flatbed", PMHOST_OK, PMHOST_KIND_SIM, "flatbed", 0, 0, 0, 0},
        UriCase{"sim:feeder,pages=3", PMHOST_OK, PMHOST_KIND_SIM, "feeder,pages=3", 0, 0, 0, 0},
        UriCase{"sim:", PMHOST_BAD_URI, kNone, "", 0, 0, 0, 0},
        UriCase{"usb", PMHOST_OK, PMHOST_KIND_USB, "", 0, 0, 0, 0},
        UriCase{"usb:", PMHOST_OK, PMHOST_KIND_USB, "", 0, 0, 0, 0},
        UriCase{"usb:04b8:0110", PMHOST_OK, PMHOST_KIND_USB, "", 1, 0x04b8, 0x0110, 0},
        UriCase{"usb:0x1234:0xABCD", PMHOST_OK, PMHOST_KIND_USB, "", 1, 0x1234, 0xABCD, 0},
        UriCase{"usb:1:2", PMHOST_OK, PMHOST_KIND_USB, "", 1, 1, 2, 0},
        UriCase{"usb:1234", PMHOST_BAD_URI, kNone, "", 0, 0, 0, 0},
        UriCase{"usb:12345:1", PMHOST_BAD_URI, kNone, "", 0, 0, 0, 0},
        UriCase{"usb:zz:1", PMHOST_BAD_URI, kNone, "", 0, 0, 0, 0},
        UriCase{"usb:1234:", PMHOST_BAD_URI, kNone, "", 0, 0, 0, 0},
        UriCase{"unix:/tmp/pmscan.sock", PMHOST_OK, PMHOST_KIND_UNIX, "/tmp/pmscan.sock", 0, 0, 0,
                0},
        UriCase{"unix:", PMHOST_BAD_URI, kNone, "", 0, 0, 0, 0},
        UriCase{"tcp:localhost:7300", PMHOST_OK, PMHOST_KIND_TCP, "localhost", 0, 0, 0, 7300},
        UriCase{"tcp:[::1]:80", PMHOST_OK, PMHOST_KIND_TCP, "::1", 0, 0, 0, 80},
        UriCase{"tcp:127.0.0.1:65535", PMHOST_OK, PMHOST_KIND_TCP, "127.0.0.1", 0, 0, 0, 65535},
        UriCase{"tcp:localhost", PMHOST_BAD_URI, kNone, "", 0, 0, 0, 0},
        UriCase{"tcp::80", PMHOST_BAD_URI, kNone, "", 0, 0, 0, 0},
        UriCase{"tcp:h:0", PMHOST_BAD_URI, kNone, "", 0, 0, 0, 0},
        UriCase{"tcp:h:65536", PMHOST_BAD_URI, kNone, "", 0, 0, 0, 0},
        UriCase{"tcp:h:12a", PMHOST_BAD_URI, kNone, "", 0, 0, 0, 0},
        UriCase{"ftp:x", PMHOST_BAD_URI, kNone, "", 0, 0, 0, 0},
        UriCase{"flatbed", PMHOST_BAD_URI, kNone, "", 0, 0, 0, 0},
        UriCase{"", PMHOST_BAD_URI, kNone, "", 0, 0, 0, 0}));

TEST(UriLimits, OverlongTargetsAreRefusedNotCut) {
    PMHostUri uri;
    // The target here is 121 characters, the slash and 120 times p. A path cut to fit would name a
    // different socket, so the whole URI has to fail.
    std::string path = "unix:/" + std::string(120, 'p');
    // A null error buffer of size 0 is a valid way to call the parser when only the result
    // matters.
    EXPECT_EQ(pmhost_parse_uri(path.c_str(), &uri, nullptr, 0), PMHOST_BAD_URI);
    std::string config = "sim:flatbed," + std::string(400, 'x');
    EXPECT_EQ(pmhost_parse_uri(config.c_str(), &uri, nullptr, 0), PMHOST_BAD_URI);
    // Eight bytes hold seven characters and the terminator. The strlen below stays inside the
    // array only if the parser ends the shortened text with a zero.
    char tiny[8];
    EXPECT_EQ(pmhost_parse_uri("bogus:1", &uri, tiny, sizeof tiny), PMHOST_BAD_URI);
    EXPECT_LT(std::strlen(tiny), sizeof tiny) << "the reason is cut to the room given";
}

TEST(HostOpen, EachKindFailsWithItsCause) {
    PMHostDevice* device = nullptr;
    char error[256] = "";
    EXPECT_EQ(pmhost_open("sim:nosuchmodel", &device, error, sizeof error), PMHOST_BAD_URI);
    // The message has to quote the model that was asked for, so that a typing error in the URI can
    // be seen from the message alone.
    EXPECT_NE(std::string(error).find("nosuchmodel"), std::string::npos) << error;
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(pmhost_open("unix:/nonexistent/pmscan.sock", &device, error, sizeof error),
              PMHOST_NOT_FOUND);
    // No scanner is attached here; without a USB stack the cause is that.
    PMHostResult usb = pmhost_open("usb:1234:5678", &device, error, sizeof error);
    // Either result passes, because whether libusb can start depends on the machine that runs the
    // tests.
    EXPECT_TRUE(usb == PMHOST_NOT_FOUND || usb == PMHOST_UNAVAILABLE) << usb << " " << error;
    EXPECT_EQ(device, nullptr);
}

TEST(HostOpen, SimulatorGivesADeviceObject) {
    PMHostDevice* device = nullptr;
    ASSERT_EQ(pmhost_open("sim:flatbed", &device, nullptr, 0), PMHOST_OK);
    EXPECT_EQ(pmhost_kind(device), PMHOST_KIND_SIM);
    PMDevice* object = pmhost_device(device);
    ASSERT_NE(object, nullptr);
    // Ask for the identity (ESC I) and read the reply's first byte.
    const uint8_t identify[] = {0x1B, 0x49};
    // Results follow the HRESULT convention: negative values are failures and zero or above is
    // success, hence the comparison with 0 instead of a test for one value.
    EXPECT_GE(object->vtbl->RawWriteData(object, identify, 2, nullptr), 0);
    uint8_t lead = 0;
    // This goes in as the number of bytes wanted. The device object takes the count by pointer so
    // that it can report how many it delivered.
    uint32_t count = 1;
    EXPECT_GE(object->vtbl->RawReadData(object, &lead, &count, nullptr), 0);
    EXPECT_EQ(lead, 0x02);
    // The object came from the device and is not released on its own, so closing has to be the
    // last step, after the final call through object.
    pmhost_close(device);
}

// The context is the vector that the test hands to the listing call. The URI is copied into a
// std::string, so its pointer has to be good only during the callback.
void Collect(void* context, const char* uri, const char*) {
    static_cast<std::vector<std::string>*>(context)->push_back(uri);
}

TEST(HostList, SimulatorModelsAndDefaultDevice) {
    std::vector<std::string> found;
    pmhost_list_sim(Collect, &found);
    EXPECT_NE(std::find(found.begin(), found.end(), "sim:flatbed"), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), "sim:feeder"), found.end());

    // Listing USB never fails hard: no stack here is a reason, not a crash.
    char error[256] = "";
    // USB entries are appended to the same vector, which is why the simulator models are looked up
    // before this call. What is attached varies, so only the result is checked.
    PMHostResult usb = pmhost_list_usb(Collect, &found, error, sizeof error);
    EXPECT_TRUE(usb == PMHOST_OK || usb == PMHOST_UNAVAILABLE) << error;

    // The last argument makes setenv replace a value the developer may have set. The environment
    // belongs to the whole process, so the variable is removed at the end to keep it from reaching
    // later tests.
    setenv("PMSCAN_DEVICE", "sim:feeder,pages=1", 1);
    char uri[64];
    EXPECT_EQ(pmhost_default_uri(uri, sizeof uri), PMHOST_OK);
    EXPECT_STREQ(uri, "sim:feeder,pages=1");
    // The URI has 18 characters and needs 19 bytes with its terminator. Four bytes must give an
    // error, since a shortened URI could select another device.
    char small[4];
    EXPECT_EQ(pmhost_default_uri(small, sizeof small), PMHOST_BAD_URI);
    unsetenv("PMSCAN_DEVICE");
}

// --- USB descriptors ----------------------------------------------------------

libusb_endpoint_descriptor Endpoint(uint8_t address, uint8_t type, uint16_t packet) {
    // Zeroing the whole struct first leaves the fields not set below, among them the pointer to
    // extra descriptors, empty instead of undefined.
    libusb_endpoint_descriptor e = {};
    e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
    e.bDescriptorType = LIBUSB_DT_ENDPOINT;
    e.bEndpointAddress = address;
    e.bmAttributes = type;
    e.wMaxPacketSize = packet;
    return e;
}

// The descriptor keeps a pointer into the vector and does not copy it. The vector therefore has to
// outlive the descriptor and must not grow meanwhile; taking it by non-const reference also keeps
// temporaries out.
libusb_interface_descriptor Setting(uint8_t number, uint8_t alternate, uint8_t klass,
                                    std::vector<libusb_endpoint_descriptor>& endpoints) {
    libusb_interface_descriptor d = {};
    d.bInterfaceNumber = number;
    d.bAlternateSetting = alternate;
    d.bInterfaceClass = klass;
    d.bNumEndpoints = uint8_t(endpoints.size());
    d.endpoint = endpoints.empty() ? nullptr : endpoints.data();
    return d;
}

// The low two bits of bmAttributes hold the transfer type, so these constants can be stored there
// as they are.
constexpr uint8_t kBulk = LIBUSB_TRANSFER_TYPE_BULK;
constexpr uint8_t kInterrupt = LIBUSB_TRANSFER_TYPE_INTERRUPT;

struct EndpointCase {
    const char* name;
    uint8_t deviceClass, interfaceClass;
    std::vector<libusb_endpoint_descriptor> endpoints;
    // These are two separate answers: bulkPair is expected of FindBulkPair, which sees only the
    // setting, and scanner of LooksLikeScanner, which also gets the device class. A printer has a
    // bulk pair and yet is no scanner.
    bool bulkPair, scanner;
    // The addresses and the packet size are compared only when bulkPair is true; the other rows
    // leave them at 0.
    uint8_t in, out;
    uint16_t packet;
};

TEST(UsbDescriptors, EndpointSelection) {
    // Bit 7 of an endpoint address gives the direction, so 0x81 is endpoint 1 in and 0x02 is
    // endpoint 2 out. In wMaxPacketSize only bits 0 to 10 are the size: 0x1200 has bit 12 set
    // above them, and 0x1200 & 0x7FF leaves 0x200, which is 512 bytes.
    std::vector<EndpointCase> cases = {
        {"vendor interface, bulk in and out",
         0,
         0xFF,
         {Endpoint(0x81, kBulk, 512), Endpoint(0x02, kBulk, 512)},
         true,
         true,
         0x81,
         0x02,
         512},
        {"interrupt endpoint before the bulk ones",
         0,
         0xFF,
         {Endpoint(0x83, kInterrupt, 8), Endpoint(0x02, kBulk, 64), Endpoint(0x81, kBulk, 64)},
         true,
         true,
         0x81,
         0x02,
         64},
        {"two bulk-ins leave the channel to a guess",
         0,
         0xFF,
         {Endpoint(0x85, kBulk, 512), Endpoint(0x81, kBulk, 512), Endpoint(0x01, kBulk, 512)},
         false,
         false,
         0,
         0,
         0},
        {"two bulk pairs",
         0,
         0xFF,
         {Endpoint(0x81, kBulk, 512), Endpoint(0x02, kBulk, 512), Endpoint(0x83, kBulk, 512),
          Endpoint(0x04, kBulk, 512)},
         false,
         false,
         0,
         0,
         0},
        {"high-bandwidth bits do not count as packet size",
         0,
         0xFF,
         {Endpoint(0x81, kBulk, 0x1200), Endpoint(0x02, kBulk, 512)},
         true,
         true,
         0x81,
         0x02,
         0x200},
        {"only bulk in", 0, 0xFF, {Endpoint(0x81, kBulk, 512)}, false, false, 0, 0, 0},
        {"interrupt pair",
         0,
         0xFF,
         {Endpoint(0x81, kInterrupt, 64), Endpoint(0x02, kInterrupt, 64)},
         false,
         false,
         0,
         0,
         0},
        {"printer class with a bulk pair",
         0,
         0x07,
         {Endpoint(0x81, kBulk, 512), Endpoint(0x02, kBulk, 512)},
         true,
         false,
         0x81,
         0x02,
         512},
        {"vendor device, interface class left to it",
         0xFF,
         0x00,
         {Endpoint(0x82, kBulk, 64), Endpoint(0x03, kBulk, 64)},
         true,
         true,
         0x82,
         0x03,
         64},
        {"vendor device, but a mass-storage interface",
         0xFF,
         0x08,
         {Endpoint(0x81, kBulk, 512), Endpoint(0x02, kBulk, 512)},
         true,
         false,
         0x81,
         0x02,
         512},
        {"no endpoints", 0, 0xFF, {}, false, false, 0, 0, 0},
    };
    // The loop variable is not const because Setting wants a mutable vector. The descriptor built
    // from it points into c.endpoints and is used only within the same round.
    for (EndpointCase& c : cases) {
        libusb_interface_descriptor setting = Setting(0, 0, c.interfaceClass, c.endpoints);
        pmhost::BulkEndpoints pair;
        EXPECT_EQ(pmhost::FindBulkPair(setting, &pair), c.bulkPair) << c.name;
        // Only the verdict is checked for this second call. A separate output keeps it from
        // overwriting the pair that is compared below.
        pmhost::BulkEndpoints shaped;
        EXPECT_EQ(pmhost::LooksLikeScanner(c.deviceClass, setting, &shaped), c.scanner) << c.name;
        if (c.bulkPair) {
            EXPECT_EQ(pair.in, c.in) << c.name;
            EXPECT_EQ(pair.out, c.out) << c.name;
            EXPECT_EQ(pair.inPacketSize, c.packet) << c.name;
        }
    }
}

TEST(UsbDescriptors, InterfaceAndAlternateSettingOfAConfiguration) {
    // Interface 0: a HID button; interface 1: alternate 0 without endpoints
    // (a common idle setting), alternate 1 the scanner's bulk pair.
    std::vector<libusb_endpoint_descriptor> hid = {Endpoint(0x84, kInterrupt, 8)};
    std::vector<libusb_endpoint_descriptor> idle = {};
    std::vector<libusb_endpoint_descriptor> bulk = {Endpoint(0x81, kBulk, 512),
                                                    Endpoint(0x02, kBulk, 512)};
    // Class 0x03 is HID. This interface comes first, so the search has to pass over it instead of
    // settling for interface 0.
    libusb_interface_descriptor hidSetting = Setting(0, 0, 0x03, hid);
    libusb_interface_descriptor scannerSettings[2] = {Setting(1, 0, 0xFF, idle),
                                                      Setting(1, 1, 0xFF, bulk)};
    libusb_interface interfaces[2] = {};
    interfaces[0].altsetting = &hidSetting;
    interfaces[0].num_altsetting = 1;
    interfaces[1].altsetting = scannerSettings;
    interfaces[1].num_altsetting = 2;
    libusb_config_descriptor config = {};
    config.bNumInterfaces = 2;
    config.interface = interfaces;

    pmhost::ScannerInterface found;
    // The device class passed is 0, which leaves the decision to the class of each interface.
    // ASSERT, since the fields of found mean something only after a hit.
    ASSERT_TRUE(pmhost::FindScannerInterface(0, config, &found));
    EXPECT_EQ(found.number, 1);
    EXPECT_EQ(found.alternate, 1);
    EXPECT_EQ(found.endpoints.in, 0x81);

    // A printer-class bulk pair never qualifies, named by its ids or not.
    libusb_interface_descriptor printer = Setting(0, 0, 0x07, bulk);
    // The printer takes the place of the HID interface. The scanner settings are still in the
    // second array element, so the count has to drop to 1 or the search could find them there.
    interfaces[0].altsetting = &printer;
    config.bNumInterfaces = 1;
    EXPECT_FALSE(pmhost::FindScannerInterface(0, config, &found));
}

TEST(UsbErrors, EachLibusbErrorHasACauseAndAFailureResult) {
    struct Case {
        int error;
        PMHostResult result;
        uint32_t hresult;
    };
    // Several causes share one PMHostResult while the HRESULT keeps them apart: PIPE, OVERFLOW and
    // OTHER are all PMHOST_IO but have three different codes. NO_DEVICE and NOT_FOUND differ in
    // the same way under PMHOST_NOT_FOUND.
    const Case cases[] = {
        {LIBUSB_ERROR_ACCESS, PMHOST_ACCESS, 0x80070005u},
        {LIBUSB_ERROR_TIMEOUT, PMHOST_TIMEOUT, 0x80070079u},
        {LIBUSB_ERROR_NO_DEVICE, PMHOST_NOT_FOUND, 0x8007048Fu},
        {LIBUSB_ERROR_NOT_FOUND, PMHOST_NOT_FOUND, 0x80070002u},
        {LIBUSB_ERROR_BUSY, PMHOST_BUSY, 0x800700AAu},
        {LIBUSB_ERROR_PIPE, PMHOST_IO, 0x8007045Du},
        {LIBUSB_ERROR_IO, PMHOST_IO, 0x8007045Du},
        {LIBUSB_ERROR_OVERFLOW, PMHOST_IO, 0x800700EAu},
        {LIBUSB_ERROR_NO_MEM, PMHOST_NO_MEMORY, 0x8007000Eu},
        {LIBUSB_ERROR_NOT_SUPPORTED, PMHOST_UNAVAILABLE, 0x80070032u},
        {LIBUSB_ERROR_INTERRUPTED, PMHOST_IO, 0x800704C7u},
        {LIBUSB_ERROR_OTHER, PMHOST_IO, 0x80004005u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pmhost::ResultFromLibusb(c.error), c.result) << libusb_error_name(c.error);
        // The function returns a signed value and the table holds unsigned ones. Each code has its
        // top bit set, so 0x80070079 is -2147024775 as an int32_t; the cast makes the two sides
        // comparable.
        EXPECT_EQ(uint32_t(pmhost::HresultFromLibusb(c.error)), c.hresult)
            << libusb_error_name(c.error);
        EXPECT_LT(pmhost::HresultFromLibusb(c.error), 0) << "the library tests for negative";
    }
    EXPECT_EQ(pmhost::ResultFromLibusb(LIBUSB_SUCCESS), PMHOST_OK);
    EXPECT_EQ(pmhost::HresultFromLibusb(LIBUSB_SUCCESS), 0);
}

TEST(UsbTimeout, OnlyWholeMillisecondsFromOneToTheMaximumAreTimeouts) {
    // Refused rows expect 7, the fallback given to TimeoutFromEnvironment. 18446744073709551617 is
    // 2 to the 64th plus 1, which would wrap to a valid looking 1 in 64-bit arithmetic. A leading
    // space or plus sign is something strtoul would let through, so these rows demand a stricter
    // check.
    const struct {
        const char* value;
        bool valid;
        uint32_t expected;
    } cases[] = {{"1500", true, 1500},
                 {"1", true, 1},
                 {"3600000", true, 3600000},
                 {"0", false, 7},
                 {"3600001", false, 7},
                 {"99999999999", false, 7},
                 {"18446744073709551617", false, 7},
                 {"abc", false, 7},
                 {"", false, 7},
                 {"-5", false, 7},
                 {"+5", false, 7},
                 {"12x", false, 7},
                 {" 12", false, 7},
                 {"1e3", false, 7}};
    for (const auto& c : cases) {
        setenv("PMSCAN_TIMEOUT", c.value, 1);
        // Starting from 0, which no row expects, shows that the fallback of 7 is written even when
        // the value is refused.
        uint32_t timeout = 0;
        char error[256] = "";
        EXPECT_EQ(pmhost::TimeoutFromEnvironment(7, &timeout, error, sizeof error), c.valid)
            << '"' << c.value << '"';
        EXPECT_EQ(timeout, c.expected) << '"' << c.value << '"';
        if (!c.valid) {
            EXPECT_NE(std::string(error).find("PMSCAN_TIMEOUT"), std::string::npos) << error;
            EXPECT_NE(std::string(error).find("1 to 3600000"), std::string::npos) << error;
        }
        // The public parser has to agree with the environment reader on which strings are valid,
        // but it answers with 1 or 0.
        EXPECT_EQ(pmhost_parse_timeout(c.value, &timeout, nullptr, 0), c.valid ? 1 : 0);
    }
    // An unset variable is no error, unlike a malformed one: the call succeeds and yields the
    // fallback.
    unsetenv("PMSCAN_TIMEOUT");
    uint32_t timeout = 0;
    EXPECT_TRUE(pmhost::TimeoutFromEnvironment(7, &timeout, nullptr, 0));
    EXPECT_EQ(timeout, 7u);

    // Every device refuses a bad variable at open, with its reason.
    setenv("PMSCAN_TIMEOUT", "abc", 1);
    PMHostDevice* device = nullptr;
    char error[256] = "";
    // The URI itself is good here. A bad variable is reported with the same result code, so only
    // the text tells the two causes apart.
    EXPECT_EQ(pmhost_open("sim:flatbed", &device, error, sizeof error), PMHOST_BAD_URI);
    EXPECT_EQ(device, nullptr);
    EXPECT_NE(std::string(error).find("PMSCAN_TIMEOUT=abc"), std::string::npos) << error;
    // This has to come before the next open, which would otherwise be refused for the same
    // variable.
    unsetenv("PMSCAN_TIMEOUT");

    // pmhost_set_timeout keeps the timeout it has for 0 or too much.
    ASSERT_EQ(pmhost_open("sim:flatbed", &device, error, sizeof error), PMHOST_OK);
    EXPECT_EQ(pmhost_set_timeout(device, 0), 0);
    // One above the maximum is the first value that must be refused at the upper end, as 0 is at
    // the lower.
    EXPECT_EQ(pmhost_set_timeout(device, PMHOST_MAX_TIMEOUT_MS + 1), 0);
    EXPECT_EQ(pmhost_set_timeout(device, 250), 1);
    pmhost_close(device);
}

// --- transfer loops over a scripted bulk pipe ---------------------------------

// Plays a device: each IN transfer hands out the next scripted packet run
// (at most the length asked for, like a short packet ending a transfer);
// OUT transfers accept at most `writeChunk` bytes each.
struct ScriptedPipe {
    // Bytes and an error can be set together. An entry with five bytes and LIBUSB_ERROR_TIMEOUT
    // plays a transfer that moved some data before its time ran out.
    struct In {
        std::vector<uint8_t> bytes;
        int rc = LIBUSB_SUCCESS;
    };
    std::deque<In> in;
    std::vector<int> requested; // lengths asked of IN transfers
    std::vector<uint8_t> written;
    // One MiB is far more than the tests write, so a write goes out in a single transfer unless a
    // test lowers this.
    std::size_t writeChunk = 1 << 20;
    // A negative value means never. A positive one is counted down by each successful OUT
    // transfer, and once it is 0 every further one times out.
    int writeFailAfter = -1; // OUT transfers that succeed before a timeout
    unsigned lastTimeout = 0;

    // Static, so that it can be passed as a plain function pointer; the pipe comes back through
    // context.
    static int Transfer(void* context, uint8_t endpoint, uint8_t* data, int length,
                        int* transferred, unsigned timeoutMs) {
        auto* pipe = static_cast<ScriptedPipe*>(context);
        pipe->lastTimeout = timeoutMs;
        *transferred = 0;
        // LIBUSB_ENDPOINT_IN is the direction bit 0x80, which is set in 0x81 and clear in 0x02.
        if (endpoint & LIBUSB_ENDPOINT_IN) {
            pipe->requested.push_back(length);
            // A script that has run out acts like a silent scanner: the transfer times out with
            // nothing moved. A test therefore ends in an error instead of hanging when the loop
            // asks for more than was scripted.
            if (pipe->in.empty())
                return LIBUSB_ERROR_TIMEOUT;
            // Copied before the pop, because a reference to the front entry would dangle after it.
            In next = pipe->in.front();
            pipe->in.pop_front();
            // The entry is already off the queue, so an overflow loses its bytes and reports 0
            // transferred. A read loop that asks for less than a packet would be caught here.
            if (next.bytes.size() > std::size_t(length))
                return LIBUSB_ERROR_OVERFLOW; // what a real device would cause
            // data() of an empty vector may be null, and memcpy must not be given a null pointer
            // even for zero bytes.
            if (!next.bytes.empty())
                std::memcpy(data, next.bytes.data(), next.bytes.size());
            *transferred = int(next.bytes.size());
            return next.rc;
        }
        // Tested before the countdown: with a start value of 1 the first transfer passes and
        // leaves 0, and the second one stops here.
        if (pipe->writeFailAfter == 0)
            return LIBUSB_ERROR_TIMEOUT;
        if (pipe->writeFailAfter > 0)
            --pipe->writeFailAfter;
        // With a chunk of 7, a write of 20 bytes is taken as 7, 7 and 6, provided that the caller
        // goes on after each partial transfer.
        std::size_t n = std::min(std::size_t(length), pipe->writeChunk);
        pipe->written.insert(pipe->written.end(), data, data + n);
        *transferred = int(n);
        return LIBUSB_SUCCESS;
    }
};

class UsbPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        pmhost::BulkEndpoints endpoints;
        endpoints.in = 0x81;
        endpoints.out = 0x02;
        // Small on purpose, so that short buffers already span several packets. The request
        // lengths expected in the tests, 64 and 128, are multiples of it.
        endpoints.inPacketSize = 64;
        // The address of pipe_ becomes the context of every transfer, so the pipe has to exist as
        // long as usb_ does. TearDown closes usb_ before the members of the fixture are destroyed.
        usb_ = pmhost::UsbCreateWithTransfer(endpoints, ScriptedPipe::Transfer, &pipe_);
        ASSERT_NE(usb_, nullptr);
        // A clock that stands still: each transfer is offered the whole
        // per-transfer timeout however slowly the test itself runs.
        pmhost::UsbSetClock(
            usb_, [](void*) -> uint64_t { return 0; }, nullptr);
        device_ = pmhost::UsbPMDevice(usb_);
    }
    void TearDown() override { pmhost::UsbClose(usb_); }

    // The count is both input and output: it holds the wanted length at the call and the delivered
    // length afterwards, on failure too.
    int32_t Read(uint8_t* buffer, uint32_t wanted, uint32_t* got) {
        *got = wanted;
        return device_->vtbl->RawReadData(device_, buffer, got, nullptr);
    }

    // Counting values make lost, repeated or swapped bytes visible. Pieces join up when the second
    // starts where the first ended: Bytes(128, 0) followed by Bytes(22, 128) equals Bytes(150, 0).
    static std::vector<uint8_t> Bytes(std::size_t n, uint8_t first) {
        std::vector<uint8_t> v(n);
        for (std::size_t i = 0; i < n; ++i)
            v[i] = uint8_t(first + i);
        return v;
    }

    ScriptedPipe pipe_;
    pmhost::UsbDevice* usb_ = nullptr;
    PMDevice* device_ = nullptr;
};

TEST_F(UsbPipeTest, WholePacketsAreJoinedAndAShortTransferEndsTheRead) {
    // 150 bytes asked: whole packets go straight to the caller, the tail
    // comes as one packet. A transfer that ends before its length ended what
    // the scanner sent (a short packet): the read returns what came, and the
    // next read gets what follows.
    pipe_.in.push_back({Bytes(128, 0), LIBUSB_SUCCESS});
    pipe_.in.push_back({Bytes(22, 128), LIBUSB_SUCCESS});
    uint8_t buffer[150];
    uint32_t got;
    ASSERT_EQ(Read(buffer, 150, &got), 0);
    EXPECT_EQ(got, 150u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 150), Bytes(150, 0));
    // 150 bytes hold two whole packets of 64, so 128 are requested first. The 22 left are less
    // than a packet, and a full 64 is requested for them.
    EXPECT_EQ(pipe_.requested, (std::vector<int>{128, 64}))
        << "requests are whole packets, so a full packet never overflows";

    // Cleared so that the list compared at the end holds only the requests of the two reads that
    // follow.
    pipe_.requested.clear();
    pipe_.in.push_back({Bytes(64, 0), LIBUSB_SUCCESS});
    pipe_.in.push_back({Bytes(22, 64), LIBUSB_SUCCESS});
    ASSERT_EQ(Read(buffer, 150, &got), 0);
    // The 22 bytes already queued must not be added to this read, although there is room for them:
    // 64 of 128 is a short transfer and ends it.
    EXPECT_EQ(got, 64u) << "the transfer of 128 ended after one packet";
    ASSERT_EQ(Read(buffer, 150, &got), 0);
    EXPECT_EQ(got, 22u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 22), Bytes(22, 64));
    EXPECT_EQ(pipe_.requested, (std::vector<int>{128, 128}));
}

TEST_F(UsbPipeTest, BytesBeyondAShortRequestWaitForTheNextRead) {
    // The scanner sends a 4-byte header and 6 data bytes in one packet; the
    // library reads the header first, then the data.
    pipe_.in.push_back({Bytes(10, 0x40), LIBUSB_SUCCESS});
    uint8_t header[4], data[6];
    uint32_t got;
    // The header read takes 4 of the 10 bytes that arrive. The other 6 have to be held by the
    // device object, because the pipe will not send them again.
    ASSERT_EQ(Read(header, 4, &got), 0);
    EXPECT_EQ(std::vector<uint8_t>(header, header + 4), Bytes(4, 0x40));
    ASSERT_EQ(Read(data, 6, &got), 0);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 6), Bytes(6, 0x44));
    EXPECT_EQ(pipe_.requested.size(), 1u) << "the second read is served from the first packet";
}

TEST_F(UsbPipeTest, TimeoutFailsTheReadAndIsRecorded) {
    // Five bytes of a read of 20 arrive before the timeout ends the transfer.
    pipe_.in.push_back({Bytes(5, 0), LIBUSB_ERROR_TIMEOUT});
    uint8_t buffer[20];
    uint32_t got;
    // Since the clock of the fixture stands still, no time is ever used up and the pipe sees
    // exactly 250, not a smaller remainder.
    pmhost::UsbSetTimeout(usb_, 250);
    // After the five bytes the script is empty, so any further transfer times out with nothing
    // moved, and the read of 20 cannot be completed.
    EXPECT_EQ(uint32_t(Read(buffer, 20, &got)), 0x80070079u);
    EXPECT_EQ(got, 5u) << "the count tells what did arrive";
    EXPECT_EQ(pipe_.lastTimeout, 250u);
    char text[128];
    // The cause stays with the device after the failed read, so a caller that got only the HRESULT
    // can still ask for a result code and a text.
    EXPECT_EQ(pmhost::UsbLastError(usb_, text, sizeof text), PMHOST_TIMEOUT);
    EXPECT_NE(std::string(text).find("250 ms"), std::string::npos) << text;
}

TEST_F(UsbPipeTest, DataThatArrivesWithATimeoutIsKept) {
    // libusb may report a timeout for a transfer that moved some bytes.
    pipe_.in.push_back({Bytes(5, 0), LIBUSB_ERROR_TIMEOUT});
    // The values go on from 5, so the final comparison also proves that the first five bytes were
    // neither dropped nor read twice.
    pipe_.in.push_back({Bytes(3, 5), LIBUSB_SUCCESS});
    uint8_t buffer[8];
    uint32_t got;
    ASSERT_EQ(Read(buffer, 8, &got), 0);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), Bytes(8, 0));
}

TEST_F(UsbPipeTest, EndlessZeroLengthPacketsFailInsteadOfSpinning) {
    for (int i = 0; i < 100; ++i)
        pipe_.in.push_back({{}, LIBUSB_SUCCESS});
    uint8_t buffer[4];
    uint32_t got;
    EXPECT_LT(Read(buffer, 4, &got), 0);
    // This is the check that matters. A loop without a limit would use up all 100 entries and then
    // fail on the empty script, which also gives a negative result; fewer requests show that the
    // loop gave up by itself.
    EXPECT_LT(pipe_.requested.size(), 100u);
}

TEST_F(UsbPipeTest, WritesLoopOverPartialTransfers) {
    pipe_.writeChunk = 7;
    std::vector<uint8_t> data = Bytes(20, 1);
    EXPECT_EQ(device_->vtbl->RawWriteData(device_, data.data(), 20, nullptr), 0);
    // Equality with the source shows that each transfer resumed at the right offset: 7, 14 and
    // then the last 6 bytes.
    EXPECT_EQ(pipe_.written, data);

    pipe_.written.clear();
    pipe_.writeFailAfter = 1; // 7 bytes go, then the pipe stops
    EXPECT_EQ(uint32_t(device_->vtbl->RawWriteData(device_, data.data(), 20, nullptr)),
              0x80070079u);
    // The bytes sent before the failure stay sent, and the call is not repeated from the start.
    EXPECT_EQ(pipe_.written.size(), 7u);
}

TEST_F(UsbPipeTest, ZeroCountMovesNothingAndSucceeds) {
    uint32_t got;
    // A null buffer is allowed when the count is 0. The script is empty as well, so a read that
    // touched the pipe would come back with a timeout instead of 0.
    EXPECT_EQ(Read(nullptr, 0, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(device_->vtbl->RawWriteData(device_, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(pipe_.requested.empty());
}

} // namespace
