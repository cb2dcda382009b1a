// eSCL documents, written as text and read with pugixml.
#include "escl.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>

#include "pmscan/pmscan.h"

namespace pmserver {

namespace {

// Turns scanner capabilities, job status and image sizes into eSCL XML text, and a client's
// ScanSettings text into a checked ScanRequest. The writing side appends to one string through
// Element and builds no tree; the reading side loads a pugixml tree and looks children up by local
// name. ParseScanSettings fills a local request, first from the scanner's offer and then from the
// elements present, and hands it over only when its checks have passed. kModes ties both sides
// together: the modes advertised are the modes accepted. No state is kept between calls.
constexpr const char* kNamespaces = " xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\""
                                    " xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\"";

// Read by InputCaps to advertise modes and by ColorModeFromName to recognise them, so a mode left
// out here is neither offered nor accepted, even if ColorModeName knows it.
constexpr ColorMode kModes[] = {ColorMode::BlackAndWhite1, ColorMode::Grayscale8,
                                ColorMode::Grayscale16, ColorMode::RGB24, ColorMode::RGB48};

// The value is appended as it stands, so free text has to pass through XmlEscape first, as
// CapabilitiesXml does with the scanner's name.
void Element(std::string* out, const char* name, const std::string& value) {
    *out += '<';
    *out += name;
    *out += '>';
    *out += value;
    *out += "</";
    *out += name;
    *out += '>';
}

// Integer arguments, a literal 0 included, pick this overload, because an integral conversion
// ranks above the conversion to std::string.
void Element(std::string* out, const char* name, int64_t value) {
    Element(out, name, std::to_string(value));
}

// CapabilitiesXml uses the result twice, for the platen and for the feeder, so both inputs
// advertise the same area, modes, formats and resolutions.
std::string InputCaps(const ScannerCaps& caps) {
    std::string x;
    Element(&x, "scan:MinWidth", kMinExtent);
    Element(&x, "scan:MaxWidth", caps.maxWidth);
    Element(&x, "scan:MinHeight", kMinExtent);
    Element(&x, "scan:MaxHeight", caps.maxHeight);
    Element(&x, "scan:MaxScanRegions", 1);
    x += "<scan:SettingProfiles><scan:SettingProfile><scan:ColorModes>";
    for (ColorMode mode : kModes)
        Element(&x, "scan:ColorMode", ColorModeName(mode));
    x += "</scan:ColorModes><scan:DocumentFormats>";
    // Each format goes out under the older and the newer element name; ParseScanSettings accepts a
    // choice made with either.
    for (DocFormat format : caps.formats) {
        Element(&x, "pwg:DocumentFormat", MimeType(format));
        Element(&x, "scan:DocumentFormatExt", MimeType(format));
    }
    x += "</scan:DocumentFormats><scan:SupportedResolutions><scan:DiscreteResolutions>";
    // X and Y come in equal pairs because ParseScanSettings refuses a request in which they
    // differ.
    for (int r : caps.resolutions) {
        x += "<scan:DiscreteResolution>";
        Element(&x, "scan:XResolution", r);
        Element(&x, "scan:YResolution", r);
        x += "</scan:DiscreteResolution>";
    }
    x += "</scan:DiscreteResolutions></scan:SupportedResolutions>"
         "<scan:ColorSpaces><scan:ColorSpace>RGB</scan:ColorSpace></scan:ColorSpaces>"
         "</scan:SettingProfile></scan:SettingProfiles><scan:SupportedIntents>";
    for (const char* intent : {"Document", "TextAndGraphic", "Photo", "Preview"})
        Element(&x, "scan:Intent", intent);
    x += "</scan:SupportedIntents>";
    // The optical resolution reported is the largest one offered: 75, 150 and 300 give 300. An
    // empty list gives 0.
    int best = 0;
    for (int r : caps.resolutions)
        best = r > best ? r : best;
    Element(&x, "scan:MaxOpticalXResolution", best);
    Element(&x, "scan:MaxOpticalYResolution", best);
    for (const char* margin : {"scan:RiskyLeftMargin", "scan:RiskyRightMargin",
                               "scan:RiskyTopMargin", "scan:RiskyBottomMargin"})
        Element(&x, margin, 0);
    return x;
}

// The element's name without its namespace prefix: clients differ in which
// prefix (pwg: or scan:) they put on the same setting.
std::string_view LocalName(const pugi::xml_node& node) {
    // The view points into the node's own name, so it is valid only while the document lives.
    // "pwg:Width" gives "Width", and a name without a colon comes back whole.
    std::string_view name = node.name();
    std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Looks at direct children only and returns the first match, so later duplicates of a setting are
// ignored. A missing element gives an empty node, which tests false in an if.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view local) {
    for (pugi::xml_node child : parent.children())
        if (child.type() == pugi::node_element && LocalName(child) == local)
            return child;
    return {};
}

// Strips XML white space at both ends without copying, so pretty-printed values such as a number
// on its own line still match. Text that is all white space becomes empty.
std::string_view Trimmed(const char* text) {
    std::string_view v = text;
    while (!v.empty() &&
           (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r'))
        v.remove_prefix(1);
    while (!v.empty() &&
           (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r'))
        v.remove_suffix(1);
    return v;
}

// Returns false in every case, so a caller can record the error and leave in one statement.
bool Fail(SettingsError* error, int status, std::string message) {
    error->status = status;
    error->message = std::move(message);
    return false;
}

// A whole non-negative decimal number below 10^9; anything else is malformed.
bool ParseCount(const pugi::xml_node& node, const char* what, int64_t* value,
                SettingsError* error) {
    std::string_view text = Trimmed(node.child_value());
    // Tested before the digits so that a negative number gets its own message.
    if (!text.empty() && text.front() == '-')
        return Fail(error, 400, std::string(what) + " is negative");
    // Nine digits at most keep the value at or below 999999999, which fits the int32_t fields it
    // is later cast to. The length counts leading zeros, so a ten-character "0000000300" is
    // refused.
    if (text.empty() || text.size() > 9)
        return Fail(error, 400, std::string(what) + " is not a number in range");
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return Fail(error, 400, std::string(what) + " is not a whole number");
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

// Iterative: a deep document cannot exhaust the stack here or anywhere.
int Depth(const pugi::xml_node& root) {
    int depth = 0, deepest = 0;
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.first_child()) {
            node = node.first_child();
            // The level is counted on the way down, so the maximum is already right when the climb
            // begins.
            deepest = ++depth > deepest ? depth : deepest;
            continue;
        }
        // Climbs until an ancestor has a next sibling. Reaching the root means that the whole tree
        // has been visited; without that test the walk would go on to the root's own siblings.
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
            if (node == root)
                return deepest;
        }
        if (node)
            node = node.next_sibling();
    }
    return deepest;
}

} // namespace

const char* ColorModeName(ColorMode mode) {
    switch (mode) {
    case ColorMode::BlackAndWhite1:
        return "BlackAndWhite1";
    case ColorMode::Grayscale8:
        return "Grayscale8";
    case ColorMode::Grayscale16:
        return "Grayscale16";
    case ColorMode::RGB24:
        return "RGB24";
    case ColorMode::RGB48:
        return "RGB48";
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // when a new mode has no case.
    return "RGB24";
}

// Compares with the names ColorModeName writes, so the spelling is kept in one place. The match is
// exact and case-sensitive, and *mode is untouched when it fails.
bool ColorModeFromName(std::string_view name, ColorMode* mode) {
    for (ColorMode m : kModes) {
        if (name == ColorModeName(m)) {
            *mode = m;
            return true;
        }
    }
    return false;
}

// Translates the eSCL mode into the PM_PIXEL_ constant for the scan; the line after the switch
// covers values outside the enum.
int32_t PixelTypeFor(ColorMode mode) {
    switch (mode) {
    case ColorMode::BlackAndWhite1:
        return PM_PIXEL_MONO2;
    case ColorMode::Grayscale8:
        return PM_PIXEL_MONO256;
    case ColorMode::Grayscale16:
        return PM_PIXEL_MONO4096;
    case ColorMode::RGB24:
        return PM_PIXEL_TRUECOLOR;
    case ColorMode::RGB48:
        return PM_PIXEL_SUPERCOLOR;
    }
    return PM_PIXEL_TRUECOLOR;
}

std::string XmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // Control characters below 0x20 other than tab and newline are dropped, carriage
            // return included, as most of them may not appear in XML 1.0. The cast matters where
            // char is signed: UTF-8 bytes from 0x80 up would otherwise be negative and be lost.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n')
                out += c;
        }
    }
    return out;
}

std::string CapabilitiesXml(const ScannerCaps& caps) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scan:ScannerCapabilities";
    x += kNamespaces;
    x += '>';
    Element(&x, "pwg:Version", "2.63");
    Element(&x, "pwg:MakeAndModel", XmlEscape(caps.name));
    // The serial number is the first eight characters of the UUID, so it is as stable as the UUID;
    // a shorter UUID is used whole.
    Element(&x, "pwg:SerialNumber", XmlEscape(caps.uuid.substr(0, 8)));
    Element(&x, "scan:UUID", XmlEscape(caps.uuid));
    Element(&x, "scan:AdminURI", XmlEscape(caps.adminUri));
    Element(&x, "scan:IconURI", XmlEscape(caps.iconUri));
    x += "<scan:Platen><scan:PlatenInputCaps>" + InputCaps(caps) +
         "</scan:PlatenInputCaps></scan:Platen>";
    // Without a feeder the whole Adf element is left out, which matches ParseScanSettings refusing
    // Feeder with 409.
    if (caps.feeder) {
        x += "<scan:Adf><scan:AdfSimplexInputCaps>" + InputCaps(caps) +
             "</scan:AdfSimplexInputCaps><scan:FeederCapacity>50</scan:FeederCapacity>"
             "<scan:AdfOptions><scan:AdfOption>DetectPaperLoaded</scan:AdfOption>"
             "</scan:AdfOptions></scan:Adf>";
    }
    x += "</scan:ScannerCapabilities>\n";
    return x;
}

