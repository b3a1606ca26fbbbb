#pragma once

// What the parts of orvbmp share: the command table, the ways in for images, the
// ways out, and the save formats as an option's choices.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/Api.h"
#include "api/Formats.h"
#include "api/IconReaders.h"
#include "api/Image.h"
#include "tools/orvbmp/Options.h"
#include "tools/orvbmp/Output.h"

namespace orvbmp {

using Args = std::span<const std::string>;  // the arguments after the command name

struct Command {
    const char* name;      // "convert"
    const char* summary;   // one line: what it does
    const char* synopsis;  // its usage, a line a form, "orvbmp NAME ..." as a person types it
    const char* details;   // what each form and option does, a line each, for `orvbmp help NAME`
    const char* example;   // one command line that works
    int (*run)(Args args);  // the exit status: 0, 1 (a file failed) or 2 (a usage error)
};

// Every command, in the order the usage lists them.
std::span<const Command> commands();
const Command* findCommand(const std::string& name);

int runInfo(Args args);
int runConvert(Args args);
int runPages(Args args);
int runSheet(Args args);
int runCheck(Args args);
int runFix(Args args);
int runOptimize(Args args);

using Hotspot = std::array<uint16_t, 2>;  // x, y
// The hot spot an --hotspot X,Y gave, when it was given (the option holds each number to 0..65535).
std::optional<Hotspot> hotspotFrom(const std::optional<std::vector<int64_t>>& numbers);

// A picture read for writing elsewhere: a page of a file, or a PNG.
struct Source {
    orv::Image image;
    int32_t pages = 1;               // pages the file holds: 1 unless it is an icon or cursor
    std::optional<Hotspot> hotspot;  // the page's, when it is a cursor page
};

// A read of one file from its description to its last load, made while the file is
// held (orv::ReadHold): edits through the kernel wait for it, and before each load
// intact() tells whether the name still leads to the bytes described.
class HeldRead {
public:
    // Whether the file is still the one held; a file that could not be held (its own
    // reads say why) counts as intact. Once false, changed() stays set.
    bool intact();
    bool changed() const { return changed_; }
    // The last check, after the last load: the file is let go, and intact() holds from then on.
    bool finish();
    orv::ReadHold hold;

private:
    bool changed_ = false;
};
// Runs `steps`, which describe FILE and load from it (asking read.intact() before each
// load), with FILE held, and checks it once more at their end. A file that changed
// meanwhile is read again from the start, once; a second change fails with "FILE: the
// file changed while it was read".
Failure readHeld(const std::string& path, const std::function<Failure(HeldRead& read)>& steps);
// "FILE: the file changed while it was read": what a step that finds read.intact()
// false returns (the round given up on says nothing), and the failure after the last round.
std::string changedMessage(const std::string& path);
// Whether two names lead to one file: the same file identity, or the same path.
bool sameFile(const std::string& a, const std::string& b);

// Whether the file starts with the PNG signature; read through `read`'s handle when it holds the file.
bool isPngFile(const std::string& path, const HeldRead* read = nullptr);
// Reads a PNG file; a picture above the pixel limit names the option that sets it.
bool readPngFile(const std::string& path, orv::Image& image, std::string& error);
// What a read that holds a file learnt of it first (countPages): whether it is a PNG,
// and otherwise the filter's description of its first page.
struct FirstLook {
    bool png = false;
    orv::FileInfo first;
};
// Reads page `page` of IN (a PNG, or any file the filter reads), held from its
// description to its load; a page the file does not have is refused with the pages it has.
Failure readSource(const std::string& path, int32_t page, Source& source);
// The same read as one step of a longer read that holds the file; `look`, when given,
// is what that read learnt of the file already, which is not asked again.
Failure readSource(HeldRead& read, const std::string& path, int32_t page, Source& source, const FirstLook* look = nullptr);
// A page of an icon or cursor file through `pages` (each shared image decoded once),
// the file checked first; `shown` names the page in a failure.
Failure readPage(HeldRead& read, orv::PageLoader& pages, const orv::PageInfo& page, Source& source, const std::string& shown);
// What a PageLoader of the tool keeps of images that entries to come share: a quarter
// of the memory budget.
uint64_t pagesKept();
// The number of pages of FILE (1 for a file without pages), or why it cannot be read;
// `look`, when given, gets whether it is a PNG and otherwise the filter's description
// of its first page.
Failure countPages(const std::string& path, int32_t& pages, FirstLook* look = nullptr, const HeldRead* read = nullptr);

// Where an output goes: a PNG file, or a file of one of the save formats.
struct OutputKind {
    const orv::SaveFormat* format = nullptr;  // nullptr: PNG
    bool explicitFormat = false;              // named by --format or --to, not by OUT's name
    bool png() const { return format == nullptr; }
};
// OUT's kind from --format (or --to) and OUT's extension, which must agree; a usage
// error when they contradict or neither names a kind (which suggests --format when
// the command has it).
std::optional<std::string> outputKind(const std::string& out, std::optional<int32_t> formatCode, OutputKind& kind,
                                      bool formatOption = true);
// The extension a file of that kind is given: ".png", ".bmp", ".ico" or ".cur".
std::string extensionOf(const OutputKind& kind);

// How pictures become the pages of an icon or cursor file.
struct PageChoice {
    bool cursor = false;                      // the file is a cursor: bitmap cursor pages
    const orv::SaveFormat* forced = nullptr;  // --format: ico-large makes every page PNG; ico is the default
    std::optional<int32_t> bits;              // --bpp: bitmap pages at that depth (with ico-large, PNG pages)
    std::optional<Hotspot> hotspot;           // --hotspot, for every cursor page written
    orv::PngPages png;                        // --png-pages: which icon pages are PNG
};
struct Picture {
    std::string name;  // for messages
    Source source;
};
// Sets the hot spot of page `page` of the cursor file at `path` (`shown` in messages)
// in its directory entry, in place: nothing else of the file changes.
Failure setHotspot(const std::string& path, const std::string& shown, uint32_t page, const Hotspot& hotspot);
// Refuses pictures no page can hold and a hot spot outside a picture, before anything is written.
Failure checkPictures(const std::vector<Picture>& pictures, const PageChoice& choice);
// Writes the pictures as pages into the icon or cursor file at `path` (`shown` in
// messages): inserted from page `first` on (1 for a new file, when `path` is absent
// or empty; the page count + 1 to append), or the one picture in place of page
// `first` when `replace` is set. Sets each cursor page's hot spot after its save.
Failure writePages(const std::string& path, const std::string& shown, const std::vector<Picture>& pictures,
                   const PageChoice& choice, int32_t first, bool replace = false);
// The pictures of a new icon with its PNG pages first: gdk-pixbuf draws the largest
// bitmap page damaged when a PNG page as large or larger follows it in the directory
// (check knows it as png_after_bitmap); the other readers do not mind the order.
void pngPagesFirst(std::vector<Picture>& pictures, const PageChoice& choice);
// Writes a new icon or cursor file OUT (through writeOutput) with a page for each
// picture: the kind's file type, every page PNG for ico-large, a hot spot given for every
// cursor page.
Failure writeIconFile(std::vector<Picture> pictures, const std::string& out, const OutputKind& kind, int32_t bits,
                      const std::optional<Hotspot>& hotspot);
// Writes one picture to OUT (through writeOutput): PNG, an icon or cursor with one
// page, or a bitmap at the depth given (0: the default for the format).
Failure writePicture(const Picture& picture, const std::string& out, const OutputKind& kind, int32_t bits,
                     const std::optional<Hotspot>& hotspot);

// A JSON string literal: quotes, backslashes and control characters escaped.
std::string jsonString(const std::string& s);
// A hot spot as JSON: [x,y], or null when there is none.
std::string hotspotJson(const std::optional<Hotspot>& hotspot);

// The save formats by name, for --format; only those that hold pages when pagesOnly is set.
ChoiceList saveFormatChoices(bool pagesOnly, std::optional<int32_t>* to);
// --bpp: a depth some save format takes.
Integer depthOption(std::optional<int32_t>* to);

}  // namespace orvbmp
