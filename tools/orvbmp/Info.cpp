// orvbmp info [--page N] [--json] FILE...

#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kernel/Codes.h"
#include "layouts/Layouts.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Options.h"
#include "tools/orvbmp/Streams.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

namespace {

constexpr const char* kCommand = "info";

// The word null is unquoted for JSON. The tables use this too, so a resolution known on one axis
// only prints null for the other.
std::string jsonOptional(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : "null"; }

// Any value other than 1 is reported as bottom-up.
const char* rowOrderName(int32_t order) { return order == 1 ? "top-down" : "bottom-up"; }

// An empty list gives "[]". The overload for Described relies on the closing bracket being the
// last character.
std::string jsonProblems(const std::vector<orv::ImageProblem>& problems) {
    std::string out = "[";
    for (size_t i = 0; i < problems.size(); ++i) out += (i > 0 ? "," : "") + jsonString(problemText(problems[i]));
    return out + "]";
}

// The note behind a value that has the problem, or (byte size) that follows from a
// width with one; else nothing.
std::string mark(const std::vector<orv::ImageProblem>& problems, orv::ImageProblem::Kind kind) {
    // The first match is returned, so with several problems the byte size carries the note of the
    // first one only.
    for (const orv::ImageProblem& p : problems)
        if (p.kind == kind || kind == orv::ImageProblem::Kind::ByteSize) return undecodableNote(p);
    return "";
}

// What a description adds to fltInfo's: read from the file's bytes by the API.
// A PNG file, which the filter does not read, is described by the kernel's codec.
struct Described {
    // info.result alone decides described(), so code that finds a failure later, such as a page
    // out of range, must set it here.
    orv::FileInfo info;
    // Left at its defaults for a PNG file and for a file that could not be described.
    orv::Layout layout;
    std::optional<orv::Shortfall> shortfall;  // pixel data shorter than the header promises
    // Set only once a PNG file has been described in full. The printers test it before they read
    // the layout, which has nothing to say about such a file.
    std::optional<orv::PngInfo> png;
    std::string message;  // why it failed, when it did
    // A file cut short is still described in full, but it is not ok(), which makes the command
    // exit with failure.
    bool described() const { return info.result == RC_SUCCESS; }
    bool ok() const { return described() && !shortfall; }
};

// The --format name that writes this kind of file. The filter calls every header
// it does not know by size an OS/2 2.x one, so the Windows V4 and V5 headers (and
// the 52- and 56-byte ones) are told apart here by their size.
const char* kindOf(const Described& d) {
    // A PNG file is settled first. A format not listed below gives nullptr, which the JSON shows
    // as null and the table as "?".
    if (d.png) return "png";
    switch (d.info.format) {
        case FMT_ICON: return "ico";
        case FMT_CURSOR: return "cur";
        case FMT_ICON_LARGE: return "ico-large";
        case FMT_BMP_WIN: return "bmp";
        case FMT_BMP_WIN_RLE: return "bmp-rle";
        case FMT_BMP_OS2V1: return "os2v1";
        case FMT_BMP_OS2V2: {
            if (!HeaderCarriesMasks(d.layout.headerSize.value_or(0))) return "os2v2";
            // The filter's format does not tell whether such a file is run-length encoded, so the
            // compression field decides: RLE8 or RLE4 gives bmp-rle, and everything else, a
            // missing field included, gives bmp.
            const uint32_t compression = d.layout.compression.value_or(COMPRESSION_NONE);
            return compression == COMPRESSION_RLE8 || compression == COMPRESSION_RLE4 ? "bmp-rle" : "bmp";
        }
        default: return nullptr;
    }
}

// The header by the name a person knows it by, and its size: "Windows V4 header, 108 bytes".
std::string headerText(const Described& d, uint32_t size) {
    // The name stays null for a size that is not listed under any format but OS/2 2.x, and then
    // the size stands alone, as in "50 bytes".
    const char* name = nullptr;
    switch (size) {
        case CORE_HEADER_SIZE: name = "OS/2 1.x header"; break;
        case INFO_HEADER_SIZE: name = "Windows info header"; break;
        case V2_HEADER_SIZE: name = "Windows V2 header"; break;
        case V3_HEADER_SIZE: name = "Windows V3 header"; break;
        case V4_HEADER_SIZE: name = "Windows V4 header"; break;
        case V5_HEADER_SIZE: name = "Windows V5 header"; break;
        default:
            // This comes after the known sizes because the filter reports the same format for
            // Windows V4 and V5 headers.
            if (d.info.format == FMT_BMP_OS2V2) name = "OS/2 2.x header";
            break;
    }
    const std::string bytes = std::to_string(size) + " bytes";
    return name != nullptr ? std::string(name) + ", " + bytes : bytes;
}

// none, rle8, rle4, bitfields or png; nullptr for a compression field of another value.
const char* compressionKindOf(const Described& d) {
    // This concerns the data of the page described, such as a PNG page in an icon, whereas d.png
    // is set for a file that is PNG as a whole. It is tested before the compression field is
    // looked at.
    if (d.layout.png) return "png";
    if (!d.layout.compression) return nullptr;
    // The format is tested first because kindOf can return nullptr, which must not be compared
    // with a std::string; for this format it always returns a name. The std::string makes the
    // comparison one of text, not of pointers.
    const bool os2 = d.info.format == FMT_BMP_OS2V2 && kindOf(d) == std::string("os2v2");
    switch (*d.layout.compression) {
        case COMPRESSION_NONE: return "none";
        case COMPRESSION_RLE8: return "rle8";
        case COMPRESSION_RLE4: return "rle4";
        case COMPRESSION_BITFIELDS: return os2 ? nullptr : "bitfields";  // Huffman coding in an OS/2 2.x header
        case COMPRESSION_ALPHA_BITFIELDS: return "bitfields";
        default: return nullptr;
    }
}

// A missing name becomes a bare null, and a present one a quoted string.
std::string jsonText(const char* s) { return s ? jsonString(s) : "null"; }

// The PNG colour types by name, indexed by their number (1 and 5 are none).
const char* const kColourTypes[] = {"grey", nullptr, "RGB", "palette", "grey and alpha", nullptr, "RGBA"};
// The bound is tested before the table is read, so a type of 7 or more gives nullptr just as the
// gaps at 1 and 5 do.
const char* colourTypeName(uint8_t type) { return type < std::size(kColourTypes) ? kColourTypes[type] : nullptr; }
// A palette pixel is one sample, its index, so it counts as 1 like grey.
int32_t samplesOf(uint8_t type) { return type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1; }
// RGBA at 8 bits a sample gives 8 * 4 = 32, and a palette picture at 4 bits gives 4 * 1 = 4.
int32_t pngBitsPerPixel(const orv::PngInfo& png) { return png.bitDepth * samplesOf(png.colourType); }

// Continues the object that printJson has opened, hence the leading comma and the closing brace.
// The problems and ok are fixed because a PNG file reaches this only when described, and
// describePng reports no shortfall.
std::string pngJson(const orv::PngInfo& png) {
    return ",\"format\":" + std::to_string(FMT_PNG) + ",\"format_name\":" + jsonString(orv::formatName(FMT_PNG)) +
           ",\"width\":" + std::to_string(png.width) + ",\"height\":" + std::to_string(png.height) +
           ",\"bits_per_pixel\":" + std::to_string(pngBitsPerPixel(png)) + ",\"bit_depth\":" +
           std::to_string(png.bitDepth) + ",\"colour_type\":" + std::to_string(png.colourType) +
           ",\"colour_type_name\":" + jsonText(colourTypeName(png.colourType)) +
           ",\"transparency\":" + (png.transparency ? "true" : "false") + ",\"dpi_x\":" + jsonOptional(png.dpiX) +
           ",\"dpi_y\":" + jsonOptional(png.dpiY) + ",\"problems\":[],\"ok\":true,\"kind\":\"png\",\"file_size\":" +
           std::to_string(png.fileSize) + "}";
}

// Adds a shortfall to the list as an object with its byte counts, while the other entries are
// strings.
std::string jsonProblems(const Described& d) {
    std::string out = jsonProblems(orv::imageProblems(d.info));
    if (!d.shortfall) return out;
    // Reopens the list by dropping its "]". If only "[" is left, no comma is needed: 100 of 400
    // bytes give [{"kind":"truncated","have":100,"need":400}].
    out.pop_back();
    return out + (out.size() > 1 ? "," : "") + "{\"kind\":\"truncated\",\"have\":" + std::to_string(d.shortfall->have) +
           ",\"need\":" + std::to_string(d.shortfall->need) + "}]";
}

// Prints one object on one line for each file, in one of three shapes: failed, PNG or anything
// else. All three begin with file, result and result_name and hold an ok value, so a script can
// test ok before it looks for other keys.
void printJson(const std::string& file, const Described& d) {
    const orv::FileInfo& info = d.info;
    std::string line = "{\"file\":" + jsonString(file) + ",\"result\":" + std::to_string(info.result) +
                       ",\"result_name\":" + jsonString(orv::resultName(info.result));
    if (!d.described()) {
        line += ",\"message\":" + jsonString(d.message) + ",\"ok\":false}";
    } else if (d.png) {
        line += pngJson(*d.png);
    } else {
        // "compression" is the filter's own text, which can be empty; "compression_kind" further
        // on is worked out from the layout.
        line += ",\"format\":" + std::to_string(info.format) + ",\"format_name\":" + jsonString(orv::formatName(info.format)) +
                ",\"width\":" + std::to_string(info.width) + ",\"height\":" + std::to_string(info.height) +
                ",\"bits_per_pixel\":" + std::to_string(info.bitsPerPixel) + ",\"compression\":" + jsonString(info.compression) +
                ",\"row_order\":" + jsonString(rowOrderName(info.rowOrder)) + ",\"page\":" + jsonOptional(info.page) +
                ",\"pages\":" + jsonOptional(info.pages) + ",\"dpi_x\":" + jsonOptional(info.dpiX) +
                ",\"dpi_y\":" + jsonOptional(info.dpiY) + ",\"byte_size\":" + std::to_string(info.byteSize) +
                ",\"problems\":" + jsonProblems(d) + ",\"ok\":" + (d.ok() ? "true" : "false") + ",\"kind\":" +
                jsonText(kindOf(d)) + ",\"header_size\":" +
                (d.layout.headerSize ? std::to_string(*d.layout.headerSize) : "null") +
                ",\"compression_kind\":" + jsonText(compressionKindOf(d)) +
                ",\"file_size\":" + std::to_string(d.layout.fileSize) + ",\"hotspot\":" +
                hotspotJson(d.layout.hotspot) + "}";
    }
    std::printf("%s\n", line.c_str());
}

void printPng(const orv::PngInfo& png) {
    std::printf("  %-12s %s (png)\n", "format", orv::formatName(FMT_PNG));
    std::printf("  %-12s %u x %u\n", "size", png.width, png.height);
    // Makes the noun agree with the number: "1 bit", "8 bits".
    const auto bits = [](int32_t n) { return std::to_string(n) + (n == 1 ? " bit" : " bits"); };
    std::printf("  %-12s %s per sample, %s per pixel\n", "depth", bits(png.bitDepth).c_str(), bits(pngBitsPerPixel(png)).c_str());
    const char* name = colourTypeName(png.colourType);
    // The number is printed beside the name, so a type without a name can still be identified.
    std::printf("  %-12s %s (%d)%s\n", "colour type", name ? name : "unknown", png.colourType,
                png.transparency ? ", transparency from tRNS" : "");
    if (png.dpiX || png.dpiY)
        std::printf("  %-12s %s x %s dpi\n", "resolution", jsonOptional(png.dpiX).c_str(), jsonOptional(png.dpiY).c_str());
    std::printf("  %-12s %llu\n", "file size", static_cast<unsigned long long>(png.fileSize));
}

// Errors go to standard error, as every command's do; the descriptions to standard output.
void printTable(const std::string& file, const Described& d) {
    const orv::FileInfo& info = d.info;
    // A failed file adds nothing to standard output, not even its name, so the message has to name
    // the file itself.
    if (!d.described()) {
        warn(d.message);
        return;
    }
    std::printf("%s\n", shownName(file).c_str());
    if (d.png) {
        printPng(*d.png);
        // The rows below read the filter's values and the layout, which are not filled in for a
        // PNG file.
        return;
    }
    const std::vector<orv::ImageProblem> problems = orv::imageProblems(info);
    const char* kind = kindOf(d);
    std::printf("  %-12s %s (%s)\n", "format", orv::formatName(info.format), kind ? kind : "?");
    std::printf("  %-12s %d x %d%s\n", "size", info.width, info.height,
                mark(problems, orv::ImageProblem::Kind::Width).c_str());
    std::printf("  %-12s %d bits per pixel\n", "depth", info.bitsPerPixel);
    // The filter names run-length encoding only; bit masks and PNG pages are named here, as in the JSON.
    const char* kindOfCompression = compressionKindOf(d);
    // The filter's text comes first when there is any. "none" also covers a compression value that
    // compressionKindOf has no name for.
    const std::string compression = !info.compression.empty() ? info.compression
                                    : kindOfCompression != nullptr ? kindOfCompression
                                                                   : "none";
    std::printf("  %-12s %s\n", "compression", compression.c_str());
    if (d.layout.headerSize) std::printf("  %-12s %s\n", "header", headerText(d, *d.layout.headerSize).c_str());
    std::printf("  %-12s %s\n", "row order", rowOrderName(info.rowOrder));
    // The row depends on the page count, so a file without one shows no page at all.
    if (info.pages) std::printf("  %-12s %d of %d\n", "page", info.page.value_or(0), *info.pages);
    if (d.layout.hotspot) std::printf("  %-12s %u, %u\n", "hot spot", (*d.layout.hotspot)[0], (*d.layout.hotspot)[1]);
    if (info.dpiX || info.dpiY)
        std::printf("  %-12s %s x %s dpi\n", "resolution", jsonOptional(info.dpiX).c_str(), jsonOptional(info.dpiY).c_str());
    std::printf("  %-12s %u%s\n", "byte size", info.byteSize, mark(problems, orv::ImageProblem::Kind::ByteSize).c_str());
    std::printf("  %-12s %llu\n", "file size", static_cast<unsigned long long>(d.layout.fileSize));
    if (d.shortfall)
        std::printf("  %-12s the pixel data is cut short: the file holds %llu of its %llu bytes\n", "truncated",
                    static_cast<unsigned long long>(d.shortfall->have), static_cast<unsigned long long>(d.shortfall->need));
}

Described describePng(const std::string& file, const std::optional<int32_t>& page) {
    Described d;
    const orv::PngInfo png = orv::pngInfo(file);
    d.info.result = png.result;
    if (png.result != RC_SUCCESS) {
        // Only a format error carries the codec's reason; other failures get the same message as
        // for any file.
        d.message = png.result == RC_FORMAT ? file + ": not a PNG file (" + png.why + ")" : infoMessage(file, d.info);
        return d;
    }
    // A PNG file has a single page, so --page 1 is accepted and anything above it is refused.
    if (page && *page > 1) {
        d.info.result = RC_PAGE_RANGE;
        d.message = pageRangeMessage(file, *page, 1);
        return d;
    }
    d.info.format = FMT_PNG;
    d.png = png;
    return d;
}

Described describe(const std::string& file, const std::optional<int32_t>& page) {
    // PNG files branch off before the filter is asked, since it does not read them.
    if (isPngFile(file)) return describePng(file, page);
    Described d;
    d.info = orv::info(file, page.value_or(1));
    // No shortfall has been worked out yet, so ok() asks only whether the filter succeeded.
    if (!d.ok()) {
        d.message = infoMessage(file, d.info);
        return d;
    }
    // The filter describes the last page for a page past it; a person who names a page means that page.
    const int32_t pages = d.info.pages.value_or(1);
    if (page && *page > pages) {
        // Clears the description of the last page, which the filter returned in place of the page
        // asked for, so none of it can be printed as that page's.
        d.info = orv::FileInfo{};
        d.info.result = RC_PAGE_RANGE;
        d.message = pageRangeMessage(file, *page, pages);
        return d;
    }
    // Read only after the page number is known to exist, and for the same page as info, because
    // the shortfall is found from the two together.
    d.layout = orv::layout(file, page.value_or(1));
    d.shortfall = orv::pixelShortfall(d.info, d.layout);
    return d;
}

}  // namespace

