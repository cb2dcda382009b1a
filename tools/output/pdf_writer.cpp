// PDF through PoDoFo's streamed document: each page's image goes out as it
// is coded, and the document keeps only the small page dictionaries until
// the cross-reference table is written at the end. Grey and colour pages
// are JPEG data as they are (DCTDecode), black and white pages CCITT G4,
// everything else Flate; the page is the scanned area at its resolution.
#include <podofo/podofo.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <streambuf>
#include <vector>

#include "g4_encoder.h"
#include "jpeg_encoder.h"
#include "writer_factories.h"

namespace pmtool {

namespace {

using namespace PoDoFo;

// PoDoFo writes through a std::ostream and, after each object that has a
// stream, steps back a few bytes to turn "endobj" into "stream". The sink
// need not seek: the last kHoldBack bytes stay here until more follows, and
// a step back further than that fails the document instead of corrupting it.
class HoldBackBuffer : public std::streambuf {
public:
    explicit HoldBackBuffer(ByteSink* sink) : sink_(sink) {}

    // Sends what is held; the document is complete.
    bool Drain() { return Forward(held_.size()); }
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        if (failed_)
            return 0;
        std::size_t n = std::size_t(count);
        std::size_t at = std::size_t(position_ - base_);
        const std::size_t overwrite = std::min(n, held_.size() - at);
        std::memcpy(held_.data() + at, data, overwrite);
        held_.insert(held_.end(), data + overwrite, data + n);
        position_ += n;
        if (held_.size() > kForwardAt && position_ == base_ + held_.size() &&
            !Forward(held_.size() - kHoldBack))
            return 0;
        return count;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir,
                     std::ios_base::openmode) override {
        const int64_t target = dir == std::ios_base::beg   ? int64_t(offset)
                               : dir == std::ios_base::cur ? int64_t(position_) + offset
                                                           : int64_t(base_ + held_.size()) + offset;
        return seekpos(pos_type(off_type(target)), std::ios_base::out);
    }
    pos_type seekpos(pos_type target, std::ios_base::openmode) override {
        const int64_t t = int64_t(off_type(target));
        if (t < int64_t(base_) || t > int64_t(base_ + held_.size())) {
            failed_ = true;
            error_ = "PDF: the library stepped back over data already sent";
            return pos_type(off_type(-1));
        }
        position_ = uint64_t(t);
        return target;
    }

private:
    static constexpr std::size_t kHoldBack = 256;
    static constexpr std::size_t kForwardAt = 64 * 1024;

    bool Forward(std::size_t count) {
        if (count == 0)
            return true;
        if (!sink_->Write(held_.data(), count)) {
            failed_ = true;
            error_ = sink_->error();
            return false;
        }
        held_.erase(held_.begin(), held_.begin() + std::ptrdiff_t(count));
        base_ += count;
        return true;
    }

    ByteSink* sink_;
    std::vector<char> held_; // output bytes from offset base_ on, not yet sent
    uint64_t base_ = 0;
    uint64_t position_ = 0; // where the next byte goes
    bool failed_ = false;
    std::string error_;
};

// The coders write a page's image data into its PDF stream.
class StreamSink : public ByteSink {
public:
    explicit StreamSink(PdfStream* stream) : stream_(stream) {}
    bool Write(const void* data, std::size_t size) override {
        try {
            stream_->Append(static_cast<const char*>(data), size);
            return true;
        } catch (const PdfError& e) {
            error_ = std::string("PDF: ") + PdfError::ErrorMessage(e.GetError());
            return false;
        }
    }

private:
    PdfStream* stream_;
};

class PdfWriter : public ImageWriter {
public:
    PdfWriter(ByteSink* sink, const WriterOptions& options)
        : sink_(sink), options_(options), buffer_(sink), out_(&buffer_) {
        PdfError::EnableLogging(false);
        PdfError::EnableDebug(false);
    }
    ~PdfWriter() override {
        // Without Finish the document stays incomplete; nothing more is written.
        jpeg_.reset();
        g4_.reset();
        pageSink_.reset();
        image_.reset();
        document_.reset();
    }

