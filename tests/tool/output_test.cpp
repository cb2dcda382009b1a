// Library lines into file rows, the three writers read back with their
// libraries, and the output file that only appears once complete.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "image_readers.h"
#include "output/image_format.h"
#include "output/image_writer.h"
#include "pmscan/pmscan.h"

namespace {

using pmtool::FileFormat;
using pmtool::ImageInfo;
using pmtool::RowFormat;
using pmtool::SampleKind;
using tooltest::Decoded;
using tooltest::Rgb;

// --- lines into rows ----------------------------------------------------------

struct LineCase {
    const char* name;
    int32_t pixelType;
    bool preview;
    // Counted in pixels; the bytes needed follow from the pixel type, so 10 pixels of Mono2 need 2
    // bytes.
    uint32_t width;
    // The bytes as the library delivers them; row below holds the bytes expected for the file.
    std::vector<uint8_t> line;
    std::vector<uint8_t> row;
};

// Checks sizes before content for each case. For Color4096 the bytes 0A BC hold blue A, green B
// and red C; each nibble times 17 fills a byte, 0xC * 17 = 0xCC, giving CC BB AA. For SuperColor
// the 16-bit values change both their byte order and their channel order.
TEST(LineToRow, EachPixelTypeLandsInFileOrder) {
    const std::vector<LineCase> cases = {
        {"Mono2 is packed like a PNG row", PM_PIXEL_MONO2, false, 10, {0xA5, 0xC0}, {0xA5, 0xC0}},
        {"Mono16 keeps its nibbles", PM_PIXEL_MONO16, false, 3, {0x12, 0x30}, {0x12, 0x30}},
        {"Mono256", PM_PIXEL_MONO256, false, 2, {0x00, 0xFF}, {0x00, 0xFF}},
        {"Mono4096 little-endian into big-endian",
         PM_PIXEL_MONO4096,
         false,
         2,
         {0x34, 0x12, 0xFF, 0x00},
         {0x12, 0x34, 0x00, 0xFF}},
        {"Color16 indices stay packed", PM_PIXEL_COLOR16, false, 3, {0x17, 0x40}, {0x17, 0x40}},
        {"Color256 indices", PM_PIXEL_COLOR256, false, 2, {5, 215}, {5, 215}},
        {"TrueColor is R G B already",
         PM_PIXEL_TRUECOLOR,
         false,
         2,
         {1, 2, 3, 4, 5, 6},
         {1, 2, 3, 4, 5, 6}},
        {"Color4096 0x0BGR widened by 17",
         PM_PIXEL_COLOR4096,
         false,
         2,
         {0x0A, 0xBC, 0x0F, 0x00},
         {0xCC, 0xBB, 0xAA, 0x00, 0x00, 0xFF}},
        {"SuperColor B G R little-endian into R G B big-endian",
         PM_PIXEL_SUPERCOLOR,
         false,
         1,
         {0x22, 0x11, 0x44, 0x33, 0x66, 0x55},
         {0x55, 0x66, 0x33, 0x44, 0x11, 0x22}},
        {"SuperColor preview B G R bytes into R G B",
         PM_PIXEL_SUPERCOLOR,
         true,
         1,
         {0x10, 0x20, 0x30},
         {0x30, 0x20, 0x10}},
    };
    for (const LineCase& c : cases) {
        RowFormat format;
        ASSERT_TRUE(pmtool::RowFormatFor(c.pixelType, c.preview, &format)) << c.name;
        // The two sizes can differ: two Color4096 pixels take 4 bytes from the library and 6 in
        // the file.
        ASSERT_EQ(pmtool::RowBytes(format, c.width), c.row.size()) << c.name;
        ASSERT_EQ(pmtool::LineBytesNeeded(c.pixelType, c.preview, c.width), c.line.size())
            << c.name;
        // One guard byte follows the row. It must still be 0xEE afterwards, which shows that
        // LineToRow wrote no further than RowBytes promises.
        std::vector<uint8_t> row(c.row.size() + 1, 0xEE);
        pmtool::LineToRow(c.pixelType, c.preview, c.line.data(), c.width, row.data());
        EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.end() - 1), c.row) << c.name;
        EXPECT_EQ(row.back(), 0xEE) << c.name << ": wrote past the row";
    }
    RowFormat unused;
    // The values just outside the range 0 to 8 that the pixel types cover.
    EXPECT_FALSE(pmtool::RowFormatFor(9, false, &unused));
    EXPECT_FALSE(pmtool::RowFormatFor(-1, false, &unused));
}

