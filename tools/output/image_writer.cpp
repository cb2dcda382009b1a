// PNG, TIFF and PNM writers.
#include "image_writer.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <strings.h>
#include <vector>

namespace pmtool {

bool ParseFileFormat(const std::string& name, FileFormat* format) {
    const char* n = name.c_str();
    if (strcasecmp(n, "png") == 0)
        *format = FileFormat::Png;
    else if (strcasecmp(n, "tiff") == 0 || strcasecmp(n, "tif") == 0)
        *format = FileFormat::Tiff;
    else if (strcasecmp(n, "pnm") == 0 || strcasecmp(n, "pbm") == 0 || strcasecmp(n, "pgm") == 0 ||
             strcasecmp(n, "ppm") == 0)
        *format = FileFormat::Pnm;
    else
        return false;
    return true;
}

bool FormatFromFileName(const std::string& path, FileFormat* format) {
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    return ParseFileFormat(path.substr(dot + 1), format);
}

const char* FileFormatName(FileFormat format) {
    switch (format) {
    case FileFormat::Png:
        return "PNG";
    case FileFormat::Tiff:
        return "TIFF";
    case FileFormat::Pnm:
        return "PNM";
    }
    return "?";
}

namespace {

// Pixels per metre for PNG's pHYs, from dots per inch.
uint32_t PixelsPerMetre(int32_t dpi) {
    return dpi > 0 ? uint32_t(std::lround(double(dpi) / 0.0254)) : 0;
}

// --- PNG --------------------------------------------------------------------

// libpng reports errors by longjmp; every function that calls into it sets
// the jump point first and holds no objects with destructors.
class PngWriter : public ImageWriter {
public:
    explicit PngWriter(std::FILE* file) : file_(file) {}
    ~PngWriter() override { Destroy(); }

    bool BeginImage(const ImageInfo& info) override {
        if (png_ || images_ > 0) {
            error_ = "a PNG file holds one image";
            return false;
        }
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, OnError, OnWarning);
        if (!png_) {
            error_ = "cannot start the PNG encoder";
            return false;
        }
        info_ = png_create_info_struct(png_);
        if (!info_) {
            error_ = "cannot start the PNG encoder";
            return false;
        }
        if (setjmp(png_jmpbuf(png_)))
            return false;
        png_init_io(png_, file_);
        int colorType = info.row.kind == SampleKind::Rgb       ? PNG_COLOR_TYPE_RGB
                        : info.row.kind == SampleKind::Palette ? PNG_COLOR_TYPE_PALETTE
                                                               : PNG_COLOR_TYPE_GRAY;
        png_set_IHDR(png_, info_, info.width, info.height, info.row.bitDepth, colorType,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (info.row.kind == SampleKind::Palette) {
            png_color colours[256];
            int count = info.paletteSize;
            if (count > (1 << info.row.bitDepth))
                count = 1 << info.row.bitDepth;
            for (int i = 0; i < count; ++i)
                colours[i] = {info.palette[i].r, info.palette[i].g, info.palette[i].b};
            png_set_PLTE(png_, info_, colours, count);
        }
        png_set_pHYs(png_, info_, PixelsPerMetre(info.dpiX), PixelsPerMetre(info.dpiY),
                     PNG_RESOLUTION_METER);
        png_write_info(png_, info_);
        ++images_;
        return true;
    }

    bool WriteRow(const uint8_t* row) override {
        if (!png_)
            return false;
        if (setjmp(png_jmpbuf(png_)))
            return false;
        png_write_row(png_, const_cast<png_bytep>(row));
        return true;
    }

    bool EndImage() override {
        if (!png_)
            return false;
        if (setjmp(png_jmpbuf(png_)))
            return false;
        png_write_end(png_, info_);
        Destroy();
        return std::fflush(file_) == 0 || Fail();
    }

    bool Finish() override {
        if (std::fflush(file_) != 0 || std::ferror(file_))
            return Fail();
        return true;
    }

private:
    static void OnError(png_structp png, png_const_charp message) {
        auto* self = static_cast<PngWriter*>(png_get_error_ptr(png));
        self->error_.assign("PNG: ");
        self->error_.append(message ? message : "encoder failed");
        png_longjmp(png, 1);
    }
    static void OnWarning(png_structp, png_const_charp) {}

