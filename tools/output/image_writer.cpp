// PNG, TIFF and PNM writers, and the format and compression names. JPEG and
// PDF have files of their own.
#include "image_writer.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <strings.h>
#include <vector>

#include "writer_factories.h"

namespace pmtool {

// Matching ignores case, and *format is written only on a match, so a caller's default survives a
// false return. The pbm, pgm and ppm names all give Pnm: which of the three is written follows
// from the row format in PnmWriter::BeginImage, not from the name.
bool ParseFileFormat(const std::string& name, FileFormat* format) {
    const char* n = name.c_str();
    if (strcasecmp(n, "png") == 0)
        *format = FileFormat::Png;
    else if (strcasecmp(n, "tiff") == 0 || strcasecmp(n, "tif") == 0)
        *format = FileFormat::Tiff;
    else if (strcasecmp(n, "pnm") == 0 || strcasecmp(n, "pbm") == 0 || strcasecmp(n, "pgm") == 0 ||
             strcasecmp(n, "ppm") == 0)
        *format = FileFormat::Pnm;
    else if (strcasecmp(n, "jpeg") == 0 || strcasecmp(n, "jpg") == 0)
        *format = FileFormat::Jpeg;
    else if (strcasecmp(n, "pdf") == 0)
        *format = FileFormat::Pdf;
    else
        return false;
    return true;
}

// Takes what follows the last dot as the format name. "page.old.PNG" gives PNG, while "page."
// passes an empty name on, which matches nothing.
bool FormatFromFileName(const std::string& path, FileFormat* format) {
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: in "scans.v2/page" the dot is at 5 and
    // the slash at 8, so there is no extension.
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
    case FileFormat::Jpeg:
        return "JPEG";
    case FileFormat::Pdf:
        return "PDF";
    }
    // Reached only by a value outside the enumerators; the switch has no default label, so a
    // compiler can warn when a new format is left out.
    return "?";
}

namespace {
// Read in both directions, by ParseCompression and CompressionName. Compression::Default has no
// entry, so it cannot be asked for by name and prints as "default".
const struct {
    const char* name;
    Compression compression;
} kCompressions[] = {{"none", Compression::None},
                     {"lzw", Compression::Lzw},
                     {"deflate", Compression::Deflate},
                     {"g4", Compression::G4},
                     {"jpeg", Compression::Jpeg}};
} // namespace

bool ParseCompression(const std::string& name, Compression* compression) {
    for (const auto& c : kCompressions) {
        if (strcasecmp(name.c_str(), c.name) == 0) {
            *compression = c.compression;
            return true;
        }
    }
    return false;
}

const char* CompressionName(Compression compression) {
    for (const auto& c : kCompressions)
        if (c.compression == compression)
            return c.name;
    return "default";
}

// As with the other parsers, *effort keeps its value when the name is unknown.
bool ParseEffort(const std::string& name, Effort* effort) {
    if (strcasecmp(name.c_str(), "fast") == 0)
        *effort = Effort::Fast;
    else if (strcasecmp(name.c_str(), "small") == 0)
        *effort = Effort::Small;
    else
        return false;
    return true;
}

// The formats whose writers accept BeginImage again after EndImage; PngWriter refuses a second
// image.
bool IsMultiImage(FileFormat format) {
    return format == FileFormat::Tiff || format == FileFormat::Pdf || format == FileFormat::Pnm;
}

// `row` must be the format that will be written, so after any reduction to 8 bits, or 16-bit modes
// are refused for JPEG. *error is set only along with a false return. TiffWriter::BeginImage runs
// this check again for each page.
bool CheckWriterOptions(FileFormat format, const RowFormat& row, const WriterOptions& options,
                        std::string* error) {
    const bool lineart = row.kind == SampleKind::Gray && row.bitDepth == 1;
    const Compression c = options.compression;
    // Checked for every format, even where no JPEG data is written, so a bad quality is reported
    // whatever the output.
    if (options.quality < 1 || options.quality > 100) {
        *error = "JPEG quality must be from 1 to 100";
        return false;
    }
    // Comes before the switch, so the cases below can take it that g4 means 1-bit grey.
    if (c == Compression::G4 && !lineart) {
        *error = "g4 compresses black and white only";
        return false;
    }
    switch (format) {
    case FileFormat::Png:
    case FileFormat::Pnm:
        // Even "none" is refused here: only leaving the option out passes.
        if (c != Compression::Default) {
            *error = std::string("--compression applies to TIFF and PDF, not to ") +
                     FileFormatName(format);
            return false;
        }
        return true;
    case FileFormat::Jpeg:
        if (c != Compression::Default && c != Compression::Jpeg) {
            *error = "a JPEG file is always JPEG-compressed";
            return false;
        }
        if (EightBitChannels(row) == 0) {
            *error = "JPEG holds 8 bits per sample: add --depth 8 to reduce 16-bit modes, or "
                     "write PNG or TIFF";
            return false;
        }
        return true;
    case FileFormat::Tiff:
        // Narrower than a JPEG file, which also takes 1- and 4-bit grey and palettes by widening
        // them to 8 bits. TiffWriter hands its rows to libtiff at their own depth, so those modes
        // have to be refused.
        if (c == Compression::Jpeg && (row.bitDepth != 8 || row.kind == SampleKind::Palette)) {
            *error = "JPEG compression in TIFF takes 8-bit grey or colour (--mode gray, color or "
                     "color4096)";
            return false;
        }
        return true;
    case FileFormat::Pdf:
        if (c == Compression::Lzw) {
            *error = "PDF pages take none, deflate, g4 or jpeg compression";
            return false;
        }
        if (c == Compression::Jpeg && EightBitChannels(row) == 0) {
            *error = "JPEG holds 8 bits per sample: add --depth 8 to reduce 16-bit modes, or use "
                     "--compression deflate";
            return false;
        }
        return true;
    }
    return false;
}

