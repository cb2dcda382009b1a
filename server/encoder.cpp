// PNG through the tool's writer (on a FILE* that feeds the sink), JPEG with
// libjpeg-turbo, and PDF written here: a PDF of scanned pages is a handful of
// objects around one image stream per page, which no Debian library writes
// as a stream (they build the whole document in memory first).
#include "encoder.h"

#include <jpeglib.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "output/image_writer.h"

namespace pmserver {

const char* MimeType(DocFormat format) {
    switch (format) {
    case DocFormat::Png:
        return "image/png";
    case DocFormat::Jpeg:
        return "image/jpeg";
    case DocFormat::Pdf:
        return "application/pdf";
    }
    return "application/octet-stream";
}

bool FormatFromMime(const std::string& mime, DocFormat* format) {
    for (DocFormat f : {DocFormat::Png, DocFormat::Jpeg, DocFormat::Pdf}) {
        if (mime == MimeType(f)) {
            *format = f;
            return true;
        }
    }
    return false;
}

const char* FileExtension(DocFormat format) {
    switch (format) {
    case DocFormat::Png:
        return "png";
    case DocFormat::Jpeg:
        return "jpg";
    case DocFormat::Pdf:
        return "pdf";
    }
    return "bin";
}

namespace {

// --- PNG ---------------------------------------------------------------------

// A FILE* whose writes go to the sink, so the tool's PNG writer streams.
class SinkFile {
public:
    explicit SinkFile(ByteSink* sink) : sink_(sink) {
        cookie_io_functions_t io = {};
        io.write = &SinkFile::OnWrite;
        file_ = fopencookie(this, "w", io);
        if (file_)
            std::setvbuf(file_, nullptr, _IOFBF, 64 * 1024);
    }
    ~SinkFile() {
        if (file_)
            std::fclose(file_);
    }
    std::FILE* file() const { return file_; }

private:
    static ssize_t OnWrite(void* cookie, const char* data, size_t size) {
        auto* self = static_cast<SinkFile*>(cookie);
        if (!self->sink_->Write(reinterpret_cast<const uint8_t*>(data), size))
            return -1;
        return ssize_t(size);
    }
    ByteSink* sink_;
    std::FILE* file_ = nullptr;
};

class PngEncoder : public DocumentEncoder {
public:
    explicit PngEncoder(ByteSink* sink) : file_(sink) {
        if (file_.file())
            writer_ = pmtool::MakeWriter(pmtool::FileFormat::Png, file_.file());
    }
    bool BeginPage(const PageInfo& page) override {
        if (!writer_)
            return Fail("cannot start the PNG encoder");
        pmtool::ImageInfo info;
        info.width = page.width;
        info.height = page.height;
        info.dpiX = info.dpiY = page.dpi;
        info.row = page.row;
        return writer_->BeginImage(info) || Fail(writer_->error());
    }
    bool WriteRow(const uint8_t* row) override {
        return writer_->WriteRow(row) || Fail(writer_->error());
    }
    bool EndPage() override { return writer_->EndImage() || Fail(writer_->error()); }
    bool Finish() override { return writer_->Finish() || Fail(writer_->error()); }

private:
    bool Fail(const std::string& text) {
        error_ = text.empty() ? "PNG: the client went away" : text;
        return false;
    }
    SinkFile file_;
    std::unique_ptr<pmtool::ImageWriter> writer_;
};

// --- JPEG --------------------------------------------------------------------

// 8-bit samples from a row: 1-bit grey spread to 0/255, 16-bit cut to the high
// byte (a JPEG holds 8 bits per sample).
void RowTo8Bit(const pmtool::RowFormat& format, uint32_t width, const uint8_t* row, uint8_t* out) {
    const std::size_t samples = std::size_t(width) * std::size_t(format.channels);
    if (format.bitDepth == 8) {
        std::memcpy(out, row, samples);
    } else if (format.bitDepth == 16) {
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = row[2 * i]; // big-endian: the high byte first
    } else {
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = (row[i >> 3] >> (7 - (i & 7))) & 1 ? 255 : 0;
    }
}

// libjpeg reports errors by longjmp; every method that calls into it sets the
// jump point first and holds no objects with destructors.
class JpegEncoder : public DocumentEncoder {
public:
    JpegEncoder(ByteSink* sink, int quality) : sink_(sink), quality_(quality) {
        std::memset(&jpeg_, 0, sizeof jpeg_);
        jpeg_.err = jpeg_std_error(&errors_.base);
        errors_.base.error_exit = &JpegEncoder::OnError;
        errors_.self = this;
        if (setjmp(errors_.jump)) {
            broken_ = true;
            return;
        }
        jpeg_create_compress(&jpeg_);
        created_ = true;
        destination_.init_destination = &JpegEncoder::OnInit;
        destination_.empty_output_buffer = &JpegEncoder::OnFull;
        destination_.term_destination = &JpegEncoder::OnTerm;
        jpeg_.dest = &destination_;
    }
    ~JpegEncoder() override {
        if (created_)
            jpeg_destroy_compress(&jpeg_);
    }
    bool BeginPage(const PageInfo& page) override {
        if (broken_ || pages_ > 0)
            return Fail(pages_ > 0 ? "a JPEG file holds one image" : "cannot start the encoder");
        page_ = page;
        line_.resize(std::size_t(page.width) * std::size_t(page.row.channels));
        if (setjmp(errors_.jump))
            return Failed();
        jpeg_.image_width = page.width;
        jpeg_.image_height = page.height;
        jpeg_.input_components = page.row.channels;
        jpeg_.in_color_space = page.row.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
        jpeg_set_defaults(&jpeg_);
        jpeg_set_quality(&jpeg_, quality_, TRUE);
        // Full-resolution colour: scans of documents have sharp coloured
        // edges that halved chroma smears.
        for (int c = 0; c < jpeg_.num_components; ++c)
            jpeg_.comp_info[c].h_samp_factor = jpeg_.comp_info[c].v_samp_factor = 1;
        jpeg_.density_unit = 1; // dots per inch
        jpeg_.X_density = jpeg_.Y_density = uint16_t(page.dpi);
        jpeg_start_compress(&jpeg_, TRUE);
        ++pages_;
        return true;
    }
    bool WriteRow(const uint8_t* row) override {
        if (broken_)
            return false;
        RowTo8Bit(page_.row, page_.width, row, line_.data());
        if (setjmp(errors_.jump))
            return Failed();
        JSAMPROW rows[1] = {line_.data()};
        jpeg_write_scanlines(&jpeg_, rows, 1);
        return !broken_;
    }
    bool EndPage() override {
        if (broken_)
            return false;
        if (setjmp(errors_.jump))
            return Failed();
        jpeg_finish_compress(&jpeg_);
        return !broken_;
    }
    bool Finish() override { return !broken_; }

private:
    struct Errors {
        jpeg_error_mgr base;
        JpegEncoder* self;
        std::jmp_buf jump;
    };
    static void OnError(j_common_ptr common) {
        auto* errors = reinterpret_cast<Errors*>(common->err);
        char text[JMSG_LENGTH_MAX];
        (*common->err->format_message)(common, text);
        if (errors->self->error_.empty())
            errors->self->error_ = std::string("JPEG: ") + text;
        std::longjmp(errors->jump, 1);
    }
    static JpegEncoder* Self(j_compress_ptr jpeg) {
        return reinterpret_cast<Errors*>(jpeg->err)->self;
    }
    static void OnInit(j_compress_ptr jpeg) {
        JpegEncoder* self = Self(jpeg);
        self->destination_.next_output_byte = self->buffer_;
        self->destination_.free_in_buffer = sizeof self->buffer_;
    }
    static boolean OnFull(j_compress_ptr jpeg) {
        JpegEncoder* self = Self(jpeg);
        self->Send(sizeof self->buffer_);
        OnInit(jpeg);
        return TRUE;
    }
    static void OnTerm(j_compress_ptr jpeg) {
        JpegEncoder* self = Self(jpeg);
        self->Send(sizeof self->buffer_ - self->destination_.free_in_buffer);
    }
    void Send(std::size_t size) {
        if (!broken_ && size && !sink_->Write(buffer_, size)) {
            broken_ = true;
            error_ = "JPEG: the client went away";
        }
    }
    bool Failed() {
        broken_ = true;
        return false;
    }
    bool Fail(const char* text) {
        error_ = text;
        return false;
    }

