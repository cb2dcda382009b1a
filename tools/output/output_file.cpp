// Temporary-then-rename for files, straight through for everything else.
#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pmtool {

namespace {

// The temporary files open now, for RemoveTemporariesNow. A handler may run
// between any two statements: a slot's name is complete before it is marked
// used, and unmarked before it changes.
constexpr int kSlots = 4;
// Fixed arrays, because a signal handler must not allocate or touch a std::string.
char g_temporaries[kSlots][PATH_MAX];
volatile std::sig_atomic_t g_slotUsed[kSlots] = {};

// Returns the slot taken, or -1 when the name does not fit or all slots are in use; Forget accepts
// -1 and does nothing.
int Remember(const std::string& name) {
    if (name.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (!g_slotUsed[i]) {
            std::memcpy(g_temporaries[i], name.c_str(), name.size() + 1);
            g_slotUsed[i] = 1;
            return i;
        }
    }
    return -1;
}

void Forget(int slot) {
    if (slot >= 0)
        g_slotUsed[slot] = 0;
}

// "out/a.png" gives "out", "/a.png" gives "/", and "a.png" gives ".".
std::string DirectoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Errno(int code) {
    return std::strerror(code);
}

// The descriptor a name for one of this process's own streams stands for
// (/dev/stdout, /dev/fd/1, /proc/self/fd/1), else -1. Opening such a name
// anew would start at offset 0 and lose O_APPEND; renaming over its target
// would leave the stream's file untouched.
int OwnStream(const std::string& path) {
    if (path == "/dev/stdout")
        return STDOUT_FILENO;
    if (path == "/dev/stderr")
        return STDERR_FILENO;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::size_t n = std::strlen(prefix);
        // At most six characters may follow the prefix, so the number fits an int. "/dev/fd/3"
        // gives 3; "/dev/fd/3x" stops at the x and is not taken as a stream.
        if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 6)
            continue;
        char* end = nullptr;
        long fd = std::strtol(path.c_str() + n, &end, 10);
        if (*end == '\0' && fd >= 0)
            return int(fd);
    }
    return -1;
}

// Follows symbolic links from `path` to the name they end at, which need not
// exist. False (with the reason) on a loop or an unreadable link.
bool ResolveLinks(const std::string& path, std::string* target, std::string* error) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        // A name that cannot be examined also ends the walk: it may be a file still to be created,
        // and Open's own stat reports other errors.
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = current;
            return true;
        }
        // Some links, such as those in /proc, report size 0, hence the PATH_MAX fallback. readlink
        // adds no terminating zero, so its return value gives the length.
        std::vector<char> link(std::size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = readlink(current.c_str(), link.data(), link.size() - 1);
        if (n < 0) {
            *error = "cannot read the link " + current + ": " + Errno(errno);
            return false;
        }
        std::string next(link.data(), std::size_t(n));
        // A relative link counts from the directory that holds it: /a/out.png pointing to
        // new/p.png leads to /a/new/p.png.
        current = next[0] == '/' ? next : DirectoryOf(current) + "/" + next;
    }
    *error = "cannot write " + path + ": " + Errno(ELOOP);
    return false;
}

} // namespace

OutputFile::~OutputFile() {
    Discard();
}

// Uses only the static slots and unlink, which a signal handler may call. The slots stay marked,
// since the process is about to exit.
void OutputFile::RemoveTemporariesNow() {
    for (int i = 0; i < kSlots; ++i)
        if (g_slotUsed[i])
            unlink(g_temporaries[i]);
}

bool OutputFile::IsTerminal() const {
    if (!file_ || !temporary_.empty())
        return false;
    // With copyAtCommit_ the FILE is an unnamed temporary, so the question goes to the real
    // destination's descriptor.
    return isatty(copyAtCommit_ ? through_ : fileno(file_)) == 1;
}

bool OutputFile::Open(const std::string& path, bool needsSeek, std::string* error) {
    Discard();
    path_ = path;
    if (path.empty() || path.back() == '/') {
        *error = "\"" + path + "\" names a directory, not a file";
        return false;
    }
    int own = path == "-" ? STDOUT_FILENO : OwnStream(path);
    if (own >= 0) {
        int fd = fcntl(own, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
            *error = "cannot write to " + (path == "-" ? std::string("standard output") : path) +
                     ": " + Errno(errno);
            return false;
        }
        return OpenThrough(fd, needsSeek, error);
    }
    std::string target;
    if (!ResolveLinks(path, &target, error))
        return false;
    struct stat st;
    if (stat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *error = "cannot write " + path + ": " + Errno(errno);
            return false;
        }
        return OpenReplacing(target, nullptr, error);
    }
    if (S_ISREG(st.st_mode)) {
        // Renaming over a file needs only the directory's permission; the
        // shell's > and cp refuse a file the user may not write (root
        // may), and so does this.
        if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
            *error = "cannot write " + path + ": " + Errno(errno);
            return false;
        }
        return OpenReplacing(target, &st, error);
    }
    if (S_ISDIR(st.st_mode)) {
        *error = "\"" + path + "\" names a directory, not a file";
        return false;
    }
    int fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot write " + path + ": " + Errno(errno);
        return false;
    }
    return OpenThrough(fd, needsSeek, error);
}

