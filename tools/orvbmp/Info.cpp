// orvbmp info [--page N] [--json] FILE...

#include <cstdio>
#include <string>
#include <vector>

#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Options.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

namespace {

std::string jsonString(const std::string& s) {
    std::string out = "\"";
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

std::string jsonOptional(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : "null"; }

const char* rowOrderName(int32_t order) { return order == 1 ? "top-down" : "bottom-up"; }

std::string jsonProblems(const std::vector<orv::ImageProblem>& problems) {
    std::string out = "[";
    for (size_t i = 0; i < problems.size(); ++i) out += (i > 0 ? "," : "") + jsonString(problemText(problems[i]));
    return out + "]";
}

// " (cannot be decoded: ...)" behind a value that has the problem, or (byte size) that
// follows from a width with one; else nothing.
std::string mark(const std::vector<orv::ImageProblem>& problems, orv::ImageProblem::Kind kind) {
    for (const orv::ImageProblem& p : problems)
        if (p.kind == kind || kind == orv::ImageProblem::Kind::ByteSize)
            return " (cannot be decoded: " + problemText(p) + ")";
    return "";
}

void printJson(const std::string& file, const orv::FileInfo& info) {
    std::string line = "{\"file\":" + jsonString(file) + ",\"result\":" + std::to_string(info.result) +
                       ",\"result_name\":" + jsonString(orv::resultName(info.result));
    if (info.result != 1) {
        line += ",\"message\":" + jsonString(infoMessage(file, info)) + "}";
    } else {
        line += ",\"format\":" + std::to_string(info.format) + ",\"format_name\":" + jsonString(orv::formatName(info.format)) +
                ",\"width\":" + std::to_string(info.width) + ",\"height\":" + std::to_string(info.height) +
                ",\"bits_per_pixel\":" + std::to_string(info.bitsPerPixel) + ",\"compression\":" + jsonString(info.compression) +
                ",\"row_order\":" + jsonString(rowOrderName(info.rowOrder)) + ",\"page\":" + jsonOptional(info.page) +
                ",\"pages\":" + jsonOptional(info.pages) + ",\"dpi_x\":" + jsonOptional(info.dpiX) +
                ",\"dpi_y\":" + jsonOptional(info.dpiY) + ",\"byte_size\":" + std::to_string(info.byteSize) +
                ",\"problems\":" + jsonProblems(orv::imageProblems(info)) + "}";
    }
    std::printf("%s\n", line.c_str());
}

void printTable(const std::string& file, const orv::FileInfo& info) {
    std::printf("%s\n", file.c_str());
    if (info.result != 1) {
        std::printf("  %-12s %s\n", "error", infoMessage(file, info).c_str());
        return;
    }
    const std::vector<orv::ImageProblem> problems = orv::imageProblems(info);
    std::printf("  %-12s %s\n", "format", orv::formatName(info.format));
    std::printf("  %-12s %d x %d%s\n", "size", info.width, info.height,
                mark(problems, orv::ImageProblem::Kind::Width).c_str());
    std::printf("  %-12s %d bits per pixel\n", "depth", info.bitsPerPixel);
    std::printf("  %-12s %s\n", "compression", info.compression.empty() ? "none" : info.compression.c_str());
    std::printf("  %-12s %s\n", "row order", rowOrderName(info.rowOrder));
    if (info.pages) std::printf("  %-12s %d of %d\n", "page", info.page.value_or(0), *info.pages);
    if (info.dpiX || info.dpiY)
        std::printf("  %-12s %s x %s dpi\n", "resolution", jsonOptional(info.dpiX).c_str(), jsonOptional(info.dpiY).c_str());
    std::printf("  %-12s %u%s\n", "byte size", info.byteSize, mark(problems, orv::ImageProblem::Kind::ByteSize).c_str());
}

}  // namespace

int runInfo(Args args) {
    std::optional<int32_t> page;
    bool json = false;
    const Option options[] = {
        {"--page", Integer{&page}, "a number"},
        {"--json", Flag{&json}},
    };
    Parsed parsed;
    if (auto why = parseArguments(args, options, parsed)) return usageError(*why);
    if (parsed.operands.empty()) return usageError("info needs at least one file");

    bool allGood = true;
    for (const std::string& file : parsed.operands) {
        const orv::FileInfo info = orv::info(file, page.value_or(1));
        if (info.result != 1) allGood = false;
        if (json) {
            printJson(file, info);
        } else {
            printTable(file, info);
        }
    }
    return allGood ? kExitOk : kExitFailed;
}

}  // namespace orvbmp
