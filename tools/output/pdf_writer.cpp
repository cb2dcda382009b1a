// PDF written as it goes: each page's image object is streamed to the sink
// while its rows arrive, followed by its length, its content and its page
// object; the page tree, the document information and the cross-reference
// table follow the last page. Memory holds one row (at the top of a Flate
// page, the few rows the fast effort chooses zlib's strategy on) and one
// offset per object.
//
// Written here, not through a PDF library: the Debian ones either keep the
// document (libharu, qpdf) or a page's pixels (cairo) in memory, and
// PoDoFo's streamed document, which fits otherwise, steps back over bytes
// already written (so it needs a seekable output) and its dependencies cost
// every scan of every format about 3 MB. The image coders are libraries:
// libjpeg-turbo for DCT, libtiff's group 4 coder, zlib for Flate.
//
// The documents are meant to meet PDF/A-2b: XMP metadata that says so and
// repeats the document information, an sRGB output intent (the profile made
// by Little CMS) for the device colour spaces, a file identifier, and
// nothing PDF/A forbids.
//
// With a text source, each page also gets an invisible text layer in an
// embedded glyph-less font (the layer's words come from the recogniser,
// later than the image): the page's image streams out as its rows arrive,
// and its content and page object follow once its words are ready, between
// two images or at the end. Page order is the order pages were ended, as
// the page tree lists them.
#include <lcms2.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "g4_encoder.h"
#include "jpeg_encoder.h"
#include "page_text.h"
#include "text_layer.h"
#include "writer_factories.h"

namespace pmtool {

namespace {

// Passes bytes on and counts them: object offsets and stream lengths.
class CountingSink : public ByteSink {
public:
    explicit CountingSink(ByteSink* out) : out_(out) {}
    bool Write(const void* data, std::size_t size) override {
        if (!out_->Write(data, size)) {
            error_ = out_->error();
            return false;
        }
        count_ += size;
        return true;
    }
    bool Flush() override {
        if (out_->Flush())
            return true;
        error_ = out_->error();
        return false;
    }
    bool TruncateTo(uint64_t size) override {
        if (!out_->TruncateTo(size)) {
            error_ = out_->error();
            return false;
        }
        count_ = size;
        return true;
    }
    uint64_t count() const { return count_; }

private:
    ByteSink* out_;
    uint64_t count_ = 0;
};

// Flate (zlib's deflate) of a page's rows, in pieces, onto a sink.
class FlateEncoder {
public:
    FlateEncoder(ByteSink* sink, int level) : sink_(sink), level_(level) {}
    FlateEncoder(const FlateEncoder&) = delete;
    FlateEncoder& operator=(const FlateEncoder&) = delete;
    ~FlateEncoder() { End(false); }

    bool Begin(int strategy) {
        z_ = z_stream{};
        if (deflateInit2(&z_, level_, Z_DEFLATED, 15, 8, strategy) != Z_OK)
            return Fail("Flate: cannot start zlib");
        started_ = true;
        return true;
    }
    bool Write(const uint8_t* data, std::size_t size) { return Run(data, size, Z_NO_FLUSH); }
    // Writes the end of the stream when `complete`; always frees zlib.
    bool End(bool complete) {
        if (!started_)
            return !complete;
        const bool ok = !complete || Run(nullptr, 0, Z_FINISH);
        deflateEnd(&z_);
        started_ = false;
        return ok;
    }
    const std::string& error() const { return error_; }

private:
    bool Run(const uint8_t* data, std::size_t size, int flush) {
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = uInt(size);
        for (;;) {
            z_.next_out = out_;
            z_.avail_out = sizeof out_;
            const int rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR)
                return Fail("Flate: zlib failed");
            const std::size_t made = sizeof out_ - z_.avail_out;
            if (made > 0 && !sink_->Write(out_, made))
                return Fail(sink_->error());
            if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out > 0)
                return true;
        }
    }
    bool Fail(const std::string& message) {
        error_ = message;
        return false;
    }

    ByteSink* sink_;
    int level_;
    z_stream z_ = {};
    bool started_ = false;
    uint8_t out_[32 * 1024];
    std::string error_;
};

