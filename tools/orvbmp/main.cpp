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
     "orvbmp convert --to png|FORMAT --out-dir DIR [-j N] [--page N | --all-pages] [--bpp N] FILE...\n"
     "orvbmp convert --raw WIDTHxHEIGHTxBITS [--compression none|rle4|rle8|bitfields] [--offset N]\n"
     "               [--palette FILE] [--masks R,G,B] [--top-down] IN OUT",
     "FORMAT is one of bmp, bmp-rle, os2v1, os2v2, ico, cur, ico-large; without --format, OUT's\n"
     "extension names it (.png, .bmp, .dib, .ico, .cur), and the two must agree\n"
     "--page N        convert page N of an icon or cursor file (default 1)\n"
     "--all-pages     write every page: OUT with the page number before the extension (x-1.png,\n"
     "                x-2.png, ...), or IN's name and the page number in OUT when OUT is a folder\n"
     "--bpp N         the depth to write (default the source's, where the format takes it);\n"
     "                bmp-rle needs 4 or 8; for icons, bitmap pages at N bits, or with --format\n"
     "                ico-large PNG pages at N bits (1, 4, 8, 24 or 32)\n"
     "--hotspot X,Y   the hot spot of every cursor page written (default a cursor source's, or 0,0)\n"
     "IMAGE...        each picture becomes a page: a picture with partial transparency, or of 256\n"
     "                pixels, a PNG-compressed page; others a bitmap page with a 1-bit mask\n"
     "--to FORMAT     with --out-dir: convert every FILE into DIR, on -j N threads (default one a\n"
     "                core); one line per failure, a summary, exit status 1 when any failed\n"
     "--raw WxHxBITS  IN is headerless pixel data of that size and depth; --compression, --offset\n"
     "                (where the data starts), --palette (8 bits or fewer: a file of 4-byte entries:\n"
     "                blue, green, red, 0), --masks (16 bits only) and --top-down (top row first)\n"
     "                describe it further\n",
     "orvbmp convert photo.png photo.bmp --format bmp-rle --bpp 8", runConvert},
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
     "--format F      the page's format (default the file's own type; an icon's page is PNG-\n"
     "                compressed for a picture with partial transparency or of 256 pixels)\n"
     "--bpp N         a bitmap page at N bits; with --format ico-large, a PNG page at N bits\n"
     "                (1, 4, 8, 24 or 32)\n"
     "--hotspot X,Y   a cursor page's hot spot (default a cursor IMAGE's, or 0,0)\n"
     "an edit that creates FILE says so; an edit that is refused or fails leaves FILE as it was\n",
     "orvbmp pages append app.ico app-256.png --format ico-large --bpp 32", runPages},
    {"sheet", "draw every page of an icon or cursor file side by side into one picture",
     "orvbmp sheet FILE OUT",
     "OUT's extension names the format written (.png, .bmp, .dib, .ico, .cur); transparent\n"
     "parts are drawn on a checkerboard\n",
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

namespace {

using namespace orvbmp;

// The names a first argument may be: the commands, and the words that ask for help or the version.
std::vector<std::string> firstWords() {
    std::vector<std::string> words;
    for (const Command& c : commands()) words.emplace_back(c.name);
    for (const char* w : {"help", "version", "--help", "--version"}) words.emplace_back(w);
    return words;
}

int printed(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    return kExitOk;
}

int runCommandLine(const std::vector<std::string>& args) {
    if (args.empty()) return usageError(nullptr, "no command given");
#if defined(_WIN32)
    // The runtime expanded the wildcards (Entry.cpp), and no Windows file name holds
    // * or ?: one left is a pattern that matched nothing, said as such rather than as
    // a file that cannot be opened.
    for (const std::string& arg : args)
        if (arg.find_first_of("*?") != std::string::npos) return fail("no file matches " + arg);
#endif
    const std::string& name = args[0];
    const Args rest = Args(args).subspan(1);
    // File names reach the kernel in UTF-16, and bytes that are not UTF-8 have no
    // UTF-16 form: a guess at one would name another file.
    for (const std::string& arg : args)
        if (!orv::validUtf8(arg))
            return usageError(findCommand(name) ? findCommand(name)->name : nullptr,
                              shown(arg) + " is not valid UTF-8: orvbmp takes file names in UTF-8 only");
    if (const Command* command = findCommand(name)) {
        if (asksForHelp(rest)) return printed(commandHelp(*command));
        setRunningCommand(command->name);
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
            if (command == nullptr) return usageError(nullptr, "no command " + rest[0] + didYouMean(rest[0], firstWords()));
            return printed(commandHelp(*command));
        }
        return printed(helpText());
    }
    if (name == "--version" || name == "-V" || name == "version") {
        return printed(versionText());
    }
    // What the build installs beside the program, written from the same tables.
    if (name == "--man-page" && rest.empty()) return printed(manPage());
    if (name == "--bash-completion" && rest.empty()) return printed(bashCompletion());
    return usageError(nullptr, unknownCommand(name, firstWords()));
}

}  // namespace

// The program itself; main or wmain (Entry.cpp) hands it the arguments in UTF-8.
// What it printed is checked at the end, as the GNU tools do: a full disk or a closed
// pipe behind standard output is a failure, with a message, never a silent success.
int toolMain(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int status = runCommandLine(args);
    return finishOutput(status);
}
