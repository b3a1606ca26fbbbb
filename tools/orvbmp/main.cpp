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

// Each row is filled by position: name, summary, synopsis, details, example, then the function to
// run. The first five are all plain strings, so two swapped texts still compile and only show up
// in the help. Neighbouring literals join into one string, so the commas alone separate the
// columns. In every row the synopsis ends without a newline and the details end with one; a new
// row should keep to that. Nothing here compares the options named in the texts with what the run
// function accepts, so a change to one calls for a change to the other.
const Command kCommands[] = {
    {"info", "describe files: format, size, depth, pages, resolution, hot spots",
     "orvbmp info [--page N] [--json] FILE...",
     "--page N     describe page N of icon and cursor files (default 1); a page a file lacks is an error\n"
     "--json       one JSON object per file per line\n"
     "FILE - reads standard input\n"
     "PNG files are described by their header; a file whose rows are cut short is described and fails\n"
     "exit status: 0 when every file was described whole, 1 when any failed, 2 for a usage error\n",
     "orvbmp info --json photo.bmp", runInfo},
    {"convert", "convert files or headerless pixel data into another format, PNG, or an icon of many pictures",
     "orvbmp convert IN OUT [--page N | --all-pages] [--format FORMAT] [--bpp N] [--hotspot X,Y]\n"
     "orvbmp convert IMAGE... OUT.ico|OUT.cur [--format ico|cur|ico-large] [--bpp N] [--hotspot X,Y]\n"
     "               [--sizes LIST|favicon|windows] [--resize-filter F] [--linear] [--png-pages all|none|LIST]\n"
     "orvbmp convert --to png|FORMAT --out-dir DIR [-j N] [--files-from LIST [-0]] [--json] [--page N | --all-pages]\n"
     "               [--bpp N] FILE...\n"
     "orvbmp convert --raw WIDTHxHEIGHTxBITS [--compression none|rle4|rle8|bitfields] [--offset N]\n"
     "               [--palette FILE] [--masks R,G,B] [--top-down] IN OUT",
     "FORMAT is one of bmp, bmp-rle, os2v1, os2v2, ico, cur, ico-large; without --format, OUT's\n"
     "extension names it (.png, .bmp, .dib, .ico, .cur), and the two must agree\n"
     "--page N        convert page N of an icon or cursor file (default 1; an icon or cursor\n"
     "                written as an icon or cursor keeps every page unless --page names one)\n"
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
     "--to FORMAT     with --out-dir: convert every FILE into DIR on a pool of threads; one line per\n"
     "                failure and a summary; a progress line on a terminal for runs over a second\n"
     "--files-from L  with --out-dir: the names of more inputs, a line each, from the file L or, for\n"
     "                -, standard input; -0 takes names that end in NUL (find -print0, xargs -0)\n"
     "--json          with --out-dir: one JSON object per input as it finishes, the summary on\n"
     "                standard error\n"
     "-j N            at most N threads in all, the PNG encoder's too (default one a core)\n"
     "- as IN         reads standard input; - as OUT writes standard output, in the format\n"
     "                --format or --to names (a terminal is refused)\n"
     "--raw WxHxBITS  IN is headerless pixel data of that size and depth; --compression, --offset\n"
     "                (where the data starts), --palette (8 bits or fewer: a file of 4-byte entries:\n"
     "                blue, green, red, 0), --masks (16 bits only) and --top-down (top row first)\n"
     "                describe it further\n"
     "exit status: 0 when every input converted, 1 when any failed (the others are still done),\n"
     "2 for a usage error; signal N stops a batch (the files under way finished) and ends it by that\n"
     "signal (128 + N in a shell's $?)\n",
     "orvbmp convert logo.png app.ico --sizes windows", runConvert},
    {"pages", "list, create, edit, reorder or compact the pages of an icon or cursor file",
     "orvbmp pages [--json] FILE\n"
     "orvbmp pages insert|replace FILE IMAGE [--page N] [--format ico|cur|ico-large] [--bpp N] [--hotspot X,Y]\n"
     "orvbmp pages append FILE IMAGE [--format ico|cur|ico-large] [--bpp N] [--hotspot X,Y]\n"
     "orvbmp pages create FILE IMAGE... [--format ico|cur|ico-large] [--bpp N] [--hotspot X,Y]\n"
     "orvbmp pages delete FILE --page N\n"
     "orvbmp pages compact FILE\n"
     "orvbmp pages hotspot FILE --page N X,Y\n"
     "orvbmp pages move FILE --page N --to M\n"
     "orvbmp pages order FILE 3,1,2\n"
     "orvbmp pages sort FILE",
     "pages FILE      each page: size, depth, bitmap or PNG, byte size, offset, a cursor's hot spot,\n"
     "                and the bytes no page uses; --json prints one object per page\n"
     "insert          IMAGE becomes page N (1 to the page count + 1, default 1)\n"
     "replace         IMAGE replaces page N (default the last)\n"
     "append          IMAGE becomes the last page\n"
     "create          a new FILE with a page for each IMAGE\n"
     "delete          removes page N\n"
     "compact         rewrites FILE with its pages' bytes only, dropping what deleted and replaced\n"
     "                pages left behind\n"
     "hotspot         sets page N's hot spot (a cursor's) in its directory entry, and nothing else\n"
     "move            moves page N to place M; order puts every page in the order given (3,1,2);\n"
     "                sort puts the largest first, then the deepest; no page is encoded again,\n"
     "                each keeps its bytes and depth, and the images follow the new order\n"
     "--keep-layout   an edit keeps the layout the filter's own edit in place gives, the bytes\n"
     "                it leaves behind too (by default the file holds its directory and its\n"
     "                pages' bytes only, in page order after a reorder); a reorder then\n"
     "                changes the directory only\n"
     "--format F      the page's format (default the file's own type; an icon's page below 256\n"
     "                pixels is a 32-bit bitmap page, at 256 PNG-compressed)\n"
     "--bpp N         a bitmap page at N bits; with --format ico-large, a PNG page at N bits\n"
     "                (1, 4, 8, 24 or 32)\n"
     "--hotspot X,Y   a cursor page's hot spot (default a cursor IMAGE's, or 0,0)\n"
     "an edit that creates FILE says so; an edit that is refused or fails leaves FILE as it was\n"
     "pages - lists standard input\n"
     "exit status: 0 when it was done, 1 when it failed, 2 for a usage error\n",
     "orvbmp pages append app.ico app-256.png --format ico-large --bpp 32", runPages},
    {"sheet", "draw every page of an icon or cursor file side by side into one picture",
     "orvbmp sheet FILE OUT [--format png|FORMAT]",
     "OUT's extension or --format names the format written (.png, .bmp, .dib, .ico, .cur); the\n"
     "pages stand on one baseline, transparent parts on a checkerboard, each labelled under it with\n"
     "its number, size, depth and kind (bitmap or PNG); a cursor's hot spot is a red cross; - as OUT\n"
     "writes standard output, with --format\n"
     "exit status: 0 when it was written, 1 when it failed, 2 for a usage error\n",
     "orvbmp sheet app.ico app-pages.png", runSheet},
    {"check", "say which readers an icon or cursor file breaks, and why",
     "orvbmp check [--json] [--explain] [--for favicon|app] FILE...",
     "for each family of readers (Windows, Windows XP, the resource compiler, web browsers,\n"
     "gdk-pixbuf, python3-pil, ImageMagick, icoutils): fine, or BREAKS, with the page and the reason;\n"
     "notes for what a reader reads but handles its own way (a page it skips, a size it scales)\n"
     "it looks at: PNG pages and their sizes, pages above 256, directory entries whose size, bit\n"
     "count or byte count disagree with the image, images outside the file or overlapping, missing\n"
     "or short AND masks, 32-bit pages whose alpha is all 0, duplicate sizes, a PNG named .ico,\n"
     "hot spots, and bytes no page uses\n"
     "--json       one JSON object per file per line: facts, and per reader fine and its reasons\n"
     "--explain    for each reason, whether the tests hold it against the real reader or it\n"
     "             comes from the reader's documented rules, and which\n"
     "--for F      what the file is for: favicon (wants 16 and 32; the default for a name that\n"
     "             starts with favicon), app (wants 256) or any\n"
     "exit status: 0 when every reader family reads every file, 1 otherwise, 2 for a usage error\n",
     "orvbmp check --explain favicon.ico", runCheck},
    {"fix", "rewrite what an icon or cursor file says wrongly, without changing a pixel",
     "orvbmp fix FILE [OUT]",
     "directory entries are rewritten from the images' own headers (size, bit count, byte count),\n"
     "entries whose image lies outside the file are dropped, each with a line that says so, and\n"
     "bytes no page uses are removed; identical images are stored once\n"
     "without OUT, FILE is replaced through the same safe replacement as every edit; a file that\n"
     "needs nothing is left alone\n"
     "exit status: 0 when the file was fixed or needed nothing, 1 when it could not be, 2 for a\n"
     "usage error\n",
     "orvbmp fix broken.ico fixed.ico", runFix},
    {"optimize", "store each page of an icon or cursor file in its smallest form that reads the same",
     "orvbmp optimize FILE [OUT] [--png-pages all|none|SIZES] [--check]",
     "each page is stored in the smallest form that decodes to the same pixels and alpha: the\n"
     "fewest bits per pixel that hold its colours, or PNG; identical images are stored once, hot\n"
     "spots and the order of the pages are kept. A bitmap page stays a bitmap page, so that the\n"
     "readers that skip PNG pages keep it, and a PNG page stays PNG\n"
     "--png-pages P  all: a bitmap page may become PNG where that is smaller; SIZES (16,32,256):\n"
     "               at those sizes only; none: no page becomes PNG\n"
     "--check        read the written file back and refuse it unless every page decodes as before\n"
     "without OUT, FILE is replaced through the same safe replacement as every edit\n"
     "exit status: 0 when the file was written, 1 when it could not be, 2 for a usage error\n",
     "orvbmp optimize app.ico app-small.ico --check", runOptimize},
};

