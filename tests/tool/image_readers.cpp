// PNG, TIFF and PNM readers for the tests.
#include "image_readers.h"

#include <png.h>
#include <tiffio.h>

#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tooltest {

Rgb Decoded::Colour(uint32_t x, uint32_t y) const {
    if (indexed) {
        uint32_t index = At(x, y);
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
    for (std::size_t i = 0; i < count; ++i) {
        uint32_t v;
        if (depth < 8) {
            std::size_t bit = i * std::size_t(depth);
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

void PngError(png_structp png, png_const_charp message) {
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    error->assign(message ? message : "libpng error");
    png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

bool ReadPngFrom(std::FILE* file, Decoded* image, std::string* error, std::vector<uint8_t>* row) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, PngError, PngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        *error = "libpng would not start";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    image->width = png_get_image_width(png, info);
    image->height = png_get_image_height(png, info);
    image->bitDepth = png_get_bit_depth(png, info);
    int type = png_get_color_type(png, info);
    image->channels = type == PNG_COLOR_TYPE_RGB ? 3 : 1;
    image->indexed = type == PNG_COLOR_TYPE_PALETTE;
    png_uint_32 resX = 0, resY = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &resX, &resY, &unit) && unit == PNG_RESOLUTION_METER) {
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
    bool ok = ReadPngFrom(file, image, error, &row);
    std::fclose(file);
    return ok;
}

bool ReadTiff(const std::string& path, std::vector<Decoded>* pages, std::string* error) {
    pages->clear();
    TIFFSetErrorHandler(TiffSilent);
    TIFFSetWarningHandler(TiffSilent);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff) {
        *error = "libtiff cannot open " + path;
        return false;
    }
    do {
        Decoded image;
        uint16_t depth = 0, channels = 1, photometric = 0, unit = RESUNIT_NONE;
        float resX = 0, resY = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &image.width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &image.height);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &depth);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &channels);
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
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
        if (photometric == PHOTOMETRIC_MINISWHITE) {
            for (uint32_t& v : image.samples)
                v = ((1u << depth) - 1) - v;
        }
        pages->push_back(std::move(image));
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return true;
}

bool ReadPnm(const std::string& path, std::vector<Decoded>* images, std::string* error) {
    images->clear();
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::size_t pos = 0;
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
        if (!number(&image.width) || !number(&image.height) || (kind != '4' && !number(&maxval))) {
            *error = "bad PNM header";
            return false;
        }
        ++pos; // the single whitespace before the raster
        image.channels = kind == '6' ? 3 : 1;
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
        skipSpace();
    }
    return true;
}

bool ReadImage(const std::string& path, Decoded* image, std::string* error) {
    std::string ext = path.substr(path.rfind('.') + 1);
    if (ext == "png")
        return ReadPng(path, image, error);
    std::vector<Decoded> all;
    bool ok =
        ext == "tiff" || ext == "tif" ? ReadTiff(path, &all, error) : ReadPnm(path, &all, error);
    if (!ok)
        return false;
    if (all.size() != 1) {
        *error = path + " holds " + std::to_string(all.size()) + " images";
        return false;
    }
    *image = std::move(all[0]);
    return true;
}

} // namespace tooltest