TEST(Palettes, IndicesStandForTheColoursTheLibraryMeans) {
    // Sized for the larger palette and reused for both.
    pmtool::PaletteEntry p[256];
    ASSERT_EQ(pmtool::PaletteFor(PM_PIXEL_COLOR16, p), 16);
    // Captures the array by reference, so after the second PaletteFor call it reads the new
    // palette.
    auto rgb = [&](int i) { return Rgb{p[i].r, p[i].g, p[i].b}; };
    EXPECT_EQ(rgb(0), (Rgb{0, 0, 0}));
    EXPECT_EQ(rgb(1), (Rgb{255, 0, 0})) << "index 4B + 2G + R";
    EXPECT_EQ(rgb(2), (Rgb{0, 255, 0}));
    EXPECT_EQ(rgb(4), (Rgb{0, 0, 255}));
    EXPECT_EQ(rgb(5), (Rgb{255, 0, 255}));
    EXPECT_EQ(rgb(7), (Rgb{255, 255, 255}));
    // 13 is 8 + 5, so with the top bit ignored it must be the magenta of index 5.
    EXPECT_EQ(rgb(13), rgb(5)) << "the top bit is never set; its entries repeat";

    ASSERT_EQ(pmtool::PaletteFor(PM_PIXEL_COLOR256, p), 256);
    // Six levels per channel, 51 apart. Index 43 is 36 + 6 + 1, level 1 in each channel, so 51,
    // 51, 51; the highest is 180 + 30 + 5 = 215, which is white.
    EXPECT_EQ(rgb(5), (Rgb{255, 0, 0})) << "index 36 q(B) + 6 q(G) + q(R)";
    EXPECT_EQ(rgb(30), (Rgb{0, 255, 0}));
    EXPECT_EQ(rgb(180), (Rgb{0, 0, 255}));
    EXPECT_EQ(rgb(43), (Rgb{51, 51, 51}));
    EXPECT_EQ(rgb(215), (Rgb{255, 255, 255}));
    // A return of 0 stands for a pixel type without a palette.
    EXPECT_EQ(pmtool::PaletteFor(PM_PIXEL_TRUECOLOR, p), 0);
}

