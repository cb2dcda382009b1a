/*
 * Plays the scanner: it takes the host's bytes one at a time, queues the answers and draws the
 * image data itself. Configure picks the model and the options and has to run first. Write feeds a
 * state machine (idle, after ESC, collecting parameters, awaiting a block's reply) that leads to
 * Command, ParamsDone, StartScan and SendBlock, which append to one queue; Read only drains that
 * queue, so a scan advances only when the host writes. StartScan fixes the line size, line count
 * and block height from the settings, and SendBlock and RenderLine work from them until the scan
 * ends.
 */
#include "simulator.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chart.h"
#include "text_page.h"

namespace pmsim {

namespace {

// Goes both ways: the scanner's yes to a command, and the host's request for the next block.
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kRefuse = 0x15;
constexpr uint8_t kCancel = 0x18;
constexpr uint8_t kEscape = 0x1B;
constexpr uint8_t kEject = 0x0C;
constexpr uint8_t kFeed = 0x19;
// Room behind the host's block buffer: no block carries more data.
constexpr uint32_t kMaxBlockData = 65286;
// Flag in the second byte of a block header. After a final block SendBlock leaves the state idle,
// so no reply is due.
constexpr uint8_t kBlockFinal = 0x20;
constexpr uint8_t kBlockNotReady = 0x80;
constexpr uint8_t kStatusFatal = 0x80;
constexpr uint8_t kStatusWarming = 0x02;
// The option status bits add up: a feeder with a page loaded and more waiting reports 0x80 + 0x40
// + 0x20 = 0xE0.
constexpr uint8_t kOptionInstalled = 0x80;
constexpr uint8_t kOptionPages = 0x40;
constexpr uint8_t kOptionLoaded = 0x20;
constexpr uint8_t kFocusFound = 0x46;
// A host that writes without ever reading finds the scanner busy: past this
// many unread answer bytes, further input is dropped.
constexpr size_t kMaxPending = size_t(1) << 20;

// Takes a whole decimal number within low..high and leaves `*value` alone otherwise.
bool ParseInt(const std::string& text, long low, long high, long* value) {
    if (text.empty())
        return false;
    // strtol reports overflow through errno but does not clear it on success, so an old error
    // would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // `end` points at the first character not used: "12x" stops at the x and is refused.
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    *value = v;
    return true;
}

// Number of bytes that follow a command letter. 0 sends the letter straight to the switch in
// Command, which refuses the ones it does not know.
size_t ParamLength(uint8_t letter) {
    switch (letter) {
    case 'A':
        // Left, top, width and height, two bytes each.
        return 8;
    case 'R':
        return 4;
    case 'z':
        return 257; // channel letter and 256 table bytes
    case 'B':
    case 'C':
    case 'D':
    case 'Z':
    case 'd':
    case 'e':
    case 'g':
    case 'p':
    case 't':
        return 1;
    default:
        return 0;
    }
}

// Low byte first: 2C 01 is 300.
uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

// Bits a sample occupies in the line: 3-bit samples travel in 4-bit slots, two to a byte.
int SlotBits(uint8_t bits) {
    return bits == 3 ? 4 : bits;
}

} // namespace

// Resolutions must be in rising order: the last one serves as the base at which the maximum width
// and height are counted. On the flatbed 10200 pixels at 1200 dpi make 8.5 inches.
const std::vector<Model>& Models() {
    static const std::vector<Model> models = {
        {"flatbed",
         "B7",
         "level 7 flatbed, 75 to 1200 dpi, 8.5 x 11.69 in",
         7,
         {75, 100, 150, 200, 300, 400, 600, 1200},
         10200,
         14030,
         0,
         false,
         0,
         0},
        {"film",
         "D1",
         "class 9 film scanner, 75 to 600 dpi, 1.5 x 6 in, colour line distance, focus",
         9,
         {75, 150, 300, 600},
         900,
         3600,
         2,
         true,
         300,
         2},
        {"classic",
         "B4",
         "old level 2 flatbed that needs the start wait, 150 to 600 dpi",
         2,
         {150, 300, 600},
         5100,
         7020,
         0,
         false,
         0,
         0},
        {"feeder",
         "B8",
         "level 8 sheet-feeding scanner, 75 to 600 dpi, 8.5 x 14 in",
         8,
         {75, 150, 300, 600},
         5100,
         8400,
         1,
         false,
         0,
         0},
    };
    return models;
}

// The first part names the model, each further one sets an option, and a repeated option overrides
// the earlier one. Values are stored while parsing goes on, so after a false result the simulator
// is only partly set; pmsim_create deletes it then.
bool Simulator::Configure(const std::string& config, std::string* error) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t comma = config.find(',', start);
        // Without a further comma the length is npos, which substr takes as the rest of the text.
        // Even an empty config gives one part, so parts[0] exists.
        parts.push_back(config.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    const Model* found = nullptr;
    for (const Model& m : Models()) {
        if (parts[0] == m.name || parts[0] == m.identity)
            found = &m;
    }
    if (found == nullptr) {
        *error = "unknown model \"" + parts[0] + "\" (models: flatbed, film, classic, feeder)";
        return false;
    }
    // A copy, because bedwidth changes the maximum width and the shared table must keep its own.
    model_ = *found;
    options_ = Options{};
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        const size_t eq = part.find('=');
        // Without an equals sign the whole part is the key and the value stays empty, which
        // ParseInt refuses: a bare "fatal" is a bad value, not a 1.
        const std::string key = part.substr(0, eq);
        const std::string text = eq == std::string::npos ? "" : part.substr(eq + 1);
        long v = 0;
        bool ok = true;
        // The comma expression yields true whatever was stored, so a value of 0 does not count as
        // a failure.
        if (key == "warmup")
            ok = ParseInt(text, 0, 1000000, &v) && ((options_.warmup = int(v)), true);
        else if (key == "fatal")
            ok = ParseInt(text, 0, 1, &v) && ((options_.fatal = v != 0), true);
        else if (key == "linedistance")
            ok = ParseInt(text, 0, 255, &v) && ((options_.lineDistance = int(v)), true);
        else if (key == "ldres")
            ok = ParseInt(text, 1, 32767, &v) && ((options_.lineDistanceResolution = int(v)), true);
        else if (key == "pages")
            ok = ParseInt(text, 0, 1000000, &v) && ((options_.pages = int(v)), true);
        else if (key == "stall")
            ok = ParseInt(text, 0, INT_MAX, &v) && ((options_.stall = int(v)), true);
        else if (key == "blocklines")
            ok = ParseInt(text, 1, 65535, &v) && ((options_.blockLines = int(v)), true);
        else if (key == "refill")
            ok = ParseInt(text, 0, 1, &v) && ((options_.refill = v != 0), true);
        else if (key == "noise")
            ok = ParseInt(text, 0, 64, &v) && ((options_.noise = int(v)), true);
        else if (key == "dropwrites")
            ok = ParseInt(text, 0, 1, &v) && ((options_.dropWhileSending = v != 0), true);
        else if (key == "text")
            ok = ParseInt(text, 0, 1, &v) && ((options_.text = v != 0), true);
        else if (key == "bedwidth")
            ok = ParseInt(text, 8, 65535, &v) && ((model_.maxWidth = uint16_t(v)), true);
        else {
            *error = "unknown option \"" + key + "\"";
            return false;
        }
        if (!ok) {
            *error = "bad value in \"" + part + "\"";
            return false;
        }
    }
    text_.reset();
    if (options_.text) {
        text_ = std::make_shared<TextPage>();
        if (!text_->Load(error))
            return false;
    }
    // A negative option value means not given, so linedistance=0 can still switch off the film
    // model's distance of 2.
    lineDistance_ = options_.lineDistance >= 0 ? options_.lineDistance : model_.lineDistance;
    lineDistanceResolution_ = options_.lineDistanceResolution > 0 ? options_.lineDistanceResolution
                                                                  : model_.lineDistanceResolution;
    // A line distance given to a model without one makes it report it, at
    // 300 dpi unless ldres says otherwise.
    if (lineDistanceResolution_ == 0 && options_.lineDistance > 0)
        lineDistanceResolution_ = 300;
    warmupLeft_ = options_.warmup;
    // Separate from warmupLeft_: status queries use up that count, but a G clears this flag, so a
    // host that polled until the warm-up ended still gets one not-ready header.
    notReadyPending_ = options_.warmup > 0 && (model_.level == 7 || model_.level == 9);
    pagesLeft_ = model_.unitKind == 1 ? options_.pages : 0;
    // Needs model_, from which it takes the resolution.
    ResetSettings();
    return true;
}

