// The transfers: a folder by hand (a temporary name and a rename that
// refuses an existing target need nothing more than the system calls), the
// network kinds through libcurl, and the tries around both.
#include "destination.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <thread>

namespace pmdest {
namespace {

// Counter values tried before giving up on finding a free name.
constexpr unsigned kMaxCounter = 9999;
// Waits before the second, third and fourth try.
constexpr int kBackoffSeconds[] = {1, 2, 4};
// The longest a clean-up after a failed try may take (not cancellable).
constexpr long kCleanupSeconds = 10;
// What a directory listing may hold before we stop reading it.
constexpr size_t kMaxListing = 4 * 1024 * 1024;

// What a try tells the loop in Send. Retry alone leads to another try; the other three values end
// the loop at once.
enum class Step { Done, Retry, Fail, Cancelled };

// The defaults describe a plain failure, so an error path that sets only the message already
// reports Fail with Cause::Other. The name is filled in only together with Step::Done. The cause
// comes last so that the three-value initialisers further down leave it at Other.
struct Attempt {
    Step step = Step::Fail;
    std::string message;
    std::string name;
    Cause cause = Cause::Other;
};

// Without a cancel flag the transfer simply cannot be cancelled. The flag is read through load(),
// so another thread may set it while a transfer runs.
bool Cancelled(const Options& o) {
    return o.cancel && o.cancel->load();
}

// Unguessable, so no one can put a link under it first; safe from any thread.
std::string TemporaryName() {
    // Used only when getrandom does not fill the value: two threads of one process that ask in the
    // same second share the process id and the time, and the serial is what makes their names
    // differ.
    static std::atomic<unsigned long long> serial{0};
    unsigned long long value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        value = (static_cast<unsigned long long>(getpid()) << 32) ^ ++serial ^
                static_cast<unsigned long long>(std::time(nullptr));
    // The name takes 8 + 16 + 5 = 29 characters and the closing zero, so it fits. The leading dot
    // hides the unfinished file from ordinary listings on Unix.
    char buf[48];
    std::snprintf(buf, sizeof buf, ".pmscan-%016llx.part", value);
    return buf;
}

// ---- folder -------------------------------------------------------------

struct Fd {
    // A negative value means nothing is open. The destructor closes the descriptor, so the many
    // early returns of SendToFolder need no clean-up of their own.
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

// Links the complete temporary file under its name; false with EEXIST when
// the name is taken.
bool LinkNoReplace(int dir, const std::string& from, const std::string& to) {
    // Both names are resolved against the open directory, so the result does not depend on the
    // folder's path still leading to the same place. On failure errno is left for the caller,
    // which tells a taken name (EEXIST) from a real error by it.
    if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL and ENOSYS say that the flag or the call is not supported here. Anything else, EEXIST
    // included, is a real answer and must reach the caller rather than the fallback.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a hard link refuses an existing name too.
    if (linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0)
        return false;
    // After the link the complete file has two names; dropping the temporary one leaves the same
    // state as the rename would have.
    unlinkat(dir, from.c_str(), 0);
    return true;
}

// Copies into a temporary file in the target folder itself, syncs it, then gives it the first free
// name. Working in the same folder keeps the last step a rename within one file system, so a
// reader sees the final name only with the whole content behind it. No path here yields
// Step::Retry, so Send tries a folder once.
Attempt SendToFolder(const Destination& dest, const std::string& path, const std::string& ext,
                     const Options& o) {
    Attempt a;
    Fd dir, in, out;
    dir.fd = open(dest.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) {
        a.message = "cannot open the folder " + dest.folder + ": " + std::strerror(errno);
        return a;
    }
    in.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) {
        a.message = "cannot read " + path + ": " + std::strerror(errno);
        return a;
    }
    std::string temporary = TemporaryName();
    // The new file is ours alone: no link of someone else's is followed.
    out.fd = openat(dir.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644);
    if (out.fd < 0) {
        a.message = "cannot write in the folder " + dest.folder + ": " + std::strerror(errno);
        return a;
    }
    // For failures after the temporary file exists: it removes that file and fills in the attempt.
    // errno is saved first because unlinkat may overwrite it. The cancel path sets its own step
    // afterwards, and Send drops the cause of a cancelled try.
    auto fail = [&](const std::string& why) {
        int cause = errno;
        unlinkat(dir.fd, temporary.c_str(), 0);
        a.message = why;
        a.cause = cause == ENOSPC || cause == EDQUOT ? Cause::Full : Cause::Other;
        return a;
    };
    char buf[64 * 1024];
    std::uint64_t sent = 0;
    for (;;) {
        // Checked before each block of at most 64 KiB. Once the end of the input has been read, a
        // cancel is no longer looked at and the file is synced and named.
        if (Cancelled(o)) {
            a = fail("cancelled; nothing was left in " + dest.folder);
            a.step = Step::Cancelled;
            return a;
        }
        ssize_t got = read(in.fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail("cannot read " + path + ": " + std::strerror(errno));
        if (got == 0)
            break;
        // write may take fewer bytes than offered. If 65536 were read and 40000 written, the next
        // round offers the 25536 left, starting at offset 40000. Only when the block is out does
        // the progress count move on.
        for (ssize_t off = 0; off < got;) {
            ssize_t put = write(out.fd, buf + off, static_cast<size_t>(got - off));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0) {
                bool full = errno == ENOSPC || errno == EDQUOT;
                return fail(full ? "the folder " + dest.folder + " is full"
                                 : "cannot write in the folder " + dest.folder + ": " +
                                       std::strerror(errno));
            }
            off += put;
        }
        sent += static_cast<std::uint64_t>(got);
        if (o.progress)
            o.progress(sent);
    }
    // The data reaches the disk before the name points at it.
    if (fsync(out.fd) != 0) {
        // Some file systems report a full disk or quota only when the data is flushed, so the same
        // two errors are looked for again here.
        bool full = errno == ENOSPC || errno == EDQUOT;
        return fail(full ? "the folder " + dest.folder + " is full"
                         : "cannot write in the folder " + dest.folder + ": " +
                               std::strerror(errno));
    }
    // The name is claimed by trying it rather than by checking first, so a file that another
    // program creates in between counts as taken and the next number follows. With the names for 1
    // and 2 taken, the file gets the name for 3.
    for (unsigned n = 1; n <= kMaxCounter; ++n) {
        std::string name = FileName(o.pattern, o.when, n, o.scanner, ext);
        if (LinkNoReplace(dir.fd, temporary, name)) {
            a.step = Step::Done;
            a.name = name;
            a.message = "sent to " + dest.folder + (dest.folder.back() == '/' ? "" : "/") + name;
            return a;
        }
        if (errno != EEXIST)
            return fail("cannot name the file in " + dest.folder + ": " + std::strerror(errno));
    }
    return fail("no free file name in " + dest.folder);
}

// ---- libcurl ------------------------------------------------------------

struct CurlFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, CurlFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

// curl_slist_append returns the head of the list, which for a list that already has entries is the
// pointer already held. The owner must therefore let go before reset; otherwise reset would free
// the list that was just extended. On a null return the old list is still owned and still valid.
void Append(List& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown) {
        (void)list.release();
        list.reset(grown);
    }
}

// What OnProgress is handed by libcurl. Session keeps a single one and Handle resets it, so the
// count belongs to the handle made last.
struct Progress {
    const Options* options;
    bool watchCancel;
    std::uint64_t uploaded; // bytes sent so far by the request
};

// A result other than 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, the same
// code Perform uses for a cancel. Requests that upload nothing, such as listings, never reach the
// caller's progress function because ulnow stays 0.
int OnProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* p = static_cast<Progress*>(data);
    p->uploaded = static_cast<std::uint64_t>(ulnow);
    if (p->options->progress && ulnow > 0)
        p->options->progress(static_cast<std::uint64_t>(ulnow));
    return p->watchCancel && Cancelled(*p->options) ? 1 : 0;
}