// A PDF literal string: ( ) and \ escaped, other bytes below 32 octal.
std::string Literal(const std::string& text) {
    std::string out = "(";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 32) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += char(c);
        }
    }
    return out + ")";
}

// Text for an XML attribute value.
std::string XmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The sRGB profile of the output intent, from Little CMS, as ICC version 2
// (the version every PDF/A reader knows). Empty when it cannot be made.
std::string SrgbProfile() {
    std::string bytes;
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    if (!profile)
        return bytes;
    cmsSetProfileVersion(profile, 2.1);
    cmsUInt32Number size = 0;
    if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0 && size < (1u << 20)) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size))
            bytes.clear();
    }
    cmsCloseProfile(profile);
    return bytes;
}

// A number of points with up to four decimals, without exponent or trailing zeros.
std::string Points(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", value);
    std::string s = text;
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    return s;
}

class PdfWriter : public ImageWriter {
public:
    PdfWriter(ByteSink* sink, const WriterOptions& options)
        : options_(options), out_(sink), jpeg_(&out_), g4_(&out_),
          flate_(&out_, options.effort == Effort::Fast ? 1 : Z_DEFAULT_COMPRESSION) {}

    bool BeginImage(const ImageInfo& info) override {
        if (failed_)
            return false;
        if (open_) {
            error_ = "a PDF page is still open";
            return false;
        }
        if (!WriteReadyPages(false))
            return false;
        if (!CheckWriterOptions(FileFormat::Pdf, info.row, options_, &error_))
            return false;
        if (!started_ && !Start())
            return false;
        info_ = info;
        compression_ = ChooseCompression(info.row);
        const bool dct = compression_ == Compression::Jpeg;
        const int components = dct ? EightBitChannels(info.row) : info.row.channels;
        up_ = compression_ == Compression::Deflate && UpFilterHelps(info.row);

        std::string space;
        if (info.row.kind == SampleKind::Palette && !dct)
            space = IndexedSpace(info);
        else
            space = components == 3 ? "/DeviceRGB" : "/DeviceGray";
        std::string filter;
        if (dct)
            filter = " /Filter /DCTDecode";
        else if (compression_ == Compression::G4)
            filter = " /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns " +
                     std::to_string(info.width) + " /Rows " + std::to_string(info.height) + " >>";
        else if (compression_ == Compression::Deflate)
            filter = " /Filter /FlateDecode" + FlateParameters(info);
        imageObject_ = NewObject();
        if (!Begin(imageObject_) ||
            !Put("<< /Type /XObject /Subtype /Image /Width " + std::to_string(info.width) +
                 " /Height " + std::to_string(info.height) + " /ColorSpace " + space +
                 " /BitsPerComponent " + std::to_string(dct ? 8 : info.row.bitDepth) + filter +
                 " /Length " + std::to_string(imageObject_ + 1) + " 0 R >>\nstream\n"))
            return false;
        NewObject(); // the length, known once the stream ends
        streamStart_ = out_.count();
        open_ = true;
        bool ok = true;
        if (dct) {
            scratch_.assign(std::size_t(info.width) * unsigned(components), 0);
            ok = jpeg_.Begin(info.width, info.height, components, options_.quality, info.dpiX,
                             info.dpiY) ||
                 Fail(jpeg_.error());
        } else if (compression_ == Compression::G4) {
            ok = g4_.Begin(info.width, info.height) || Fail(g4_.error());
        } else if (compression_ == Compression::Deflate) {
            rowBytes_ = RowBytes(info.row, info.width);
            if (up_) {
                above_.assign(rowBytes_, 0);
                tagged_.assign(rowBytes_ + 1, 0);
                tagged_[0] = 2; // PNG's Up
            }
            // The fast effort chooses zlib's strategy on the first rows.
            trialWanted_ = options_.effort == Effort::Fast
                               ? std::min<uint32_t>(kStrategyTrialRows, info.height)
                               : 0;
            trial_.clear();
            if (trialWanted_ == 0)
                ok = flate_.Begin(Z_DEFAULT_STRATEGY) || Fail(flate_.error());
            else
                trial_.reserve(trialWanted_ * (rowBytes_ + (up_ ? 1 : 0)));
        }
        return ok;
    }

