/*
 * Turns the text of the icon options into an IconSet and builds the pages of an icon or cursor
 * from it. The option table fills IconOptions with raw values, iconOptionsRefused weighs those
 * against the kind of output, and parseIconOptions makes the request. writeIconSet then takes
 * pictures and request through iconPages, page ordering and the page checks before it writes. The
 * parsers and the refusal return the error's text, and std::nullopt means success.
 */
#include "tools/orvbmp/IconSet.h"

#include <algorithm>
#include <charconv>

#include "api/IconReaders.h"
#include "kernel/Codes.h"
#include "tools/orvbmp/Messages.h"

namespace orvbmp {

namespace {

constexpr int32_t kFavicon[] = {16, 32, 48};
constexpr int32_t kWindows[] = {16, 24, 32, 48, 64, 256};
// These texts serve both the option table and the parse errors, so a change in what a parser
// accepts has to be made here too.
constexpr const char* kSizesNeed = "sizes from 1 to 256 between commas (16,32,48), favicon or windows";
constexpr const char* kPngPagesNeed = "all, none, or sizes from 1 to 256 between commas";
constexpr const char* kHotspotNeed = "X,Y, or SIZE:X,Y for each size (16:1,1,32:3,3)";

// Empty parts are kept, so the result has at least one part: "16,,32" gives three, and the empty
// one in the middle is later refused by number().
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t stop = text.find(separator, start);
        // At the last part stop is npos, and substr cuts the oversized count to what is left of
        // the text.
        parts.push_back(text.substr(start, stop - start));
        if (stop == std::string::npos) return parts;
        start = stop + 1;
    }
}

// A decimal number within [min, max], nothing else.
bool number(const std::string& text, int64_t min, int64_t max, int64_t& value) {
    // Eighteen characters always fit an int64_t, so a long run of digits is refused here and
    // cannot overflow.
    if (text.empty() || text.size() > 18) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The test of `end` refuses trailing text such as "16x". A number out of range has already
    // been stored in `value`, so callers use it only after true.
    return ec == std::errc() && end == text.data() + text.size() && value >= min && value <= max;
}

// Keeps the order of first mention and drops repeats: "32,16,32" gives 32, 16. On false, `sizes`
// still holds the parts read before the bad one.
bool sizeList(const std::string& text, std::vector<int32_t>& sizes) {
    sizes.clear();
    for (const std::string& part : split(text, ',')) {
        int64_t v = 0;
        if (!number(part, 1, orv::kLargestIconPage, v)) return false;
        if (std::ranges::find(sizes, v) == sizes.end()) sizes.push_back(static_cast<int32_t>(v));
    }
    return true;
}

// Tells the two forms apart by the colon in the first part: "3,5" is one spot for the whole set,
// while "16:1,1,32:3,3" splits into "16:1", "1", "32:3", "3" and is read two parts at a time. The
// second form appends to set.hotspots, so the set must come in empty.
bool hotspotList(const std::string& text, IconSet& set) {
    const std::vector<std::string> parts = split(text, ',');
    int64_t x = 0, y = 0;
    if (parts.size() == 2 && parts[0].find(':') == std::string::npos) {
        if (!number(parts[0], 0, UINT16_MAX, x) || !number(parts[1], 0, UINT16_MAX, y)) return false;
        set.hotspot = Hotspot{static_cast<uint16_t>(x), static_cast<uint16_t>(y)};
        return true;
    }
    if (parts.size() % 2 != 0) return false;
    for (size_t i = 0; i < parts.size(); i += 2) {
        const size_t colon = parts[i].find(':');
        int64_t size = 0;
        if (colon == std::string::npos || !number(parts[i].substr(0, colon), 1, orv::kLargestIconPage, size) ||
            !number(parts[i].substr(colon + 1), 0, UINT16_MAX, x) || !number(parts[i + 1], 0, UINT16_MAX, y))
            return false;
        // A size given twice is refused, not dropped as in sizeList, because the two spots could
        // differ.
        for (const auto& [given, spot] : set.hotspots)
            if (given == size) return false;
        set.hotspots.push_back({static_cast<int32_t>(size), Hotspot{static_cast<uint16_t>(x), static_cast<uint16_t>(y)}});
    }
    return true;
}

