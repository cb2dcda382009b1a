// `pmscan scan --to URL`: the finished document sent on to folders, mailboxes,
// WebDAV collections and SFTP directories, after the scan.
#pragma once

#include <string>
#include <vector>

#include "exit_status.h"
#include "scan_command.h"

namespace pmtool {

struct SendOptions {
    std::vector<std::string> to;      // destination URLs, in order
    std::string credentials;          // netrc-form file; empty: the default below
    std::string caFile;               // extra CA certificates
    std::string knownHosts;           // SFTP host keys; empty: ~/.ssh/known_hosts
    std::string name;                 // file-name pattern; empty: the module's
    bool localOnlyForSending = false; // -o was not given: the local file is a scratch copy
};

// Before the scan: every URL parsed and the credentials file checked, so a
// mistake costs no scan; without -o, the scan goes to a private file in
// $TMPDIR (kept only if a transfer fails).
Failure PrepareSend(SendOptions* send, ScanOptions* scan);

// After the scan: the document to each destination. A failure keeps the
// local file and says where it is (kExitSend, or 128 + the signal).
Failure SendDocument(const SendOptions& send, const ScanOptions& scan, const std::string& scanner);

// The scratch file of a scan that failed, removed.
void DropScratch(const SendOptions& send, const ScanOptions& scan);

} // namespace pmtool