    bool BeginImage(const ImageInfo& info) override {
        if (open_) {
            error_ = "a PDF page is still open";
            return false;
        }
        if (!CheckWriterOptions(FileFormat::Pdf, info.row, options_, &error_))
            return false;
        info_ = info;
        compression_ = ChooseCompression(info.row);
        try {
            if (!document_)
                Start();
            image_ = std::make_unique<PdfImage>(document_.get());
            PdfDictionary& d = image_->GetObject()->GetDictionary();
            const bool dct = compression_ == Compression::Jpeg;
            const int components = dct ? EightBitChannels(info.row) : info.row.channels;
            d.AddKey("Width", PdfVariant(pdf_int64(info.width)));
            d.AddKey("Height", PdfVariant(pdf_int64(info.height)));
            d.AddKey("BitsPerComponent", PdfVariant(pdf_int64(dct ? 8 : info.row.bitDepth)));
            if (info.row.kind == SampleKind::Palette && !dct) {
                d.AddKey("ColorSpace", IndexedSpace(info));
            } else {
                d.AddKey("ColorSpace", PdfName(components == 3 || info.row.kind != SampleKind::Gray
                                                   ? "DeviceRGB"
                                                   : "DeviceGray"));
            }
            TVecFilters filters;
            if (compression_ == Compression::Jpeg) {
                d.AddKey("Filter", PdfName("DCTDecode"));
            } else if (compression_ == Compression::G4) {
                d.AddKey("Filter", PdfName("CCITTFaxDecode"));
                PdfDictionary parms;
                parms.AddKey("K", PdfVariant(pdf_int64(-1)));
                parms.AddKey("Columns", PdfVariant(pdf_int64(info.width)));
                parms.AddKey("Rows", PdfVariant(pdf_int64(info.height)));
                d.AddKey("DecodeParms", parms);
            } else if (compression_ == Compression::Deflate) {
                filters.push_back(ePdfFilter_FlateDecode);
            }
            // The dictionary is written now: every key is set above.
            PdfStream* stream = image_->GetObject()->GetStream();
            stream->BeginAppend(filters, true, false);
            open_ = true;
            pageSink_ = std::make_unique<StreamSink>(stream);
            if (compression_ == Compression::Jpeg) {
                scratch_.assign(std::size_t(info.width) * unsigned(components), 0);
                jpeg_ = std::make_unique<JpegEncoder>(pageSink_.get());
                if (!jpeg_->Begin(info.width, info.height, components, options_.quality, info.dpiX,
                                  info.dpiY))
                    return Fail(jpeg_->error());
            } else if (compression_ == Compression::G4) {
                g4_ = std::make_unique<G4Encoder>(pageSink_.get());
                if (!g4_->Begin(info.width, info.height))
                    return Fail(g4_->error());
            }
        } catch (const PdfError& e) {
            return Fail(e);
        }
        return true;
    }

    bool WriteRow(const uint8_t* row) override {
        if (!open_ || failed_)
            return false;
        if (jpeg_) {
            RowTo8Bit(info_.row, info_.palette, row, info_.width, scratch_.data());
            return jpeg_->WriteRow(scratch_.data()) || Fail(jpeg_->error());
        }
        if (g4_)
            return g4_->WriteRow(row) || Fail(g4_->error());
        // Flate and uncompressed rows are PDF samples already.
        return pageSink_->Write(row, RowBytes(info_.row, info_.width)) || Fail(pageSink_->error());
    }

    bool EndImage() override {
        if (!open_ || failed_)
            return false;
        if (jpeg_ && !jpeg_->End())
            return Fail(jpeg_->error());
        if (g4_ && !g4_->End())
            return Fail(g4_->error());
        try {
            CloseStream();
            const double dpiX = info_.dpiX > 0 ? info_.dpiX : 72.0;
            const double dpiY = info_.dpiY > 0 ? info_.dpiY : 72.0;
            const double width = info_.width * 72.0 / dpiX, height = info_.height * 72.0 / dpiY;
            PdfPage* page = document_->CreatePage(PdfRect(0, 0, width, height));
            PdfPainter painter;
            painter.SetPage(page);
            // An image fills the unit square: scale it to the page.
            painter.DrawXObject(0, 0, image_.get(), width, height);
            painter.FinishPage();
            image_.reset();
            ++pages_;
        } catch (const PdfError& e) {
            return Fail(e);
        }
        return buffer_.failed() ? Fail(buffer_.error()) : true;
    }