TEST(Modes, NineNamesForTheNinePixelTypes) {
    std::set<int32_t> types;
    for (const pmtool::ModeInfo& m : pmtool::kModes) {
        // Compares addresses, so the lookup has to return this very table entry; two modes sharing
        // a name would fail here.
        EXPECT_EQ(pmtool::FindMode(m.name), &m);
        types.insert(m.pixelType);
    }
    // Pins the numeric values as well as the number of distinct types, so a renumbered or missing
    // type shows up.
    EXPECT_EQ(types, (std::set<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(pmtool::FindMode("colour"), nullptr);
    EXPECT_EQ(pmtool::FindMode("color")->pixelType, PM_PIXEL_TRUECOLOR);
    EXPECT_EQ(pmtool::FindMode("gray16")->pixelType, PM_PIXEL_MONO4096);
}

// --- writers ------------------------------------------------------------------

using tooltest::TempDir;

constexpr uint32_t kWidth = 5; // odd, and not a whole byte of 1-bit pixels

// Two images of kWidth x 2 pixels in a row format, with different content.
std::vector<std::vector<uint8_t>> TestRows(const RowFormat& format, int image) {
    // The content depends only on format and image number, so the tests can call this again to get
    // the expected rows instead of keeping what they wrote.
    std::vector<std::vector<uint8_t>> rows;
    for (int y = 0; y < 2; ++y) {
        // Five pixels make 1 byte at 1 bit, 3 bytes at 4 bits and 30 bytes for 16-bit RGB. Unused
        // bits at the end of a packed row get the pattern too, but are not compared later.
        std::vector<uint8_t> row(pmtool::RowBytes(format, kWidth));
        // Different steps for column, row and image make mix-ups visible: the first byte is 0x35
        // in the first row, 0x86 in the second, and 0x54 in the first row of the second image.
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = uint8_t(0x35 * (i + 1) + 0x51 * y + 0x1F * image);
        // Keeps 8-bit indices within the 216 colours the index formula can reach; 240, for
        // example, becomes 24. Four-bit indices need no limit, since all 16 entries are defined.
        if (format.kind == SampleKind::Palette && format.bitDepth == 8)
            for (uint8_t& b : row)
                b = uint8_t(b % 216);
        rows.push_back(row);
    }
    return rows;
}

// What a reader must see for the rows: the samples unpacked (grey and
// indices) or the colours (palette formats expanded by PNM).
void ExpectImage(const Decoded& d, const ImageInfo& info,
                 const std::vector<std::vector<uint8_t>>& rows, bool expanded,
                 const std::string& what) {
    // A failed assertion leaves only this helper, before the loops could index past the samples of
    // an image of the wrong size.
    ASSERT_EQ(d.width, kWidth) << what;
    ASSERT_EQ(d.height, rows.size()) << what;
    const RowFormat& f = info.row;
    for (uint32_t y = 0; y < d.height; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            for (int c = 0; c < f.channels; ++c) {
                // Counts samples along the row, not bytes or pixels: in RGB, pixel 2 channel 1 is
                // sample 7.
                std::size_t i = std::size_t(x) * f.channels + std::size_t(c);
                uint32_t v;
                // Unpacks from the written bytes here instead of calling the reader's own routine,
                // so a mistake there cannot cancel out. At 4 bits, sample 3 lies in byte 1 with
                // shift 8 - 4 - 4 = 0, the low nibble.
                if (f.bitDepth < 8)
                    v = (rows[y][i * f.bitDepth / 8] >> (8 - f.bitDepth - i * f.bitDepth % 8)) &
                        ((1u << f.bitDepth) - 1);
                else if (f.bitDepth == 8)
                    v = rows[y][i];
                else
                    v = uint32_t(rows[y][2 * i] << 8 | rows[y][2 * i + 1]);
                // In an expanded image the index itself is gone, so the pixel's colour is compared
                // with the palette entry the index stood for.
                if (f.kind == SampleKind::Palette && expanded) {
                    const pmtool::PaletteEntry& p = info.palette[v];
                    EXPECT_EQ(d.Colour(x, y), (Rgb{p.r, p.g, p.b}))
                        << what << " at " << x << "," << y;
                } else {
                    EXPECT_EQ(d.At(x, y, c), v) << what << " at " << x << "," << y << " ch " << c;
                }
            }
            // The index has matched above; this also checks that the palette stored in the file
            // gives it the right colour.
            if (f.kind == SampleKind::Palette && !expanded) {
                const pmtool::PaletteEntry& p = info.palette[d.At(x, y)];
                EXPECT_EQ(d.Colour(x, y), (Rgb{p.r, p.g, p.b})) << what << ": palette";
            }
        }
    }
}

struct FormatCase {
    // Serves as the trace label and as the base of the output file name, so it has to be unique in
    // the table.
    const char* name;
    int32_t pixelType;
    bool preview;
};
// One case per kind of file row. Some tests pick entries by position, 0 for 1-bit grey and 2 for
// 8-bit grey, so the order matters and new cases belong at the end.
const FormatCase kFormatCases[] = {
    {"gray1", PM_PIXEL_MONO2, false},      {"gray4", PM_PIXEL_MONO16, false},
    {"gray8", PM_PIXEL_MONO256, false},    {"gray16", PM_PIXEL_MONO4096, false},
    {"palette4", PM_PIXEL_COLOR16, false}, {"palette8", PM_PIXEL_COLOR256, false},
    {"rgb8", PM_PIXEL_TRUECOLOR, false},   {"rgb16", PM_PIXEL_SUPERCOLOR, false},
};

ImageInfo InfoFor(const FormatCase& c) {
    ImageInfo info;
    info.width = kWidth;
    // Must equal the number of rows TestRows makes, since that is how many are written per image.
    info.height = 2;
    // The two resolutions differ so that swapped axes would be noticed.
    info.dpiX = 150;
    info.dpiY = 300;
    pmtool::RowFormatFor(c.pixelType, c.preview, &info.row);
    // Fills the palette inside info and returns its size, which is 0 for formats without one.
    info.paletteSize = pmtool::PaletteFor(c.pixelType, info.palette);
    return info;
}

// Writes `images` images of the case through the writer into `path`.
void WriteImages(FileFormat format, const FormatCase& c, const std::string& path, int images) {
    ImageInfo info = InfoFor(c);
    pmtool::OutputFile out;
    std::string error;
    // The second argument asks for a file that can seek; it is set for TIFF alone.
    ASSERT_TRUE(out.Open(path, format == FileFormat::Tiff, &error)) << error;
    auto writer = pmtool::MakeWriter(format, out.file());
    for (int image = 0; image < images; ++image) {
        ASSERT_TRUE(writer->BeginImage(info)) << writer->error();
        for (const auto& row : TestRows(info.row, image))
            ASSERT_TRUE(writer->WriteRow(row.data())) << writer->error();
        ASSERT_TRUE(writer->EndImage()) << writer->error();
    }
    ASSERT_TRUE(writer->Finish()) << writer->error();
    // The writer uses the stream owned by out, so it is destroyed before Commit completes the
    // file.
    writer.reset();
    ASSERT_TRUE(out.Commit(&error)) << error;
}

TEST(Writers, PngReadsBackWithDepthPaletteAndResolution) {
    TempDir dir;
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / (std::string(c.name) + ".png");
        // One image only, because the PNG writer refuses a second.
        WriteImages(FileFormat::Png, c, path, 1);
        Decoded d;
        std::string error;
        ASSERT_TRUE(tooltest::ReadPng(path, &d, &error)) << error;
        ImageInfo info = InfoFor(c);
        EXPECT_EQ(d.bitDepth, info.row.bitDepth);
        EXPECT_EQ(d.channels, info.row.channels);
        EXPECT_EQ(d.indexed, info.row.kind == SampleKind::Palette);
        // PNG keeps whole pixels per metre, so 150 dpi is stored as 5906 and comes back as
        // 150.0124; the tolerance covers that rounding.
        EXPECT_NEAR(d.dpiX, 150, 0.05);
        EXPECT_NEAR(d.dpiY, 300, 0.05);
        ExpectImage(d, info, TestRows(info.row, 0), false, c.name);
    }
}

