// image_compare A B: decodes two PNG, TIFF or PNM files and compares them
// pixel for pixel. Exit 0 when width, height, channels, bit depth and every
// sample agree; 1 with the first difference otherwise; 2 when a file cannot
// be read. Black-and-white images compare by what they show (the formats
// disagree on whether a set bit is black or white).
#include <png.h>
#include <tiffio.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The common form all three readers decode into, which lets main compare files of different
// formats sample by sample. A reader that succeeds leaves width * height * channels values in
// samples.
struct Image {
    uint32_t width = 0, height = 0;
    int channels = 0; // 1 grey, 3 RGB
    int bits = 0;     // 1, 8 or 16
    // One value per sample, row by row; for 1-bit images 1 is white.
    std::vector<uint16_t> samples;
    // Empty on success. When it is set, the other fields may be only partly filled, so main checks
    // it before using them.
    std::string error;
};

// Only the name is folded to lower case, so the suffix must be passed in lower case: "A.PNG"
// matches ".png". The length test comes first because name.size() - n would wrap around for a
// shorter name.
bool HasSuffix(const std::string& name, const char* suffix) {
    std::size_t n = std::strlen(suffix);
    if (name.size() < n)
        return false;
    std::string tail = name.substr(name.size() - n);
    for (char& c : tail)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return tail == suffix;
}

Image ReadPng(const char* path) {
    Image img;
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        img.error = "cannot open";
        return img;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this setjmp, so a failure in png_init_io or
    // png_read_png also ends in this branch. The null tests must stay in front, as png_jmpbuf
    // needs a valid png. The pointers and file are not reassigned afterwards, so they still hold
    // when the cleanup runs after a jump.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        img.error = "not a readable PNG";
        return img;
    }
    png_init_io(png, file);
    // Packing: samples below 8 bits come one per byte.
    png_read_png(png, info, PNG_TRANSFORM_PACKING, nullptr);
    img.width = png_get_image_width(png, info);
    img.height = png_get_image_height(png, info);
    img.bits = png_get_bit_depth(png, info);
    const int type = png_get_color_type(png, info);
    // Palette images and those with alpha get 0 channels, which the next test turns into an error.
    img.channels = type == PNG_COLOR_TYPE_RGB ? 3 : type == PNG_COLOR_TYPE_GRAY ? 1 : 0;
    if (img.channels == 0 || (img.bits != 1 && img.bits != 8 && img.bits != 16)) {
        img.error = "unexpected PNG colour type or depth";
    } else {
        // The rows belong to the libpng structures and go with them at png_destroy_read_struct, so
        // the samples are copied out first.
        png_bytepp rows = png_get_rows(png, info);
        const std::size_t perRow = std::size_t(img.width) * std::size_t(img.channels);
        for (uint32_t y = 0; y < img.height; ++y) {
            const png_bytep row = rows[y];
            // PNG stores 16-bit samples high byte first: bytes 0x12 0x34 become 0x1234 whatever
            // the host's order.
            for (std::size_t i = 0; i < perRow; ++i)
                img.samples.push_back(img.bits == 16 ? uint16_t(row[2 * i] << 8 | row[2 * i + 1])
                                                     : row[i]);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return img;
}

Image ReadTiff(const char* path) {
    Image img;
    // This setting holds for the whole process, not just this file; libtiff's error messages still
    // appear.
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(path, "r");
    if (!tif) {
        img.error = "not a readable TIFF";
        return img;
    }
    uint32_t w = 0, h = 0;
    uint16_t bits = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    img.width = w;
    img.height = h;
    img.bits = bits;
    img.channels = spp;
    // Separate planes would give one channel per scanline, while the loop below expects the
    // channels of a pixel side by side.
    if ((spp != 1 && spp != 3) || (bits != 1 && bits != 8 && bits != 16) ||
        planar != PLANARCONFIG_CONTIG) {
        img.error = "unexpected TIFF layout";
        TIFFClose(tif);
        return img;
    }
    // Where 0 means white, each sample is subtracted from the maximum, so an 8-bit 0 is stored as
    // 255 and a set 1-bit sample as 0.
    const bool minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    const uint16_t maxValue = bits == 16 ? 0xFFFF : bits == 8 ? 0xFF : 1;
    std::vector<uint8_t> row(std::size_t(TIFFScanlineSize(tif)));
    const std::size_t perRow = std::size_t(w) * spp;
    for (uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif, row.data(), y, 0) < 0) {
            img.error = "TIFF row unreadable";
            break;
        }
        for (std::size_t i = 0; i < perRow; ++i) {
            uint16_t v;
            if (bits == 1) {
                // The leftmost pixel is in the top bit: pixel 10 is bit 5 of row[1].
                v = (row[i / 8] >> (7 - i % 8)) & 1;
            } else if (bits == 8) {
                v = row[i];
            } else {
                std::memcpy(&v, row.data() + 2 * i, 2); // libtiff gives host order
            }
            img.samples.push_back(minIsWhite ? uint16_t(maxValue - v) : v);
        }
    }
    TIFFClose(tif);
    return img;
}

