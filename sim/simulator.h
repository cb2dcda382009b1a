// The simulated scanner behind the device object of pmscan_sim.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pmsim {

class TextPage;

struct Model {
    const char* name;                  // config name, e.g. "flatbed"
    const char* identity;              // level letter and character, e.g. "B7"
    const char* description;           // one line for listings
    int level;                         // command-level class the library derives
    std::vector<uint16_t> resolutions; // the last one is the base
    uint16_t maxWidth, maxHeight;      // pixels and lines at the base
    int unitKind;                      // option unit: 0 none, 1 feeder, 2 film unit
    bool focus;                        // answers p and q like a film scanner
    int lineDistanceResolution;        // 0: no line-distance reply
    int lineDistance;
};

const std::vector<Model>& Models();

struct Options {
    int warmup = 0;
    bool fatal = false;
    int lineDistance = -1; // -1: the model's
    int lineDistanceResolution = -1;
    int pages = 2;
    int stall = -1; // -1: never
    int blockLines = 0;
    int noise = 0;                 // each sample off by up to +-noise levels of 255, as a scan
    bool text = false;             // the text page (text_page.h) instead of the chart
    bool refill = false;           // a demo: the emptied feeder holds `pages` again
    bool dropWhileSending = false; // bytes written while answers are unread are lost
};

class Simulator {
public:
    // Parses "MODEL[,option=value...]"; returns false with a reason.
    bool Configure(const std::string& config, std::string* error);

    void Write(const uint8_t* bytes, size_t count);
    // Copies what is pending, at most `count` bytes, and says how many in
    // `got` (a short packet ends the scanner's data). With nothing pending a
    // read waits out the host's timeout and fails, as a USB read does.
    bool Read(uint8_t* out, size_t count, size_t* got);
    size_t Pending() const { return out_.size() - outPos_; }
    bool Stalled() const { return stalled_; }
    uint32_t BlocksSent() const { return blocksSent_; }
    // The host's per-transfer timeout, and who waits it out: without a
    // wait function the wait is only counted.
    void SetTimeout(uint32_t ms) { timeoutMs_ = ms; }
    void SetWait(void (*wait)(void* context, uint32_t ms), void* context) {
        wait_ = wait;
        waitContext_ = context;
    }
    uint32_t WaitedReads() const { return waitedReads_; }
    uint64_t WaitedMs() const { return waitedMs_; }
    // What a fresh power-on link holds: no unread answers, no half-received
    // command, no running scan. Only a host that asks for it gets this.
    void ResetLink();

private:
    enum class State { Idle, Escape, Params, AwaitReply };

    void ResetSettings();
    void Byte(uint8_t b);
    void Command(uint8_t letter);
    void ParamsDone();
    void Emit(std::initializer_list<uint8_t> bytes);
    void EmitInfo(uint8_t status, const std::vector<uint8_t>& data);
    void StartScan();
    void SendBlock();
    uint32_t ScannerLineBytes() const;
    void RenderLine(uint32_t index, uint8_t* out) const;
    uint16_t Noisy(uint16_t v, int64_t column, int64_t row, int channel) const;
    uint8_t Gamma(int table, uint16_t value) const;
    uint8_t MainStatus();
    uint8_t OptionStatus() const;
    void RefillSeenEmpty();

    Model model_{};
    Options options_{};
    int lineDistance_ = 0, lineDistanceResolution_ = 0;

    // Settings (reset by @).
    uint8_t colorMode_ = 0, bits_ = 8, gammaCode_ = 1, blockLinesSetting_ = 0;
    uint16_t xres_ = 0, yres_ = 0;
    uint16_t left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    bool tablesActive_ = false;
    uint8_t tables_[4][256] = {}; // R, G, B, m
    bool tableLoaded_[4] = {};

    // Device state kept across resets.
    int warmupLeft_ = 0;
    bool notReadyPending_ = false;
    int pagesLeft_ = 0;
    int pageLoaded_ = 0; // 0: none, else the page number
    int pagesFed_ = 0;
    uint8_t focusPosition_ = 0x40;
    bool focusSearched_ = false;
    uint32_t blocksSent_ = 0;
    bool stalled_ = false;

    // Command parser.
    State state_ = State::Idle;
    uint8_t command_ = 0;
    size_t paramNeed_ = 0;
    std::vector<uint8_t> params_;

    // Running scan.
    uint32_t scanLines_ = 0, scanNext_ = 0, scanLineBytes_ = 0, scanBlockLines_ = 0;
    int scanSkew_ = 0;
    int scanPage_ = 0;
    bool scanBlank_ = false;

    std::shared_ptr<TextPage> text_; // with the text option, drawn at the scan's resolution

    std::vector<uint8_t> out_;
    size_t outPos_ = 0;

    // The host's side of a read that finds nothing.
    uint32_t timeoutMs_ = 30000;
    void (*wait_)(void*, uint32_t) = nullptr;
    void* waitContext_ = nullptr;
    uint32_t waitedReads_ = 0;
    uint64_t waitedMs_ = 0;
};

// The first bytes of a transfer in hex, for traces ("02 00 0E 00 ...").
std::string HexHead(const uint8_t* p, size_t n);

} // namespace pmsim
