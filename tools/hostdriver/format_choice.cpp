// Format and encoder choice.
#include "format_choice.h"

namespace pmdriver {

using pmtool::FileFormat;

namespace {

// The text after the last dot, or nothing. A last dot before the last slash belongs to a
// directory: "scans.d/page" has its dot at 5 and its slash at 7, so it has no extension.
std::string Extension(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    return path.substr(dot + 1);
}

// The PNM letter a name asks for must be the kind of image the mode gives.
bool CheckPnmKind(const std::string& name, const pmtool::ModeInfo& mode, bool preview,
                  std::string* reason) {
    pmtool::RowFormat row = {};
    pmtool::RowFormatFor(mode.pixelType, preview, &row);
    // Rows of any kind but Gray count as ppm; the bit depth matters for Gray alone, where 1 bit is
    // pbm and every other depth, 16 included, is pgm.
    const char* fits = row.kind != pmtool::SampleKind::Gray ? "ppm"
                       : row.bitDepth == 1                  ? "pbm"
                                                            : "pgm";
    std::string lower;
    for (char c : name)
        lower += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // Just the three kind-specific names can fail here. "pnm", "png" and the rest pass, and "PGM"
    // is judged as "pgm" through the lowered copy.
    if ((lower == "pbm" || lower == "pgm" || lower == "ppm") && lower != fits) {
        *reason = "--mode " + std::string(mode.name) + " gives " + fits + " images, not " + lower +
                  "; use " + fits + " or pnm";
        return false;
    }
    return true;
}

} // namespace

// A name in `asked` wins outright: "png" with the output "page.pgm" gives PNG, and the extension
// is never looked at. Callers go by the result alone, since `format` may already be set when the
// kind check fails.
bool ChooseFormat(const std::string& asked, const std::string& output, const pmtool::ModeInfo& mode,
                  bool preview, FileFormat* format, std::string* reason) {
    if (!asked.empty()) {
        if (!pmtool::ParseFileFormat(asked, format)) {
            *reason = "unknown format \"" + asked + "\" (png, tiff, jpeg, pdf or pnm)";
            return false;
        }
        return CheckPnmKind(asked, mode, preview, reason);
    }
    // Standard output has no extension to read, so it is settled before the name is parsed. Plain
    // PNM names no kind, so there is nothing to check against the mode.
    if (output == "-") {
        *format = FileFormat::Pnm;
        return true;
    }
    if (!pmtool::FormatFromFileName(output, format)) {
        *reason = "cannot tell the image format from \"" + output +
                  "\"; name it .png, .tiff, .jpg, .pdf or .pnm, or use --format";
        return false;
    }
    return CheckPnmKind(Extension(output), mode, preview, reason);
}

pmtool::ImageInfo FileRows(int32_t pixelType, bool preview, bool reduceTo8, int dpi) {
    pmtool::ImageInfo info;
    info.dpiX = dpi;
    info.dpiY = dpi;
    pmtool::RowFormatFor(pixelType, preview, &info.row);
    info.paletteSize = pmtool::PaletteFor(pixelType, info.palette);
    pmtool::RowFormat reduced;
    // The row format changes only when ReducedTo8Bit says so; otherwise the mode's own format
    // stays, so `reduceTo8` may be set for modes it does not affect.
    if (reduceTo8 && pmtool::ReducedTo8Bit(info.row, &reduced))
        info.row = reduced;
    return info;
}

bool CheckEncoder(FileFormat format, int32_t pixelType, bool preview, bool reduceTo8,
                  const pmtool::WriterOptions& options, std::string* reason) {
    // The resolution is 0 because only the row format goes on to the check. `reduceTo8` must be
    // the value later given to MakeEncoder, or the check judges other rows than the writer gets.
    const pmtool::ImageInfo rows = FileRows(pixelType, preview, reduceTo8, 0);
    return pmtool::CheckWriterOptions(format, rows.row, options, reason);
}

namespace {

std::unique_ptr<pmtool::ImageWriter> Wrap(std::unique_ptr<pmtool::ImageWriter> writer,
                                          bool reduceTo8, pmtool::PipelineStats* stats,
                                          const volatile std::sig_atomic_t* interrupted) {
    // The reducer goes around the format's writer first and the pipeline around both. Rows
    // therefore pass through the pipeline, then the reduction, then the encoder, and each wrapper
    // takes over the writer it is given.
    if (reduceTo8)
        writer = pmtool::ReducingTo8Bit(std::move(writer));
    return pmtool::Pipelined(std::move(writer), stats, interrupted);
}

} // namespace

std::unique_ptr<pmtool::ImageWriter> MakeEncoder(FileFormat format, std::FILE* file,
                                                 const pmtool::WriterOptions& options,
                                                 bool reduceTo8, pmtool::PipelineStats* stats,
                                                 const volatile std::sig_atomic_t* interrupted) {
    return Wrap(pmtool::MakeWriter(format, file, options), reduceTo8, stats, interrupted);
}

std::unique_ptr<pmtool::ImageWriter> MakeEncoder(FileFormat format, pmtool::ByteSink* sink,
                                                 const pmtool::WriterOptions& options,
                                                 bool reduceTo8, pmtool::PipelineStats* stats,
                                                 const volatile std::sig_atomic_t* interrupted) {
    return Wrap(pmtool::MakeWriter(format, sink, options), reduceTo8, stats, interrupted);
}

} // namespace pmdriver
