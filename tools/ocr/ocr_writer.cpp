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
        return Pass(pdf_->BeginImage(info));
    }
    bool WriteRow(const uint8_t* row) override {
        copy_.Add(row);
        return Pass(pdf_->WriteRow(row));
    }
    bool EndImage() override {
        // Queued first: the PDF writer may ask for the page's words at once.
        jobs_.push_back(pool_->Submit(copy_.Take()));
        return Pass(pdf_->EndImage());
    }
    bool Finish() override { return Pass(pdf_->Finish()); }

    bool TakePageText(uint32_t page, bool wait, PageText* text) override {
        if (page >= jobs_.size())
            return false;
        OcrResult result;
        if (!pool_->Take(jobs_[page], wait, &result))
            return false;
        if (!result.ok && report_)
            report_->failures.push_back("page " + std::to_string(page + 1) + ": " + result.error);
        *text = std::move(result.text);
        return true;
    }

private:
    bool Pass(bool ok) {
        if (!ok)
            error_ = pdf_->error();
        return ok;
    }

public:
    std::unique_ptr<ByteSink> ownedSink; // the FileSink of the FILE* form

private:
    OcrPool* pool_;
    OcrReport* report_;
    std::unique_ptr<ImageWriter> pdf_;
    GreyCopy copy_;
    std::vector<uint32_t> jobs_; // the pool's number of each page ended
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
