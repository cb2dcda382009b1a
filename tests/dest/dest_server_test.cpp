// Each network destination against the real server software from Debian
// (exim4, Apache with mod_dav, OpenSSH's sshd), unpacked by scripts/dest-tree
// and run by beds.sh from private configurations on loopback ports. What
// arrived is read back from the server's own files.
#include "dest_test_support.h"
#include "destination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using pmdest::Outcome;

namespace {

// One running server; stopped (SIGTERM, then SIGKILL after 5 s) with the object.
class Bed {
public:
    // Ends in one of three states: skip set, failure set, or a running server with a positive pid.
    // The reasons are kept as text because the gtest macros return from the function they stand
    // in; REQUIRE_BED raises them in the test body.
    explicit Bed(const std::string& kind) {
#ifdef PMSCAN_DEST_EMULATED
        skip = "a cross build: the test beds run the build machine's servers";
        return;
#endif
        if (!fs::exists(std::string(PMSCAN_DEST_TREE) + "/.complete")) {
            skip = "no test-bed tree at " PMSCAN_DEST_TREE " (scripts/dest-tree makes it)";
            return;
        }
        // mkdtemp creates the directory with mode 0700. The server can run as another account than
        // the tests, and that account has to pass through here to reach its files.
        chmod(scratch.path.c_str(), 0755);
        dir = scratch.path;
        port = pmtest::UnusedLoopbackPort();
        std::string command = "BED_TREE='" PMSCAN_DEST_TREE "' BED_SHIM='" PMSCAN_BED_SHIM
                              "' '" PMSCAN_BEDS_SCRIPT "' " +
                              kind + " '" + dir + "' " + std::to_string(port) + " >&2";
        if (std::system(command.c_str()) != 0) {
            failure = "the " + kind + " test bed did not start";
            return;
        }
        // Read only after the script has returned success, as the script leaves these files
        // behind. stoi stops at the newline by itself; the user name has to be trimmed because it
        // becomes part of the SFTP URL.
        pid = std::stoi(pmtest::ReadFile(dir + "/pid"));
        user = pmtest::ReadFile(dir + "/user");
        while (!user.empty() && user.back() == '\n')
            user.pop_back();
        // The marker file means that no small file system could be set up; the tests that fill a
        // destination then skip.
        full = !fs::exists(dir + "/full-none");
    }
    ~Bed() {
        // pid is still -1 if the bed was skipped or did not start, and kill(-1, ...) would signal
        // every process this account may signal.
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        // Signal 0 delivers nothing and only tells whether the process exists, so the wait ends
        // early once the server is gone and lasts at most 50 times 100 ms.
        for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, SIGKILL);
    }
    // A directory the server may write, for one test.
    std::string Fresh(const std::string& data, const std::string& name) {
        std::string path = dir + "/" + data + "/" + name;
        fs::create_directory(path);
        // A separate chmod, because the mode given at creation is cut down by the umask, while the
        // server's account needs write access.
        chmod(path.c_str(), 0777);
        return path;
    }

    // Members are destroyed after the destructor body, so the directory is removed only once the
    // server has been told to stop.
    pmtest::TempDir scratch;
    // At most one of skip and failure is non-empty; dir and user mean something only when both are
    // empty.
    std::string skip, failure, dir, user;
    int port = 0;
    pid_t pid = -1;
    bool full = false;
};

// Must stand directly in a test body, before the bed is used: both macros leave the enclosing
// function by returning, so from a helper they would not end the test.
#define REQUIRE_BED(bed)                                                                           \
    do {                                                                                           \
        if (!(bed)->skip.empty())                                                                  \
            GTEST_SKIP() << (bed)->skip;                                                           \
        ASSERT_TRUE((bed)->failure.empty()) << (bed)->failure;                                     \
    } while (0)

