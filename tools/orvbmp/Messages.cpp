#include "tools/orvbmp/Messages.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "kernel/Codes.h"
#include "tools/orvbmp/Tool.h"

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

// "1, 4, 8, 16, 24 or 32"; for a run-length format, "4 or 8 (1 and 24 are written uncompressed)".
std::string depthsText(const orv::SaveFormat& format) {
    if (format.encodedDepths.empty()) return joinDepths({format.depths.begin(), format.depths.end()}, " or ");
    std::vector<int32_t> plain;
    for (int32_t bits : format.depths)
        if (std::ranges::find(format.encodedDepths, bits) == format.encodedDepths.end()) plain.push_back(bits);
    std::string out = joinDepths({format.encodedDepths.begin(), format.encodedDepths.end()}, " or ");
    if (!plain.empty())
        out += " (" + joinDepths(plain, " and ") + (plain.size() == 1 ? " is" : " are") + " written uncompressed)";
    return out;
}

}  // namespace

std::string usageText() {
    std::string out;
    const char* prefix = "usage: ";
    for (const Command& c : commands()) {
        std::string_view lines = c.synopsis;
        while (!lines.empty()) {
            const size_t end = std::min(lines.find('\n'), lines.size());
            out.append(prefix).append(lines.substr(0, end)).append("\n");
            prefix = "       ";
            lines.remove_prefix(std::min(end + 1, lines.size()));
        }
    }
    return out + "every command takes --max-pixels N: the largest image it loads (default 134217728 pixels)\n";
}

int usageError(const std::string& why) {
    std::fprintf(stderr, "orvbmp: %s\n%s", why.c_str(), usageText().c_str());
    return kExitUsage;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "orvbmp: %s\n", message.c_str());
    return kExitFailed;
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

std::string codeMessage(const std::string& file, int32_t code) {
    const char* name = orv::resultName(code);
    return file + ": " + orv::resultMeaning(code) + " (" + (name[0] ? name : "code") + " " + std::to_string(code) + ")";
}

std::string infoMessage(const std::string& file, const orv::FileInfo& info) {
    if (info.openFailed) return "cannot open " + file + " for reading";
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

std::string loadMessage(const std::string& file, const orv::LoadResult& result) {
    if (result.problem) return file + ": the header gives " + problemText(*result.problem) + " (RC_FORMAT -9)";
    if (result.aboveLimit)
        return file + ": the image is " + std::to_string(result.width) + " x " + std::to_string(result.height) +
               " pixels, above the limit of " + std::to_string(orv::maxPixels()) + " (--max-pixels)";
    return codeMessage(file, result.result);
}

std::string pngReadMessage(const std::string& error, bool aboveLimit) {
    return aboveLimit ? error + " (--max-pixels)" : error;
}

std::string pagesMessage(const std::string& file, int32_t code) {
    if (code == RC_FORMAT) return file + ": not an icon or cursor file (RC_FORMAT)";
    return codeMessage(file, code);
}

std::string saveMessage(const std::string& file, const orv::SaveFormat& format, int32_t bits, int32_t code) {
    if (code == RC_BITS_PER_PIXEL)
        return file + ": " + format.name + " files take " + depthsText(format) + " bits per pixel, not " +
               std::to_string(bits) + " (RC_BITS_PER_PIXEL)";
    if (code == RC_RANGE && format.maxSide != 0)
        return file + ": " + format.name + (format.pages ? " entries" : " files") + " are at most " +
               std::to_string(format.maxSide) + " pixels wide and high (RC_RANGE)";
    return codeMessage(file, code);
}

std::string paletteMessage(const std::string& file) {
    return file + ": no palette entries (4 bytes each: blue, green, red, 0)";
}

std::string replaceMessage(const std::string& file, const std::string& why) { return "cannot replace " + file + ": " + why; }

}  // namespace orvbmp
