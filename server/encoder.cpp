// The server's document formats on the tool's writers.
#include "encoder.h"

#include "output/pipelined_writer.h"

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
                                                        int quality, bool smallFiles) {
    pmtool::WriterOptions options;
    options.quality = quality;
    options.effort = smallFiles ? pmtool::Effort::Small : pmtool::Effort::Fast;
    options.creator = "pmscan-server";
    std::unique_ptr<pmtool::ImageWriter> writer;
    switch (format) {
    case DocFormat::Png:
        writer = pmtool::MakeWriter(pmtool::FileFormat::Png, sink, options);
        break;
    case DocFormat::Jpeg:
        writer =
            pmtool::ReducingTo8Bit(pmtool::MakeWriter(pmtool::FileFormat::Jpeg, sink, options));
        break;
    case DocFormat::Pdf:
        writer = pmtool::MakeWriter(pmtool::FileFormat::Pdf, sink, options);
        break;
    }
    // Encoded on a thread of its own, as the tool does: the scanner's next
    // lines travel while the previous ones are compressed. A client that
    // reads slowly still holds the scan back once the bounded queue is full.
    return pmtool::Pipelined(std::move(writer));
}

} // namespace pmserver
