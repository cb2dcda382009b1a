// Reads image files back with the same libraries the tool writes them with
// (libpng, libtiff; PNM by hand) into plain sample values, so tests compare
// numbers instead of encodings.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tooltest {

struct Rgb {
    uint32_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

struct Decoded {
    uint32_t width = 0, height = 0;
    int bitDepth = 0;          // bits per sample as stored
    int channels = 0;          // 1 grey or index, 3 RGB
    bool indexed = false;      // samples are palette indices
    double dpiX = 0, dpiY = 0; // 0 when the file stores none
    // width * height * channels values; grey: higher is lighter (PBM's
    // 1 = black is turned around here).
    std::vector<uint32_t> samples;
    std::vector<Rgb> palette; // 8-bit entries
    int compression = 0;      // TIFF: the compression tag

    uint32_t At(uint32_t x, uint32_t y, int channel = 0) const {
        return samples[(std::size_t(y) * width + x) * std::size_t(channels) + std::size_t(channel)];
    }
    // The pixel's colour: a palette entry, RGB as stored, or grey thrice.
    Rgb Colour(uint32_t x, uint32_t y) const;
};

bool ReadPng(const std::string& path, Decoded* image, std::string* error);
// Every page (directory) of a TIFF.
bool ReadTiff(const std::string& path, std::vector<Decoded>* pages, std::string* error);
// Every image of a PNM stream (a file may hold several one after another).
bool ReadPnm(const std::string& path, std::vector<Decoded>* images, std::string* error);

// A JPEG file through libjpeg: 8-bit grey or RGB, the JFIF density as dpi.
bool ReadJpeg(const std::string& path, Decoded* image, std::string* error);

// What poppler's pdfinfo and pdfimages say of a PDF, and its images decoded
// by pdfimages -png (one per page here).
struct PdfImageFacts {
    std::string encoding; // pdfimages' enc column: jpeg, ccitt, image (Flate or none)
    int bitsPerComponent = 0;
    std::string colour; // gray, rgb, index
    double ppiX = 0, ppiY = 0;
};
struct PdfFacts {
    int pages = 0;
    std::vector<std::pair<double, double>> pageSizes; // points
    std::string creator, producer, version;
    std::string metadata; // the XMP packet (pdfinfo -meta)
    std::vector<PdfImageFacts> images;
    std::vector<Decoded> decoded;
};
bool ReadPdf(const std::string& path, PdfFacts* facts, std::string* error);

// The image of each page of a PDF as qpdf reads it: the image dictionary and
// its samples with every filter and predictor undone, byte for byte.
struct PdfImageStream {
    std::string dictionary;
    std::string samples;
};
bool ReadPdfImageStreams(const std::string& path, std::vector<PdfImageStream>* images,
                         std::string* error);

// Reads the one image of a file of any of the formats above, by extension.
bool ReadImage(const std::string& path, Decoded* image, std::string* error);

// A scratch directory, emptied and removed when the test ends.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/pmscan-tool-test-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    unlink((path_ + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

} // namespace tooltest
