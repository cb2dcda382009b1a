// Destination URLs, the credentials file, file names, the folder kind and
// the tries, without any server.
#include "dest_test_support.h"
#include "destination.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;
using pmdest::Destination;
using pmdest::Kind;
using pmdest::Outcome;

namespace {

struct UrlCase {
    const char* url;
    Kind kind;
    const char* base; // or the folder
    const char* host;
};

TEST(DestinationUrl, KindsAndTheirParts) {
    const UrlCase cases[] = {
        {"file:///srv/scans/", Kind::Folder, "/srv/scans/", ""},
        {"file:///srv/my%20scans", Kind::Folder, "/srv/my scans", ""},
        {"smtp://mail.example.org:587/?to=a@example.org&to=b@example.org&from=s@example.org",
         Kind::Mail, "smtp://mail.example.org:587/", "mail.example.org"},
        {"https://cloud.example.org/remote.php/dav/files/alice/Scans", Kind::WebDav,
         "https://cloud.example.org/remote.php/dav/files/alice/Scans/", "cloud.example.org"},
        {"sftp://alice@files.example.org:2222/srv/in/", Kind::Sftp,
         "sftp://files.example.org:2222/srv/in/", "files.example.org"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        Destination d;
        std::string why;
        ASSERT_TRUE(pmdest::ParseDestination(c.url, &d, &why)) << why;
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(c.kind == Kind::Folder ? d.folder : d.base, c.base);
        EXPECT_EQ(d.host, c.host);
    }
    Destination mail;
    std::string why;
    ASSERT_TRUE(pmdest::ParseDestination(
        "smtps://h/?to=a@x&to=b@x&from=s@x&subject=Invoice+from+the+scanner", &mail, &why));
    EXPECT_EQ(mail.mailTo, "a@x,b@x");
    EXPECT_EQ(mail.subject, "Invoice from the scanner");
    Destination sftp;
    ASSERT_TRUE(pmdest::ParseDestination("sftp://alice@h/in/", &sftp, &why));
    EXPECT_EQ(sftp.user, "alice");
}

TEST(DestinationUrl, RefusalsSayWhy) {
    const struct {
        const char* url;
        const char* reason;
    } cases[] = {
        {"https://alice:hunter2@cloud.example.org/dav/", "credentials file"},
        {"sftp://alice:hunter2@h/in/", "credentials file"},
        {"file:///srv/scans/../../etc/", "\"..\""},
        {"file:///srv/scans/%2e%2e/etc/", "\"..\""},
        {"https://h/dav/../other/", "\"..\""},
        {"http://cloud.example.org/dav/", "https://"},
        {"ftp://h/in/", "unknown kind"},
        {"smtp://h/?to=a@x", "from="},
        {"smtp://h/?to=a@x&from=s@x&subject=Hi%0d%0aBcc:%20all@x", "line break"},
        {"smtp://h/?to=a@x&from=s@x&cc=c@x", "unknown mail parameter"},
        {"https://h/dav/?x=1", "query"},
        {"not a url", "not a URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Destination d;
        std::string why;
        EXPECT_FALSE(pmdest::ParseDestination(c.url, &d, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(why.find("hunter2"), std::string::npos) << why;
    }
}

class CredentialsFile : public ::testing::Test {
protected:
    void Write(const std::string& text, mode_t mode) {
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
    }
    pmtest::TempDir dir;
    std::string path = dir.path + "/credentials";
};

TEST_F(CredentialsFile, EntryOfTheHostThenTheDefault) {
    Write("# scanner accounts\n"
          "machine mail.example.org login scan password s3cret\n"
          "machine files.example.org\n  login alice keyfile /home/alice/.ssh/scan\n"
          "default login anon password guest\n",
          0600);
    const struct {
        const char* host;
        const char* login;
        const char* password;
        const char* key;
    } cases[] = {
        {"mail.example.org", "scan", "s3cret", ""},
        {"files.example.org", "alice", "", "/home/alice/.ssh/scan"},
        {"other.example.org", "anon", "guest", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        pmdest::Credentials got;
        bool found = false;
        std::string why;
        ASSERT_TRUE(pmdest::ReadCredentials(path, c.host, &got, &found, &why)) << why;
        EXPECT_TRUE(found);
        EXPECT_EQ(got.login, c.login);
        EXPECT_EQ(got.password, c.password);
        EXPECT_EQ(got.keyFile, c.key);
    }
}

TEST_F(CredentialsFile, ReadableByOthersIsRefusedMissingIsNone) {
    for (mode_t mode : {0640, 0604, 0620}) {
        Write("machine h login u password p\n", mode);
        pmdest::Credentials got;
        bool found = true;
        std::string why;
        EXPECT_FALSE(pmdest::ReadCredentials(path, "h", &got, &found, &why)) << mode;
        EXPECT_NE(why.find("chmod 600"), std::string::npos) << why;
        EXPECT_TRUE(got.password.empty());
    }
    pmdest::Credentials got;
    bool found = true;
    std::string why;
    EXPECT_TRUE(pmdest::ReadCredentials(dir.path + "/none", "h", &got, &found, &why));
    EXPECT_FALSE(found);
}

TEST(FileName, FieldsCounterAndHostileValues) {
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 24;
    when.tm_hour = 9;
    when.tm_min = 5;
    when.tm_sec = 7;
    const struct {
        const char* pattern;
        unsigned n;
        const char* scanner;
        const char* expected;
    } cases[] = {
        {"scan-{date}-{time}-{n}.{ext}", 3, "fb", "scan-20261224-090507-3.pdf"},
        {"{scanner}_{date}.{ext}", 1, "flatbed", "flatbed_20261224.pdf"},
        {"{scanner}_{date}.{ext}", 2, "flatbed", "flatbed_20261224-2.pdf"},
        {"invoice", 2, "", "invoice-2"},
        {"{scanner}.{ext}", 1, "../../etc/passwd", "_.._.._etc_passwd.pdf"},
        {"{scanner}{n}", 1, "..", "_..1"},
        {"a\"b\nc.{ext}", 1, "", "a_b_c.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(pmdest::FileName(c.pattern, when, c.n, c.scanner, "pdf"), c.expected);
    }
}

class FolderDestination : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(folder);
        document = pmtest::WriteDocument(dir.path + "/doc.pdf", 300 * 1024);
        options.pattern = "scan-{n}.{ext}";
        options.sleep = [this](int s) {
            waits.push_back(s);
            return true;
        };
    }
    pmdest::Result Send() {
        Destination d;
        std::string why;
        EXPECT_TRUE(pmdest::ParseDestination("file://" + folder + "/", &d, &why)) << why;
        return pmdest::Send(d, dir.path + "/doc.pdf", "application/pdf", "pdf", options);
    }
    pmtest::TempDir dir;
    std::string folder = dir.path + "/out";
    std::string document;
    pmdest::Options options;
    std::vector<int> waits;
};

TEST_F(FolderDestination, NeverOverwritesNorFollowsALink) {
    std::ofstream(folder + "/scan-1.pdf") << "earlier";
    // A link under the next name points outside; it must stay untouched.
    std::string outside = dir.path + "/outside";
    std::ofstream(outside) << "keep";
    fs::create_symlink(outside, folder + "/scan-2.pdf");
    pmdest::Result r = Send();
    ASSERT_EQ(r.outcome, Outcome::Sent) << r.message;
    EXPECT_EQ(r.name, "scan-3.pdf");
    EXPECT_EQ(pmtest::ReadFile(folder + "/scan-3.pdf"), document);
    EXPECT_EQ(pmtest::ReadFile(folder + "/scan-1.pdf"), "earlier");
    EXPECT_EQ(pmtest::ReadFile(outside), "keep");
    EXPECT_EQ(pmtest::ListDir(folder), "scan-1.pdf scan-2.pdf scan-3.pdf");
}

TEST_F(FolderDestination, CancelledMidwayLeavesNothing) {
    std::atomic<bool> cancel{false};
    options.cancel = &cancel;
    options.progress = [&](std::uint64_t sent) {
        if (sent >= 64 * 1024)
            cancel = true;
    };
    pmdest::Result r = Send();
    EXPECT_EQ(r.outcome, Outcome::Cancelled) << r.message;
    EXPECT_EQ(pmtest::ListDir(folder), "");
    EXPECT_TRUE(waits.empty());
}

TEST_F(FolderDestination, MissingFolderFailsAtOnce) {
    fs::remove(folder);
    pmdest::Result r = Send();
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_NE(r.message.find("cannot open the folder " + folder), std::string::npos) << r.message;
    EXPECT_EQ(r.tries, 1);
}

// A full disk: a 64 KiB tmpfs in a mount namespace of a child process, so
// nothing is mounted where anyone else sees it.
TEST_F(FolderDestination, FullFolderSaysSoAndLeavesNothing) {
#ifdef PMSCAN_DEST_EMULATED
    GTEST_SKIP() << "a cross build under user-mode emulation: no mount namespaces";
#endif
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipefd[0]);
        std::string report;
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
            report = "skip";
        } else {
            pmdest::Result r = Send();
            report = std::to_string(static_cast<int>(r.outcome)) + "|" +
                     pmdest::CauseWords(r.cause) + "|" + r.message + "|" + pmtest::ListDir(folder);
        }
        (void)!write(pipefd[1], report.data(), report.size());
        _exit(0);
    }
    close(pipefd[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (report == "skip")
        GTEST_SKIP() << "no mount namespace here (needs root)";
    EXPECT_EQ(report, std::to_string(static_cast<int>(Outcome::Failed)) +
                          "|the destination is full|the folder " + folder + "/ is full|");
}

// Nobody listens on the port: every try fails to connect, three more follow
// after 1, 2 and 4 s, and a cancel during a wait stops at once.
TEST(Tries, BackOffThenGiveUpOrCancel) {
    pmtest::TempDir dir;
    pmtest::WriteDocument(dir.path + "/doc.pdf", 100);
    Destination d;
    std::string why;
    int port = pmtest::UnusedLoopbackPort();
    ASSERT_TRUE(
        pmdest::ParseDestination("https://127.0.0.1:" + std::to_string(port) + "/dav/", &d, &why));
    pmdest::Options options;
    options.connectTimeoutSeconds = 2;
    std::vector<int> waits;
    options.sleep = [&](int s) {
        waits.push_back(s);
        return true;
    };
    pmdest::Result r = pmdest::Send(d, dir.path + "/doc.pdf", "application/pdf", "pdf", options);
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_EQ(r.tries, 4);
    EXPECT_EQ(waits, (std::vector<int>{1, 2, 4}));
    EXPECT_NE(r.message.find("cannot reach 127.0.0.1"), std::string::npos) << r.message;
    EXPECT_EQ(r.cause, pmdest::Cause::Unreachable);

    waits.clear();
    options.sleep = [&](int s) {
        waits.push_back(s);
        return false; // cancelled while waiting
    };
    r = pmdest::Send(d, dir.path + "/doc.pdf", "application/pdf", "pdf", options);
    EXPECT_EQ(r.outcome, Outcome::Cancelled);
    EXPECT_EQ(r.tries, 1);
    EXPECT_EQ(waits, (std::vector<int>{1}));
}

TEST(Tries, UnsafeCredentialsFileStopsBeforeAnyConnection) {
    pmtest::TempDir dir;
    pmtest::WriteDocument(dir.path + "/doc.pdf", 100);
    std::string creds = dir.path + "/credentials";
    std::ofstream(creds) << "machine 127.0.0.1 login u password p\n";
    chmod(creds.c_str(), 0644);
    Destination d;
    std::string why;
    ASSERT_TRUE(pmdest::ParseDestination("https://127.0.0.1:1/dav/", &d, &why));
    pmdest::Options options;
    options.credentialsFile = creds;
    options.sleep = [](int) { return true; };
    pmdest::Result r = pmdest::Send(d, dir.path + "/doc.pdf", "application/pdf", "pdf", options);
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_EQ(r.tries, 0);
    EXPECT_NE(r.message.find("only its owner"), std::string::npos) << r.message;
}

} // namespace

namespace {

// The service's file: named destinations and, in the same file, their
// credentials, which the netrc reading steps over the destination lines to find.
TEST_F(CredentialsFile, DestinationsFileNamesKindsAndCredentials) {
    Write("# the office's destinations\n"
          "destination office file:///srv/scans/\n"
          "destination cloud https://cloud.example.org/remote.php/dav/files/scanner/Scans/\n"
          "cafile /etc/pmscan-server/ca.pem\n"
          "name {scanner}-{n}.{ext}\n"
          "machine cloud.example.org login scanner password s3cret\n",
          0600);
    pmdest::DestinationsFile file;
    std::string why;
    ASSERT_TRUE(pmdest::ReadDestinationsFile(path, &file, &why)) << why;
    ASSERT_EQ(file.destinations.size(), 2u);
    EXPECT_EQ(file.destinations[0].name, "office");
    EXPECT_EQ(file.destinations[1].destination.kind, Kind::WebDav);
    EXPECT_EQ(file.caFile, "/etc/pmscan-server/ca.pem");
    EXPECT_EQ(file.pattern, "{scanner}-{n}.{ext}");
    EXPECT_EQ(file.Find("nowhere"), nullptr);
    pmdest::Credentials c;
    bool found = false;
    ASSERT_TRUE(pmdest::ReadCredentials(path, "cloud.example.org", &c, &found, &why)) << why;
    EXPECT_EQ(c.password, "s3cret");

    const struct {
        const char* text;
        mode_t mode;
        const char* says;
    } bad[] = {
        {"destination office file:///srv/scans/\n", 0640, "chmod 600"},
        {"destination office https://u:s3cret@h/dav/\n", 0600, "credentials file"},
        {"destination <b>x</b> file:///srv/\n", 0600, "is not 1 to 32"},
        {"destination a file:///x/\ndestination a file:///y/\n", 0600, "named twice"},
        {"destination lonely\n", 0600, "lacks its value"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        Write(b.text, b.mode);
        EXPECT_FALSE(pmdest::ReadDestinationsFile(path, &file, &why));
        EXPECT_NE(why.find(b.says), std::string::npos) << why;
        EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
    }
}

} // namespace
