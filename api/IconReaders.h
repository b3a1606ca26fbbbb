#pragma once

// What the programs that read icons and cursors accept: the one place that knows it.
// A file is looked at for facts (a PNG page, an entry that lies about its image, an
// image outside the file, ...); a table of rules says what each fact does to each
// family of readers, why, and whether the suite holds that against the real reader or
// it comes from the reader's documented rules. The icon writer's defaults, check and
// optimize all ask this table.

#include <cstdint>
#include <span>
#include <vector>

namespace orv {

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
    CursorMask,        // a cursor's bitmap page below 32 bits whose AND mask makes pixels transparent
    Unreferenced,      // bytes that neither the directory nor any image uses
};

// A family of readers.
enum class Reader { Windows, WindowsXp, ResourceCompiler, Browsers, GdkPixbuf, Pil, ImageMagick, Icoutils };
inline constexpr Reader kReaderFamilies[] = {Reader::Windows,     Reader::WindowsXp, Reader::ResourceCompiler,
                                             Reader::Browsers,    Reader::GdkPixbuf, Reader::Pil,
                                             Reader::ImageMagick, Reader::Icoutils};
const char* readerName(Reader reader);  // "gdk-pixbuf"
const char* readerKey(Reader reader);   // "gdk_pixbuf", for JSON

// What a fact does to a reader.
enum class Effect {
    Note,       // reads the file as meant; worth knowing
    SkipsPage,  // leaves the page out and reads the others
    Breaks,     // refuses the file, or shows a wrong picture
};

struct Rule {
    Fact fact;
    Reader reader;
    Effect effect;
    const char* why;       // what the reader does, in words
    const char* source;    // kHeld (the suite holds it against the real reader), else the documented rule
    bool ifShown = false;  // the effect is the effect only when the page is the one the reader shows
};
inline constexpr const char* kHeld = "held";
bool isHeld(const Rule& rule);
// The rule for a fact and a reader; nullptr when the fact changes nothing for it.
const Rule* ruleFor(Fact fact, Reader reader);
// Whether the family shows a PNG page of this size (false: it skips or refuses one).
bool readsPngPages(Reader reader, int32_t size);

// A reader the suite runs, and the family whose rules it holds.
struct IconReader {
    const char* name;  // "gdk-pixbuf"
    Reader family;
};
std::span<const IconReader> iconReaders();

// The largest side of a bitmap page: the directory stores a side in a byte, and 256 as 0,
// which only readers of PNG pages expect.
constexpr int32_t kLargestBitmapPage = 255;
constexpr int32_t kLargestIconPage = 256;
// The depth of a bitmap page unless one is asked for: every reader family shows its alpha.
constexpr int32_t kBitmapPageDepth = 32;

// Which pages of an icon are PNG-compressed. The convention is the one every reader
// family holds with: bitmap pages below 256, which all of them show, and PNG at 256, a
// size only readers of PNG pages have a use for.
struct PngPages {
    enum class Mode { Convention, All, None, Sizes } mode = Mode::Convention;
    std::vector<int32_t> sizes;  // Mode::Sizes: pages whose larger side is one of these
};
bool isPngPage(const PngPages& rule, int32_t width, int32_t height);

}  // namespace orv