    bool Finish() override {
        if (!document_) {
            error_ = "the PDF has no page";
            return false;
        }
        // A page begun and not ended is left out; its image object stays
        // behind, unreferenced, and readers skip it.
        jpeg_.reset();
        g4_.reset();
        try {
            CloseStream();
            image_.reset();
            if (!failed_)
                document_->Close();
        } catch (const PdfError& e) {
            Fail(e);
        }
        document_.reset();
        if (failed_)
            return false;
        if (buffer_.failed() || !buffer_.Drain())
            return Fail(buffer_.error());
        if (!sink_->Flush())
            return Fail(sink_->error());
        if (pages_ == 0) {
            error_ = "the PDF has no page";
            return false;
        }
        return true;
    }

private:
    Compression ChooseCompression(const RowFormat& row) const {
        if (options_.compression != Compression::Default)
            return options_.compression;
        if (row.kind == SampleKind::Gray && row.bitDepth == 1)
            return Compression::G4;
        if (row.bitDepth == 8 && row.kind != SampleKind::Palette)
            return Compression::Jpeg;
        return Compression::Deflate; // few levels, palettes and 16-bit samples stay exact
    }

    static PdfArray IndexedSpace(const ImageInfo& info) {
        const int entries = std::min(info.paletteSize, 1 << info.row.bitDepth);
        std::string table;
        for (int i = 0; i < entries; ++i) {
            table += char(info.palette[i].r);
            table += char(info.palette[i].g);
            table += char(info.palette[i].b);
        }
        PdfArray space;
        space.push_back(PdfName("Indexed"));
        space.push_back(PdfName("DeviceRGB"));
        space.push_back(PdfVariant(pdf_int64(entries - 1)));
        space.push_back(PdfString(table.data(), pdf_long(table.size()), true));
        return space;
    }

    void Start() {
        device_ = std::make_unique<PdfOutputDevice>(&out_);
        document_ = std::make_unique<PdfStreamedDocument>(device_.get(), ePdfVersion_1_5);
        PdfInfo* info = document_->GetInfo();
        info->SetCreator(PdfString(options_.creator));
        info->SetProducer(PdfString(options_.creator));
        info->SetTitle(PdfString("Scanned document"));
    }

    void CloseStream() {
        if (!open_)
            return;
        open_ = false;
        pageSink_.reset();
        image_->GetObject()->GetStream()->EndAppend();
    }

    bool Fail(const PdfError& e) {
        return Fail(buffer_.failed() ? buffer_.error()
                                     : std::string("PDF: ") + PdfError::ErrorMessage(e.GetError()));
    }
    bool Fail(const std::string& message) {
        if (!failed_)
            error_ = message.empty() ? "PDF: cannot write the page" : message;
        failed_ = true;
        return false;
    }

    ByteSink* sink_;
    WriterOptions options_;
    HoldBackBuffer buffer_;
    std::ostream out_; // PoDoFo's way to buffer_
    std::unique_ptr<PdfOutputDevice> device_;
    std::unique_ptr<PdfStreamedDocument> document_; // from the first page on
    ImageInfo info_;                                // of the open page
    Compression compression_ = Compression::Default;
    std::unique_ptr<PdfImage> image_; // the open page's image
    std::unique_ptr<StreamSink> pageSink_;
    std::unique_ptr<JpegEncoder> jpeg_;
    std::unique_ptr<G4Encoder> g4_;
    std::vector<uint8_t> scratch_; // one row as 8-bit samples, for DCT
    bool open_ = false;            // the open page's stream takes data
    bool failed_ = false;          // nothing more can be written
    int pages_ = 0;                // pages ended
};

} // namespace

std::unique_ptr<ImageWriter> MakePdfWriter(ByteSink* sink, const WriterOptions& options) {
    return std::make_unique<PdfWriter>(sink, options);
}

} // namespace pmtool
