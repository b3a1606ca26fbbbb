// orvbmp pages FILE
// orvbmp pages insert|replace|append FILE IMAGE [--page N] [--format F] [--bpp N]
// orvbmp pages delete FILE --page N

#include <cstdio>
#include <string>
#include <vector>

#include "api/Formats.h"
#include "kernel/Codes.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Options.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

namespace {

int listPages(const std::vector<std::string>& operands) {
    if (operands.size() != 1) return usageError("pages needs one FILE");
    const std::string& file = operands[0];
    std::vector<orv::PageInfo> pages;
    const int32_t rc = orv::listPages(file, pages);
    if (rc != RC_SUCCESS) return fail(pagesMessage(file, rc));
    std::printf("%-5s %6s %6s %5s %-7s %10s %10s\n", "page", "width", "height", "bits", "kind", "bytes", "offset");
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
    return allGood ? kExitOk : kExitFailed;
}

int deletePage(const std::vector<std::string>& operands, const std::optional<int32_t>& page) {
    if (operands.size() > 1) return usageError("unexpected " + operands[1]);
    if (operands.empty() || page.value_or(0) == 0) return usageError("pages delete needs FILE and --page N");
    const std::string& file = operands[0];
    const int32_t rc = orv::deletePage(file, *page);
    if (rc != RC_SUCCESS) return fail(codeMessage(file, rc) + kFileUnchanged);
    return kExitOk;
}

// insert makes IMAGE page N (page 1 unless given), append adds it after the last page, and replace
// puts it in place of page N (the last unless given).
int editPage(const std::string& verb, const std::vector<std::string>& operands, const std::optional<int32_t>& page,
             const std::optional<int32_t>& bits, const std::optional<int32_t>& formatCode) {
    if (operands.size() != 2) return usageError("pages " + verb + " needs FILE and IMAGE");
    const std::string& file = operands[0];
    orv::Image image;
    std::string error;
    if (!readSource(operands[1], 1, image, error)) return fail(error);
    const orv::SaveFormat* format = formatCode ? orv::findSaveFormat(*formatCode) : nullptr;
    if (format == nullptr) {
        // The file's own type; a file that does not exist yet becomes an icon.
        const orv::FileInfo described = orv::info(file);
        format = orv::findSaveFormat(described.result == RC_SUCCESS && described.format == FMT_CURSOR ? "cur" : "ico");
    }
    const int32_t depth = bits.value_or(0) != 0 ? *bits : orv::defaultDepth(*format, image);
    orv::SaveOptions options;
    options.page = verb == "append" ? -1 : page.value_or(verb == "replace" ? -1 : 1);
    options.fileFlags = verb == "replace" ? uint32_t{SAVE_REPLACE_PAGE} : uint32_t{SAVE_INSERT_PAGE};
    const int32_t rc = orv::save(image, file, format->code, depth, options);
    if (rc != RC_SUCCESS) return fail(saveMessage(file, *format, depth, rc) + kFileUnchanged);
    return kExitOk;
}

}  // namespace

int runPages(Args args) {
    std::optional<int32_t> page, bits, formatCode;
    const ChoiceList formats = saveFormatChoices(true, &formatCode);
    const Option editOptions[] = {
        {"--page", Integer{&page}, "a number"},
        {"--bpp", Integer{&bits}, "a number"},
        {"--format", formats, choiceNames(formats, " or ")},
    };
    const Option deleteOptions[] = {
        {"--page", Integer{&page}, "a number"},
    };
    const Verb verbs[] = {
        {"insert", editOptions},
        {"replace", editOptions},
        {"append", editOptions},
        {"delete", deleteOptions},
    };
    Parsed parsed;
    if (auto why = parseArguments(args, {}, parsed, verbs)) return usageError(*why);
    if (parsed.verb == nullptr) return listPages(parsed.operands);
    const std::string verb = parsed.verb->name;
    if (verb == "delete") return deletePage(parsed.operands, page);
    return editPage(verb, parsed.operands, page, bits, formatCode);
}

}  // namespace orvbmp