// A page's size is its larger side everywhere in this code, so a 32 x 16 picture counts as size
// 32.
int32_t sideOf(const orv::Image& image) { return std::max(image.width, image.height); }

// A hot spot moved with its picture from `from` to `to` pixels, toward the top left.
Hotspot scaled(const Hotspot& spot, int32_t fromWidth, int32_t fromHeight, int32_t toWidth, int32_t toHeight) {
    // Multiplies in 64 bits and then divides, rounding down: 10 of 48 pixels becomes 10 * 16 / 48
    // = 3 of 16. A spot inside the old side therefore stays inside the new one.
    const auto along = [](uint16_t v, int32_t from, int32_t to) {
        return static_cast<uint16_t>(from <= 0 ? 0 : static_cast<int64_t>(v) * to / from);
    };
    return {along(spot[0], fromWidth, toWidth), along(spot[1], fromHeight, toHeight)};
}

// The first of the options that shape the pages given, nullptr for none.
const char* firstShapingOption(const IconOptions& o) {
    // --hotspot is left out, so it alone never causes a refusal in iconOptionsRefused. With
    // several options given, this order decides which one the message names.
    return o.sizes ? "--sizes" : o.filter ? "--resize-filter" : o.linear ? "--linear" : o.pngPages ? "--png-pages" : nullptr;
}

}  // namespace

// The entries hold pointers into `options`, which must outlive the table and the parsing done with
// it.
std::vector<Option> iconOptionEntries(IconOptions& options) {
    return {
        {"--sizes", Text{&options.sizes}, kSizesNeed},
        {"--resize-filter",
         ChoiceList{{{"mitchell", static_cast<int32_t>(ResizeFilter::Mitchell)},
                     {"catmull-rom", static_cast<int32_t>(ResizeFilter::CatmullRom)},
                     {"bspline", static_cast<int32_t>(ResizeFilter::Bspline)},
                     {"triangle", static_cast<int32_t>(ResizeFilter::Triangle)},
                     {"box", static_cast<int32_t>(ResizeFilter::Box)}},
                    &options.filter},
         "one of mitchell, catmull-rom, bspline, triangle, box"},
        {"--linear", Flag{&options.linear}},
        {"--png-pages", Text{&options.pngPages}, kPngPagesNeed},
        {"--hotspot", Text{&options.hotspot}, kHotspotNeed},
    };
}

std::optional<std::string> iconOptionsRefused(const IconOptions& o, const OutputKind& kind, bool manyOutputs) {
    const char* given = firstShapingOption(o);
    if (given == nullptr) return std::nullopt;
    // PNG output is tested first, so kind.format is read only for other output.
    if (kind.png() || !kind.format->pages)
        return ignoredOption(given, "is for a new icon or cursor (OUT.ico or OUT.cur)");
    if (manyOutputs)
        return ignoredOption(given, "shapes the pages of one new icon or cursor: it does not go with --out-dir, --all-pages or --raw");
    // These two checks name --png-pages themselves, since `given` may be an earlier option such as
    // --sizes.
    if (o.pngPages && kind.format->code == FMT_CURSOR)
        return ignoredOption("--png-pages", "is for icons: a cursor holds bitmap pages only");
    if (o.pngPages && kind.format->code == FMT_ICON_LARGE)
        return ignoredOption("--png-pages", "does nothing with --format ico-large, which makes every page PNG");
    return std::nullopt;
}

bool iconOptionsGiven(const IconOptions& o) { return firstShapingOption(o) != nullptr; }

// The two words are tried before the text is read as a list. On an error the mode is unchanged,
// but png.sizes may hold part of the list.
std::optional<std::string> parsePngPages(const std::string& text, orv::PngPages& png) {
    if (text == "all") {
        png.mode = orv::PngPages::Mode::All;
    } else if (text == "none") {
        png.mode = orv::PngPages::Mode::None;
    } else if (sizeList(text, png.sizes)) {
        png.mode = orv::PngPages::Mode::Sizes;
    } else {
        return "--png-pages takes " + std::string(kPngPagesNeed) + ", not " + text;
    }
    return std::nullopt;
}

