#include "tools/orvbmp/Readers.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace orvbmp {

namespace {

// Where the rules that no reader here can hold come from.
constexpr const char* kIconFormat =
    "Microsoft, \"Icons\" (Win32 menus and resources): an ICONDIR of ICONDIRENTRY records, each "
    "image a BITMAPINFOHEADER with the colour rows and then the AND mask, or a PNG stream (Windows Vista on)";
constexpr const char* kXpPng =
    "Windows XP and earlier use only the images of an icon that are not compressed; PNG images came with "
    "Windows Vista (Microsoft, \"Icons\": 256 x 256 images are stored PNG-compressed)";
constexpr const char* kRcPng =
    "the resource compilers of Visual Studio 2005 and earlier abort on an icon with a PNG image; later ones "
    "and windres copy it";
constexpr const char* kRcCopies =
    "a resource compiler copies each image as the directory gives it: bytesInRes bytes from imageOffset "
    "(Microsoft, \"Icons\": GRPICONDIRENTRY)";
constexpr const char* kCreateIcon =
    "Windows decodes the image with CreateIconFromResourceEx from the entry's bytes: the header's size, the "
    "colour rows and the AND mask must be there; a 32-bit image whose alpha is all 0 is drawn with the AND "
    "mask instead";
constexpr const char* kPicksEntry =
    "Windows chooses the entry by the directory's width, height and bit count (LookupIconIdFromDirectoryEx) "
    "and then draws the image its header describes";
constexpr const char* kMaxSize = "icon and cursor images are at most 256 x 256 (Microsoft, \"Icons\")";
constexpr const char* kBrowserIco =
    "browsers sniff the content (WHATWG MIME Sniffing: image/png by its signature) and decode ICO pages as "
    "BMP or PNG; Chromium's decoder skips an entry whose image lies outside the file";
constexpr const char* kFavicon =
    "browsers show a favicon at 16 x 16 in tabs and 32 x 32 on high-density screens and shortcuts; "
    "without them they scale another size";
constexpr const char* kExplorer256 =
    "Explorer's large and extra-large views draw 256 x 256; without that page they scale up a smaller one";
constexpr const char* kHotspot = "a cursor's hot spot is a point of its image (Microsoft, \"About Cursors\")";

constexpr const char* kHeld = "held";

const Rule kRules[] = {
    // A PNG stream named .ico.
    {Fact::PngFile, Reader::Windows, Effect::Breaks, "LoadImage needs an icon directory", kIconFormat},
    {Fact::PngFile, Reader::WindowsXp, Effect::Breaks, "LoadImage needs an icon directory", kIconFormat},
    {Fact::PngFile, Reader::ResourceCompiler, Effect::Breaks, "the compiler needs an icon directory", kIconFormat},
    {Fact::PngFile, Reader::Browsers, Effect::Note, "read as the PNG it is", kBrowserIco},
    {Fact::PngFile, Reader::GdkPixbuf, Effect::Note, "read as the PNG it is", kHeld},
    {Fact::PngFile, Reader::Pil, Effect::Note, "read as the PNG it is", kHeld},
    {Fact::PngFile, Reader::ImageMagick, Effect::Note, "read as the PNG it is", kHeld},
    {Fact::PngFile, Reader::Icoutils, Effect::Breaks, "refused: not an icon or cursor file", kHeld},
    // Neither an icon nor a PNG; no pages; a directory cut short.
    {Fact::NotIcon, Reader::Windows, Effect::Breaks, "not an icon file", kIconFormat},
    {Fact::NotIcon, Reader::WindowsXp, Effect::Breaks, "not an icon file", kIconFormat},
    {Fact::NotIcon, Reader::ResourceCompiler, Effect::Breaks, "not an icon file", kIconFormat},
    {Fact::NotIcon, Reader::Browsers, Effect::Breaks, "not an image it knows", kBrowserIco},
    {Fact::NotIcon, Reader::GdkPixbuf, Effect::Breaks, "not an image it knows", kHeld},
    {Fact::NotIcon, Reader::Pil, Effect::Breaks, "not an image it knows", kHeld},
    {Fact::NotIcon, Reader::ImageMagick, Effect::Breaks, "not an image it knows", kHeld},
    {Fact::NotIcon, Reader::Icoutils, Effect::Breaks, "not an icon or cursor file", kHeld},
    {Fact::NoPages, Reader::Windows, Effect::Breaks, "no image to draw", kIconFormat},
    {Fact::NoPages, Reader::WindowsXp, Effect::Breaks, "no image to draw", kIconFormat},
    {Fact::NoPages, Reader::ResourceCompiler, Effect::Breaks, "no image to copy", kIconFormat},
    {Fact::NoPages, Reader::Browsers, Effect::Breaks, "no image to draw", kBrowserIco},
    {Fact::NoPages, Reader::GdkPixbuf, Effect::Breaks, "no image to read", kHeld},
    {Fact::NoPages, Reader::Pil, Effect::Breaks, "no image to read", kHeld},
    {Fact::NoPages, Reader::ImageMagick, Effect::Breaks, "no image to read", kHeld},
    {Fact::NoPages, Reader::Icoutils, Effect::Note, "extracts nothing, without an error", kHeld},
    {Fact::DirectoryCut, Reader::Windows, Effect::Breaks, "the directory is cut short", kIconFormat},
    {Fact::DirectoryCut, Reader::WindowsXp, Effect::Breaks, "the directory is cut short", kIconFormat},
    {Fact::DirectoryCut, Reader::ResourceCompiler, Effect::Breaks, "the directory is cut short", kRcCopies},
    {Fact::DirectoryCut, Reader::Browsers, Effect::Breaks, "the directory is cut short", kBrowserIco},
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
    {Fact::Above256, Reader::Windows, Effect::Breaks, "pages are at most 256 x 256", kMaxSize},
    {Fact::Above256, Reader::WindowsXp, Effect::Breaks, "pages are at most 256 x 256", kMaxSize},
    {Fact::Above256, Reader::ResourceCompiler, Effect::Note, "copies it; Windows cannot use it", kMaxSize},
    // Entries that lie.
    {Fact::LyingSize, Reader::Windows, Effect::Note, "picks the page by the entry's size, draws the image's", kPicksEntry},
    {Fact::LyingSize, Reader::WindowsXp, Effect::Note, "picks the page by the entry's size, draws the image's", kPicksEntry},
    {Fact::LyingSize, Reader::GdkPixbuf, Effect::Breaks, "refused: \"Invalid header in icon (image size)\"", kHeld},
    {Fact::LyingDepth, Reader::Windows, Effect::Note, "picks the page by the entry's bit count", kPicksEntry},
    {Fact::LyingDepth, Reader::WindowsXp, Effect::Note, "picks the page by the entry's bit count", kPicksEntry},
    {Fact::LyingBytes, Reader::Windows, Effect::Breaks, "hands the entry's byte count to CreateIconFromResourceEx", kCreateIcon},
    {Fact::LyingBytes, Reader::WindowsXp, Effect::Breaks, "hands the entry's byte count to CreateIconFromResourceEx", kCreateIcon},
    {Fact::LyingBytes, Reader::ResourceCompiler, Effect::Breaks, "copies the entry's byte count: the image is cut or padded", kRcCopies},
    {Fact::LyingBytes, Reader::Icoutils, Effect::Breaks, "refused: \"incorrect total size of bitmap\"", kHeld},
    // Images that are not there, or not whole.
    {Fact::OutsideFile, Reader::Windows, Effect::Breaks, "reads the entry's bytes and finds the file ends", kCreateIcon},
    {Fact::OutsideFile, Reader::WindowsXp, Effect::Breaks, "reads the entry's bytes and finds the file ends", kCreateIcon},
    {Fact::OutsideFile, Reader::ResourceCompiler, Effect::Breaks, "reads the entry's bytes and finds the file ends", kRcCopies},
    {Fact::OutsideFile, Reader::Browsers, Effect::SkipsPage, "skips the entry", kBrowserIco},
    {Fact::OutsideFile, Reader::GdkPixbuf, Effect::Breaks, "refused: \"ICO image was truncated or incomplete\"", kHeld},
    {Fact::OutsideFile, Reader::Pil, Effect::Breaks, "refused: cannot identify the file", kHeld},
    {Fact::OutsideFile, Reader::ImageMagick, Effect::Breaks, "fails: unexpected end of file", kHeld},
    {Fact::OutsideFile, Reader::Icoutils, Effect::Breaks, "fails: premature end", kHeld},
    {Fact::Overlap, Reader::Windows, Effect::Breaks, "one of the two images is not what its header says", kCreateIcon},
    {Fact::Overlap, Reader::WindowsXp, Effect::Breaks, "one of the two images is not what its header says", kCreateIcon},
    {Fact::Overlap, Reader::ResourceCompiler, Effect::Note, "copies both; one of them is damaged", kRcCopies},
    {Fact::Overlap, Reader::Browsers, Effect::Breaks, "one of the two images is not what its header says", kBrowserIco},
    {Fact::Overlap, Reader::GdkPixbuf, Effect::Breaks, "shows this page damaged", kHeld, true},
    {Fact::Overlap, Reader::Pil, Effect::Breaks, "fails: truncated file read", kHeld, true},
    {Fact::Overlap, Reader::ImageMagick, Effect::Breaks, "fails: improper image header", kHeld},
    {Fact::Overlap, Reader::Icoutils, Effect::Breaks, "fails: invalid data at expected offset", kHeld},
    {Fact::MaskMissing, Reader::Windows, Effect::Breaks, "reads the AND mask after the colour rows", kCreateIcon},
    {Fact::MaskMissing, Reader::WindowsXp, Effect::Breaks, "reads the AND mask after the colour rows", kCreateIcon},
    {Fact::MaskMissing, Reader::ResourceCompiler, Effect::Note, "copies the image as it is", kRcCopies},
    {Fact::MaskMissing, Reader::Browsers, Effect::Breaks, "reads the AND mask after the colour rows", kBrowserIco},
    {Fact::MaskMissing, Reader::Pil, Effect::Breaks, "draws the page transparent where the mask is missing", kHeld},
    {Fact::MaskMissing, Reader::ImageMagick, Effect::Breaks, "fails: unexpected end of file", kHeld},
    {Fact::MaskMissing, Reader::Icoutils, Effect::Breaks, "refused: \"incorrect total size of bitmap\"", kHeld},
    {Fact::MaskMissing32, Reader::Windows, Effect::Breaks, "reads the AND mask after the colour rows", kCreateIcon},
    {Fact::MaskMissing32, Reader::WindowsXp, Effect::Breaks, "reads the AND mask after the colour rows", kCreateIcon},
    {Fact::MaskMissing32, Reader::Icoutils, Effect::Breaks, "refused: \"incorrect total size of bitmap\"", kHeld},
    {Fact::AlphaZero, Reader::Windows, Effect::Note, "draws the page with its AND mask", kCreateIcon},
    {Fact::AlphaZero, Reader::WindowsXp, Effect::Note, "draws the page with its AND mask", kCreateIcon},
    {Fact::AlphaZero, Reader::GdkPixbuf, Effect::Breaks, "draws the page fully transparent", kHeld},
    {Fact::AlphaZero, Reader::Pil, Effect::Breaks, "draws the page fully transparent", kHeld},
    {Fact::AlphaZero, Reader::ImageMagick, Effect::Breaks, "draws the page fully transparent", kHeld},
    {Fact::AlphaZero, Reader::Icoutils, Effect::Breaks, "extracts the page fully transparent", kHeld},
    {Fact::BadImage, Reader::Windows, Effect::Breaks, "cannot decode the image", kCreateIcon},
    {Fact::BadImage, Reader::WindowsXp, Effect::Breaks, "cannot decode the image", kCreateIcon},
    {Fact::BadImage, Reader::Browsers, Effect::SkipsPage, "skips the entry", kBrowserIco},
    {Fact::BadImage, Reader::GdkPixbuf, Effect::Breaks, "refused", kHeld, true},
    {Fact::BadImage, Reader::Pil, Effect::Breaks, "refused", kHeld, true},
    {Fact::BadImage, Reader::ImageMagick, Effect::Breaks, "refused", kHeld},
    {Fact::BadImage, Reader::Icoutils, Effect::Breaks, "refused", kHeld},
    {Fact::PngAfterBitmap, Reader::GdkPixbuf, Effect::Breaks,
     "draws the largest bitmap page damaged when a PNG page as large or larger follows it", kHeld},
    // What a reader picks, and what the file is for.
    {Fact::DuplicateSize, Reader::Windows, Effect::Note, "uses the first of the two", kPicksEntry},
    {Fact::DuplicateSize, Reader::WindowsXp, Effect::Note, "uses the first of the two", kPicksEntry},
    {Fact::DuplicateSize, Reader::Browsers, Effect::Note, "uses one of the two", kBrowserIco},
    {Fact::DuplicateSize, Reader::GdkPixbuf, Effect::Note, "uses the last of the two", kHeld},
    {Fact::DuplicateSize, Reader::Pil, Effect::Note, "uses the last of the two", kHeld},
    {Fact::FaviconSizes, Reader::Browsers, Effect::Note, "scales another size for tabs and shortcuts", kFavicon},
    {Fact::No256, Reader::Windows, Effect::Note, "scales a smaller page up in large views", kExplorer256},
    {Fact::CursorNoHotspots, Reader::Windows, Effect::Note, "clicks land at the top-left corner", kHotspot},
    {Fact::CursorNoHotspots, Reader::WindowsXp, Effect::Note, "clicks land at the top-left corner", kHotspot},
    {Fact::HotspotOutside, Reader::Windows, Effect::Note, "clicks land outside the cursor's picture", kHotspot},
    {Fact::HotspotOutside, Reader::WindowsXp, Effect::Note, "clicks land outside the cursor's picture", kHotspot},
    {Fact::Unreferenced, Reader::ResourceCompiler, Effect::Note, "copies only the images: the bytes are lost", kRcCopies},
    {Fact::Unreferenced, Reader::Icoutils, Effect::Note, "warns: \"skipping bytes of garbage\"", kHeld},
};

const uint8_t* imageStart(const IconFile& file, const IconImage& image) {
    return file.bytes.data() + image.entry.imageOffset;
}

// The header's size and the palette (and masks) in front of a bitmap's colour rows.
uint64_t rowsStart(const IconFile& file, const IconImage& image) {
    const uint32_t size = GetU32(imageStart(file, image));
    const bool masks = size == INFO_HEADER_SIZE && image.compression == COMPRESSION_BITFIELDS;
    return size + (masks ? BIT_MASKS_SIZE : 0);
}

// What the pages' alpha scans have found, by image (offset and byte count), and the
// bytes they may still read: many entries can point at one image, or at overlapping
// ones, and a few kilobytes of directory must not cost a scan of the file per entry.
struct AlphaScans {
    std::map<std::pair<uint32_t, uint32_t>, bool> found;
    uint64_t budget = 0;
};

bool alphaAllZero(const IconFile& file, const IconImage& image, AlphaScans& scans) {
    if (image.png || image.bitsPerPixel != 32 || image.compression != COMPRESSION_NONE) return false;
    const uint64_t start = rowsStart(file, image);
    const uint64_t rows = uint64_t{4} * static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
    if (start + rows > image.held) return false;
    const auto key = std::make_pair(image.entry.imageOffset, image.entry.bytesInRes);
    if (const auto it = scans.found.find(key); it != scans.found.end()) return it->second;
    if (rows > scans.budget) return false;  // not looked at: the file has asked for more than it holds
    scans.budget -= rows;
    const uint8_t* p = imageStart(file, image) + start;
    bool zero = true;
    for (uint64_t i = 3; i < rows && zero; i += 4) zero = p[i] == 0;
    scans.found[key] = zero;
    return zero;
}

std::string size(int32_t w, int32_t h) { return std::to_string(w) + " x " + std::to_string(h); }

void pageFacts(const IconFile& file, const IconImage& image, AlphaScans& scans, std::vector<Finding>& out) {
    const IconEntry& e = image.entry;
    const int32_t page = image.page;
    if (!image.inFile) {
        out.push_back({Fact::OutsideFile, page,
                       "its " + std::to_string(e.bytesInRes) + " bytes at offset " + std::to_string(e.imageOffset) +
                           " run past the end of the file (" + std::to_string(file.fileSize) + " bytes)"});
        return;
    }
    if (!image.headerRead || image.width <= 0 || image.height <= 0 ||
        (!image.png && !IsFileDepth(image.bitsPerPixel))) {
        out.push_back({Fact::BadImage, page, "its image header gives no picture a reader can draw"});
        return;
    }
    const int32_t w = image.width, h = image.height;
    if (w > 256 || h > 256)
        out.push_back({Fact::Above256, page, "the image is " + size(w, h)});
    else if (image.png)
        out.push_back({w == 256 || h == 256 ? Fact::PngPage256 : Fact::PngPage, page, "a PNG page of " + size(w, h)});
    if (entryWidth(e) != w || entryHeight(e) != h)
        out.push_back({Fact::LyingSize, page,
                       "the directory says " + size(entryWidth(e), entryHeight(e)) + ", the image is " + size(w, h)});
    if (!image.png && !file.cursor && e.bitCount != 0 && e.bitCount != image.bitsPerPixel)
        out.push_back({Fact::LyingDepth, page,
                       "the directory says " + std::to_string(e.bitCount) + " bits, the image has " +
                           std::to_string(image.bitsPerPixel)});
    if (image.needed != 0 && e.bytesInRes != image.needed) {
        const bool onlyMask = !image.png && e.bytesInRes < image.needed && e.bytesInRes >= image.needed - image.maskBytes;
        if (onlyMask)
            out.push_back({image.bitsPerPixel == 32 ? Fact::MaskMissing32 : Fact::MaskMissing, page,
                           "the entry's " + std::to_string(e.bytesInRes) + " bytes hold " +
                               std::to_string(e.bytesInRes - (image.needed - image.maskBytes)) + " of the AND mask's " +
                               std::to_string(image.maskBytes)});
        else
            out.push_back({Fact::LyingBytes, page,
                           "the directory says " + std::to_string(e.bytesInRes) + " bytes, the image takes " +
                               std::to_string(image.needed)});
    }
    if (alphaAllZero(file, image, scans)) out.push_back({Fact::AlphaZero, page, "its alpha is 0 in every pixel"});
    if (file.cursor && (e.planes >= w || e.bitCount >= h))
        out.push_back({Fact::HotspotOutside, page,
                       "the hot spot " + std::to_string(e.planes) + "," + std::to_string(e.bitCount) +
                           " lies outside the " + size(w, h) + " page"});
}

}  // namespace