    ByteSink* sink_;
    int quality_;
    jpeg_compress_struct jpeg_;
    Errors errors_;
    jpeg_destination_mgr destination_ = {};
    uint8_t buffer_[16 * 1024];
    std::vector<uint8_t> line_;
    PageInfo page_;
    int pages_ = 0;
    bool created_ = false;
    bool broken_ = false;
};

// --- PDF ---------------------------------------------------------------------

// Counts the bytes it passes on: the PDF's index holds every object's offset.
class CountingSink : public ByteSink {
public:
    explicit CountingSink(ByteSink* next) : next_(next) {}
    bool Write(const uint8_t* data, std::size_t size) override {
        if (!ok_ || !next_->Write(data, size))
            return ok_ = false;
        written_ += size;
        return true;
    }
    bool Text(const std::string& text) {
        return Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    uint64_t written() const { return written_; }
    bool ok() const { return ok_; }

private:
    ByteSink* next_;
    uint64_t written_ = 0;
    bool ok_ = true;
};

// One page per scanned image. 8-bit grey and colour pages are JPEG images
// (DCTDecode), 1-bit and 16-bit pages Flate-compressed samples, which PDF
// takes in the same layout as PNG rows. Stream lengths are not known in
// advance, so each is an indirect object written after its stream.
class PdfEncoder : public DocumentEncoder {
public:
    PdfEncoder(ByteSink* sink, int quality) : out_(sink), quality_(quality) {
        offsets_.resize(3, 0);
    }
    ~PdfEncoder() override {
        if (deflating_)
            deflateEnd(&zlib_);
    }
    bool MultiPage() const override { return true; }

