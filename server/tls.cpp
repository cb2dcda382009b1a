// Certificates with GnuTLS.
#include "tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace pmserver {

namespace {

// Supplies a server's TLS identity as PEM text, either read from two given files or kept as a
// self-signed pair in a directory. Loading fills the certificate first and then the key, and stops
// at the first failure. The directory route loads when either file is already there; otherwise it
// builds a pair in memory, writes both files and reports the pair as new. Failures come back as
// false with a message in the caller's error string.
constexpr std::size_t kMaxPemBytes = 1 << 20;

// The size is checked after the whole file is in memory, so the limit rejects a wrong file but
// does not bound the read. The PEM itself is not parsed here.
bool ReadFile(const std::string& path, std::string* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    if (out->empty() || out->size() > kMaxPemBytes) {
        *error = path + " is empty or too large for a PEM file";
        return false;
    }
    return true;
}

// Written whole or not at all: a temporary file renamed into place.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode, std::string* error) {
    const std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    bool ok = fd >= 0;
    // A short write continues where it stopped: of 1000 bytes with 600 taken, the next call offers
    // the last 400. An interrupted call adds nothing and is retried; any other error, or a write
    // of 0, ends the loop.
    for (std::size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        ok = n > 0 || (n < 0 && errno == EINTR);
        done += n > 0 ? std::size_t(n) : 0;
    }
    // Flushed before the rename, or a crash could leave the final name on incomplete data.
    ok = ok && fsync(fd) == 0;
    // close stands first in the condition, so the descriptor is released even after a failed
    // write.
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
    }
    return ok;
}

// Copies by size, then frees with GnuTLS's own allocator, which owns the export buffers.
std::string Take(gnutls_datum_t* datum) {
    std::string text(reinterpret_cast<const char*>(datum->data), datum->size);
    gnutls_free(datum->data);
    return text;
}

// Each GnuTLS step runs only while r is not negative, so the first error skips the rest and still
// reaches the cleanup and the message.
bool Make(const std::vector<std::string>& names, const std::vector<std::string>& addresses,
          TlsIdentity* out, std::string* error) {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    int r = gnutls_x509_privkey_init(&key);
    if (r >= 0)
        r = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                         GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (r >= 0)
        r = gnutls_x509_crt_init(&crt);
    unsigned char serial[16];
    if (r >= 0)
        r = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    // DER integers are signed: a first byte of 0xC3 becomes 0x43, which clears the sign bit.
    serial[0] &= 0x7F; // a positive number
    const std::time_t now = std::time(nullptr);
    const std::string common = names.empty() ? "pmscan-server" : names.front();
    if (r >= 0)
        r = gnutls_x509_crt_set_version(crt, 3);
    if (r >= 0)
        r = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    // Valid from a day ago, so a client whose clock runs somewhat behind still accepts it.
    if (r >= 0)
        r = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600);
    if (r >= 0)
        r = gnutls_x509_crt_set_expiration_time(crt, now + 10 * 365 * 24 * 3600L);
    if (r >= 0)
        r = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, common.data(),
                                          unsigned(common.size()));
    if (r >= 0)
        r = gnutls_x509_crt_set_key(crt, key);
    for (const std::string& name : names)
        if (r >= 0)
            r = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                     unsigned(name.size()), GNUTLS_FSAN_APPEND);
    for (const std::string& address : addresses) {
        unsigned char bytes[16];
        const bool v4 = inet_pton(AF_INET, address.c_str(), bytes) == 1;
        if (!v4 && inet_pton(AF_INET6, address.c_str(), bytes) != 1)
            continue;
        if (r >= 0)
            r = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, bytes, v4 ? 4 : 16,
                                                     GNUTLS_FSAN_APPEND);
    }
    // Not a certificate authority (0), hence no path length (-1).
    if (r >= 0)
        r = gnutls_x509_crt_set_basic_constraints(crt, 0, -1);
    if (r >= 0)
        r = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
    if (r >= 0)
        r = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
    // Subject and issuer are the same certificate, which makes it self-signed. Signing covers the
    // fields as they stand, so set them all before this.
    if (r >= 0)
        r = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    gnutls_datum_t cert = {}, pem = {};
    if (r >= 0)
        r = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert);
    if (r >= 0)
        out->certPem = Take(&cert);
    if (r >= 0)
        r = gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &pem);
    if (r >= 0)
        out->keyPem = Take(&pem);
    if (crt)
        gnutls_x509_crt_deinit(crt);
    if (key)
        gnutls_x509_privkey_deinit(key);
    if (r < 0)
        *error = std::string("cannot make a certificate: ") + gnutls_strerror(r);
    return r >= 0;
}

} // namespace

bool LoadTls(const std::string& certFile, const std::string& keyFile, TlsIdentity* out,
             std::string* error) {
    return ReadFile(certFile, &out->certPem, error) && ReadFile(keyFile, &out->keyPem, error);
}

bool OwnTls(const std::string& directory, const std::vector<std::string>& names,
            const std::vector<std::string>& addresses, TlsIdentity* out, bool* made,
            std::string* error) {
    const std::string cert = directory + "/tls-cert.pem", key = directory + "/tls-key.pem";
    *made = false;
    // One file is enough to choose loading, so an existing key or certificate is not overwritten;
    // if its partner is missing, the load fails.
    if (access(cert.c_str(), F_OK) == 0 || access(key.c_str(), F_OK) == 0)
        return LoadTls(cert, key, out, error);
    if (!Make(names, addresses, out, error))
        return false;
    // The key first: a certificate on disk always has its key.
    if (!WriteFile(key, out->keyPem, 0600, error) || !WriteFile(cert, out->certPem, 0644, error))
        return false;
    *made = true;
    return true;
}

} // namespace pmserver