const char* readerName(Reader reader) {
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
    return "";
}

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
    return "";
}

const char* readerWho(Reader reader) {
    switch (reader) {
        case Reader::Windows: return "Windows Vista and later (LoadImage, Explorer)";
        case Reader::WindowsXp: return "Windows XP";
        case Reader::ResourceCompiler: return "the Windows resource compiler";
        case Reader::Browsers: return "web browsers (favicons, <img>)";
        case Reader::GdkPixbuf: return "GNOME's image loader, gdk-pixbuf 2.42";
        case Reader::Pil: return "python3-pil";
        case Reader::ImageMagick: return "ImageMagick";
        case Reader::Icoutils: return "icoutils' icotool";
    }
    return "";
}

const Rule* ruleFor(Fact fact, Reader reader) {
    for (const Rule& r : kRules)
        if (r.fact == fact && r.reader == reader) return &r;
    return nullptr;
}

int32_t shownPage(const IconFile& file, Reader reader) {
    if (reader != Reader::Pil && reader != Reader::GdkPixbuf) return 0;
    int32_t page = 0;
    int64_t best = -1;
    for (const IconImage& image : file.images) {
        if (reader == Reader::GdkPixbuf && image.png) continue;
        const int64_t area = int64_t{entryWidth(image.entry)} * entryHeight(image.entry);
        if (area >= best) {
            best = area;
            page = image.page;
        }
    }
    return page;
}

