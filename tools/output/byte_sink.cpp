// The three byte sinks.
#include "byte_sink.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pmtool {

bool FileSink::Write(const void* data, std::size_t size) {
    if (size == 0 || std::fwrite(data, 1, size, file_) == size)
        return true;
    error_ = std::string("cannot write the image: ") + std::strerror(errno);
    return false;
}

bool FileSink::Flush() {
    // ferror also catches an earlier failed write, whose mark stays on the stream even when this
    // flush succeeds.
    if (std::fflush(file_) == 0 && !std::ferror(file_))
        return true;
    error_ = std::string("cannot write the image: ") + std::strerror(errno);
    return false;
}

bool FileSink::TruncateTo(uint64_t size) {
    if (!SeekableFile())
        return false;
    // The bytes a full disk refused are still in stdio's buffer: drop them
    // (glibc's __fpurge; no standard call does), then the file's tail.
    __fpurge(file_);
    // The error mark of the failed write would otherwise make each later Flush fail.
    std::clearerr(file_);
    // ftruncate leaves the file position where it was; without the seek the next write would start
    // beyond the new end and leave a gap of zeros.
    if (ftruncate(fileno(file_), off_t(size)) != 0 || fseeko(file_, off_t(size), SEEK_SET) != 0) {
        error_ = std::string("cannot write the image: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::FILE* FileSink::SeekableFile() {
    struct stat st;
    // Pipes, sockets and terminals are turned away here, which also makes TruncateTo refuse them
    // before it drops anything.
    if (fstat(fileno(file_), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    return file_;
}

bool FdSink::Write(const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        // Interrupted by a signal before any byte was written: the same piece is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = std::string("cannot write the image: ") +
                     (n < 0 ? std::strerror(errno) : "nothing written");
            return false;
        }
        // A write may take only part: of 1000 bytes with 400 taken, the next pass offers the
        // remaining 600.
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

bool CallbackSink::Write(const void* data, std::size_t size) {
    // An empty piece counts as written without calling the function.
    if (size == 0 || function_(static_cast<const uint8_t*>(data), size))
        return true;
    error_ = "the receiver of the image stopped taking data";
    return false;
}

} // namespace pmtool