// Collects a response body in the string given as user data. Returning less than was offered makes
// libcurl fail the transfer, so a listing over the limit ends as an error and is never used in
// part.
size_t KeepText(char* data, size_t size, size_t count, void* user) {
    auto* text = static_cast<std::string*>(user);
    size_t n = size * count;
    if (text->size() + n > kMaxListing)
        return 0;
    text->append(data, n);
    return n;
}

// Claims to have taken everything. Without a write function libcurl would print response bodies to
// standard output.
size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Runs one request. Through a multi handle that is asked at least every
// 100 ms, so a cancel is seen in every phase (libcurl calls the progress
// function in few of them: not while a TLS handshake waits, for one).
CURLcode Perform(CURL* easy, const Options& o, bool watchCancel) {
    CURLM* multi = curl_multi_init();
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi, easy);
    CURLcode result = CURLE_OK;
    // Starts at 1 so that the first curl_multi_perform decides; it is set to 0 once the single
    // handle has finished, well or not.
    int running = 1;
    for (;;) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int queued = 0;
            // The outcome of the transfer itself comes only through this message; the return value
            // of curl_multi_perform speaks of the multi handle alone.
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
                if (msg->msg == CURLMSG_DONE)
                    result = msg->data.result;
            break;
        }
        if (watchCancel && Cancelled(o)) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Returns early when there is socket activity, so the 100 ms bound the delay of a cancel
        // and not the speed of the transfer.
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    // The easy handle belongs to the caller and outlives this call, so it is detached before the
    // multi handle goes. The caller can still ask it for the response code.
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    return result;
}

