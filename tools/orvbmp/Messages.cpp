#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Streams.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "kernel/Codes.h"
#include "layouts/Layouts.h"
#include "tools/orvbmp/Tool.h"

#ifndef ORV_VERSION
#error "the build passes the project's version as ORV_VERSION"
#endif

namespace orvbmp {

namespace {

// "1, 4, 8 or 24"
std::string joinDepths(const std::vector<int32_t>& depths, const char* last) {
    std::string out;
    for (size_t i = 0; i < depths.size(); ++i) {
        if (i > 0) out += i + 1 == depths.size() ? last : ", ";
        out += std::to_string(depths[i]);
    }
    return out;
}

// Lines of text, each after `first` on the first line and `next` on the others.
std::string indented(std::string_view lines, const char* first, const char* next) {
    std::string out;
    const char* prefix = first;
    while (!lines.empty()) {
        const size_t end = std::min(lines.find('\n'), lines.size());
        const std::string_view line = lines.substr(0, end);
        if (!line.empty()) out.append(prefix);
        out.append(line).append("\n");
        prefix = next;
        lines.remove_prefix(std::min(end + 1, lines.size()));
    }
    return out;
}

constexpr const char* kGlobalOptions =
    "every command takes --max-memory BYTES: the most pixel storage an image it loads may take (default\n"
    "536870912, 512 MiB; the jobs of a batch draw on one budget together), --max-pixels N: the most\n"
    "pixels (with it alone, the only limit), --lock-wait SECONDS: how long to wait for a file another\n"
    "program has open (default 10), and -q (--quiet): nothing on standard error but errors\n";

std::string plural(size_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

}  // namespace

std::string helpText() {
    std::string out = "orvbmp: inspect, convert and edit BMP, OS/2 bitmap, icon and cursor files\n\n";
    std::string synopses;
    for (const Command& c : commands()) synopses += std::string(c.synopsis) + "\n";
    out += indented(synopses, "usage: ", "       ");
    out += kGlobalOptions;
    out += "\ncommands:\n";
    for (const Command& c : commands()) {
        std::string name = c.name;
        name.resize(10, ' ');
        out += "  " + name + c.summary + "\n";
    }
    return out + "\nsee orvbmp help COMMAND for its options and an example; orvbmp --version prints the version\n";
}

std::string commandHelp(const Command& command) {
    std::string out = indented(command.synopsis, "usage: ", "       ");
    out += "\n" + std::string(command.summary) + "\n\n";
    out += indented(command.details, "  ", "  ");
    out += kGlobalOptions;
    return out + "\nexample:\n  " + command.example + "\n";
}

std::string versionText() { return std::string("orvbmp ") + ORV_VERSION + "\n"; }

int usageError(const char* command, const std::string& why) {
    const std::string see = command ? std::string("orvbmp help ") + command : std::string("orvbmp --help");
    std::fprintf(stderr, "orvbmp: %s\nsee %s\n", why.c_str(), see.c_str());
    return kExitUsage;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "orvbmp: %s\n", message.c_str());
    return kExitFailed;
}

namespace {
std::atomic<bool> gQuiet{false};
}  // namespace

void setQuiet(bool quiet) { gQuiet = quiet; }
bool quiet() { return gQuiet; }

void warn(const std::string& message) {
    if (!gQuiet) std::fprintf(stderr, "orvbmp: %s\n", standardInputNamed(message).c_str());
}

std::string printable(const std::string& arg) {
    std::string out;
    for (size_t i = 0; i < arg.size();) {
        const size_t n = orv::utf8Length(arg, i);
        if (n == 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(arg[i]));
            out += hex;
            ++i;
        } else {
            out.append(arg, i, n);
            i += n;
        }
    }
    return out;
}

std::string unknownOption(const std::string& arg) { return "unknown option " + arg; }

std::string optionNeeds(const Option& option) { return std::string(option.name) + " needs " + option.needs; }

std::string choiceNames(const ChoiceList& list, const char* last) {
    std::string out;
    for (size_t i = 0; i < list.choices.size(); ++i) {
        if (i > 0) out += i + 1 == list.choices.size() ? last : ", ";
        out += list.choices[i].name;
    }
    return out;
}

std::string ignoredOption(const std::string& option, const std::string& why) { return option + " " + why; }

std::string codeMessage(const std::string& file, int32_t code) {
    const char* name = orv::resultName(code);
    return file + ": " + orv::resultMeaning(code) + " (" + (name[0] ? name : "code") + " " + std::to_string(code) + ")";
}

std::string openMessage(const std::string& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(orv::filePath(file), ec);
    std::string why;
    if (status.type() == fs::file_type::not_found) {
        why = "no such file";
    } else if (status.type() == fs::file_type::directory) {
        why = "it is a folder";
    } else if (status.type() != fs::file_type::regular && status.type() != fs::file_type::none) {
        why = "it is not a regular file";  // a FIFO, a device: found by stat, never opened
    } else if (FILE* f = orv::openFile(file, "rb")) {
        std::fclose(f);
        why = "it could not be read";
    } else {
        why = orv::errnoText();
    }
    return "cannot open " + file + ": " + why;
}

// The kernel opens a folder as it opens a file, and its first read fails.
bool isFolder(const std::string& file) {
    std::error_code ec;
    return std::filesystem::is_directory(file, ec);
}

std::string infoMessage(const std::string& file, const orv::FileInfo& info) {
    if (info.openFailed || info.result == RC_OPEN_READ || isFolder(file)) return openMessage(file);
    return codeMessage(file, info.result);
}