    bool WriteRow(const uint8_t* row) override {
        if (!open_ || failed_)
            return false;
        switch (compression_) {
        case Compression::Jpeg:
            RowTo8Bit(info_.row, info_.palette, row, info_.width, scratch_.data());
            return jpeg_.WriteRow(scratch_.data()) || Fail(jpeg_.error());
        case Compression::G4:
            return g4_.WriteRow(row) || Fail(g4_.error());
        case Compression::Deflate: {
            const std::size_t size = Filter(row);
            if (trialWanted_ > 0) {
                // Held back as they will be compressed.
                trial_.insert(trial_.end(), filtered_, filtered_ + size);
                if (trial_.size() < trialWanted_ * size)
                    return true;
                trialWanted_ = 0;
                const bool ok = (flate_.Begin(FastDeflateStrategy(trial_.data(), trial_.size())) &&
                                 flate_.Write(trial_.data(), trial_.size())) ||
                                Fail(flate_.error());
                trial_.clear();
                trial_.shrink_to_fit(); // the rest of the page is one row at a time
                return ok;
            }
            return flate_.Write(filtered_, size) || Fail(flate_.error());
        }
        default:
            return out_.Write(row, RowBytes(info_.row, info_.width)) || Fail(out_.error());
        }
    }

    bool EndImage() override {
        if (!open_ || failed_)
            return false;
        bool ok = compression_ == Compression::Jpeg      ? jpeg_.End() || Fail(jpeg_.error())
                  : compression_ == Compression::G4      ? g4_.End() || Fail(g4_.error())
                  : compression_ == Compression::Deflate ? flate_.End(true) || Fail(flate_.error())
                                                         : true;
        if (!ok || !CloseImage())
            return false;
        Ended page{info_.width * 72.0 / (info_.dpiX > 0 ? info_.dpiX : 72),
                   info_.height * 72.0 / (info_.dpiY > 0 ? info_.dpiY : 72),
                   imageObject_,
                   NewObject(),
                   NewObject(),
                   uint32_t(pages_.size())};
        pages_.push_back(page.pageObject);
        bool written;
        if (options_.pageText) {
            waiting_.push_back(page);
            written = WriteReadyPages(false);
        } else {
            written = WritePage(page, nullptr);
        }
        if (!written)
            return false;
        if (!out_.Flush())
            return Fail(out_.error());
        // Only a point where every page so far has its objects on disk can
        // end a document cut short by a full disk.
        if (waiting_.empty())
            kept_ = {out_.count(), offsets_.size(), pages_.size()};
        return true;
    }