// Only a host key the known-hosts file holds for this host is accepted.
int OnHostKey(CURL*, const curl_khkey*, const curl_khkey*, curl_khmatch match, void*) {
    // A missing key and a changed key are refused alike, and nothing is added to the known-hosts
    // file. The first contact with a server therefore fails until its key has been put there by
    // other means.
    return match == CURLKHMATCH_OK ? CURLKHSTAT_FINE : CURLKHSTAT_REJECT;
}

// Holds what the requests of one Send share. The first three members are references, so a session
// must not outlive the objects it was made from. Error text and progress are shared by all its
// handles: only one request may run at a time, and its results must be read before the next call
// of Handle.
struct Session {
    const Destination& dest;
    const Credentials& creds;
    const Options& options;
    std::string knownHosts;
    // libcurl writes its detailed text here during a transfer. Handle empties it, so Failure has
    // to run before a clean-up request is made; WebDav and Sftp keep that order.
    char error[CURL_ERROR_SIZE] = {};
    Progress progress{nullptr, true, 0};

    // A handle with what every request shares: verification, limits, the
    // credentials (as options, never in the URL), cancellation.
    Easy Handle(const std::string& url, bool watchCancel = true) {
        Easy h(curl_easy_init());
        if (!h)
            return h;
        CURL* c = h.get();
        error[0] = '\0';
        // Makes the progress count start from 0 for this handle. The upload methods read it after
        // a failure to judge whether bytes went out, which only works before another handle is
        // made.
        progress = {&options, watchCancel, 0};
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals, for instance for name lookup timeouts, which would be
        // a hazard in a program with several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        // Plain http is absent, so a URL of that kind fails before any credentials are sent.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,smtp,smtps,sftp");
        // A redirect is not followed, which keeps the credentials and the document with the
        // configured host. A 301 is then simply not a 2xx answer, and Failure reports it without
        // another try.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.caFile.empty())
            curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
        // The two low-speed options end a transfer that stays below the rate for the given time.
        // That arrives as CURLE_OPERATION_TIMEDOUT, which Failure marks for another try; a long
        // upload that keeps moving has no overall limit.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedBytesPerSecond);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.lowSpeedSeconds);
        // libcurl leaves the progress function uncalled unless this is switched off.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
        // A user name in the destination wins over the login from the credentials file. libcurl
        // copies string options, so this local may go when the method returns.
        std::string user = !dest.user.empty() ? dest.user : creds.login;
        if (!user.empty())
            curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
        if (!creds.password.empty())
            curl_easy_setopt(c, CURLOPT_PASSWORD, creds.password.c_str());
        if (dest.kind == Kind::Sftp) {
            curl_easy_setopt(c, CURLOPT_SSH_AUTH_TYPES,
                             static_cast<long>(CURLSSH_AUTH_PUBLICKEY | CURLSSH_AUTH_PASSWORD));
            curl_easy_setopt(c, CURLOPT_SSH_KNOWNHOSTS, knownHosts.c_str());
            curl_easy_setopt(c, CURLOPT_SSH_KEYFUNCTION, OnHostKey);
            if (!creds.keyFile.empty())
                curl_easy_setopt(c, CURLOPT_SSH_PRIVATE_KEYFILE, creds.keyFile.c_str());
        }
        // A URL with smtp: starts in clear, so TLS is demanded here and the request fails with
        // CURLE_USE_SSL_FAILED if the server does not offer it. smtps: does not match the five
        // characters compared, as its fifth is an s, and uses TLS from the start.
        if (dest.kind == Kind::Mail && dest.url.rfind("smtp:", 0) == 0)
            curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        return h;
    }

