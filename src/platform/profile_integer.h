// The one integer parser for settings values: the rule of the Windows
// profile read (GetPrivateProfileInt), which the POSIX profile reader
// follows, and which the colour matrix rows use for their decimal values, so
// that every integer of the settings file has the same overflow rule.
#pragma once

#include <cstdint>

namespace pmscan::platform {

enum class IntegerDigits {
    kProfile, // as GetPrivateProfileInt: "0x", "0o" and "0b" choose base 16, 8 and 2
    kDecimal, // as atol: decimal digits only
};

// Skips leading characters up to the space (control characters included),
// takes one optional sign, then digits up to the first other character (no
// digits give 0). The value wraps modulo 2^32, as the Windows read does.
inline int32_t ParseInteger(const char* p, IntegerDigits digits) {
    while (*p != '\0' && static_cast<unsigned char>(*p) <= ' ')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint32_t base = 10;
    if (digits == IntegerDigits::kProfile && p[0] == '0') {
        const char prefix = p[1];
        base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 10;
        if (base != 10)
            p += 2;
    }
    uint32_t value = 0;
    for (;; ++p) {
        const char c = *p;
        uint32_t digit = c >= '0' && c <= '9'   ? uint32_t(c - '0')
                         : c >= 'a' && c <= 'z' ? uint32_t(c - 'a' + 10)
                         : c >= 'A' && c <= 'Z' ? uint32_t(c - 'A' + 10)
                                                : 36;
        if (digit >= base)
            break;
        value = value * base + digit;
    }
    return int32_t(negative ? 0u - value : value);
}

} // namespace pmscan::platform
