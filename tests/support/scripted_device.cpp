/*
 * Stands in for the scanner and the host services during tests. The two COM-style objects are
 * filled with function tables whose static callbacks cast the interface pointer back to an owner
 * and work on its members. On the device side, scripted bytes sit in one flat buffer with a read
 * position; gates and reply ends are offsets into it, and each transfer is logged, refused ones
 * included. The platform hooks get the capture object as their context pointer and append to its
 * vectors.
 */
#include "support/scripted_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pmtest {

ScriptedDevice::ScriptedDevice() {
    vtbl_.QueryInterface = pmcom_device_no_interface;
    vtbl_.AddRef = pmcom_device_owned_ref;
    vtbl_.Release = pmcom_device_owned_ref;
    vtbl_.RawReadData = &ScriptedDevice::RawRead;
    vtbl_.RawWriteData = &ScriptedDevice::RawWrite;
    object_.base.vtbl = &vtbl_;
    // The callbacks receive only a pointer to base. As base is the first member of Object, that
    // address is also the Object's, which is how they reach owner.
    object_.owner = this;
}

void ScriptedDevice::Reply(std::initializer_list<uint8_t> bytes) {
    script_.insert(script_.end(), bytes.begin(), bytes.end());
    // Ends are stored as absolute script offsets, so they stay in ascending order; Read relies on
    // this when it takes the first match as the nearest end.
    replyEnds_.push_back(script_.size());
}
void ScriptedDevice::Reply(const std::vector<uint8_t>& bytes) {
    script_.insert(script_.end(), bytes.begin(), bytes.end());
    replyEnds_.push_back(script_.size());
}
void ScriptedDevice::Reply(const std::string& hex) {
    Reply(Bytes(hex));
}
void ScriptedDevice::Acks(int n) {
    for (int i = 0; i < n; ++i) {
        script_.push_back(0x06);
        replyEnds_.push_back(script_.size());
    }
}

void ScriptedDevice::ReplyAfterWrite(int n, const std::string& hex) {
    // The gate must be recorded before the bytes are appended, so that it marks where they start.
    // Replies queued later lie behind the same offset and wait for it too.
    gates_.emplace_back(script_.size(), n);
    Reply(hex);
}

void ScriptedDevice::RefuseTransfer(int k) {
    refused_.push_back(k);
}
void ScriptedDevice::ShortTransfer(int k, uint32_t bytes) {
    short_.emplace_back(k, bytes);
}

std::vector<uint8_t> ScriptedDevice::Written() const {
    std::vector<uint8_t> all;
    // A refused write is logged without bytes, so it adds nothing here.
    for (const auto& t : transfers_)
        if (t.write)
            all.insert(all.end(), t.bytes.begin(), t.bytes.end());
    return all;
}

std::string ScriptedDevice::Dump() const {
    std::string s;
    for (size_t i = 0; i < transfers_.size(); ++i) {
        if (i)
            s += " | ";
        s += transfers_[i].refused ? std::string("refused") : Hex(transfers_[i].bytes);
    }
    return s;
}

std::string ScriptedDevice::WritesDump() const {
    std::string s;
    // Reads are skipped, so the index can't tell whether a separator is due.
    bool first = true;
    for (const auto& t : transfers_) {
        if (!t.write)
            continue;
        if (!first)
            s += " | ";
        first = false;
        s += t.refused ? std::string("refused") : Hex(t.bytes);
    }
    return s;
}

int32_t PMSCAN_CALL ScriptedDevice::RawRead(PMDevice* self, void* buffer, uint32_t* count, void*) {
    auto* object = reinterpret_cast<Object*>(self);
    // A null count is treated as a request for zero bytes.
    uint32_t none = 0;
    return object->owner->Read(static_cast<uint8_t*>(buffer), count ? count : &none);
}

int32_t PMSCAN_CALL ScriptedDevice::RawWrite(PMDevice* self, const void* buffer, uint32_t count,
                                             void*) {
    auto* object = reinterpret_cast<Object*>(self);
    return object->owner->Write(static_cast<const uint8_t*>(buffer), count);
}

int32_t ScriptedDevice::Read(uint8_t* buffer, uint32_t* countInOut) {
    const uint32_t count = *countInOut;
    // The index comes from the log's size, so ClearLog restarts this numbering, while writes_ and
    // the gates that depend on it carry on.
    int k = int(transfers_.size()) + 1;
    Transfer t{false, count, {}, false};
    if (std::find(refused_.begin(), refused_.end(), k) != refused_.end()) {
        t.refused = true;
        // Refusals are logged too, so they use up an index; the script position and the caller's
        // count stay as they were.
        transfers_.push_back(std::move(t));
        return -1;
    }
    uint32_t give = count;
    for (auto& [index, bytes] : short_)
        if (index == k)
            give = std::min(give, bytes);
    size_t end = script_.size();
    // Stops at the nearest closed gate not yet passed. With one acknowledgement followed by a
    // reply gated on write 2, end is 1 until the second write succeeds. Gates behind readPos_ are
    // ignored, so the subtraction below can't wrap.
    for (const auto& [offset, writes] : gates_)
        if (writes > writes_ && offset >= readPos_ && offset < end)
            end = offset;
    size_t left = end - readPos_;
    // A read of zero bytes is not a timeout; it falls through and succeeds.
    if (hardwareReads_ && left == 0 && count > 0) {
        ++silentReads_;
        t.refused = true;
        transfers_.push_back(std::move(t));
        *countInOut = 0;
        return -1;
    }
    if (hardwareReads_ && replyPerTransfer_)
        for (size_t replyEnd : replyEnds_)
            if (replyEnd > readPos_ && replyEnd - readPos_ < left) {
                left = replyEnd - readPos_;
                break;
            }
    // With replies of 6 and 10 bytes waiting, a 4096-byte read gets 6 and leaves 10. With nothing
    // readable it succeeds with zero bytes. The test is on give, so a read whose ShortTransfer
    // limit fits in what is left isn't cut at the reply's end.
    if (give > left && count >= kWideRead && !hardwareReads_) {
        for (size_t replyEnd : replyEnds_)
            if (replyEnd > readPos_ && replyEnd - readPos_ <= left) {
                left = replyEnd - readPos_;
                break;
            }
        give = uint32_t(left);
    }
    // Wide reads were already trimmed to fit, so only narrower reads or hardware reads get here. A
    // refusal consumes nothing, and the same bytes remain for the next read.
    if (give > left) {
        if (underrunRefused_ && !hardwareReads_) {
            t.refused = true;
            transfers_.push_back(std::move(t));
            return -1;
        }
        give = uint32_t(left);
    }
    // An empty script may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (give)
        std::memcpy(buffer, script_.data() + readPos_, give);
    t.bytes.assign(script_.begin() + long(readPos_), script_.begin() + long(readPos_ + give));
    readPos_ += give;
    transfers_.push_back(std::move(t));
    *countInOut = give;
    return 0;
}

