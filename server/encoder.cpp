// The server's document formats on the tool's writers.
#include "encoder.h"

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

std::unique_ptr<pmtool::ImageWriter> MakeDocumentWriter(DocFormat format, pmtool::ByteSink* sink,
                                                        int quality) {
    pmtool::WriterOptions options;
    options.quality = quality;
    options.creator = "pmscan-server";
    switch (format) {
    case DocFormat::Png:
        return pmtool::MakeWriter(pmtool::FileFormat::Png, sink, options);
    case DocFormat::Jpeg:
        return pmtool::ReducingTo8Bit(pmtool::MakeWriter(pmtool::FileFormat::Jpeg, sink, options));
    case DocFormat::Pdf:
        return pmtool::MakeWriter(pmtool::FileFormat::Pdf, sink, options);
    }
    return nullptr;
}

} // namespace pmserver