// Shared by the tests of a server: each starts once.
class ServerTest : public ::testing::Test {
protected:
    // The first request for a kind starts its server; the static map keeps it until the process
    // exits, when the Bed destructors stop the servers. A skipped or failed bed is kept too, so a
    // broken setup is tried once and not again for each test. Files, mailboxes and logs are
    // therefore shared between tests.
    static Bed* Server(const std::string& kind) {
        static std::map<std::string, std::unique_ptr<Bed>> beds;
        auto& bed = beds[kind];
        if (!bed)
            bed = std::make_unique<Bed>(kind);
        return bed.get();
    }
    void SetUp() override {
        options.pattern = "scan-{n}.{ext}";
        options.connectTimeoutSeconds = 5;
        options.lowSpeedSeconds = 5;
        // Stands in for the real pause between tries: it notes the seconds and returns at once, so
        // tests can check the waits without spending them.
        options.sleep = [this](int s) {
            waits.push_back(s);
            return true;
        };
    }
    // Replaces any earlier credentials of the test. The temporary stream is closed at the end of
    // its statement, so the text is on file before the mode is narrowed to the owner, which the
    // tool demands of such a file.
    void Credentials(const std::string& text) {
        options.credentialsFile = scratch.path + "/credentials";
        std::ofstream(options.credentialsFile) << text;
        chmod(options.credentialsFile.c_str(), 0600);
    }
    // Keeps the bytes sent in document, so that a test can compare them with what the server
    // stored. A URL that does not parse is recorded as a failure of the test.
    pmdest::Result Send(const std::string& url, size_t size = 150 * 1024) {
        document = pmtest::WriteDocument(scratch.path + "/doc.pdf", size);
        pmdest::Destination d;
        std::string why;
        EXPECT_TRUE(pmdest::ParseDestination(url, &d, &why)) << why;
        return pmdest::Send(d, scratch.path + "/doc.pdf", "application/pdf", "pdf", options);
    }
    // Cancels once `after` bytes have gone.
    void CancelAfter(std::uint64_t after) {
        // The flag is set from the progress callback and is not cleared again. A test that sends
        // once more afterwards has to detach both options first.
        options.cancel = &cancel;
        options.progress = [this, after](std::uint64_t sent) {
            if (sent >= after)
                cancel = true;
        };
    }

    pmtest::TempDir scratch;
    pmdest::Options options;
    std::vector<int> waits;
    std::string document;
    std::atomic<bool> cancel{false};
};

// ---- mail ----------------------------------------------------------------