std::optional<std::string> parseIconOptions(const IconOptions& o, IconSet& set) {
    // Starting from a fresh set matters because hotspotList appends, and values left from an
    // earlier parse would otherwise stay.
    set = IconSet{};
    if (o.sizes) {
        if (*o.sizes == "favicon") {
            set.sizes.assign(std::begin(kFavicon), std::end(kFavicon));
        } else if (*o.sizes == "windows") {
            set.sizes.assign(std::begin(kWindows), std::end(kWindows));
        } else if (!sizeList(*o.sizes, set.sizes)) {
            return "--sizes takes " + std::string(kSizesNeed) + ", not " + *o.sizes;
        }
    }
    // Without --sizes nothing is resized and these options would have no effect. When both are
    // given, the message names --resize-filter.
    if ((o.filter || o.linear) && !o.sizes) return std::string(o.filter ? "--resize-filter" : "--linear") +
                                                   " is for resizing: give --sizes too";
    // Turns back into the enum the number that the option table's choice list stored. When no
    // filter is given, the default of Resampling stands.
    if (o.filter) set.resampling.filter = static_cast<ResizeFilter>(*o.filter);
    set.resampling.linear = o.linear;
    if (o.pngPages)
        if (auto why = parsePngPages(*o.pngPages, set.png)) return why;
    // Only the form of the text is checked here, as the pages and their dimensions are not known
    // yet.
    if (o.hotspot && !hotspotList(*o.hotspot, set)) return "--hotspot needs " + std::string(kHotspotNeed);
    return std::nullopt;
}

