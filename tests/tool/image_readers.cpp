// PNG, TIFF and PNM readers for the tests.
#include "image_readers.h"

#include <png.h>
#include <tiffio.h>

#include <cstdio> // jpeglib.h needs FILE first
#include <jpeglib.h>

#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tooltest {

// Turns image files and PDFs back into plain sample values that tests can compare as numbers.
// Readers for PNG, TIFF and JPEG let the library decode a row, then pass it to Unpack, which
// appends one integer per sample to the image; the PNM reader parses its headers itself and shares
// Unpack except for bitmaps. PDFs are examined by running command line tools and parsing what they
// print, and their extracted images go through the PNG reader. Failures come back as false with a
// text in the caller's error string; the libpng and libjpeg error callbacks get there by a long
// jump, so buffers are owned outside the code that is jumped over.
Rgb Decoded::Colour(uint32_t x, uint32_t y) const {
    if (indexed) {
        uint32_t index = At(x, y);
        // An index past the palette gives a colour of all ones, which no 8-bit palette entry can
        // equal, so a comparison fails instead of reading out of bounds.
        return index < palette.size() ? palette[index] : Rgb{~0u, ~0u, ~0u};
    }
    if (channels == 3)
        return {At(x, y, 0), At(x, y, 1), At(x, y, 2)};
    uint32_t v = At(x, y);
    return {v, v, v};
}