// Status 413 means too large, 400 malformed and 409 well-formed but not offered. On false, *out
// keeps its old contents and *error is filled in.
bool ParseScanSettings(std::string_view body, const ScannerCaps& caps, ScanRequest* out,
                       SettingsError* error) {
    // Checked first so that the text searches and the parser run on at most 16384 bytes.
    if (body.size() > kMaxSettingsBytes)
        return Fail(error, 413, "the scan settings are too large");
    // No document type declaration, so no entity can be declared or expanded.
    if (body.find("<!DOCTYPE") != std::string_view::npos ||
        body.find("<!ENTITY") != std::string_view::npos)
        return Fail(error, 400, "document type declarations are not accepted");
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(
        body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
    if (!parsed)
        return Fail(error, 400, std::string("malformed XML: ") + parsed.description());
    pugi::xml_node root = doc.document_element();
    if (!root || LocalName(root) != "ScanSettings")
        return Fail(error, 400, "the document is not ScanSettings");
    // Measured from the document node, so ScanSettings itself is level 0, and levels up to 16
    // pass.
    if (Depth(doc) > kMaxXmlDepth)
        return Fail(error, 400, "the document nests too deeply");

    ScanRequest r;
    // A request without a region means the scanner's full area.
    r.width = caps.maxWidth;
    r.height = caps.maxHeight;
    if (pugi::xml_node intent = Child(root, "Intent"))
        r.intent = std::string(Trimmed(intent.child_value()));

    if (pugi::xml_node source = Child(root, "InputSource")) {
        std::string_view s = Trimmed(source.child_value());
        if (s == "Platen")
            r.source = Source::Platen;
        else if (s == "Feeder" || s == "Adf")
            r.source = Source::Feeder;
        else
            return Fail(error, 409, "input source \"" + std::string(s) + "\" is not offered");
        if (r.source == Source::Feeder && !caps.feeder)
            return Fail(error, 409, "this scanner has no feeder");
    }
    // Only "true" and "1" are refused; any other value is read as single-sided.
    if (pugi::xml_node duplex = Child(root, "Duplex")) {
        std::string_view d = Trimmed(duplex.child_value());
        if (d == "true" || d == "1")
            return Fail(error, 409, "duplex scanning is not offered");
    }

    if (pugi::xml_node mode = Child(root, "ColorMode")) {
        std::string_view m = Trimmed(mode.child_value());
        if (!ColorModeFromName(m, &r.mode))
            return Fail(error, 409, "colour mode \"" + std::string(m) + "\" is not offered");
    }

    // DocumentFormatExt is the newer element; when both come, it counts.
    pugi::xml_node format = Child(root, "DocumentFormatExt");
    // The older element is read only when the newer one is absent. A newer one naming a format not
    // offered is an error, not a reason to fall back.
    if (!format)
        format = Child(root, "DocumentFormat");
    if (format) {
        std::string mime(Trimmed(format.child_value()));
        if (!FormatFromMime(mime, &r.format) ||
            std::find(caps.formats.begin(), caps.formats.end(), r.format) == caps.formats.end())
            return Fail(error, 409, "document format \"" + mime + "\" is not offered");
    } else {
        // The order of caps.formats decides the default, which is JPEG with the list ScannerCaps
        // starts with. The list must not be empty.
        r.format = caps.formats.front();
    }

    int64_t xres = 0, yres = 0;
    pugi::xml_node xNode = Child(root, "XResolution"), yNode = Child(root, "YResolution");
    if (xNode && !ParseCount(xNode, "XResolution", &xres, error))
        return false;
    if (yNode && !ParseCount(yNode, "YResolution", &yres, error))
        return false;
    if (xNode || yNode) {
        // One resolution given alone stands for both axes; two must agree, so 300 by 600 is
        // refused even if both are offered.
        if (xNode && yNode && xres != yres)
            return Fail(error, 409, "X and Y resolutions must be the same");
        int64_t want = xNode ? xres : yres;
        bool offered = false;
        for (int res : caps.resolutions)
            offered = offered || res == want;
        if (!offered)
            return Fail(error, 409, "resolution " + std::to_string(want) + " is not offered");
        r.resolution = int(want);
    } else {
        // The offer nearest 300 dpi (the lowest for a preview).
        const int target = r.intent == "Preview" ? 0 : 300;
        int best = caps.resolutions.empty() ? 300 : caps.resolutions.front();
        // The strict comparison keeps the earlier entry on a tie. With 75, 150 and 600 the
        // distances to 300 are 225, 150 and 300, so 150 wins; a preview aims at 0 and takes 75.
        for (int res : caps.resolutions)
            if (std::abs(res - target) < std::abs(best - target))
                best = res;
        r.resolution = best;
    }

    if (pugi::xml_node regions = Child(root, "ScanRegions")) {
        int count = 0;
        for (pugi::xml_node region : regions.children()) {
            if (region.type() != pugi::node_element || LocalName(region) != "ScanRegion")
                continue;
            // Only ScanRegion elements are counted, so white space and unknown elements between
            // them do no harm.
            if (++count > 1)
                return Fail(error, 409, "one scan region at a time");
            if (pugi::xml_node units = Child(region, "ContentRegionUnits")) {
                std::string_view u = Trimmed(units.child_value());
                if (u != "escl:ThreeHundredthsOfInches" && u != "ThreeHundredthsOfInches")
                    return Fail(error, 409,
                                "region units \"" + std::string(u) + "\" are not offered");
            }
            struct Field {
                const char* name;
                int32_t* value;
            } fields[] = {{"Width", &r.width},
                          {"Height", &r.height},
                          {"XOffset", &r.left},
                          {"YOffset", &r.top}};
            // A field left out keeps its default. XOffset 100 without a Width on a scanner 2550
            // wide therefore asks for 2650, which the area check below refuses.
            for (const Field& f : fields) {
                pugi::xml_node node = Child(region, f.name);
                if (!node)
                    continue;
                int64_t v;
                if (!ParseCount(node, f.name, &v, error))
                    return false;
                *f.value = int32_t(v);
            }
        }
    }
    // Runs with or without a region element, and after the fields are read, so the order of the
    // fields in the document does not matter.
    if (r.width < kMinExtent || r.height < kMinExtent)
        return Fail(error, 409, "the region is smaller than the scanner's smallest area");
    // Added in 64 bits so that a large offset and width cannot wrap round and appear to fit.
    if (int64_t(r.left) + r.width > caps.maxWidth || int64_t(r.top) + r.height > caps.maxHeight)
        return Fail(error, 409, "the region does not fit the scanner's area");

    // Comes after the source and the format are settled, because it depends on both.
    if (pugi::xml_node all = Child(root, "AllPages")) {
        std::string_view a = Trimmed(all.child_value());
        r.allPages = a == "true" || a == "1";
        if (r.allPages && (r.source != Source::Feeder || r.format != DocFormat::Pdf))
            return Fail(error, 409, "every page into one document needs the feeder and PDF");
    }
    *out = r;
    return true;
}

const char* JobStateName(JobState state) {
    switch (state) {
    case JobState::Pending:
        return "Pending";
    case JobState::Processing:
        return "Processing";
    case JobState::Completed:
        return "Completed";
    case JobState::Canceled:
        return "Canceled";
    case JobState::Aborted:
        return "Aborted";
    }
    // A value outside the enum is reported as a job that ended, so a client does not wait for it.
    return "Aborted";
}

std::string StatusXml(ScannerState state, AdfState adf, const std::vector<JobView>& jobs) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scan:ScannerStatus";
    x += kNamespaces;
    x += '>';
    Element(&x, "pwg:Version", "2.63");
    Element(&x, "pwg:State",
            state == ScannerState::Idle         ? "Idle"
            : state == ScannerState::Processing ? "Processing"
                                                : "Stopped");
    switch (adf) {
    // A scanner without a feeder gets no AdfState element, rather than one that says empty.
    case AdfState::None:
        break;
    case AdfState::Loaded:
        Element(&x, "scan:AdfState", "ScannerAdfLoaded");
        break;
    case AdfState::Empty:
        Element(&x, "scan:AdfState", "ScannerAdfEmpty");
        break;
    case AdfState::Jam:
        Element(&x, "scan:AdfState", "ScannerAdfJam");
        break;
    case AdfState::Processing:
        Element(&x, "scan:AdfState", "ScannerAdfProcessing");
        break;
    }
    x += "<scan:Jobs>";
    for (const JobView& job : jobs) {
        x += "<scan:JobInfo>";
        Element(&x, "pwg:JobUri", job.uri);
        Element(&x, "pwg:JobUuid", job.uuid);
        Element(&x, "scan:Age", job.ageSeconds);
        Element(&x, "pwg:ImagesCompleted", job.imagesCompleted);
        Element(&x, "pwg:ImagesToTransfer", job.imagesToTransfer);
        Element(&x, "pwg:JobState", JobStateName(job.state));
        // The wrapper is written only around a real reason, so a client never sees an empty list.
        if (!job.reason.empty()) {
            x += "<pwg:JobStateReasons>";
            Element(&x, "pwg:JobStateReason", job.reason);
            x += "</pwg:JobStateReasons>";
        }
        x += "</scan:JobInfo>";
    }
    x += "</scan:Jobs></scan:ScannerStatus>\n";
    return x;
}

// The caller supplies the measured size and line length; the job gives only its URI and UUID here.
std::string ImageInfoXml(const JobView& job, uint32_t width, uint32_t height,
                         uint32_t bytesPerLine) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scan:ScanImageInfo";
    x += kNamespaces;
    x += '>';
    Element(&x, "pwg:JobUri", job.uri);
    Element(&x, "pwg:JobUuid", job.uuid);
    Element(&x, "scan:ActualWidth", width);
    Element(&x, "scan:ActualHeight", height);
    Element(&x, "scan:ActualBytesPerLine", bytesPerLine);
    x += "</scan:ScanImageInfo>\n";
    return x;
}

} // namespace pmserver
