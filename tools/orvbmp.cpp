// orvbmp: inspect, convert and edit files of the bitmap family through the filter.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/Codes.h"
#include "api/Api.h"

namespace {

// Options added to a command's parser have to be added here by hand, as nothing links the two.
// usageError prints this text to standard error after its reason; the help command prints it alone
// to standard output.
const char* const kUsage =
    "usage: orvbmp info [--page N] [--json] FILE...\n"
    "       orvbmp convert IN OUT [--page N] [--format bmp|bmp-rle|os2v1|os2v2|ico|cur|ico-large] [--bpp N]\n"
    "       orvbmp convert --raw WIDTHxHEIGHTxBITS [--compression none|rle4|rle8|bitfields] [--offset N]\n"
    "                      [--palette FILE] [--masks R,G,B] [--top-down] IN OUT\n"
    "       orvbmp pages FILE\n"
    "       orvbmp pages insert|replace|append FILE IMAGE [--page N] [--format ico|cur|ico-large] [--bpp N]\n"
    "       orvbmp pages delete FILE --page N\n"
    "       orvbmp sheet FILE OUT.png\n"
    "every command takes --max-pixels N: the largest image it loads (default 134217728 pixels)\n";

// Ends a command that was called wrongly: callers return its 2 directly, which toolMain passes on
// as its own result, while fail gives 1 for work that went wrong. The text is printed before the
// return, so callers may pass the c_str() of a temporary string.
int usageError(const char* why) {
    std::fprintf(stderr, "orvbmp: %s\n%s", why, kUsage);
    return 2;
}

// Accepts a decimal number only if it fills the whole text: "12" passes, "12x" and "" do not. On
// failure `out` keeps its value, and the range test comes before the cast so that a long outside
// 32 bits is refused, not cut down.
bool parseInt(const char* text, int32_t& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    // The bytes are taken as unsigned so that those from 0x80 up, the parts of UTF-8 characters,
    // are copied as they are. As signed chars they would be negative, pass the `< 0x20` test and
    // be escaped one by one.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// An absent value becomes the bare word null, without quotes. printTable uses this too, so a file
// with only one known resolution shows null for the other.
std::string jsonOptional(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : "null"; }

// Declared ahead of its definition because failureMessage, just below, calls it.
std::string codeMessage(const std::string& file, int32_t code);

// The open failure is tested first, so that a file that could not be opened gets that plain
// sentence and not the general meaning of its result code.
std::string failureMessage(const std::string& file, const orv::FileInfo& info) {
    if (info.openFailed) return "cannot open " + file + " for reading";
    return codeMessage(file, info.result);
}

const char* rowOrderName(int32_t order) { return order == 1 ? "top-down" : "bottom-up"; }

// Writes one object on one line for each file, so output for many files can be read line by line.
// A failed file carries `message` and none of the image fields; a good one carries the image
// fields and no `message`, so readers must look at `result` first.
void printJson(const std::string& file, const orv::FileInfo& info) {
    std::string line = "{\"file\":" + jsonString(file) + ",\"result\":" + std::to_string(info.result) +
                       ",\"result_name\":" + jsonString(orv::resultName(info.result));
    if (info.result != 1) {
        line += ",\"message\":" + jsonString(failureMessage(file, info)) + "}";
    } else {
        line += ",\"format\":" + std::to_string(info.format) + ",\"format_name\":" + jsonString(orv::formatName(info.format)) +
                ",\"width\":" + std::to_string(info.width) + ",\"height\":" + std::to_string(info.height) +
                ",\"bits_per_pixel\":" + std::to_string(info.bitsPerPixel) + ",\"compression\":" + jsonString(info.compression) +
                ",\"row_order\":" + jsonString(rowOrderName(info.rowOrder)) + ",\"page\":" + jsonOptional(info.page) +
                ",\"pages\":" + jsonOptional(info.pages) + ",\"dpi_x\":" + jsonOptional(info.dpiX) +
                ",\"dpi_y\":" + jsonOptional(info.dpiY) + ",\"byte_size\":" + std::to_string(info.byteSize) + "}";
    }
    std::printf("%s\n", line.c_str());
}

void printTable(const std::string& file, const orv::FileInfo& info) {
    std::printf("%s\n", file.c_str());
    if (info.result != 1) {
        std::printf("  %-12s %s\n", "error", failureMessage(file, info).c_str());
        return;
    }
    std::printf("  %-12s %s\n", "format", orv::formatName(info.format));
    std::printf("  %-12s %d x %d\n", "size", info.width, info.height);
    std::printf("  %-12s %d bits per pixel\n", "depth", info.bitsPerPixel);
    std::printf("  %-12s %s\n", "compression", info.compression.empty() ? "none" : info.compression.c_str());
    std::printf("  %-12s %s\n", "row order", rowOrderName(info.rowOrder));
    // The page line depends on `pages` alone; a missing page number shows as 0.
    if (info.pages) std::printf("  %-12s %d of %d\n", "page", info.page.value_or(0), *info.pages);
    if (info.dpiX || info.dpiY)
        std::printf("  %-12s %s x %s dpi\n", "resolution", jsonOptional(info.dpiX).c_str(), jsonOptional(info.dpiY).c_str());
    std::printf("  %-12s %u\n", "byte size", info.byteSize);
}

// "FILE: what went wrong (RC_NAME -9)"
std::string codeMessage(const std::string& file, int32_t code) {
    // A code whose name is an empty string still gets its number, as "(code N)". The "(RC_NAME"
    // form matters beyond display: resultOf in tools/orvbmp/Batch.cpp finds a result code by
    // searching messages for that pattern.
    const char* name = orv::resultName(code);
    return file + ": " + orv::resultMeaning(code) + " (" + (name[0] ? name : "code") + " " + std::to_string(code) + ")";
}

// Failures of the work itself come through here and give 1; wrong arguments go through usageError
// and give 2.
int fail(const std::string& message) {
    std::fprintf(stderr, "orvbmp: %s\n", message.c_str());
    return 1;
}

// Why a load failed; an image above the pixel limit says so, with its size.
std::string loadMessage(const std::string& file, const orv::LoadResult& r) {
    // Tested before the result code, because only this wording tells the user the size that was
    // refused and the option that raises the limit.
    if (r.aboveLimit)
        return file + ": the image is " + std::to_string(r.width) + " x " + std::to_string(r.height) +
               " pixels, above the limit of " + std::to_string(orv::maxPixels()) + " (--max-pixels)";
    return codeMessage(file, r.result);
}

int loadFailure(const std::string& file, const orv::LoadResult& r) { return fail(loadMessage(file, r)); }

// Reads a PNG file; a picture above the pixel limit names the option that sets it.
bool readPngFile(const std::string& path, orv::Image& image, std::string& error) {
    bool aboveLimit = false;
    if (orv::readPng(path, image, &error, &aboveLimit)) return true;
    if (aboveLimit) error += " (--max-pixels)";
    return false;
}

// Only `s` is lowered, so `suffix` must be given in lower case: "PHOTO.PNG" ends with ".png", but
// nothing would ever match ".PNG".
bool endsWith(const std::string& s, const std::string& suffix) {
    if (s.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
    return true;
}

// Decides by the first eight bytes, not by the file name. A file that is shorter or cannot be
// opened gives false, so the caller goes on to orv::load and reports the failure from there.
bool isPngFile(const std::string& path) {
    std::ifstream in(orv::filePath(path), std::ios::binary);
    char sig[8] = {};
    in.read(sig, 8);
    return in.gcount() == 8 && std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) == 0;
}

// One choice of --format: the word the user types, the code handed to orv::save, and the depths as
// saveMessage prints them. That text is separate from the test in depthAllowed, so a change to one
// needs the same change in the other.
struct OutputFormat {
    const char* name;
    int32_t code;
    const char* depths;  // for messages
};

// The rows bmp, ico and cur are also looked up by commandConvert and commandPageEdit when no
// --format is given, and the result is used without a null test, so these three names must stay.
const OutputFormat kOutputFormats[] = {
    {"bmp", FMT_BMP_WIN, "1, 4, 8, 16, 24 or 32"},
    {"bmp-rle", FMT_BMP_WIN_RLE, "4 or 8 (1 and 24 are written uncompressed)"},
    {"os2v1", FMT_BMP_OS2V1, "1, 4, 8 or 24"},
    {"os2v2", FMT_BMP_OS2V2, "1, 4, 8 or 24"},
    {"ico", FMT_ICON, "1, 4, 8 or 24"},
    {"cur", FMT_CURSOR, "1, 4, 8 or 24"},
    {"ico-large", FMT_ICON_LARGE, "1, 4, 8, 24 or 32"},
};

// Matches the exact spelling, case included, and gives null for an unknown name. The pointer leads
// into the constant table, so it stays valid for the whole run and nobody frees it.
const OutputFormat* findFormat(const std::string& name) {
    for (const OutputFormat& f : kOutputFormats)
        if (name == f.name) return &f;
    return nullptr;
}

// Serves only to choose a depth when --bpp is absent. A depth the user gives is passed to
// orv::save unchecked here, and a refusal comes back as RC_BITS_PER_PIXEL for saveMessage to
// explain.
bool depthAllowed(int32_t format, int32_t bits) {
    switch (format) {
        case FMT_BMP_WIN: return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
        case FMT_ICON_LARGE: return bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32;
        default: return bits == 1 || bits == 4 || bits == 8 || bits == 24;
    }
}

// The file a save was refused or failed for, in words that name the rule.
std::string saveMessage(const std::string& out, const OutputFormat& format, int32_t bits, int32_t code) {
    if (code == RC_BITS_PER_PIXEL)
        return out + ": " + format.name + " files take " + format.depths + " bits per pixel, not " + std::to_string(bits) +
               " (RC_BITS_PER_PIXEL)";
    // Has to stand before the next test, which takes RC_RANGE for any format and would name 255
    // pixels as the limit of an os2v1 file instead of 65535.
    if (code == RC_RANGE && format.code == FMT_BMP_OS2V1)
        return out + ": " + format.name + " files are at most 65535 pixels wide and high (RC_RANGE)";
    if (code == RC_RANGE)
        return out + ": " + format.name + " entries are at most " + (format.code == FMT_ICON_LARGE ? "256" : "255") +
               " pixels wide and high (RC_RANGE)";
    return codeMessage(out, code);
}

// Reads a size such as 640x480x24 into `raw`. The fields are filled in before the values are
// checked, so on false `raw` may already hold zero or negative numbers and must not be used; the
// caller ends the command there.
bool parseRawSize(const std::string& text, orv::RawDescription& raw) {
    int w = 0, h = 0, b = 0;
    char tail = 0;
    // The extra %c catches anything after the third number: "640x480x24" converts three items and
    // passes, "640x480x24z" converts four and is refused.
    if (std::sscanf(text.c_str(), "%dx%dx%d%c", &w, &h, &b, &tail) != 3) return false;
    raw.width = w;
    raw.height = h;
    raw.bitsPerPixel = b;
    return w > 0 && h > 0 && b > 0;
}

// Appends up to 256 entries of four bytes each and fails if it gets none, which covers a missing,
// empty or too short file alike. An incomplete entry at the end is dropped: a file of 10 bytes
// gives two entries.
bool readPaletteFile(const std::string& path, std::vector<PaletteEntry>& palette) {
    std::ifstream in(orv::filePath(path), std::ios::binary);
    if (!in) return false;
    PaletteEntry e{};
    while (palette.size() < 256 && in.read(reinterpret_cast<char*>(&e), 4)) palette.push_back(e);
    return !palette.empty();
}

// Parses all arguments first, so a usage error comes before the input image is read. It then loads
// the image from raw data, a PNG or the filter, and writes either a PNG or a file in the chosen
// format. The raw options only fill in `description`, which has no effect unless --raw is given
// too.
int commandConvert(int argc, char** argv) {
    int32_t page = 1;
    int32_t bits = 0;
    const OutputFormat* format = nullptr;
    bool raw = false;
    orv::RawDescription description;
    std::vector<std::string> files;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps `i` onto the option's value, so that the loop does not take the value for a file
        // name afterwards. At the end of the arguments it returns null and leaves `i` alone.
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)what;
            return argv[++i];
        };
        if (arg == "--page") {
            const char* v = value("--page");
            if (!v || !parseInt(v, page)) return usageError("--page needs a number");
        } else if (arg == "--bpp") {
            const char* v = value("--bpp");
            if (!v || !parseInt(v, bits)) return usageError("--bpp needs a number");
        } else if (arg == "--format") {
            const char* v = value("--format");
            // Assigns `format` inside the condition: an unknown name leaves it null, which is what
            // triggers the error.
            if (!v || !(format = findFormat(v))) return usageError("--format needs one of bmp, bmp-rle, os2v1, os2v2, ico, cur, ico-large");
        } else if (arg == "--raw") {
            const char* v = value("--raw");
            if (!v || !parseRawSize(v, description)) return usageError("--raw needs WIDTHxHEIGHTxBITS");
            raw = true;
        } else if (arg == "--compression") {
            const char* v = value("--compression");
            // A missing value becomes an empty string, which matches none of the names and so ends
            // in the same usage error as a wrong one.
            const std::string c = v ? v : "";
            if (c == "none") description.format = FMT_RAW_DIB;
            else if (c == "rle4") description.format = FMT_RAW_RLE4;
            else if (c == "rle8") description.format = FMT_RAW_RLE8;
            else if (c == "bitfields") description.format = FMT_RAW_BITFIELDS;
            else return usageError("--compression needs none, rle4, rle8 or bitfields");
        } else if (arg == "--offset") {
            const char* v = value("--offset");
            int32_t offset = 0;
            if (!v || !parseInt(v, offset) || offset < 0) return usageError("--offset needs a byte offset");
            description.offset = offset;
        } else if (arg == "--palette") {
            const char* v = value("--palette");
            std::vector<PaletteEntry> palette;
            if (!v) return usageError("--palette needs a file");
            if (!readPaletteFile(v, palette)) return fail(std::string(v) + ": no palette entries (4 bytes each: blue, green, red, 0)");
            description.palette = palette;
        } else if (arg == "--masks") {
            const char* v = value("--masks");
            // The %i conversions take decimal, hexadecimal with 0x and octal with a leading 0, so
            // "0xF800,0x7E0,0x1F" gives 63488, 2016 and 31. As in parseRawSize, `tail` makes
            // trailing text a fourth item and so an error.
            unsigned r = 0, g = 0, b = 0;
            char tail = 0;
            if (!v || std::sscanf(v, "%i,%i,%i%c", reinterpret_cast<int*>(&r), reinterpret_cast<int*>(&g),
                                  reinterpret_cast<int*>(&b), &tail) != 3)
                return usageError("--masks needs R,G,B");
            description.masks = std::array<uint32_t, 3>{r, g, b};
        } else if (arg == "--top-down") {
            description.topDown = true;
        } else if (arg.rfind("--", 0) == 0) {
            return usageError(("unknown option " + arg).c_str());
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) return usageError("convert needs IN and OUT");
    const std::string& in = files[0];
    const std::string& out = files[1];