int runInfo(Args args) {
    std::optional<int32_t> page;
    bool json = false;
    // The entries point at `page` and `json`, which parseArguments fills in. The minimum of 1
    // means describe never sees page 0.
    const Option options[] = {
        {"--page", Integer{&page, 1}, "a page number, 1 or more"},
        {"--json", Flag{&json}},
    };
    Parsed parsed;
    if (auto why = parseArguments(args, options, parsed)) return usageError(kCommand, *why);
    if (parsed.operands.empty()) return usageError(kCommand, "info needs at least one FILE");

    // A bad file does not stop the run: the rest are still described, and the exit code reports
    // failure if any one was not ok.
    bool allGood = true;
    for (const std::string& file : parsed.operands) {
        // "-" is standard input, which messages and the table call so; its JSON "file" stays "-".
        std::string path = file;
        Described d;
        // Standard input is read through a path that standardInputPath puts in `path`; if that
        // fails, the result is set as for a file that could not be opened and describe is not
        // called.
        if (Failure why = isStream(file) ? standardInputPath(path) : std::nullopt) {
            d.info.result = RC_OPEN_READ;
            d.message = *why;
        } else {
            d = describe(path, page);
            // The message was built with the path actually read, which the user never typed, so
            // that path is replaced by the name for standard input.
            if (isStream(file)) d.message = shownAs(d.message, path, kStandardInput);
        }
        // ok() is used and not described(), so a file with its pixel data cut short counts as a
        // failure although its description is printed.
        if (!d.ok()) allGood = false;
        if (json) {
            printJson(file, d);
        } else {
            printTable(isStream(file) ? kStandardInput : file, d);
        }
    }
    return allGood ? kExitOk : kExitFailed;
}

}  // namespace orvbmp
