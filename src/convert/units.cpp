// Conversion between hundredths of an inch and pixels at a resolution.
//
// The conversions are defined by double arithmetic: hundredths x dpi + 50,
// times the double 0.01, truncated; and pixels / dpi x 100. On an x87 FPU the
// result of that arithmetic depends on the precision and rounding the host
// process has set, and a full-width scan of a bed whose width is not a round
// number then sends a different width. So the operations are done here with
// integers, each one rounded exactly as IEEE 754 binary64 arithmetic rounds
// it (to nearest, ties to even): the same bits on every host and every FPU.
#include <cstdint>

#include "convert/scanutil.h"
#include "frame/trace_scope.h"

namespace pmscan::Scanutil {

namespace {

// An unsigned 128-bit integer: products of two significands and the aligned
// operands of an addition (32-bit targets have no built-in 128-bit type).
struct U128 {
    uint64_t hi, lo;
};

U128 Mul64(uint64_t a, uint64_t b) {
    const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFFFFFFu)};
}

// x << s for 0 <= s < 128.
U128 Shl(U128 x, int s) {
    if (s == 0)
        return x;
    if (s >= 64)
        return {x.lo << (s - 64), 0};
    return {(x.hi << s) | (x.lo >> (64 - s)), x.lo << s};
}

// x >> s for 0 <= s < 128.
U128 Shr(U128 x, int s) {
    if (s == 0)
        return x;
    if (s >= 64)
        return {0, x.hi >> (s - 64)};
    return {x.hi >> s, (x.lo >> s) | (x.hi << (64 - s))};
}

bool Less(U128 a, U128 b) {
    return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
}
U128 Add(U128 a, U128 b) {
    return {a.hi + b.hi + (a.lo + b.lo < a.lo ? 1 : 0), a.lo + b.lo};
}
U128 Sub(U128 a, U128 b) {
    return {a.hi - b.hi - (a.lo < b.lo ? 1 : 0), a.lo - b.lo};
}

int BitLength(U128 x) {
    int n = 0;
    for (uint64_t w = x.hi ? x.hi : x.lo; w; w >>= 1)
        ++n;
    return x.hi ? n + 64 : n;
}

constexpr int kSignificandBits = 53;
constexpr uint64_t kHidden = uint64_t(1) << (kSignificandBits - 1);

// A finite double: (-1)^negative x significand x 2^exponent, the significand
// 0 or in [2^52, 2^53).
struct Finite {
    bool negative;
    int exponent;
    uint64_t significand;
};

// The double nearest to (-1)^negative x (m + f) x 2^exponent, where f is 0
// when `inexact` is false and lies strictly between 0 and 1 otherwise; ties go
// to the even significand. An inexact m must have at least 55 bits, so that
// the lost fraction sits below the rounding position.
Finite Round(bool negative, U128 m, int exponent, bool inexact) {
    const int length = BitLength(m);
    if (length == 0)
        return {negative, 0, 0};
    if (length <= kSignificandBits)
        return {negative, exponent - (kSignificandBits - length),
                Shl(m, kSignificandBits - length).lo};
    const int shift = length - kSignificandBits;
    uint64_t significand = Shr(m, shift).lo;
    const U128 rest = Sub(m, Shl(U128{0, significand}, shift));
    const U128 half = Shl(U128{0, 1}, shift - 1);
    const bool up = Less(half, rest) ||
                    (!Less(rest, half) && !Less(half, rest) && (inexact || (significand & 1)));
    if (up && ++significand == kHidden << 1) {
        significand >>= 1;
        ++exponent;
    }
    return {negative, exponent + shift, significand};
}

Finite Exact(int64_t v) {
    const uint64_t magnitude = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    return Round(v < 0, {0, magnitude}, 0, false);
}

Finite Multiply(Finite a, Finite b) {
    return Round(a.negative != b.negative, Mul64(a.significand, b.significand),
                 a.exponent + b.exponent, false);
}

// n / d for d != 0, by long division to 55 quotient bits and a remainder.
Finite Divide(int64_t n, int64_t d) {
    const bool negative = (n < 0) != (d < 0);
    const uint64_t divisor = d < 0 ? 0 - uint64_t(d) : uint64_t(d);
    uint64_t remainder = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
    uint64_t quotient = remainder / divisor;
    remainder %= divisor;
    if (quotient == 0 && remainder == 0)
        return {negative, 0, 0};
    int exponent = 0;
    while (quotient < (kHidden << 2)) {
        remainder <<= 1;
        quotient <<= 1;
        if (remainder >= divisor) {
            remainder -= divisor;
            quotient |= 1;
        }
        --exponent;
    }
    return Round(negative, {0, quotient}, exponent, remainder != 0);
}