    orv::Image image;
    // --raw is tested before the PNG signature, so raw data is never judged by how its first bytes
    // look. The page number reaches only orv::load; for raw and PNG input it has no effect.
    if (raw) {
        const orv::LoadResult r = orv::loadRaw(in, description);
        if (r.result != RC_SUCCESS) return loadFailure(in, r);
        image = r.image;
    } else if (isPngFile(in)) {
        std::string error;
        if (!readPngFile(in, image, error)) return fail(error);
    } else {
        const orv::LoadResult r = orv::load(in, page);
        if (r.result != RC_SUCCESS) return loadFailure(in, r);
        image = r.image;
    }

    // The .png ending counts only without --format; with it, the named format is written whatever
    // OUT is called. This path returns before the depth is chosen, so --bpp does not affect a PNG.
    if (format == nullptr && endsWith(out, ".png")) {
        std::string error;
        if (!orv::writePng(out, image, &error)) return fail(error);
        return 0;
    }
    if (format == nullptr) {
        if (endsWith(out, ".bmp") || endsWith(out, ".dib")) format = findFormat("bmp");
        else if (endsWith(out, ".ico")) format = findFormat("ico");
        else if (endsWith(out, ".cur")) format = findFormat("cur");
        else return usageError("cannot tell the output format from the file name; give --format");
    }
    // Zero stands for "not given", so --bpp 0 acts like leaving the option out. A 32-bit image
    // then goes into an ico file at 24 bits, since depthAllowed refuses 32 there, while ico-large
    // keeps 32.
    if (bits == 0) {
        bits = image.bitsPerPixel;
        // A source depth the format does not take falls back to 24 bits (32 for large icons with alpha).
        if (!depthAllowed(format->code, bits)) bits = (format->code == FMT_ICON_LARGE && image.alpha) ? 32 : 24;
    }