// Z_RLE on noisy 8-bit scans is both faster and smaller than level 1's
// matching (few long matches survive the noise); on clean pages (a chart)
// matching wins by far, and on most 16-bit samples too. The held-back rows,
// filtered as they will be, are compressed both ways (into a small buffer,
// only counted); rows that compress well either way (a clean margin) tell
// nothing about the page and keep matching.
int FastDeflateStrategy(const uint8_t* filtered, std::size_t size) {
    // Gives the compressed length at level 1, or the largest uLong on failure. A failed trial
    // therefore loses the comparison below: if Z_RLE fails it is never smaller, and if both fail
    // the default strategy stays.
    auto compressed = [&](int strategy) {
        z_stream z = {};
        // Window bits 15 and memory level 8 are what deflateInit uses too, so the trials differ
        // only in strategy.
        if (deflateInit2(&z, 1, Z_DEFLATED, 15, 8, strategy) != Z_OK)
            return uLong(-1);
        uint8_t out[16 * 1024];
        z.next_in = const_cast<Bytef*>(filtered);
        z.avail_in = uInt(size);
        int rc;
        // Z_FINISH returns Z_OK while output remains and the buffer is full. Each turn then
        // overwrites `out`, since only total_out matters, until Z_STREAM_END or an error ends the
        // loop.
        do {
            z.next_out = out;
            z.avail_out = sizeof out;
            rc = deflate(&z, Z_FINISH);
        } while (rc == Z_OK || (rc == Z_BUF_ERROR && z.avail_out == 0));
        const uLong made = rc == Z_STREAM_END ? z.total_out : uLong(-1);
        deflateEnd(&z);
        return made;
    };
    const uLong matched = compressed(Z_DEFAULT_STRATEGY);
    // For 64000 filtered bytes the limit is 8000. A matched size of 7000 keeps matching without
    // running the second trial; at 20000, Z_RLE is tried and wins with 18000 but not with 20000,
    // as a tie keeps the default.
    const bool noisy = matched > size / 8;
    return noisy && compressed(Z_RLE) < matched ? Z_RLE : Z_DEFAULT_STRATEGY;
}

namespace {

// Pixels per metre for PNG's pHYs, from dots per inch.
uint32_t PixelsPerMetre(int32_t dpi) {
    // 300 dpi gives 300 / 0.0254 = 11811.02, stored as 11811. Zero or negative dpi gives 0 instead
    // of wrapping to a huge unsigned value.
    return dpi > 0 ? uint32_t(std::lround(double(dpi) / 0.0254)) : 0;
}

// --- PNG --------------------------------------------------------------------

// libpng reports errors by longjmp; every function that calls into it sets
// the jump point first and holds no objects with destructors.
class PngWriter : public ImageWriter {
public:
    PngWriter(ByteSink* sink, Effort effort) : sink_(sink), effort_(effort) {}
    // Frees the encoder when an image was begun but never ended; after EndImage there is nothing
    // left to free.
    ~PngWriter() override { Destroy(); }