TEST(Writers, TiffHoldsEveryPageWithItsTags) {
    TempDir dir;
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / (std::string(c.name) + ".tiff");
        // Two pages with different content, so a lost, repeated or swapped page fails the
        // comparison below.
        WriteImages(FileFormat::Tiff, c, path, 2);
        std::vector<Decoded> pages;
        std::string error;
        ASSERT_TRUE(tooltest::ReadTiff(path, &pages, &error)) << error;
        ASSERT_EQ(pages.size(), 2u);
        ImageInfo info = InfoFor(c);
        for (int page = 0; page < 2; ++page) {
            EXPECT_EQ(pages[page].bitDepth, info.row.bitDepth);
            EXPECT_EQ(pages[page].channels, info.row.channels);
            EXPECT_EQ(pages[page].indexed, info.row.kind == SampleKind::Palette);
            // TIFF can state its resolution per inch, so unlike in the PNG test the value must
            // match to float precision.
            EXPECT_FLOAT_EQ(float(pages[page].dpiX), 150);
            EXPECT_FLOAT_EQ(float(pages[page].dpiY), 300);
            ExpectImage(pages[page], info, TestRows(info.row, page), false,
                        std::string(c.name) + " page " + std::to_string(page));
        }
    }
}

TEST(Writers, ATiffLeavesOutThePageNotEnded) {
    // Two pages ended, a third begun with one row of two: Finish keeps a
    // valid file of the two.
    TempDir dir;
    const FormatCase& c = kFormatCases[0];
    ImageInfo info = InfoFor(c);
    pmtool::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.Open(dir / "cut.tiff", true, &error)) << error;
    auto writer = pmtool::MakeWriter(FileFormat::Tiff, out.file());
    for (int page = 0; page < 3; ++page) {
        ASSERT_TRUE(writer->BeginImage(info)) << writer->error();
        std::vector<std::vector<uint8_t>> rows = TestRows(info.row, page);
        // Pages 0 and 1 get both rows, page 2 only its first, and EndImage is left out for it
        // below.
        for (std::size_t r = 0; r < (page < 2 ? rows.size() : 1); ++r)
            ASSERT_TRUE(writer->WriteRow(rows[r].data())) << writer->error();
        if (page < 2) {
            ASSERT_TRUE(writer->EndImage()) << writer->error();
        }
    }
    // Finish has to succeed with a page still open; the reader then shows that only the ended
    // pages remain.
    ASSERT_TRUE(writer->Finish()) << writer->error();
    writer.reset();
    ASSERT_TRUE(out.Commit(&error)) << error;
    std::vector<Decoded> pages;
    ASSERT_TRUE(tooltest::ReadTiff(dir / "cut.tiff", &pages, &error)) << error;
    ASSERT_EQ(pages.size(), 2u);
    // Compares the last page kept, the one next to the abandoned page.
    ExpectImage(pages[1], info, TestRows(info.row, 1), false, "page 2");
}

