// A scripted scanner for wire tests: records every write, serves scripted
// reply bytes to reads, and can refuse or shorten the k-th transfer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "pmscan/pmscan.h"
#include "pmscan_com.h"
#include "support/hex.h"

namespace pmtest {

class ScriptedDevice {
public:
    struct Transfer {
        bool write;                 // true: library wrote; false: library read
        uint32_t requested;         // bytes asked for (reads) or sent (writes)
        std::vector<uint8_t> bytes; // bytes written, or bytes delivered to the read
        bool refused;               // the device returned a negative result
    };

    ScriptedDevice();
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    // The COM-layout object to put into DeviceContext::deviceInterface.
    PMDevice* device() { return &object_.base; }

    // Appends bytes to the reply stream that reads consume in order.
    void Reply(std::initializer_list<uint8_t> bytes);
    void Reply(const std::vector<uint8_t>& bytes);
    void Reply(const std::string& hex); // "02 00 02 00 00 00"
    // Appends n copies of the acknowledgement byte 0x06.
    void Acks(int n);
    // Appends bytes that become readable only once the library has made its
    // n-th write (1-based, counted over the device's life), as a scanner's
    // answer comes only after the command.
    void ReplyAfterWrite(int n, const std::string& hex);
    // The same after the next write from now on, or the k-th from now.
    void ReplyAfterNextWrite(const std::string& hex, int k = 1) {
        ReplyAfterWrite(writes_ + k, hex);
    }

    // Transfer k (1-based, reads and writes counted together) returns a
    // negative result without moving data.
    void RefuseTransfer(int k);
    // Read k delivers at most `bytes` bytes and still reports success.
    void ShortTransfer(int k, uint32_t bytes);
    // A read that asks for more than the script holds: by default it is
    // refused (so a test sees unscripted reads), except a read of
    // kWideRead bytes or more (one that may come back short, as a read of a
    // block's room does), which gets the rest of the current reply (one
    // Reply call, or one acknowledgement of Acks). When false, it delivers
    // what is left and reports success.
    void SetUnderrunRefused(bool refused) { underrunRefused_ = refused; }
    static constexpr uint32_t kWideRead = 4096;
    // Reads as a USB scanner answers them: a read delivers what the script
    // has ready, at most the count asked for (fewer: a short packet), and
    // writes the count back; with nothing ready it waits out the host's
    // timeout (counted in silentReads) and fails.
    void SetHardwareReads(bool on) { hardwareReads_ = on; }
    // With hardware reads: a read ends where a reply ends (each Reply call a
    // transfer of its own), as a USB read ends at its short packet.
    void SetReplyPerTransfer(bool on) { replyPerTransfer_ = on; }
    // Reads that found nothing ready: each one a per-transfer timeout waited.
    int silentReads() const { return silentReads_; }

    const std::vector<Transfer>& transfers() const { return transfers_; }
    int transferCount() const { return int(transfers_.size()); }
    // All bytes written, concatenated.
    std::vector<uint8_t> Written() const;
    // Bytes of the script not yet read.
    size_t Pending() const { return script_.size() - readPos_; }
    // Every transfer as hex, separated by " | ": "1B 52 | 06 | 2C 01 58 02 | 06".
    std::string Dump() const;
    // Only the writes, separated by " | ".
    std::string WritesDump() const;
    void ClearLog() { transfers_.clear(); }

    static std::string Hex(const uint8_t* bytes, size_t n) { return pmtest::Hex(bytes, n); }
    static std::string Hex(const std::vector<uint8_t>& bytes) { return pmtest::Hex(bytes); }
    static std::vector<uint8_t> Bytes(const std::string& hex) { return pmtest::Bytes(hex); }

private:
    struct Object {
        PMDevice base;
        ScriptedDevice* owner;
    };
    static int32_t PMSCAN_CALL RawRead(PMDevice* self, void* buffer, uint32_t* count, void*);
    static int32_t PMSCAN_CALL RawWrite(PMDevice* self, const void* buffer, uint32_t count, void*);
    int32_t Read(uint8_t* buffer, uint32_t* count);
    int32_t Write(const uint8_t* buffer, uint32_t count);

    PMDeviceVtbl vtbl_{};
    Object object_{};
    std::vector<uint8_t> script_;
    size_t readPos_ = 0;
    std::vector<Transfer> transfers_;
    std::vector<int> refused_;
    std::vector<std::pair<int, uint32_t>> short_;
    std::vector<std::pair<size_t, int>> gates_; // script offset, writes it waits for
    std::vector<size_t> replyEnds_;             // script offsets where a reply ends
    int writes_ = 0;
    bool underrunRefused_ = true;
    bool hardwareReads_ = false;
    bool replyPerTransfer_ = false;
    int silentReads_ = 0;
};

// A log object that records every line.
class CaptureLog {
public:
    struct Line {
        int32_t flags, resourceId, detailLevel;
        std::string text;
    };
    CaptureLog();
    PMLog* log() { return &object_.base; }
    std::vector<Line> lines;
    int initializeCalls = 0;
    int releaseCalls = 0;
    void* initializedWith = nullptr;
    // Texts only, one per line.
    std::vector<std::string> Texts() const;

private:
    struct Object {
        PMLog base;
        CaptureLog* owner;
    };
    static uint32_t PMSCAN_CALL Release(PMLog*);
    static int32_t PMSCAN_CALL InitializeLog(PMLog*, void*);
    static int32_t PMSCAN_CALL Log(PMLog*, int32_t, int32_t, int32_t, PMLogText);
    PMLogVtbl vtbl_{};
    Object object_{};
};

// Installs recording hooks for sleep, debugger output, repaint and execution
// state (and optionally a log factory) while alive; restores the built-in
// services when destroyed. Nothing waits for real.
class PlatformCapture {
public:
    PlatformCapture();
    ~PlatformCapture();
    // Makes PMOpenScanner's log creation hand out `log` (null: creation fails).
    void UseLog(CaptureLog* log);

    std::vector<uint32_t> sleeps;
    std::vector<std::string> debugLines;
    std::vector<void*> repaints;
    std::vector<uint32_t> executionStates; // flags of every call, in order
    uint32_t nextExecutionState = 0x80000000u;

private:
    CaptureLog* log_ = nullptr;
    static int32_t Factory(void* ctx, PMLog** log);
};

} // namespace pmtest