// Without sizes each picture becomes a page in the order given; with them there is one page for
// each size, in the order of set.sizes. `pictures` must not be empty when resizing or making a
// cursor, since the first element is read unasked. After a failure `pages` may be partly made.
Failure iconPages(std::vector<Picture> pictures, const IconSet& set, bool cursor, std::vector<Picture>& pages) {
    pages.clear();
    if (!set.resizing()) {
        pages = std::move(pictures);
    } else {
        // The largest picture, the first of them where several are as large, is the one resized.
        size_t largest = 0;
        for (size_t i = 0; i < pictures.size(); ++i)
            if (sideOf(pictures[i].source.image) > sideOf(pictures[largest].source.image)) largest = i;
        // This refers into `pictures`, so no picture may be moved out until the last resize has
        // read it.
        const Picture& from = pictures[largest];
        for (const Picture& p : pictures)
            if (&p != &from && std::ranges::find(set.sizes, sideOf(p.source.image)) == set.sizes.end())
                warn(p.name + ": not used: its size is not in --sizes, and the pages of other sizes are resized from " +
                     from.name);
        // Each size a picture has as drawn, else one resized from the largest; the pictures
        // drawn at a size move into their pages once every resized page is made.
        std::vector<std::optional<size_t>> drawn(set.sizes.size());
        pages.resize(set.sizes.size());
        for (size_t k = 0; k < set.sizes.size(); ++k) {
            // The first picture drawn at this size is taken, and later ones of the same size go
            // unused.
            const int32_t size = set.sizes[k];
            for (size_t i = 0; i < pictures.size() && !drawn[k]; ++i)
                if (sideOf(pictures[i].source.image) == size) drawn[k] = i;
            if (drawn[k]) continue;
            // The larger side becomes `size`, the other keeps the picture's proportions.
            const orv::Image& image = from.source.image;
            const int64_t side = sideOf(image);
            // Adding side / 2 rounds to the nearest pixel: 100 x 33 at size 16 gives (1600 + 50) /
            // 100 = 16 across and (528 + 50) / 100 = 5 down. The floor of 1 keeps a very thin
            // picture from vanishing: 256 x 1 at size 16 would be 0 high.
            const auto across = static_cast<int32_t>(std::max<int64_t>(1, (image.width * int64_t{size} + side / 2) / side));
            const auto down = static_cast<int32_t>(std::max<int64_t>(1, (image.height * int64_t{size} + side / 2) / side));
            pages[k].name = from.name;
            if (Failure why = resizePicture(from.name, image, across, down, set.resampling, pages[k].source.image)) return why;
            // The picture's own spot follows the resize and stays in use when no --hotspot is
            // given.
            if (from.source.hotspot) pages[k].source.hotspot = scaled(*from.source.hotspot, image.width, image.height, across, down);
        }
        // The largest picture may itself be drawn at a listed size, so moving it in the loop above
        // would empty the source of later resizes. Parsed sizes are distinct, so no picture is
        // moved twice.
        for (size_t k = 0; k < set.sizes.size(); ++k)
            if (drawn[k]) pages[k] = std::move(pictures[*drawn[k]]);
    }
    if (!cursor) return std::nullopt;
    // --hotspot X,Y is the largest page's when resizing (every page's otherwise), SIZE:X,Y
    // one size's; the sizes it leaves out take the largest given, scaled.
    const Picture* top = &pages.front();
    for (const Picture& p : pages)
        if (sideOf(p.source.image) > sideOf(top->source.image)) top = &p;
    const orv::Image& topImage = top->source.image;
    // Coordinates count from 0, so a page 32 wide takes X from 0 to 31. Without resizing, X,Y is
    // not checked here.
    if (set.hotspot && set.resizing() && ((*set.hotspot)[0] >= topImage.width || (*set.hotspot)[1] >= topImage.height))
        return hotspotMessage(top->name + " at " + std::to_string(topImage.width) + " x " + std::to_string(topImage.height),
                              *set.hotspot, topImage.width, topImage.height);
    // The largest size given is the source for sizes left out: 32:8,8 gives a 16-pixel page 8 * 16
    // / 32 = 4, so 4,4.
    std::optional<std::pair<int32_t, Hotspot>> largestGiven;
    for (const auto& given : set.hotspots)
        if (!largestGiven || given.first > largestGiven->first) largestGiven = given;
    for (Picture& p : pages) {
        const orv::Image& image = p.source.image;
        // A spot for the page's own size comes first, then the largest one given, then X,Y. With
        // none of them the page keeps the spot it came with.
        const auto own = std::ranges::find_if(set.hotspots, [&](const auto& g) { return g.first == sideOf(image); });
        if (own != set.hotspots.end()) {
            p.source.hotspot = own->second;
        } else if (largestGiven) {
            // Its page has that larger side and this page's proportions.
            p.source.hotspot = scaled(largestGiven->second, largestGiven->first, largestGiven->first, sideOf(image), sideOf(image));
        } else if (set.hotspot && set.resizing()) {
            // The largest page is scaled by its own dimensions and so keeps X,Y exactly; 24,24 on
            // 48 x 48 becomes 16,16 on 32 x 32.
            p.source.hotspot = scaled(*set.hotspot, topImage.width, topImage.height, image.width, image.height);
        } else if (set.hotspot) {
            p.source.hotspot = set.hotspot;
        }
    }
    return std::nullopt;
}

Failure writeIconSet(std::vector<Picture> pictures, const std::string& out, const OutputKind& kind, int32_t bits,
                     const IconSet& set) {
    PageChoice choice;
    choice.cursor = kind.format->code == FMT_CURSOR;
    // A format is forced only when it was given explicitly; otherwise the choice is left open with
    // nullptr.
    choice.forced = kind.explicitFormat ? kind.format : nullptr;
    // Zero bits means no depth was asked for, and choice.bits keeps its default.
    if (bits != 0) choice.bits = bits;
    choice.png = set.png;
    std::vector<Picture> pages;
    if (Failure why = iconPages(std::move(pictures), set, choice.cursor, pages)) return why;
    // The order is settled before the checks, so the pages are checked and written in the same
    // order.
    if (!set.keepOrder) pngPagesFirst(pages, choice);
    if (Failure why = checkPictures(pages, choice)) return why;
    // The pages go to the temporary path that writeOutput supplies, and this is reached only once
    // they have passed the checks.
    return writeOutput(out, [&](const std::string& temp) { return writePages(temp, out, pages, choice, 1); });
}

}  // namespace orvbmp
