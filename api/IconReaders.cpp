/*
 * Holds what each family of icon-reading programs does with a peculiar icon or cursor file, as one
 * constant table looked up by a fact and a reader. ruleFor is the only function that scans the
 * table; readsPngPages draws its yes or no from the rule found, and isHeld classifies a rule by
 * its source text. isPngPage answers a different question, which pages are to be PNG, and consults
 * no rule. The data is constant and lives as long as the program, so returned pointers and spans
 * stay valid and the calls need no order.
 */
#include "api/IconReaders.h"

#include <algorithm>
#include <cstring>

namespace orv {

namespace {

// Where the rules that no reader here can hold come from.
constexpr const char* kIconFormat =
    "Microsoft, \"Icons\" (Win32 menus and resources): an ICONDIR of ICONDIRENTRY records, each "
    "image a BITMAPINFOHEADER with the colour rows and then the AND mask, or a PNG stream (Windows Vista on)";
// Backs two rows with different effects. Below 256 pixels a PNG page breaks the icon for Windows
// XP, because XP picks that page at its size and then cannot draw it. At 256 the page is merely
// skipped, because XP never asks for that size.
constexpr const char* kXpPng =
    "Windows XP and earlier use only the images of an icon that are not compressed; PNG images came with "
    "Windows Vista (Microsoft, \"Icons\": 256 x 256 images are stored PNG-compressed)";
// The rows citing this are Notes, not Breaks, since the later compilers copy the page. As a result
// readsPngPages counts the resource compiler among the readers of PNG pages at every size.
constexpr const char* kRcPng =
    "the resource compilers of Visual Studio 2005 and earlier abort on an icon with a PNG image; later ones "
    "and windres copy it";
// The compiler copies bytes without decoding them, which decides its effects: a wrong byte count
// or offset is a Breaks, while damage inside the copied bytes, such as a missing mask or an
// overlap, is just a Note.
constexpr const char* kRcCopies =
    "a resource compiler copies each image as the directory gives it: bytesInRes bytes from imageOffset "
    "(Microsoft, \"Icons\": GRPICONDIRENTRY)";
// Cited by Windows XP rows alone; the Windows rows for the same facts cite kHeld. It explains why
// a 32-bit page without its AND mask breaks there, while one whose alpha is all 0 is a Note: the
// mask is there to draw with.
constexpr const char* kCreateIcon =
    "Windows decodes the image with CreateIconFromResourceEx from the entry's bytes: the header's size, the "
    "colour rows and the AND mask must be there; a 32-bit image whose alpha is all 0 is drawn with the AND "
    "mask instead";
// Choosing and drawing use different sources, so an entry that lies about size or depth is a Note.
// An entry of 32 x 32 over a 48 x 48 image is chosen for 32, and the 48 x 48 image is what gets
// drawn.
constexpr const char* kPicksEntry =
    "Windows chooses the entry by the directory's width, height and bit count (LookupIconIdFromDirectoryEx) "
    "and then draws the image its header describes";
// Backs the Windows XP and resource compiler rows for pages above 256. The Windows row for that
// fact cites kHeld and is milder, a Note that the page is drawn scaled.
constexpr const char* kMaxSize = "icon and cursor images are at most 256 x 256 (Microsoft, \"Icons\")";
constexpr const char* kBrowserIco =
    "browsers sniff the content (WHATWG MIME Sniffing: image/png by its signature) and decode ICO pages as "
    "BMP or PNG; an <img> shows the largest page the directory gives";
// Source of the FaviconSizes rule, the one browser row that does not cite kHeld.
constexpr const char* kFavicon =
    "browsers show a favicon at 16 x 16 in tabs and 32 x 32 on high-density screens and shortcuts; "
    "without them they scale another size";
// Source of the No256 rule. Its effect is a Note because the icon still shows, scaled up from a
// smaller page.
constexpr const char* kExplorer256 =
    "Explorer's large and extra-large views draw 256 x 256; without that page they scale up a smaller one";
// Used for cursors whose hot spots are all 0,0, on both Windows families, and for a hot spot
// outside the page on Windows XP; the Windows row for the latter cites kHeld.
constexpr const char* kHotspot = "a cursor's hot spot is a point of its image (Microsoft, \"About Cursors\")";

// One row for each fact and reader that matter to each other. A pair must appear once at most,
// because ruleFor returns the first match and a second row would never be seen. A pair left out
// means the fact changes nothing for that reader: LyingDepth has rows for the two Windows families
// only. No WindowsXp or ResourceCompiler row cites kHeld, in step with kTested, which lists
// neither. A trailing true sets ifShown: a lying size spoils a browser's picture only if that page
// is shown, but makes gdk-pixbuf refuse the file whatever page is wanted.
const Rule kRules[] = {
    // A PNG stream named .ico.
    {Fact::PngFile, Reader::Windows, Effect::Breaks, "LoadImage needs an icon directory", kHeld},
    {Fact::PngFile, Reader::WindowsXp, Effect::Breaks, "LoadImage needs an icon directory", kIconFormat},
    {Fact::PngFile, Reader::ResourceCompiler, Effect::Breaks, "the compiler needs an icon directory", kIconFormat},
    {Fact::PngFile, Reader::Browsers, Effect::Note, "read as the PNG it is", kHeld},
    {Fact::PngFile, Reader::GdkPixbuf, Effect::Note, "read as the PNG it is", kHeld},
    {Fact::PngFile, Reader::Pil, Effect::Note, "read as the PNG it is", kHeld},
    {Fact::PngFile, Reader::ImageMagick, Effect::Note, "read as the PNG it is", kHeld},
    {Fact::PngFile, Reader::Icoutils, Effect::Breaks, "refused: not an icon or cursor file", kHeld},
    // Neither an icon nor a PNG; no pages; a directory cut short.
    {Fact::NotIcon, Reader::Windows, Effect::Breaks, "not an icon file", kHeld},
    {Fact::NotIcon, Reader::WindowsXp, Effect::Breaks, "not an icon file", kIconFormat},
    {Fact::NotIcon, Reader::ResourceCompiler, Effect::Breaks, "not an icon file", kIconFormat},
    {Fact::NotIcon, Reader::Browsers, Effect::Breaks, "not an image it knows", kHeld},
    {Fact::NotIcon, Reader::GdkPixbuf, Effect::Breaks, "not an image it knows", kHeld},
    {Fact::NotIcon, Reader::Pil, Effect::Breaks, "not an image it knows", kHeld},
    {Fact::NotIcon, Reader::ImageMagick, Effect::Breaks, "not an image it knows", kHeld},
    {Fact::NotIcon, Reader::Icoutils, Effect::Breaks, "not an icon or cursor file", kHeld},
    {Fact::NoPages, Reader::Windows, Effect::Breaks, "no image to draw", kHeld},
    {Fact::NoPages, Reader::WindowsXp, Effect::Breaks, "no image to draw", kIconFormat},
    {Fact::NoPages, Reader::ResourceCompiler, Effect::Breaks, "no image to copy", kIconFormat},
    {Fact::NoPages, Reader::Browsers, Effect::Breaks, "no image to draw", kHeld},
    {Fact::NoPages, Reader::GdkPixbuf, Effect::Breaks, "no image to read", kHeld},
    {Fact::NoPages, Reader::Pil, Effect::Breaks, "no image to read", kHeld},
    {Fact::NoPages, Reader::ImageMagick, Effect::Breaks, "no image to read", kHeld},
    {Fact::NoPages, Reader::Icoutils, Effect::Breaks, "extracts nothing: \"no images matched\"", kHeld},
    {Fact::DirectoryCut, Reader::Windows, Effect::Breaks, "the directory is cut short", kHeld},
    {Fact::DirectoryCut, Reader::WindowsXp, Effect::Breaks, "the directory is cut short", kIconFormat},
    {Fact::DirectoryCut, Reader::ResourceCompiler, Effect::Breaks, "the directory is cut short", kRcCopies},
    {Fact::DirectoryCut, Reader::Browsers, Effect::Breaks, "the directory is cut short", kHeld},
    {Fact::DirectoryCut, Reader::GdkPixbuf, Effect::Breaks, "refused: truncated", kHeld},
    {Fact::DirectoryCut, Reader::Pil, Effect::Breaks, "refused", kHeld},
    {Fact::DirectoryCut, Reader::ImageMagick, Effect::Breaks, "refused", kHeld},
    {Fact::DirectoryCut, Reader::Icoutils, Effect::Breaks, "refused: premature end", kHeld},
    // PNG pages.
    {Fact::PngPage, Reader::WindowsXp, Effect::Breaks, "cannot draw a PNG page, and picks it at its size", kXpPng},
    {Fact::PngPage, Reader::ResourceCompiler, Effect::Note, "older compilers refuse PNG pages", kRcPng},
    {Fact::PngPage, Reader::GdkPixbuf, Effect::SkipsPage, "skips PNG pages: \"Compressed icons are not supported\"", kHeld},
    {Fact::PngPage256, Reader::WindowsXp, Effect::SkipsPage, "cannot draw a PNG page; it never uses 256 x 256", kXpPng},
    {Fact::PngPage256, Reader::ResourceCompiler, Effect::Note, "older compilers refuse PNG pages", kRcPng},
    {Fact::PngPage256, Reader::GdkPixbuf, Effect::SkipsPage, "skips PNG pages: \"Compressed icons are not supported\"", kHeld},
    {Fact::Above256, Reader::Windows, Effect::Note, "draws it scaled, though pages are at most 256 x 256 (Microsoft, \"Icons\")", kHeld},
    {Fact::Above256, Reader::WindowsXp, Effect::Breaks, "pages are at most 256 x 256", kMaxSize},
    {Fact::Above256, Reader::ResourceCompiler, Effect::Note, "copies it; Windows cannot use it", kMaxSize},
    // Entries that lie.
    {Fact::LyingSize, Reader::Windows, Effect::Note, "picks the page by the entry's size, draws the image's", kHeld},
    {Fact::LyingSize, Reader::WindowsXp, Effect::Note, "picks the page by the entry's size, draws the image's", kPicksEntry},
    {Fact::LyingSize, Reader::Browsers, Effect::Breaks, "draws the page empty at the directory's size", kHeld, true},
    {Fact::LyingSize, Reader::GdkPixbuf, Effect::Breaks, "refused: \"Invalid header in icon (image size)\"", kHeld},
    {Fact::LyingDepth, Reader::Windows, Effect::Note, "picks the page by the entry's bit count", kHeld},
    {Fact::LyingDepth, Reader::WindowsXp, Effect::Note, "picks the page by the entry's bit count", kPicksEntry},
    {Fact::LyingBytes, Reader::Windows, Effect::Note, "reads the image its header describes, past the entry's byte count", kHeld},
    {Fact::LyingBytes, Reader::WindowsXp, Effect::Breaks, "hands the entry's byte count to CreateIconFromResourceEx", kCreateIcon},
    {Fact::LyingBytes, Reader::ResourceCompiler, Effect::Breaks, "copies the entry's byte count: the image is cut or padded", kRcCopies},
    {Fact::LyingBytes, Reader::Icoutils, Effect::Breaks, "refused: \"incorrect total size of bitmap\"", kHeld},
    // Images that are not there, or not whole.
    {Fact::OutsideFile, Reader::Windows, Effect::SkipsPage, "skips the entry and scales another page to its size", kHeld},
    {Fact::OutsideFile, Reader::WindowsXp, Effect::Breaks, "reads the entry's bytes and finds the file ends", kCreateIcon},
    {Fact::OutsideFile, Reader::ResourceCompiler, Effect::Breaks, "reads the entry's bytes and finds the file ends", kRcCopies},
    {Fact::OutsideFile, Reader::Browsers, Effect::Breaks, "draws the page empty", kHeld, true},
    {Fact::OutsideFile, Reader::GdkPixbuf, Effect::Breaks, "refused: \"ICO image was truncated or incomplete\"", kHeld},
    {Fact::OutsideFile, Reader::Pil, Effect::Breaks, "refused: cannot identify the file", kHeld},
    {Fact::OutsideFile, Reader::ImageMagick, Effect::Breaks, "fails: unexpected end of file", kHeld},
    {Fact::OutsideFile, Reader::Icoutils, Effect::Breaks, "fails: premature end", kHeld},
    {Fact::Overlap, Reader::Windows, Effect::Breaks, "one of the two images is not what its header says", kHeld},
    {Fact::Overlap, Reader::WindowsXp, Effect::Breaks, "one of the two images is not what its header says", kCreateIcon},
    {Fact::Overlap, Reader::ResourceCompiler, Effect::Note, "copies both; one of them is damaged", kRcCopies},
    {Fact::Overlap, Reader::Browsers, Effect::Breaks, "shows this page damaged", kHeld, true},
    {Fact::Overlap, Reader::GdkPixbuf, Effect::Breaks, "shows this page damaged", kHeld, true},
    {Fact::Overlap, Reader::Pil, Effect::Breaks, "fails: truncated file read", kHeld, true},
    {Fact::Overlap, Reader::ImageMagick, Effect::Breaks, "fails: improper image header", kHeld},
    {Fact::Overlap, Reader::Icoutils, Effect::Breaks, "fails: invalid data at expected offset", kHeld},
    {Fact::MaskMissing, Reader::Windows, Effect::Note, "draws the page opaque", kHeld},
    {Fact::MaskMissing, Reader::WindowsXp, Effect::Breaks, "reads the AND mask after the colour rows", kCreateIcon},
    {Fact::MaskMissing, Reader::ResourceCompiler, Effect::Note, "copies the image as it is", kRcCopies},
    {Fact::MaskMissing, Reader::Browsers, Effect::Note, "draws the page opaque", kHeld},
    {Fact::MaskMissing, Reader::Pil, Effect::Breaks, "draws the page transparent where the mask is missing", kHeld},
    {Fact::MaskMissing, Reader::ImageMagick, Effect::Breaks, "fails: unexpected end of file", kHeld},
    {Fact::MaskMissing, Reader::Icoutils, Effect::Breaks, "refused: \"incorrect total size of bitmap\"", kHeld},
    {Fact::MaskMissing32, Reader::Windows, Effect::Note, "draws the page by its alpha", kHeld},
    {Fact::MaskMissing32, Reader::WindowsXp, Effect::Breaks, "reads the AND mask after the colour rows", kCreateIcon},
    {Fact::MaskMissing32, Reader::Icoutils, Effect::Breaks, "refused: \"incorrect total size of bitmap\"", kHeld},
    {Fact::AlphaZero, Reader::Windows, Effect::Note, "draws the page with its AND mask", kHeld},
    {Fact::AlphaZero, Reader::WindowsXp, Effect::Note, "draws the page with its AND mask", kCreateIcon},
    {Fact::AlphaZero, Reader::GdkPixbuf, Effect::Breaks, "draws the page fully transparent", kHeld},
    {Fact::AlphaZero, Reader::Pil, Effect::Breaks, "draws the page fully transparent", kHeld},
    {Fact::AlphaZero, Reader::ImageMagick, Effect::Breaks, "draws the page fully transparent", kHeld},
    {Fact::AlphaZero, Reader::Icoutils, Effect::Breaks, "extracts the page fully transparent", kHeld},
    {Fact::BadImage, Reader::Windows, Effect::Breaks, "cannot decode the image", kHeld},
    {Fact::BadImage, Reader::WindowsXp, Effect::Breaks, "cannot decode the image", kCreateIcon},
    {Fact::BadImage, Reader::Browsers, Effect::Breaks, "draws the page empty", kHeld, true},
    {Fact::BadImage, Reader::GdkPixbuf, Effect::Breaks, "refused", kHeld, true},
    {Fact::BadImage, Reader::Pil, Effect::Breaks, "refused", kHeld, true},
    {Fact::BadImage, Reader::ImageMagick, Effect::Breaks, "refused", kHeld},
    {Fact::BadImage, Reader::Icoutils, Effect::Breaks, "refused", kHeld},
    {Fact::PngAfterBitmap, Reader::GdkPixbuf, Effect::Breaks,
     "draws the largest bitmap page damaged when a PNG page as large or larger follows it", kHeld},
    // What a reader picks, and what the file is for.
    {Fact::DuplicateSize, Reader::Windows, Effect::Note, "uses the first of the two", kHeld},
    {Fact::DuplicateSize, Reader::WindowsXp, Effect::Note, "uses the first of the two", kPicksEntry},
    {Fact::DuplicateSize, Reader::Browsers, Effect::Note, "uses one of the two", kHeld},
    {Fact::DuplicateSize, Reader::GdkPixbuf, Effect::Note, "uses the last of the two", kHeld},
    {Fact::DuplicateSize, Reader::Pil, Effect::Note, "uses the last of the two", kHeld},
    {Fact::FaviconSizes, Reader::Browsers, Effect::Note, "scales another size for tabs and shortcuts", kFavicon},
    {Fact::No256, Reader::Windows, Effect::Note, "scales a smaller page up in large views", kExplorer256},
    {Fact::CursorNoHotspots, Reader::Windows, Effect::Note, "clicks land at the top-left corner", kHotspot},
    {Fact::CursorNoHotspots, Reader::WindowsXp, Effect::Note, "clicks land at the top-left corner", kHotspot},
    {Fact::HotspotOutside, Reader::Windows, Effect::Note, "clicks land outside the cursor's picture", kHeld},
    {Fact::HotspotOutside, Reader::WindowsXp, Effect::Note, "clicks land outside the cursor's picture", kHotspot},
    {Fact::CursorMask, Reader::Pil, Effect::Breaks, "reads the page without its AND mask: transparent pixels turn opaque",
     kHeld, true},
    {Fact::Unreferenced, Reader::ResourceCompiler, Effect::Note, "copies only the images: the bytes are lost", kRcCopies},
    {Fact::Unreferenced, Reader::Icoutils, Effect::Note, "warns: \"skipping bytes of garbage\"", kHeld},
};

// The readers the suite runs, each held to its family's rules.
constexpr IconReader kTested[] = {
    {"python3-pil", Reader::Pil},        {"ImageMagick", Reader::ImageMagick}, {"icotool", Reader::Icoutils},
    {"gdk-pixbuf", Reader::GdkPixbuf},   {"Windows user32", Reader::Windows},  {"Chromium", Reader::Browsers},
};

}  // namespace

// Text for people, so it may hold spaces. It names the family, which can differ from the tested
// program in kTested: Icoutils is "icoutils" here and "icotool" there.
const char* readerName(Reader reader) {
    // There is no default case, so a compiler that checks enum switches can point out a Reader
    // added without a name.
    switch (reader) {
        case Reader::Windows: return "Windows";
        case Reader::WindowsXp: return "Windows XP";
        case Reader::ResourceCompiler: return "resource compiler";
        case Reader::Browsers: return "web browsers";
        case Reader::GdkPixbuf: return "gdk-pixbuf";
        case Reader::Pil: return "python3-pil";
        case Reader::ImageMagick: return "ImageMagick";
        case Reader::Icoutils: return "icoutils";
    }
    // Reached only by a value outside the enumeration. The empty string, unlike a null pointer,
    // can still be printed or measured.
    return "";
}

// Kept apart from readerName because neither can be derived from the other: "web browsers" has the
// key "browsers", and "python3-pil" has "pil". Changing a key changes the JSON for whoever reads
// it, while a display name can be reworded freely.
const char* readerKey(Reader reader) {
    switch (reader) {
        case Reader::Windows: return "windows";
        case Reader::WindowsXp: return "windows_xp";
        case Reader::ResourceCompiler: return "resource_compiler";
        case Reader::Browsers: return "browsers";
        case Reader::GdkPixbuf: return "gdk_pixbuf";
        case Reader::Pil: return "pil";
        case Reader::ImageMagick: return "imagemagick";
        case Reader::Icoutils: return "icoutils";
    }
    // As in readerName, this covers values that are no enumerator.
    return "";
}

// A linear search, which suits a table of this size. The pointer leads into kRules, so the caller
// must not free it and may keep it. For PngPage and GdkPixbuf it finds the SkipsPage row; for
// PngPage and Pil it finds none.
const Rule* ruleFor(Fact fact, Reader reader) {
    // The loop variable has to be a reference: the address returned is that of the table row, and
    // a copy would be gone once the function returns.
    for (const Rule& r : kRules)
        if (r.fact == fact && r.reader == reader) return &r;
    // An ordinary answer, not an error. Callers must test for it before they read the effect, as
    // readsPngPages does.
    return nullptr;
}

// Compares the text, not the pointers, because equal string literals need not share an address.
// The source must not be null, so a new row needs one even when it has little to cite.
bool isHeld(const Rule& rule) { return std::strcmp(rule.source, kHeld) == 0; }


// A missing rule and a Note both mean yes; SkipsPage and Breaks both mean no. At 48 pixels Pil has
// no rule and ResourceCompiler has a Note, so both give true, while GdkPixbuf has SkipsPage and
// WindowsXp has Breaks, so both give false.
bool readsPngPages(Reader reader, int32_t size) {
    // Sizes from 256 up share one fact: 255 asks for PngPage, 256 and 300 for PngPage256. That a
    // page above 256 may be a problem in itself is the separate fact Above256, which is not looked
    // at here.
    const Rule* rule = ruleFor(size >= 256 ? Fact::PngPage256 : Fact::PngPage, reader);
    // The null test comes first so that the effect is read only from a rule that exists.
    return rule == nullptr || rule->effect == Effect::Note;
}

// A view of the static array, not a copy. Windows XP and the resource compiler are absent, so code
// that must cover every family should walk kReaderFamilies instead.
std::span<const IconReader> iconReaders() { return kTested; }

// Takes real pixel sizes. The 0 that a directory stores for 256 has to be turned back into 256
// first, or the convention would call that page a bitmap.
bool isPngPage(const PngPages& rule, int32_t width, int32_t height) {
    // The larger side alone decides, so under the convention a 256 x 16 page is PNG just as a 256
    // x 256 one is.
    const int32_t side = std::max(width, height);
    switch (rule.mode) {
        case PngPages::Mode::All: return true;
        case PngPages::Mode::None: return false;
        // An exact match that replaces the convention. With sizes {48}, a 48 x 32 page is PNG,
        // while 32 x 32 and even 256 x 256 are not; an empty list makes every page a bitmap.
        case PngPages::Mode::Sizes: return std::ranges::find(rule.sizes, side) != rule.sizes.end();
        // Leaves the switch for the comparison below it.
        case PngPages::Mode::Convention: break;
    }
    // 255 gives false and 256 gives true. There is no upper limit, so a 300-pixel page is PNG as
    // well.
    return side > kLargestBitmapPage;
}

}  // namespace orv
