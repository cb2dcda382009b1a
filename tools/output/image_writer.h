// Image files written row by row: PNG with libpng, TIFF with libtiff, JPEG
// with libjpeg-turbo, PDF and PNM by hand (PDF's coders are libraries).
//
// The interface, for the tool and for the network server:
//   auto writer = MakeWriter(format, &sink, options);   // any ByteSink
//   writer->BeginImage(info);                           // a page
//   writer->WriteRow(row) x info.height;                // as lines arrive
//   writer->EndImage();                                 // more pages may follow
//   writer->Finish();                                   // the file is complete
// Rows come in the form image_format.h describes (LineToRow makes them from
// the library's lines). A writer keeps at most a few rows and its encoder's
// state, so memory does not grow with the size or the number of pages; the
// bytes go to the sink as the encoder makes them. Only TIFF needs a seekable
// sink. When a page fails half-way, Finish without EndImage leaves that page
// out: a multi-page file keeps the pages that were ended.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "byte_sink.h"
#include "image_format.h"
#include "output_file.h"

namespace pmtool {

enum class FileFormat { Png, Tiff, Pnm, Jpeg, Pdf };

// How TIFF and PDF compress a page. Default: G4 for 1-bit grey; for PDF JPEG
// (DCT) for 8-bit grey and colour and deflate for the rest; for TIFF deflate.
enum class Compression { Default, None, Lzw, Deflate, G4, Jpeg };

// How hard the lossless coders try. Scanned pages are noise-rich, and zlib's
// default effort costs several times the transfer of a USB scanner for a
// few percent of size: Fast (zlib level 1 with the Up filter for PNG, level
// 1 after the horizontal predictor for TIFF, level 1 after PNG's Up
// predictor for PDF's Flate of 8- and 16-bit samples) keeps up with the
// scanner; Small is zlib's default level with libpng's adaptive filters (and
// Up in PDF).
enum class Effort { Fast, Small };

class PageTextSource;

struct WriterOptions {
    Compression compression = Compression::Default;
    Effort effort = Effort::Fast;
    int quality = 85;               // JPEG quality 1 to 100 (JPEG files, DCT in TIFF and PDF)
    std::string creator = "pmscan"; // TIFF Software, PDF Creator and Producer
    // PDF only: each ended page's words for its invisible text layer
    // (page_text.h), and the BCP 47 tags of their languages for the
    // document's metadata. The source must outlive the writer.
    PageTextSource* pageText = nullptr;
    std::vector<std::string> languages;
};

// "none", "lzw", "deflate", "g4", "jpeg"; false for anything else.
bool ParseCompression(const std::string& name, Compression* compression);
const char* CompressionName(Compression compression);

// "fast", "small"; false for anything else.
bool ParseEffort(const std::string& name, Effort* effort);

// Whether `format` can hold rows of `row` with `options`; the reason when it
// cannot (e.g. JPEG and 16-bit samples, G4 and colour). BeginImage makes the
// same check; callers use this one before they start a scan.
bool CheckWriterOptions(FileFormat format, const RowFormat& row, const WriterOptions& options,
                        std::string* error);

// Whether one file of the format holds several images (TIFF, PDF, PNM).
bool IsMultiImage(FileFormat format);

// "png", "tiff"/"tif", "pnm"/"pbm"/"pgm"/"ppm", "jpeg"/"jpg", "pdf"; false
// for anything else.
bool ParseFileFormat(const std::string& name, FileFormat* format);
// From the file name's extension, ignoring case; false when it names none.
bool FormatFromFileName(const std::string& path, FileFormat* format);
const char* FileFormatName(FileFormat format);

struct ImageInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t dpiX = 0, dpiY = 0;
    RowFormat row = {};
    PaletteEntry palette[256] = {};
    int paletteSize = 0;
};

class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    // Starts an image (a page of a multi-page TIFF, or the next image of a PNM
    // stream). Rows follow, exactly `height` of them, then EndImage.
    virtual bool BeginImage(const ImageInfo& info) = 0;
    virtual bool WriteRow(const uint8_t* row) = 0;
    virtual bool EndImage() = 0;
    // Flushes everything the encoder holds; the file may be closed after.
    // Without EndImage for the last image begun (a page failed half-way),
    // that image is left out: a multi-page file keeps the pages ended.
    virtual bool Finish() = 0;
    const std::string& error() const { return error_; }

protected:
    std::string error_;

private:
    friend std::unique_ptr<ImageWriter> MakeWriter(FileFormat, std::FILE*, const WriterOptions&);
    std::unique_ptr<ByteSink> ownedSink_; // the FileSink of the FILE* form
};

// Writes to `sink`, which must outlive the writer. Null only for a format
// this build does not have.
std::unique_ptr<ImageWriter> MakeWriter(FileFormat format, ByteSink* sink,
                                        const WriterOptions& options = {});
// Writes to `file`, which the caller keeps open until Finish and closes.
// TIFF needs a seekable file.
std::unique_ptr<ImageWriter> MakeWriter(FileFormat format, std::FILE* file,
                                        const WriterOptions& options = {});

// A writer that takes rows with 16-bit samples and hands `inner` the same
// rows with 8-bit samples (rounded); other rows pass unchanged.
std::unique_ptr<ImageWriter> ReducingTo8Bit(std::unique_ptr<ImageWriter> inner);

} // namespace pmtool
