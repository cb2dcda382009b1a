// A scanner that goes silent in the middle of a scan: pmscan-sim told to stall
// after a few image blocks, reached over a Unix socket. The library's
// acquisition fails with status 2 and the transfer error after one read that
// waits out the timeout (the server counts that wait instead of sleeping),
// and the tool exits with its transfer-failed status.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pmscan/pmscan.h"
#include "robust_support.h"
#include "socket_device.h"

extern char** environ;

namespace {

constexpr uint32_t kTimeoutMs = 250;

int32_t PMSCAN_CALL NoProgress(int32_t) {
    return 0;
}

pid_t Spawn(const std::vector<std::string>& args, int stdoutFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// pmscan-sim serving `config` on a Unix socket in a fresh directory.
class StallingScanner {
public:
    explicit StallingScanner(const std::string& config) {
        char dir[] = "/tmp/pmscan-stall-XXXXXX";
        if (!mkdtemp(dir))
            return;
        dir_ = dir;
        path_ = dir_ + "/sim.sock";
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ =
            Spawn({PMSCAN_SIM_PROGRAM, "--unix", path_, "--once", "--count-waits", config}, out[1]);
        close(out[1]);
        // It announces the address once it listens.
        std::string line;
        char ch;
        while (pid_ > 0 && read(out[0], &ch, 1) == 1 && ch != '\n')
            line += ch;
        close(out[0]);
        listening_ = line.rfind("listening on ", 0) == 0;
    }
    ~StallingScanner() {
        if (pid_ > 0) {
            int status = 0;
            kill(pid_, SIGTERM);
            waitpid(pid_, &status, 0);
        }
        unlink(path_.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    StallingScanner(const StallingScanner&) = delete;
    StallingScanner& operator=(const StallingScanner&) = delete;

    bool listening() const { return listening_; }
    std::string address() const { return "unix:" + path_; }

private:
    std::string dir_, path_;
    pid_t pid_ = -1;
    bool listening_ = false;
};

TEST(Timeout, SilentScannerFailsTheAcquisitionAndKeepsTheConnection) {
    robust::InstallHooks();
    robust::UseSettings("");
    StallingScanner scanner("flatbed,blocklines=2,stall=2");
    ASSERT_TRUE(scanner.listening());
    char error[256] = {};
    PMSocketDevice* socket = pmsock_connect(scanner.address().c_str(), error, sizeof error);
    ASSERT_NE(socket, nullptr) << error;
    pmsock_set_timeout(socket, kTimeoutMs);

    static DeviceContext context; // kept by the library until the next open
    robust::PrepareContext(&context, pmsock_device(socket));
    ASSERT_EQ(robust::Open(&context), 1);
    context.pixelType = PM_PIXEL_MONO256;
    context.resolutionX = context.resolutionY = 300;
    context.imageWidth = 40;
    context.imageHeight = 12;
    context.imageLeft = context.imageTop = 16;
    AcquireSetup setup{};
    PMInitAcquire(1, NoProgress, &setup);
    ASSERT_EQ(setup.status, 1);

    // One line per call: the first four lines come from the two blocks the
    // scanner sends; the call that needs the third block meets the silence.
    std::vector<uint8_t> line(size_t(setup.bytesPerLine));
    AcquireResult result{};
    int good = 0;
    for (int call = 0; call < setup.lineCount; ++call) {
        result = AcquireResult{};
        PMAcquireImage(line.data(), uint32_t(line.size()), &result);
        if (result.status != 1)
            break;
        ++good;
    }
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(PMGetScanError(), PM_ERROR_TRANSFER);
    EXPECT_EQ(good, 4) << "lines delivered before the silence";
    EXPECT_EQ(pmsock_connected(socket), 1) << "a read that timed out is an ordinary failure";
    PMCloseScanner();
    pmsock_close(socket);
}

#ifdef PMSCAN_TOOL_PROGRAM
TEST(Timeout, ToolExitsWithTheTransferFailedStatus) {
    StallingScanner scanner("flatbed,blocklines=2,stall=2");
    ASSERT_TRUE(scanner.listening());
    char dir[] = "/tmp/pmscan-stall-out-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string output = std::string(dir) + "/scan.png";
    const pid_t tool = Spawn({PMSCAN_TOOL_PROGRAM, "-d", scanner.address(), "--timeout",
                              std::to_string(kTimeoutMs), "scan", "--mode", "gray", "-r", "300",
                              "-x", "20", "-y", "10", "--no-progress", "-o", output},
                             -1);
    ASSERT_GT(tool, 0);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 6) << "6: transfer failed or timed out (pmscan --help)";
    unlink(output.c_str());
    rmdir(dir);
}
#endif

} // namespace
