// Where a writer's bytes go: a stdio file, a file descriptor, or a callback.
// Writers hand a sink whatever their encoder produced, as it is produced, so
// a page can go out while the scanner still sends it (the network server
// streams an HTTP body through a CallbackSink).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace pmtool {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Takes all `size` bytes or fails (and says why in error()).
    virtual bool Write(const void* data, std::size_t size) = 0;
    // Pushes out what the sink itself buffers; writers call it once an image
    // or the document is complete.
    virtual bool Flush() { return true; }
    // A seekable stdio file for the formats that go back over what they
    // wrote (TIFF patches offsets); null when the sink is a stream.
    virtual std::FILE* SeekableFile() { return nullptr; }
    // Drops everything after the first `size` bytes written, and what the
    // sink still buffers, so a multi-page file can go back to the end of its
    // last complete page after a failed write (a full disk). False when the
    // sink cannot (a stream).
    virtual bool TruncateTo(uint64_t) { return false; }
    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

// A stdio file the caller opened and closes after the writer is done.
class FileSink : public ByteSink {
public:
    explicit FileSink(std::FILE* file) : file_(file) {}
    bool Write(const void* data, std::size_t size) override;
    bool Flush() override;
    // The file when it is a regular file (tmpfile() included), else null.
    std::FILE* SeekableFile() override;
    bool TruncateTo(uint64_t size) override;

private:
    std::FILE* file_;
};

// A file descriptor (a socket, a pipe, a file); unbuffered, short writes and
// EINTR retried. The caller closes the descriptor.
class FdSink : public ByteSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    bool Write(const void* data, std::size_t size) override;

private:
    int fd_;
};

// A function that takes each piece; it returns false to stop the writer
// (e.g. when the HTTP client went away).
class CallbackSink : public ByteSink {
public:
    using Function = std::function<bool(const uint8_t* data, std::size_t size)>;
    explicit CallbackSink(Function function) : function_(std::move(function)) {}
    bool Write(const void* data, std::size_t size) override;

private:
    Function function_;
};

} // namespace pmtool