// Also serves the @ command, so it touches only settings: paper, warm-up and focus position keep
// their values.
void Simulator::ResetSettings() {
    colorMode_ = 0;
    bits_ = 8;
    gammaCode_ = 1;
    blockLinesSetting_ = 0;
    const std::vector<uint16_t>& res = model_.resolutions;
    xres_ = yres_ = std::find(res.begin(), res.end(), 300) != res.end() ? 300 : res.back();
    // An empty window: a G sent before any A gives a single final block with no data.
    left_ = top_ = width_ = height_ = 0;
    tablesActive_ = false;
    for (int t = 0; t < 4; ++t) {
        tableLoaded_[t] = false;
        for (int i = 0; i < 256; ++i)
            tables_[t][i] = uint8_t(i);
    }
}

// Going back to idle is what forgets a scan, as a later 06 then finds no block waiting. A stalled
// simulator stays stalled, and the count of blocks sent goes on.
void Simulator::ResetLink() {
    out_.clear();
    outPos_ = 0;
    state_ = State::Idle;
    params_.clear();
}

void Simulator::Emit(std::initializer_list<uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

// Frames the data as 02, status and a two-byte length, low byte first, which limits `data` to
// 65535 bytes.
void Simulator::EmitInfo(uint8_t status, const std::vector<uint8_t>& data) {
    Emit({0x02, status, uint8_t(data.size()), uint8_t(data.size() >> 8)});
    out_.insert(out_.end(), data.begin(), data.end());
}

// Leaves the command parser alone, so a read that fails changes nothing about what the scanner
// does with the next byte.
bool Simulator::Read(uint8_t* out, size_t count, size_t* got) {
    *got = 0;
    if (count > 0 && Pending() == 0) {
        // Counted before the wait function runs, so the counters already include this read while
        // it waits.
        ++waitedReads_;
        waitedMs_ += timeoutMs_;
        if (wait_ != nullptr)
            wait_(waitContext_, timeoutMs_);
        return false;
    }
    if (count > Pending())
        count = Pending();
    *got = count;
    if (count > 0)
        std::memcpy(out, out_.data() + outPos_, count);
    outPos_ += count;
    // Bytes already read are removed late, since erasing at the front moves all that follow. A
    // drained queue is simply cleared; otherwise the rest moves only when more than 65536 bytes
    // are read and they make up over half: 70000 read of 100000 moves 30000.
    if (outPos_ == out_.size()) {
        out_.clear();
        outPos_ = 0;
    } else if (outPos_ > 65536 && outPos_ * 2 > out_.size()) {
        out_.erase(out_.begin(), out_.begin() + std::ptrdiff_t(outPos_));
        outPos_ = 0;
    }
    return true;
}

void Simulator::Write(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count && Pending() <= kMaxPending; ++i) {
        // A scanner of that kind does not listen while it sends.
        if (options_.dropWhileSending && Pending() > 0)
            return;
        Byte(bytes[i]);
    }
}

