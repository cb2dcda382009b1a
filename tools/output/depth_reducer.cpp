// 16-bit rows to 8-bit in front of another writer (the tool's --depth 8).
#include <vector>

#include "image_writer.h"

namespace pmtool {

namespace {

// Narrows 16-bit rows on their way to the wrapped writer; BeginImage decides this anew for each
// image and sizes the scratch row, so it must run before WriteRow, and other depths pass through
// unchanged.
class DepthReducer : public ImageWriter {
public:
    explicit DepthReducer(std::unique_ptr<ImageWriter> inner) : inner_(std::move(inner)) {}

    bool BeginImage(const ImageInfo& info) override {
        ImageInfo reduced = info;
        reducing_ = ReducedTo8Bit(info.row, &reduced.row);
        // Counts channels, not pixels: 100 RGB pixels make 300 samples, read as 600 bytes and
        // written as 300.
        samples_ = std::size_t(info.width) * unsigned(info.row.channels);
        scratch_.assign(reducing_ ? samples_ : 0, 0);
        return inner_->BeginImage(reduced) || Fail();
    }
    bool WriteRow(const uint8_t* row) override {
        if (!reducing_)
            return inner_->WriteRow(row) || Fail();
        Reduce16To8(row, samples_, scratch_.data());
        return inner_->WriteRow(scratch_.data()) || Fail();
    }
    bool EndImage() override { return inner_->EndImage() || Fail(); }
    bool Finish() override { return inner_->Finish() || Fail(); }

private:
    // Copies the inner writer's reason, because callers ask this object for the error.
    bool Fail() {
        error_ = inner_->error();
        return false;
    }

    std::unique_ptr<ImageWriter> inner_;
    bool reducing_ = false;
    std::size_t samples_ = 0;      // samples in a row
    std::vector<uint8_t> scratch_; // one reduced row
};

} // namespace

std::unique_ptr<ImageWriter> ReducingTo8Bit(std::unique_ptr<ImageWriter> inner) {
    return std::make_unique<DepthReducer>(std::move(inner));
}

} // namespace pmtool