    bool Fail() {
        error_ = std::string("cannot write the image: ") + std::strerror(errno);
        return false;
    }
    void Destroy() {
        if (png_)
            png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
        png_ = nullptr;
        info_ = nullptr;
    }

    std::FILE* file_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    int images_ = 0;
};

// --- TIFF -------------------------------------------------------------------

// libtiff's messages go here instead of standard error.
thread_local std::string t_tiffMessage;

void TiffError(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    t_tiffMessage = std::string("TIFF: ") + (module ? module : "") + (module ? ": " : "") + text;
}
void TiffWarning(const char*, const char*, va_list) {}

// libtiff reaches the caller's FILE through these, so closing the TIFF leaves
// the file open for OutputFile.
tmsize_t TiffRead(thandle_t handle, void* data, tmsize_t size) {
    return tmsize_t(std::fread(data, 1, std::size_t(size), static_cast<std::FILE*>(handle)));
}
tmsize_t TiffWrite(thandle_t handle, void* data, tmsize_t size) {
    return tmsize_t(std::fwrite(data, 1, std::size_t(size), static_cast<std::FILE*>(handle)));
}
toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<std::FILE*>(handle);
    if (fseeko(file, off_t(offset), whence) != 0)
        return toff_t(-1);
    return toff_t(ftello(file));
}
int TiffClose(thandle_t) {
    return 0;
}
toff_t TiffSize(thandle_t handle) {
    auto* file = static_cast<std::FILE*>(handle);
    off_t here = ftello(file);
    fseeko(file, 0, SEEK_END);
    off_t end = ftello(file);
    fseeko(file, here, SEEK_SET);
    return toff_t(end);
}
int TiffMap(thandle_t, void**, toff_t*) {
    return 0;
}
void TiffUnmap(thandle_t, void*, toff_t) {}

class TiffWriter : public ImageWriter {
public:
    explicit TiffWriter(std::FILE* file) : file_(file) {
        TIFFSetErrorHandler(TiffError);
        TIFFSetWarningHandler(TiffWarning);
    }
    ~TiffWriter() override {
        if (tiff_)
            TIFFClose(tiff_);
    }