    bool BeginImage(const ImageInfo& info) override {
        // png_ is set while an image is open, or after one failed part way; images_ remembers one
        // whose header went out, even after EndImage has cleared png_.
        if (png_ || images_ > 0) {
            error_ = "a PNG file holds one image";
            return false;
        }
        // Passing `this` as the error pointer is how the static OnError finds the writer whose
        // error_ it fills.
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
        // A libpng error lands here with error_ already set by OnError or OnWrite. Each method
        // arms its own jump point, because a jump into a method that has returned is undefined.
        if (setjmp(png_jmpbuf(png_)))
            return false;
        png_set_write_fn(png_, this, OnWrite, OnFlush);
        // With any other effort trialWanted_ stays 0, so WriteRow passes rows straight on and
        // libpng keeps its own filter and compression choices.
        if (effort_ == Effort::Fast) {
            // Up costs one subtraction per byte and, on scans, takes most
            // of what the adaptive choice would (palettes and packed pixels
            // do best unfiltered). The zlib strategy is chosen on the first
            // rows (FastDeflateStrategy).
            png_set_compression_level(png_, 1);
            up_ = UpFilterHelps(info.row);
            png_set_filter(png_, PNG_FILTER_TYPE_BASE, up_ ? PNG_FILTER_UP : PNG_FILTER_NONE);
            rowBytes_ = RowBytes(info.row, info.width);
            // Capped at the image height: a shorter image would otherwise never fill the trial,
            // and its rows would never reach libpng.
            trialWanted_ = std::min<uint32_t>(kStrategyTrialRows, info.height);
            trial_.clear();
            trial_.reserve(trialWanted_ * rowBytes_);
        }
        int colorType = info.row.kind == SampleKind::Rgb       ? PNG_COLOR_TYPE_RGB
                        : info.row.kind == SampleKind::Palette ? PNG_COLOR_TYPE_PALETTE
                                                               : PNG_COLOR_TYPE_GRAY;
        png_set_IHDR(png_, info_, info.width, info.height, info.row.bitDepth, colorType,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (info.row.kind == SampleKind::Palette) {
            png_color colours[256];
            // A palette may not have more entries than the bit depth can index: at 4 bits at most
            // 16 are passed on, at 8 bits 256, which is also the size of `colours`.
            int count = info.paletteSize;
            if (count > (1 << info.row.bitDepth))
                count = 1 << info.row.bitDepth;
            for (int i = 0; i < count; ++i)
                colours[i] = {info.palette[i].r, info.palette[i].g, info.palette[i].b};
            png_set_PLTE(png_, info_, colours, count);
        }
        // Like the header and palette, this has to be set before png_write_info, which writes out
        // the chunks that precede the pixels.
        png_set_pHYs(png_, info_, PixelsPerMetre(info.dpiX), PixelsPerMetre(info.dpiY),
                     PNG_RESOLUTION_METER);
        png_write_info(png_, info_);
        ++images_;
        return true;
    }

    // `row` must hold RowBytes for the image's format and width. With fast effort the first rows
    // are copied and true is returned before anything is written, so a write error for them shows
    // only in the call that completes the trial.
    bool WriteRow(const uint8_t* row) override {
        if (!png_)
            return false;
        if (trialWanted_ > 0) {
            trial_.insert(trial_.end(), row, row + rowBytes_);
            if (trial_.size() < trialWanted_ * rowBytes_)
                return true;
            // Zeroed first, so that later rows take the direct path below.
            trialWanted_ = 0;
            // Called before setjmp because it owns a vector, whose destructor a longjmp would
            // skip.
            strategy_ = ChooseStrategy();
            if (setjmp(png_jmpbuf(png_)))
                return false;
            // Has to come before the first png_write_row, so that the compressed stream starts
            // with the chosen strategy.
            png_set_compression_strategy(png_, strategy_);
            for (std::size_t at = 0; at < trial_.size(); at += rowBytes_)
                png_write_row(png_, trial_.data() + at);
            trial_.clear();
            trial_.shrink_to_fit(); // the rest of the image is one row at a time
            return true;
        }
        if (setjmp(png_jmpbuf(png_)))
            return false;
        png_write_row(png_, const_cast<png_bytep>(row));
        return true;
    }

    // Destroy clears png_, so a WriteRow or second EndImage afterwards returns false, while
    // images_ still blocks another BeginImage.
    bool EndImage() override {
        if (!png_)
            return false;
        if (setjmp(png_jmpbuf(png_)))
            return false;
        png_write_end(png_, info_);
        Destroy();
        // Fail always returns false, so this reads as: true if the flush worked, else take over
        // the sink's error and return false.
        return sink_->Flush() || Fail();
    }

    bool Finish() override { return sink_->Flush() || Fail(); }

private:
    // The held-back rows filtered as libpng will filter them, for
    // FastDeflateStrategy.
    int ChooseStrategy() const {
        // With the Up filter each byte becomes its difference from the byte above, modulo 256: 200
        // under 198 gives 2, and 198 under 200 gives 254. The first row has nothing above it and
        // stays as it is, which is what Up does against a row of zeros.
        std::vector<uint8_t> filtered(trial_.size());
        for (std::size_t i = 0; i < trial_.size(); ++i)
            filtered[i] =
                up_ && i >= rowBytes_ ? uint8_t(trial_[i] - trial_[i - rowBytes_]) : trial_[i];
        return FastDeflateStrategy(filtered.data(), filtered.size());
    }

    // libpng requires that its error handler never returns, hence the jump to the point armed by
    // the running method.
    static void OnError(png_structp png, png_const_charp message) {
        auto* self = static_cast<PngWriter*>(png_get_error_ptr(png));
        self->error_.assign("PNG: ");
        self->error_.append(message ? message : "encoder failed");
        png_longjmp(png, 1);
    }
    // Warnings are dropped, as the image goes on regardless.
    static void OnWarning(png_structp, png_const_charp) {}
    static void OnWrite(png_structp png, png_bytep data, png_size_t size) {
        auto* self = static_cast<PngWriter*>(png_get_io_ptr(png));
        if (!self->sink_->Write(data, size)) {
            // Jumps directly instead of raising a libpng error, which would go through OnError and
            // replace the sink's message, such as a full disk, with a general one.
            self->error_ = self->sink_->error();
            png_longjmp(png, 1);
        }
    }
    // Must exist though it does nothing: given a null flush function, libpng installs its own,
    // which treats the I/O pointer as a FILE, and here that pointer is a PngWriter. The flush
    // happens in EndImage.
    static void OnFlush(png_structp) {}

    bool Fail() {
        error_ = sink_->error();
        return false;
    }
    // May be called repeatedly, as the null pointers make a second call do nothing. info_ can be
    // null when its creation failed in BeginImage.
    void Destroy() {
        if (png_)
            png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
        png_ = nullptr;
        info_ = nullptr;
    }

    // Not owned through this pointer; the sink must outlive the writer's use of it.
    ByteSink* sink_;
    Effort effort_;
    bool up_ = false;
    int strategy_ = Z_DEFAULT_STRATEGY;
    std::size_t rowBytes_ = 0;
    uint32_t trialWanted_ = 0; // rows still to hold back, with those held
    std::vector<uint8_t> trial_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    int images_ = 0;
};

// --- TIFF -------------------------------------------------------------------

// libtiff's messages go here instead of standard error.
thread_local std::string t_tiffMessage;
// The cause of the last write libtiff could not make (a full disk): its
// own message then ("Attempt to write value larger than ...") says less.
thread_local int t_tiffWriteErrno = 0;

// Keeps only the latest message, cut to 511 characters, until TiffWriter::Fail uses and clears it.
// `module` may be null.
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
    const std::size_t n = std::fwrite(data, 1, std::size_t(size), static_cast<std::FILE*>(handle));
    // The first cause is kept, because later failures tend to be consequences of it. EIO stands in
    // when a short write left errno at 0, since 0 means no failure to Fail.
    if (n != std::size_t(size) && t_tiffWriteErrno == 0)
        t_tiffWriteErrno = errno ? errno : EIO;
    return tmsize_t(n);
}
toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<std::FILE*>(handle);
    // A seek first writes what stdio holds: a full disk shows here too.
    if (fseeko(file, off_t(offset), whence) != 0) {
        // EINVAL means a bad offset, not a write that failed, so it is not recorded as a write
        // error.
        if (t_tiffWriteErrno == 0 && errno != EINVAL)
            t_tiffWriteErrno = errno ? errno : EIO;
        return toff_t(-1);
    }
    // libtiff expects the new position, as lseek returns it, but fseeko only returns 0.
    return toff_t(ftello(file));
}
int TiffClose(thandle_t) {
    return 0;
}
// Measures by seeking to the end and then back, as libtiff expects its position unchanged.
toff_t TiffSize(thandle_t handle) {
    auto* file = static_cast<std::FILE*>(handle);
    off_t here = ftello(file);
    fseeko(file, 0, SEEK_END);
    off_t end = ftello(file);
    fseeko(file, here, SEEK_SET);
    return toff_t(end);
}
// Returning 0 tells libtiff that the file cannot be mapped, so it reads through TiffRead.
int TiffMap(thandle_t, void**, toff_t*) {
    return 0;
}
void TiffUnmap(thandle_t, void*, toff_t) {}