// The state decides what a byte means: 1B starts a command when idle or while a block awaits its
// reply, but is plain data inside a parameter block.
void Simulator::Byte(uint8_t b) {
    switch (state_) {
    case State::Idle:
        if (b == kEscape) {
            state_ = State::Escape;
        } else if (b == kEject) {
            pageLoaded_ = 0;
            Emit({kAck});
        } else if (b == kFeed) {
            if (model_.unitKind == 1 && pagesLeft_ > 0) {
                --pagesLeft_;
                // Holds the page's running number, not just a flag: StartScan hands it on as the
                // page to draw, and 0 stands for no page.
                pageLoaded_ = ++pagesFed_;
                Emit({kAck});
            } else {
                Emit({kRefuse});
            }
        } else if (b == kAck || b == kCancel) {
            // A block reply with no block outstanding: nothing to answer.
        } else {
            Emit({kRefuse});
        }
        break;
    case State::Escape:
        // Set before the call, because Command may move on to Params, or to AwaitReply through
        // StartScan; set afterwards it would wipe that out.
        state_ = State::Idle;
        Command(b);
        break;
    case State::Params:
        params_.push_back(b);
        if (params_.size() == paramNeed_) {
            state_ = State::Idle;
            ParamsDone();
        }
        break;
    case State::AwaitReply:
        // SendBlock chooses the next state itself: waiting again, or idle after the last block or
        // a stall.
        if (b == kAck) {
            SendBlock();
        } else if (b == kCancel) {
            state_ = State::Idle;
            Emit({kAck});
        } else if (b == kEscape) {
            state_ = State::Escape; // a new command abandons the scan
        } else {
            // The state stays as it is, so a 06 after the wrong byte still fetches the next block.
            Emit({kRefuse});
        }
        break;
    }
}