TEST(Writers, PnmStreamExpandsPalettesAndTurnsPbmAround) {
    TempDir dir;
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / (std::string(c.name) + ".pnm");
        WriteImages(FileFormat::Pnm, c, path, 2);
        std::vector<Decoded> images;
        std::string error;
        ASSERT_TRUE(tooltest::ReadPnm(path, &images, &error)) << error;
        ASSERT_EQ(images.size(), 2u);
        ImageInfo info = InfoFor(c);
        // Passes true for expanded: PNM has no palette, so indexed formats must come back as RGB
        // colours while the others are compared sample by sample.
        for (int image = 0; image < 2; ++image)
            ExpectImage(images[image], info, TestRows(info.row, image), true,
                        std::string(c.name) + " image " + std::to_string(image));
    }
    // 1-bit grey goes to PBM, whose 1 means black (the reader turns it back).
    std::ifstream in(dir / "gray1.pnm", std::ios::binary);
    std::string magic;
    in >> magic;
    // The comparison above would also pass if the bits had been stored as ordinary grey bytes, so
    // the format mark is checked in the file itself.
    EXPECT_EQ(magic, "P4");
}

TEST(Writers, PngRefusesASecondImage) {
    TempDir dir;
    ImageInfo info = InfoFor(kFormatCases[2]);
    // A plain stream is enough, since the test is about the writer's answers and the result is not
    // read back.
    std::FILE* file = std::fopen((dir / "two.png").c_str(), "wb");
    auto writer = pmtool::MakeWriter(FileFormat::Png, file);
    ASSERT_TRUE(writer->BeginImage(info));
    // One byte per pixel, as the 8-bit grey case chosen above needs.
    std::vector<uint8_t> row(kWidth, 0x80);
    ASSERT_TRUE(writer->WriteRow(row.data()));
    ASSERT_TRUE(writer->WriteRow(row.data()));
    ASSERT_TRUE(writer->EndImage());
    // The first image is complete by now, so the refusal comes from the format's limit of one
    // image and not from an unfinished one.
    EXPECT_FALSE(writer->BeginImage(info));
    EXPECT_FALSE(writer->error().empty());
    std::fclose(file);
}

