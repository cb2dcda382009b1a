// The recogniser's grey copy of the rows, the pool that reads pages beside
// the scan, and the searchable PDF writer that joins them, with scripted
// recognisers (tesseract itself is in the scan tests).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "image_readers.h"
#include "ocr/grey_copy.h"
#include "ocr/ocr_pool.h"
#include "ocr/ocr_writer.h"
#include "ocr_support.h"
#include "output/byte_sink.h"

namespace {

using pmtool::GreyImage;
using pmtool::PageText;
using pmtool::SampleKind;

// Each case feeds its rows through one GreyCopy and compares the single band taken out. The whole
// factor down to 300 dpi sets the block averaged: at 600 dpi the left block 0, 100, 50, 150 gives
// 300 / 4 = 75 and the right one 960 / 4 = 240. The 16-bit case pins the rounding: half the
// samples at full scale and half at 0 make 127.5, which must come out as 128.
TEST(GreyCopy, ReducesFineScansToThreeHundredDpiAndEveryKindToGrey) {
    const struct {
        const char* what;
        pmtool::RowFormat row;
        int32_t dpi;
        uint32_t width;
        std::vector<std::vector<uint8_t>> rows;
        int32_t dpiOut;
        std::vector<uint8_t> grey; // all rows out, one after the other
    } cases[] = {
        {"8-bit grey at 600 dpi: 2 x 2 averages",
         {SampleKind::Gray, 8, 1, 0},
         600,
         4,
         {{0, 100, 200, 255}, {50, 150, 250, 255}},
         300,
         {75, 240}},
        {"a row left over from a band is dropped",
         {SampleKind::Gray, 8, 1, 0},
         600,
         2,
         {{10, 10}, {10, 10}, {99, 99}},
         300,
         {10}},
        {"colour: 77 R + 150 G + 29 B",
         {SampleKind::Rgb, 8, 3, 0},
         300,
         2,
         {{255, 0, 0, 0, 0, 255}},
         300,
         {77, 29}},
        {"16-bit grey at 1200 dpi: 4 x 4",
         {SampleKind::Gray, 16, 1, 0},
         1200,
         4,
         {{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
          {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
          {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
          {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
         300,
         {128}},
        {"lineart at 150 dpi stays at 150, 1 white",
         {SampleKind::Gray, 1, 1, 0},
         150,
         8,
         {{0xA0}},
         150,
         {255, 0, 255, 0, 0, 0, 0, 0}},
        {"400 dpi is not a whole multiple: kept",
         {SampleKind::Gray, 8, 1, 0},
         400,
         2,
         {{7, 9}},
         400,
         {7, 9}},
    };
    for (const auto& c : cases) {
        pmtool::ImageInfo info;
        info.width = c.width;
        info.height = uint32_t(c.rows.size());
        info.dpiX = info.dpiY = c.dpi;
        info.row = c.row;
        pmtool::GreyCopy copy;
        // No case has as many as 1000 rows, so the minimum is never reached and TakeBand hands
        // over what was added without BandReady being asked.
        copy.Begin(info, 1000); // one band
        for (const auto& row : c.rows)
            copy.Add(row.data());
        uint32_t top = 99;
        const GreyImage page = copy.TakeBand(&top);
        EXPECT_EQ(top, 0u) << c.what;
        EXPECT_EQ(page.dpi, c.dpiOut) << c.what;
        EXPECT_EQ(page.width * page.height, c.grey.size()) << c.what;
        EXPECT_EQ(page.pixels, c.grey) << c.what;
    }
}

// A band is ready only when both conditions hold at once. Row 1 is blank but makes only two rows,
// so the first band runs on to row 4; row 6 is blank but again only the second of its band, so
// that one ends at row 7.
TEST(GreyCopy, BandsEndAtTheFirstBlankRowOnceTallEnough) {
    // Rows of ink (0) and paper (255), one pixel of dust in a blank row of
    // 1000 still blank; bands of at least 3 rows.
    const std::vector<int> rows = {0, 255, 0, 0, 255, 0, 255, 255, 0};
    pmtool::ImageInfo info;
    info.width = 1000;
    info.height = uint32_t(rows.size());
    info.dpiX = info.dpiY = 300;
    info.row = {SampleKind::Gray, 8, 1, 0};
    pmtool::GreyCopy copy;
    copy.Begin(info, 3);
    std::vector<std::pair<uint32_t, uint32_t>> bands; // top, rows
    for (int shade : rows) {
        std::vector<uint8_t> row(info.width, uint8_t(shade));
        row[500] = 0;
        copy.Add(row.data());
        if (copy.BandReady()) {
            uint32_t top = 0;
            bands.emplace_back(0, copy.TakeBand(&top).height);
            bands.back().first = top;
        }
    }
    // Row 8 is ink and alone, so BandReady does not announce it; the end of the image needs this
    // last TakeBand whatever BandReady says.
    uint32_t top = 0;
    bands.emplace_back(0, copy.TakeBand(&top).height);
    bands.back().first = top;
    // Rows 0-4 (the first blank after 3 rows is row 4), 5-7, then the rest.
    EXPECT_EQ(bands, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 5}, {5, 3}, {8, 1}}));
    // Counts across the bands, 5 + 3 + 1, so TakeBand must not reset it.
    EXPECT_EQ(copy.rows(), 9u);
}

// Recognisers that hold each page until the test lets it go, and say which
// page they read by the word they return (the page's width).
struct Gate {
    // Guards released and started. Changes to both are signalled through the one condition
    // variable, so each wait tests its own condition.
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t released = 0; // pages let go, by width: widths below this pass
    int started = 0;
    // Lets pages narrower than upTo pass, upTo itself excluded: Release(13) frees widths 10, 11
    // and 12. The value replaces the former one, so a smaller one would shut the gate again.
    void Release(uint32_t upTo) {
        std::lock_guard<std::mutex> lock(mutex);
        released = upTo;
        changed.notify_all();
    }
};

// The outer lambda is the factory and the inner one the recogniser it makes. Both hold only a
// pointer, so the Gate must outlive the pool's threads; the tests declare it before the pool,
// which is therefore destroyed first.
pmtool::RecogniserFactory Gated(Gate* gate) {
    return [gate] {
        return [gate](const GreyImage& page, PageText* text, std::string*) {
            std::unique_lock<std::mutex> lock(gate->mutex);
            ++gate->started;
            gate->changed.notify_all();
            // Waiting gives up the mutex, so other threads can come in and count themselves in
            // started while this page is held.
            gate->changed.wait(lock, [&] { return page.width < gate->released; });
            text->words.push_back({"w" + std::to_string(page.width), 0, 0, 1, 1, 1, 1});
            return true;
        };
    };
}

GreyImage PageOfWidth(uint32_t width) {
    GreyImage page;
    page.width = width;
    page.height = 1;
    page.pixels.assign(width, 255);
    return page;
}

TEST(OcrPool, ResultsComeByPageNumberWhateverOrderThreadsFinishIn) {
    Gate gate;
    pmtool::OcrPool pool(3, 3, Gated(&gate));
    EXPECT_EQ(pool.threads(), 3);
    for (uint32_t p = 0; p < 3; ++p)
        EXPECT_EQ(pool.Submit(PageOfWidth(p + 10)), p);
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        // No page has been let go yet, so reaching 3 takes three threads reading at the same time;
        // with fewer the test would hang here.
        gate.changed.wait(lock, [&] { return gate.started == 3; });
    }
    pmtool::OcrResult result;
    EXPECT_FALSE(pool.Take(0, false, &result)) << "nothing is read yet";
    gate.Release(13); // all three finish, in whatever order
    for (uint32_t p = 0; p < 3; ++p) {
        ASSERT_TRUE(pool.Take(p, true, &result));
        EXPECT_TRUE(result.ok);
        ASSERT_EQ(result.text.words.size(), 1u);
        EXPECT_EQ(result.text.words[0].text, "w" + std::to_string(p + 10));
    }
    EXPECT_FALSE(pool.Take(1, false, &result)) << "a result is taken once";
    EXPECT_FALSE(pool.Take(7, true, &result)) << "a page never submitted is not waited for";
}

// The submitting runs on a thread of its own because Submit blocks at the bound and only the
// test's main thread opens the gate; on a single thread the third Submit would wait for ever.
TEST(OcrPool, SubmitWaitsWhileTheMostPagesAllowedAreInFlight) {
    Gate gate;
    constexpr std::size_t kMax = 2;
    pmtool::OcrPool pool(1, kMax, Gated(&gate));
    std::atomic<int> submitted{0};
    std::thread scan([&] {
        for (uint32_t p = 0; p < 6; ++p) {
            pool.Submit(PageOfWidth(p + 1));
            ++submitted;
        }
    });
    // One page at a time: the scan gets no further ahead than the bound.
    for (uint32_t done = 0; done < 6; ++done) {
        {
            std::unique_lock<std::mutex> lock(gate.mutex);
            gate.changed.wait(lock, [&] { return gate.started == int(done) + 1; });
        }
        // The pages before done have been taken, so no more than kMax others can be in: with done
        // = 1, at most 3. Only an upper limit is checked, as the count rises after Submit returns
        // and may lag.
        EXPECT_LE(submitted.load(), int(done + kMax));
        // Page done has width done + 1, so this frees it and still holds the next, of width done +
        // 2.
        gate.Release(done + 2);
        pmtool::OcrResult result;
        ASSERT_TRUE(pool.Take(done, true, &result));
    }
    scan.join();
    EXPECT_EQ(pool.PeakInFlight(), kMax);
}

TEST(SearchablePdf, TheRecogniserGetsTheGreyCopyAndAFailedPageKeepsItsImage) {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, int32_t>> seen; // width, dpi of each page read
    pmtool::RecogniserFactory factory = [&] {
        return [&](const GreyImage& page, PageText* text, std::string* error) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(page.width, page.dpi);
            if (seen.size() == 2) {
                *error = "no text found";
                return false;
            }
            text->width = page.width;
            text->height = page.height;
            text->words.push_back({"readable", 10, 10, 200, 40, 34, 30});
            return true;
        };
    };
    tooltest::TempDir dir;
    const std::string path = dir / "doc.pdf";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(file);
    pmtool::FileSink sink(file);
    pmtool::OcrPool pool(1, 3, factory); // one thread: the second page read is page 2
    pmtool::OcrReport report;
    auto writer = pmtool::MakeSearchablePdfWriter(&sink, {}, &pool, &report);
    pmtool::ImageInfo info;
    info.width = 1200;
    info.height = 600;
    info.dpiX = info.dpiY = 600;
    info.row = {SampleKind::Rgb, 8, 3, 0};
    std::vector<uint8_t> row(size_t(info.width) * 3, 0xFF);
    for (int p = 0; p < 2; ++p) {
        ASSERT_TRUE(writer->BeginImage(info)) << writer->error();
        for (uint32_t y = 0; y < info.height; ++y)
            ASSERT_TRUE(writer->WriteRow(row.data()));
        ASSERT_TRUE(writer->EndImage()) << writer->error();
    }
    ASSERT_TRUE(writer->Finish()) << writer->error();
    // The path is read back by pdftotext, so the bytes still buffered in the stream must be
    // written out first.
    std::fclose(file);

    // 1200 pixels at 600 dpi reach the recogniser as 600 at 300; two entries for two pages mean
    // that neither was split into bands.
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, int32_t>>{{600, 300}, {600, 300}}));
    EXPECT_EQ(report.failures, std::vector<std::string>{"page 2: no text found"});
    std::string error;
    const auto pages = ocrtest::PdfWords(path, &error);
    ASSERT_EQ(pages.size(), 2u) << error;
    ASSERT_EQ(pages[0].size(), 1u);
    EXPECT_EQ(pages[0][0].text, "readable");
    EXPECT_TRUE(pages[1].empty());
}

} // namespace