// More than a query: each call uses up one warming-up answer. With warmup=2 the first two results
// carry 0x02 and the third does not.
uint8_t Simulator::MainStatus() {
    uint8_t s = 0;
    if (options_.fatal)
        s |= kStatusFatal;
    if (warmupLeft_ > 0) {
        s |= kStatusWarming;
        --warmupLeft_;
    }
    return s;
}

// A demo feeder is refilled once a status has shown it empty, so the job
// that emptied it still ends and the next one finds pages.
void Simulator::RefillSeenEmpty() {
    // Waits until the last page has also left the scanner. Command calls this after queuing its
    // answer, so the host is told of the empty feeder once before the pages return.
    if (options_.refill && model_.unitKind == 1 && pagesLeft_ == 0 && pageLoaded_ == 0)
        pagesLeft_ = options_.pages;
}

uint8_t Simulator::OptionStatus() const {
    if (model_.unitKind == 0)
        return 0;
    uint8_t s = kOptionInstalled;
    if (model_.unitKind == 1) {
        if (pagesLeft_ > 0)
            s |= kOptionPages;
        if (pageLoaded_ != 0)
            s |= kOptionLoaded;
    }
    return s;
}

// A letter with parameters is acknowledged twice: here, before its parameters arrive, and again by
// ParamsDone when they are complete and valid.
void Simulator::Command(uint8_t letter) {
    const size_t need = ParamLength(letter);
    if (need > 0) {
        command_ = letter;
        paramNeed_ = need;
        params_.clear();
        state_ = State::Params;
        Emit({kAck});
        return;
    }
    switch (letter) {
    case '@':
        ResetSettings();
        Emit({kAck});
        break;
    case 'I': {
        // For the flatbed this comes to 2 identity letters, 8 resolutions of 3 bytes and 5 bytes
        // for the maximum size: 31 bytes.
        std::vector<uint8_t> data = {uint8_t(model_.identity[0]), uint8_t(model_.identity[1])};
        for (uint16_t r : model_.resolutions)
            data.insert(data.end(), {'R', uint8_t(r), uint8_t(r >> 8)});
        data.insert(data.end(), {'A', uint8_t(model_.maxWidth), uint8_t(model_.maxWidth >> 8),
                                 uint8_t(model_.maxHeight), uint8_t(model_.maxHeight >> 8)});
        EmitInfo(0, data);
        break;
    }
    case 'i':
        // A resolution of 0 marks a scanner without a line distance to report.
        if (lineDistanceResolution_ <= 0) {
            Emit({kRefuse});
            break;
        }
        EmitInfo(0, {uint8_t(lineDistanceResolution_), uint8_t(lineDistanceResolution_ >> 8), 0, 0,
                     uint8_t(lineDistance_), 0});
        break;
    case 'f': {
        std::vector<uint8_t> data(14, 0);
        data[0] = MainStatus();
        data[1] = OptionStatus();
        EmitInfo(0, data);
        RefillSeenEmpty();
        break;
    }
    // Unlike f, this does not call MainStatus and so uses up no warm-up answer.
    case '?': {
        std::vector<uint8_t> data(8, 0);
        data[0] = uint8_t(model_.unitKind);
        data[1] = OptionStatus();
        EmitInfo(0, data);
        RefillSeenEmpty();
        break;
    }
    // Answered on each model: the first byte is 0 when a position follows and 1 when there is no
    // focus.
    case 'q':
        if (model_.focus)
            EmitInfo(0, {0x00, focusPosition_});
        else
            EmitInfo(0, {0x01, 0x00});
        break;
    case 'G':
        StartScan();
        break;
    default:
        Emit({kRefuse});
        break;
    }
}

