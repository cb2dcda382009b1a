// Watches what the library writes to the scanner against the block exchange
// of a scan, from the transfers alone (the library's writes and the bytes its
// reads got): after the start command G every block must be answered with
// exactly one 06 or 18 and nothing else, no command may come while a block or
// its answer is awaited, and nothing may answer the final block. A broken
// exchange (a read that failed or a header the library cannot take) may be
// ended only with 18 or with the reset of a recovery, before any command;
// never with 06.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pmfuzz {

class WireCheck {
public:
    // The library wrote `count` bytes and the device took them.
    void Wrote(const uint8_t* bytes, size_t count);
    // A read of `asked` bytes; `got` bytes delivered (asked, or fewer when
    // the device reported a short read), or failed.
    void Read(const uint8_t* bytes, size_t asked, size_t got, bool failed);

    // A write the device refused: the scanner did not get it, so the
    // library's idea of the exchange is no longer checked.
    void Refused() { state_ = State::Unknown; }

    // Empty while the writes kept the rules; else what broke them.
    const char* violation() const { return violation_; }

private:
    enum class State {
        Idle,              // no scan on the wire: commands are free
        AfterStart,        // G written: the first header comes
        NotReadyOrData,    // the first header says not ready: its data, or (levels that
                           // act on the bit) the scanner is idle again
        AwaitHeader,       // the next block header comes
        AwaitData,         // a header was read: its data comes
        AwaitReply,        // a block was read: exactly one 06 or 18 must follow
        AwaitCancelAnswer, // 18 written: the scanner's one byte comes
        AfterFinal,        // the final block was read: no reply may follow
        Broken,            // the exchange broke: only 18 may come before a command
        Unknown,           // a short read: what the library saw is not known
    };
    // The read was the `expected` bytes and they all came; otherwise the
    // exchange is broken (a failed read) or beyond judging (any other).
    bool Whole(size_t asked, size_t expected, size_t got, bool failed);
    void Fail(const char* what) {
        if (!violation_)
            violation_ = what;
    }

    State state_ = State::Idle;
    bool final_ = false;     // the block being read is the final one
    uint32_t dataBytes_ = 0; // data bytes the current header announced
    const char* violation_ = nullptr;
};

} // namespace pmfuzz