    bool BeginPage(const PageInfo& page) override {
        if (pages_.empty()) {
            // A binary comment tells transfer programs the file is binary.
            if (!out_.Text("%PDF-1.5\n%\xE2\xE3\xCF\xD3\n"))
                return Gone();
            Begin(1);
            out_.Text("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
        }
        page_ = page;
        const uint32_t first = uint32_t(offsets_.size());
        offsets_.resize(first + 4, 0);
        pages_.push_back(first);
        const double w = page.width * 72.0 / page.dpi, h = page.height * 72.0 / page.dpi;
        char text[512];
        Begin(first);
        std::snprintf(text, sizeof text,
                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.3f %.3f] /Contents %u 0 R "
                      "/Resources << /XObject << /Im0 %u 0 R >> >> >>\nendobj\n",
                      w, h, first + 1, first + 2);
        out_.Text(text);
        char content[128];
        int length =
            std::snprintf(content, sizeof content, "q %.3f 0 0 %.3f 0 0 cm /Im0 Do Q\n", w, h);
        Begin(first + 1);
        std::snprintf(text, sizeof text, "<< /Length %d >>\nstream\n%sendstream\nendobj\n", length,
                      content);
        out_.Text(text);

        jpeg_ = page.row.bitDepth == 8;
        Begin(first + 2);
        std::snprintf(
            text, sizeof text,
            "<< /Type /XObject /Subtype /Image /Width %u /Height %u /ColorSpace %s "
            "/BitsPerComponent %d /Filter /%s /Length %u 0 R >>\nstream\n",
            page.width, page.height, page.row.channels == 3 ? "/DeviceRGB" : "/DeviceGray",
            jpeg_ ? 8 : page.row.bitDepth, jpeg_ ? "DCTDecode" : "FlateDecode", first + 3);
        out_.Text(text);
        streamStart_ = out_.written();
        if (jpeg_) {
            image_ = std::make_unique<JpegEncoder>(&out_, quality_);
            if (!image_->BeginPage(page))
                return Fail(image_->error());
        } else {
            std::memset(&zlib_, 0, sizeof zlib_);
            if (deflateInit(&zlib_, 6) != Z_OK)
                return Fail("PDF: cannot start the compressor");
            deflating_ = true;
        }
        return out_.ok() || Gone();
    }