    // The filter writes a file beside OUT, which replaces OUT only when the save succeeded.
    const std::filesystem::path target = orv::filePath(out);
    // The temporary file sits in OUT's own folder so that the rename stays within one file system,
    // and the process number keeps runs at the same time apart. For OUT "a/b.bmp" and process 77
    // it is "a/.b.bmp.orvbmp-77".
    const std::filesystem::path temp =
        target.parent_path() / orv::filePath("." + orv::pathText(target.filename()) + ".orvbmp-" + std::to_string(getpid()));
    const int32_t rc = orv::save(image, orv::pathText(temp), format->code, bits);
    if (rc != RC_SUCCESS) {
        // The removal may find no file, if the save failed before creating one. The error_code
        // form keeps that from throwing, and the error is dropped because the save's own failure
        // is the one to report, under the name OUT.
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        return fail(saveMessage(out, *format, bits, rc));
    }
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return fail("cannot replace " + out + ": " + ec.message());
    }
    return 0;
}

// Reads IMAGE: a PNG, or page `page` of any file the filter reads.
bool readSource(const std::string& path, int32_t page, orv::Image& image, std::string& error) {
    // A PNG holds a single picture here, so `page` is not used for it.
    if (isPngFile(path)) return readPngFile(path, image, error);
    const orv::LoadResult r = orv::load(path, page);
    if (r.result != RC_SUCCESS) {
        error = loadMessage(path, r);
        return false;
    }
    image = r.image;
    return true;
}

