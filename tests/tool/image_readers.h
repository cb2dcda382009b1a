// Reads image files back with the same libraries the tool writes them with
// (libpng, libtiff; PNM by hand) into plain sample values, so tests compare
// numbers instead of encodings.
#pragma once

#include <cstdint>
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

// Reads the one image of a file of any of the three formats, by extension.
bool ReadImage(const std::string& path, Decoded* image, std::string* error);

} // namespace tooltest