// Checks the complete block for command_ and stores it only when it is valid, so a refused command
// leaves the earlier setting in force. Byte calls it once params_ has its full length, which makes
// the fixed offsets below readable.
void Simulator::ParamsDone() {
    const uint8_t* p = params_.data();
    const uint8_t v = p[0];
    const uint32_t base = model_.resolutions.back();
    bool ok = true;
    switch (command_) {
    case 'C':
        // Mode 2 is accepted but stored as 1, so the scan code has to test for one value only.
        ok = v == 0 || v == 1 || v == 2 || v == 0x12 || v == 0x13;
        if (ok)
            colorMode_ = v == 2 ? 1 : v;
        break;
    case 'D':
        ok = v == 1 || v == 3 || v == 4 || v == 8 || v == 16;
        if (ok)
            bits_ = v;
        break;
    case 'Z':
        ok = v <= 4 || v == 0x10 || v == 0x20;
        if (ok) {
            gammaCode_ = v;
            // Loaded tables are kept either way; this only decides whether Gamma consults them.
            tablesActive_ = v == 3 || v == 4;
        }
        break;
    case 'd':
        // 0 sets no limit: StartScan then takes as many lines as fit.
        blockLinesSetting_ = v;
        break;
    case 'p':
        // Without a focus the value is ignored but still acknowledged.
        if (model_.focus) {
            if (v == 0xFF) {
                focusSearched_ = true;
                focusPosition_ = kFocusFound;
            } else {
                focusSearched_ = false;
                focusPosition_ = v;
            }
        }
        break;
    case 'R': {
        const uint16_t x = Le16(p), y = Le16(p + 2);
        // The vertical resolution may be a multiple of a listed one (line
        // averaging scans at meanNum times the resolution).
        ok = x >= 1 && x <= base && y >= 1 && y <= 4 * base;
        if (ok) {
            xres_ = x;
            yres_ = y;
        }
        break;
    }
    case 'A': {
        // Held in 32 bits so that the sums below cannot wrap: 65000 + 1000 would come out as 464
        // in 16 bits.
        const uint32_t l = Le16(p), t = Le16(p + 2), w = Le16(p + 4), h = Le16(p + 6);
        // Lenient by one pixel: hosts round the maximum at the scan resolution.
        const uint64_t maxW = (uint64_t(model_.maxWidth) * xres_ + base - 1) / base;
        const uint64_t maxH = (uint64_t(model_.maxHeight) * yres_ + base - 1) / base;
        // The limits follow the resolution in force, so R has to come before A. They are rounded
        // up: film at 75 dpi has 900 * 75 / 600 = 112.5, hence 113. A width in multiples of 8
        // makes a 1-bit line end on a whole byte.
        ok = w % 8 == 0 && l + w <= maxW && t + h <= maxH;
        if (ok) {
            left_ = uint16_t(l);
            top_ = uint16_t(t);
            width_ = uint16_t(w);
            height_ = uint16_t(h);
        }
        break;
    }
    case 'z': {
        // Stays -1 for an unknown letter, which is refused only after all 257 bytes have been
        // taken.
        int table = -1;
        switch (v) {
        case 'R':
            table = 0;
            break;
        case 'G':
            table = 1;
            break;
        case 'B':
            table = 2;
            break;
        case 'm':
            table = 3;
            break;
        }
        ok = table >= 0;
        if (ok) {
            std::memcpy(tables_[table], p + 1, 256);
            tableLoaded_[table] = true;
        }
        break;
    }
    default: // B, e, g, t: any value
        break;
    }
    Emit({ok ? kAck : kRefuse});
}

