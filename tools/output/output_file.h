// The destination of one image file, with the semantics users expect of a
// program that writes a file:
// - a new name or an existing regular file gets a temporary file beside it
//   that is renamed over the name once complete, so the name never holds a
//   half-written image; an existing file keeps its permissions and owner,
//   and a symbolic link keeps pointing where it did (its target is replaced);
//   a file the user may not write is refused, as the shell's > refuses it;
// - anything else (a device, a FIFO, /dev/stdout, "-" for standard output)
//   is written straight through, since renaming over it would replace it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

namespace pmtool {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // `needsSeek`: the format seeks back (TIFF); a destination written
    // straight through then gets an unnamed temporary file copied to it at
    // Commit.
    bool Open(const std::string& path, bool needsSeek, std::string* error);
    std::FILE* file() const { return file_; }
    // Completes the file: renames it under its name, or finishes writing
    // through. Discard drops it; the destructor discards.
    bool Commit(std::string* error);
    void Discard();
    const std::string& path() const { return path_; }
    // True when the destination written through is a terminal.
    bool IsTerminal() const;

    // Removes the temporary files of every open OutputFile. Async-signal-safe,
    // for a handler that exits at once.
    static void RemoveTemporariesNow();

private:
    bool OpenReplacing(const std::string& target, const struct stat* existing, std::string* error);
    bool OpenThrough(int fd, bool needsSeek, std::string* error);
    bool CommitThrough(std::string* error);
    bool CommitReplacing(std::string* error);

    std::string path_;      // as given
    std::string target_;    // the name renamed over: `path_` with links resolved
    std::string temporary_; // beside `target_`, while open
    std::FILE* file_ = nullptr;
    int through_ = -1; // destination written straight through
    bool copyAtCommit_ = false;
    int slot_ = -1; // of the temporary file in the signal-safe list
};

} // namespace pmtool
