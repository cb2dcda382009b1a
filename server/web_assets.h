// The web page's files, compiled into the server so that no request can
// reach the file system.
#pragma once

#include <cstddef>
#include <string>

namespace pmserver {

struct WebAsset {
    const char* path; // "/index.html"
    const char* contentType;
    const unsigned char* data;
    std::size_t size;
};

// Null when no asset has this path.
const WebAsset* FindWebAsset(const std::string& path);

} // namespace pmserver
