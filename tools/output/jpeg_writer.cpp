// JPEG through libjpeg-turbo: the encoder the JPEG file writer and the PDF
// writer's DCT pages share, and the JPEG file writer.
#include <cstdio> // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

#include <cstring>
#include <vector>

#include "jpeg_encoder.h"
#include "writer_factories.h"

namespace pmtool {

// libjpeg reports errors by longjmp; every function that calls into it sets
// the jump point first and holds no objects with destructors.
struct JpegEncoder::State {
    jpeg_compress_struct cinfo = {};
    jpeg_error_mgr errors = {};
    jpeg_destination_mgr destination = {};
    // A jump target is valid only while the function that called setjmp is still running, so
    // Begin, WriteRow and End each set it anew.
    std::jmp_buf jump;
    JpegEncoder* owner = nullptr;
    // Encoded bytes gather here and go on in full blocks: an image of 150000 bytes reaches the
    // sink as two writes of 65536 and a last one of 18928.
    uint8_t buffer[64 * 1024];
    bool created = false;
};

namespace {

// libjpeg hands its callbacks only its own structure; client_data, set in Begin, leads from there
// back to the State.
JpegEncoder::State* StateOf(j_common_ptr cinfo) {
    return static_cast<JpegEncoder::State*>(cinfo->client_data);
}

} // namespace

JpegEncoder::JpegEncoder(ByteSink* sink) : state_(std::make_unique<State>()), sink_(sink) {
    state_->owner = this;
}

JpegEncoder::~JpegEncoder() {
    Abort();
}

bool JpegEncoder::Begin(uint32_t width, uint32_t height, int components, int quality, int32_t dpiX,
                        int32_t dpiY) {
    // Drops an image still open from an earlier Begin, so one encoder can serve page after page.
    Abort();
    State* s = state_.get();
    s->cinfo.err = jpeg_std_error(&s->errors);
    // error_exit must not return, and libjpeg's default ends the process. This one keeps the first
    // message and jumps back into the running method. The temporary string is destroyed at the end
    // of its statement, before the jump.
    s->errors.error_exit = [](j_common_ptr cinfo) {
        State* st = StateOf(cinfo);
        char text[JMSG_LENGTH_MAX];
        (*cinfo->err->format_message)(cinfo, text);
        if (st->owner->error_.empty())
            st->owner->error_ = std::string("JPEG: ") + text;
        std::longjmp(st->jump, 1);
    };
    // The default prints warnings to stderr.
    s->errors.output_message = [](j_common_ptr) {};
    if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
        error_ = "JPEG: the image is larger than 65500 pixels on a side";
        return false;
    }
    error_.clear();
    if (setjmp(s->jump)) {
        Abort();
        return false;
    }
    jpeg_create_compress(&s->cinfo);
    s->created = true;
    s->cinfo.client_data = s;
    s->destination.init_destination = [](j_compress_ptr cinfo) {
        State* st = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
        st->destination.next_output_byte = st->buffer;
        st->destination.free_in_buffer = sizeof st->buffer;
    };
    s->destination.empty_output_buffer = [](j_compress_ptr cinfo) -> boolean {
        State* st = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
        // libjpeg ignores free_in_buffer here: the whole buffer is full.
        if (!st->owner->sink_->Write(st->buffer, sizeof st->buffer)) {
            st->owner->error_ = st->owner->sink_->error();
            std::longjmp(st->jump, 1);
        }
        st->destination.next_output_byte = st->buffer;
        st->destination.free_in_buffer = sizeof st->buffer;
        return TRUE;
    };
    s->destination.term_destination = [](j_compress_ptr cinfo) {
        State* st = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
        // free_in_buffer counts down from 65536, so with 46608 bytes free the last 18928 are still
        // to be written.
        const std::size_t used = sizeof st->buffer - st->destination.free_in_buffer;
        if (!st->owner->sink_->Write(st->buffer, used)) {
            st->owner->error_ = st->owner->sink_->error();
            std::longjmp(st->jump, 1);
        }
    };
    // jpeg_create_compress clears the structure except for err and client_data, so the destination
    // and the image's parameters can only be set after it.
    s->cinfo.dest = &s->destination;
    s->cinfo.image_width = width;
    s->cinfo.image_height = height;
    s->cinfo.input_components = components;
    s->cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults follow from in_color_space, which must be set before; quality and the JFIF
    // fields come after, or the defaults would overwrite them.
    jpeg_set_defaults(&s->cinfo);
    jpeg_set_quality(&s->cinfo, quality, TRUE);
    s->cinfo.write_JFIF_header = TRUE;
    s->cinfo.density_unit = 1; // dots per inch
    // JFIF has 16 bits for a density: 600 is stored as it is, while 70000 or a negative value
    // becomes 0.
    s->cinfo.X_density = uint16_t(dpiX > 0 && dpiX <= 65535 ? dpiX : 0);
    s->cinfo.Y_density = uint16_t(dpiY > 0 && dpiY <= 65535 ? dpiY : 0);
    jpeg_start_compress(&s->cinfo, TRUE);
    started_ = true;
    return true;
}

