// orvbmp info [--page N] [--json] FILE...

#include <cstdio>
#include <string>
#include <vector>

#include "kernel/Codes.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Options.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

namespace {

constexpr const char* kCommand = "info";

std::string jsonOptional(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : "null"; }

const char* rowOrderName(int32_t order) { return order == 1 ? "top-down" : "bottom-up"; }

std::string jsonProblems(const std::vector<orv::ImageProblem>& problems) {
    std::string out = "[";
    for (size_t i = 0; i < problems.size(); ++i) out += (i > 0 ? "," : "") + jsonString(problemText(problems[i]));
    return out + "]";
}

// The note behind a value that has the problem, or (byte size) that follows from a
// width with one; else nothing.
std::string mark(const std::vector<orv::ImageProblem>& problems, orv::ImageProblem::Kind kind) {
    for (const orv::ImageProblem& p : problems)
        if (p.kind == kind || kind == orv::ImageProblem::Kind::ByteSize) return undecodableNote(p);
    return "";
}

// What a description adds to fltInfo's: read from the file's bytes by the API.
struct Described {
    orv::FileInfo info;
    orv::Layout layout;
    std::string message;  // why it failed, when it did
    bool ok() const { return info.result == RC_SUCCESS; }
};

// The --format name that writes this kind of file. The filter calls every header
// it does not know by size an OS/2 2.x one, so the Windows V4 and V5 headers (and
// the 52- and 56-byte ones) are told apart here by their size.
const char* kindOf(const Described& d) {
    switch (d.info.format) {
        case FMT_ICON: return "ico";
        case FMT_CURSOR: return "cur";
        case FMT_ICON_LARGE: return "ico-large";
        case FMT_BMP_WIN: return "bmp";
        case FMT_BMP_WIN_RLE: return "bmp-rle";
        case FMT_BMP_OS2V1: return "os2v1";
        case FMT_BMP_OS2V2: {
            const uint32_t size = d.layout.headerSize.value_or(0);
            if (size != 52 && size != 56 && size != 108 && size != 124) return "os2v2";
            const uint32_t compression = d.layout.compression.value_or(0);
            return compression == 1 || compression == 2 ? "bmp-rle" : "bmp";
        }
        default: return nullptr;
    }
}

// none, rle8, rle4, bitfields or png; nullptr for a compression field of another value.
const char* compressionKindOf(const Described& d) {
    if (d.layout.png) return "png";
    if (!d.layout.compression) return nullptr;
    const bool os2 = d.info.format == FMT_BMP_OS2V2 && kindOf(d) == std::string("os2v2");
    switch (*d.layout.compression) {
        case 0: return "none";
        case 1: return "rle8";
        case 2: return "rle4";
        case 3: return os2 ? nullptr : "bitfields";  // 3 is Huffman coding in an OS/2 2.x header
        case 6: return "bitfields";                  // with an alpha mask
        default: return nullptr;
    }
}

std::string jsonText(const char* s) { return s ? jsonString(s) : "null"; }

void printJson(const std::string& file, const Described& d) {
    const orv::FileInfo& info = d.info;
    std::string line = "{\"file\":" + jsonString(file) + ",\"result\":" + std::to_string(info.result) +
                       ",\"result_name\":" + jsonString(orv::resultName(info.result));
    if (!d.ok()) {
        line += ",\"message\":" + jsonString(d.message) + ",\"ok\":false}";
    } else {
        line += ",\"format\":" + std::to_string(info.format) + ",\"format_name\":" + jsonString(orv::formatName(info.format)) +
                ",\"width\":" + std::to_string(info.width) + ",\"height\":" + std::to_string(info.height) +
                ",\"bits_per_pixel\":" + std::to_string(info.bitsPerPixel) + ",\"compression\":" + jsonString(info.compression) +
                ",\"row_order\":" + jsonString(rowOrderName(info.rowOrder)) + ",\"page\":" + jsonOptional(info.page) +
                ",\"pages\":" + jsonOptional(info.pages) + ",\"dpi_x\":" + jsonOptional(info.dpiX) +
                ",\"dpi_y\":" + jsonOptional(info.dpiY) + ",\"byte_size\":" + std::to_string(info.byteSize) +
                ",\"problems\":" + jsonProblems(orv::imageProblems(info)) + ",\"ok\":true,\"kind\":" +
                jsonText(kindOf(d)) + ",\"header_size\":" +
                (d.layout.headerSize ? std::to_string(*d.layout.headerSize) : "null") +
                ",\"compression_kind\":" + jsonText(compressionKindOf(d)) +
                ",\"file_size\":" + std::to_string(d.layout.fileSize) + ",\"hotspot\":" +
                hotspotJson(d.layout.hotspot) + "}";
    }
    std::printf("%s\n", line.c_str());
}

void printTable(const std::string& file, const Described& d) {
    const orv::FileInfo& info = d.info;
    std::printf("%s\n", shownName(file).c_str());
    if (!d.ok()) {
        std::printf("  %-12s %s\n", "error", d.message.c_str());
        return;
    }
    const std::vector<orv::ImageProblem> problems = orv::imageProblems(info);
    const char* kind = kindOf(d);
    std::printf("  %-12s %s (%s)\n", "format", orv::formatName(info.format), kind ? kind : "?");
    std::printf("  %-12s %d x %d%s\n", "size", info.width, info.height,
                mark(problems, orv::ImageProblem::Kind::Width).c_str());
    std::printf("  %-12s %d bits per pixel\n", "depth", info.bitsPerPixel);
    std::printf("  %-12s %s\n", "compression", info.compression.empty() ? "none" : info.compression.c_str());
    if (d.layout.headerSize) std::printf("  %-12s %u bytes\n", "header", *d.layout.headerSize);
    std::printf("  %-12s %s\n", "row order", rowOrderName(info.rowOrder));
    if (info.pages) std::printf("  %-12s %d of %d\n", "page", info.page.value_or(0), *info.pages);
    if (d.layout.hotspot) std::printf("  %-12s %u, %u\n", "hot spot", (*d.layout.hotspot)[0], (*d.layout.hotspot)[1]);
    if (info.dpiX || info.dpiY)
        std::printf("  %-12s %s x %s dpi\n", "resolution", jsonOptional(info.dpiX).c_str(), jsonOptional(info.dpiY).c_str());
    std::printf("  %-12s %u%s\n", "byte size", info.byteSize, mark(problems, orv::ImageProblem::Kind::ByteSize).c_str());
    std::printf("  %-12s %llu\n", "file size", static_cast<unsigned long long>(d.layout.fileSize));
}

Described describe(const std::string& file, const std::optional<int32_t>& page) {
    Described d;
    d.info = orv::info(file, page.value_or(1));
    if (!d.ok()) {
        d.message = infoMessage(file, d.info);
        return d;
    }
    // The filter describes the last page for a page past it; a person who names a page means that page.
    const int32_t pages = d.info.pages.value_or(1);
    if (page && *page > pages) {
        d.info = orv::FileInfo{};
        d.info.result = RC_PAGE_RANGE;
        d.message = pageRangeMessage(file, *page, pages);
        return d;
    }
    d.layout = orv::layout(file, page.value_or(1));
    return d;
}

}  // namespace

int runInfo(Args args) {
    std::optional<int32_t> page;
    bool json = false;
    const Option options[] = {
        {"--page", Integer{&page, 1}, "a page number, 1 or more"},
        {"--json", Flag{&json}},
    };
    Parsed parsed;
    if (auto why = parseArguments(args, options, parsed)) return usageError(kCommand, *why);
    if (parsed.operands.empty()) return usageError(kCommand, "info needs at least one FILE");

    bool allGood = true;
    for (const std::string& file : parsed.operands) {
        const Described d = describe(file, page);
        if (!d.ok()) allGood = false;
        if (json) {
            printJson(file, d);
        } else {
            printTable(file, d);
        }
    }
    return allGood ? kExitOk : kExitFailed;
}

}  // namespace orvbmp
