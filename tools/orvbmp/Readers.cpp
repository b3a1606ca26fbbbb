/*
 * Lists what is wrong or unusual in an already parsed icon or cursor file, then judges how each
 * family of readers copes with it. findFacts builds one flat list of findings, first page by page
 * and then from comparisons between pages and over the whole file. verdicts takes that list and
 * looks up a rule for each pair of finding and reader family, using shownPage to drop rules that
 * matter just for the page a reader shows. So findFacts runs first, and its list has to stay alive
 * for as long as the verdicts that point into it. Page number 0 stands for the file as a whole
 * throughout.
 */
#include "tools/orvbmp/Readers.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace orvbmp {

namespace {

// Does no bounds check, so the image must lie inside the file; pageFacts tests inFile and
// headerRead before anything here reads through this pointer.
const uint8_t* imageStart(const IconFile& file, const IconImage& image) {
    return file.bytes.data() + image.entry.imageOffset;
}

// The header's size and the palette (and masks) in front of a bitmap's colour rows.
uint64_t rowsStart(const IconFile& file, const IconImage& image) {
    // The first field of a bitmap header is its own size. Separate masks are added just for the
    // plain info header, and palette bytes are not counted; alphaAllZero asks only about
    // uncompressed 32-bit images.
    const uint32_t size = GetU32(imageStart(file, image));
    const bool masks = size == INFO_HEADER_SIZE && image.compression == COMPRESSION_BITFIELDS;
    return size + (masks ? BIT_MASKS_SIZE : 0);
}

// Whether a bitmap page's AND mask, where the entry holds it, makes any pixel transparent.
bool maskTransparent(const IconFile& file, const IconImage& image) {
    // The last two tests keep the pointer below inside the image: the mask is the tail of the
    // needed bytes, so it can be read only if all of them are held.
    if (image.png || image.maskBytes == 0 || image.maskBytes > image.needed || image.needed > image.held) return false;
    const uint8_t* mask = imageStart(file, image) + (image.needed - image.maskBytes);
    return std::any_of(mask, mask + image.maskBytes, [](uint8_t b) { return b != 0; });
}

// What the pages' alpha scans have found, by image (offset and byte count), and the
// bytes they may still read: many entries can point at one image, or at overlapping
// ones, and a few kilobytes of directory must not cost a scan of the file per entry.
struct AlphaScans {
    std::map<std::pair<uint32_t, uint32_t>, bool> found;
    uint64_t budget = 0;
};

// True only when the colour rows were read and every alpha byte is 0. False also covers images
// that don't qualify, are cut short or were left unread, so it doesn't prove that an alpha channel
// is in use.
bool alphaAllZero(const IconFile& file, const IconImage& image, AlphaScans& scans) {
    if (image.png || image.bitsPerPixel != 32 || image.compression != COMPRESSION_NONE) return false;
    const uint64_t start = rowsStart(file, image);
    // Four bytes a pixel leave no row padding, so a 32 x 32 page has 4096 bytes of rows. pageFacts
    // has already turned away sizes of zero or less, which would wrap in these casts.
    const uint64_t rows = uint64_t{4} * static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
    if (start + rows > image.held) return false;
    const auto key = std::make_pair(image.entry.imageOffset, image.entry.bytesInRes);
    // Looked up before the budget is tested, so entries that share an image get its answer without
    // paying again.
    if (const auto it = scans.found.find(key); it != scans.found.end()) return it->second;
    if (rows > scans.budget) return false;  // not looked at: the file has asked for more than it holds
    // The full size of the rows is charged up front, even though the scan may stop early.
    scans.budget -= rows;
    const uint8_t* p = imageStart(file, image) + start;
    bool zero = true;
    // Alpha is the fourth byte of each pixel, at 3, 7, 11 and so on; the first one that isn't 0
    // ends the scan.
    for (uint64_t i = 3; i < rows && zero; i += 4) zero = p[i] == 0;
    scans.found[key] = zero;
    return zero;
}

std::string size(int32_t w, int32_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// Adds one page's findings to out. The two early returns matter: what follows reads the image's
// bytes and relies on a positive width and height.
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
    // Cursors are left out because their entries keep the hot spot's y in bitCount (and its x in
    // planes). A bitCount of 0 makes no claim, so it can't be false.
    if (!image.png && !file.cursor && e.bitCount != 0 && e.bitCount != image.bitsPerPixel)
        out.push_back({Fact::LyingDepth, page,
                       "the directory says " + std::to_string(e.bitCount) + " bits, the image has " +
                           std::to_string(image.bitsPerPixel)});
    if (image.needed != 0 && e.bytesInRes != image.needed) {
        // Tells an entry that stops within the AND mask from one whose length is wrong in another
        // way. With 4264 bytes needed, 128 of them mask, an entry of 4200 is past the 4136 where
        // the mask starts and holds 64 of its bytes; entries of 4100 or 5000 get LyingBytes
        // instead.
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
    if (file.cursor && image.bitsPerPixel < 32 && maskTransparent(file, image))
        out.push_back({Fact::CursorMask, page, "a " + std::to_string(image.bitsPerPixel) + "-bit cursor page with transparent pixels"});
    // Hot spots count from 0, so on a 32 x 32 page 31 is the last value inside and 32 is already
    // outside.
    if (file.cursor && (e.planes >= w || e.bitCount >= h))
        out.push_back({Fact::HotspotOutside, page,
                       "the hot spot " + std::to_string(e.planes) + "," + std::to_string(e.bitCount) +
                           " lies outside the " + size(w, h) + " page"});
}

}  // namespace

int32_t shownPage(const IconFile& file, Reader reader) {
    if (reader != Reader::Pil && reader != Reader::GdkPixbuf && reader != Reader::Browsers) return 0;
    int32_t page = 0;
    int64_t best = -1;
    for (const IconImage& image : file.images) {
        if (reader == Reader::GdkPixbuf && image.png) continue;
        // Uses the sizes the directory gives, not those in the images, so a false entry can change
        // which page is picked.
        const int64_t area = int64_t{entryWidth(image.entry)} * entryHeight(image.entry);
        // Greater or equal lets a later page win a tie: entries of 16 x 16, 32 x 32 and 32 x 32
        // give the third. If no page qualifies, the result stays 0.
        if (area >= best) {
            best = area;
            page = image.page;
        }
    }
    return page;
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
    // One budget serves all pages: a file of 100,000 bytes allows 400,000 + 1,048,576 bytes of
    // scanning. The fixed part leaves room for small files.
    scans.budget = 4 * file.fileSize + (1u << 20);
    for (const IconImage& image : file.images) pageFacts(file, image, scans, out);

    // Pages of the same size and depth, and images that overlap without being the same.
    std::map<std::tuple<int32_t, int32_t, int32_t>, int32_t> seen;
    for (const IconImage& image : file.images) {
        if (!image.inFile || !image.headerRead) continue;
        // try_emplace keeps the first page of each kind, so if pages 1, 2 and 3 are alike, both 2
        // and 3 name page 1.
        auto [it, fresh] = seen.try_emplace({image.width, image.height, image.bitsPerPixel}, image.page);
        if (!fresh)
            out.push_back({Fact::DuplicateSize, image.page,
                           "the same size and depth as page " + std::to_string(it->second)});
    }
    // gdk-pixbuf reads the largest bitmap page (the first of them) damaged when a PNG
    // page at least as large comes after it.
    const IconImage* largest = nullptr;
    // The strict comparison keeps the first of equally large bitmaps. Sizes come from the images
    // here, unlike in shownPage.
    for (const IconImage& image : file.images)
        if (image.inFile && image.headerRead && !image.png &&
            (largest == nullptr || int64_t{image.width} * image.height > int64_t{largest->width} * largest->height))
            largest = &image;
    if (largest != nullptr)
        for (const IconImage& image : file.images)
            if (image.page > largest->page && image.inFile && image.png &&
                int64_t{image.width} * image.height >= int64_t{largest->width} * largest->height) {
                // Filed under the bitmap page, since that is the one read damaged; one PNG page is
                // enough, so the loop stops there.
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
    // The single pass below depends on this order. Being stable, the sort leaves images with equal
    // offsets in directory order, so the finding goes to the later page.
    std::stable_sort(byOffset.begin(), byOffset.end(), [](const IconImage* a, const IconImage* b) {
        return a->entry.imageOffset < b->entry.imageOffset;
    });
    const IconImage* reaching = nullptr;
    uint64_t furthest = 0;
    // Comparing with the furthest end, not just the previous image, catches long ones: with images
    // at 100-500, 200-300 and 400-600, the third misses the second but overlaps the first.
    for (const IconImage* image : byOffset) {
        const IconEntry& e = image->entry;
        // Entries with the same offset and length share one image on purpose or by harmless
        // repetition, so they aren't reported; the same offset with another length is.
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

// Each verdict's reasons hold pointers into findings, so that vector must outlive the result and
// not grow or be moved from element to element; a temporary list would leave them dangling.
std::vector<Verdict> verdicts(const IconFile& file, const std::vector<Finding>& findings) {
    std::vector<Verdict> out;
    for (Reader reader : kReaderFamilies) {
        Verdict v;
        v.reader = reader;
        const int32_t shown = shownPage(file, reader);
        // One slot more than there are images, so page numbers index it directly and slot 0 stays
        // unused.
        std::vector<bool> skipped(file.images.size() + 1, false);
        size_t skips = 0;
        for (const Finding& f : findings) {
            const Rule* rule = ruleFor(f.fact, reader);
            // No rule means the finding doesn't trouble this reader. For readers where shown is 0,
            // an ifShown rule can match only findings about the whole file.
            if (rule == nullptr || (rule->ifShown && f.page != shown)) continue;
            v.reasons.emplace_back(&f, rule);
            if (rule->effect == Effect::Breaks) v.fine = false;
            const auto page = static_cast<size_t>(f.page);
            // Counts each page once however many findings skip it: two on page 1 of a two-page
            // file give one skip, and the reader still has page 2.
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