// The same rule that commandConvert applies when --bpp is absent; keep the two in step. A 16-bit
// image for ico-large becomes 32 bits with alpha and 24 without.
int32_t defaultDepth(int32_t format, const orv::Image& image) {
    if (depthAllowed(format, image.bitsPerPixel)) return image.bitsPerPixel;
    return (format == FMT_ICON_LARGE && image.alpha) ? 32 : 24;
}

// orvbmp pages insert|replace|append FILE IMAGE [--page N] [--format F] [--bpp N]
int commandPageEdit(const std::string& verb, const std::vector<std::string>& args) {
    // Without --page, insert works at page 1 and replace passes -1. For append this value is
    // overridden further down.
    int32_t page = verb == "replace" ? -1 : 1;
    int32_t bits = 0;
    const OutputFormat* format = nullptr;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--page") {
            // The bound is tested before `++i` runs, so a --page at the very end gives the usage
            // error instead of reading past the list.
            if (i + 1 >= args.size() || !parseInt(args[++i].c_str(), page)) return usageError("--page needs a number");
        } else if (arg == "--bpp") {
            if (i + 1 >= args.size() || !parseInt(args[++i].c_str(), bits)) return usageError("--bpp needs a number");
        } else if (arg == "--format") {
            const std::string name = i + 1 < args.size() ? args[++i] : "";
            format = findFormat(name);
            // Only formats that hold pages pass; the bmp and os2 names are known to findFormat but
            // refused here.
            if (format == nullptr || (format->code != FMT_ICON && format->code != FMT_CURSOR && format->code != FMT_ICON_LARGE))
                return usageError("--format needs ico, cur or ico-large");
        } else if (arg.rfind("--", 0) == 0) {
            return usageError(("unknown option " + arg).c_str());
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) return usageError(("pages " + verb + " needs FILE and IMAGE").c_str());
    const std::string& file = files[0];
    orv::Image image;
    std::string error;
    // The image is read, from page 1 of its file, before FILE is looked at, so an unreadable image
    // ends the command with FILE untouched.
    if (!readSource(files[1], 1, image, error)) return fail(error);
    if (format == nullptr) {
        // The file's own type; a file that does not exist yet becomes an icon.
        const orv::FileInfo described = orv::info(file);
        // Anything that is not readable as a cursor file counts as ico. ico-large is not inferred,
        // so larger entries need --format ico-large.
        format = findFormat(described.result == RC_SUCCESS && described.format == FMT_CURSOR ? "cur" : "ico");
    }
    if (bits == 0) bits = defaultDepth(format->code, image);
    orv::SaveOptions options;
    // append is an insert at page -1 and ignores --page.
    options.page = verb == "append" ? -1 : page;
    options.fileFlags = verb == "replace" ? uint32_t{SAVE_REPLACE_PAGE} : uint32_t{SAVE_INSERT_PAGE};
    // Saves under FILE's own name, without the temporary file that commandConvert uses; the option
    // flags tell the filter to edit one page rather than write a new file.
    const int32_t rc = orv::save(image, file, format->code, bits, options);
    if (rc != RC_SUCCESS) return fail(saveMessage(file, *format, bits, rc) + ", the file is unchanged");
    return 0;
}

