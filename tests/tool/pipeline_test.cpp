// The encoder thread: the same files as the writers make in the calling
// thread, failures of the encoder stopping the caller, and the scan command
// ending cleanly when the output fails half-way.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image_readers.h"
#include "output/byte_sink.h"
#include "output/image_writer.h"
#include "output/pipelined_writer.h"
#include "scan_command.h"
#include "session.h"
#include "write_images.h"

namespace {

using pmtool::FileFormat;
using pmtool::ImageInfo;
using pmtool::ImageWriter;
using pmtool::RowFormat;
using pmtool::SampleKind;
using tooltest::TempDir;

// A noisy gradient, like a scan: every byte differs from its neighbours.
std::vector<uint8_t> NoisyRows(const ImageInfo& info) {
    // Rows lie back to back without gaps, so row y starts at y * bytes. WriteFile steps through
    // the buffer the same way, and the two must agree.
    const std::size_t bytes = pmtool::RowBytes(info.row, info.width);
    std::vector<uint8_t> rows(bytes * info.height);
    // The fixed seed gives the same bytes on each call. The unsigned product wraps at 2^32, which
    // the language defines, and the noise comes from the top byte because the low bits of such a
    // generator repeat after short cycles.
    uint32_t state = 12345;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        state = state * 1103515245u + 12345u;
        // The position in the row gives a slow ramp, one step in 16 bytes, and the noise adds 0 to
        // 6. Long rows wrap past 255: byte 9215 of a 16-bit colour row has a ramp value of 575,
        // stored as 63 before the noise.
        rows[i] = uint8_t((i % bytes) / 16 + (state >> 24) % 7);
    }
    return rows;
}

ImageInfo Info(SampleKind kind, int depth, uint32_t width, uint32_t height) {
    ImageInfo info;
    info.width = width;
    info.height = height;
    info.dpiX = info.dpiY = 300;
    info.row = RowFormat{kind, depth, kind == SampleKind::Rgb ? 3 : 1, 0};
    return info;
}

// Writes `pages` copies of the image to `path`; false on the first failure.
bool WriteFile(std::unique_ptr<ImageWriter> writer, const ImageInfo& info,
               const std::vector<uint8_t>& rows, int pages, std::string* error) {
    const std::size_t bytes = pmtool::RowBytes(info.row, info.width);
    // The callback ignores the page number, so each page repeats the same rows. The writer belongs
    // to this function and is destroyed before the caller's next statement, so callers may close
    // the FILE after the call.
    return tooltest::WriteImages(
        *writer, info, pages, [&](uint32_t y, int) { return rows.data() + y * bytes; }, error);
}

