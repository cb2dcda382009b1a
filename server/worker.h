// The worker process: one scanner, the library, and the message loop on the
// socket pair the front's Spawner made (channel.h).
#pragma once

#include <string>

#include "channel.h"

namespace pmserver {

// The argument that makes this program a worker: `pmscan-server
// kWorkerArgument URI`, started only by the Spawner.
inline constexpr const char* kWorkerArgument = "--internal-worker";
// The worker's side of that run; returns its exit status.
int RunWorker(const std::string& uri);

} // namespace pmserver
