// orvbmp: inspect, convert and edit files of the bitmap family through the filter.
// The commands are a table: a new one is a row here and a file of its own.

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "api/Api.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

namespace {

const Command kCommands[] = {
    {"info", "describe files: format, size, depth, pages, resolution, hot spots",
     "orvbmp info [--page N] [--json] FILE...",
     "--page N     describe page N of icon and cursor files (default 1); a page a file lacks is an error\n"
     "--json       one JSON object per file per line\n"
     "exit status: 0 when every file was described, 1 when any failed, 2 for a usage error\n",
     "orvbmp info --json photo.bmp", runInfo},
    {"convert", "convert files or headerless pixel data into another format, PNG, or an icon of many pictures",
     "orvbmp convert IN OUT [--page N | --all-pages] [--format FORMAT] [--bpp N] [--hotspot X,Y]\n"
     "orvbmp convert IMAGE... OUT.ico|OUT.cur [--format ico|cur|ico-large] [--bpp N] [--hotspot X,Y]\n"
     "               [--sizes LIST|favicon|windows] [--resize-filter F] [--linear] [--png-pages all|none|LIST]\n"
     "orvbmp convert --to png|FORMAT --out-dir DIR [-j N] [--page N | --all-pages] [--bpp N] FILE...\n"
     "orvbmp convert --raw WIDTHxHEIGHTxBITS [--compression none|rle4|rle8|bitfields] [--offset N]\n"
     "               [--palette FILE] [--masks R,G,B] [--top-down] IN OUT",
     "FORMAT is one of bmp, bmp-rle, os2v1, os2v2, ico, cur, ico-large; without --format, OUT's\n"
     "extension names it (.png, .bmp, .dib, .ico, .cur), and the two must agree\n"
     "--page N        convert page N of an icon or cursor file (default 1)\n"
     "--all-pages     write every page: OUT with the page number before the extension (x-1.png,\n"
     "                x-2.png, ...), or IN's name and the page number in OUT when OUT is a folder\n"
     "--bpp N         the depth to write (default the source's, where the format takes it);\n"
     "                bmp-rle needs 4 or 8; for icons, bitmap pages at N bits (default 32), or\n"
     "                with --format ico-large PNG pages at N bits (1, 4, 8, 24 or 32)\n"
     "--hotspot X,Y   the hot spot of every cursor page written (default a cursor source's, or 0,0);\n"
     "                with --sizes, the largest page's, scaled to the others toward the top left;\n"
     "                SIZE:X,Y,SIZE:X,Y... gives each size its own (16:1,1,32:3,3)\n"
     "IMAGE...        each picture becomes a page: below 256 pixels a 32-bit bitmap page (blue,\n"
     "                green, red and alpha, and a mask where the alpha is 0), at 256 a PNG page;\n"
     "                --format ico gives the same pages, ico-large makes every page PNG\n"
     "--sizes LIST    the pages' sizes (1 to 256): a picture of that size is used as drawn, the\n"
     "                others are resized from the largest picture, its proportions kept;\n"
     "                favicon is 16,32,48, windows 16,24,32,48,64,256\n"
     "--resize-filter F\n"
     "                the filter: mitchell (default), catmull-rom, bspline, triangle or box; the\n"
     "                resizing weighs colour by alpha, so transparent pixels lend edges no colour\n"
     "--linear        resize in linear light (the picture's values read as sRGB)\n"
     "--png-pages P   which icon pages are PNG: all, none, or a LIST of sizes (default 256)\n"
     "--to FORMAT     with --out-dir: convert every FILE into DIR, on -j N threads (default one a\n"
     "                core); one line per failure, a summary, exit status 1 when any failed\n"
     "--raw WxHxBITS  IN is headerless pixel data of that size and depth; --compression, --offset\n"
     "                (where the data starts), --palette (8 bits or fewer: a file of 4-byte entries:\n"
     "                blue, green, red, 0), --masks (16 bits only) and --top-down (top row first)\n"
     "                describe it further\n",
     "orvbmp convert logo.png app.ico --sizes windows", runConvert},
    {"pages", "list, create, insert, replace, append, delete or compact the pages of an icon or cursor file",
     "orvbmp pages [--json] FILE\n"
     "orvbmp pages insert|replace FILE IMAGE [--page N] [--format ico|cur|ico-large] [--bpp N] [--hotspot X,Y]\n"
     "orvbmp pages append FILE IMAGE [--format ico|cur|ico-large] [--bpp N] [--hotspot X,Y]\n"
     "orvbmp pages create FILE IMAGE... [--format ico|cur|ico-large] [--bpp N] [--hotspot X,Y]\n"
     "orvbmp pages delete FILE --page N\n"
     "orvbmp pages compact FILE",
     "pages FILE      each page: size, depth, bitmap or PNG, byte size, offset, a cursor's hot spot,\n"
     "                and the bytes no page uses; --json prints one object per page\n"
     "insert          IMAGE becomes page N (1 to the page count + 1, default 1)\n"
     "replace         IMAGE replaces page N (default the last)\n"
     "append          IMAGE becomes the last page\n"
     "create          a new FILE with a page for each IMAGE\n"
     "delete          removes page N\n"
     "compact         rewrites FILE with its pages' bytes only, dropping what deleted and replaced\n"
     "                pages left behind\n"
     "--format F      the page's format (default the file's own type; an icon's page below 256\n"
     "                pixels is a 32-bit bitmap page, at 256 PNG-compressed)\n"
     "--bpp N         a bitmap page at N bits; with --format ico-large, a PNG page at N bits\n"
     "                (1, 4, 8, 24 or 32)\n"
     "--hotspot X,Y   a cursor page's hot spot (default a cursor IMAGE's, or 0,0)\n"
     "an edit that creates FILE says so; an edit that is refused or fails leaves FILE as it was\n",
     "orvbmp pages append app.ico app-256.png --format ico-large --bpp 32", runPages},
    {"sheet", "draw every page of an icon or cursor file side by side into one picture",
     "orvbmp sheet FILE OUT",
     "OUT's extension names the format written (.png, .bmp, .dib, .ico, .cur); the pages stand\n"
     "on one baseline, transparent parts on a checkerboard, each labelled under it with its\n"
     "number, size, depth and kind (bitmap or PNG); a cursor's hot spot is a red cross\n",
     "orvbmp sheet app.ico app-pages.png", runSheet},
};

// Whether the arguments ask for help ("-h" or "--help" before any "--").
bool asksForHelp(Args args) {
    for (const std::string& arg : args) {
        if (arg == "--") return false;
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

// The argument as it can be shown: the bytes that are not UTF-8 as \xHH.
std::string shown(const std::string& arg) {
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

}  // namespace

std::span<const Command> commands() { return kCommands; }

const Command* findCommand(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

}  // namespace orvbmp

// The program itself; main or wmain (Entry.cpp) hands it the arguments in UTF-8.
int toolMain(int argc, char** argv) {
    using namespace orvbmp;
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty()) return usageError(nullptr, "no command given");
    const std::string& name = args[0];
    const Args rest = Args(args).subspan(1);
    // File names reach the kernel in UTF-16, and bytes that are not UTF-8 have no
    // UTF-16 form: a guess at one would name another file.
    for (const std::string& arg : args)
        if (!orv::validUtf8(arg))
            return usageError(findCommand(name) ? findCommand(name)->name : nullptr,
                              shown(arg) + " is not valid UTF-8: orvbmp takes file names in UTF-8 only");
    if (const Command* command = findCommand(name)) {
        if (asksForHelp(rest)) {
            std::printf("%s", commandHelp(*command).c_str());
            return kExitOk;
        }
        // The commands catch what they can undo; whatever else is thrown ends the run
        // with a message and status 1, never through std::terminate.
        try {
            return command->run(rest);
        } catch (const std::bad_alloc&) {
            return fail(name + ": not enough memory");
        } catch (const std::exception& e) {
            return fail(name + ": " + e.what());
        }
    }
    if (name == "--help" || name == "-h" || name == "help") {
        if (name == "help" && !rest.empty()) {
            if (rest.size() > 1) {
                std::string given;
                for (const std::string& arg : rest) given += (given.empty() ? "" : " ") + arg;
                return usageError(nullptr, "help takes one command name, and was given " + std::to_string(rest.size()) +
                                               ": " + given);
            }
            const Command* command = findCommand(rest[0]);
            if (command == nullptr) return usageError(nullptr, "no command " + rest[0]);
            std::printf("%s", commandHelp(*command).c_str());
            return kExitOk;
        }
        std::printf("%s", helpText().c_str());
        return kExitOk;
    }
    if (name == "--version") {
        std::printf("%s", versionText().c_str());
        return kExitOk;
    }
    return usageError(nullptr, "unknown command " + name);
}