    bool BeginImage(const ImageInfo& info) override {
        if (!tiff_) {
            tiff_ = TIFFClientOpen("image", "w", file_, TiffRead, TiffWrite, TiffSeek, TiffClose,
                                   TiffSize, TiffMap, TiffUnmap);
            if (!tiff_)
                return Fail("cannot start the TIFF encoder");
        }
        info_ = info;
        row_ = 0;
        const uint16_t photometric = info.row.kind == SampleKind::Rgb ? PHOTOMETRIC_RGB
                                     : info.row.kind == SampleKind::Palette
                                         ? PHOTOMETRIC_PALETTE
                                         : PHOTOMETRIC_MINISBLACK;
        TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, uint32_t(info.width));
        TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, uint32_t(info.height));
        TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, uint16_t(info.row.bitDepth));
        TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, uint16_t(info.row.channels));
        TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
        TIFFSetField(tiff_, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
        TIFFSetField(tiff_, TIFFTAG_COMPRESSION,
                     uint16_t(TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE)
                                  ? COMPRESSION_ADOBE_DEFLATE
                                  : COMPRESSION_NONE));
        TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, float(info.dpiX));
        TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, float(info.dpiY));
        TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH));
        TIFFSetField(tiff_, TIFFTAG_SOFTWARE, "pmscan");
        TIFFSetField(tiff_, TIFFTAG_SUBFILETYPE, uint32_t(FILETYPE_PAGE));
        TIFFSetField(tiff_, TIFFTAG_PAGENUMBER, uint16_t(page_), uint16_t(0));
        if (info.row.kind == SampleKind::Palette) {
            const int entries = 1 << info.row.bitDepth;
            colormap_.assign(std::size_t(entries) * 3, 0);
            for (int i = 0; i < entries && i < info.paletteSize; ++i) {
                colormap_[std::size_t(i)] = uint16_t(info.palette[i].r * 257);
                colormap_[std::size_t(entries + i)] = uint16_t(info.palette[i].g * 257);
                colormap_[std::size_t(2 * entries + i)] = uint16_t(info.palette[i].b * 257);
            }
            TIFFSetField(tiff_, TIFFTAG_COLORMAP, colormap_.data(), colormap_.data() + entries,
                         colormap_.data() + 2 * entries);
        }
        TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff_, 0));
        scratch_.assign(RowBytes(info.row, info.width), 0);
        ++page_;
        return true;
    }

    bool WriteRow(const uint8_t* row) override {
        if (!tiff_)
            return false;
        std::memcpy(scratch_.data(), row, scratch_.size());
        // Rows come big-endian; libtiff takes 16-bit samples in host order.
        if (info_.row.bitDepth == 16 && !IsBigEndian()) {
            for (std::size_t i = 0; i + 1 < scratch_.size(); i += 2)
                std::swap(scratch_[i], scratch_[i + 1]);
        }
        if (TIFFWriteScanline(tiff_, scratch_.data(), row_++, 0) < 0)
            return Fail("cannot write a TIFF row");
        return true;
    }

    bool EndImage() override {
        if (!tiff_)
            return false;
        if (!TIFFWriteDirectory(tiff_))
            return Fail("cannot write the TIFF directory");
        ++ended_;
        return true;
    }

    bool Finish() override {
        // A page left unended is dropped: the handle is freed without a
        // flush, and the chain of directories cut after the last page ended
        // (libtiff links a page's directory in once its first strip is out).
        if (tiff_ && page_ > ended_) {
            TIFFCleanup(tiff_);
            tiff_ = nullptr;
            if (ended_ > 0 && !EndChainAfter(ended_))
                return Fail("cannot drop the unfinished TIFF page");
        } else if (tiff_) {
            TIFFClose(tiff_);
        }
        tiff_ = nullptr;
        if (std::fflush(file_) != 0 || std::ferror(file_))
            return Fail("cannot write the image");
        return true;
    }

private:
    // Sets the next-directory offset of directory `pages` (from 1) to 0. The
    // file is a classic TIFF of the byte order its header names.
    bool EndChainAfter(int pages) {
        uint8_t header[8];
        if (fseeko(file_, 0, SEEK_SET) != 0 || std::fread(header, 1, 8, file_) != 8)
            return false;
        const bool big = header[0] == 'M';
        auto get = [&](const uint8_t* p, int n) {
            uint32_t v = 0;
            for (int i = 0; i < n; ++i)
                v |= uint32_t(p[big ? n - 1 - i : i]) << (8 * i);
            return v;
        };
        uint32_t directory = get(header + 4, 4);
        off_t next = 0;
        for (int page = 1; page <= pages; ++page) {
            uint8_t count[2], link[4];
            if (directory == 0 || fseeko(file_, off_t(directory), SEEK_SET) != 0 ||
                std::fread(count, 1, 2, file_) != 2)
                return false;
            next = off_t(directory) + 2 + 12 * off_t(get(count, 2));
            if (fseeko(file_, next, SEEK_SET) != 0 || std::fread(link, 1, 4, file_) != 4)
                return false;
            directory = get(link, 4);
        }
        const uint8_t zero[4] = {};
        return fseeko(file_, next, SEEK_SET) == 0 && std::fwrite(zero, 1, 4, file_) == 4 &&
               fseeko(file_, 0, SEEK_END) == 0;
    }

    static bool IsBigEndian() {
        const uint16_t probe = 1;
        uint8_t first;
        std::memcpy(&first, &probe, 1);
        return first == 0;
    }
    bool Fail(const char* what) {
        error_ = t_tiffMessage.empty() ? std::string(what) : t_tiffMessage;
        if (errno != 0 && t_tiffMessage.empty())
            error_ += std::string(": ") + std::strerror(errno);
        t_tiffMessage.clear();
        return false;
    }

    std::FILE* file_;
    TIFF* tiff_ = nullptr;
    ImageInfo info_;
    uint32_t row_ = 0;
    int page_ = 0;
    int ended_ = 0;
    std::vector<uint8_t> scratch_;
    std::vector<uint16_t> colormap_;
};