// Bytes of one line as sent. Only mode 0x13 puts all three colours in a line: 2552 pixels take
// 2552 bytes at 8 bits, 7656 in that mode, and 319 at 1 bit.
uint32_t Simulator::ScannerLineBytes() const {
    const uint32_t bits = uint32_t(SlotBits(bits_)) * width_;
    return colorMode_ == 0x13 ? 3 * bits / 8 : bits / 8;
}

void Simulator::StartScan() {
    if (stalled_)
        return;
    // No scan begins and the state remains idle, so the host has to send G again.
    if (notReadyPending_) {
        notReadyPending_ = false;
        Emit({0x02, kBlockNotReady, 0, 0, 0, 0});
        return;
    }
    const bool lineSequential = colorMode_ == 1 || colorMode_ == 0x12;
    scanLineBytes_ = ScannerLineBytes();
    // Line-sequential modes send red, green and blue as separate lines: a height of 100 makes 300
    // lines.
    scanLines_ = uint32_t(height_) * (lineSequential ? 3 : 1);
    scanNext_ = 0;
    scanSkew_ = 0;
    // Rows by which each colour trails the one before, scaled to the vertical resolution and
    // rounded down: the film model's 2 lines at 300 dpi become 4 at 600 dpi and 0 at 75.
    if ((colorMode_ == 0x12 || colorMode_ == 0x13) && lineDistance_ > 0 &&
        lineDistanceResolution_ > 0)
        scanSkew_ = lineDistance_ * yres_ / lineDistanceResolution_;
    // A feeder with no page loaded still scans, but delivers white.
    scanBlank_ = model_.unitKind == 1 && pageLoaded_ == 0;
    scanPage_ = pageLoaded_;
    // Has to precede SendBlock, whose lines ask text_ for pixels of this page at this resolution.
    if (text_)
        text_->Prepare(scanPage_, xres_, yres_);
    // The header has two bytes for the line size. With bedwidth=12000, a full 16-bit colour line
    // at 1200 dpi needs 12000 * 6 = 72000.
    if (scanLineBytes_ > 0xFFFF) {
        // Not describable in a block header: end the scan with no data.
        Emit({0x02, kBlockFinal, 0, 0, 0, 0});
        return;
    }
    // Whole lines that fit in one block: at 2552 bytes a line, 65286 / 2552 gives 25. An empty
    // line must not reach the division.
    const uint32_t fit =
        scanLineBytes_ ? std::max<uint32_t>(1, kMaxBlockData / scanLineBytes_) : 0xFFFF;
    // ESC d and blocklines=N can only lower the number, and the smaller one wins.
    uint32_t n = blockLinesSetting_ ? std::min<uint32_t>(blockLinesSetting_, fit) : fit;
    if (options_.blockLines > 0)
        n = std::min<uint32_t>(n, uint32_t(options_.blockLines));
    scanBlockLines_ = std::min<uint32_t>(std::max<uint32_t>(n, 1), 0xFFFF);
    SendBlock();
}