// Whether the arguments ask for help ("-h" or "--help" before any "--").
bool asksForHelp(Args args) {
    // The scan goes from left to right and knows nothing of which options take a value, so a -h
    // standing where a value belongs also counts as a request for help. Only whole arguments
    // match: --helpful is not --help.
    for (const std::string& arg : args) {
        // Everything after -- is an operand, so a file really named --help can be passed: "info --
        // --help" gives false here, while "info --help --" gives true because the request comes
        // first.
        if (arg == "--") return false;
        if (arg == "--help" || arg == "-h") return true;
    }
    // An empty argument list also ends here, so a bare "orvbmp info" goes on to the command
    // itself, which decides what a missing file means.
    return false;
}

}  // namespace

// The span takes its length from the array, so a new row is seen by every user of this function
// with no count to update. It points into static storage and stays valid for the whole run.
std::span<const Command> commands() { return kCommands; }

// Compares the text exactly, case included, and takes no abbreviations: "Convert" and "conv" both
// find nothing. The pointer returned leads into the static table, so callers may keep it and must
// not free it.
const Command* findCommand(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    // Null is an ordinary answer, not a failure: runCommandLine goes on from it to the help and
    // version words, and "help NAME" turns it into a usage error.
    return nullptr;
}

}  // namespace orvbmp