// A file that cannot be opened reads as an empty string, so callers have to rule out empty results
// before comparing two files.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Pipeline, TheEncoderThreadWritesTheSameFiles) {
    struct Case {
        FileFormat format;
        SampleKind kind;
        int depth;
        int pages;
    };
    // Rows of 18 KB and more than the queue's blocks hold, so the caller
    // waits for room; TIFF and PNM with two pages.
    const std::vector<Case> cases = {
        {FileFormat::Png, SampleKind::Rgb, 16, 1},  {FileFormat::Png, SampleKind::Gray, 8, 1},
        {FileFormat::Tiff, SampleKind::Rgb, 16, 2}, {FileFormat::Tiff, SampleKind::Gray, 1, 1},
        {FileFormat::Pnm, SampleKind::Rgb, 8, 2},   {FileFormat::Jpeg, SampleKind::Rgb, 8, 1},
    };
    for (const Case& c : cases) {
        const std::string what =
            std::string(pmtool::FileFormatName(c.format)) + " " + std::to_string(c.depth) + "-bit";
        // 1536 is a multiple of 8, so the noise fills 1-bit rows without leaving spare bits at
        // their ends.
        const ImageInfo info = Info(c.kind, c.depth, 1536, 400);
        const std::vector<uint8_t> rows = NoisyRows(info);
        TempDir dir;
        std::string paths[2] = {dir / "direct", dir / "pipelined"};
        for (int i = 0; i < 2; ++i) {
            std::FILE* file = std::fopen(paths[i].c_str(), "w+b");
            ASSERT_TRUE(file);
            auto writer = pmtool::MakeWriter(c.format, file);
            // This wrapping is the sole difference between the two passes. Any difference in the
            // files therefore comes from the pipeline.
            if (i == 1)
                writer = pmtool::Pipelined(std::move(writer));
            std::string error;
            EXPECT_TRUE(WriteFile(std::move(writer), info, rows, c.pages, &error))
                << what << ": " << error;
            std::fclose(file);
        }
        const std::string direct = ReadAll(paths[0]);
        // Two missing or empty files would compare equal below, so emptiness is ruled out first.
        EXPECT_FALSE(direct.empty()) << what;
        // Comparing inside EXPECT_TRUE keeps a failure from printing whole image files.
        EXPECT_TRUE(direct == ReadAll(paths[1])) << what << ": the files differ";
    }

    // And the pixels decode back to the rows.
    const ImageInfo info = Info(SampleKind::Rgb, 16, 1536, 400);
    // Equal files could still be equally wrong, so this part checks decoded samples against the
    // input.
    const std::vector<uint8_t> rows = NoisyRows(info);
    TempDir dir;
    std::FILE* file = std::fopen((dir / "p.png").c_str(), "wb");
    ASSERT_TRUE(file);
    std::string error;
    ASSERT_TRUE(WriteFile(pmtool::Pipelined(pmtool::MakeWriter(FileFormat::Png, file)), info, rows,
                          1, &error))
        << error;
    std::fclose(file);
    tooltest::Decoded decoded;
    ASSERT_TRUE(tooltest::ReadPng(dir / "p.png", &decoded, &error)) << error;
    ASSERT_EQ(decoded.samples.size(), rows.size() / 2);
    // Rows hold the high byte first: 0x12 followed by 0x34 must decode to 0x1234.
    for (std::size_t i = 0; i < decoded.samples.size(); ++i)
        ASSERT_EQ(decoded.samples[i], uint32_t(rows[2 * i] << 8 | rows[2 * i + 1])) << i;
}

TEST(Pipeline, AFailingSinkStopsTheCallerWithItsMessage) {
    // The sink takes 1 MB, then fails: the caller learns of it within the
    // rows the queue holds, and ending the page fails with the reason.
    std::size_t taken = 0;
    // The running total includes the refused block and never shrinks, so once the sink has failed
    // it keeps failing.
    pmtool::CallbackSink sink([&](const uint8_t*, std::size_t size) {
        taken += size;
        return taken <= (1u << 20);
    });
    // A row is 3072 bytes and the image about 12 MB, far more than the sink takes, so the failure
    // must surface before the last row.
    const ImageInfo info = Info(SampleKind::Rgb, 8, 1024, 4000);
    const std::size_t bytes = pmtool::RowBytes(info.row, info.width);
    // The writer is declared after the sink and its counter and so is destroyed before them. It
    // must not outlive either.
    auto writer = pmtool::Pipelined(pmtool::MakeWriter(FileFormat::Pnm, &sink));
    ASSERT_TRUE(writer->BeginImage(info));
    const std::vector<uint8_t> row(bytes, 0x80);
    uint32_t accepted = 0;
    while (accepted < info.height && writer->WriteRow(row.data()))
        ++accepted;
    EXPECT_LT(accepted, info.height);
    // Rows may be accepted after the sink has failed only while they fit in the queue, so the
    // allowance is all the blocks full plus one row.
    const std::size_t queued = pmtool::kPipelineBlocks * pmtool::kPipelineBlockBytes + bytes;
    EXPECT_LE(accepted * bytes, (1u << 20) + queued);
    EXPECT_FALSE(writer->error().empty());
    EXPECT_FALSE(writer->EndImage());
}

TEST(Pipeline, AScanWhoseOutputFailsIsAbortedAndTheScannerScansAgain) {
    pmtool::Session session;
    pmtool::Failure opened = session.Open("sim:flatbed", 0);
    ASSERT_FALSE(opened) << opened.message;
    pmtool::ScanOptions o;
    o.mode = "color";
    o.resolution = 150;
    o.output = "/dev/full"; // written straight through; every write fails
    o.format = "pnm";
    // The session stays open after this failure. The second scan below uses it again, so it
    // succeeds only if the first one was ended properly at the scanner.
    pmtool::Failure f = pmtool::RunScan(session, o);
    EXPECT_EQ(f.status, pmtool::kExitOutput) << f.message;
    EXPECT_NE(f.message.find("No space"), std::string::npos) << f.message;
    TempDir dir;
    o.output = dir / "after.ppm";
    o.width = o.height = 20;
    f = pmtool::RunScan(session, o);
    EXPECT_FALSE(f) << f.message;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"after.ppm"});
}