    bool WriteRow(const uint8_t* row) override {
        if (jpeg_)
            return image_->WriteRow(row) || Fail(image_->error());
        zlib_.next_in = const_cast<Bytef*>(row);
        zlib_.avail_in = uInt(pmtool::RowBytes(page_.row, page_.width));
        return Deflate(Z_NO_FLUSH);
    }

    bool EndPage() override {
        if (jpeg_) {
            if (!image_->EndPage())
                return Fail(image_->error());
            image_.reset();
        } else {
            zlib_.avail_in = 0;
            if (!Deflate(Z_FINISH))
                return false;
            deflateEnd(&zlib_);
            deflating_ = false;
        }
        const uint64_t length = out_.written() - streamStart_;
        const uint32_t lengthObject = pages_.back() + 3;
        out_.Text("\nendstream\nendobj\n");
        Begin(lengthObject);
        out_.Text(std::to_string(length) + "\nendobj\n");
        return out_.ok() || Gone();
    }

    bool Finish() override {
        if (pages_.empty())
            return Fail("PDF: no page");
        Begin(2);
        std::string kids;
        for (uint32_t page : pages_)
            kids += std::to_string(page) + " 0 R ";
        out_.Text("<< /Type /Pages /Count " + std::to_string(pages_.size()) + " /Kids [ " + kids +
                  "] >>\nendobj\n");
        const uint64_t index = out_.written();
        std::string table =
            "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n";
        char entry[32];
        for (std::size_t i = 1; i < offsets_.size(); ++i) {
            std::snprintf(entry, sizeof entry, "%010llu 00000 n \n",
                          static_cast<unsigned long long>(offsets_[i]));
            table += entry;
        }
        table += "trailer\n<< /Size " + std::to_string(offsets_.size()) +
                 " /Root 1 0 R >>\nstartxref\n" + std::to_string(index) + "\n%%EOF\n";
        return out_.Text(table) || Gone();
    }

private:
    void Begin(uint32_t object) {
        offsets_[object] = out_.written();
        out_.Text(std::to_string(object) + " 0 obj\n");
    }
    bool Deflate(int flush) {
        uint8_t buffer[16 * 1024];
        int result = Z_OK;
        do {
            zlib_.next_out = buffer;
            zlib_.avail_out = sizeof buffer;
            result = deflate(&zlib_, flush);
            if (result == Z_STREAM_ERROR)
                return Fail("PDF: compressor failed");
            const std::size_t produced = sizeof buffer - zlib_.avail_out;
            if (produced && !out_.Write(buffer, produced))
                return Gone();
        } while (zlib_.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
        return true;
    }
    bool Gone() { return Fail("PDF: the client went away"); }
    bool Fail(const std::string& text) {
        if (error_.empty())
            error_ = text;
        return false;
    }

    CountingSink out_;
    int quality_;
    std::vector<uint64_t> offsets_; // by object number; 0 is the free head
    std::vector<uint32_t> pages_;   // each page's first object
    PageInfo page_;
    bool jpeg_ = false;
    std::unique_ptr<JpegEncoder> image_;
    z_stream zlib_ = {};
    bool deflating_ = false;
    uint64_t streamStart_ = 0;
};

} // namespace

std::unique_ptr<DocumentEncoder> MakeEncoder(DocFormat format, ByteSink* sink, int quality) {
    switch (format) {
    case DocFormat::Png:
        return std::make_unique<PngEncoder>(sink);
    case DocFormat::Jpeg:
        return std::make_unique<JpegEncoder>(sink, quality);
    case DocFormat::Pdf:
        return std::make_unique<PdfEncoder>(sink, quality);
    }
    return nullptr;
}

} // namespace pmserver