namespace {

using namespace orvbmp;

// The names a first argument may be: the commands, and the words that ask for help or the version.
std::vector<std::string> firstWords() {
    // The candidates for the suggestions made after a mistyped word. They start with the table's
    // names, so a new command can be suggested without a change here. The short forms -h and -V
    // and the two options for installed files are accepted by runCommandLine but left out of this
    // list.
    std::vector<std::string> words;
    for (const Command& c : commands()) words.emplace_back(c.name);
    for (const char* w : {"help", "version", "--help", "--version"}) words.emplace_back(w);
    return words;
}

// Prints a finished text and gives the success status, so that a caller can answer and return in
// one statement. The text must bring its own last newline, since fputs adds none.
int printed(const std::string& text) {
    // The result of the write is not looked at here; toolMain passes the status on to
    // finishOutput, which has the last word on whether the output arrived.
    std::fputs(text.c_str(), stdout);
    return kExitOk;
}

// Picks what to do from the first argument and returns the exit status. The order matters:
// arguments that cannot be used are refused first, then the table of commands is tried, then the
// built-in words, and what is left is an unknown command. The arguments come without the program's
// name, so args[0] is already the command.
int runCommandLine(const std::vector<std::string>& args) {
    // This has to come first, because args[0] and subspan(1) below both need at least one element.
    if (args.empty()) return usageError(nullptr, "no command given");
#if defined(_WIN32)
    // The runtime expanded the wildcards (Entry.cpp), and no Windows file name holds
    // * or ?: one left is a pattern that matched nothing, said as such rather than as
    // a file that cannot be opened.
    for (const std::string& arg : args)
        if (arg.find_first_of("*?") != std::string::npos) return fail("no file matches " + arg);
#endif
    const std::string& name = args[0];
    // A view into args, not a copy: it is valid while the caller's vector lives, which covers the
    // whole run of the command. For "convert a.png b.ico" it holds a.png and b.ico; for a lone
    // "info" it is empty.
    const Args rest = Args(args).subspan(1);
    // File names reach the kernel in UTF-16, and bytes that are not UTF-8 have no
    // UTF-16 form: a guess at one would name another file.
    for (const std::string& arg : args)
        if (!orv::validUtf8(arg))
            return usageError(findCommand(name) ? findCommand(name)->name : nullptr,
                              printable(arg) + " is not valid UTF-8: orvbmp takes file names in UTF-8 only");
    // The table is asked before the built-in words, so a row named "help" or "version" would hide
    // the word of that name below.
    if (const Command* command = findCommand(name)) {
        // Help is answered before the command starts, so "fix broken.ico --help" prints the text
        // and leaves the file untouched, even when the other arguments would be refused.
        if (asksForHelp(rest)) return printed(commandHelp(*command));
        // Set before the command is entered, so it already holds for whatever the command or the
        // handlers below report.
        setRunningCommand(command->name);
        // The commands catch what they can undo; whatever else is thrown ends the run
        // with a message and status 1, never through std::terminate.
        try {
            // The command's status goes back unchanged: 0, 1 when a file failed, or 2 for a usage
            // error.
            return command->run(rest);
        } catch (const std::bad_alloc&) {
            // bad_alloc is itself a std::exception, so this handler must stay ahead of the general
            // one; after it, it would never be reached and the user would see the library's own
            // wording.
            return fail(name + ": not enough memory");
        } catch (const std::exception& e) {
            // Caught by reference, so what() is the thrown type's own text; the command's name
            // goes in front, as in "convert: ...".
            return fail(name + ": " + e.what());
        }
    }
    if (name == "--help" || name == "-h" || name == "help") {
        // Only the plain word takes a command name. "help convert" gives the same text as "convert
        // --help", while "--help convert" ignores the second word and prints the general help.
        if (name == "help" && !rest.empty()) {
            // More than one name is refused rather than answered for the first alone. "help info
            // fix" is told that help takes one command name, and was given 2: info fix.
            if (rest.size() > 1) {
                std::string given;
                // The space goes in front of every name but the first, so the list neither starts
                // nor ends with one.
                for (const std::string& arg : rest) given += (given.empty() ? "" : " ") + arg;
                return usageError(nullptr, "help takes one command name, and was given " + std::to_string(rest.size()) +
                                               ": " + given);
            }
            // Exactly one argument is left at this point. It must be a row of the table, so "help
            // version" is refused although version is a word the program knows.
            const Command* command = findCommand(rest[0]);
            // An unknown name is a usage error, with a suggestion drawn from the same words as for
            // a mistyped command, and not a reason to fall back on the general help.
            if (command == nullptr) return usageError(nullptr, "no command " + rest[0] + didYouMean(rest[0], firstWords()));
            return printed(commandHelp(*command));
        }
        // Reached by --help and -h whatever follows them, and by help standing alone.
        return printed(helpText());
    }
    // Arguments after the version word are ignored, unlike those after help.
    if (name == "--version" || name == "-V" || name == "version") {
        return printed(versionText());
    }
    // What the build installs beside the program, written from the same tables.
    if (name == "--man-page" && rest.empty()) return printed(manPage());
    // Like --man-page, this counts only when it stands alone; with anything after it, it falls
    // through to the unknown command error below.
    if (name == "--bash-completion" && rest.empty()) return printed(bashCompletion());
    // Whatever matched nothing above ends here, options written before the command included:
    // "--json info a.ico" is judged by its first word, --json.
    return usageError(nullptr, unknownCommand(name, firstWords()));
}

}  // namespace

// The program itself; main or wmain (Entry.cpp) hands it the arguments in UTF-8.
// What it printed is checked at the end, as the GNU tools do: a full disk or a closed
// pipe behind standard output is a failure, with a message, never a silent success.
int toolMain(int argc, char** argv) {
    // Skips the program's name: with argc 3 for "orvbmp info a.bmp", args holds info and a.bmp.
    // When argc is 0 there is no name to skip, and starting at argv + 1 would put the start past
    // the end; the condition makes the range empty instead, which runCommandLine reports as no
    // command given.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The status is held rather than returned, because every way out of runCommandLine, the help
    // texts included, still has to pass the check of the output.
    const int status = runCommandLine(args);
    // finishOutput must come after the last thing printed, and its result, not the bare status, is
    // what the process ends with.
    return finishOutput(status);
}