// One TIFF handle serves all pages: the first BeginImage opens it, each EndImage writes a
// directory, and Finish closes it. page_ counts pages begun and ended_ pages ended, so page_ >
// ended_ means a page is open, which Finish then drops.
class TiffWriter : public ImageWriter {
public:
    TiffWriter(ByteSink* sink, const WriterOptions& options)
        : sink_(sink), file_(sink->SeekableFile()), options_(options) {
        // The handlers are global to libtiff, so every TiffWriter installs the same two functions,
        // and the thread_local message keeps writers on different threads apart.
        TIFFSetErrorHandler(TiffError);
        TIFFSetWarningHandler(TiffWarning);
    }
    // Matters when Finish was not called. TIFFClose still writes through the callbacks, so the
    // FILE must be open at this point.
    ~TiffWriter() override {
        if (tiff_)
            TIFFClose(tiff_);
    }

    bool BeginImage(const ImageInfo& info) override {
        if (!CheckWriterOptions(FileFormat::Tiff, info.row, options_, &error_))
            return false;
        if (!file_)
            return Fail("TIFF needs a seekable file, not a stream");
        if (!tiff_) {
            // Forgets a write error left on this thread by an earlier writer, which Fail would
            // otherwise report as this one's.
            t_tiffWriteErrno = 0;
            // Mode "w" makes a classic TIFF in the host's byte order, with the 32-bit offsets
            // EndChainAfter relies on. The FILE must be open for reading too, as EndChainAfter
            // reads directories back.
            tiff_ = TIFFClientOpen("image", "w", file_, TiffRead, TiffWrite, TiffSeek, TiffClose,
                                   TiffSize, TiffMap, TiffUnmap);
            if (!tiff_)
                return Fail("cannot start the TIFF encoder");
        }
        info_ = info;
        row_ = 0;
        // Default is resolved here, before SetCompression, because invert_ and the photometric tag
        // depend on the final choice.
        Compression compression = options_.compression;
        if (compression == Compression::Default)
            compression = info.row.kind == SampleKind::Gray && info.row.bitDepth == 1
                              ? Compression::G4
                              : Compression::Deflate;
        // G4 codes white runs as 0 bits: such pages are stored min-is-white.
        invert_ = compression == Compression::G4;
        // Rows arrive with 1 as white, which is min-is-black; only the inverted G4 rows are
        // labelled min-is-white. The tag and invert_ must agree, or the page shows as a negative.
        // RGB under JPEG is stored as YCbCr, converted by libtiff (see SetCompression).
        const uint16_t photometric =
            info.row.kind == SampleKind::Rgb
                ? (compression == Compression::Jpeg ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB)
            : info.row.kind == SampleKind::Palette ? PHOTOMETRIC_PALETTE
            : invert_                              ? PHOTOMETRIC_MINISWHITE
                                                   : PHOTOMETRIC_MINISBLACK;
        // All tags are set for every page, since TIFFWriteDirectory leaves libtiff with a fresh
        // directory.
        TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, uint32_t(info.width));
        TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, uint32_t(info.height));
        TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, uint16_t(info.row.bitDepth));
        TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, uint16_t(info.row.channels));
        TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
        TIFFSetField(tiff_, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
        if (!SetCompression(compression, info.row))
            return false;
        TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, float(info.dpiX));
        TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, float(info.dpiY));
        TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH));
        TIFFSetField(tiff_, TIFFTAG_SOFTWARE, "pmscan");
        TIFFSetField(tiff_, TIFFTAG_SUBFILETYPE, uint32_t(FILETYPE_PAGE));
        // Numbered from 0, as page_ is raised only at the end. The second value, the total, is 0
        // for not known, because more pages may follow.
        TIFFSetField(tiff_, TIFFTAG_PAGENUMBER, uint16_t(page_), uint16_t(0));
        if (info.row.kind == SampleKind::Palette) {
            const int entries = 1 << info.row.bitDepth;
            // TIFF wants full tables of 1 << bitDepth entries, all reds, then greens, then blues;
            // entries beyond paletteSize stay 0, which is black. With 16 entries, index 3 goes to
            // places 3, 19 and 35. The factor 257 widens 8 bits to 16 exactly: 255 becomes 65535.
            colormap_.assign(std::size_t(entries) * 3, 0);
            for (int i = 0; i < entries && i < info.paletteSize; ++i) {
                colormap_[std::size_t(i)] = uint16_t(info.palette[i].r * 257);
                colormap_[std::size_t(entries + i)] = uint16_t(info.palette[i].g * 257);
                colormap_[std::size_t(2 * entries + i)] = uint16_t(info.palette[i].b * 257);
            }
            TIFFSetField(tiff_, TIFFTAG_COLORMAP, colormap_.data(), colormap_.data() + entries,
                         colormap_.data() + 2 * entries);
        }
        // The 0 asks for libtiff's default, which depends on the codec and the row size, so the
        // compression, width and sample tags must be set by now.
        TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff_, 0));
        scratch_.assign(RowBytes(info.row, info.width), 0);
        // Raised only once everything above worked, so a failed BeginImage does not count as an
        // open page.
        ++page_;
        return true;
    }

    bool WriteRow(const uint8_t* row) override {
        if (!tiff_)
            return false;
        // The caller's row is const, so the byte swap and inversion below work on a copy. `row`
        // must hold scratch_.size() bytes, the RowBytes of the page.
        std::memcpy(scratch_.data(), row, scratch_.size());
        // Rows come big-endian; libtiff takes 16-bit samples in host order.
        if (info_.row.bitDepth == 16 && !IsBigEndian()) {
            // The sample 0x1234 arrives as 12 34 and becomes 34 12.
            for (std::size_t i = 0; i + 1 < scratch_.size(); i += 2)
                std::swap(scratch_[i], scratch_[i + 1]);
        }
        // A white byte 0xFF becomes 0x00, matching the min-is-white tag.
        if (invert_)
            for (uint8_t& b : scratch_)
                b = uint8_t(~b);
        if (TIFFWriteScanline(tiff_, scratch_.data(), row_++, 0) < 0)
            return Fail("cannot write a TIFF row");
        return true;
    }

    bool EndImage() override {
        if (!tiff_)
            return false;
        if (!TIFFWriteDirectory(tiff_))
            return Fail("cannot write the TIFF directory");
        // The file up to here is a whole TIFF of the pages ended: where a
        // later failure cuts it back to.
        if (!sink_->Flush())
            return Fail("cannot write the TIFF file");
        // libtiff leaves the position where it linked the directory in: the
        // length is the file's.
        struct stat st = {};
        // Asked after the flush, because fstat does not count bytes stdio still holds. Finish cuts
        // the file back to this length if the next page is left open.
        if (fstat(fileno(file_), &st) != 0)
            return Fail("cannot write the TIFF file");
        ++ended_;
        endedBytes_ = uint64_t(st.st_size);
        return true;
    }

    bool Finish() override {
        // A page left unended is dropped: the handle is freed without a
        // flush, and the chain of directories cut after the last page ended
        // (libtiff links a page's directory in once its first strip is out).
        if (tiff_ && page_ > ended_) {
            // TIFFClose would write out the open page's directory; TIFFCleanup only frees. A
            // failed cut below is an error only after a failed write: otherwise the leftover bytes
            // do no harm once EndChainAfter has ended the chain before them.
            TIFFCleanup(tiff_);
            tiff_ = nullptr;
            // What the unfinished page wrote goes (after a full disk, stdio
            // still holds bytes it could not write), then the chain ends.
            if (ended_ > 0 && !sink_->TruncateTo(endedBytes_) && t_tiffWriteErrno != 0)
                return Fail("cannot drop the unfinished TIFF page");
            // The write error belonged to the dropped page. Cleared, a failure from here on is
            // reported with its own cause.
            t_tiffWriteErrno = 0;
            if (ended_ > 0 && !EndChainAfter(ended_))
                return Fail("cannot drop the unfinished TIFF page");
        } else if (tiff_) {
            TIFFClose(tiff_);
        }
        tiff_ = nullptr;
        // Also reached when no page was ever begun, in which case flushing is all there is to do.
        if (!sink_->Flush()) {
            error_ = sink_->error();
            return false;
        }
        return true;
    }

