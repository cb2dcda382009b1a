// Documents encoded while the scanner delivers rows: the tool's writers
// (tools/output) on a ByteSink that carries each piece to the client as the
// encoder lets it go, so memory does not grow with the page or page count.
#pragma once

#include <memory>
#include <string>

#include "output/byte_sink.h"
#include "output/image_writer.h"

namespace pmserver {

enum class DocFormat { Png, Jpeg, Pdf };

// The eSCL MIME type, and back; false for one the server does not make.
const char* MimeType(DocFormat format);
bool FormatFromMime(const std::string& mime, DocFormat* format);
const char* FileExtension(DocFormat format);

// A writer for `format` on `sink` (which outlives it). JPEG takes 16-bit
// rows too (reduced to 8 bits: a JPEG holds 8 bits per sample); PDF pages
// are JPEG for 8-bit grey and colour, deflate for 1-bit and 16-bit rows.
std::unique_ptr<pmtool::ImageWriter> MakeDocumentWriter(DocFormat format, pmtool::ByteSink* sink,
                                                        int quality, bool smallFiles);

} // namespace pmserver