bool readsPngPages(Reader reader, int32_t size) {
    const Rule* rule = ruleFor(size >= 256 ? Fact::PngPage256 : Fact::PngPage, reader);
    return rule == nullptr || rule->effect == Effect::Note;
}

std::vector<Finding> findFacts(const IconFile& file, Purpose purpose) {
    std::vector<Finding> out;
    if (file.pngFile) {
        out.push_back({Fact::PngFile, 0, "a PNG file (" + file.pngKind + "), not an icon directory"});
        return out;
    }
    if (!file.directory) {
        out.push_back({Fact::NotIcon, 0, "neither an icon or cursor directory nor a PNG"});
        return out;
    }
    if (file.declaredPages == 0) out.push_back({Fact::NoPages, 0, "the directory lists no pages"});
    if (file.directoryCut)
        out.push_back({Fact::DirectoryCut, 0,
                       "the directory lists " + std::to_string(file.declaredPages) + " pages; the file holds " +
                           std::to_string(file.images.size()) + " of their entries"});
    // The alpha scans together read at most a few times the file.
    AlphaScans scans;
    scans.budget = 4 * file.fileSize + (1u << 20);
    for (const IconImage& image : file.images) pageFacts(file, image, scans, out);

    // Pages of the same size and depth, and images that overlap without being the same.
    std::map<std::tuple<int32_t, int32_t, int32_t>, int32_t> seen;
    for (const IconImage& image : file.images) {
        if (!image.inFile || !image.headerRead) continue;
        auto [it, fresh] = seen.try_emplace({image.width, image.height, image.bitsPerPixel}, image.page);
        if (!fresh)
            out.push_back({Fact::DuplicateSize, image.page,
                           "the same size and depth as page " + std::to_string(it->second)});
    }
    // gdk-pixbuf reads the largest bitmap page (the first of them) damaged when a PNG
    // page at least as large comes after it.
    const IconImage* largest = nullptr;
    for (const IconImage& image : file.images)
        if (image.inFile && image.headerRead && !image.png &&
            (largest == nullptr || int64_t{image.width} * image.height > int64_t{largest->width} * largest->height))
            largest = &image;
    if (largest != nullptr)
        for (const IconImage& image : file.images)
            if (image.page > largest->page && image.inFile && image.png &&
                int64_t{image.width} * image.height >= int64_t{largest->width} * largest->height) {
                out.push_back({Fact::PngAfterBitmap, largest->page,
                               "PNG page " + std::to_string(image.page) + " (" + size(image.width, image.height) +
                                   ") follows this, the largest bitmap page"});
                break;
            }
    const uint64_t front = ICON_DIRECTORY_SIZE + uint64_t{ICON_ENTRY_SIZE} * file.images.size();
    // Images that overlap without being the same image: in offset order, each against
    // the one that reaches furthest before it.
    std::vector<const IconImage*> byOffset;
    for (const IconImage& image : file.images) {
        if (!image.inFile) continue;
        if (image.entry.imageOffset < front)
            out.push_back({Fact::Overlap, image.page, "its image starts inside the directory"});
        else
            byOffset.push_back(&image);
    }
    std::stable_sort(byOffset.begin(), byOffset.end(), [](const IconImage* a, const IconImage* b) {
        return a->entry.imageOffset < b->entry.imageOffset;
    });
    const IconImage* reaching = nullptr;
    uint64_t furthest = 0;
    for (const IconImage* image : byOffset) {
        const IconEntry& e = image->entry;
        const bool same = reaching != nullptr && reaching->entry.imageOffset == e.imageOffset &&
                          reaching->entry.bytesInRes == e.bytesInRes;
        if (reaching != nullptr && e.imageOffset < furthest && !same)
            out.push_back({Fact::Overlap, image->page, "its bytes overlap page " + std::to_string(reaching->page) + "'s"});
        if (uint64_t{e.imageOffset} + e.bytesInRes > furthest) {
            furthest = uint64_t{e.imageOffset} + e.bytesInRes;
            reaching = image;
        }
    }
    const auto hasSize = [&](int32_t s) {
        return std::any_of(file.images.begin(), file.images.end(),
                           [&](const IconImage& im) { return im.inFile && im.width == s && im.height == s; });
    };
    if (purpose == Purpose::Favicon && (!hasSize(16) || !hasSize(32))) {
        const std::string missing = !hasSize(16) && !hasSize(32) ? "16 x 16 and 32 x 32 pages"
                                    : !hasSize(16)              ? "16 x 16 page"
                                                                : "32 x 32 page";
        out.push_back({Fact::FaviconSizes, 0, "a favicon without its " + missing});
    }
    if (purpose == Purpose::Application && !file.cursor && !file.images.empty() && !hasSize(256))
        out.push_back({Fact::No256, 0, "an application icon without a 256 x 256 page"});
    if (file.cursor && !file.images.empty() &&
        std::all_of(file.images.begin(), file.images.end(),
                    [](const IconImage& im) { return im.entry.planes == 0 && im.entry.bitCount == 0; }))
        out.push_back({Fact::CursorNoHotspots, 0, "every page's hot spot is 0,0"});

    // What neither the directory nor an image covers.
    std::vector<std::pair<uint64_t, uint64_t>> used{{0, std::min(file.fileSize, front)}};
    for (const IconImage& image : file.images) {
        const uint64_t begin = std::min<uint64_t>(image.entry.imageOffset, file.fileSize);
        used.emplace_back(begin, begin + image.held);
    }
    if (const uint64_t unused = uncoveredBytes(file.fileSize, std::move(used)); unused > 0)
        out.push_back({Fact::Unreferenced, 0, std::to_string(unused) + " bytes no page uses"});
    return out;
}

std::vector<Verdict> verdicts(const IconFile& file, const std::vector<Finding>& findings) {
    std::vector<Verdict> out;
    for (Reader reader : kReaders) {
        Verdict v;
        v.reader = reader;
        const int32_t shown = shownPage(file, reader);
        std::vector<bool> skipped(file.images.size() + 1, false);
        size_t skips = 0;
        for (const Finding& f : findings) {
            const Rule* rule = ruleFor(f.fact, reader);
            if (rule == nullptr || (rule->ifShown && f.page != shown)) continue;
            v.reasons.emplace_back(&f, rule);
            if (rule->effect == Effect::Breaks) v.fine = false;
            const auto page = static_cast<size_t>(f.page);
            if (rule->effect == Effect::SkipsPage && page > 0 && page < skipped.size() && !skipped[page]) {
                skipped[page] = true;
                ++skips;
            }
        }
        // A reader that skips every page shows nothing.
        if (!file.images.empty() && skips == file.images.size()) v.fine = false;
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace orvbmp
