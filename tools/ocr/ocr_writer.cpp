#include "ocr_writer.h"

#include "grey_copy.h"
#include "output/page_text.h"
#include "output/writer_factories.h"

namespace pmtool {

namespace {

class SearchablePdfWriter : public ImageWriter, public PageTextSource {
public:
    SearchablePdfWriter(ByteSink* sink, WriterOptions options, OcrPool* pool, OcrReport* report)
        : pool_(pool), report_(report) {
        options.pageText = this;
        pdf_ = MakePdfWriter(sink, options);
    }

    bool BeginImage(const ImageInfo& info) override {
        copy_.Begin(info);
        open_ = Page{};
        return Pass(pdf_->BeginImage(info));
    }
    bool WriteRow(const uint8_t* row) override {
        copy_.Add(row);
        if (copy_.BandReady())
            Submit();
        return Pass(pdf_->WriteRow(row));
    }
    bool EndImage() override {
        // Queued first: the PDF writer may ask for the page's words at once.
        Submit();
        open_.width = copy_.width();
        open_.height = copy_.rows();
        pages_.push_back(std::move(open_));
        open_ = Page{};
        return Pass(pdf_->EndImage());
    }
    bool Finish() override { return Pass(pdf_->Finish()); }

    bool TakePageText(uint32_t index, bool wait, PageText* text) override {
        if (index >= pages_.size())
            return false;
        Page& page = pages_[index];
        for (Band& band : page.bands) {
            if (!band.taken && !pool_->Take(band.job, wait, &band.result))
                return false;
            band.taken = true;
        }
        // Every band is in: the page's words, top band first.
        text->width = page.width;
        text->height = page.height;
        text->words.clear();
        int64_t cpuNs = 0;
        std::string failed;
        for (Band& band : page.bands) {
            cpuNs += band.result.cpuNs;
            if (!band.result.ok && failed.empty())
                failed = band.result.error;
            for (TextWord& w : band.result.text.words) {
                w.top += int32_t(band.top);
                w.bottom += int32_t(band.top);
                w.baseline += int32_t(band.top);
                text->words.push_back(std::move(w));
            }
        }
        page.bands.clear();
        if (report_) {
            report_->pageCpuNs.push_back(cpuNs);
            if (!failed.empty())
                report_->failures.push_back("page " + std::to_string(index + 1) + ": " + failed);
        }
        return true;
    }

public:
    std::unique_ptr<ByteSink> ownedSink; // the FileSink of the FILE* form

private:
    struct Band {
        uint32_t job = 0; // the pool's number
        uint32_t top = 0; // the page row of the band's first
        bool taken = false;
        OcrResult result; // once taken
    };
    struct Page {
        std::vector<Band> bands;
        uint32_t width = 0, height = 0; // of the grey copy
    };

    // Hands the rows the copy holds to the pool as a band of the open page.
    void Submit() {
        Band band;
        GreyImage rows = copy_.TakeBand(&band.top);
        if (rows.height == 0)
            return;
        band.job = pool_->Submit(std::move(rows));
        open_.bands.push_back(std::move(band));
    }

    bool Pass(bool ok) {
        if (!ok)
            error_ = pdf_->error();
        return ok;
    }

    OcrPool* pool_;
    OcrReport* report_;
    std::unique_ptr<ImageWriter> pdf_;
    GreyCopy copy_;
    Page open_;               // the page being scanned
    std::vector<Page> pages_; // the pages ended, by number; bands cleared once taken
};

} // namespace

std::unique_ptr<ImageWriter> MakeSearchablePdfWriter(std::FILE* file, WriterOptions options,
                                                     OcrPool* pool, OcrReport* report) {
    auto sink = std::make_unique<FileSink>(file);
    auto writer =
        std::make_unique<SearchablePdfWriter>(sink.get(), std::move(options), pool, report);
    writer->ownedSink = std::move(sink);
    return writer;
}

std::unique_ptr<ImageWriter> MakeSearchablePdfWriter(ByteSink* sink, WriterOptions options,
                                                     OcrPool* pool, OcrReport* report) {
    return std::make_unique<SearchablePdfWriter>(sink, std::move(options), pool, report);
}

} // namespace pmtool