int32_t ScriptedDevice::Write(const uint8_t* buffer, uint32_t count) {
    int k = int(transfers_.size()) + 1;
    Transfer t{true, count, {}, false};
    if (std::find(refused_.begin(), refused_.end(), k) != refused_.end()) {
        t.refused = true;
        transfers_.push_back(std::move(t));
        return -1;
    }
    // Only accepted writes count, so a refused one opens no gate.
    ++writes_;
    t.bytes.assign(buffer, buffer + count);
    transfers_.push_back(std::move(t));
    return 0;
}

// ---------------------------------------------------------------------------

CaptureLog::CaptureLog() {
    vtbl_.QueryInterface = pmcom_log_no_interface;
    vtbl_.AddRef = pmcom_log_owned_ref;
    vtbl_.Release = &CaptureLog::Release;
    vtbl_.InitializeLog = &CaptureLog::InitializeLog;
    vtbl_.hResult = pmcom_log_hresult;
    vtbl_.Log = &CaptureLog::Log;
    object_.base.vtbl = &vtbl_;
    object_.owner = this;
}

std::vector<std::string> CaptureLog::Texts() const {
    std::vector<std::string> t;
    for (const auto& l : lines)
        t.push_back(l.text);
    return t;
}

uint32_t PMSCAN_CALL CaptureLog::Release(PMLog* self) {
    // Counts the call and frees nothing: the test owns the log and can still inspect its lines
    // afterwards.
    reinterpret_cast<Object*>(self)->owner->releaseCalls++;
    return 0;
}
int32_t PMSCAN_CALL CaptureLog::InitializeLog(PMLog* self, void* instance) {
    auto* owner = reinterpret_cast<Object*>(self)->owner;
    owner->initializeCalls++;
    owner->initializedWith = instance;
    return 0;
}
int32_t PMSCAN_CALL CaptureLog::Log(PMLog* self, int32_t flags, int32_t resourceId,
                                    int32_t detailLevel, PMLogText text) {
    auto* owner = reinterpret_cast<Object*>(self)->owner;
    owner->lines.push_back(
        {flags, resourceId, detailLevel, text ? std::string(text) : std::string()});
    return 0;
}

// ---------------------------------------------------------------------------

namespace {
void SleepHook(void* ctx, uint32_t ms) {
    static_cast<PlatformCapture*>(ctx)->sleeps.push_back(ms);
}
void DebugHook(void* ctx, const char* text) {
    static_cast<PlatformCapture*>(ctx)->debugLines.emplace_back(text);
}
void RepaintHook(void* ctx, void* window) {
    static_cast<PlatformCapture*>(ctx)->repaints.push_back(window);
}
uint32_t ExecHook(void* ctx, uint32_t flags) {
    auto* self = static_cast<PlatformCapture*>(ctx);
    self->executionStates.push_back(flags);
    // Hands back the flags of the preceding call: starting from 0x80000000, a call with 1 returns
    // 0x80000000 and the next returns 1. A test can set nextExecutionState to choose the next
    // result.
    uint32_t previous = self->nextExecutionState;
    self->nextExecutionState = flags;
    return previous;
}
} // namespace

PlatformCapture::PlatformCapture() {
    // The hooks keep this as their context, so the object has to stay at its address until the
    // destructor unregisters them.
    pmscan_set_sleep_hook(&SleepHook, this);
    pmscan_set_debug_output_hook(&DebugHook, this);
    pmscan_set_repaint_hook(&RepaintHook, this);
    pmscan_set_execution_state_hook(&ExecHook, this);
    pmscan_set_log_factory(&PlatformCapture::Factory, this);
}

PlatformCapture::~PlatformCapture() {
    // Clears the hooks instead of putting back earlier ones, so captures should not overlap.
    pmscan_set_sleep_hook(nullptr, nullptr);
    pmscan_set_debug_output_hook(nullptr, nullptr);
    pmscan_set_repaint_hook(nullptr, nullptr);
    pmscan_set_execution_state_hook(nullptr, nullptr);
    pmscan_set_log_factory(nullptr, nullptr);
}

void PlatformCapture::UseLog(CaptureLog* log) {
    // Only the pointer is kept; the log must outlive its use through Factory.
    log_ = log;
}

int32_t PlatformCapture::Factory(void* ctx, PMLog** log) {
    auto* self = static_cast<PlatformCapture*>(ctx);
    if (!self->log_) {
        *log = nullptr;
        return -1;
    }
    *log = self->log_->log();
    return 0;
}

} // namespace pmtest
