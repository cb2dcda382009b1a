// Destination URLs, the credentials file and file names.
#include "destination.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace pmdest {
namespace {

// Bounds on what a caller or a file hands us.
constexpr size_t kMaxUrl = 4096;
// ReadPrivateFile applies this bound to the credentials file and the destinations file alike. Its
// error message spells out 64 KiB as text, so the two must be changed together.
constexpr off_t kMaxCredentialsFile = 64 * 1024;

// Lets unique_ptr release the parsed URL handle on each of the many early returns in
// ParseDestination.
struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings handed out by curl_url_get belong to the caller and must go back through curl_free, not
// delete or free.
struct CharFree {
    void operator()(char* p) const { curl_free(p); }
};

// Reads one component of a parsed URL. A component that is absent and one that curl cannot deliver
// both come back as an empty string, so callers test for empty and cannot tell the two apart.
std::string Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr)
        return {};
    // The returned std::string copies the text before this owner is destroyed, so the curl buffer
    // is freed after its last use.
    std::unique_ptr<char, CharFree> owned(raw);
    return raw;
}

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which PercentDecode uses
// as its validity test.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // The cast to unsigned char matters: tolower is undefined for a negative char, which bytes
    // above 0x7F are where char is signed.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again. Set plusIsSpace for
// query values; in a path a '+' stands for itself.
std::string PercentDecode(const std::string& text, bool plusIsSpace) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present and valid, otherwise the '%' is copied as it stands. For
        // "%2F" the digits give 2 * 16 + 15 = 47, which is '/'.
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else if (plusIsSpace && text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// curl normalises dot segments away, so ".." is looked for in the text as
// given: a destination that climbs out of the directory it names is refused
// rather than quietly resolved.
bool HasDotDotSegment(const std::string& text) {
    // Skips the scheme if there is one. The host then counts as the first segment, which does no
    // harm to the test for "..".
    size_t start = text.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = text.find_first_of("?#", start);
    std::string path = PercentDecode(text.substr(start, end - start), false);
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        // The whole segment has to equal "..", so names such as "..." or "a..b" pass.
        if (path.compare(pos, slash - pos, "..") == 0 && slash - pos == 2)
            return true;
        pos = slash + 1;
    }
    return false;
}

bool HasLineBreak(const std::string& s) {
    return s.find_first_of("\r\n") != std::string::npos;
}

// Mail parameters: to (repeatable, or comma-separated), from, subject.
bool ParseMailQuery(const std::string& query, Destination* out, std::string* why) {
    // Splits on '&' and '=' before decoding, so an encoded "%26" or "%3D" stays part of its value.
    // A literal '+' turns into a space, so an address with a plus sign has to be written with
    // "%2B".
    size_t pos = 0;
    while (pos < query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos)
            amp = query.size();
        std::string item = query.substr(pos, amp - pos);
        pos = amp + 1;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : PercentDecode(item.substr(eq + 1), true);
        // A line break would let the value add headers or SMTP commands.
        if (HasLineBreak(value)) {
            *why = "the mail parameter " + key + " holds a line break";
            return false;
        }
        if (key == "to") {
            // Repeated "to" parameters are joined: "to=a@x&to=b@x" gives "a@x,b@x". For "from" and
            // "subject" the last one wins.
            out->mailTo += (out->mailTo.empty() ? "" : ",") + value;
        } else if (key == "from") {
            out->mailFrom = value;
        } else if (key == "subject") {
            out->subject = value;
        } else {
            *why = "unknown mail parameter \"" + key + "\" (to, from and subject are known)";
            return false;
        }
    }
    // Checked after the loop because the parameters may come in any order. The subject is optional
    // and gets a default below.
    if (out->mailTo.empty() || out->mailFrom.empty()) {
        *why = "a mail destination needs ?to=ADDRESS&from=ADDRESS";
        return false;
    }
    if (out->subject.empty())
        out->subject = "Scanned document";
    return true;
}

} // namespace

