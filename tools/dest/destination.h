// Where a finished document goes besides (or instead of) a local file: a
// folder, a mailbox, a WebDAV collection or an SFTP directory, each named by
// a URL. Shared by the tool and the server.
//
// The guarantees every kind keeps:
// - nothing on the destination ever holds a partial document under its final
//   name (a temporary name, then a rename that refuses an existing target;
//   mail is only accepted by the server once the whole message has arrived);
// - an existing file is never overwritten: the next counter value is taken;
// - credentials never travel in a URL, an argument or a message: they come
//   from a netrc-form file only its owner can read;
// - TLS and SSH host keys are verified;
// - a failed try is repeated at most three times, after 1, 2 and 4 s, through
//   an injectable sleep, and a transfer can be cancelled at any point.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace pmdest {

enum class Kind { Folder, Mail, WebDav, Sftp };

// A parsed destination URL. Mail: smtp://HOST[:PORT]/?to=ADDR&from=ADDR
// [&subject=TEXT] (STARTTLS required) or smtps://...; WebDAV: https://...
// ending in the collection; SFTP: sftp://[USER@]HOST[:PORT]/DIR/; a folder:
// file:///DIR/.
struct Destination {
    Kind kind = Kind::Folder;
    std::string url;      // as given (holds no secret: refused otherwise)
    std::string base;     // the collection or directory URL, ending in '/' (not for mail)
    std::string host;     // credentials are looked up under this name
    std::string user;     // from the URL (SFTP), else empty
    std::string folder;   // a folder destination's directory
    std::string mailTo;   // mail: the recipients, comma-separated
    std::string mailFrom; // mail: the sender
    std::string subject;  // mail: the subject
};

// Parses `text`; false with the reason in `why`. A URL that carries a
// password is refused, with where the password belongs instead.
bool ParseDestination(const std::string& text, Destination* out, std::string* why);

// One entry of the credentials file.
struct Credentials {
    std::string login;
    std::string password;
    std::string keyFile; // SFTP: the private key ("keyfile PATH" in the entry)
};

// Reads the entry for `host` (or the default entry) from the netrc-form
// file `path`: "machine HOST login USER password SECRET [keyfile PATH]".
// A file that anyone but its owner (the caller) may read or write, or that
// is not a regular file, is refused. A missing file or entry is not an
// error: `found` says whether there was one.
bool ReadCredentials(const std::string& path, const std::string& host, Credentials* out,
                     bool* found, std::string* why);

// The named destinations of a service, from a file of the administrator's
// that also holds their credentials (so it too must be readable by its
// owner alone):
//   destination NAME URL      NAME: letters, digits, '-', '_', '.'; 1 to 32
//   cafile PATH               extra CA certificates for TLS
//   knownhosts PATH           SFTP host keys
//   name PATTERN              file names on the destinations (see FileName)
//   machine HOST login USER password SECRET [keyfile PATH]
struct NamedDestination {
    std::string name;
    Destination destination;
};
struct DestinationsFile {
    std::string path;
    std::vector<NamedDestination> destinations; // in the file's order
    std::string caFile, knownHosts, pattern;
    const Destination* Find(const std::string& name) const;
};
bool ReadDestinationsFile(const std::string& path, DestinationsFile* out, std::string* why);

// The file name of the document on the destination: `pattern` with {date}
// (YYYYMMDD), {time} (HHMMSS), {n} (the counter, from 1), {scanner} (the
// scanner's id) and {ext} replaced. A value that would make a path ('/', a
// leading '.') is made harmless; a pattern without {n} gets "-N" before
// the extension from the second counter value on.
std::string FileName(const std::string& pattern, const std::tm& when, unsigned counter,
                     const std::string& scanner, const std::string& ext);

struct Options {
    std::string credentialsFile; // netrc form; empty: no credentials
    std::string caFile;          // extra CA certificates for TLS; empty: the system's
    std::string knownHosts;      // SFTP host keys (OpenSSH form); empty: ~/.ssh/known_hosts
    std::string pattern = "scan-{date}-{time}-{n}.{ext}";
    std::string scanner; // {scanner} in the pattern
    std::tm when{};      // {date} and {time}
    long connectTimeoutSeconds = 20;
    long lowSpeedBytesPerSecond = 1; // below this for lowSpeedSeconds, the try fails
    long lowSpeedSeconds = 30;
    // Waits `seconds` before another try; false when cancelled meanwhile.
    // Empty: a real sleep that watches `cancel`.
    std::function<bool(int seconds)> sleep;
    const std::atomic<bool>* cancel = nullptr; // set from anywhere to stop the transfer
    // Called with the bytes sent so far (tests cancel from here).
    std::function<void(std::uint64_t sent)> progress;
};

enum class Outcome { Sent, Failed, Cancelled };

// What kind of failure, for someone who may not see the destination's
// address or paths (the server's page).
enum class Cause { None, Unreachable, Login, Verification, Full, Other };
const char* CauseWords(Cause cause);

struct Result {
    Outcome outcome = Outcome::Failed;
    Cause cause = Cause::None;
    std::string name;    // the file name used on the destination (not for mail)
    std::string message; // one line: where it went, or why not
    int tries = 0;
};

// Sends the finished file `path` (of MIME type `mimeType`, extension `ext`)
// to `dest`.
Result Send(const Destination& dest, const std::string& path, const std::string& mimeType,
            const std::string& ext, const Options& options);

} // namespace pmdest