TEST(FileFormats, NamesAndExtensions) {
    FileFormat f;
    const struct {
        const char* name;
        bool known;
        FileFormat format;
    } names[] = {{"scan.png", true, FileFormat::Png},     {"a/b.TIF", true, FileFormat::Tiff},
                 {"x.tiff", true, FileFormat::Tiff},      {"p.pbm", true, FileFormat::Pnm},
                 {"p.ppm", true, FileFormat::Pnm},        {"p.pgm", true, FileFormat::Pnm},
                 {"scan.jpg", true, FileFormat::Jpeg},    {"Doc.PDF", true, FileFormat::Pdf},
                 {"scan.bmp", false, FileFormat::Png},    {"scan", false, FileFormat::Png},
                 {"dir.png/scan", false, FileFormat::Png}};
    // The table covers upper-case extensions, no extension, and a dot that belongs to a directory
    // name. For unknown names only the return value counts; their format column is a filler.
    for (const auto& n : names) {
        EXPECT_EQ(pmtool::FormatFromFileName(n.name, &f), n.known) << n.name;
        if (n.known) {
            EXPECT_EQ(f, n.format) << n.name;
        }
    }
    // Takes a bare format name rather than a file name.
    EXPECT_TRUE(pmtool::ParseFileFormat("tiff", &f));
    EXPECT_FALSE(pmtool::ParseFileFormat("bmp", &f));
}

// --- the output file ------------------------------------------------------------

TEST(OutputFile, AppearsUnderItsNameOnlyWhenCommitted) {
    TempDir dir;
    std::string path = dir / "scan.png";
    {
        std::ofstream old(path);
        old << "previous scan";
    }
    pmtool::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.Open(path, false, &error)) << error;
    std::fputs("new image", out.file());
    // Pushes the text out of the stream's buffer, so that if it were going straight into the old
    // file, the read below would see it.
    std::fflush(out.file());
    std::ifstream before(path);
    std::string content;
    std::getline(before, content);
    EXPECT_EQ(content, "previous scan") << "the old file stays until the new one is complete";
    EXPECT_EQ(dir.Entries().size(), 2u) << "a temporary file beside it";
    ASSERT_TRUE(out.Commit(&error)) << error;
    // Opens the path anew, because the earlier stream may still refer to the file that was
    // replaced.
    std::ifstream after(path);
    std::getline(after, content);
    EXPECT_EQ(content, "new image");
    // The temporary file must be gone as well, not just the content right.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"scan.png"});
}

TEST(OutputFile, GetsTheUsualPermissions) {
    TempDir dir;
    // Fixes the process-wide mask so the expected mode does not depend on the environment: 0666
    // without 022 is 0644.
    mode_t old = umask(022);
    pmtool::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.Open(dir / "perm.png", false, &error));
    ASSERT_TRUE(out.Commit(&error));
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir / "perm.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(OutputFile, DiscardedOrAbandonedLeavesNothing) {
    TempDir dir;
    std::string error;
    {
        // The block makes the destructor run before the directory is listed, so Discard followed
        // by destruction is covered too.
        pmtool::OutputFile out;
        ASSERT_TRUE(out.Open(dir / "a.png", false, &error));
        std::fputs("half", out.file());
        out.Discard();
    }
    {
        pmtool::OutputFile out;
        ASSERT_TRUE(out.Open(dir / "b.png", false, &error));
        std::fputs("half", out.file());
    } // destroyed without Commit, as on a failed scan
    EXPECT_TRUE(dir.Entries().empty());
}

// Writes `text` through an OutputFile opened on `path`.
void WriteThrough(const std::string& path, const std::string& text, bool needsSeek = false) {
    // Each call uses a fresh OutputFile, so repeated calls on one path test replacing what the
    // call before left.
    pmtool::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.Open(path, needsSeek, &error)) << error;
    std::fputs(text.c_str(), out.file());
    ASSERT_TRUE(out.Commit(&error)) << error;
}