// Checks run from general to specific: length, syntax, password, "..", then the rules of each
// scheme. The result is filled in along the way, so on false `out` may be partly set and must not
// be used.
bool ParseDestination(const std::string& text, Destination* out, std::string* why) {
    *out = Destination{};
    if (text.empty() || text.size() > kMaxUrl) {
        *why = "a destination URL of 1 to " + std::to_string(kMaxUrl) + " characters is needed";
        return false;
    }
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    // With flags 0 curl itself rejects a text without a scheme or with a scheme it does not know.
    // The "unknown kind" message at the end is therefore for schemes curl knows but this function
    // does not handle, such as ftp.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        *why = "\"" + text + "\" is not a URL";
        return false;
    }
    std::string scheme = Part(url.get(), CURLUPART_SCHEME);
    // This test has to stay ahead of the ones below, because their messages repeat the URL text.
    if (!Part(url.get(), CURLUPART_PASSWORD).empty()) {
        // Not even the URL is repeated: it holds the secret.
        *why = "the destination URL holds a password: URLs end up in process lists, logs and "
               "shell histories. Put it in the credentials file instead, one line in netrc "
               "form: machine HOST login USER password SECRET";
        return false;
    }
    if (HasDotDotSegment(text)) {
        *why = "the destination " + text + " has a \"..\" path segment";
        return false;
    }
    out->url = text;
    out->host = Part(url.get(), CURLUPART_HOST);
    // The user is decoded here since it is kept apart from the URL. The path and query parts stay
    // encoded: the path goes back into a URL, and ParseMailQuery decodes the query itself.
    out->user = Part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
    std::string path = Part(url.get(), CURLUPART_PATH);
    std::string query = Part(url.get(), CURLUPART_QUERY);
    std::string port = Part(url.get(), CURLUPART_PORT);
    std::string authority = out->host + (port.empty() ? "" : ":" + port);
    if (scheme == "file") {
        out->kind = Kind::Folder;
        out->folder = PercentDecode(path, false);
        if (out->folder.empty() || out->folder[0] != '/') {
            *why = "a folder destination needs an absolute directory: file:///DIR/";
            return false;
        }
        return true;
    }
    // The base has to end in '/' so that a file name can be appended to it directly.
    if (path.empty() || path.back() != '/')
        path += '/';
    if (scheme == "smtp" || scheme == "smtps") {
        out->kind = Kind::Mail;
        out->base = scheme + "://" + authority + "/";
        return ParseMailQuery(query, out, why);
    }
    if (!query.empty()) {
        *why = "the destination " + text + " has a query, which only mail destinations take";
        return false;
    }
    if (scheme == "https") {
        out->kind = Kind::WebDav;
        out->base = scheme + "://" + authority + path;
        return true;
    }
    if (scheme == "http") {
        *why = "WebDAV goes over https://: over http:// the password would travel in clear";
        return false;
    }
    if (scheme == "sftp") {
        out->kind = Kind::Sftp;
        out->base = scheme + "://" + authority + path;
        return true;
    }
    *why = "unknown kind of destination \"" + scheme +
           "\" (file://, smtp://, smtps://, https:// for WebDAV, sftp://)";
    return false;
}

namespace {

// The whole of a file only its owner (the caller) may read or write;
// checked on the open file, so what is read is what was checked.
bool ReadPrivateFile(const std::string& path, const char* what, std::string* text, bool* missing,
                     std::string* why) {
    *missing = false;
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO, which the regular-file test then rejects.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *missing = errno == ENOENT;
        *why = std::string("cannot open the ") + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Uses the descriptor, not the path, so replacing the file after the open cannot change what
    // is being judged.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = std::string("the ") + what + " " + path + " is not a regular file";
        return false;
    }
    // The mask 077 covers every group and other permission bit: mode 0640 leaves 040 and is
    // refused, mode 0600 leaves 0 and passes.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        *why = std::string("the ") + what + " " + path +
               " may be read or changed by others: only its owner may (chmod 600 " + path + ")";
        return false;
    }
    if (st.st_size > kMaxCredentialsFile) {
        close(fd);
        *why = std::string("the ") + what + " " + path + " is larger than 64 KiB";
        return false;
    }
    text->assign(static_cast<size_t>(st.st_size), '\0');
    ssize_t got = read(fd, text->data(), text->size());
    close(fd);
    if (got < 0) {
        *why = std::string("cannot read the ") + what + " " + path;
        return false;
    }
    // Cuts the buffer to the bytes really read, so a file that shrank after fstat leaves no
    // trailing zero bytes.
    text->resize(static_cast<size_t>(got));
    return true;
}