// The first argument decides: a verb selects an edit, anything else is the file to list. A file
// that is itself called "insert" or "delete" therefore has to be given as "./insert" or
// "./delete".
int commandPages(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (!args.empty() && (args[0] == "insert" || args[0] == "replace" || args[0] == "append"))
        return commandPageEdit(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    if (!args.empty() && args[0] == "delete") {
        // Zero stands for "not given", and the test after the loop refuses it, so a page is not
        // deleted by default. An explicit --page 0 is refused in the same way.
        int32_t page = 0;
        std::string file;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--page") {
                if (i + 1 >= args.size() || !parseInt(args[++i].c_str(), page)) return usageError("--page needs a number");
            } else if (args[i].rfind("--", 0) == 0 || !file.empty()) {
                return usageError(("unexpected " + args[i]).c_str());
            } else {
                file = args[i];
            }
        }
        if (file.empty() || page == 0) return usageError("pages delete needs FILE and --page N");
        const int32_t rc = orv::deletePage(file, page);
        if (rc != RC_SUCCESS) return fail(codeMessage(file, rc) + ", the file is unchanged");
        return 0;
    }
    if (args.size() != 1) return usageError("pages needs one FILE");
    std::vector<orv::PageInfo> pages;
    const int32_t rc = orv::listPages(args[0], pages);
    if (rc != RC_SUCCESS) return fail(rc == RC_FORMAT ? args[0] + ": not an icon or cursor file (RC_FORMAT)" : codeMessage(args[0], rc));
    std::printf("%-5s %6s %6s %5s %-7s %10s %10s\n", "page", "width", "height", "bits", "kind", "bytes", "offset");
    // A page that cannot be read gets a line with its error and the listing goes on; the command
    // then returns 1, though the other pages were printed.
    bool allGood = true;
    for (const orv::PageInfo& p : pages) {
        if (p.result != RC_SUCCESS) {
            allGood = false;
            std::printf("%-5d %s\n", p.page, codeMessage("page " + std::to_string(p.page), p.result).c_str());
            continue;
        }
        std::printf("%-5d %6d %6d %5d %-7s %10u %10u\n", p.page, p.width, p.height, p.bitsPerPixel, p.png ? "PNG" : "bitmap",
                    p.byteSize, p.offset);
    }
    return allGood ? 0 : 1;
}

