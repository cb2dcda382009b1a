// Wire records of the scanner protocol. All 16-bit values are little-endian.
#pragma once

#include <cstdint>

namespace pmscan::wire {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kRefused = 0x15;
constexpr uint8_t kCancel = 0x18;
constexpr uint8_t kReplyLead = 0x02;
constexpr uint8_t kEjectByte = 0x0C;
constexpr uint8_t kFeedByte = 0x19;

// Command letters (the byte after 0x1B).
enum Command : uint8_t {
    kReset = 0x40,         // @
    kArea = 0x41,          // A: four words left, top, width, height
    kSwitchB = 0x42,       // B 1 (command level 7)
    kColorMode = 0x43,     // C
    kDataBits = 0x44,      // D
    kStart = 0x47,         // G, no acknowledgement
    kIdentity = 0x49,      // I, information reply
    kResolution = 0x52,    // R: two words
    kGammaCode = 0x5A,     // Z
    kBlockLines = 0x64,    // d
    kOptionControl = 0x65, // e
    kExtStatus = 0x66,     // f, information reply
    kSwitchG = 0x67,       // g 1 (command level 7)
    kLineDistance = 0x69,  // i, information reply
    kFocus = 0x70,         // p
    kFocusQuery = 0x71,    // q, information reply
    kTSetting = 0x74,      // t
    kGammaTable = 0x7A,    // z: channel letter and 256 bytes
    kOptionInfo = 0x3F,    // ?, information reply
};

// Colour modes asked for with C: what the scanner sends for one image line.
enum class ColorMode : uint8_t {
    kMono = 0,           // one line of grey samples
    kLineSequential = 2, // three lines red, green, blue; sent as kSentLineSequential
    kLineColor = 0x12,   // three lines per image line, one per colour, maybe lines apart
    kPixelColor = 0x13,  // one line, three samples per pixel, colours maybe lines apart
};
constexpr uint8_t kSentLineSequential = 1;

inline uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// First 4 bytes of every information reply.
struct InfoHeader {
    static constexpr int kSize = 4;
    // byte 0 leadByte (0x02), byte 1 statusByte, bytes 2-3 dataLength
};

// Extended status as stored in a caller's record: header, then data.
struct ExtStatus {
    static constexpr int kMainStatus = 4;   // bit 0x80 fatal, bit 0x02 warming up
    static constexpr int kOptionStatus = 5; // option unit state, uninterpreted
    static constexpr uint8_t kFatal = 0x80;
    static constexpr uint8_t kWarmingUp = 0x02;
};

// Header of an image data block (6 bytes in block mode, 4 in line mode).
struct BlockHeader {
    static constexpr int kSize = 6;
    static constexpr int kLineModeSize = 4;
    static constexpr uint8_t kFinal = 0x20;
    static constexpr uint8_t kClearsStart = 0x40;
    static constexpr uint8_t kNotReady = 0x80;
    // byte 0 leadByte, byte 1 blockStatus, 2-3 lineBytes, 4-5 lineCount
};

// Focus query reply: header, then data byte 0 focusFlags (bit 0: none
// found), byte 1 focusPosition. The record holds 28 data bytes.
struct FocusReply {
    static constexpr int kDataRoom = 28;
    static constexpr uint8_t kNoPosition = 0x01;
};

} // namespace pmscan::wire

namespace pmscan {
using ColorMode = wire::ColorMode;
} // namespace pmscan