// Words separated by white space; '#' starts a comment to the end of its line.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
            ++pos;
        // '#' counts only at the start of a word, so "ab#1" is kept whole. The position stops on
        // the newline, which the next round skips as white space.
        if (pos < text.size() && text[pos] == '#') {
            pos = text.find('\n', pos);
            if (pos == std::string::npos)
                break;
            continue;
        }
        size_t start = pos;
        while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos])))
            ++pos;
        // Trailing white space brings the loop here with nothing left to read; the test keeps an
        // empty word out of the list.
        if (pos > start)
            words.push_back(text.substr(start, pos - start));
    }
    return words;
}

// The destinations file's own entries, which a netrc reader steps over:
// the word and how many values follow it.
int ServiceEntryValues(const std::string& word) {
    // Both readers advance by this count, so a new kind of entry has to be added here as well as
    // in ReadDestinationsFile. -1 marks a word that belongs to the credentials entries.
    if (word == "destination")
        return 2;
    if (word == "cafile" || word == "knownhosts" || word == "name")
        return 1;
    return -1;
}

} // namespace

bool ReadCredentials(const std::string& path, const std::string& host, Credentials* out,
                     bool* found, std::string* why) {
    *out = Credentials{};
    *found = false;
    std::string text;
    bool missing = false;
    // A missing file counts as success with `found` false, although `why` has been filled; any
    // other failure returns false.
    if (!ReadPrivateFile(path, "credentials file", &text, &missing, why))
        return missing;
    std::vector<std::string> words = Words(text);
    // The first entry for the host wins; "default" only when none matches.
    Credentials entry, fallback;
    bool inHost = false, inDefault = false, haveFallback = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Comes before the pair handling below, which consumes exactly one value. A "destination"
        // has two, and its URL would otherwise be taken for the next key.
        if (ServiceEntryValues(w) >= 0) {
            i += static_cast<size_t>(ServiceEntryValues(w));
            continue;
        }
        if (w == "machine" || w == "default") {
            // The matching entry has ended, and later entries for the same host are not looked at.
            if (inHost)
                break;
            inDefault = w == "default" && !haveFallback;
            haveFallback = haveFallback || w == "default";
            // The host must match exactly, including case. The name is then stepped over so that
            // it is not read as a key.
            inHost = w == "machine" && i + 1 < words.size() && words[i + 1] == host;
            if (w == "machine")
                ++i;
            continue;
        }
        Credentials* target = inHost ? &entry : inDefault ? &fallback : nullptr;
        if (i + 1 >= words.size())
            break;
        // The value is consumed even when the entry is for another host, so a password that
        // happens to read "machine" does not start a new entry.
        const std::string& value = words[++i];
        if (target == nullptr)
            continue;
        if (w == "login")
            target->login = value;
        else if (w == "password")
            target->password = value;
        else if (w == "keyfile")
            target->keyFile = value;
        if (inHost)
            *found = true;
    }
    // The two are not merged: a host entry with only a login does not borrow the password of
    // "default". Because the fallback waits until here, a "default" placed ahead of the host's
    // entry still loses to it.
    if (*found) {
        *out = entry;
    } else if (haveFallback) {
        *out = fallback;
        *found = true;
    }
    return true;
}

// The pointer leads into the vector, so it is valid only until `destinations` changes or the
// object goes away. An unknown name gives nullptr.
const Destination* DestinationsFile::Find(const std::string& name) const {
    for (const NamedDestination& d : destinations)
        if (d.name == name)
            return &d.destination;
    return nullptr;
}