// The samples of the rows, as the readers give them (16-bit ones big-endian
// in rows).
std::vector<uint32_t> Samples(const ImageInfo& info, const std::vector<uint8_t>& rows) {
    std::vector<uint32_t> samples;
    // The step is one byte for 8-bit and two for 16-bit samples. Smaller depths would make the
    // step 0 and the loop endless, so the cases must keep to these two.
    for (std::size_t i = 0; i < rows.size(); i += info.row.bitDepth / 8)
        samples.push_back(info.row.bitDepth == 16 ? uint32_t(rows[i] << 8 | rows[i + 1]) : rows[i]);
    return samples;
}

TEST(Effort, BothEffortsDecodeToTheSamePixels) {
    // Noisy 8-bit rows take PNG's run-length strategy, clean ones and
    // 16-bit samples its matching; TIFF's deflate level follows the effort.
    struct Case {
        FileFormat format;
        SampleKind kind;
        int depth;
        bool noisy;
    };
    const std::vector<Case> cases = {
        {FileFormat::Png, SampleKind::Rgb, 8, true},
        {FileFormat::Png, SampleKind::Rgb, 8, false},
        {FileFormat::Png, SampleKind::Rgb, 16, true},
        {FileFormat::Png, SampleKind::Gray, 8, true},
        {FileFormat::Tiff, SampleKind::Rgb, 8, true},
        {FileFormat::Tiff, SampleKind::Rgb, 16, true},
        {FileFormat::Tiff, SampleKind::Gray, 8, false},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(pmtool::FileFormatName(c.format)) + " " +
                                 std::to_string(c.depth) + "-bit " + (c.noisy ? "noisy" : "clean");
        const ImageInfo info = Info(c.kind, c.depth, 1200, 300);
        std::vector<uint8_t> rows = NoisyRows(info);
        // The pattern is 50 light bytes, then 47 dark ones. The period of 97 divides neither row
        // length, 3600 or 1200 bytes, so the runs shift from row to row.
        if (!c.noisy)
            for (std::size_t i = 0; i < rows.size(); ++i)
                rows[i] = uint8_t(i % 97 < 50 ? 0xF0 : 0x20);
        TempDir dir;
        long sizes[2] = {};
        for (pmtool::Effort effort : {pmtool::Effort::Fast, pmtool::Effort::Small}) {
            const std::string path = dir / "image";
            std::FILE* file = std::fopen(path.c_str(), "w+b");
            ASSERT_TRUE(file);
            pmtool::WriterOptions options;
            options.effort = effort;
            std::string error;
            ASSERT_TRUE(
                WriteFile(pmtool::MakeWriter(c.format, file, options), info, rows, 1, &error))
                << what << ": " << error;
            // The comparison serves as the index: 0 for Fast, 1 for Small. The position has to be
            // read before the file is closed.
            sizes[effort == pmtool::Effort::Small] = std::ftell(file);
            std::fclose(file);
            tooltest::Decoded decoded;
            std::vector<tooltest::Decoded> pages(1);
            const bool read = c.format == FileFormat::Png
                                  ? tooltest::ReadPng(path, &decoded, &error)
                                  : tooltest::ReadTiff(path, &pages, &error);
            ASSERT_TRUE(read) << what << ": " << error;
            if (c.format == FileFormat::Tiff)
                decoded = pages.at(0);
            // Each effort is checked against the input rather than against the other, so an error
            // common to both would show.
            EXPECT_TRUE(decoded.samples == Samples(info, rows)) << what;
        }
        // Only a difference is asked for, not that Small is the smaller. Equal sizes would suggest
        // that the option was ignored.
        EXPECT_NE(sizes[1], sizes[0]) << what << ": the effort reaches the encoder";
    }
}

} // namespace