namespace {

// Samples of one row: below 8 bits packed from the top bit, 16 bits in the
// given byte order.
void Unpack(const uint8_t* row, std::size_t count, int depth, bool bigEndian,
            std::vector<uint32_t>* out) {
    // Appends to the output without clearing it, so calling this once per row builds the whole
    // image in row order. Padding bits at the end of a packed row are dropped because only count
    // samples are taken.
    for (std::size_t i = 0; i < count; ++i) {
        uint32_t v;
        if (depth < 8) {
            std::size_t bit = i * std::size_t(depth);
            // Works for depths that divide 8, where no sample straddles two bytes. With depth 4
            // and i = 1, bit is 4, the shift is 8 - 4 - 4 = 0 and the mask 15 keeps the low
            // nibble; with depth 1 and i = 9, bit 6 of the second byte is taken.
            v = uint32_t(row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
        } else if (depth == 8) {
            v = row[i];
        } else {
            v = bigEndian ? uint32_t(row[2 * i] << 8 | row[2 * i + 1])
                          : uint32_t(row[2 * i + 1] << 8 | row[2 * i]);
        }
        out->push_back(v);
    }
}

// libpng requires that its error callback does not return. The text is stored first, in the string
// handed over when the read struct was created, and then control jumps to the setjmp in
// ReadPngFrom.
void PngError(png_structp png, png_const_charp message) {
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    error->assign(message ? message : "libpng error");
    png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

// The row buffer belongs to the caller because a libpng error jumps out of the calls below; a
// vector local to this function and created after setjmp would not be destroyed properly by that
// jump.
bool ReadPngFrom(std::FILE* file, Decoded* image, std::string* error, std::vector<uint8_t>* row) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, PngError, PngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        *error = "libpng would not start";
        return false;
    }
    // Errors in the libpng calls below land here with a non-zero value. PngError has already
    // filled the error text, so only the libpng structs are freed; the file is closed by ReadPng.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    image->width = png_get_image_width(png, info);
    image->height = png_get_image_height(png, info);
    // No libpng transformations are requested, so depth, row size and samples stay as the file
    // stores them, including packed pixels and big-endian 16-bit values.
    image->bitDepth = png_get_bit_depth(png, info);
    int type = png_get_color_type(png, info);
    image->channels = type == PNG_COLOR_TYPE_RGB ? 3 : 1;
    image->indexed = type == PNG_COLOR_TYPE_PALETTE;
    png_uint_32 resX = 0, resY = 0;
    int unit = 0;
    // The resolution counts only when its unit is the metre; with an unknown unit the numbers give
    // just an aspect ratio, and the dpi values stay 0.
    if (png_get_pHYs(png, info, &resX, &resY, &unit) && unit == PNG_RESOLUTION_METER) {
        // Pixels per metre times metres per inch: 5906 gives 150.0124 dpi. The file holds whole
        // numbers, so a round dpi value seldom comes back exactly.
        image->dpiX = resX * 0.0254;
        image->dpiY = resY * 0.0254;
    }
    if (image->indexed) {
        png_colorp colours = nullptr;
        int count = 0;
        png_get_PLTE(png, info, &colours, &count);
        for (int i = 0; i < count; ++i)
            image->palette.push_back({colours[i].red, colours[i].green, colours[i].blue});
    }
    row->resize(png_get_rowbytes(png, info));
    for (uint32_t y = 0; y < image->height; ++y) {
        png_read_row(png, row->data(), nullptr);
        Unpack(row->data(), std::size_t(image->width) * unsigned(image->channels), image->bitDepth,
               true, &image->samples);
    }
    // Reads the chunks after the pixel data, so damage there also ends in the error path above.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

void TiffSilent(const char*, const char*, va_list) {}

} // namespace

bool ReadPng(const std::string& path, Decoded* image, std::string* error) {
    *image = Decoded{};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> row;
    // ReadPngFrom catches libpng's jump itself and returns normally, so the file is closed on
    // success and failure alike.
    bool ok = ReadPngFrom(file, image, error, &row);
    std::fclose(file);
    return ok;
}

bool ReadTiff(const std::string& path, std::vector<Decoded>* pages, std::string* error) {
    pages->clear();
    // These handlers are global to libtiff, not tied to this file, and they stay silent after the
    // function returns. Failures are reported through the error string instead.
    TIFFSetErrorHandler(TiffSilent);
    TIFFSetWarningHandler(TiffSilent);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff) {
        *error = "libtiff cannot open " + path;
        return false;
    }
    // One round per directory. Pages finished before a failing one remain in the list even though
    // the function then returns false.
    do {
        Decoded image;
        uint16_t depth = 0, channels = 1, photometric = 0, unit = RESUNIT_NONE;
        float resX = 0, resY = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &image.width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &image.height);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &depth);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &channels);
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
        uint16_t compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
        image.compression = compression;
        if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR) {
            // Asks libtiff to convert YCbCr JPEG data to RGB while decoding. It has to be set
            // before the scanline size is asked for and rows are read, and photometric is changed
            // to match what the rows will then hold.
            TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            photometric = PHOTOMETRIC_RGB;
        }
        // The defaulted getter fills in inches when the tag is absent, as the TIFF standard says,
        // so a resolution without a unit still counts as dpi.
        TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
        if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &resX) && unit == RESUNIT_INCH)
            image.dpiX = resX;
        if (TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &resY) && unit == RESUNIT_INCH)
            image.dpiY = resY;
        image.bitDepth = depth;
        image.channels = channels;
        image.indexed = photometric == PHOTOMETRIC_PALETTE;
        if (image.indexed) {
            uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
            if (TIFFGetField(tiff, TIFFTAG_COLORMAP, &r, &g, &b)) {
                // A colour map has one entry for each possible index, so 4 bits mean 16 entries.
                // Its values are 16 bits wide; the upper byte brings them to the 8-bit palette
                // range, 0xFFFF becoming 255. The three arrays remain libtiff's.
                for (int i = 0; i < (1 << depth); ++i)
                    image.palette.push_back(
                        {uint32_t(r[i] >> 8), uint32_t(g[i] >> 8), uint32_t(b[i] >> 8)});
            }
        }
        std::vector<uint8_t> row(std::size_t(TIFFScanlineSize(tiff)));
        for (uint32_t y = 0; y < image.height; ++y) {
            if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) {
                *error = "cannot read TIFF row " + std::to_string(y);
                TIFFClose(tiff);
                return false;
            }
            // libtiff hands 16-bit samples over in host order.
            uint16_t probe = 1;
            bool hostBig = *reinterpret_cast<uint8_t*>(&probe) == 0;
            Unpack(row.data(), std::size_t(image.width) * channels, depth, hostBig, &image.samples);
        }
        // Here 0 means white, so samples are mirrored to make higher mean lighter: at depth 1 a 1
        // becomes 0, at depth 4 a 3 becomes 12.
        if (photometric == PHOTOMETRIC_MINISWHITE) {
            for (uint32_t& v : image.samples)
                v = ((1u << depth) - 1) - v;
        }
        pages->push_back(std::move(image));
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return true;
}