std::string Base64Decode(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        // Line breaks and the padding sign are passed over, so the body can be handed in as it
        // stands in the mailbox.
        if (v < 0)
            continue;
        // Six bits come in per character and a byte goes out once eight are waiting. For "TWFu", T
        // (19) and W (22) make 1238; shifted right by 4 that is 77, "M", and 4 bits wait for the
        // next character. Older bits drift out at the top of value and are masked off. Bits left
        // at the end are dropped: they are only fill.
        value = (value << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// The attachment named `name` in an mbox: its part's body, base64 decoded.
std::string Attachment(const std::string& mbox, const std::string& name) {
    size_t at = mbox.find("filename=\"" + name + "\"");
    // This text cannot equal the document, so the caller's comparison fails.
    if (at == std::string::npos)
        return "(no attachment " + name + ")";
    size_t body = mbox.find("\r\n\r\n", at);
    size_t skip = 4;
    // The part's headers end at the first blank line, which may be written with CRLF or bare LF.
    // Whichever comes first counts; otherwise a later blank line of the other kind would be taken
    // as the start of the body.
    if (body == std::string::npos || mbox.find("\n\n", at) < body) {
        body = mbox.find("\n\n", at);
        skip = 2;
    }
    // The next boundary line starts with two hyphens. Base64 has no hyphen, so the body cannot
    // contain this sequence itself.
    size_t end = mbox.find("\n--", body);
    return Base64Decode(mbox.substr(body + skip, end - body - skip));
}

// Leaves credentials and CA file to the tests, since those are what they vary.
class MailTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        bed = Server("smtp");
    }
    std::string Url() {
        // The plus signs in the subject stand for spaces; the first test looks for the decoded
        // form in the delivered message.
        return "smtp://127.0.0.1:" + std::to_string(bed->port) +
               "/?to=alice@localhost&from=scanner@localhost&subject=Scan+from+the+office";
    }
    // Exim writes the mailbox after it answered; at most 5 s.
    std::string Inbox(const std::string& needle) {
        // Returns the last text read even if needle never turned up, so the caller's own checks
        // fail on the real contents.
        std::string text;
        for (int i = 0; i < 50; ++i) {
            text = pmtest::ReadFile(bed->dir + "/mail/inbox");
            if (text.find(needle) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return text;
    }
    Bed* bed = nullptr;
};

TEST_F(MailTest, AttachmentArrivesByteForByteOverStartTls) {
    REQUIRE_BED(bed);
    Credentials("machine 127.0.0.1 login scanner password secret\n");
    options.caFile = bed->dir + "/ca.pem";
    // The mailbox is shared by all mail tests, so an attachment name of its own tells this message
    // from others.
    options.pattern = "mail-{scanner}.{ext}";
    options.scanner = "flatbed";
    pmdest::Result r = Send(Url());
    ASSERT_EQ(r.outcome, Outcome::Sent) << r.message;
    std::string inbox = Inbox("mail-flatbed.pdf");
    EXPECT_NE(inbox.find("Subject: Scan from the office"), std::string::npos);
    // Exim notes the TLS session in its Received line.
    EXPECT_NE(inbox.find("esmtpsa"), std::string::npos);
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print 150 KiB of binary data on a mismatch.
    EXPECT_TRUE(Attachment(inbox, "mail-flatbed.pdf") == document) << "the attachment differs";
    EXPECT_TRUE(waits.empty());
}

TEST_F(MailTest, WrongPasswordOrUnverifiedServerIsRefusedAtOnce) {
    REQUIRE_BED(bed);
    // Each case has one thing wrong: the first a bad password with the CA file, the second the
    // right password without it.
    const struct {
        const char* credentials;
        bool ca;
        const char* says;
    } cases[] = {
        {"machine 127.0.0.1 login scanner password wrong\n", true, "refused the user name"},
        {"machine 127.0.0.1 login scanner password secret\n", false, "not verified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        Credentials(c.credentials);
        options.caFile = c.ca ? bed->dir + "/ca.pem" : "";
        pmdest::Result r = Send(Url());
        EXPECT_EQ(r.outcome, Outcome::Failed);
        EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
        // Trying again would not help against either cause, so there must be a single try.
        EXPECT_EQ(r.tries, 1);
    }
}

// Cut off before its end, a message is never delivered: the server drops
// what it had. Exim logs the lost connection; only then is the mailbox read.
TEST_F(MailTest, CancelledMidwayIsNeverDelivered) {
    REQUIRE_BED(bed);
    Credentials("machine 127.0.0.1 login scanner password secret\n");
    options.caFile = bed->dir + "/ca.pem";
    options.pattern = "cut-{n}.{ext}";
    // Cancelling at 512 KiB of an 8 MiB document puts the cut well inside the transfer.
    CancelAfter(512 * 1024);
    pmdest::Result r = Send(Url(), 8 * 1024 * 1024);
    EXPECT_EQ(r.outcome, Outcome::Cancelled) << r.message;
    std::string log;
    for (int i = 0; i < 50 && log.find("lost") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log = pmtest::ReadFile(bed->dir + "/log/mainlog");
    }
    EXPECT_NE(log.find("lost"), std::string::npos) << log;
    EXPECT_EQ(pmtest::ReadFile(bed->dir + "/mail/inbox").find("cut-1.pdf"), std::string::npos);
}

// ---- WebDAV --------------------------------------------------------------

class WebDavTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        bed = Server("webdav");
        // The bed's directory is usable only if it started. The valid login and CA file set here
        // are the default that the failure cases override.
        if (bed->skip.empty() && bed->failure.empty()) {
            options.caFile = bed->dir + "/ca.pem";
            Credentials("machine 127.0.0.1 login scanner password secret\n");
        }
    }
    // The collection is the name of a directory under the bed's dav directory: Fresh("dav", "put")
    // is reached as /put/.
    std::string Url(const std::string& collection) {
        return "https://127.0.0.1:" + std::to_string(bed->port) + "/" + collection + "/";
    }
    Bed* bed = nullptr;
};

TEST_F(WebDavTest, PutThenMoveUnderTheFirstFreeName) {
    REQUIRE_BED(bed);
    std::string folder = bed->Fresh("dav", "put");
    // Takes the name for n = 1, so the upload has to end up as scan-2.pdf and leave this file
    // alone.
    std::ofstream(folder + "/scan-1.pdf") << "earlier";
    pmdest::Result r = Send(Url("put"));
    ASSERT_EQ(r.outcome, Outcome::Sent) << r.message;
    EXPECT_EQ(r.name, "scan-2.pdf");
    EXPECT_TRUE(pmtest::ReadFile(folder + "/scan-2.pdf") == document);
    EXPECT_EQ(pmtest::ReadFile(folder + "/scan-1.pdf"), "earlier");
    // ListDir shows hidden names too, so a leftover temporary upload would appear here.
    EXPECT_EQ(pmtest::ListDir(folder), "scan-1.pdf scan-2.pdf");
}

TEST_F(WebDavTest, FailuresLeaveNothingBehind) {
    REQUIRE_BED(bed);
    const struct {
        const char* name;
        const char* credentials;
        bool ca;
        const char* says;
        pmdest::Cause cause;
    } cases[] = {
        {"password", "machine 127.0.0.1 login scanner password wrong\n", true,
         "refused the user name or password", pmdest::Cause::Login},
        {"ca", "machine 127.0.0.1 login scanner password secret\n", false,
         "certificate of 127.0.0.1 was not verified", pmdest::Cause::Verification},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, so the empty listing below speaks for that case alone.
        std::string folder = bed->Fresh("dav", c.name);
        Credentials(c.credentials);
        options.caFile = c.ca ? bed->dir + "/ca.pem" : "";
        pmdest::Result r = Send(Url(c.name));
        EXPECT_EQ(r.outcome, Outcome::Failed);
        EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
        EXPECT_EQ(r.cause, c.cause);
        EXPECT_EQ(r.tries, 1);
        EXPECT_EQ(pmtest::ListDir(folder), "");
    }
}

// A busy server is tried again after 1, 2 and 4 s; a request it refuses
// for good (no such collection) is not.
TEST_F(WebDavTest, BusyServerTriedAgainRefusedRequestNot) {
    REQUIRE_BED(bed);
    // Three waits lie between four tries. WebDAV answers 409 when the parent collection does not
    // exist, which waiting does not cure.
    const struct {
        const char* collection;
        const char* says;
        int tries;
        std::vector<int> waits;
    } cases[] = {
        {"busy", "answered 503 (4 tries)", 4, {1, 2, 4}},
        {"no/such", "answered 409", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.collection);
        // waits grows over all sends of a test; without this the second case would still hold 1, 2
        // and 4.
        waits.clear();
        pmdest::Result r = Send(Url(c.collection));
        EXPECT_EQ(r.outcome, Outcome::Failed);
        EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
        EXPECT_EQ(r.tries, c.tries);
        EXPECT_EQ(waits, c.waits);
    }
}

TEST_F(WebDavTest, CancelledMidwayLeavesNothingBehind) {
    REQUIRE_BED(bed);
    std::string folder = bed->Fresh("dav", "cancel");
    CancelAfter(512 * 1024);
    pmdest::Result r = Send(Url("cancel"), 8 * 1024 * 1024);
    EXPECT_EQ(r.outcome, Outcome::Cancelled) << r.message;
    EXPECT_EQ(pmtest::ListDir(folder), "");
}

TEST_F(WebDavTest, FullDestinationSaysSo) {
    REQUIRE_BED(bed);
    if (!bed->full)
        GTEST_SKIP() << "no small file system for the server (needs root)";
    pmdest::Result r = Send(Url("full"), 600 * 1024);
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_NE(r.message.find("is full"), std::string::npos) << r.message;
    EXPECT_EQ(r.cause, pmdest::Cause::Full);
    EXPECT_EQ(pmtest::ListDir(bed->dir + "/dav/full"), "");
}

// ---- SFTP ----------------------------------------------------------------

class SftpTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        bed = Server("sftp");
        if (bed->skip.empty() && bed->failure.empty()) {
            // SSH trusts a server by its known host key and not by a CA file, and the login here
            // uses a key file in place of a password.
            options.knownHosts = bed->dir + "/known_hosts";
            Credentials("machine 127.0.0.1 keyfile " + bed->dir + "/client_key\n");
        }
    }
    // folder must be an absolute path, as it follows the port directly and its leading slash
    // separates the two. Unlike the WebDAV URL it names the real directory on disk.
    std::string Url(const std::string& folder) {
        return "sftp://" + bed->user + "@127.0.0.1:" + std::to_string(bed->port) + folder + "/";
    }
    Bed* bed = nullptr;
};