// Reads one header number of a PNM file, skipping white space and comments.
bool PnmNumber(FILE* file, uint32_t* out) {
    int c = std::fgetc(file);
    // White space and comments may alternate, so both are skipped until something else, or the end
    // of the file, turns up.
    for (;;) {
        while (c != EOF && std::isspace(c))
            c = std::fgetc(file);
        if (c != '#')
            break;
        while (c != EOF && c != '\n')
            c = std::fgetc(file);
    }
    if (c == EOF || !std::isdigit(c))
        return false;
    uint64_t value = 0;
    while (c != EOF && std::isdigit(c)) {
        value = value * 10 + uint64_t(c - '0');
        // Testing after each digit keeps value far from overflow; 16777215 is the largest number
        // accepted.
        if (value > 0xFFFFFFu)
            return false;
        c = std::fgetc(file);
    }
    *out = uint32_t(value); // the one white-space byte after it is consumed
    return true;
}

Image ReadPnm(const char* path) {
    Image img;
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        img.error = "cannot open";
        return img;
    }
    char magic[2] = {};
    uint32_t w = 0, h = 0, maxValue = 1;
    // The tests run in the order of the header's fields, since each PnmNumber call moves the file
    // on. P4 has no maxval field, so maxValue keeps its 1.
    bool ok = std::fread(magic, 1, 2, file) == 2 && magic[0] == 'P' &&
              (magic[1] == '4' || magic[1] == '5' || magic[1] == '6') && PnmNumber(file, &w) &&
              PnmNumber(file, &h) && (magic[1] == '4' || PnmNumber(file, &maxValue)) &&
              (maxValue == 1 || maxValue == 255 || maxValue == 65535);
    if (!ok) {
        img.error = "not a binary PNM with maxval 255 or 65535";
        std::fclose(file);
        return img;
    }
    img.width = w;
    img.height = h;
    img.channels = magic[1] == '6' ? 3 : 1;
    img.bits = magic[1] == '4' ? 1 : maxValue == 255 ? 8 : 16;
    const std::size_t perRow = std::size_t(w) * std::size_t(img.channels);
    // 1-bit rows are padded to whole bytes: 10 pixels take 2. A 16-bit RGB row of 10 pixels has 30
    // samples in 60 bytes.
    const std::size_t rowBytes = img.bits == 1 ? (w + 7) / 8 : perRow * std::size_t(img.bits / 8);
    std::vector<uint8_t> row(rowBytes);
    for (uint32_t y = 0; y < h && ok; ++y) {
        if (std::fread(row.data(), 1, rowBytes, file) != rowBytes) {
            img.error = "PNM data ends early";
            break;
        }
        for (std::size_t i = 0; i < perRow; ++i) {
            if (img.bits == 1)
                img.samples.push_back(uint16_t(((row[i / 8] >> (7 - i % 8)) & 1) ^ 1)); // 1 = black
            else if (img.bits == 8)
                img.samples.push_back(row[i]);
            else
                img.samples.push_back(uint16_t(row[2 * i] << 8 | row[2 * i + 1])); // big-endian
        }
    }
    std::fclose(file);
    return img;
}

// The extension alone picks the reader. Any other name goes to ReadPnm, which rejects files
// without a P4, P5 or P6 magic.
Image Read(const char* path) {
    std::string name = path;
    if (HasSuffix(name, ".png"))
        return ReadPng(path);
    if (HasSuffix(name, ".tif") || HasSuffix(name, ".tiff"))
        return ReadTiff(path);
    return ReadPnm(path);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: image_compare A B\n");
        return 2;
    }
    Image a = Read(argv[1]), b = Read(argv[2]);
    for (const Image* img : {&a, &b}) {
        if (!img->error.empty()) {
            std::fprintf(stderr, "%s: %s\n", img == &a ? argv[1] : argv[2], img->error.c_str());
            return 2;
        }
    }
    std::printf("%s: %ux%u, %d channel(s), %d bit(s)\n", argv[1], a.width, a.height, a.channels,
                a.bits);
    std::printf("%s: %ux%u, %d channel(s), %d bit(s)\n", argv[2], b.width, b.height, b.channels,
                b.bits);
    // This must come before the loop: equal dimensions mean equal sample counts, so indexing b by
    // a's size stays in bounds.
    if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
        a.bits != b.bits) {
        std::printf("DIFFERENT: the images differ in size or layout\n");
        return 1;
    }
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        if (a.samples[i] != b.samples[i]) {
            // With RGB 100 pixels wide, sample 616 is pixel 205, channel 1, hence x 5, y 2. The
            // width cannot be 0 here, as such an image has no samples.
            const std::size_t pixel = i / std::size_t(a.channels);
            std::printf("DIFFERENT: first at x %zu, y %zu, channel %zu: %u vs %u\n",
                        pixel % a.width, pixel / a.width, i % std::size_t(a.channels),
                        unsigned(a.samples[i]), unsigned(b.samples[i]));
            return 1;
        }
    }
    std::printf("identical, %zu samples\n", a.samples.size());
    return 0;
}