// Every page of an icon or cursor file side by side, on a checkerboard where transparent.
int commandSheet(int argc, char** argv) {
    // Works in two passes: it first loads every page to learn the size of the sheet, then draws
    // them from left to right, aligned at the top.
    if (argc != 2) return usageError("sheet needs FILE and OUT.png");
    const std::string file = argv[0], out = argv[1];
    std::vector<orv::PageInfo> pages;
    const int32_t rc = orv::listPages(file, pages);
    if (rc != RC_SUCCESS) return fail(rc == RC_FORMAT ? file + ": not an icon or cursor file (RC_FORMAT)" : codeMessage(file, rc));
    constexpr int32_t kGap = 8;
    std::vector<orv::Image> images;
    // The width starts with the left margin and each page adds itself and the gap after it. Pages
    // 16 and 32 pixels wide and high give 8 + 24 + 40 = 72 by 32 + 16 = 48.
    int32_t width = kGap, height = 0;
    for (const orv::PageInfo& p : pages) {
        const orv::LoadResult r = orv::load(file, p.page);
        // Unlike the listing in commandPages, one unreadable page ends the command, before
        // anything is written to OUT.
        if (r.result != RC_SUCCESS) return fail(loadMessage(file + " page " + std::to_string(p.page), r));
        images.push_back(r.image);
        width += r.image.width + kGap;
        height = std::max(height, r.image.height);
    }
    height += 2 * kGap;
    // Four bytes per pixel. The cast comes first so that the product is computed in size_t and not
    // in 32 bits.
    std::vector<uint8_t> canvas(static_cast<size_t>(width) * height * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            // Squares of 8 by 8 pixels, light where the column and row numbers add up to an even
            // number: pixel (0,0) gets 0xFF, (8,0) gets 0xCC and (8,8) gets 0xFF again.
            const uint8_t shade = ((x / 8 + y / 8) & 1) ? 0xCC : 0xFF;
            uint8_t* px = &canvas[(static_cast<size_t>(y) * width + x) * 4];
            px[0] = px[1] = px[2] = shade;
            // The canvas is opaque from the start, and the drawing below changes only the three
            // colours, so the finished sheet has no transparency.
            px[3] = 255;
        }
    int32_t left = kGap;
    for (const orv::Image& image : images) {
        const std::vector<uint8_t> rgba = orv::toRgba(image);
        for (int32_t y = 0; y < image.height; ++y)
            for (int32_t x = 0; x < image.width; ++x) {
                const uint8_t* in = &rgba[(static_cast<size_t>(y) * image.width + x) * 4];
                uint8_t* px = &canvas[(static_cast<size_t>(y + kGap) * width + left + x) * 4];
                // Mixes the page over the checkerboard by its alpha: 0 leaves the background, 255
                // replaces it. A value of 200 with alpha 128 over 255 gives (25600 + 32385) / 255
                // = 227. The sum stays within 255 * 255, so the result fits a byte.
                for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>((in[c] * in[3] + px[c] * (255 - in[3])) / 255);
            }
        // Must advance by the same amount that was added to `width` for this page, or the last
        // pages would be drawn outside the canvas.
        left += image.width + kGap;
    }
    std::string error;
    if (!orv::writePng(out, orv::fromRgba(canvas, width, height), &error)) return fail(error);
    return 0;
}