Finite Sum(Finite a, Finite b) {
    if (b.significand == 0)
        return a.significand == 0 ? Finite{a.negative && b.negative, 0, 0} : a;
    if (a.significand == 0)
        return b;
    if (a.exponent < b.exponent) {
        const Finite t = a;
        a = b;
        b = t;
    }
    // a's significand moves 64 bits up; b's is aligned to it. Bits of b
    // shifted out leave a 1 in the lowest bit: the aligned a is even there,
    // so the sum or difference is odd and rounds as the exact one does.
    const int exponent = a.exponent - 64;
    const U128 ma = {a.significand, 0};
    U128 mb;
    const int down = exponent - b.exponent;
    if (down <= 0) {
        mb = Shl(U128{0, b.significand}, -down);
    } else if (down < 64) {
        mb = {0, (b.significand >> down) | ((b.significand << (64 - down)) ? 1 : 0)};
    } else {
        mb = {0, 1};
    }
    if (a.negative == b.negative)
        return Round(a.negative, Add(ma, mb), exponent, false);
    if (!Less(ma, mb) && !Less(mb, ma))
        return {false, 0, 0}; // x - x is +0
    if (Less(ma, mb))
        return Round(b.negative, Sub(mb, ma), exponent, false);
    return Round(a.negative, Sub(ma, mb), exponent, false);
}

constexpr int kExponentBias = 1023;
constexpr uint64_t kFractionMask = kHidden - 1;
constexpr uint64_t kSignBit = uint64_t(1) << 63;
constexpr uint64_t kExponentField = 0x7FF;
constexpr uint64_t kDefaultNaN = 0xFFF8000000000000u; // what x86 gives for 0 / 0

Binary64 Encode(Finite v) {
    const uint64_t sign = v.negative ? kSignBit : 0;
    if (v.significand == 0)
        return {sign};
    const uint64_t biased = uint64_t(v.exponent + kSignificandBits - 1 + kExponentBias);
    return {sign | biased << 52 | (v.significand & kFractionMask)};
}

// The double 0.01: 0x147AE147AE147B x 2^-59, slightly above one hundredth.
constexpr Finite kOneHundredth = {false, -59, 0x147AE147AE147Bu};

// Truncation toward zero to 32 bits; a value outside the 32-bit range
// saturates and NaN gives 0, instead of an unrepresentable conversion.
int32_t TruncateSaturated(Binary64 v) {
    const bool negative = (v.bits & kSignBit) != 0;
    const uint64_t field = (v.bits >> 52) & kExponentField;
    const uint64_t fraction = v.bits & kFractionMask;
    if (field == kExponentField && fraction != 0)
        return 0;
    if (field == 0) // zero; no conversion here yields a subnormal
        return 0;
    const int exponent = int(field) - kExponentBias - (kSignificandBits - 1);
    const uint64_t significand = fraction | kHidden;
    uint64_t magnitude;
    if (field == kExponentField || exponent >= 11)
        magnitude = uint64_t(1) << 31;
    else if (exponent >= 0)
        magnitude = significand << exponent;
    else
        magnitude = exponent > -64 ? significand >> -exponent : 0;
    if (magnitude >= uint64_t(1) << 31)
        return negative ? INT32_MIN : INT32_MAX;
    return negative ? -int32_t(magnitude) : int32_t(magnitude);
}

Finite Decode(Binary64 v) {
    const uint64_t field = (v.bits >> 52) & kExponentField;
    const bool negative = (v.bits & kSignBit) != 0;
    if (field == 0)
        return {negative, 0, 0};
    return {negative, int(field) - kExponentBias - (kSignificandBits - 1),
            (v.bits & kFractionMask) | kHidden};
}

} // namespace

Binary64 Binary64::FromInt(int32_t v) {
    return Encode(Exact(v));
}

int32_t InchesToPixelsLumoWIA(Binary64 hundredths, int32_t dpi) {
    PM_TRACE("Scanutil::InchesToPixelsLumoWIA");
    // Infinity and NaN (a chain through a resolution of 0) pass through as
    // they would in double arithmetic.
    if (((hundredths.bits >> 52) & kExponentField) == kExponentField) {
        if (hundredths.bits & kFractionMask || dpi == 0)
            return 0;
        return ((hundredths.bits & kSignBit) != 0) != (dpi < 0) ? INT32_MIN : INT32_MAX;
    }
    const Finite product = Multiply(Decode(hundredths), Exact(dpi));
    const Finite sum = Sum(product, Exact(50));
    return TruncateSaturated(Encode(Multiply(sum, kOneHundredth)));
}

Binary64 PixelsToInchesLumoWIA(int32_t pixels, int32_t dpi) {
    PM_TRACE("Scanutil::PixelsToInchesLumoWIA");
    if (dpi == 0) {
        const uint64_t sign = pixels < 0 ? kSignBit : 0;
        return {pixels == 0 ? kDefaultNaN : sign | kExponentField << 52};
    }
    return Encode(Multiply(Divide(pixels, dpi), Exact(100)));
}

} // namespace pmscan::Scanutil
