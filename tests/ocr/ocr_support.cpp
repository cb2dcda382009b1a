/*
 * Reads the words and their boxes back out of a PDF and scores recognised words against printed
 * ones. PdfWords has pdftotext write its tagged output and scans it from tag to tag, with two
 * local helpers picking out attributes and undoing the escapes. WordAccuracy passes both word
 * lists through NormalisedWords first, so case, punctuation and words with fewer than two letters
 * do not count as errors.
 */
#include "ocr_support.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace ocrtest {

namespace {

std::string Attribute(const std::string& tag, const char* name) {
    const std::string key = std::string(name) + "=\"";
    const std::size_t at = tag.find(key);
    if (at == std::string::npos)
        return "";
    const std::size_t end = tag.find('"', at + key.size());
    return tag.substr(at + key.size(), end - at - key.size());
}

// The ampersand entity comes last, so an escaped ampersand followed by "lt;" stays literal text
// instead of turning into a second entity.
std::string Unescaped(std::string s) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
            s.replace(at, std::string(from).size(), to);
    }
    return s;
}

} // namespace

std::vector<std::vector<PdfWord>> PdfWords(const std::string& path, std::string* error) {
    std::vector<std::vector<PdfWord>> pages;
    std::string out;
    if (!Command("pdftotext -bbox " + Quoted(path) + " - 2>&1", &out)) {
        *error = "pdftotext: " + out;
        return pages;
    }
    std::size_t at = 0;
    while ((at = out.find('<', at)) != std::string::npos) {
        const std::size_t close = out.find('>', at);
        if (close == std::string::npos)
            break;
        const std::string tag = out.substr(at, close - at + 1);
        if (tag.rfind("<page", 0) == 0) {
            // A page gets its entry even when it has no words, so an index is the page number less
            // one.
            pages.emplace_back();
        } else if (tag.rfind("<word", 0) == 0 && !pages.empty()) {
            const std::size_t end = out.find("</word>", close);
            pages.back().push_back({Unescaped(out.substr(close + 1, end - close - 1)),
                                    std::atof(Attribute(tag, "xMin").c_str()),
                                    std::atof(Attribute(tag, "yMin").c_str()),
                                    std::atof(Attribute(tag, "xMax").c_str()),
                                    std::atof(Attribute(tag, "yMax").c_str())});
        }
        at = close + 1;
    }
    return pages;
}

std::vector<std::string> NormalisedWords(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const std::string& word : words) {
        std::string w;
        for (unsigned char c : word) {
            if (std::isalnum(c))
                w += char(std::tolower(c));
        }
        // Two letters are the least a word needs, which drops lone letters, plain numbers and
        // stray marks: "10pt" stays, "2024" and "a" go.
        if (std::count_if(w.begin(), w.end(), [](unsigned char c) { return std::isalpha(c); }) >= 2)
            out.push_back(w);
    }
    return out;
}

// Gives 1 less the edits per expected word: one word wrong and one extra against three expected is
// 1 - 2 / 3, about 0.33. Many extra words can take it below 0.
double WordAccuracy(const std::vector<std::string>& expected, const std::vector<std::string>& got) {
    const std::vector<std::string> a = NormalisedWords(expected), b = NormalisedWords(got);
    if (a.empty())
        return b.empty() ? 1.0 : 0.0;
    // Levenshtein over words, one row at a time.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, because the next column needs it as its diagonal.
            const std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return 1.0 - double(row[b.size()]) / double(a.size());
}

} // namespace ocrtest
