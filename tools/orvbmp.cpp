// orvbmp: inspect, convert and edit files of the bitmap family through the filter.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvkrnu/Api.h"

namespace {

const char* const kUsage =
    "usage: orvbmp info [--page N] [--json] FILE...\n";

int usageError(const char* why) {
    std::fprintf(stderr, "orvbmp: %s\n%s", why, kUsage);
    return 2;
}

bool parseInt(const char* text, int32_t& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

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

std::string failureMessage(const std::string& file, const orv::FileInfo& info) {
    if (info.openFailed) return "cannot open " + file + " for reading";
    return file + ": " + orv::resultMeaning(info.result) + " (" +
           (orv::resultName(info.result)[0] ? orv::resultName(info.result) : "code") + " " +
           std::to_string(info.result) + ")";
}

const char* rowOrderName(int32_t order) { return order == 1 ? "top-down" : "bottom-up"; }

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
    if (info.pages) std::printf("  %-12s %d of %d\n", "page", info.page.value_or(0), *info.pages);
    if (info.dpiX || info.dpiY)
        std::printf("  %-12s %s x %s dpi\n", "resolution", jsonOptional(info.dpiX).c_str(), jsonOptional(info.dpiY).c_str());
    std::printf("  %-12s %u\n", "byte size", info.byteSize);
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

int main(int argc, char** argv) {
    if (argc < 2) return usageError("no command given");
    const std::string command = argv[1];
    if (command == "info") return commandInfo(argc - 2, argv + 2);
    if (command == "--help" || command == "help") {
        std::printf("%s", kUsage);
        return 0;
    }
    return usageError(("unknown command " + command).c_str());
}