    bool Finish() override {
        if (!started_) {
            error_ = "the PDF has no page";
            return false;
        }
        if (failed_ && !BackToLastPage())
            return false;
        if (open_) {
            // A page begun and not ended is left out: its image object is
            // closed and stays behind on no page.
            jpeg_.Abort();
            g4_.Abort();
            flate_.End(false);
            if (!CloseImage())
                return false;
        }
        // The pages ended wait for their words, an interrupted batch's too.
        if (!WriteReadyPages(true))
            return false;
        if (pages_.empty()) {
            error_ = "the PDF has no page";
            return false;
        }
        std::string kids;
        for (uint32_t page : pages_)
            kids += (kids.empty() ? "" : " ") + std::to_string(page) + " 0 R";
        char pdfDate[32], xmpDate[32];
        std::strftime(pdfDate, sizeof pdfDate, "D:%Y%m%d%H%M%SZ", &created_);
        std::strftime(xmpDate, sizeof xmpDate, "%Y-%m-%dT%H:%M:%SZ", &created_);
        const std::string creator = XmlText(options_.creator);
        const std::string xmp =
            "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
            " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
            "  <rdf:Description rdf:about=\"\"\n"
            "    xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\"\n"
            "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
            "    xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\"\n"
            "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
            "    pdfaid:part=\"2\" pdfaid:conformance=\"B\"\n"
            "    xmp:CreateDate=\"" +
            std::string(xmpDate) + "\" xmp:CreatorTool=\"" + creator + "\"\n    pdf:Producer=\"" +
            creator + "\"" + XmpEnd() +
            "\n"
            " </rdf:RDF>\n"
            "</x:xmpmeta>\n"
            "<?xpacket end=\"w\"?>\n";
        if (!Begin(1) ||
            !Put("<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R" +
                 (options_.languages.empty() ? std::string()
                                             : " /Lang " + Literal(options_.languages[0])) +
                 " /OutputIntents [<< /Type "
                 "/OutputIntent /S /GTS_PDFA1 /OutputConditionIdentifier (sRGB IEC61966-2.1) "
                 "/Info (sRGB IEC61966-2.1) /DestOutputProfile 5 0 R >>] >>\nendobj\n") ||
            !Begin(2) ||
            !Put("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) +
                 " >>\nendobj\n") ||
            !Begin(3) ||
            !Put("<< /Creator " + Literal(options_.creator) + " /Producer " +
                 Literal(options_.creator) + " /CreationDate " + Literal(pdfDate) +
                 " >>\nendobj\n") ||
            !Begin(4) ||
            !Put("<< /Type /Metadata /Subtype /XML /Length " + std::to_string(xmp.size()) +
                 " >>\nstream\n" + xmp + "endstream\nendobj\n"))
            return false;
        // The cross-reference table: 20 bytes an entry.
        const uint64_t xref = out_.count();
        std::string table =
            "xref\n0 " + std::to_string(offsets_.size() + 1) + "\n" + "0000000000 65535 f \n";
        if (!Put(table))
            return false;
        for (uint64_t offset : offsets_) {
            char entry[24];
            std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", (unsigned long long)offset);
            if (!Put(entry))
                return false;
        }
        const std::string id = Identifier(pdfDate);
        if (!Put("trailer\n<< /Size " + std::to_string(offsets_.size() + 1) +
                 " /Root 1 0 R /Info 3 0 R /ID [<" + id + "> <" + id + ">] >>\nstartxref\n" +
                 std::to_string(xref) + "\n%%EOF\n"))
            return false;
        started_ = false;
        return out_.Flush() || Fail(out_.error());
    }

private:
    // A page whose image is written; its content and page object are not
    // yet when it waits for its words.
    struct Ended {
        double width, height; // points
        uint32_t imageObject, contentObject, pageObject;
        uint32_t index; // from 0, in the order pages were ended
    };