// Loads the whole file and walks it with one position shared by the lambdas. With no data the
// result is true and an empty list, so callers check the count, as ReadImage does.
bool ReadPnm(const std::string& path, std::vector<Decoded>* images, std::string* error) {
    images->clear();
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::size_t pos = 0;
    // Skips white space and comments, which run from # to the end of the line, between header
    // fields and between images.
    auto skipSpace = [&] {
        while (pos < data.size()) {
            if (data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n')
                    ++pos;
            } else if (std::isspace(data[pos])) {
                ++pos;
            } else {
                break;
            }
        }
    };
    // Stops on the first byte that is not a digit and leaves it unread. That matters after the
    // last header field, where exactly one separator precedes the raster.
    auto number = [&](uint32_t* value) {
        skipSpace();
        if (pos >= data.size() || !std::isdigit(data[pos]))
            return false;
        *value = 0;
        while (pos < data.size() && std::isdigit(data[pos]))
            *value = *value * 10 + uint32_t(data[pos++] - '0');
        return true;
    };
    while (pos < data.size()) {
        if (pos + 2 > data.size() || data[pos] != 'P') {
            *error = "not a PNM header at byte " + std::to_string(pos);
            return false;
        }
        char kind = char(data[pos + 1]);
        pos += 2;
        Decoded image;
        uint32_t maxval = 1;
        // The order of the calls is the order of the fields. A P4 header has no maximum value, so
        // the third number is not looked for and maxval stays 1.
        if (!number(&image.width) || !number(&image.height) || (kind != '4' && !number(&maxval))) {
            *error = "bad PNM header";
            return false;
        }
        // Only one byte may be skipped: the raster can itself start with a byte that looks like a
        // space or a #, which skipSpace would swallow.
        ++pos; // the single whitespace before the raster
        image.channels = kind == '6' ? 3 : 1;
        // Depth follows from the maximum value: 65535 gives 16, 255 gives 8 and 15 gives 4. The 4
        // only describes the range, since such a raster still spends one byte per sample.
        image.bitDepth = kind == '4' ? 1 : maxval > 255 ? 16 : maxval == 15 ? 4 : 8;
        std::size_t rowBytes =
            kind == '4' ? (image.width + 7) / 8
                        : std::size_t(image.width) * image.channels * (maxval > 255 ? 2 : 1);
        if (pos + rowBytes * image.height > data.size()) {
            *error = "PNM raster is cut short";
            return false;
        }
        for (uint32_t y = 0; y < image.height; ++y) {
            const uint8_t* row = data.data() + pos + y * rowBytes;
            std::size_t count = std::size_t(image.width) * image.channels;
            if (kind == '4') {
                for (std::size_t i = 0; i < count; ++i)
                    image.samples.push_back(((row[i / 8] >> (7 - i % 8)) & 1) ? 0 : 1);
            } else {
                Unpack(row, count, maxval > 255 ? 16 : 8, true, &image.samples);
            }
        }
        pos += rowBytes * image.height;
        images->push_back(std::move(image));
        // Consumes white space after the raster, so a trailing newline ends the loop instead of
        // being taken for a bad header.
        skipSpace();
    }
    return true;
}

