// Byte dumps for tests: "02 80 00" from bytes and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pmtest {

// Upper-case hex bytes separated by single spaces.
inline std::string Hex(const uint8_t* bytes, std::size_t n) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        s += buf;
    }
    return s;
}
inline std::string Hex(const std::vector<uint8_t>& bytes) {
    return Hex(bytes.data(), bytes.size());
}

// The bytes of a dump: pairs of hex digits; anything else separates them
// (and ends a single digit, taken as one byte).
inline std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    unsigned value = 0;
    int digits = 0;
    for (char c : hex) {
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        if (v < 0) {
            if (digits)
                out.push_back(uint8_t(value));
            value = 0;
            digits = 0;
            continue;
        }
        value = value * 16 + unsigned(v);
        if (++digits == 2) {
            out.push_back(uint8_t(value));
            value = 0;
            digits = 0;
        }
    }
    if (digits)
        out.push_back(uint8_t(value));
    return out;
}

} // namespace pmtest