// Queues one block, a 6-byte header and its lines, for the G and for each 06 after it. The state
// starts as idle, which is right for a stall and for the final block, and changes to AwaitReply
// only when lines remain.
void Simulator::SendBlock() {
    state_ = State::Idle;
    // Counts blocks over all scans and is tested before anything is queued: stall=2 delivers two
    // whole blocks and then falls silent, stall=0 delivers none.
    if (options_.stall >= 0 && blocksSent_ >= uint32_t(options_.stall)) {
        stalled_ = true;
        return;
    }
    // The last block takes what is left: 60 lines in blocks of 25 go out as 25, 25 and 10, the
    // third marked final.
    const uint32_t count = std::min(scanBlockLines_, scanLines_ - scanNext_);
    const bool final = scanNext_ + count == scanLines_;
    Emit({0x02, uint8_t(final ? kBlockFinal : 0), uint8_t(scanLineBytes_),
          uint8_t(scanLineBytes_ >> 8), uint8_t(count), uint8_t(count >> 8)});
    // Kept as an offset, because the resize may move the queue; pointers into it are taken only
    // afterwards.
    const size_t at = out_.size();
    out_.resize(at + size_t(count) * scanLineBytes_);
    for (uint32_t i = 0; i < count; ++i)
        RenderLine(scanNext_ + i, out_.data() + at + size_t(i) * scanLineBytes_);
    scanNext_ += count;
    ++blocksSent_;
    if (!final)
        state_ = State::AwaitReply;
}

// Looks up the upper 8 bits of a 16-bit sample, so 0x80FF is treated as 0x80. Without a suitable
// loaded table that value passes unchanged.
uint8_t Simulator::Gamma(int table, uint16_t value) const {
    const uint8_t v = uint8_t(value >> 8);
    if (!tablesActive_)
        return v;
    // Grey uses the single table, else the green one; a colour uses its own
    // table, else the single one.
    int use = -1;
    if (table == 3)
        use = tableLoaded_[3] ? 3 : (tableLoaded_[1] ? 1 : -1);
    else
        use = tableLoaded_[table] ? table : (tableLoaded_[3] ? 3 : -1);
    return use < 0 ? v : tables_[use][v];
}

// A sample moved by a pseudo-random amount of up to +-noise levels (of 255),
// the same for the same place on every scan: the chart alone compresses far
// better than a real page does.
uint16_t Simulator::Noisy(uint16_t v, int64_t column, int64_t row, int channel) const {
    // Hashing the place instead of keeping a generator makes the result independent of the order
    // in which lines are drawn. The channel counts from 1, as 0 would cancel its term.
    uint64_t h = uint64_t(column) * 0x9E3779B97F4A7C15ull ^ uint64_t(row) * 0xC2B2AE3D27D4EB4Full ^
                 uint64_t(channel + 1) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    // For noise=2 the span is 5, so the remainder 0..4 becomes -2..2. The factor 257 turns levels
    // of 255 into 16-bit ones, as 255 * 257 = 65535.
    const int span = 2 * options_.noise + 1;
    const int32_t moved = int32_t(v) + (int32_t(h % uint64_t(span)) - options_.noise) * 257;
    // Held at the ends, so that noise on white cannot wrap round to black.
    return uint16_t(moved < 0 ? 0 : moved > 0xFFFF ? 0xFFFF : moved);
}

