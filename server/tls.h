// The certificate eSCL over TLS is served with: the files an administrator
// gives, or one of the server's own, self-signed, made with GnuTLS at first
// start in the state directory and kept there for later starts (clients that
// pinned it keep trusting the same one).
#pragma once

#include <string>
#include <vector>

namespace pmserver {

struct TlsIdentity {
    std::string certPem, keyPem;
};

// Reads a PEM certificate (chain) and its key.
bool LoadTls(const std::string& certFile, const std::string& keyFile, TlsIdentity* out,
             std::string* error);

// tls-cert.pem and tls-key.pem in `directory`, made when missing: valid for
// the host names in `names` and the numeric addresses in `addresses`.
// `made` says whether they were made now.
bool OwnTls(const std::string& directory, const std::vector<std::string>& names,
            const std::vector<std::string>& addresses, TlsIdentity* out, bool* made,
            std::string* error);

} // namespace pmserver