TEST_F(SftpTest, UploadThenRenameToTheFirstFreeName) {
    REQUIRE_BED(bed);
    std::string folder = bed->Fresh("files", "put");
    std::ofstream(folder + "/scan-1.pdf") << "earlier";
    pmdest::Result r = Send(Url(folder));
    ASSERT_EQ(r.outcome, Outcome::Sent) << r.message;
    EXPECT_EQ(r.name, "scan-2.pdf");
    EXPECT_TRUE(pmtest::ReadFile(folder + "/scan-2.pdf") == document);
    EXPECT_EQ(pmtest::ListDir(folder), "scan-1.pdf scan-2.pdf");
}

TEST_F(SftpTest, UnknownHostOrKeyIsRefusedAtOnce) {
    REQUIRE_BED(bed);
    std::string other = scratch.path + "/other_key";
    // A fresh key pair without passphrase, which the server has not been told about.
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + other + "'").c_str()), 0);
    std::string empty = scratch.path + "/empty_known_hosts";
    // The braces matter: with parentheses this would declare a stream variable called empty and
    // create no file.
    std::ofstream{empty};
    // Again one fault per case: the right key with no known host, then a known host with the wrong
    // key.
    const struct {
        const char* name;
        std::string key;
        std::string knownHosts;
        const char* says;
    } cases[] = {
        {"host", bed->dir + "/client_key", empty, "host key of 127.0.0.1"},
        {"key", other, bed->dir + "/known_hosts", "refused the user name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = bed->Fresh("files", c.name);
        Credentials("machine 127.0.0.1 keyfile " + c.key + "\n");
        options.knownHosts = c.knownHosts;
        pmdest::Result r = Send(Url(folder));
        EXPECT_EQ(r.outcome, Outcome::Failed);
        EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
        EXPECT_EQ(r.tries, 1);
        EXPECT_EQ(pmtest::ListDir(folder), "");
    }
}