// --- PNM --------------------------------------------------------------------

// PBM for 1-bit grey (1 = black there, so bits are inverted), PGM for grey
// (4-bit as maxval 15), PPM for colour; palettes are expanded to RGB. A PNM
// stream may hold several images one after the other.
class PnmWriter : public ImageWriter {
public:
    explicit PnmWriter(std::FILE* file) : file_(file) {}

    bool BeginImage(const ImageInfo& info) override {
        info_ = info;
        const RowFormat& f = info.row;
        int written;
        if (f.kind == SampleKind::Gray && f.bitDepth == 1) {
            written = std::fprintf(file_, "P4\n# pmscan %dx%d dpi\n%u %u\n", info.dpiX, info.dpiY,
                                   info.width, info.height);
            scratch_.assign((info.width + 7) / 8, 0);
        } else if (f.kind == SampleKind::Gray) {
            unsigned maxval = f.bitDepth == 16 ? 65535u : f.bitDepth == 4 ? 15u : 255u;
            written = std::fprintf(file_, "P5\n# pmscan %dx%d dpi\n%u %u\n%u\n", info.dpiX,
                                   info.dpiY, info.width, info.height, maxval);
            scratch_.assign(std::size_t(info.width) * (f.bitDepth == 16 ? 2 : 1), 0);
        } else {
            unsigned maxval = f.kind == SampleKind::Rgb && f.bitDepth == 16 ? 65535u : 255u;
            written = std::fprintf(file_, "P6\n# pmscan %dx%d dpi\n%u %u\n%u\n", info.dpiX,
                                   info.dpiY, info.width, info.height, maxval);
            scratch_.assign(std::size_t(info.width) * 3 * (maxval == 65535u ? 2 : 1), 0);
        }
        return written > 0 || Fail();
    }

    bool WriteRow(const uint8_t* row) override {
        const RowFormat& f = info_.row;
        const uint32_t w = info_.width;
        uint8_t* out = scratch_.data();
        if (f.kind == SampleKind::Gray && f.bitDepth == 1) {
            for (std::size_t i = 0; i < scratch_.size(); ++i)
                out[i] = uint8_t(~row[i]);
            if (w % 8)
                out[scratch_.size() - 1] &= uint8_t(0xFF << (8 - w % 8));
        } else if (f.kind == SampleKind::Gray && f.bitDepth == 4) {
            for (uint32_t x = 0; x < w; ++x)
                out[x] = uint8_t(x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4);
        } else if (f.kind == SampleKind::Palette) {
            for (uint32_t x = 0; x < w; ++x) {
                unsigned index =
                    f.bitDepth == 4 ? (x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4) : row[x];
                const PaletteEntry& p = info_.palette[index];
                out[3 * x] = p.r;
                out[3 * x + 1] = p.g;
                out[3 * x + 2] = p.b;
            }
        } else {
            std::memcpy(out, row, scratch_.size()); // already big-endian
        }
        if (std::fwrite(out, 1, scratch_.size(), file_) != scratch_.size())
            return Fail();
        return true;
    }

    bool EndImage() override { return std::fflush(file_) == 0 || Fail(); }
    bool Finish() override {
        if (std::fflush(file_) != 0 || std::ferror(file_))
            return Fail();
        return true;
    }

private:
    bool Fail() {
        error_ = std::string("cannot write the image: ") + std::strerror(errno);
        return false;
    }

    std::FILE* file_;
    ImageInfo info_;
    std::vector<uint8_t> scratch_;
};

} // namespace

std::unique_ptr<ImageWriter> MakeWriter(FileFormat format, std::FILE* file) {
    switch (format) {
    case FileFormat::Png:
        return std::make_unique<PngWriter>(file);
    case FileFormat::Tiff:
        return std::make_unique<TiffWriter>(file);
    case FileFormat::Pnm:
        return std::make_unique<PnmWriter>(file);
    }
    return nullptr;
}

} // namespace pmtool