    // The last status the server gave: an HTTP status or an SMTP reply code. It is 0 when no
    // answer arrived.
    long Code(CURL* c) {
        long code = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // Words for a failed request and whether another try may help.
    Attempt Failure(CURLcode rc, long code, const std::string& what) {
        Attempt a;
        // The error buffer is often more exact than the general words for the code, but it may be
        // empty. The copy also survives the next Handle, which clears the buffer.
        std::string detail = error[0] ? error : curl_easy_strerror(rc);
        std::string where = dest.host.empty() ? dest.base : dest.host;
        switch (rc) {
        case CURLE_ABORTED_BY_CALLBACK:
            a.step = Step::Cancelled;
            a.message = "cancelled";
            return a;
        case CURLE_LOGIN_DENIED:
        case CURLE_AUTH_ERROR:
            a.cause = Cause::Login;
            a.message =
                where + " refused the user name or password (from the credentials file " +
                (options.credentialsFile.empty() ? "(none given)" : options.credentialsFile) + ")";
            return a;
        case CURLE_PEER_FAILED_VERIFICATION:
            a.cause = Cause::Verification;
            if (dest.kind == Kind::Sftp) { // libcurl's code for a rejected host key too
                a.message = "the host key of " + where + " is not in " + knownHosts;
                return a;
            }
            [[fallthrough]];
        case CURLE_SSL_CACERT_BADFILE:
            a.cause = Cause::Verification;
            a.message = "the certificate of " + where + " was not verified (" + detail +
                        "); a CA file may be given";
            return a;
        case CURLE_SSH:
            // CURLE_SSH covers many SSH troubles, so the text is searched to tell a host key
            // problem from the rest.
            if (std::strstr(error, "host key") || std::strstr(error, "known")) {
                a.cause = Cause::Verification;
                a.message =
                    "the host key of " + where + " is not in " + knownHosts + " (" + detail + ")";
            } else {
                a.message = what + " failed: " + detail;
            }
            return a;
        case CURLE_USE_SSL_FAILED:
            a.cause = Cause::Verification;
            a.message = where + " offers no STARTTLS: the mail would travel in clear";
            return a;
        case CURLE_REMOTE_DISK_FULL:
            a.cause = Cause::Full;
            a.message = "the destination " + where + " is full";
            return a;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
            a.step = Step::Retry;
            a.cause = Cause::Unreachable;
            a.message = "cannot reach " + where + ": " + detail;
            // A mail refusal can arrive under one of these network codes, so the reply code
            // decides. With 550 another try would get the same answer and the step becomes Fail;
            // with 451, or 0 for no reply, it stays Retry.
            if (dest.kind == Kind::Mail && code >= 500) { // the server said no for good
                a.step = Step::Fail;
                a.message = where + " refused the mail: " + detail;
            }
            return a;
        case CURLE_OK:
            break;
        default:
            a.message = what + " failed: " + detail;
            return a;
        }
        // An HTTP status.
        if (code == 401 || code == 403) {
            a.cause = Cause::Login;
            a.message =
                where + " refused the user name or password (from the credentials file " +
                (options.credentialsFile.empty() ? "(none given)" : options.credentialsFile) + ")";
        } else if (code == 507) {
            a.cause = Cause::Full;
            a.message = "the destination " + where + " is full";
        } else if (code >= 500) {
            a.step = Step::Retry;
            a.message = what + ": " + where + " answered " + std::to_string(code);
        } else {
            a.message = what + ": " + where + " answered " + std::to_string(code);
        }
        return a;
    }

    static bool HttpOk(long code) { return code >= 200 && code < 300; }

    // Makes a file name fit for one URL segment: "a b.pdf" becomes "a%20b.pdf", and a slash is
    // encoded too. If libcurl returns null the name is used as it is, and curl_free accepts null.
    std::string Escaped(const std::string& name) {
        char* e = curl_easy_escape(nullptr, name.c_str(), static_cast<int>(name.size()));
        std::string out = e ? e : name;
        curl_free(e);
        return out;
    }

    // Removes a temporary left by a failed or cancelled try; best effort,
    // and not itself cancellable.
    void RemoveWebDav(const std::string& temporary) {
        Easy h = Handle(dest.base + Escaped(temporary), false);
        if (!h)
            return;
        curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, kCleanupSeconds);
        curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, "DELETE");
        // Tells libcurl to expect no body; the method sent is still DELETE because of the custom
        // request.
        curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
        Perform(h.get(), options, false);
    }

    // Uploads under a temporary name and then moves the file to the first free one, so the final
    // name appears only after a complete upload. Each try uses a new temporary name, so a leftover
    // from an earlier one cannot block it.
    Attempt WebDav(const std::string& path, const std::string& ext) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (!file)
            return {Step::Fail, "cannot read " + path + ": " + std::strerror(errno), {}};
        struct stat st {};
        fstat(fileno(file), &st);
        std::string temporary = TemporaryName();
        Easy put = Handle(dest.base + Escaped(temporary));
        if (!put) {
            std::fclose(file);
            return {Step::Fail, "cannot start a transfer", {}};
        }
        List headers;
        // Never replaces anything that is there, even a temporary of another.
        Append(headers, "If-None-Match: *");
        curl_easy_setopt(put.get(), CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(put.get(), CURLOPT_READDATA, file);
        // With the size known, libcurl can announce the length instead of sending the body in
        // chunks. The size is taken from the open file, the same one that is then read.
        curl_easy_setopt(put.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
        curl_easy_setopt(put.get(), CURLOPT_HTTPHEADER, headers.get());
        CURLcode rc = Perform(put.get(), options, true);
        long code = Code(put.get());
        std::fclose(file);
        if (rc != CURLE_OK || !HttpOk(code)) {
            Attempt a = Failure(rc, code, "the upload");
            // Only what reached the server can have left a temporary there.
            if (rc == CURLE_OK || progress.uploaded > 0)
                RemoveWebDav(temporary);
            return a;
        }
        for (unsigned n = 1; n <= kMaxCounter; ++n) {
            std::string name = FileName(options.pattern, options.when, n, options.scanner, ext);
            // The move itself is not cancelled: it is short, and an
            // interrupted one leaves the state unknown.
            Easy move = Handle(dest.base + Escaped(temporary), false);
            List moveHeaders;
            // Destination takes a full URL, and Overwrite: F makes the server answer 412 when the
            // target exists. With the name for 1 taken, the first MOVE gets 412 and the loop goes
            // on with 2; the uploaded data is not sent again.
            Append(moveHeaders, "Destination: " + dest.base + Escaped(name));
            Append(moveHeaders, "Overwrite: F");
            curl_easy_setopt(move.get(), CURLOPT_CUSTOMREQUEST, "MOVE");
            curl_easy_setopt(move.get(), CURLOPT_HTTPHEADER, moveHeaders.get());
            rc = Perform(move.get(), options, false);
            code = Code(move.get());
            if (rc == CURLE_OK && HttpOk(code))
                return {Step::Done, "sent to " + dest.base + Escaped(name), name};
            if (rc == CURLE_OK && code == 412) // the name is taken
                continue;
            Attempt a = Failure(rc, code, "naming the file");
            RemoveWebDav(temporary);
            return a;
        }
        RemoveWebDav(temporary);
        return {Step::Fail, "no free file name in " + dest.base, {}};
    }

    // The directory part of an SFTP URL, as the server's commands name it.
    std::string SftpDirectory() {
        std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
        char* p = nullptr;
        std::string dir = "/";
        if (curl_url_set(u.get(), CURLUPART_URL, dest.base.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_PATH, &p, CURLU_URLDECODE) == CURLUE_OK && p) {
            dir = p;
            curl_free(p);
        }
        // "/~/" is the home directory, which the server's commands take as
        // relative paths.
        if (dir.rfind("/~/", 0) == 0)
            dir = dir.substr(3);
        return dir;
    }

    // Runs SFTP commands alone on the directory (rename, rm).
    CURLcode SftpCommands(const std::vector<std::string>& commands) {
        Easy h = Handle(dest.base, false);
        if (!h)
            return CURLE_OUT_OF_MEMORY;
        List list;
        for (const std::string& c : commands)
            Append(list, c);
        // No transfer is wanted; without this libcurl would also list the directory after the
        // commands. A command the server refuses comes back as CURLE_QUOTE_ERROR.
        curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
        curl_easy_setopt(h.get(), CURLOPT_QUOTE, list.get());
        curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, kCleanupSeconds);
        return Perform(h.get(), options, false);
    }

    // Replaces the set with the names now in the directory. On an error the set keeps its old
    // content and the failure is filled in instead.
    bool SftpList(std::set<std::string>* names, Attempt* failure) {
        Easy h = Handle(dest.base);
        std::string text;
        curl_easy_setopt(h.get(), CURLOPT_DIRLISTONLY, 1L);
        curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, KeepText);
        curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &text);
        CURLcode rc = Perform(h.get(), options, true);
        if (rc != CURLE_OK) {
            *failure = Failure(rc, 0, "listing " + dest.base);
            return false;
        }
        names->clear();
        size_t pos = 0;
        // A last line without a newline still counts, and a carriage return is dropped.
        // "a.pdf\r\nb.pdf" gives a.pdf and b.pdf; the position then lies one past the end and the
        // loop stops.
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos)
                nl = text.size();
            std::string name = text.substr(pos, nl - pos);
            if (!name.empty() && name.back() == '\r')
                name.pop_back();
            names->insert(name);
            pos = nl + 1;
        }
        return true;
    }

    // The counter is kept by the caller and stays at the number of the name returned, so a later
    // call goes on from there instead of starting again at 1. An empty string means the numbers
    // have run out.
    std::string FreeName(const std::set<std::string>& taken, const std::string& ext, unsigned* n) {
        for (; *n <= kMaxCounter; ++*n) {
            std::string name = FileName(options.pattern, options.when, *n, options.scanner, ext);
            if (taken.count(name) == 0)
                return name;
        }
        return {};
    }

    // Lists the directory, picks a free name, uploads under a temporary one and renames it in the
    // same session. A refused rename is followed by a new listing and the next name, without
    // sending the data again.
    Attempt Sftp(const std::string& path, const std::string& ext) {
        std::set<std::string> taken;
        Attempt failure;
        // The listing also proves the login before any data goes.
        if (!SftpList(&taken, &failure))
            return failure;
        unsigned n = 1;
        std::string name = FreeName(taken, ext, &n);
        if (name.empty())
            return {Step::Fail, "no free file name in " + dest.base, {}};
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (!file)
            return {Step::Fail, "cannot read " + path + ": " + std::strerror(errno), {}};
        struct stat st {};
        fstat(fileno(file), &st);
        std::string dir = SftpDirectory();
        std::string temporary = TemporaryName();
        // The quotes keep a path with spaces together as one argument of the command.
        std::string temporaryPath = "\"" + dir + temporary + "\"";
        Easy put = Handle(dest.base + Escaped(temporary));
        List after;
        // OpenSSH's rename refuses an existing target (it links, then unlinks).
        Append(after, "rename " + temporaryPath + " \"" + dir + name + "\"");
        curl_easy_setopt(put.get(), CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(put.get(), CURLOPT_READDATA, file);
        curl_easy_setopt(put.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
        curl_easy_setopt(put.get(), CURLOPT_NEW_FILE_PERMS, 0644L);
        // These commands run only after the upload has succeeded, so CURLE_QUOTE_ERROR below means
        // that the data is complete on the server and just the rename was refused.
        curl_easy_setopt(put.get(), CURLOPT_POSTQUOTE, after.get());
        CURLcode rc = Perform(put.get(), options, true);
        std::fclose(file);
        if (rc == CURLE_OK)
            return {Step::Done, "sent to " + dest.base + Escaped(name), name};
        if (rc != CURLE_QUOTE_ERROR) {
            Attempt a = Failure(rc, 0, "the upload");
            // SFTP has no status of its own for a full disk: the server just
            // refuses a write.
            if (rc == CURLE_SSH && progress.uploaded > 0) {
                a.cause = Cause::Full;
                a.message = dest.host + " refused more of the file after " +
                            std::to_string(progress.uploaded) + " of " +
                            std::to_string(st.st_size) + " bytes (its disk may be full)";
            }
            // The listing reached the server: the clean-up is cheap, and the
            // temporary may exist before any byte of it was counted.
            SftpCommands({"rm " + temporaryPath});
            return a;
        }
        // The name was taken meanwhile: the next free one.
        for (int round = 0; round < 16; ++round) {
            // If the refused name is not in the new listing, it was not a clash that stopped the
            // rename, and other names would hardly fare better. The temporary is removed and the
            // try fails.
            if (!SftpList(&taken, &failure) || taken.count(name) == 0) {
                SftpCommands({"rm " + temporaryPath});
                return {Step::Fail, "cannot name the file in " + dest.base, {}};
            }
            name = FreeName(taken, ext, &n);
            if (name.empty())
                break;
            if (SftpCommands({"rename " + temporaryPath + " \"" + dir + name + "\""}) == CURLE_OK)
                return {Step::Done, "sent to " + dest.base + Escaped(name), name};
        }
        SftpCommands({"rm " + temporaryPath});
        return {Step::Fail, "no free file name in " + dest.base, {}};
    }

    Attempt Mail(const std::string& path, const std::string& mimeType, const std::string& ext) {
        Easy h = Handle(dest.base);
        if (!h)
            return {Step::Fail, "cannot start a transfer", {}};
        // An attachment has no neighbours to clash with, so the counter stays at 1.
        std::string name = FileName(options.pattern, options.when, 1, options.scanner, ext);
        std::unique_ptr<curl_mime, void (*)(curl_mime*)> mime(curl_mime_init(h.get()),
                                                              curl_mime_free);
        curl_mimepart* text = curl_mime_addpart(mime.get());
        curl_mime_data(text, "The scanned document is attached.\r\n", CURL_ZERO_TERMINATED);
        curl_mimepart* file = curl_mime_addpart(mime.get());
        // Fails at once when the file cannot be read, before any connection is made. The content
        // itself is read while the mail is sent.
        if (curl_mime_filedata(file, path.c_str()) != CURLE_OK)
            return {Step::Fail, "cannot read " + path, {}};
        // Must follow curl_mime_filedata, which sets the attachment's name from the local path;
        // this puts the generated name in its place.
        curl_mime_filename(file, name.c_str());
        curl_mime_type(file, mimeType.c_str());
        curl_mime_encoder(file, "base64");
        List headers, recipients;
        Append(headers, "From: <" + dest.mailFrom + ">");
        Append(headers, "To: " + dest.mailTo);
        Append(headers, "Subject: " + dest.subject);
        char date[64];
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::strftime(date, sizeof date, "Date: %a, %d %b %Y %H:%M:%S +0000", &tm);
        Append(headers, date);
        size_t pos = 0;
        // Each address needs its own entry in the envelope, apart from the To line. "a@x,b@y"
        // gives <a@x> and <b@y>; empty pieces, as from a trailing comma, are skipped.
        while (pos <= dest.mailTo.size()) {
            size_t comma = dest.mailTo.find(',', pos);
            if (comma == std::string::npos)
                comma = dest.mailTo.size();
            std::string to = dest.mailTo.substr(pos, comma - pos);
            if (!to.empty())
                Append(recipients, "<" + to + ">");
            pos = comma + 1;
        }
        std::string from = "<" + dest.mailFrom + ">";
        curl_easy_setopt(h.get(), CURLOPT_MAIL_FROM, from.c_str());
        curl_easy_setopt(h.get(), CURLOPT_MAIL_RCPT, recipients.get());
        curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h.get(), CURLOPT_MIMEPOST, mime.get());
        CURLcode rc = Perform(h.get(), options, true);
        if (rc == CURLE_OK)
            return {Step::Done, "mailed to " + dest.mailTo + " as " + name, name};
        return Failure(rc, Code(h.get()), "the mail");
    }
};