TEST_F(SftpTest, FullOrCancelledLeavesNothingBehind) {
    REQUIRE_BED(bed);
    std::string folder = bed->Fresh("files", "cancel");
    CancelAfter(512 * 1024);
    pmdest::Result r = Send(Url(folder), 8 * 1024 * 1024);
    EXPECT_EQ(r.outcome, Outcome::Cancelled) << r.message;
    EXPECT_EQ(pmtest::ListDir(folder), "");

    // Stands after the cancel checks, so those run even where there is no small file system.
    if (!bed->full)
        GTEST_SKIP() << "no small file system for the server (needs root)";
    // The cancel flag is still true from the first half and would stop the next send as well.
    options.cancel = nullptr;
    options.progress = nullptr;
    r = Send(Url(bed->dir + "/files/full"), 600 * 1024);
    EXPECT_EQ(r.outcome, Outcome::Failed);
    // The SFTP protocol that OpenSSH speaks has no status of its own for a full disk, only a
    // general failure. So the message can say no more than that the disk may be full, where WebDAV
    // reports Cause::Full.
    EXPECT_NE(r.message.find("refused more of the file after"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("disk may be full"), std::string::npos) << r.message;
    EXPECT_EQ(pmtest::ListDir(bed->dir + "/files/full"), "");
}

} // namespace
