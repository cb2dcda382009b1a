// The eSCL documents: what the scanner offers (ScannerCapabilities), what a
// client asks for (ScanSettings, parsed with limits), and the status and
// image-info replies. Pure functions of their inputs, so the settings parser
// is fuzzed on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "encoder.h"

namespace pmserver {

enum class ColorMode { BlackAndWhite1, Grayscale8, Grayscale16, RGB24, RGB48 };
enum class Source { Platen, Feeder };

const char* ColorModeName(ColorMode mode);
bool ColorModeFromName(std::string_view name, ColorMode* mode);
int32_t PixelTypeFor(ColorMode mode);

// What one scanner offers, from its identification.
struct ScannerCaps {
    std::string name;     // "pmscan flatbed"
    std::string uuid;     // stable per configured scanner
    std::string adminUri; // the web page
    std::string iconUri;
    std::vector<int> resolutions;
    int32_t maxWidth = 0, maxHeight = 0; // 1/300 in
    bool feeder = false;
    bool film = false; // the film unit: the platen is a film strip
    std::vector<DocFormat> formats = {DocFormat::Jpeg, DocFormat::Pdf, DocFormat::Png};
};

inline constexpr int32_t kMinExtent = 16; // 1/300 in, the smallest area edge

std::string CapabilitiesXml(const ScannerCaps& caps);

// A client's request, checked against the scanner's offer.
struct ScanRequest {
    int resolution = 300;
    ColorMode mode = ColorMode::RGB24;
    Source source = Source::Platen;
    DocFormat format = DocFormat::Jpeg;
    int32_t left = 0, top = 0, width = 0, height = 0; // 1/300 in
    std::string intent;
    bool allPages = false; // the web page's "every feeder page into one PDF"
};

struct SettingsError {
    int status = 0; // 400: malformed, 409: well-formed but not offered
    std::string message;
};

inline constexpr std::size_t kMaxSettingsBytes = 16 * 1024;
inline constexpr int kMaxXmlDepth = 16;

// Parses a ScanSettings document. No DTD (and so no entity) is accepted,
// nesting is bounded, and every number is checked against `caps`.
bool ParseScanSettings(std::string_view body, const ScannerCaps& caps, ScanRequest* out,
                       SettingsError* error);

enum class JobState { Pending, Processing, Completed, Canceled, Aborted };
const char* JobStateName(JobState state);

struct JobView {
    std::string uri, uuid;
    JobState state;
    std::string reason; // a JobStateReason, empty for none
    int64_t ageSeconds;
    int imagesCompleted;
    int imagesToTransfer;
};

enum class ScannerState { Idle, Processing, Stopped };
enum class AdfState { None, Loaded, Empty, Jam, Processing };

std::string StatusXml(ScannerState state, AdfState adf, const std::vector<JobView>& jobs);
std::string ImageInfoXml(const JobView& job, uint32_t width, uint32_t height,
                         uint32_t bytesPerLine);
std::string XmlEscape(std::string_view text);

} // namespace pmserver
