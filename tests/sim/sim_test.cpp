// The simulated scanner on its own: wire replies, image data against the
// chart, device state, and the socket transport.
#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "chart.h"
#include "pmscan_hostdevices.h"
#include "pmscan_sim.h"
#include "socket_device.h"
#include "support/hex.h"

namespace {

using Bytes = std::vector<uint8_t>;

using pmtest::Hex;

// Talks to a device object byte for byte, as the library would.
class Wire {
public:
    // The device is borrowed and not released here; it belongs to the Sim, Served or host device
    // it came from.
    explicit Wire(PMDevice* device) : device_(device) {}
    // Results below 0 are failures. The assertion leaves only Send, so a test goes on after a
    // failed write and its later checks fail too.
    void Send(const Bytes& b) {
        ASSERT_GE(device_->vtbl->RawWriteData(device_, b.data(), uint32_t(b.size()), nullptr), 0);
    }
    // Reads exactly n bytes; empty with a failure when they are not there.
    Bytes Read(size_t n) {
        Bytes b = ReadSome(n);
        if (b.size() != n) {
            // googletest's ASSERT macros need a function returning void, so the failure is added
            // by hand and an empty result returned.
            ADD_FAILURE() << "read of " << n << " delivered " << b.size();
            return {};
        }
        return b;
    }
    // Reads at most n bytes: what the device delivered.
    Bytes ReadSome(size_t n) {
        // `count` works both ways: it tells the device how much room there is and comes back as
        // the number of bytes delivered. A failed read and a count beyond the room both give an
        // empty result.
        Bytes b(n);
        uint32_t count = uint32_t(n);
        if (device_->vtbl->RawReadData(device_, b.data(), &count, nullptr) < 0 || count > n)
            return {};
        b.resize(count);
        return b;
    }
    // True only if the call fails and also sets the count to 0. A short delivery is a success and
    // gives false, and its bytes are used up.
    bool ReadFails(size_t n) {
        Bytes b(n + 1);
        uint32_t count = uint32_t(n);
        return device_->vtbl->RawReadData(device_, b.data(), &count, nullptr) < 0 && count == 0;
    }
    // A command with a parameter block: both acknowledged.
    std::string Param(uint8_t letter, const Bytes& block) {
        // The first answer is for the command, the second for the block. "06 06" means both were
        // taken; "06 15" means the command is known but its value was refused, as with a depth of
        // 12.
        Send({0x1B, letter});
        const Bytes ack = Read(1);
        Send(block);
        return Hex(ack) + " " + Hex(Read(1));
    }
    // An information reply: header and data.
    Bytes Info(uint8_t letter) {
        Send({0x1B, letter});
        const Bytes head = Read(4);
        // Anything other than the 02 header is returned as it came, so a comparison that fails
        // shows what the scanner did say.
        if (head.size() != 4 || head[0] != 0x02)
            return head;
        // The length is in the last two header bytes, low byte first; the shift binds tighter than
        // the |. Exactly that many bytes are read, so a wrong length shows as a failed read or as
        // bytes left pending.
        return Read(size_t(head[2] | head[3] << 8));
    }

private:
    PMDevice* device_;
};

// Owns one simulator for the length of a test.
class Sim {
public:
    explicit Sim(const char* config) {
        char error[200] = "";
        sim_ = pmsim_create(config, error, sizeof error);
        // EXPECT, since ASSERT cannot be used in a constructor; the simulator's own message
        // explains a refused config.
        EXPECT_NE(sim_, nullptr) << error;
    }
    ~Sim() { pmsim_destroy(sim_); }
    PMSim* get() { return sim_; }
    PMDevice* device() { return pmsim_device(sim_); }

private:
    PMSim* sim_;
};

// Words as they go over the wire, low byte first: 300 (0x012C) becomes 2C 01.
Bytes Le(std::initializer_list<uint16_t> words) {
    Bytes b;
    for (uint16_t w : words) {
        b.push_back(uint8_t(w));
        b.push_back(uint8_t(w >> 8));
    }
    return b;
}

// Sets mode, bits, resolution and area, each acknowledged.
void Configure(Wire& w, uint8_t mode, uint8_t bits, uint16_t res, uint16_t left, uint16_t top,
               uint16_t width, uint16_t height, uint8_t lines = 0) {
    // The resolution goes before the area because the area is in pixels at that resolution and is
    // checked against the glass. The line count is sent even when it is 0, so that one from an
    // earlier Configure does not stay in force.
    EXPECT_EQ(w.Param('C', {mode}), "06 06");
    EXPECT_EQ(w.Param('D', {bits}), "06 06");
    EXPECT_EQ(w.Param('R', Le({res, res})), "06 06");
    EXPECT_EQ(w.Param('A', Le({left, top, width, height})), "06 06");
    EXPECT_EQ(w.Param('d', {lines}), "06 06");
}

// One block of image data. Status 0x20 marks the last block of a scan; lineBytes is the length of
// one transmitted line, whatever the mode puts into it.
struct Block {
    uint8_t status = 0;
    uint16_t lineBytes = 0, lines = 0;
    Bytes data;
};

// Reads the six header bytes (02, status, bytes per line, number of lines, both low byte first)
// and then bytes times lines of data. It sends no reply; the caller decides between 06 for the
// next block and 18 to cancel.
Block ReadBlock(Wire& w) {
    Block b;
    const Bytes h = w.Read(6);
    // A block of zeros goes back when the header is short; its lineBytes of 0 ends the loop in
    // ScanAll.
    if (h.size() != 6)
        return b;
    EXPECT_EQ(h[0], 0x02);
    b.status = h[1];
    b.lineBytes = uint16_t(h[2] | h[3] << 8);
    b.lines = uint16_t(h[4] | h[5] << 8);
    b.data = w.Read(size_t(b.lineBytes) * b.lines);
    return b;
}

// The whole image after G: every block answered with 06.
Bytes ScanAll(Wire& w, std::vector<Block>* blocks = nullptr) {
    w.Send({0x1B, 'G'});
    Bytes all;
    // The limit keeps a simulator that never marks a last block from holding up the test for ever.
    for (int guard = 0; guard < 10000; ++guard) {
        Block b = ReadBlock(w);
        all.insert(all.end(), b.data.begin(), b.data.end());
        if (blocks)
            blocks->push_back(b);
        // The last block ends the loop before the 06 is sent, so it gets no reply, and the scanner
        // is ready for the next command.
        if (b.status & 0x20 || b.lineBytes == 0)
            break;
        w.Send({0x06});
    }
    return all;
}

// ---------------------------------------------------------------------------

TEST(SimIdentity, RepliesPerModel) {
    struct Case {
        const char* config;
        const char* identity; // whole data block
    };
    const Case cases[] = {
        {"film", "44 31 52 4B 00 52 96 00 52 2C 01 52 58 02 41 84 03 10 0E"},
        {"classic", "42 34 52 96 00 52 2C 01 52 58 02 41 EC 13 6C 1B"},
        {"feeder", "42 38 52 4B 00 52 96 00 52 2C 01 52 58 02 41 EC 13 D0 20"},
        {"flatbed", "42 37 52 4B 00 52 64 00 52 96 00 52 C8 00 52 2C 01 52 90 01 52 58 02 52 "
                    "B0 04 41 D8 27 CE 36"},
    };
    for (const Case& c : cases) {
        Sim sim(c.config);
        Wire w(sim.device());
        EXPECT_EQ(Hex(w.Info('I')), c.identity) << c.config;
        // The length in the header covered the whole reply, with nothing after it.
        EXPECT_EQ(pmsim_pending(sim.get()), 0u);
    }
}

TEST(SimIdentity, LineDistanceReplyOnlyWhereReported) {
    Sim film("film");
    Wire f(film.device());
    EXPECT_EQ(Hex(f.Info('i')), "2C 01 00 00 02 00");
    // The options come back in the reply: 600 is 0x0258, sent as 58 02, and the distance follows
    // as 04 00.
    Sim tuned("film,linedistance=4,ldres=600");
    Wire t(tuned.device());
    EXPECT_EQ(Hex(t.Info('i')), "58 02 00 00 04 00");
    Sim flat("flatbed");
    Wire b(flat.device());
    // The flatbed refuses the command with a single 15. Info would ask for four header bytes and
    // report a failure, so the exchange is written out here.
    b.Send({0x1B, 'i'});
    EXPECT_EQ(Hex(b.Read(1)), "15");
}

TEST(SimSpec, RefusesUnknownModelsAndOptions) {
    for (const char* config : {"scanjet", "flatbed,warmup", "flatbed,warmup=x", "film,fatal=2",
                               "feeder,colour=1", "flatbed,blocklines=0", "flatbed,text=2", ""}) {
        // Starts empty, so a non-empty text afterwards was written by this very call.
        char error[200] = "";
        PMSim* sim = pmsim_create(config, error, sizeof error);
        EXPECT_EQ(sim, nullptr) << config;
        EXPECT_NE(error[0], '\0') << config;
        // In the passing case this is a call with null, which must do no harm; if a config is
        // wrongly accepted it frees the simulator.
        pmsim_destroy(sim);
    }
    // Model indexes start at 0, so 4 is the first one past the end and has no name.
    ASSERT_EQ(pmsim_model_count(), 4u);
    EXPECT_STREQ(pmsim_model_name(1), "film");
    EXPECT_EQ(pmsim_model_name(4), nullptr);
}

TEST(SimProtocol, AcknowledgesAndRefuses) {
    Sim sim("flatbed");
    Wire w(sim.device());
    struct Case {
        uint8_t letter;
        Bytes block;
        const char* answer;
    };
    // The cases run in order on one scanner and build on each other. The areas are judged at 300
    // dpi because the last accepted R set that; the refused ones before it changed nothing. At a
    // left edge of 8 a width of 2544 ends at 2552, beyond the 2550 of the glass, and 3000 + 600
    // ends below the 3508 lines accepted above. A 'z' block is one letter naming the table and 256
    // entries.
    const Case cases[] = {
        {'C', {0x13}, "06 06"},
        {'C', {0x05}, "06 15"}, // no such colour mode
        {'D', {16}, "06 06"},
        {'D', {12}, "06 15"}, // no such depth
        {'Z', {0x20}, "06 06"},
        {'Z', {0x07}, "06 15"},
        {'R', Le({300, 600}), "06 06"},
        {'R', Le({2400, 300}), "06 15"}, // above the base resolution
        {'R', Le({0, 300}), "06 15"},
        {'R', Le({300, 300}), "06 06"},
        {'A', Le({0, 0, 2544, 3508}), "06 06"}, // the whole area at 300 dpi
        {'A', Le({0, 0, 2552, 100}), "06 15"},  // wider than the glass (2550)
        {'A', Le({8, 0, 2544, 100}), "06 15"},
        {'A', Le({0, 0, 850, 100}), "06 15"},  // width not a multiple of 8
        {'A', Le({0, 3000, 8, 600}), "06 15"}, // below the glass
        {'z', Bytes(257, 'G'), "06 06"},
        {'z', Bytes(257, 'Q'), "06 15"}, // no such table
        {'B', {1}, "06 06"},
        {'g', {1}, "06 06"},
        {'t', {0x33}, "06 06"},
        {'e', {0}, "06 06"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(w.Param(c.letter, c.block), c.answer) << char(c.letter);
    // An unknown command is refused at once with one byte, without waiting for a parameter block.
    w.Send({0x1B, 'X'});
    EXPECT_EQ(Hex(w.Read(1)), "15");
    w.Send({0x1B, '@'});
    EXPECT_EQ(Hex(w.Read(1)), "06");
    w.Send({0x42}); // a stray byte outside any command
    EXPECT_EQ(Hex(w.Read(1)), "15");
    EXPECT_EQ(pmsim_pending(sim.get()), 0u);
}

TEST(SimProtocol, ChunkingDoesNotMatter) {
    // Three commands in a row with nothing read in between: the answers queue up in order, and the
    // parser has to find the ends of the parameter blocks by itself, even with one byte per write.
    const Bytes stream = {0x1B, 'R', 0x2C, 0x01, 0x2C, 0x01, 0x1B, 'C', 0x00, 0x1B, 'I'};
    Sim whole("classic"), bytewise("classic");
    Wire a(whole.device()), b(bytewise.device());
    a.Send(stream);
    for (uint8_t byte : stream)
        b.Send({byte});
    const size_t n = pmsim_pending(whole.get());
    // Asserted before the reads, which ask both devices for the same n bytes.
    ASSERT_EQ(n, pmsim_pending(bytewise.get()));
    EXPECT_EQ(Hex(a.Read(n)), Hex(b.Read(n)));
    EXPECT_EQ(n, 2u + 2 + 4 + 16); // R and C: two acks each; I: header and data
}

TEST(SimProtocol, AReadDeliversWhatIsPendingAndWaitsOnlyWhenNothingIs) {
    Sim sim("flatbed");
    // The wait is set so that it can be recognised: one read that found nothing adds 1 to the
    // waited reads and 700 to the waited time.
    pmsim_set_timeout(sim.get(), 700);
    Wire w(sim.device());
    EXPECT_TRUE(w.ReadFails(1));
    EXPECT_EQ(pmsim_waited_reads(sim.get()), 1u);
    EXPECT_EQ(pmsim_waited_ms(sim.get()), 700u);
    w.Send({0x1B, '@'});
    EXPECT_EQ(Hex(w.ReadSome(2)), "06") << "a short read ends the answer";
    EXPECT_TRUE(w.ReadFails(1));
    // Still only the two reads that found nothing; the short read in between did not wait for its
    // second byte.
    EXPECT_EQ(pmsim_waited_reads(sim.get()), 2u);
    // A timed-out read is an ordinary failure: the next exchange works.
    w.Send({0x1B, '@'});
    EXPECT_EQ(Hex(w.Read(1)), "06");
}

// What the scanner does with bytes written outside the exchange it expects:
// while a block is unread or awaits its reply, when idle, and while a
// parameter block is due; with and without dropping writes while it sends.
TEST(SimProtocol, BytesWrittenOutsideTheExchange) {
    struct Step {
        Bytes written;
        size_t read; // bytes of the answer read before the next step
    };
    // A 16 x 4 grey scan at 300 dpi in blocks of two lines: 6 + 32 bytes each.
    const std::vector<Step> started = {{{0x1B, 'd'}, 1},
                                       {{2}, 1},
                                       {{0x1B, 'A'}, 1},
                                       {{0, 0, 0, 0, 16, 0, 4, 0}, 1},
                                       {{0x1B, 'G'}, 0}};
    // Takes the steps by value, so `started` stays as it is, and adds to the last step, the G.
    // Reading 38 bytes there takes the whole first block of 6 + 32; reading 3 leaves 35 unread.
    auto with = [&](std::vector<Step> steps, size_t extraRead) {
        steps.back().read += extraRead;
        return steps;
    };
    struct Case {
        const char* name;
        const char* config;
        std::vector<Step> before;
        Bytes written;
        size_t blockBytesLeft; // unread bytes of the block, before `answer`
        const char* answer;    // what the scanner sends after them
    };
    // For two 18s one 06 is expected: the first ends the scan, the second finds the scanner idle
    // and is ignored. While an area is due, ESC @ counts as the first two of its eight bytes and
    // gets no answer. In the run of 258 bytes of 18, eight complete the area, whose values of
    // 0x1818 are refused with 15, and the other 250 are ignored.
    const Case cases[] = {
        {"idle: 06 and 18 ignored, others refused", "flatbed", {}, {0x06, 0x18, 0x41}, 0, "15"},
        {"awaiting the reply: ESC abandons the scan",
         "flatbed",
         with(started, 38),
         {0x1B, '@'},
         0,
         "06"},
        {"awaiting the reply: 18 ends the scan",
         "flatbed",
         with(started, 38),
         {0x18, 0x18},
         0,
         "06"},
        {"block unread: ESC taken", "flatbed", with(started, 3), {0x1B, '@'}, 35, "06"},
        {"block unread: ESC dropped",
         "flatbed,dropwrites=1",
         with(started, 3),
         {0x1B, '@'},
         35,
         ""},
        {"parameter due: ESC swallowed", "flatbed", {{{0x1B, 'A'}, 1}}, {0x1B, '@'}, 0, ""},
        {"parameter due: completed by a run of 18",
         "flatbed,dropwrites=1",
         {{{0x1B, 'A'}, 1}},
         Bytes(258, 0x18),
         0,
         "15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim(c.config);
        Wire w(sim.device());
        for (const Step& step : c.before) {
            w.Send(step.written);
            if (step.read) {
                ASSERT_EQ(w.ReadSome(step.read).size(), step.read);
            }
        }
        w.Send(c.written);
        // Asks for more than can be pending, so one read takes everything: the rest of the block
        // and the answer after it.
        Bytes rest = w.ReadSome(65536);
        // Must hold before the iterator below is moved on by blockBytesLeft.
        ASSERT_GE(rest.size(), c.blockBytesLeft);
        EXPECT_EQ(Hex(Bytes(rest.begin() + long(c.blockBytesLeft), rest.end())), c.answer);
        EXPECT_EQ(pmsim_pending(sim.get()), 0u);
        // The condition groups as (answer or block bytes) ? 0 : 1. The final read waits only where
        // there is nothing at all to deliver, as with the swallowed ESC; the reads in the steps
        // before find their bytes ready.
        EXPECT_EQ(pmsim_waited_reads(sim.get()), c.answer[0] || c.blockBytesLeft ? 0u : 1u);
    }
}

// ---------------------------------------------------------------------------

TEST(SimBlocks, FollowTheLineCountAndWaitForEachReply) {
    Sim sim("flatbed");
    Wire w(sim.device());
    // Seven lines in blocks of three come as 3, 3 and 1, with 64 bytes a line at 8 bits grey.
    Configure(w, 0, 8, 300, 0, 0, 64, 7, 3);
    w.Send({0x1B, 'G'});
    const Block first = ReadBlock(w);
    EXPECT_EQ(first.status, 0x00);
    EXPECT_EQ(first.lineBytes, 64);
    EXPECT_EQ(first.lines, 3);
    EXPECT_TRUE(w.ReadFails(1)) << "the next block waits for 06";
    w.Send({0x06});
    EXPECT_EQ(ReadBlock(w).lines, 3);
    w.Send({0x06});
    const Block last = ReadBlock(w);
    EXPECT_EQ(last.status, 0x20);
    EXPECT_EQ(last.lines, 1);
    EXPECT_EQ(pmsim_pending(sim.get()), 0u);
}

TEST(SimBlocks, LineCountZeroFillsTheHostBuffer) {
    Sim sim("flatbed");
    Wire w(sim.device());
    // 3 x 2544 bytes per line: 8 lines fit into 65286 bytes.
    Configure(w, 0x13, 8, 300, 0, 0, 2544, 20, 0);
    std::vector<Block> blocks;
    ScanAll(w, &blocks);
    // Twenty lines come as 8, 8 and 4. A line is 3 x 2544 = 7632 bytes; eight make 61056, and a
    // ninth would pass 65286.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].lines, 8);
    EXPECT_EQ(blocks[0].lineBytes, 7632);
    EXPECT_EQ(blocks[2].lines, 4);
    // A line count that would overflow the host's room is cut to what fits.
    Configure(w, 0x13, 8, 300, 0, 0, 2544, 20, 255);
    blocks.clear();
    ScanAll(w, &blocks);
    // 255 lines would be nearly two million bytes.
    EXPECT_EQ(blocks[0].lines, 8);
}

TEST(SimBlocks, CancelIsAnsweredWithOneByteAndEndsTheScan) {
    Sim sim("flatbed");
    Wire w(sim.device());
    // At one bit a pixel, 64 pixels are 8 bytes, so the full scan at the end is 50 x 8 = 400
    // bytes.
    Configure(w, 0, 1, 300, 0, 0, 64, 50, 4);
    w.Send({0x1B, 'G'});
    ReadBlock(w);
    // Sent in place of the 06 that would fetch the next block.
    w.Send({0x18});
    EXPECT_EQ(Hex(w.Read(1)), "06");
    EXPECT_EQ(pmsim_pending(sim.get()), 0u);
    w.Send({0x06}); // no block is outstanding any more: ignored
    EXPECT_EQ(pmsim_pending(sim.get()), 0u);
    // A new scan runs normally.
    std::vector<Block> blocks;
    // Runs without a new Configure: the cancel ended the scan but kept its settings.
    EXPECT_EQ(ScanAll(w, &blocks).size(), 50u * 8);
}

TEST(SimBlocks, StallStopsAnsweringAfterKBlocks) {
    // The line count of 0 leaves the block size to the scanner, and blocklines=5 sets it. Forty
    // lines would take eight blocks, but the simulator falls silent after two.
    Sim sim("flatbed,stall=2,blocklines=5");
    Wire w(sim.device());
    Configure(w, 0, 8, 300, 0, 0, 16, 40, 0);
    w.Send({0x1B, 'G'});
    EXPECT_EQ(ReadBlock(w).lines, 5);
    w.Send({0x06});
    EXPECT_EQ(ReadBlock(w).lines, 5);
    w.Send({0x06});
    // The 06 was sent and still no header comes, which is what a host sees of a hung scanner.
    EXPECT_TRUE(w.ReadFails(6));
    EXPECT_EQ(pmsim_stalled(sim.get()), 1);
    EXPECT_EQ(pmsim_blocks_sent(sim.get()), 2u);
}

// ---------------------------------------------------------------------------
// Image data: every mode and depth against the chart.

uint32_t Reduce(uint16_t v, int bits) {
    // Brings a 16-bit chart value down to a given depth by keeping its highest bits.
    switch (bits) {
    case 16:
        return v;
    case 8:
        return v >> 8;
    case 4:
        return v >> 12;
    case 3:
        // Three bits travel in a slot of four with the lowest bit clear: 0xFFFF gives 7, sent as
        // 14.
        return uint32_t(v >> 13) << 1;
    default:
        // One bit: the upper half of the range is 1, so white is 1 and black is 0.
        return v >= 0x8000 ? 1 : 0;
    }
}

// Sample i of a packed run (first sample in the high bits; 16-bit LE).
uint32_t Unpack(const uint8_t* p, uint32_t i, int slot) {
    if (slot == 16)
        return uint32_t(p[2 * i] | p[2 * i + 1] << 8);
    if (slot == 8)
        return p[i];
    // Works for slots of 1 and 4 bits, where no sample crosses a byte. With 4 bits, sample 3
    // starts at bit 12: byte 1, shifted by 8 - 4 - 4 = 0, the low half.
    const uint32_t bit = i * uint32_t(slot);
    return (p[bit / 8] >> (8 - slot - bit % 8)) & ((1u << slot) - 1);
}

uint16_t Channel(const pmsim::Rgb16& p, int c) {
    return c == 0 ? p.r : (c == 1 ? p.g : p.b);
}

TEST(SimImage, EveryModeAndDepthSamplesTheChart) {
    struct Case {
        uint8_t mode, bits;
    };
    const Case cases[] = {{0, 1}, {0, 4},  {0, 8},    {0, 16},   {1, 1},    {1, 3},
                          {1, 8}, {1, 16}, {0x12, 8}, {0x13, 8}, {0x13, 4}, {0x13, 16}};
    // The area starts away from the corner, at a left edge that is no multiple of 8, so an offset
    // that is dropped or rounded shows. The width does have to be a multiple of 8.
    const uint16_t left = 37, top = 300, width = 96, height = 12, res = 150;
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " bits " + std::to_string(c.bits));
        Sim sim("flatbed");
        Wire w(sim.device());
        // Blocks of five lines split the twelve into 5, 5 and 2, so the comparison also runs
        // across block borders.
        Configure(w, c.mode, c.bits, res, left, top, width, height, 5);
        const Bytes data = ScanAll(w);
        // In these two modes each transmitted line holds one colour, and three in a row make up
        // one line of the image. Mode 0x13 keeps the three colours together in one line.
        const bool sequential = c.mode == 1 || c.mode == 0x12;
        const int slot = c.bits == 3 ? 4 : c.bits;
        // 96 pixels at one bit are 12 bytes; in mode 0x13 at 4 bits they are 96 x 4 / 8 x 3 = 144.
        const uint32_t lineBytes = uint32_t(width) * slot / 8 * (c.mode == 0x13 ? 3 : 1);
        ASSERT_EQ(data.size(), size_t(lineBytes) * height * (sequential ? 3 : 1));
        // No new pixel is begun after three wrong samples, so a broken mode does not flood the
        // log.
        int bad = 0;
        for (uint32_t k = 0; k < height && bad < 3; ++k) {
            for (uint32_t i = 0; i < width && bad < 3; ++i) {
                const pmsim::Rgb16 p = pmsim::ChartPixel(left + i, top + k, res, res);
                for (int ch = 0; ch < (c.mode == 0 ? 1 : 3); ++ch) {
                    uint32_t got;
                    if (c.mode == 0) {
                        got = Unpack(&data[k * lineBytes], i, slot);
                    } else if (sequential) {
                        got = Unpack(&data[(3 * k + ch) * lineBytes], i, slot);
                    } else {
                        // 0x13: per group of pixels one unit per colour.
                        const uint32_t group = slot < 8 ? 8 / slot : 1;
                        const uint32_t unit = slot < 8 ? 1 : slot / 8;
                        got = Unpack(&data[k * lineBytes + (i / group * 3 + ch) * unit], i % group,
                                     slot);
                    }
                    const uint16_t v = c.mode == 0 ? pmsim::GreyOf(p) : Channel(p, ch);
                    if (got != Reduce(v, c.bits)) {
                        ADD_FAILURE() << "line " << k << " pixel " << i << " channel " << ch << ": "
                                      << got << " expected " << Reduce(v, c.bits);
                        ++bad;
                    }
                }
            }
        }
    }
}

TEST(SimImage, LineDistanceSkewsGreenAndBlue) {
    // Film: 2 lines at 300 dpi, so 4 at 600; rows above the page are white.
    for (uint8_t mode : {0x12, 0x13}) {
        SCOPED_TRACE(int(mode));
        Sim sim("film");
        Wire w(sim.device());
        const uint16_t top = 2, width = 8, height = 12;
        Configure(w, mode, 8, 600, 100, top, width, height, 0);
        const Bytes data = ScanAll(w);
        const int skew = 4;
        for (int k = 0; k < height; ++k) {
            for (int ch = 0; ch < 3; ++ch) {
                // Red is on its row, green 4 rows above it and blue 8.
                const int row = top + k - ch * skew;
                // Column 103 is the left edge of 100 plus the pixel of index 3, the one picked out
                // of the data below.
                const pmsim::Rgb16 p = pmsim::ChartPixel(103, row, 600, 600);
                // In mode 0x12 that is byte 3 of the colour's own line; in mode 0x13 it is byte 9
                // + ch of the common line.
                const uint8_t got = mode == 0x12 ? data[(3 * k + ch) * width + 3]
                                                 : data[k * 3 * width + 3 * 3 + ch];
                EXPECT_EQ(got, Channel(p, ch) >> 8) << "line " << k << " channel " << ch;
            }
        }
    }
}

TEST(SimImage, DownloadedGammaTablesApplyUntilAGammaCode) {
    Sim sim("flatbed");
    Wire w(sim.device());
    Bytes inverse(257);
    // The first byte names the table: 'R' is for red alone, 'm' serves the colours without one of
    // their own. Inverting and halving cannot be mistaken for each other or for no table.
    inverse[0] = 'R';
    for (int i = 0; i < 256; ++i)
        inverse[1 + i] = uint8_t(255 - i);
    Bytes half(257);
    half[0] = 'm';
    for (int i = 0; i < 256; ++i)
        half[1 + i] = uint8_t(i / 2);
    const pmsim::Rgb16 p = pmsim::ChartPixel(0, 200, 150, 150); // a ramp row
    const pmsim::Rgb16 q = pmsim::ChartPixel(100, 200, 150, 150);

    // The gamma code goes before the tables, since any code sent after them would end their use.
    EXPECT_EQ(w.Param('Z', {4}), "06 06");
    EXPECT_EQ(w.Param('z', inverse), "06 06");
    EXPECT_EQ(w.Param('z', half), "06 06");
    // Configure sends no gamma code, so the tables stay in force.
    Configure(w, 0x13, 8, 150, 0, 200, 104, 1, 0);
    Bytes line = ScanAll(w);
    EXPECT_EQ(line[0], 255 - (p.r >> 8)); // its own table
    EXPECT_EQ(line[1], (p.g >> 8) / 2);   // the single table
    // Byte 300 is the red of pixel 100, at three bytes a pixel.
    EXPECT_EQ(line[300], 255 - (q.r >> 8));
    // 4 bits: the table applies before the reduction.
    EXPECT_EQ(w.Param('D', {4}), "06 06");
    line = ScanAll(w);
    // The high half of the first byte is the red of the first pixel. Reducing before the lookup
    // would index the table with the wrong value.
    EXPECT_EQ(line[0] >> 4, (255 - (p.r >> 8)) >> 4);
    // A gamma code ends the tables.
    EXPECT_EQ(w.Param('Z', {1}), "06 06");
    EXPECT_EQ(w.Param('D', {8}), "06 06");
    line = ScanAll(w);
    EXPECT_EQ(line[0], p.r >> 8);
}

TEST(SimImage, FeederPagesAndTheEmptyPage) {
    Sim sim("feeder,pages=1");
    Wire w(sim.device());
    // No page has been loaded yet, so the first scan gives plain white; 19 then loads page 1, and
    // the same settings serve again.
    Configure(w, 0, 8, 150, 0, 0, 64, 30, 0);
    const Bytes empty = ScanAll(w);
    EXPECT_EQ(empty, Bytes(empty.size(), 0xFF));
    w.Send({0x19});
    EXPECT_EQ(Hex(w.Read(1)), "06");
    const Bytes page = ScanAll(w);
    // Page 1's mark: black at 0.1 to 0.25 in across, 0.05 to 0.2 in down.
    EXPECT_EQ(page[15 * 64 + 25], 0x00);
    EXPECT_EQ(page[15 * 64 + 50], 0xFF);
}

// ---------------------------------------------------------------------------
// Device state: status, options, focus.

TEST(SimState, WarmUpThenReady) {
    // Each status reply uses up one step of the warm-up: two show 02, the third is ready.
    Sim sim("flatbed,warmup=2");
    Wire w(sim.device());
    EXPECT_EQ(Hex(w.Info('f')), "02 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(Hex(w.Info('f')).substr(0, 5), "02 00");
    EXPECT_EQ(Hex(w.Info('f')).substr(0, 5), "00 00");
    // The first start after power-on answers with a lone not-ready header.
    Configure(w, 0, 8, 150, 0, 0, 8, 2, 0);
    w.Send({0x1B, 'G'});
    EXPECT_EQ(Hex(w.Read(6)), "02 80 00 00 00 00");
    // The lone header has no data and wants no 06; the next G starts an ordinary scan of 8 x 2
    // bytes.
    EXPECT_TRUE(w.ReadFails(1));
    EXPECT_EQ(ScanAll(w).size(), 16u);
}

TEST(SimState, FatalIsReportedInTheStatus) {
    // The two conditions are separate bits: 82 is both, and once the single warm-up step is used
    // up 80 remains.
    Sim sim("classic,fatal=1,warmup=1");
    Wire w(sim.device());
    EXPECT_EQ(Hex(w.Info('f')).substr(0, 5), "82 00");
    EXPECT_EQ(Hex(w.Info('f')).substr(0, 5), "80 00");
}

TEST(SimState, OptionUnitAndPaper) {
    // The second byte of the reply to '?' is built from bits, and the steps show them one by one:
    // 80 stays throughout, 40 is there while the feeder holds paper, 20 while a page is loaded.
    // Two pages thus go from C0 through E0 and A0 to 80.
    Sim feeder("feeder,pages=2");
    Wire w(feeder.device());
    EXPECT_EQ(Hex(w.Info('?')), "01 C0 00 00 00 00 00 00");
    w.Send({0x19});
    EXPECT_EQ(Hex(w.Read(1)), "06");
    // The status carries the same byte in second place.
    EXPECT_EQ(Hex(w.Info('f')).substr(0, 5), "00 E0");
    w.Send({0x0C});
    EXPECT_EQ(Hex(w.Read(1)), "06");
    w.Send({0x19});
    EXPECT_EQ(Hex(w.Read(1)), "06");
    EXPECT_EQ(Hex(w.Info('?')).substr(0, 5), "01 A0"); // last page loaded, feeder empty
    // The second 0C finds no page loaded and is acknowledged all the same. Loading from an empty
    // feeder, in contrast, is refused.
    w.Send({0x0C, 0x0C});
    EXPECT_EQ(Hex(w.Read(2)), "06 06");
    w.Send({0x19});
    EXPECT_EQ(Hex(w.Read(1)), "15");
    EXPECT_EQ(Hex(w.Info('?')).substr(0, 5), "01 80");

    Sim film("film");
    Wire f(film.device());
    EXPECT_EQ(Hex(f.Info('?')), "02 80 00 00 00 00 00 00");
    Sim flat("flatbed");
    Wire b(flat.device());
    EXPECT_EQ(Hex(b.Info('?')), "00 00 00 00 00 00 00 00");
    b.Send({0x19});
    EXPECT_EQ(Hex(b.Read(1)), "15");
}

// Only a feeder configured to refill does; it refills after a status has
// shown it empty, never while the last page is still loaded.
TEST(SimState, DemoFeederRefillsOnceSeenEmpty) {
    // Both feeders give the same replies up to the first 80. That status still reports the feeder
    // as empty even with refill=1; the paper shows in the next one, and only then does 19 load a
    // page again.
    for (const bool refill : {false, true}) {
        Sim sim(refill ? "feeder,pages=1,refill=1" : "feeder,pages=1");
        Wire w(sim.device());
        w.Send({0x19});
        EXPECT_EQ(Hex(w.Read(1)), "06");
        EXPECT_EQ(Hex(w.Info('f')).substr(0, 5), "00 A0");
        w.Send({0x0C});
        EXPECT_EQ(Hex(w.Read(1)), "06");
        EXPECT_EQ(Hex(w.Info('f')).substr(0, 5), "00 80");
        EXPECT_EQ(Hex(w.Info('f')).substr(0, 5), refill ? "00 C0" : "00 80");
        w.Send({0x19});
        EXPECT_EQ(Hex(w.Read(1)), refill ? "06" : "15");
    }
}

TEST(SimState, Focus) {
    Sim film("film");
    Wire f(film.device());
    EXPECT_EQ(Hex(f.Info('q')), "00 40");
    EXPECT_EQ(f.Param('p', {0x36}), "06 06");
    EXPECT_EQ(Hex(f.Info('q')), "00 36");
    // FF is acknowledged but not kept as sent: the position reads back as 46.
    EXPECT_EQ(f.Param('p', {0xFF}), "06 06");
    EXPECT_EQ(Hex(f.Info('q')), "00 46");
    Sim flat("flatbed");
    Wire b(flat.device());
    EXPECT_EQ(Hex(b.Info('q')), "01 00");
}

// ---------------------------------------------------------------------------
// The socket transport: pmsim_serve_fd and the client device object.

class Served {
public:
    // Joins a simulator and a client by a socket pair, with the simulator's end served on a thread
    // of its own. The thread starts in the constructor's body, when all members already have their
    // first values, since it uses sim_ and writes result_.
    explicit Served(const char* config) : sim_(config) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server_ = std::thread([this, fd = fds[0]] {
            result_ = pmsim_serve_fd(sim_.get(), fd, nullptr, nullptr);
            close(fd);
        });
        client_ = pmsock_from_fd(fds[1]);
    }
    ~Served() {
        // The close has to come before the join: it is what ends pmsim_serve_fd, and without it
        // the join would wait for ever.
        pmsock_close(client_);
        server_.join();
    }
    PMDevice* device() { return pmsock_device(client_); }
    PMSocketDevice* client() { return client_; }
    PMSim* sim() { return sim_.get(); }
    // Ends the session early, in the same order as the destructor, and returns what the server
    // returned. The result is read only after the join, so the thread has finished writing it.
    int Finish() {
        pmsock_close(client_);
        // The destructor still runs afterwards and closes null, not the same client a second time.
        client_ = nullptr;
        server_.join();
        // The destructor joins without asking whether it can, and joining a finished std::thread
        // object throws; this empty thread gives it something to join.
        server_ = std::thread([] {});
        return result_;
    }

private:
    Sim sim_;
    std::thread server_;
    PMSocketDevice* client_ = nullptr;
    int result_ = -2;
};

TEST(SimSocket, CarriesTheSameBytesAsTheDeviceObject) {
    Served served("film");
    Sim local("film");
    Wire remote(served.device()), direct(local.device());
    EXPECT_EQ(Hex(remote.Info('I')), Hex(direct.Info('I')));
    EXPECT_TRUE(remote.ReadFails(1)) << "nothing pending: fails after the wait, counted";
    EXPECT_EQ(pmsim_waited_reads(served.sim()), 1u);
    EXPECT_EQ(pmsock_connected(served.client()), 1);
    // Both simulators get the same settings, so the two images can be compared as a whole, without
    // the chart.
    Configure(remote, 0x13, 8, 300, 10, 20, 64, 9, 2);
    Configure(direct, 0x13, 8, 300, 10, 20, 64, 9, 2);
    EXPECT_EQ(ScanAll(remote), ScanAll(direct));
    EXPECT_EQ(served.Finish(), 0) << "the client's close ends the session cleanly";
}

TEST(SimSocket, ClientLoopsOverPartialAnswers) {
    // A server that answers one byte at a time.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread server([fd = fds[0]] {
        // Collects exactly one request of five bytes, however the socket splits it, and returns
        // false when the client is gone.
        auto request = [fd] {
            uint8_t req[5];
            size_t got = 0;
            while (got < 5) {
                const ssize_t n = read(fd, req + got, 5 - got);
                if (n <= 0)
                    return false;
                got += size_t(n);
            }
            return true;
        };
        // The timeout the client tells first, then the read.
        if (!request() || write(fd, "t", 2) != 2 || !request())
            return;
        // The 3 is the number of data bytes, low byte first, and the last three are the data. Each
        // byte is a write of its own, so the client cannot count on getting the header or the data
        // in one read.
        const uint8_t answer[] = {'r', 0, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC};
        for (uint8_t b : answer)
            (void)!write(fd, &b, 1);
        close(fd);
    });
    PMSocketDevice* client = pmsock_from_fd(fds[1]);
    uint8_t buffer[3] = {};
    uint32_t count = 3;
    PMDevice* d = pmsock_device(client);
    EXPECT_GE(d->vtbl->RawReadData(d, buffer, &count, nullptr), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Hex(Bytes(buffer, buffer + 3)), "AA BB CC");
    // After the join the server's end is certainly closed, so the write below cannot slip through
    // to an open peer.
    server.join();
    // The peer is gone: the next transfer fails and the link is given up.
    EXPECT_LT(d->vtbl->RawWriteData(d, buffer, 1, nullptr), 0);
    EXPECT_EQ(pmsock_connected(client), 0);
    pmsock_close(client);
}

