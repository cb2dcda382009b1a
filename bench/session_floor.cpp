// The floor of an end-to-end scan: a client that does no work at all. It
// repeats a session recorded by `pmscan-sim --record` against a
// `pmscan-sim --replay` server, sending the recorded requests and throwing
// the answers away, and prints the seconds it took. A real client (the tool,
// scanimage) of the same session can only be slower.
//   pmscan_session_floor SOCKET RECORDING
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool Exact(bool reading, int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t done = reading ? ::read(fd, p, n) : ::write(fd, p, n);
        if (done <= 0)
            return false;
        p += done;
        n -= size_t(done);
    }
    return true;
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pmscan_session_floor SOCKET RECORDING\n");
        return 2;
    }
    FILE* recording = std::fopen(argv[2], "rb");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[1]);
    if (!recording || fd < 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("pmscan_session_floor");
        return 1;
    }
    std::vector<uint8_t> data;
    uint64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    uint8_t head[6];
    while (std::fread(head, 1, 5, recording) == 5) {
        const uint32_t n = Le32(head + 1);
        data.resize(6 + size_t(n));
        if (head[0] == 'W') {
            // The request frame is the record's head; then the bytes, then
            // the two-byte answer.
            if (std::fread(data.data(), 1, n, recording) != n || !Exact(false, fd, head, 5) ||
                !Exact(false, fd, data.data(), n) || !Exact(true, fd, data.data(), 2))
                return 1;
            continue;
        }
        uint8_t ok = 0;
        if (std::fread(&ok, 1, 1, recording) != 1 ||
            (ok && std::fseek(recording, long(n), SEEK_CUR)))
            return 1;
        if (!Exact(false, fd, head, 5) || !Exact(true, fd, data.data(), 6))
            return 1;
        const uint32_t got = Le32(data.data() + 2);
        if (got > n || !Exact(true, fd, data.data(), got))
            return 1;
        bytes += got;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f %llu\n", seconds, static_cast<unsigned long long>(bytes));
    ::close(fd);
    std::fclose(recording);
    return 0;
}
