#include "support/scripted_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pmtest {

ScriptedDevice::ScriptedDevice() {
    vtbl_.QueryInterface = &ScriptedDevice::QueryInterface;
    vtbl_.AddRef = &ScriptedDevice::AddRef;
    vtbl_.Release = &ScriptedDevice::Release;
    vtbl_.RawReadData = &ScriptedDevice::RawRead;
    vtbl_.RawWriteData = &ScriptedDevice::RawWrite;
    object_.base.vtbl = &vtbl_;
    object_.owner = this;
}

void ScriptedDevice::Reply(std::initializer_list<uint8_t> bytes) {
    script_.insert(script_.end(), bytes.begin(), bytes.end());
}
void ScriptedDevice::Reply(const std::vector<uint8_t>& bytes) {
    script_.insert(script_.end(), bytes.begin(), bytes.end());
}
void ScriptedDevice::Reply(const std::string& hex) {
    Reply(Bytes(hex));
}
void ScriptedDevice::Acks(int n) {
    script_.insert(script_.end(), size_t(n), uint8_t(0x06));
}

void ScriptedDevice::ReplyAfterWrite(int n, const std::string& hex) {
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
    for (const auto& t : transfers_)
        if (t.write)
            all.insert(all.end(), t.bytes.begin(), t.bytes.end());
    return all;
}

std::string ScriptedDevice::Hex(const uint8_t* bytes, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        s += buf;
    }
    return s;
}

std::vector<uint8_t> ScriptedDevice::Bytes(const std::string& hex) {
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

int32_t PMSCAN_CALL ScriptedDevice::QueryInterface(PMDevice*, const void*, void** out) {
    if (out)
        *out = nullptr;
    return int32_t(0x80004002u); // E_NOINTERFACE
}
uint32_t PMSCAN_CALL ScriptedDevice::AddRef(PMDevice*) {
    return 1;
}
uint32_t PMSCAN_CALL ScriptedDevice::Release(PMDevice*) {
    return 1;
}

int32_t PMSCAN_CALL ScriptedDevice::RawRead(PMDevice* self, void* buffer, uint32_t* count, void*) {
    auto* object = reinterpret_cast<Object*>(self);
    return object->owner->Read(static_cast<uint8_t*>(buffer), count ? *count : 0);
}

int32_t PMSCAN_CALL ScriptedDevice::RawWrite(PMDevice* self, const void* buffer, uint32_t count,
                                             void*) {
    auto* object = reinterpret_cast<Object*>(self);
    return object->owner->Write(static_cast<const uint8_t*>(buffer), count);
}

int32_t ScriptedDevice::Read(uint8_t* buffer, uint32_t count) {
    int k = int(transfers_.size()) + 1;
    Transfer t{false, count, {}, false};
    if (std::find(refused_.begin(), refused_.end(), k) != refused_.end()) {
        t.refused = true;
        transfers_.push_back(std::move(t));
        return -1;
    }
    uint32_t give = count;
    for (auto& [index, bytes] : short_)
        if (index == k)
            give = std::min(give, bytes);
    size_t end = script_.size();
    for (const auto& [offset, writes] : gates_)
        if (writes > writes_ && offset >= readPos_ && offset < end)
            end = offset;
    size_t left = end - readPos_;
    if (give > left) {
        if (underrunRefused_) {
            t.refused = true;
            transfers_.push_back(std::move(t));
            return -1;
        }
        give = uint32_t(left);
    }
    if (give)
        std::memcpy(buffer, script_.data() + readPos_, give);
    t.bytes.assign(script_.begin() + long(readPos_), script_.begin() + long(readPos_ + give));
    readPos_ += give;
    transfers_.push_back(std::move(t));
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
    ++writes_;
    t.bytes.assign(buffer, buffer + count);
    transfers_.push_back(std::move(t));
    return 0;
}

// ---------------------------------------------------------------------------

CaptureLog::CaptureLog() {
    vtbl_.QueryInterface = &CaptureLog::QueryInterface;
    vtbl_.AddRef = &CaptureLog::AddRef;
    vtbl_.Release = &CaptureLog::Release;
    vtbl_.InitializeLog = &CaptureLog::InitializeLog;
    vtbl_.hResult = &CaptureLog::HResult;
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

int32_t PMSCAN_CALL CaptureLog::QueryInterface(PMLog*, const void*, void** out) {
    if (out)
        *out = nullptr;
    return int32_t(0x80004002u);
}
uint32_t PMSCAN_CALL CaptureLog::AddRef(PMLog*) {
    return 1;
}
uint32_t PMSCAN_CALL CaptureLog::Release(PMLog* self) {
    reinterpret_cast<Object*>(self)->owner->releaseCalls++;
    return 0;
}
int32_t PMSCAN_CALL CaptureLog::InitializeLog(PMLog* self, void* instance) {
    auto* owner = reinterpret_cast<Object*>(self)->owner;
    owner->initializeCalls++;
    owner->initializedWith = instance;
    return 0;
}
int32_t PMSCAN_CALL CaptureLog::HResult(PMLog*, int32_t) {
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
    uint32_t previous = self->nextExecutionState;
    self->nextExecutionState = flags;
    return previous;
}
} // namespace

PlatformCapture::PlatformCapture() {
    pmscan_set_sleep_hook(&SleepHook, this);
    pmscan_set_debug_output_hook(&DebugHook, this);
    pmscan_set_repaint_hook(&RepaintHook, this);
    pmscan_set_execution_state_hook(&ExecHook, this);
    pmscan_set_log_factory(&PlatformCapture::Factory, this);
}

PlatformCapture::~PlatformCapture() {
    pmscan_set_sleep_hook(nullptr, nullptr);
    pmscan_set_debug_output_hook(nullptr, nullptr);
    pmscan_set_repaint_hook(nullptr, nullptr);
    pmscan_set_execution_state_hook(nullptr, nullptr);
    pmscan_set_log_factory(nullptr, nullptr);
}

void PlatformCapture::UseLog(CaptureLog* log) {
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
