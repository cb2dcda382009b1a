// What the searchable-PDF tests share: running poppler's and qpdf's tools,
// the words of a PDF with their boxes, and word accuracy.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ocrtest {

// Runs a shell command; its standard output (and error, when the command
// says 2>&1) and whether it exited 0.
inline bool Command(const std::string& command, std::string* out) {
    out->clear();
    std::FILE* p = popen(command.c_str(), "r");
    if (!p)
        return false;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out->append(buffer, n);
    return pclose(p) == 0;
}

inline std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

struct PdfWord {
    std::string text;
    double xMin, yMin, xMax, yMax; // points, origin top left as pdftotext gives them
};

// Each page's words from pdftotext -bbox, in the order it reads them.
std::vector<std::vector<PdfWord>> PdfWords(const std::string& path, std::string* error);

// Case-folded words of two letters or more, punctuation stripped.
std::vector<std::string> NormalisedWords(const std::vector<std::string>& words);
// 1 - (word-level edit distance to `expected`) / |expected|, on normalised words.
double WordAccuracy(const std::vector<std::string>& expected, const std::vector<std::string>& got);

} // namespace ocrtest