bool JpegEncoder::WriteRow(const uint8_t* row) {
    State* s = state_.get();
    if (!started_)
        return false;
    if (setjmp(s->jump)) {
        Abort();
        return false;
    }
    // libjpeg's row type is not const, but the compressor only reads the row.
    JSAMPROW rows[1] = {const_cast<JSAMPROW>(row)};
    jpeg_write_scanlines(&s->cinfo, rows, 1);
    return true;
}

bool JpegEncoder::End() {
    State* s = state_.get();
    if (!started_)
        return false;
    // libjpeg would treat finishing early as an error of its own; testing first gives a clearer
    // message and needs no jump.
    if (s->cinfo.next_scanline < s->cinfo.image_height) {
        error_ = "JPEG: the image ended before its last row";
        Abort();
        return false;
    }
    if (setjmp(s->jump)) {
        Abort();
        return false;
    }
    jpeg_finish_compress(&s->cinfo);
    started_ = false;
    jpeg_destroy_compress(&s->cinfo);
    s->created = false;
    return true;
}

// Can be called at any time and repeatedly, as `created` guards the destroy call. Destroying does
// not run term_destination, so bytes still in the buffer are dropped, while blocks already passed
// to the sink stay there.
void JpegEncoder::Abort() {
    State* s = state_.get();
    if (s->created)
        jpeg_destroy_compress(&s->cinfo);
    s->created = false;
    started_ = false;
}

namespace {

// A JPEG file holds one image: 8-bit grey, or RGB (palettes expanded).
class JpegWriter : public ImageWriter {
public:
    JpegWriter(ByteSink* sink, const WriterOptions& options)
        : sink_(sink), options_(options), encoder_(sink) {}

    bool BeginImage(const ImageInfo& info) override {
        if (images_ > 0) {
            error_ = "a JPEG file holds one image";
            return false;
        }
        if (!CheckWriterOptions(FileFormat::Jpeg, info.row, options_, &error_))
            return false;
        info_ = info;
        const int components = EightBitChannels(info.row);
        scratch_.assign(std::size_t(info.width) * unsigned(components), 0);
        if (!encoder_.Begin(info.width, info.height, components, options_.quality, info.dpiX,
                            info.dpiY))
            return Fail();
        // Counted only once the encoder has started, so a refused format or size does not use up
        // the file's one image.
        ++images_;
        return true;
    }

    bool WriteRow(const uint8_t* row) override {
        RowTo8Bit(info_.row, info_.palette, row, info_.width, scratch_.data());
        return encoder_.WriteRow(scratch_.data()) || Fail();
    }

    // The flush must follow End, which hands the sink the last, partly filled buffer.
    bool EndImage() override { return (encoder_.End() && sink_->Flush()) || Fail(); }

    bool Finish() override {
        encoder_.Abort(); // an image not ended is left incomplete
        if (!sink_->Flush()) {
            error_ = sink_->error();
            return false;
        }
        return true;
    }

private:
    bool Fail() {
        // Begin clears the encoder's message, so when it is empty after a started image the
        // failure came from the sink's flush.
        error_ = encoder_.error().empty() ? sink_->error() : encoder_.error();
        return false;
    }

    ByteSink* sink_;
    WriterOptions options_;
    JpegEncoder encoder_;
    ImageInfo info_;
    std::vector<uint8_t> scratch_; // one row as 8-bit samples
    int images_ = 0;
};

} // namespace

std::unique_ptr<ImageWriter> MakeJpegWriter(ByteSink* sink, const WriterOptions& options) {
    return std::make_unique<JpegWriter>(sink, options);
}

} // namespace pmtool