private:
    bool SetCompression(Compression compression, const RowFormat& row) {
        uint16_t code = COMPRESSION_NONE;
        switch (compression) {
        case Compression::Lzw:
            code = COMPRESSION_LZW;
            break;
        case Compression::Default:
        case Compression::Deflate:
            code = COMPRESSION_ADOBE_DEFLATE;
            break;
        case Compression::G4:
            code = COMPRESSION_CCITTFAX4;
            break;
        case Compression::Jpeg:
            code = COMPRESSION_JPEG;
            break;
        case Compression::None:
            break;
        }
        // Codecs are optional when libtiff is built, so a known compression can still be
        // unavailable at run time.
        if (!TIFFIsCODECConfigured(code))
            return Fail("this libtiff cannot compress TIFF that way");
        // Has to precede the tags below: quality, predictor and colour mode belong to the codec
        // and are unknown to libtiff until it is selected.
        TIFFSetField(tiff_, TIFFTAG_COMPRESSION, code);
        // Level 1, as the fast PNG path uses; with other efforts libtiff's default level stays.
        if (code == COMPRESSION_ADOBE_DEFLATE && options_.effort == Effort::Fast)
            TIFFSetField(tiff_, TIFFTAG_ZIPQUALITY, 1);
        // The predictor stores differences between neighbouring pixels, which are small in scans.
        // Palette indices are left out because close numbers need not mean close colours, and
        // samples below 8 bits because libtiff's predictor does not take them.
        if ((code == COMPRESSION_LZW || code == COMPRESSION_ADOBE_DEFLATE) && row.bitDepth >= 8 &&
            row.kind != SampleKind::Palette)
            TIFFSetField(tiff_, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
        if (code == COMPRESSION_JPEG) {
            TIFFSetField(tiff_, TIFFTAG_JPEGQUALITY, options_.quality);
            // Lets WriteRow hand over R, G, B while the file holds YCbCr, as the photometric tag
            // says. Grey needs no conversion.
            if (row.kind == SampleKind::Rgb)
                TIFFSetField(tiff_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
        return true;
    }

    // Sets the next-directory offset of directory `pages` (from 1) to 0. The
    // file is a classic TIFF of the byte order its header names.
    bool EndChainAfter(int pages) {
        // Bytes 0 and 1 are "II" for little-endian or "MM" for big-endian, and bytes 4 to 7 hold
        // the offset of the first directory.
        uint8_t header[8];
        if (fseeko(file_, 0, SEEK_SET) != 0 || std::fread(header, 1, 8, file_) != 8)
            return false;
        const bool big = header[0] == 'M';
        // Reads n bytes as a number in the file's order: 00 00 00 08 in a big-endian file and 08
        // 00 00 00 in a little-endian one both give 8.
        auto get = [&](const uint8_t* p, int n) {
            uint32_t v = 0;
            for (int i = 0; i < n; ++i)
                v |= uint32_t(p[big ? n - 1 - i : i]) << (8 * i);
            return v;
        };
        uint32_t directory = get(header + 4, 4);
        off_t next = 0;
        // `pages` must be at least 1, which Finish checks: with 0 the loop would not run, `next`
        // would stay 0 and the zeros would land on the header. An offset of 0 inside the loop
        // means the chain is shorter than expected.
        for (int page = 1; page <= pages; ++page) {
            uint8_t count[2], link[4];
            if (directory == 0 || fseeko(file_, off_t(directory), SEEK_SET) != 0 ||
                std::fread(count, 1, 2, file_) != 2)
                return false;
            // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link to the next one.
            // At offset 1000 with 15 entries, the link is at 1000 + 2 + 180 = 1182.
            next = off_t(directory) + 2 + 12 * off_t(get(count, 2));
            if (fseeko(file_, next, SEEK_SET) != 0 || std::fread(link, 1, 4, file_) != 4)
                return false;
            directory = get(link, 4);
        }
        const uint8_t zero[4] = {};
        // `next` is the link of the last page kept, and four zero bytes end the chain in either
        // byte order. The seek is needed even where the position would fit, since stdio requires
        // one between reading and writing. The position ends at the end of the file.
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
        // The most telling cause wins: a recorded write error, then libtiff's message, then `what`
        // with errno's text added if there is one.
        if (t_tiffWriteErrno != 0)
            error_ = std::string("cannot write the image: ") + std::strerror(t_tiffWriteErrno);
        else
            error_ = t_tiffMessage.empty() ? std::string(what) : t_tiffMessage;
        if (errno != 0 && t_tiffMessage.empty() && t_tiffWriteErrno == 0)
            error_ += std::string(": ") + std::strerror(errno);
        // Cleared so that a later failure does not repeat it. The write error stays, so further
        // failures keep naming the cause.
        t_tiffMessage.clear();
        return false;
    }

    ByteSink* sink_;
    std::FILE* file_; // the sink's seekable file; null for a stream
    WriterOptions options_;
    TIFF* tiff_ = nullptr;
    bool invert_ = false; // rows stored min-is-white
    ImageInfo info_;
    uint32_t row_ = 0;
    int page_ = 0;
    int ended_ = 0;
    uint64_t endedBytes_ = 0; // the file's length once the last page ended
    std::vector<uint8_t> scratch_;
    std::vector<uint16_t> colormap_;
};

// --- PNM --------------------------------------------------------------------

// PBM for 1-bit grey (1 = black there, so bits are inverted), PGM for grey
// (4-bit as maxval 15), PPM for colour; palettes are expanded to RGB. A PNM
// stream may hold several images one after the other.
class PnmWriter : public ImageWriter {
public:
    explicit PnmWriter(ByteSink* sink) : sink_(sink) {}

    bool BeginImage(const ImageInfo& info) override {
        info_ = info;
        const RowFormat& f = info.row;
        char header[128];
        int written;
        if (f.kind == SampleKind::Gray && f.bitDepth == 1) {
            // PNM has no field for the resolution, so it goes into a comment line, which readers
            // skip.
            written = std::snprintf(header, sizeof header, "P4\n# pmscan %dx%d dpi\n%u %u\n",
                                    info.dpiX, info.dpiY, info.width, info.height);
            scratch_.assign((info.width + 7) / 8, 0);
        } else if (f.kind == SampleKind::Gray) {
            // 4-bit grey is spread to one byte per pixel, keeping its values 0 to 15, with maxval
            // 15 telling readers that 15 is white. A maxval above 255 means two bytes per sample,
            // the high byte first.
            unsigned maxval = f.bitDepth == 16 ? 65535u : f.bitDepth == 4 ? 15u : 255u;
            written = std::snprintf(header, sizeof header, "P5\n# pmscan %dx%d dpi\n%u %u\n%u\n",
                                    info.dpiX, info.dpiY, info.width, info.height, maxval);
            scratch_.assign(std::size_t(info.width) * (f.bitDepth == 16 ? 2 : 1), 0);
        } else {
            // Palette entries are 8-bit whatever the index depth, so expanded rows always use 255.
            unsigned maxval = f.kind == SampleKind::Rgb && f.bitDepth == 16 ? 65535u : 255u;
            written = std::snprintf(header, sizeof header, "P6\n# pmscan %dx%d dpi\n%u %u\n%u\n",
                                    info.dpiX, info.dpiY, info.width, info.height, maxval);
            scratch_.assign(std::size_t(info.width) * 3 * (maxval == 65535u ? 2 : 1), 0);
        }
        return (written > 0 && sink_->Write(header, std::size_t(written))) || Fail();
    }

    bool WriteRow(const uint8_t* row) override {
        const RowFormat& f = info_.row;
        const uint32_t w = info_.width;
        uint8_t* out = scratch_.data();
        if (f.kind == SampleKind::Gray && f.bitDepth == 1) {
            for (std::size_t i = 0; i < scratch_.size(); ++i)
                out[i] = uint8_t(~row[i]);
            // Clears the padding, which the inversion may have set. At width 10 the row has 2
            // bytes and two pixels in the last: 0xFF << 6, cut to a byte, is 0xC0 and keeps those
            // two. A multiple of 8 must skip this, as a shift by 8 would blank eight real pixels.
            if (w % 8)
                out[scratch_.size() - 1] &= uint8_t(0xFF << (8 - w % 8));
        } else if (f.kind == SampleKind::Gray && f.bitDepth == 4) {
            // The left pixel is in the high nibble: 0xA3 becomes the bytes 0x0A and 0x03.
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
            // 8- and 16-bit grey and RGB rows already have PNM's layout, and scratch_ was sized to
            // the same length.
            std::memcpy(out, row, scratch_.size()); // already big-endian
        }
        if (!sink_->Write(out, scratch_.size()))
            return Fail();
        return true;
    }

    // PNM has no trailer, so ending an image only flushes, and the next BeginImage writes its
    // header right behind the pixels.
    bool EndImage() override { return sink_->Flush() || Fail(); }
    bool Finish() override { return sink_->Flush() || Fail(); }

private:
    bool Fail() {
        error_ = sink_->error();
        return false;
    }

    ByteSink* sink_;
    ImageInfo info_;
    std::vector<uint8_t> scratch_;
};

} // namespace

// The writer keeps the sink pointer, so `sink` must outlive it; the overload below ties the two
// together. Options are not checked here. The result is null only for a value outside the
// enumerators or if a factory called here returns null.
std::unique_ptr<ImageWriter> MakeWriter(FileFormat format, ByteSink* sink,
                                        const WriterOptions& options) {
    switch (format) {
    case FileFormat::Png:
        return std::make_unique<PngWriter>(sink, options.effort);
    case FileFormat::Tiff:
        return std::make_unique<TiffWriter>(sink, options);
    case FileFormat::Pnm:
        return std::make_unique<PnmWriter>(sink);
    case FileFormat::Jpeg:
        return MakeJpegWriter(sink, options);
    case FileFormat::Pdf:
        return MakePdfWriter(sink, options);
    }
    return nullptr;
}

std::unique_ptr<ImageWriter> MakeWriter(FileFormat format, std::FILE* file,
                                        const WriterOptions& options) {
    auto sink = std::make_unique<FileSink>(file);
    // The writer holds a raw pointer to the sink. Moving the unique_ptr does not move the sink
    // itself, so that pointer stays good. ownedSink_ belongs to the base class and is destroyed
    // after the derived destructor has run, so the sink is still there during it.
    std::unique_ptr<ImageWriter> writer = MakeWriter(format, sink.get(), options);
    if (writer)
        writer->ownedSink_ = std::move(sink);
    return writer;
}

} // namespace pmtool
