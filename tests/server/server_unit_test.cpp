// pmscan-server's pure parts: the client allow-list, the DNS-SD TXT records,
// and the ScanSettings parser's conversions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "dnssd.h"
#include "escl.h"
#include "guard.h"
#include "http.h"

namespace pmserver {
namespace {

sockaddr_storage Address(const char* text) {
    sockaddr_storage s = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        v6->sin6_family = AF_INET6;
    }
    return s;
}

TEST(AllowList, NetworksMatchByPrefix) {
    struct Case {
        const char* network;
        const char* client;
        bool inside;
    } cases[] = {
        {"192.168.1.0/24", "192.168.1.200", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.1", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true}, // IPv4-mapped clients count as IPv4
        {"127.0.0.1", "127.0.0.2", false},       // no prefix: the one address
        {"0.0.0.0/0", "8.8.8.8", true},
        {"fe80::/10", "fe80::1", true},
        {"fe80::/10", "fec0::1", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"fd00::/8", "fd12:3456::1", true},
    };
    for (const Case& c : cases) {
        Network n;
        // A fatal assertion, because n means nothing after a failed parse; it ends the whole test,
        // so later rows are not tried.
        ASSERT_TRUE(ParseNetwork(c.network, &n)) << c.network;
        sockaddr_storage a = Address(c.client);
        EXPECT_EQ(NetworkContains(n, reinterpret_cast<sockaddr*>(&a)), c.inside)
            << c.network << " " << c.client;
    }
    // Text that must be refused rather than repaired: prefixes longer than the address (33 over 32
    // bits, 129 over 128), an empty or non-numeric prefix, a second slash, an octet above 255, and
    // a host name, which is not resolved.
    for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "example.org",
                            "10.0.0.0/8/8", "300.1.1.1"}) {
        Network n;
        EXPECT_FALSE(ParseNetwork(bad, &n)) << bad;
    }
}

TEST(AllowList, DefaultsNeverReachThePublicInternet) {
    for (bool local : {false, true}) {
        for (const char* client : {"8.8.8.8", "2001:db8::1", "100.64.0.1"}) {
            sockaddr_storage a = Address(client);
            for (const Network& n : DefaultAllowList(local))
                EXPECT_FALSE(NetworkContains(n, reinterpret_cast<sockaddr*>(&a))) << client;
        }
    }
    sockaddr_storage lan = Address("192.168.0.10");
    // True if at least one default network contains the LAN client; an empty list gives false.
    auto allowed = [&](bool local) {
        auto list = DefaultAllowList(local);
        return std::any_of(list.begin(), list.end(), [&](const Network& n) {
            return NetworkContains(n, reinterpret_cast<sockaddr*>(&lan));
        });
    };
    // The flag alone decides whether a 192.168 client gets in.
    EXPECT_FALSE(allowed(false));
    EXPECT_TRUE(allowed(true));
    EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
    EXPECT_TRUE(IsLoopbackAddress("::1"));
    // The wildcard addresses are not loopback: a socket bound to them also accepts connections
    // from other machines.
    EXPECT_FALSE(IsLoopbackAddress("0.0.0.0"));
    EXPECT_FALSE(IsLoopbackAddress("::"));
}

TEST(Dnssd, TxtRecordsCarryWhatClientsRead) {
    // Initialised by position, so reordering the members of Announcement changes what these values
    // mean. The true is the feeder flag that is cleared further down.
    Service::Announcement a{"pmscan feeder",
                            "scanners/feeder/eSCL",
                            "6f0c0b9e-0000-5000-8000-000000000001",
                            true,
                            {DocFormat::Pdf, DocFormat::Png}};
    auto txt = TxtRecords(a, "host.local", 8090, "pmscan-server on host.local");
    // Compares whole records, so a changed key, value or separator fails, while the position in
    // the list does not matter here.
    auto has = [&](const std::string& record) {
        return std::find(txt.begin(), txt.end(), record) != txt.end();
    };
    EXPECT_TRUE(has("rs=scanners/feeder/eSCL"));
    EXPECT_TRUE(has("ty=pmscan feeder"));
    EXPECT_TRUE(has("uuid=6f0c0b9e-0000-5000-8000-000000000001"));
    EXPECT_TRUE(has("cs=binary,grayscale,color"));
    EXPECT_TRUE(has("is=platen,adf"));
    // The MIME types follow the order of the formats in the announcement, PDF before PNG.
    EXPECT_TRUE(has("pdl=application/pdf,image/png"));
    EXPECT_TRUE(has("duplex=F"));
    EXPECT_TRUE(has("adminurl=http://host.local:8090/"));
    EXPECT_TRUE(has("representation=http://host.local:8090/icon.png"));
    EXPECT_TRUE(has("note=pmscan-server on host.local"));
    a.feeder = false;
    // Without the feeder only the platen remains. The index also pins the order: the "is" record
    // must stay seventh, and a new record placed before it breaks this line.
    EXPECT_EQ(TxtRecords(a, "h", 1, "")[6], "is=platen");
}