bool ReadDestinationsFile(const std::string& path, DestinationsFile* out, std::string* why) {
    *out = DestinationsFile{};
    out->path = path;
    std::string text;
    bool missing = false;
    // Unlike in ReadCredentials, a missing file is an error here.
    if (!ReadPrivateFile(path, "destinations file", &text, &missing, why))
        return false;
    std::vector<std::string> words = Words(text);
    for (size_t i = 0; i < words.size(); ++i) {
        int values = ServiceEntryValues(words[i]);
        if (values < 0)
            continue; // a credentials entry: read when a transfer needs it
        // Guards every index used below, words[i + 2] included: a file ending in "destination
        // office" stops here because the URL is lacking.
        if (i + static_cast<size_t>(values) >= words.size()) {
            *why = path + ": \"" + words[i] + "\" lacks its value";
            return false;
        }
        const std::string& value = words[i + 1];
        if (words[i] == "cafile") {
            out->caFile = value;
        } else if (words[i] == "knownhosts") {
            out->knownHosts = value;
        } else if (words[i] == "name") {
            out->pattern = value;
        } else {
            NamedDestination d;
            d.name = value;
            // The page shows the name and sends it back: a short plain word.
            if (d.name.empty() || d.name.size() > 32 ||
                d.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
                    std::string::npos) {
                *why = path + ": the destination name \"" + d.name +
                       "\" is not 1 to 32 letters, digits, '-', '_' or '.'";
                return false;
            }
            if (out->Find(d.name)) {
                *why = path + ": the destination " + d.name + " is named twice";
                return false;
            }
            std::string reason;
            // The reason is collected separately so that the file and the destination's name can
            // be put in front of it.
            if (!ParseDestination(words[i + 2], &d.destination, &reason)) {
                *why = path + ": destination " + d.name + ": " + reason;
                return false;
            }
            out->destinations.push_back(std::move(d));
        }
        // Steps over the values; the loop's own increment steps over the keyword.
        i += static_cast<size_t>(values);
    }
    return true;
}

std::string FileName(const std::string& pattern, const std::tm& when, unsigned counter,
                     const std::string& scanner, const std::string& ext) {
    char date[16], time[16];
    std::strftime(date, sizeof date, "%Y%m%d", &when);
    std::strftime(time, sizeof time, "%H%M%S", &when);
    // Looks at the pattern and not at the finished name, so a "{n}" inside the scanner's id does
    // not count as a counter.
    bool hasCounter = pattern.find("{n}") != std::string::npos;
    std::string name;
    // Has no increment of its own, since each round moves past either one plain character or a
    // whole field. Inserted values are not scanned again. With scanner "a", counter 2 and ext
    // "pdf", "{scanner}-{n}.{ext}" gives "a-2.pdf".
    for (size_t i = 0; i < pattern.size();) {
        static const char* const kFields[] = {"{date}", "{time}", "{n}", "{scanner}", "{ext}"};
        std::string value;
        size_t used = 0;
        for (size_t f = 0; f < 5 && used == 0; ++f) {
            size_t len = std::char_traits<char>::length(kFields[f]);
            if (pattern.compare(i, len, kFields[f]) == 0) {
                used = len;
                value = f == 0   ? date
                        : f == 1 ? time
                        : f == 2 ? std::to_string(counter)
                        : f == 3 ? scanner
                                 : ext;
            }
        }
        // Text in braces that is not a known field ends up here and is copied character by
        // character.
        if (used == 0) {
            name += pattern[i++];
        } else {
            name += value;
            i += used;
        }
    }
    // Keeps names distinct when the pattern has no counter: "scan.pdf" stays as it is for 1 and
    // becomes "scan-2.pdf" for 2. Without a dot, or with one only at the start, the suffix goes at
    // the end.
    if (!hasCounter && counter > 1) {
        size_t dot = name.rfind('.');
        std::string suffix = "-" + std::to_string(counter);
        if (dot == std::string::npos || dot == 0)
            name += suffix;
        else
            name.insert(dot, suffix);
    }
    // A name, never a path: no separators, no control characters, no quote
    // (SFTP commands quote names), not hidden nor "..".
    for (char& c : name)
        if (c == '/' || c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    // Runs after the replacements above, so it judges the final text: "../x" has become ".._x" and
    // leaves as "_.._x", while an empty name becomes "_".
    if (name.empty() || name[0] == '.')
        name.insert(0, "_");
    return name;
}

} // namespace pmdest