std::string problemText(const orv::ImageProblem& problem) {
    switch (problem.kind) {
        case orv::ImageProblem::Kind::Width: return "a width of " + std::to_string(problem.value) + " pixels";
        case orv::ImageProblem::Kind::ByteSize:
            return "an image of " + std::to_string(problem.value) + " bytes, more than 32 bits can count";
    }
    return "";
}

std::string undecodableNote(const orv::ImageProblem& problem) { return " (cannot be decoded: " + problemText(problem) + ")"; }

std::string loadMessage(const std::string& file, const orv::LoadResult& result) {
    if (result.problem) return file + ": the header gives " + problemText(*result.problem) + " (RC_FORMAT -9)";
    if (result.aboveLimit)
        return pngReadMessage(file + ": " + orv::limitDescription(result.limit, result.width, result.height, result.bitsPerPixel),
                              result.limit);
    if (result.result == RC_OPEN_READ || isFolder(file)) return openMessage(file);
    return codeMessage(file, result.result);
}

std::string pngReadMessage(const std::string& error, orv::Limit limit) {
    switch (limit) {
        case orv::Limit::Pixels: return error + " (--max-pixels)";
        case orv::Limit::Storage: return error + " (--max-memory)";
        case orv::Limit::Addressable:  // no option raises that
        case orv::Limit::None: break;
    }
    return error;
}

std::string pagesMessage(const std::string& file, int32_t code) {
    if (code == RC_FORMAT) return file + ": not an icon or cursor file (RC_FORMAT)";
    if (code == RC_OPEN_READ || isFolder(file)) return openMessage(file);
    return codeMessage(file, code);
}

std::string missingEntriesMessage(int32_t first, int32_t last) {
    const std::string code = " (RC_READ " + std::to_string(RC_READ) + ")";
    if (first == last) return "page " + std::to_string(first) + ": the file ends before its directory entry" + code;
    return "pages " + std::to_string(first) + " to " + std::to_string(last) +
           ": the file ends before their directory entries" + code;
}

std::string saveMessage(const std::string& file, const orv::SaveFormat& format, int32_t bits, int32_t code) {
    if (code == RC_BITS_PER_PIXEL && !format.encodedDepths.empty()) return runLengthMessage(file, format, bits);
    if (code == RC_BITS_PER_PIXEL)
        return file + ": " + format.name + " files take " + joinDepths({format.depths.begin(), format.depths.end()}, " or ") +
               " bits per pixel, not " + std::to_string(bits) + " (RC_BITS_PER_PIXEL)";
    if (code == RC_RANGE && format.maxSide != 0)
        return file + ": " + format.name + (format.pages ? " entries" : " files") + " are at most " +
               std::to_string(format.maxSide) + " pixels wide and high (RC_RANGE)";
    if (code == RC_OPEN) return "cannot create " + file + " (RC_OPEN)";
    return codeMessage(file, code);
}

std::string fileSizeMessage(const std::string& file, const orv::SaveFormat& format, int32_t width, int32_t height,
                            int32_t bits) {
    return file + ": a " + std::to_string(width) + " x " + std::to_string(height) + " picture at " + std::to_string(bits) +
           " bits per pixel makes a " + format.name + " file of at least " +
           std::to_string(LeastFileBytes(format.code, width, height, bits)) + " bytes; a bitmap file holds at most " +
           std::to_string(MAX_FILE_BYTES) + " (2 GiB - 1), as far as the kernel's 32-bit file offsets reach (RC_RANGE)";
}

std::string runLengthMessage(const std::string& file, const orv::SaveFormat& format, int32_t bits) {
    std::string options;
    for (auto it = format.encodedDepths.rbegin(); it != format.encodedDepths.rend(); ++it)
        options += (options.empty() ? "--bpp " : " or --bpp ") + std::to_string(*it);
    return file + ": " + format.name + " is run-length encoded only at " +
           joinDepths({format.encodedDepths.begin(), format.encodedDepths.end()}, " or ") + " bits per pixel, not " +
           std::to_string(bits) + "; give " + options;
}

std::string pageRangeMessage(const std::string& file, int32_t page, int32_t last, const char* action) {
    return file + ": --page " + std::to_string(page) + " is out of range; " + action + " takes 1 to " + std::to_string(last);
}

std::string pageRangeMessage(const std::string& file, int32_t page, int32_t pages) {
    const std::string range = pages == 1 ? "the file holds one image" : "the file has pages 1 to " + std::to_string(pages);
    return file + ": --page " + std::to_string(page) + " is out of range; " + range;
}

std::string pageSizeMessage(const std::string& file, int32_t width, int32_t height) {
    return file + ": the picture is " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels; icon and cursor pages are at most 256 x 256";
}

std::string hotspotMessage(const std::string& file, const std::array<uint16_t, 2>& hotspot, int32_t width, int32_t height) {
    return file + ": the hot spot " + std::to_string(hotspot[0]) + "," + std::to_string(hotspot[1]) + " lies outside the " +
           std::to_string(width) + " x " + std::to_string(height) + " picture (--hotspot takes 0,0 to " +
           std::to_string(width - 1) + "," + std::to_string(height - 1) + ")";
}

std::string createdMessage(const std::string& file, size_t pages) {
    return "created " + file + " with " + plural(pages, "page", "pages");
}

std::string paletteMessage(const std::string& file) {
    return file + ": no palette entries (4 bytes each: blue, green, red, 0)";
}

std::string replaceMessage(const std::string& file, const std::string& why) { return "cannot replace " + file + ": " + why; }

std::string writeMessage(const std::string& file, const std::string& why) { return "cannot write " + file + ": " + why; }

std::string editMessage(const std::string& file, const std::string& why) { return "cannot edit " + file + ": " + why; }

}  // namespace orvbmp
