// orvbmp: inspect, convert and edit files of the bitmap family through the filter.
// The commands are a table: a new one is a row here and a file of its own.

#include <cstdio>
#include <string>
#include <vector>

#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

namespace {

const Command kCommands[] = {
    {"info", "describe files: format, size, depth, pages, resolution",
     "orvbmp info [--page N] [--json] FILE...",
     "orvbmp info --json photo.bmp", runInfo},
    {"convert", "convert a file or headerless pixel data into another format, or PNG",
     "orvbmp convert IN OUT [--page N] [--format bmp|bmp-rle|os2v1|os2v2|ico|cur|ico-large] [--bpp N]\n"
     "orvbmp convert --raw WIDTHxHEIGHTxBITS [--compression none|rle4|rle8|bitfields] [--offset N]\n"
     "               [--palette FILE] [--masks R,G,B] [--top-down] IN OUT",
     "orvbmp convert photo.png photo.bmp --format bmp-rle --bpp 8", runConvert},
    {"pages", "list, insert, replace, append or delete the pages of an icon or cursor file",
     "orvbmp pages FILE\n"
     "orvbmp pages insert|replace|append FILE IMAGE [--page N] [--format ico|cur|ico-large] [--bpp N]\n"
     "orvbmp pages delete FILE --page N",
     "orvbmp pages append app.ico app-256.png --format ico-large --bpp 32", runPages},
    {"sheet", "draw every page of an icon or cursor file side by side into a PNG",
     "orvbmp sheet FILE OUT.png",
     "orvbmp sheet app.ico app-pages.png", runSheet},
};

const Command* findCommand(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

}  // namespace

std::span<const Command> commands() { return kCommands; }

}  // namespace orvbmp

int main(int argc, char** argv) {
    using namespace orvbmp;
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty()) return usageError("no command given");
    const std::string& name = args[0];
    if (const Command* command = findCommand(name)) return command->run(Args(args).subspan(1));
    if (name == "--help" || name == "help") {
        std::printf("%s", usageText().c_str());
        return kExitOk;
    }
    return usageError("unknown command " + name);
}