    // The content (the image, then the text layer when `text` has words)
    // and the page object of `page`.
    bool WritePage(const Ended& page, const PageText* text) {
        std::string content =
            "q " + Points(page.width) + " 0 0 " + Points(page.height) + " 0 0 cm /Im0 Do Q\n";
        const std::string layer =
            text ? TextLayerOperators(*text, page.width, page.height, "F0") : std::string();
        std::string dictionary;
        if (!layer.empty()) {
            // Words are many and alike: Flate makes them a fraction.
            content += layer;
            uLongf size = compressBound(uLong(content.size()));
            std::string packed(size, '\0');
            if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                          reinterpret_cast<const Bytef*>(content.data()), uLong(content.size()),
                          Z_DEFAULT_COMPRESSION) != Z_OK)
                return Fail("PDF: zlib failed on a text layer");
            packed.resize(size);
            content = std::move(packed);
            dictionary = " /Filter /FlateDecode";
        }
        const std::string fonts =
            fontObject_ ? " /Font << /F0 " + std::to_string(fontObject_) + " 0 R >>" : "";
        return Begin(page.contentObject) &&
               Put("<< /Length " + std::to_string(content.size()) + dictionary + " >>\nstream\n" +
                   content + (dictionary.empty() ? "" : "\n") + "endstream\nendobj\n") &&
               Begin(page.pageObject) &&
               Put("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Points(page.width) + " " +
                   Points(page.height) + "] /Resources << /XObject << /Im0 " +
                   std::to_string(page.imageObject) + " 0 R >>" + fonts + " >> /Contents " +
                   std::to_string(page.contentObject) + " 0 R >>\nendobj\n");
    }

    // Writes the waiting pages whose words are ready, in order; with `wait`
    // every waiting page, once its words come.
    bool WriteReadyPages(bool wait) {
        while (!waiting_.empty()) {
            PageText text;
            if (!options_.pageText->TakePageText(waiting_.front().index, wait, &text))
                return true;
            if (!WritePage(waiting_.front(), &text))
                return false;
            waiting_.erase(waiting_.begin());
        }
        return true;
    }

    // The glyph-less font of the text layers and what it needs: its program,
    // descriptor, CID font with its glyph map, and the ToUnicode map.
    bool WriteFont() {
        const uint32_t first = NewObject();
        for (uint32_t i = 1; i < kGlyphlessFontObjects; ++i)
            fontObject_ = NewObject(); // the Type0 font, the last of them
        const std::vector<std::string> objects = GlyphlessFontObjects(first);
        if (objects.empty())
            return Fail("PDF: zlib failed on the font's glyph map");
        for (uint32_t i = 0; i < kGlyphlessFontObjects; ++i)
            if (!Begin(first + i) || !Put(objects[i] + "\nendobj\n"))
                return false;
        return true;
    }

    // The end of the XMP description, with the document's languages in
    // dc:language's bag when there are any.
    std::string XmpEnd() const {
        if (options_.languages.empty())
            return "/>";
        std::string items;
        for (const std::string& tag : options_.languages)
            items += "     <rdf:li>" + XmlText(tag) + "</rdf:li>\n";
        return ">\n   <dc:language>\n    <rdf:Bag>\n" + items +
               "    </rdf:Bag>\n   </dc:language>\n  </rdf:Description>";
    }

    // A row as Flate takes it, at filtered_; returns its size. Rows are PDF
    // samples already: packed from the top bit, 16-bit big-endian, RGB,
    // palette indices. With Up a row goes out as its difference from the row
    // above, after the tag byte of PNG's filter.
    std::size_t Filter(const uint8_t* row) {
        if (!up_) {
            filtered_ = row;
            return rowBytes_;
        }
        uint8_t* out = tagged_.data() + 1;
        const uint8_t* above = above_.data();
        for (std::size_t i = 0; i < rowBytes_; ++i)
            out[i] = uint8_t(row[i] - above[i]);
        std::memcpy(above_.data(), row, rowBytes_);
        filtered_ = tagged_.data();
        return tagged_.size();
    }

    // Flate's predictor: PNG's Up where it helps (UpFilterHelps).
    static std::string FlateParameters(const ImageInfo& info) {
        if (!UpFilterHelps(info.row))
            return "";
        return " /DecodeParms << /Predictor 12 /Colors " + std::to_string(info.row.channels) +
               " /BitsPerComponent " + std::to_string(info.row.bitDepth) + " /Columns " +
               std::to_string(info.width) + " >>";
    }

    Compression ChooseCompression(const RowFormat& row) const {
        if (options_.compression != Compression::Default)
            return options_.compression;
        if (row.kind == SampleKind::Gray && row.bitDepth == 1)
            return Compression::G4;
        if (row.bitDepth == 8 && row.kind != SampleKind::Palette)
            return Compression::Jpeg;
        return Compression::Deflate; // few levels, palettes and 16-bit samples stay exact
    }

    static std::string IndexedSpace(const ImageInfo& info) {
        const int entries = std::min(info.paletteSize, 1 << info.row.bitDepth);
        std::string table;
        for (int i = 0; i < entries; ++i) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02X%02X%02X", info.palette[i].r, info.palette[i].g,
                          info.palette[i].b);
            table += hex;
        }
        return "[/Indexed /DeviceRGB " + std::to_string(entries - 1) + " <" + table + ">]";
    }

    // The header and the output intent's profile (object 5); objects 1 to 4
    // (catalog, page tree, information, metadata) are written at the end,
    // under the numbers kept for them here.
    bool Start() {
        started_ = true;
        offsets_.assign(5, 0);
        pages_.clear();
        waiting_.clear();
        fontObject_ = 0;
        const std::time_t now = std::time(nullptr);
        gmtime_r(&now, &created_);
        const std::string profile = SrgbProfile();
        if (profile.empty())
            return Fail("PDF: Little CMS made no sRGB profile");
        return Put("%PDF-1.5\n%\xE2\xE3\xCF\xD3\n") && Begin(5) &&
               Put("<< /N 3 /Length " + std::to_string(profile.size()) + " >>\nstream\n") &&
               Put(profile) && Put("\nendstream\nendobj\n") && (!options_.pageText || WriteFont());
    }

    // After a failed write (a full disk): the file cut back to the end of
    // the last page ended, whose objects are all complete, so the trailer
    // can follow them in the room the cut freed.
    bool BackToLastPage() {
        if (kept_.pages == 0)
            return false;
        jpeg_.Abort();
        g4_.Abort();
        flate_.End(false);
        if (!out_.TruncateTo(kept_.bytes))
            return false;
        offsets_.resize(kept_.objects);
        pages_.resize(kept_.pages);
        waiting_.clear(); // their words have no room left
        open_ = false;
        failed_ = false;
        return true;
    }

    uint32_t NewObject() {
        offsets_.push_back(0);
        return uint32_t(offsets_.size());
    }
    bool Begin(uint32_t object) {
        offsets_[object - 1] = out_.count();
        return Put(std::to_string(object) + " 0 obj\n");
    }
    bool Put(const std::string& text) {
        return out_.Write(text.data(), text.size()) || Fail(out_.error());
    }

    // Ends the open image's stream and writes its length object.
    bool CloseImage() {
        open_ = false;
        const uint64_t length = out_.count() - streamStart_;
        return Put("\nendstream\nendobj\n") && Begin(imageObject_ + 1) &&
               Put(std::to_string(length) + "\nendobj\n");
    }

    // The file identifier: 16 bytes that differ between documents.
    std::string Identifier(const std::string& date) const {
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        const std::size_t a = std::hash<std::string>()(date + std::to_string(getpid()));
        const std::size_t b =
            std::hash<std::string>()(std::to_string(ticks) + std::to_string(out_.count()));
        char hex[40];
        std::snprintf(hex, sizeof hex, "%016llX%016llX", (unsigned long long)a,
                      (unsigned long long)b);
        return hex;
    }

    bool Fail(const std::string& message) {
        if (!failed_)
            error_ = message.empty() ? "PDF: cannot write the page" : message;
        failed_ = true;
        return false;
    }

    WriterOptions options_;
    CountingSink out_;
    JpegEncoder jpeg_;
    G4Encoder g4_;
    FlateEncoder flate_;
    ImageInfo info_; // of the open page
    Compression compression_ = Compression::Default;
    std::vector<uint64_t> offsets_;     // of objects 1, 2, ...; 0 until written
    std::vector<uint32_t> pages_;       // the page objects, in order
    std::vector<Ended> waiting_;        // ended pages waiting for their words, in order
    uint32_t fontObject_ = 0;           // the text layers' font; 0 without a text source
    std::vector<uint8_t> scratch_;      // one row as 8-bit samples, for DCT
    std::vector<uint8_t> above_;        // Flate with Up: the row before, as it came
    std::vector<uint8_t> tagged_;       // Flate with Up: the tag byte and one filtered row
    std::vector<uint8_t> trial_;        // the rows held back to choose zlib's strategy on, filtered
    const uint8_t* filtered_ = nullptr; // the last row Filter made
    std::size_t rowBytes_ = 0;          // of the open Flate page
    uint32_t trialWanted_ = 0;          // rows still to hold back, with those held
    bool up_ = false;                   // the open Flate page goes through Up
    std::tm created_ = {};              // when the document was begun, UTC
    uint32_t imageObject_ = 0;          // the open page's image; its length is the next object
    uint64_t streamStart_ = 0;          // where the open image's data began
    bool started_ = false;              // the header is written, the trailer not yet
    bool open_ = false;                 // a page's image takes rows
    bool failed_ = false;               // nothing more can be written
    // Where the last page ended completely: bytes, objects, pages.
    struct {
        uint64_t bytes = 0;
        std::size_t objects = 0, pages = 0;
    } kept_;
};

} // namespace

std::unique_ptr<ImageWriter> MakePdfWriter(ByteSink* sink, const WriterOptions& options) {
    return std::make_unique<PdfWriter>(sink, options);
}

} // namespace pmtool