// Draws line `index` of the scan, counted in lines sent, from the settings and the position alone.
// Where the blocks are cut therefore makes no difference to the picture.
void Simulator::RenderLine(uint32_t index, uint8_t* out) const {
    const bool lineSequential = colorMode_ == 1 || colorMode_ == 0x12;
    const bool pixelColour = colorMode_ == 0x13;
    const uint32_t image = lineSequential ? index / 3 : index;
    const int channel = lineSequential ? int(index % 3) : -1;
    const int slot = SlotBits(bits_);
    const uint32_t w = width_;
    // Needed because `put` ORs samples smaller than a byte into place.
    std::memset(out, 0, scanLineBytes_);

    auto pixel = [&](uint32_t i, int c) -> Rgb16 {
        if (scanBlank_)
            return kWhite;
        const int64_t row = int64_t(top_) + image - (c > 0 ? int64_t(c) * scanSkew_ : 0);
        const int64_t column = int64_t(left_) + i;
        Rgb16 px =
            text_ ? text_->Pixel(column, row) : ChartPixel(column, row, xres_, yres_, scanPage_);
        if (options_.noise > 0) {
            px.r = Noisy(px.r, column, row, 0);
            px.g = Noisy(px.g, column, row, 1);
            px.b = Noisy(px.b, column, row, 2);
        }
        return px;
    };
    // Sample of one channel (0..2) or grey (3), reduced to the scanner's bits.
    auto sample = [&](uint32_t i, int c) -> uint32_t {
        uint16_t v;
        if (c == 3) {
            // The 0 asks for an unshifted row, not for red: grey is mixed from the three colours
            // of one place.
            v = GreyOf(pixel(i, 0));
        } else {
            const Rgb16 px = pixel(i, c);
            v = c == 0 ? px.r : (c == 1 ? px.g : px.b);
        }
        // 16-bit samples go out as they are, past the gamma tables.
        if (bits_ == 16)
            return v;
        const uint8_t t = Gamma(c, v);
        switch (bits_) {
        case 8:
            return t;
        case 4:
            return t >> 4;
        case 3:
            return uint32_t(t >> 5) << 1; // the level in the top 3 bits of the nibble
        default:
            // One bit: 1 for the lighter half, judged after the gamma table.
            return t >= 0x80 ? 1 : 0;
        }
    };
    auto put = [&](uint8_t* dst, uint32_t j, uint32_t s) {
        // Sample j of a packed run of `slot`-bit samples, first in the high bits.
        if (slot == 16) {
            // 16-bit samples go low byte first.
            dst[2 * j] = uint8_t(s);
            dst[2 * j + 1] = uint8_t(s >> 8);
        } else if (slot == 8) {
            dst[j] = uint8_t(s);
        } else {
            const uint32_t bit = j * slot;
            // With 4-bit slots, sample 0 is shifted by 4 into the high half and sample 1 by 0 into
            // the low half.
            dst[bit / 8] |= uint8_t(s << (8 - slot - bit % 8));
        }
    };

    if (!pixelColour) {
        const int c = channel < 0 ? 3 : channel;
        for (uint32_t i = 0; i < w; ++i)
            put(out, i, sample(i, c));
        return;
    }
    // One line, colours per group of pixels: a byte (or a 16-bit sample)
    // per colour holds the group's pixels, red, green, blue in turn.
    const uint32_t group = slot < 8 ? 8 / slot : 1;
    const uint32_t groupBytes = slot < 8 ? 1 : slot / 8;
    for (uint32_t i = 0; i < w; ++i) {
        // At 1 bit, pixel 10 is in group 1 at place 2: its red, green and blue are the third bit
        // from the top in bytes 3, 4 and 5.
        const uint32_t g = i / group, j = i % group;
        for (int c = 0; c < 3; ++c)
            put(out + (size_t(g) * 3 + c) * groupBytes, j, sample(i, c));
    }
}

// Shows 24 bytes at most, then dots, so that a whole image block still makes a short trace line.
std::string HexHead(const uint8_t* p, size_t n) {
    std::string s;
    // Room for a blank, two digits and the closing zero.
    char hex[4];
    for (size_t i = 0; i < n && i < 24; ++i) {
        std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", p[i]);
        s += hex;
    }
    if (n > 24)
        s += " ...";
    return s;
}

} // namespace pmsim