TEST(Dnssd, AnnouncedOnlyWhereListened) {
    // Interface 1 is loopback, 2 has an address in both families, and 3 has IPv4 only, so a
    // wildcard gives different targets for each family.
    const std::vector<LocalAddress> here = {
        {1, AF_INET, "127.0.0.1", true},     {1, AF_INET6, "::1", true},
        {2, AF_INET, "192.0.2.2", false},    {2, AF_INET6, "fd00::2", false},
        {3, AF_INET, "198.51.100.7", false},
    };
    struct Case {
        std::vector<std::string> listen;
        std::vector<AnnounceTarget> want;
    } cases[] = {
        {{"127.0.0.1", "::1"}, {}},
        {{"192.0.2.2"}, {{2, AF_INET, {"192.0.2.2"}}}},
        {{"fd00::2", "127.0.0.1"}, {{2, AF_INET6, {"fd00::2"}}}},
        {{"0.0.0.0"}, {{2, AF_INET, {}}, {3, AF_INET, {}}}},
        {{"192.0.2.2", "0.0.0.0"}, {{2, AF_INET, {}}, {3, AF_INET, {}}}},
        {{"::"}, {{2, AF_INET6, {}}}},
        {{"203.0.113.1"}, {}}, // on no interface (yet)
    };
    for (const Case& c : cases) {
        auto got = AnnounceTargets(c.listen, here);
        // Must be fatal, since the loop below indexes both vectors by the size of one. The
        // comparison is by position, so the order of the targets matters too. The message reads
        // listen[0], so a row needs at least one listen address.
        ASSERT_EQ(got.size(), c.want.size()) << c.listen[0];
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].ifindex, c.want[i].ifindex) << c.listen[0];
            EXPECT_EQ(got[i].family, c.want[i].family) << c.listen[0];
            EXPECT_EQ(got[i].addresses, c.want[i].addresses) << c.listen[0];
        }
    }
}

TEST(ScanSettings, DefaultsAndPrefixes) {
    ScannerCaps caps;
    // No offer equals 300, which forces a choice: 75 is 225 away, 150 is 150 away and 600 is 300
    // away, so 150 is expected.
    caps.resolutions = {75, 150, 600};
    caps.maxWidth = 2550;
    caps.maxHeight = 3507;
    caps.formats = {DocFormat::Png, DocFormat::Jpeg};
    // Shared by the parses below, so a successful parse has to overwrite what the previous one
    // left, as when 75 replaces 150. The error is checked for its status only after a refusal.
    ScanRequest r;
    SettingsError e;
    // No region, resolution or format: the whole area, the offer nearest
    // 300 dpi, the first format offered; prefixes do not matter.
    ASSERT_TRUE(ParseScanSettings("<ScanSettings><x:ColorMode>Grayscale8</x:ColorMode>"
                                  "</ScanSettings>",
                                  caps, &r, &e))
        << e.message;
    EXPECT_EQ(r.mode, ColorMode::Grayscale8);
    EXPECT_EQ(r.resolution, 150);
    EXPECT_EQ(r.format, DocFormat::Png);
    EXPECT_EQ(r.width, 2550);
    EXPECT_EQ(r.height, 3507);
    // A preview without a resolution takes the lowest.
    ASSERT_TRUE(ParseScanSettings("<s:ScanSettings><s:Intent>Preview</s:Intent></s:ScanSettings>",
                                  caps, &r, &e));
    EXPECT_EQ(r.resolution, 75);
    // DocumentFormatExt wins over DocumentFormat; a format not offered is refused.
    ASSERT_TRUE(ParseScanSettings("<ScanSettings><DocumentFormat>image/png</DocumentFormat>"
                                  "<DocumentFormatExt>image/jpeg</DocumentFormatExt>"
                                  "</ScanSettings>",
                                  caps, &r, &e));
    // PNG is both the other element's value and the default, so JPEG can only come from
    // DocumentFormatExt.
    EXPECT_EQ(r.format, DocFormat::Jpeg);
    EXPECT_FALSE(ParseScanSettings("<ScanSettings><DocumentFormat>application/pdf"
                                   "</DocumentFormat></ScanSettings>",
                                   caps, &r, &e));
    // 409 marks a readable request for something the scanner does not offer, as opposed to 400
    // below for a value that cannot be read.
    EXPECT_EQ(e.status, 409);
    // Whitespace around numbers is fine; other characters are not.
    EXPECT_TRUE(ParseScanSettings("<ScanSettings><XResolution> 600\n</XResolution>"
                                  "</ScanSettings>",
                                  caps, &r, &e));
    // Read as a floating-point number, 6e2 would be 600, which is on offer, so the refusal has to
    // come from the characters themselves.
    EXPECT_FALSE(ParseScanSettings("<ScanSettings><XResolution>6e2</XResolution>"
                                   "</ScanSettings>",
                                   caps, &r, &e));
    EXPECT_EQ(e.status, 400);
}

