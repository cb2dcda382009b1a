// `pmscan scan --to`: the real program scanning the simulator and sending
// the document on; what stays local when a transfer fails or is interrupted.
#include "dest_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// status is the exit code, or 128 plus the signal number if a signal ended the tool.
struct ToolRun {
    int status = -1;
    std::string err;
};

// The tool with `args`, TMPDIR and HOME set to `home`; `started` sees its
// pid. Killed after a minute.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& home,
                const std::function<void(pid_t)>& started = {}) {
    // A file and not a pipe: nobody reads until the tool has ended, and a full pipe would block
    // it.
    std::string errPath = home + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        setenv("TMPDIR", (home + "/tmp").c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        // By the XDG convention this variable goes before HOME, so the settings of whoever runs
        // the tests would leak in.
        unsetenv("XDG_CONFIG_HOME");
        std::vector<char*> argv{const_cast<char*>(PMSCAN_TOOL_PATH)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(PMSCAN_TOOL_PATH, argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stream buffers copied
        // from the test process, which would otherwise run or be written twice.
        _exit(127);
    }
    // Runs in the parent before the wait begins, so time spent in the callback does not count
    // towards the minute.
    if (started)
        started(pid);
    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child, so no zombie remains and wstatus is valid below; the
            // status then becomes 128 + 9 = 137.
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "pmscan did not finish within a minute";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ToolRun run;
    // A tool that dies of SIGTERM (15) and one that catches it and exits with 143 look the same
    // here.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.err = pmtest::ReadFile(errPath);
    return run;
}

class ToolSend : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home.path + "/tmp");
        fs::create_directories(folder);
    }
    std::vector<std::string> Scan(std::vector<std::string> more) {
        std::vector<std::string> args = {"-d", "sim:flatbed", "scan", "-r", "75",
                                         "-x", "20",          "-y",   "20"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // The file a message says the document is kept in.
    static std::string Kept(const std::string& err) {
        // The path is taken up to the next white space. An empty result means that the message
        // named no kept file.
        std::smatch m;
        return std::regex_search(err, m, std::regex("kept in (\\S+)")) ? m[1].str() : "";
    }
    pmtest::TempDir home;
    // Built from home.path, so it must be declared after home: members are initialised in the
    // order of declaration.
    std::string folder = home.path + "/out";
};

TEST_F(ToolSend, OnlyOutputLeavesNoLocalCopyBesidesOutputKeepsIt) {
    ToolRun r =
        RunTool(Scan({"--to", "file://" + folder + "/", "--to-name", "doc-{n}.{ext}"}), home.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pmtest::ListDir(folder), "doc-1.pdf");
    EXPECT_EQ(pmtest::ReadFile(folder + "/doc-1.pdf").substr(0, 5), "%PDF-");
    // TMPDIR pointed here, so an empty listing shows that the working copy was removed after the
    // transfer.
    EXPECT_EQ(pmtest::ListDir(home.path + "/tmp"), "");

    std::string local = home.path + "/local.png";
    r = RunTool(Scan({"-o", local, "--to", "file://" + folder + "/", "--to-name", "doc-{n}.{ext}"}),
                home.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // The number starts at 1 again because doc-1.png is free; a name counts as taken only together
    // with its extension.
    EXPECT_EQ(pmtest::ListDir(folder), "doc-1.pdf doc-1.png");
    EXPECT_EQ(pmtest::ReadFile(folder + "/doc-1.png"), pmtest::ReadFile(local));
}

TEST_F(ToolSend, FailedTransferKeepsTheDocumentAndSaysWhere) {
    ToolRun r = RunTool(Scan({"--to", "file://" + home.path + "/missing/"}), home.path);
    // Differs from the status 1 of a request refused before scanning: here the scan was made and
    // only the transfer failed.
    EXPECT_EQ(r.status, 11) << r.err;
    EXPECT_NE(r.err.find("cannot open the folder " + home.path + "/missing/"), std::string::npos)
        << r.err;
    std::string kept = Kept(r.err);
    ASSERT_FALSE(kept.empty()) << r.err;
    EXPECT_EQ(pmtest::ReadFile(kept).substr(0, 5), "%PDF-");
    struct stat st {};
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    // The mask 077 picks the rights of group and others, and none may be set.
    EXPECT_EQ(st.st_mode & 077, 0u) << "the kept document is private";
}

// Mistakes cost no scan: refused before the scanner is touched.
TEST_F(ToolSend, BadDestinationOrCredentialsRefusedBeforeScanning) {
    std::string creds = home.path + "/credentials";
    std::ofstream(creds) << "machine h login u password p\n";
    // Readable by others on purpose; the second case expects the tool to ask for chmod 600.
    chmod(creds.c_str(), 0644);
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--to", "https://u:hunter2@h/dav/"}, "credentials file"},
        {{"--to", "https://h/dav/", "--credentials", creds}, "chmod 600"},
        {{"--to", "file:///srv/../etc/"}, "\"..\""},
        {{"--to", "file:///srv/", "--batch", "-o", "page.png"}, "one multi-page PDF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        ToolRun r = RunTool(Scan(c.args), home.path);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The password in the first case's URL must not be repeated in the error text.
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
        EXPECT_EQ(pmtest::ListDir(home.path + "/tmp"), "");
    }
}

// A server that takes the connection and never answers holds the transfer;
// the interrupt ends it, and the document stays.
TEST_F(ToolSend, InterruptWhileSendingKeepsTheDocument) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // Close-on-exec keeps the tool from inheriting the listening socket.
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        // The port was left 0 in bind, so the system chose a free one; it is read back here for
        // the URL.
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
        std::string url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/dav/";
        int held = -1;
        // An incoming connection proves that the scan is done and sending has begun, so the signal
        // is held back until then. If none comes within 30 s the signal goes out anyway, the tool
        // ends, and the check on held reports it.
        ToolRun r = RunTool(Scan({"--to", url}), home.path, [&](pid_t pid) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 30000) == 1)
                held = accept(listener, nullptr, nullptr);
            kill(pid, signal);
        });
        EXPECT_GE(held, 0) << "the tool never connected";
        // Closed only after the tool has ended; closing earlier would break the transfer by itself
        // and the interrupt would go untested.
        if (held >= 0)
            close(held);
        close(listener);
        EXPECT_EQ(r.status, 128 + signal) << r.err;
        EXPECT_NE(r.err.find("interrupted while sending to " + url), std::string::npos) << r.err;
        std::string kept = Kept(r.err);
        ASSERT_FALSE(kept.empty()) << r.err;
        EXPECT_EQ(pmtest::ReadFile(kept).substr(0, 5), "%PDF-");
    }
}

} // namespace