// Reads until end of file, which on a FIFO means waiting until the writer has closed it. A file
// that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(OutputFile, AReplacedFileKeepsItsModeAndALinkItsTarget) {
    TempDir dir;
    WriteThrough(dir / "private.png", "old");
    // A mode unlike the usual 0644, so the check after the second write can tell a kept mode from
    // a newly assigned one.
    ASSERT_EQ(chmod((dir / "private.png").c_str(), 0600), 0);
    WriteThrough(dir / "private.png", "new");
    struct stat st;
    ASSERT_EQ(stat((dir / "private.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Slurp(dir / "private.png"), "new");

    // A link stays a link; the file it points to gets the image, and so does
    // the name a dangling link points to.
    ASSERT_EQ(symlink("private.png", (dir / "link.png").c_str()), 0);
    WriteThrough(dir / "link.png", "through the link");
    // lstat looks at the link itself; stat would follow it and report a regular file.
    ASSERT_EQ(lstat((dir / "link.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Slurp(dir / "private.png"), "through the link");
    ASSERT_EQ(symlink("later.png", (dir / "dangling.png").c_str()), 0);
    WriteThrough(dir / "dangling.png", "made");
    EXPECT_EQ(Slurp(dir / "later.png"), "made");
    // The full listing also shows that no temporary file was left beside the link or its target.
    EXPECT_EQ(dir.Entries(),
              (std::vector<std::string>{"dangling.png", "later.png", "link.png", "private.png"}));
}

TEST(OutputFile, TheLongestNameWorks) {
    TempDir dir;
    // 251 + 4 = 255 bytes, the usual limit for one file name on Linux. A temporary name made by
    // adding to this one would be too long.
    const std::string name = std::string(251, 'n') + ".png";
    WriteThrough(dir / name, "long");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{name});
}

TEST(OutputFile, AFifoAndAStreamOfThisProcessAreWrittenThrough) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Run with and without the need to seek, because a FIFO cannot seek and the bytes must arrive
    // either way.
    for (bool needsSeek : {false, true}) {
        std::string received;
        // Opening a FIFO for writing normally waits for a reader, so the reading has to happen in
        // another thread.
        std::thread reader([&] { received = Slurp(fifo); });
        WriteThrough(fifo, "image", needsSeek);
        // If the write failed before the FIFO was opened, the reader would wait in its open and
        // join would never return. Opening it briefly for writing wakes the reader, and O_NONBLOCK
        // keeps this call from waiting should the reader be gone.
        if (HasFatalFailure())
            close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); // lets the reader go
        // received belongs to the other thread until join returns, so it is compared only after
        // this.
        reader.join();
        EXPECT_EQ(received, "image") << "seek " << needsSeek;
        struct stat st;
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO stays";
    }
    // /dev/fd/N is the descriptor itself: appended to, not reopened at 0.
    int fd = open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    // Existing content makes a truncation or a write from the start visible in the result.
    ASSERT_EQ(write(fd, "head;", 5), 5);
    WriteThrough("/dev/fd/" + std::to_string(fd), "image", true);
    close(fd);
    EXPECT_EQ(Slurp(dir / "log"), "head;image");
    // Neither way of writing may leave a temporary file in the directory.
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"fifo", "log"}));
}

TEST(OutputFile, ADeviceNodeStaysADevice) {
    if (geteuid() != 0)
        GTEST_SKIP() << "SKIPPED LOUDLY: making a device node needs root";
    TempDir dir;
    const std::string node = dir / "null";
    // On Linux this number pair is the null device, so what is written to the node is discarded
    // and only its survival can be checked.
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    WriteThrough(node, "image");
    WriteThrough(node, "image", true);
    struct stat st;
    // Replacing the node by a finished temporary file would leave a regular file here; type and
    // device number both have to be unchanged.
    ASSERT_EQ(lstat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"null"});
}

TEST(OutputFile, TemporariesGoWhenASignalHandlerAsks) {
    TempDir dir;
    pmtool::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.Open(dir / "scan.png", false, &error)) << error;
    // Nothing has been committed, so the single entry is the temporary file.
    EXPECT_EQ(dir.Entries().size(), 1u);
    // Called on the class, not on out, while out is still open: it has to find the temporary file
    // without being given the object. The call is made directly, with no signal raised.
    pmtool::OutputFile::RemoveTemporariesNow();
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
}

TEST(OutputFile, MissingDirectoryIsReported) {
    pmtool::OutputFile out;
    std::string error;
    EXPECT_FALSE(out.Open("/nonexistent-pmscan-dir/scan.png", false, &error));
    // The message must name the directory, so that a user can see which path was wrong.
    EXPECT_NE(error.find("nonexistent-pmscan-dir"), std::string::npos) << error;
    EXPECT_FALSE(out.Open("somewhere/", false, &error)) << "a directory is not a file name";
}

} // namespace