TEST(Guard, HostOriginAndBodyType) {
    GuardPolicy policy;
    policy.port = 8090;
    policy.names = {"localhost", "scanner.example"};
    sockaddr_storage v4 = Address("192.168.1.20"), v6 = Address("fd00::2"),
                     mapped = Address("::ffff:192.168.1.20");
    struct Case {
        const char* method;
        const char* host;
        const char* origin;
        const char* type;
        const sockaddr_storage* local;
        int status;
    } cases[] = {
        {"GET", "192.168.1.20:8090", nullptr, nullptr, &v4, 0},
        {"GET", "192.168.1.20", nullptr, nullptr, &v4, 0},
        {"GET", "[::ffff:192.168.1.20]:8090", nullptr, nullptr, &v4, 0},
        {"GET", "192.168.1.20:8090", nullptr, nullptr, &mapped, 0}, // a v6 socket's v4 client
        {"GET", "[fd00::2]:8090", nullptr, nullptr, &v6, 0},
        {"GET", "[fd00::3]:8090", nullptr, nullptr, &v6, 421},
        {"GET", "fd00::2", nullptr, nullptr, &v6, 421}, // unbracketed
        {"GET", "192.168.1.21:8090", nullptr, nullptr, &v4, 421},
        {"GET", "192.168.1.20:08090", nullptr, nullptr, &v4, 0},
        {"GET", "192.168.1.20:80900", nullptr, nullptr, &v4, 421},
        {"GET", "Scanner.Example.:8090", nullptr, nullptr, &v4, 0},
        {"GET", "scanner.example.evil:8090", nullptr, nullptr, &v4, 421},
        {"GET", "scanner_example", nullptr, nullptr, &v4, 421},
        {"GET", "localhost:8090", "http://evil.example", nullptr, &v4, 0}, // reads are not changes
        {"POST", "localhost:8090", nullptr, "application/json", &v4, 0},
        {"POST", "localhost:8090", nullptr, " Text/XML ; charset=utf-8", &v4, 0},
        {"POST", "localhost:8090", nullptr, "text/xmlx", &v4, 403},
        {"POST", "localhost:8090", nullptr, "text/plain", &v4, 403},
        {"PUT", "localhost:8090", nullptr, nullptr, &v4, 403},
        {"POST", "localhost:8090", "http://localhost:8090", "text/xml", &v4, 0},
        {"POST", "localhost:8090", "http://[fd00::2]:8090", "text/xml", &v6, 0},
        {"POST", "localhost:8090", "http://localhost", "text/xml", &v4, 403}, // port 80
        {"POST", "localhost:8090", "https://localhost:8090", "text/xml", &v4, 403},
        {"POST", "localhost:8090", "http://localhost:8090/", "text/xml", &v4, 403},
        {"POST", "localhost:8090", "http://user@localhost:8090", "text/xml", &v4, 403},
        {"DELETE", "localhost:8090", nullptr, nullptr, &v4, 0},
        {"DELETE", "localhost:8090", "http://evil.example:8090", nullptr, &v4, 403},
    };
    for (const Case& c : cases) {
        GuardRequest r;
        r.method = c.method;
        r.version = "HTTP/1.1";
        r.host = c.host;
        // A null pointer stands for a header that was not sent, and the same goes for the content
        // type.
        r.origin = c.origin;
        r.contentType = c.type;
        // Points into the addresses declared at the top of the test, which outlive the request.
        r.local = reinterpret_cast<const sockaddr*>(c.local);
        // The dashes below replace null pointers, which must not be streamed as C strings.
        EXPECT_EQ(CheckRequest(policy, r).status, c.status)
            << c.method << " " << c.host << " " << (c.origin ? c.origin : "-") << " "
            << (c.type ? c.type : "-");
    }
}

} // namespace
} // namespace pmserver