// Without HOME the result is "/.ssh/known_hosts". Used only when the options name no file.
std::string DefaultKnownHosts() {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.ssh/known_hosts";
}

// Waits in steps of 50 ms so that a cancel ends the wait early. The steady clock keeps the length
// right when the system time is changed. False means cancelled, which a replacement given in
// options.sleep must return too.
bool RealSleep(int seconds, const Options& o) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (Cancelled(o))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !Cancelled(o);
}

} // namespace

// There is no default branch, so compilers can warn when a new cause is added without words.
// Other, and a value outside the list, reach the general text at the end.
const char* CauseWords(Cause cause) {
    switch (cause) {
    case Cause::None:
        return "";
    case Cause::Unreachable:
        return "the destination could not be reached";
    case Cause::Login:
        return "the destination refused the login";
    case Cause::Verification:
        return "the destination's certificate or host key was not verified";
    case Cause::Full:
        return "the destination is full";
    case Cause::Other:
        break;
    }
    return "the transfer failed";
}

// Runs one transfer with up to four tries and reports the last. Credentials are read once before
// the loop, so a later try uses the same ones, and a folder needs none. Only Step::Retry lets the
// loop go round.
Result Send(const Destination& dest, const std::string& path, const std::string& mimeType,
            const std::string& ext, const Options& options) {
    // A function static is set up once, even with several threads calling, so libcurl is
    // initialised a single time and later calls see the same result.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    Result result;
    Credentials creds;
    if (dest.kind != Kind::Folder && !options.credentialsFile.empty()) {
        bool found = false;
        std::string why;
        if (!ReadCredentials(options.credentialsFile, dest.host, &creds, &found, &why)) {
            result.cause = Cause::Other;
            result.message = why;
            return result;
        }
    }
    if (!initialised) {
        result.cause = Cause::Other;
        result.message = "libcurl did not start";
        return result;
    }
    Session session{dest, creds, options,
                    options.knownHosts.empty() ? DefaultKnownHosts() : options.knownHosts};
    // Three waits make four tries. The wait before try t is entry t - 1: none for t = 0, then 1, 2
    // and 4 seconds, 7 in all.
    const int maxTries = 1 + static_cast<int>(std::size(kBackoffSeconds));
    for (int t = 0; t < maxTries; ++t) {
        if (t > 0) {
            int wait = kBackoffSeconds[t - 1];
            bool waited = options.sleep ? options.sleep(wait) : RealSleep(wait, options);
            if (!waited) {
                result.outcome = Outcome::Cancelled;
                result.message = "cancelled";
                return result;
            }
        }
        if (Cancelled(options)) {
            result.outcome = Outcome::Cancelled;
            result.message = "cancelled";
            return result;
        }
        // Counted when a try begins, so a cancel during the wait leaves the number of tries really
        // made.
        ++result.tries;
        Attempt a;
        switch (dest.kind) {
        case Kind::Folder:
            a = SendToFolder(dest, path, ext, options);
            break;
        case Kind::WebDav:
            a = session.WebDav(path, ext);
            break;
        case Kind::Sftp:
            a = session.Sftp(path, ext);
            break;
        case Kind::Mail:
            a = session.Mail(path, mimeType, ext);
            break;
        }
        result.message = a.message;
        result.name = a.name;
        // A try that was sent or cancelled has no cause, although Attempt starts with Other.
        result.cause = a.step == Step::Done || a.step == Step::Cancelled ? Cause::None : a.cause;
        switch (a.step) {
        case Step::Done:
            result.outcome = Outcome::Sent;
            return result;
        case Step::Cancelled:
            result.outcome = Outcome::Cancelled;
            return result;
        case Step::Fail:
            return result;
        case Step::Retry:
            break;
        }
    }
    // Reached only when every try asked for another, so the message, cause and name are those of
    // the last one.
    result.message += " (" + std::to_string(maxTries) + " tries)";
    return result;
}

} // namespace pmdest