int commandInfo(int argc, char** argv) {
    int32_t page = 1;
    bool json = false;
    std::vector<std::string> files;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--page") {
            if (i + 1 >= argc || !parseInt(argv[++i], page)) return usageError("--page needs a number");
        } else if (arg.rfind("--", 0) == 0 && arg != "--") {
            return usageError(("unknown option " + arg).c_str());
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) return usageError("info needs at least one file");
    // A failed file does not stop the run: every file gets its output, and the result is 1 if at
    // least one of them failed. The failures are printed among the results on standard output, not
    // through fail.
    bool allGood = true;
    for (const std::string& file : files) {
        const orv::FileInfo info = orv::info(file, page);
        if (info.result != 1) allGood = false;
        if (json) {
            printJson(file, info);
        } else {
            printTable(file, info);
        }
    }
    return allGood ? 0 : 1;
}

}  // namespace

// The program itself; main or wmain (tools/Main.cpp) hands it the arguments in UTF-8.
int toolMain(int argc, char** argv) {
    // --max-pixels N, anywhere after the command, bounds every image the command loads.
    std::vector<char*> args(argv, argv + argc);
    // Starts at 2 to pass over the program name and the command. `i` does not move after a
    // removal, because the next argument has then slid into its place.
    for (size_t i = 2; i < args.size();) {
        if (std::strcmp(args[i], "--max-pixels") != 0) {
            ++i;
            continue;
        }
        const char* v = i + 1 < args.size() ? args[i + 1] : nullptr;
        // The first character must be a digit because strtoull also takes spaces and signs, and
        // would turn "-1" into a huge limit.
        if (v == nullptr || v[0] < '0' || v[0] > '9') return usageError("--max-pixels needs a positive number");
        char* end = nullptr;
        const unsigned long long n = std::strtoull(v, &end, 10);
        if (*end != 0 || n == 0) return usageError("--max-pixels needs a positive number");
        // Set before the command runs, so that it holds for its first load; if the option is
        // repeated, the last one counts.
        orv::setMaxPixels(n);
        // The option and its number are taken out together, since the commands' own parsers would
        // refuse --max-pixels as unknown.
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }
    argc = static_cast<int>(args.size());
    // Restores the null that ends an argument list. It is added after `argc` is counted, so it is
    // not an argument, and before data() is taken, since growing the vector may move its storage.
    args.push_back(nullptr);
    argv = args.data();
    if (argc < 2) return usageError("no command given");
    const std::string command = argv[1];
    // Each command gets only what follows its name, so its argv[0] is its first argument and not
    // the program.
    if (command == "info") return commandInfo(argc - 2, argv + 2);
    if (command == "convert") return commandConvert(argc - 2, argv + 2);
    if (command == "pages") return commandPages(argc - 2, argv + 2);
    if (command == "sheet") return commandSheet(argc - 2, argv + 2);
    // Help is recognised only in the command's place; "orvbmp info --help" is an unknown option
    // and returns 2.
    if (command == "--help" || command == "help") {
        std::printf("%s", kUsage);
        return 0;
    }
    return usageError(("unknown command " + command).c_str());
}