namespace {

struct JpegFailure {
    // The callback gets only a pointer to this manager and casts it back to the whole struct, so
    // it must stay the first member.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    std::string message;
};

// Standard output of a command (its arguments quoted), or false when it fails.
bool Command(const std::string& command, std::string* out) {
    out->clear();
    std::FILE* p = popen(command.c_str(), "r");
    if (!p)
        return false;
    char buffer[4096];
    std::size_t n;
    // Appends by length, so output holding zero bytes, such as raw image samples, is kept whole.
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out->append(buffer, n);
    // Zero means the shell exited normally with status 0. A failure still leaves the output in
    // place for the error text.
    return pclose(p) == 0;
}

std::string Quoted(const std::string& s) {
    std::string q = "'";
    // Inside single quotes the shell treats only the quote itself as special, so it is written by
    // closing, escaping and reopening: it's becomes 'it'\''s'.
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

bool ReadJpeg(const std::string& path, Decoded* image, std::string* error) {
    *image = Decoded{};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot open " + path;
        return false;
    }
    jpeg_decompress_struct cinfo = {};
    JpegFailure failure;
    cinfo.err = jpeg_std_error(&failure.mgr);
    // libjpeg expects this callback not to return. The message is formatted while the decompressor
    // still exists, then the jump goes back to ReadJpeg, which destroys it.
    failure.mgr.error_exit = [](j_common_ptr c) {
        auto* f = reinterpret_cast<JpegFailure*>(c->err);
        char text[JMSG_LENGTH_MAX];
        (*c->err->format_message)(c, text);
        f->message = text;
        std::longjmp(f->jump, 1);
    };
    // Declared before setjmp so that a jump back does not pass over its construction and it is
    // destroyed on both ways out.
    std::vector<uint8_t> row;
    if (setjmp(failure.jump)) {
        *error = "libjpeg: " + failure.message;
        jpeg_destroy_decompress(&cinfo);
        std::fclose(file);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    image->width = cinfo.output_width;
    image->height = cinfo.output_height;
    image->channels = cinfo.output_components;
    image->bitDepth = 8;
    // Density unit 1 is dots per inch; with other units the dpi values stay 0.
    if (cinfo.saw_JFIF_marker && cinfo.density_unit == 1) {
        image->dpiX = cinfo.X_density;
        image->dpiY = cinfo.Y_density;
    }
    row.resize(std::size_t(image->width) * unsigned(image->channels));
    // libjpeg advances output_scanline itself as rows are read, so the loop needs no counter of
    // its own.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&cinfo, rows, 1);
        Unpack(row.data(), row.size(), 8, true, &image->samples);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return true;
}

bool ReadPdf(const std::string& path, PdfFacts* facts, std::string* error) {
    *facts = PdfFacts{};
    std::string out;
    // poppler reports what it had to repair as "Syntax Error" or "Warning".
    auto complaint = [](const std::string& said) {
        return said.find("Error") != std::string::npos || said.find("Warning") != std::string::npos;
    };
    // The page range makes pdfinfo print one size line per page. Joining stderr to the output lets
    // complaint see repair messages even when the exit status is 0.
    if (!Command("pdfinfo -l 100000 " + Quoted(path) + " 2>&1", &out) || complaint(out)) {
        *error = "pdfinfo: " + out;
        return false;
    }
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        // Gives the text after the key and its padding, or an empty string when the line starts
        // otherwise, so an empty field is treated like a missing one.
        auto value = [&](const char* key) -> std::string {
            std::string k = std::string(key) + ":";
            if (line.compare(0, k.size(), k) != 0)
                return "";
            std::size_t v = line.find_first_not_of(' ', k.size());
            return v == std::string::npos ? "" : line.substr(v);
        };
        int page;
        double w, h;
        // Spaces in the pattern match runs of blanks, so padded page numbers parse too. Three
        // conversions tell a size line from the summary lines handled below.
        if (std::sscanf(line.c_str(), "Page %d size: %lf x %lf", &page, &w, &h) == 3)
            facts->pageSizes.emplace_back(w, h);
        else if (!value("Pages").empty())
            facts->pages = std::atoi(value("Pages").c_str());
        else if (!value("Creator").empty())
            facts->creator = value("Creator");
        else if (!value("Producer").empty())
            facts->producer = value("Producer");
        else if (!value("PDF version").empty())
            facts->version = value("PDF version");
    }
    if (!Command("pdfinfo -meta " + Quoted(path) + " 2>&1", &facts->metadata) ||
        complaint(facts->metadata)) {
        *error = "pdfinfo -meta: " + facts->metadata;
        return false;
    }
    if (!Command("pdfimages -list " + Quoted(path) + " 2>&1", &out) || complaint(out)) {
        *error = "pdfimages -list: " + out;
        return false;
    }
    pos = 0;
    int lineNumber = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        if (++lineNumber <= 2)
            continue; // the heading and its rule
        char type[32], colour[32], enc[32], interp[8], ppiX[32], ppiY[32];
        int page, num, width, height, comp, bpc, object, generation;
        // Each text width is one less than its buffer, leaving room for the terminator. A row
        // counts only if all 14 columns convert; the resolutions are taken as text and converted
        // afterwards.
        if (std::sscanf(line.c_str(), "%d %d %31s %d %d %31s %d %d %31s %7s %d %d %31s %31s", &page,
                        &num, type, &width, &height, colour, &comp, &bpc, enc, interp, &object,
                        &generation, ppiX, ppiY) != 14)
            continue;
        PdfImageFacts image;
        image.encoding = enc;
        image.bitsPerComponent = bpc;
        image.colour = colour;
        image.ppiX = std::atof(ppiX);
        image.ppiY = std::atof(ppiY);
        facts->images.push_back(image);
    }
    // Holds the extracted files until they are decoded; its destructor removes them on every
    // return below.
    TempDir dir;
    if (!Command("pdfimages -png " + Quoted(path) + " " + Quoted(dir / "image") + " 2>&1", &out) ||
        complaint(out)) {
        *error = "pdfimages -png: " + out;
        return false;
    }
    // Entries are sorted by name, which gives a stable order because pdfimages numbers its files
    // with leading zeros.
    for (const std::string& name : dir.Entries()) {
        Decoded image;
        if (!ReadPng(dir / name, &image, error))
            return false;
        facts->decoded.push_back(std::move(image));
    }
    return true;
}

