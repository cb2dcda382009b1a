#include "wire_check.h"

namespace pmfuzz {

namespace {
constexpr uint8_t kEsc = 0x1B, kStart = 0x47, kReset = 0x40, kAck = 0x06, kCancel = 0x18,
                  kLead = 0x02;
constexpr uint8_t kFinal = 0x20, kNotReady = 0x80;
constexpr size_t kHeaderBytes = 6;
constexpr uint32_t kBlockRoom = 65286; // the transfer buffer behind offset 10
} // namespace

void WireCheck::Wrote(const uint8_t* bytes, size_t count) {
    const bool reply = count == 1 && (bytes[0] == kAck || bytes[0] == kCancel);
    switch (state_) {
    case State::Unknown:
        return;
    case State::AwaitReply:
        if (!reply) {
            Fail("a block was answered with something other than one 06 or 18");
            return;
        }
        state_ = bytes[0] == kAck ? State::AwaitHeader : State::AwaitCancelAnswer;
        return;
    case State::AfterStart:
    case State::AwaitHeader:
    case State::AwaitData:
    case State::AwaitCancelAnswer:
        Fail("a command inside a block exchange");
        return;
    case State::NotReadyOrData:
        // The library took the first header's not-ready bit: the scanner sent
        // only that header and is idle again.
        state_ = State::Idle;
        break;
    case State::AfterFinal:
        if (reply) {
            Fail("the final block was answered");
            return;
        }
        state_ = State::Idle;
        break;
    case State::Broken:
        if (reply && bytes[0] == kCancel) {
            state_ = State::Idle; // a cancel; its answer is drained
            return;
        }
        if (count == 2 && bytes[0] == kEsc && bytes[1] == kReset) {
            state_ = State::Idle; // the reset whose answer tells where the scanner stands
            return;
        }
        if (count == 2 && bytes[0] == kEsc) {
            Fail("a command on a broken block exchange before the reset that ends it");
            return;
        }
        if (reply) {
            Fail("a broken block exchange was answered with 06");
            return;
        }
        return;
    case State::Idle:
        break;
    }
    if (count == 2 && bytes[0] == kEsc && bytes[1] == kStart)
        state_ = State::AfterStart;
}

bool WireCheck::Whole(size_t asked, size_t expected, size_t got, bool failed) {
    if (asked != expected || (!failed && got < asked)) {
        state_ = State::Unknown; // a read of its own, or a short one
        return false;
    }
    if (failed) {
        state_ = State::Broken;
        return false;
    }
    return true;
}

void WireCheck::Read(const uint8_t* bytes, size_t asked, size_t got, bool failed) {
    // After a broken exchange the library may try the next header (to cancel
    // at it); a header it can take puts the exchange back in step.
    if (state_ == State::Broken && asked == kHeaderBytes && !failed)
        state_ = State::AwaitHeader;
    switch (state_) {
    case State::AfterStart:
    case State::AwaitHeader: {
        if (!Whole(asked, kHeaderBytes, got, failed))
            return;
        const uint32_t lineBytes = uint32_t(bytes[2] | (bytes[3] << 8));
        const uint32_t lines = uint32_t(bytes[4] | (bytes[5] << 8));
        const bool fits =
            bytes[0] == kLead && lineBytes <= kBlockRoom && lineBytes * lines <= kBlockRoom;
        final_ = (bytes[1] & kFinal) != 0;
        dataBytes_ = fits ? lineBytes * lines : UINT32_MAX;
        // The first header's not-ready bit is taken before its sizes by the
        // levels that act on it.
        if (state_ == State::AfterStart && bytes[0] == kLead && (bytes[1] & kNotReady))
            state_ = State::NotReadyOrData;
        else
            state_ = fits ? State::AwaitData : State::Broken;
        return;
    }
    case State::NotReadyOrData:
    case State::AwaitData:
        if (asked != dataBytes_) {
            // Not this block's data: after a first header that said not
            // ready, the next header (the library cancels at it); else the
            // library's view of the stream is its own.
            if (state_ == State::NotReadyOrData && asked == kHeaderBytes) {
                state_ = State::AwaitHeader;
                Read(bytes, asked, got, failed);
            } else {
                state_ = State::Unknown;
            }
            return;
        }
        if (!Whole(asked, dataBytes_, got, failed))
            return;
        state_ = final_ ? State::AfterFinal : State::AwaitReply;
        return;
    case State::AwaitCancelAnswer:
        if (failed || asked != 1) {
            state_ = failed ? State::Broken : State::Unknown;
            return;
        }
        state_ = State::Idle;
        return;
    case State::AwaitReply:
        // The library reads before it answers: its view of the stream is
        // not this one's.
        state_ = State::Unknown;
        return;
    case State::Idle:
    case State::AfterFinal:
    case State::Broken:
    case State::Unknown:
        return;
    }
}

} // namespace pmfuzz