TEST(SimSocket, ConnectRefusesBadAddresses) {
    char error[200] = "";
    // One unsupported kind of address, an empty path, a host without a port, and a path where
    // nothing exists.
    for (const char* a : {"usb:04b8:0110", "unix:", "tcp:localhost", "unix:/nonexistent/x.sock"}) {
        error[0] = '\0';
        EXPECT_EQ(pmsock_connect(a, error, sizeof error), nullptr) << a;
        EXPECT_NE(error[0], '\0') << a;
    }
}

// The simulator behind the host devices' sim: URI, with its options.
TEST(SimHostDevice, OpensByUri) {
    char error[200] = "";
    PMHostDevice* sim = nullptr;
    // Asserted, since everything below uses the device.
    ASSERT_EQ(pmhost_open("sim:film,warmup=1", &sim, error, sizeof error), PMHOST_OK) << error;
    EXPECT_EQ(pmhost_kind(sim), PMHOST_KIND_SIM);
    Wire w(pmhost_device(sim));
    EXPECT_EQ(Hex(w.Info('f')).substr(0, 5), "02 80"); // warming up; film unit installed
    pmhost_close(sim);
    for (const char* uri : {"sim:nothing", "file:/dev/null", ""}) {
        error[0] = '\0';
        // Starts as null and has to stay so when the open fails, leaving the caller nothing to
        // close.
        PMHostDevice* none = nullptr;
        EXPECT_NE(pmhost_open(uri, &none, error, sizeof error), PMHOST_OK) << uri;
        EXPECT_EQ(none, nullptr) << uri;
        EXPECT_NE(error[0], '\0') << uri;
    }
}

} // namespace
