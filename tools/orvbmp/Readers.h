#pragma once

// What the readers of icon and cursor files accept: the one place that knows it.
// A file is looked at for facts (a PNG page, an entry that lies about its image, an
// image outside the file, ...); a table says what each fact does to each family of
// readers, why, and whether the suite holds that against the real reader or it
// comes from the reader's documented rules. check reports from it; optimize and
// the icon writer's defaults ask it which page forms a family reads.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/orvbmp/IconFile.h"

namespace orvbmp {

enum class Fact {
    PngFile,           // a PNG stream under an icon's name: no directory at all
    NotIcon,           // neither an icon directory nor a PNG
    NoPages,           // a directory of 0 entries
    DirectoryCut,      // the file ends inside the directory
    PngPage,           // a PNG-compressed page below 256 pixels
    PngPage256,        // a PNG-compressed page of 256 pixels
    Above256,          // a page above 256 pixels a side
    LyingSize,         // the entry's width or height is not the image's
    LyingDepth,        // the entry's bit count is not the bitmap's
    LyingBytes,        // the entry's byte count is not what the image takes
    OutsideFile,       // the entry's bytes run past the end of the file
    Overlap,           // the image's bytes overlap another page's, which is not the same image
    MaskMissing,       // a bitmap page below 32 bits whose AND mask the entry's bytes do not hold whole
    MaskMissing32,     // the same for a 32-bit page, whose alpha stands in for it
    AlphaZero,         // a 32-bit page whose alpha is 0 everywhere
    BadImage,          // an image header no reader can take (size, depth)
    PngAfterBitmap,    // a PNG page at least as large as the largest bitmap page, after it in the directory
    DuplicateSize,     // two pages of the same size and depth
    FaviconSizes,      // a favicon without 16 and 32
    No256,             // an application icon without 256
    CursorNoHotspots,  // a cursor whose pages all have their hot spot at 0,0
    HotspotOutside,    // a cursor page's hot spot outside the page
    Unreferenced,      // bytes that neither the directory nor any image uses
};

enum class Reader { Windows, WindowsXp, ResourceCompiler, Browsers, GdkPixbuf, Pil, ImageMagick, Icoutils };
inline constexpr Reader kReaders[] = {Reader::Windows,   Reader::WindowsXp, Reader::ResourceCompiler,
                                      Reader::Browsers,  Reader::GdkPixbuf, Reader::Pil,
                                      Reader::ImageMagick, Reader::Icoutils};
const char* readerName(Reader reader);   // "gdk-pixbuf"
const char* readerKey(Reader reader);    // "gdk_pixbuf", for JSON
const char* readerWho(Reader reader);    // "GNOME's image loader (gdk-pixbuf 2.42)"

// What a fact does to a reader.
enum class Effect {
    Note,       // reads the file as meant; worth knowing
    SkipsPage,  // leaves the page out and reads the others
    Breaks,     // refuses the file, or shows a wrong picture
};

struct Finding {
    Fact fact;
    int32_t page = 0;    // 0: the file as a whole
    std::string detail;  // what was found, for a person
};

// What the caller says the file is for, where a fact depends on it.
enum class Purpose { Any, Favicon, Application };

// The facts of a file, page by page in directory order, then those of the file as a whole.
std::vector<Finding> findFacts(const IconFile& file, Purpose purpose);

struct Rule {
    Fact fact;
    Reader reader;
    Effect effect;
    const char* why;     // what the reader does, in words
    const char* source;  // "held" (the suite holds it against the real reader), else the documented rule
    bool ifShown = false;  // the effect is the effect only when the page is the one the reader shows
};
// The rule for a fact and a reader; nullptr when the fact changes nothing for it.
const Rule* ruleFor(Fact fact, Reader reader);
// The page a reader that shows one page shows (python3-pil: the largest; gdk-pixbuf: the
// largest bitmap page; the last of equals); 0 for a reader that reads every page.
int32_t shownPage(const IconFile& file, Reader reader);
// Whether a page of this form is read by the family: PNG or bitmap, at a size.
bool readsPngPages(Reader reader, int32_t size);

struct Verdict {
    Reader reader;
    bool fine = true;
    std::vector<std::pair<const Finding*, const Rule*>> reasons;  // in the order of the findings
};
// Per family: fine unless a finding breaks it or it skips every page.
std::vector<Verdict> verdicts(const IconFile& file, const std::vector<Finding>& findings);

}  // namespace orvbmp