bool ReadPdfImageStreams(const std::string& path, std::vector<PdfImageStream>* images,
                         std::string* error) {
    images->clear();
    std::string pages;
    if (!Command("qpdf --show-pages --with-images " + Quoted(path) + " 2>&1", &pages)) {
        *error = "qpdf --show-pages: " + pages;
        return false;
    }
    // "    /Im0: 6 0 R, 37 x 21" under each page's "images:"
    std::size_t at = 0;
    while ((at = pages.find("/Im0: ", at)) != std::string::npos) {
        at += 6;
        // The position is now just past the name, and atoi stops at the blank, so "6 0 R" gives
        // object 6.
        const std::string object = std::to_string(std::atoi(pages.c_str() + at));
        PdfImageStream image;
        const std::string show = "qpdf --show-object=" + object + " ";
        // The dictionary is text, so stderr may be mixed in for the error message. The samples are
        // compared as bytes, so their command leaves stderr out.
        if (!Command(show + Quoted(path) + " 2>&1", &image.dictionary) ||
            !Command(show + "--filtered-stream-data " + Quoted(path), &image.samples)) {
            *error = "qpdf --show-object=" + object + ": " + image.dictionary;
            return false;
        }
        images->push_back(std::move(image));
    }
    if (images->empty()) {
        *error = "qpdf shows no page image: " + pages;
        return false;
    }
    return true;
}

bool ReadImage(const std::string& path, Decoded* image, std::string* error) {
    // The extension is compared with its case. Without a dot, rfind gives npos, adding 1 wraps to
    // 0, and the whole path is taken as the extension, which ends at the PNM reader.
    std::string ext = path.substr(path.rfind('.') + 1);
    if (ext == "png")
        return ReadPng(path, image, error);
    if (ext == "jpg" || ext == "jpeg")
        return ReadJpeg(path, image, error);
    std::vector<Decoded> all;
    bool ok =
        ext == "tiff" || ext == "tif" ? ReadTiff(path, &all, error) : ReadPnm(path, &all, error);
    if (!ok)
        return false;
    // TIFF and PNM can hold several images or, for PNM, none; anything but one is an error here,
    // so a caller cannot compare just the first by accident.
    if (all.size() != 1) {
        *error = path + " holds " + std::to_string(all.size()) + " images";
        return false;
    }
    *image = std::move(all[0]);
    return true;
}

} // namespace tooltest