// The temporary goes into the target's own directory because rename works only within one file
// system, where it replaces the name in one step.
bool OutputFile::OpenReplacing(const std::string& target, const struct stat* existing,
                               std::string* error) {
    // A short fixed name, so a target name of the longest length still
    // leaves room for it.
    std::string pattern = DirectoryOf(target) + "/.pmscan-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot create a file in " + DirectoryOf(path_) + ": " + Errno(errno);
        return false;
    }
    // mkstemp makes the file private: a new file gets the usual permissions,
    // a replaced one keeps its own (and its owner, where that is allowed).
    if (existing) {
        // The mask drops the file type and keeps the permission bits: 0100640 becomes 0640.
        fchmod(fd, existing->st_mode & 07777);
        if (existing->st_uid != geteuid() || existing->st_gid != getegid())
            (void)!fchown(fd, existing->st_uid, existing->st_gid);
    } else {
        // umask can only be read by setting it, so it is set to 0 and put back at once. With a
        // mask of 022 a new file gets 0644.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    file_ = fdopen(fd, "w+b");
    if (!file_) {
        *error = "cannot open the output file: " + Errno(errno);
        // temporary_ is not set yet, so Discard would not know this file; it has to be removed
        // here.
        close(fd);
        unlink(name.data());
        return false;
    }
    target_ = target;
    temporary_ = name.data();
    slot_ = Remember(temporary_);
    return true;
}

// Takes over `fd`, and closes it on failure too. With needsSeek the encoder writes to an unnamed
// temporary and `fd` waits in through_ until Commit.
bool OutputFile::OpenThrough(int fd, bool needsSeek, std::string* error) {
    through_ = fd;
    copyAtCommit_ = needsSeek;
    file_ = needsSeek ? std::tmpfile() : fdopen(fd, "wb");
    if (!file_) {
        *error = (needsSeek ? "cannot create a temporary file: " : "cannot open the output: ") +
                 Errno(errno);
        close(fd);
        through_ = -1;
        return false;
    }
    if (!needsSeek)
        through_ = -1; // the FILE owns it now
    return true;
}

bool OutputFile::Commit(std::string* error) {
    if (!file_) {
        *error = "no output file is open";
        return false;
    }
    // Only OpenReplacing sets temporary_, so its being empty tells the two routes apart.
    return temporary_.empty() ? CommitThrough(error) : CommitReplacing(error);
}

bool OutputFile::CommitThrough(std::string* error) {
    const std::string shown = path_ == "-" ? std::string("standard output") : path_;
    bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
    int saved = errno;
    if (ok && copyAtCommit_) {
        std::rewind(file_);
        char block[65536];
        std::size_t n;
        while (ok && (n = std::fread(block, 1, sizeof block, file_)) > 0) {
            // A pipe or device may take less than asked: if 4096 of 65536 bytes go, the next write
            // starts there with 61440 left. EINTR is retried, and a write of 0 bytes ends the loop
            // as a failure.
            for (std::size_t done = 0; ok && done < n;) {
                ssize_t w = write(through_, block + done, n - done);
                if (w < 0 && errno == EINTR)
                    continue;
                ok = w > 0;
                saved = errno;
                done += w > 0 ? std::size_t(w) : 0;
            }
        }
        ok = ok && !std::ferror(file_);
    }
    // fclose can report a late write error, but must not hide an earlier one, hence the test of
    // ok. It also deletes the unnamed temporary.
    if (std::fclose(file_) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    file_ = nullptr;
    if (through_ >= 0)
        close(through_);
    through_ = -1;
    copyAtCommit_ = false;
    if (!ok)
        *error = "cannot write to " + shown + ": " + Errno(saved);
    return ok;
}

bool OutputFile::CommitReplacing(std::string* error) {
    // fsync comes before the rename, so that after a crash the name does not stand for data that
    // never reached the disk.
    bool ok = std::fflush(file_) == 0 && !std::ferror(file_) && fsync(fileno(file_)) == 0;
    int saved = errno;
    if (std::fclose(file_) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    // Cleared before Discard may run, which would otherwise close the FILE a second time.
    file_ = nullptr;
    if (ok && std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        *error = "cannot create " + path_ + ": " + Errno(errno);
        Discard();
        return false;
    }
    // The rename was not tried, so a file already under the name is unchanged.
    if (!ok) {
        *error = "cannot write " + path_ + ": " + Errno(saved);
        Discard();
        return false;
    }
    // Forgotten only after the rename; a handler running in between just tries to unlink a name
    // that is gone.
    Forget(slot_);
    slot_ = -1;
    temporary_.clear();
    return true;
}

// Has no effect when nothing is open, so the destructor may call it after Commit. The slot is
// freed after the unlink, so a signal before that still finds the name.
void OutputFile::Discard() {
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
    if (through_ >= 0)
        close(through_);
    through_ = -1;
    copyAtCommit_ = false;
    if (!temporary_.empty())
        unlink(temporary_.c_str());
    Forget(slot_);
    slot_ = -1;
    temporary_.clear();
}

} // namespace pmtool
