// The colour quantiser of the save callbacks: a picture saved at 1, 4 or 8 bits
// gets an exact palette when its colours fit, else a median-cut palette with
// nearest-colour mapping. A fully transparent pixel's colour is kept where there is
// room for it, and else not counted: the visible colours are the picture's.

#include <algorithm>
#include <cstddef>
#include <unordered_set>
#include <vector>

#include "orvkrnu/RowConverter.h"

namespace orvkrnu {

namespace {

void setEntry(RowConverter& c, int32_t i, uint32_t colour) {
    c.palette.entries[i] = {static_cast<uint8_t>(colour), static_cast<uint8_t>(colour >> 8),
                            static_cast<uint8_t>(colour >> 16), 0};
}

// A pixel that shows nothing: its colour is not one the palette has to hold.
inline bool invisible(uint32_t argb) { return (argb >> 24) == 0; }

// The distinct colours of the picture, sorted, when they are at most `limit` (`allFit`
// then says so); else those of its visible pixels, when they are. False when not even
// those fit.
bool distinctColours(const BitmapDescriptor* source, const BitmapStore* store, size_t limit, std::vector<uint32_t>& out,
                     bool& allFit) {
    std::unordered_set<uint32_t> all, visible;
    allFit = true;
    for (int32_t y = 0; y < source->height; ++y) {
        const uint8_t* row = sourceRow(source, store, y);
        for (int32_t x = 0; x < source->width; ++x) {
            const uint32_t c = colourAt(source, store, row, y, x);
            if (allFit) {
                all.insert(c & 0xFFFFFF);
                allFit = all.size() <= limit;
            }
            if (invisible(c)) continue;
            visible.insert(c & 0xFFFFFF);
            if (visible.size() > limit) return false;
        }
    }
    const std::unordered_set<uint32_t>& kept = allFit ? all : visible;
    out.assign(kept.begin(), kept.end());
    std::sort(out.begin(), out.end());
    return true;
}

// One cell of the 5-5-5 histogram: its pixels, their sums and their mean colour.
struct Bin {
    uint32_t count = 0;
    uint64_t sum[3] = {0, 0, 0};
    uint8_t mean[3] = {0, 0, 0};
};

// A box of the median cut: its cells, their pixels, and its longest axis.
struct Box {
    std::vector<uint16_t> bins;
    uint64_t count = 0;
    int axis = 0;
    int extent = 0;
};

// The histogram of the picture's visible pixels, with the cells in use listed in `used`.
std::vector<Bin> histogramOf(const BitmapDescriptor* source, const BitmapStore* store, std::vector<uint16_t>& used) {
    std::vector<Bin> bins(1 << 15);
    for (int32_t y = 0; y < source->height; ++y) {
        const uint8_t* row = sourceRow(source, store, y);
        for (int32_t x = 0; x < source->width; ++x) {
            const uint32_t c = colourAt(source, store, row, y, x);
            if (invisible(c)) continue;
            const uint32_t r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
            Bin& bin = bins[((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)];
            ++bin.count;
            bin.sum[0] += r;
            bin.sum[1] += g;
            bin.sum[2] += b;
        }
    }
    for (uint32_t i = 0; i < bins.size(); ++i) {
        Bin& bin = bins[i];
        if (bin.count == 0) continue;
        for (int k = 0; k < 3; ++k) bin.mean[k] = static_cast<uint8_t>((bin.sum[k] + bin.count / 2) / bin.count);
        used.push_back(static_cast<uint16_t>(i));
    }
    return bins;
}

// The box's population and its longest axis over its cells' means.
void measure(Box& box, const std::vector<Bin>& bins) {
    int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    box.count = 0;
    for (uint16_t i : box.bins) {
        box.count += bins[i].count;
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min<int>(lo[k], bins[i].mean[k]);
            hi[k] = std::max<int>(hi[k], bins[i].mean[k]);
        }
    }
    box.axis = 0;
    for (int k = 1; k < 3; ++k)
        if (hi[k] - lo[k] > hi[box.axis] - lo[box.axis]) box.axis = k;
    box.extent = hi[box.axis] - lo[box.axis];
}

// The box with the largest population times extent among those of two cells or more; -1 if none.
int boxToSplit(const std::vector<Box>& boxes) {
    int best = -1;
    uint64_t bestScore = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i].bins.size() < 2) continue;
        const uint64_t score = boxes[i].count * static_cast<uint64_t>(boxes[i].extent + 1);
        if (best < 0 || score > bestScore) {
            best = static_cast<int>(i);
            bestScore = score;
        }
    }
    return best;
}

// Splits the box at the weighted median of its longest axis; returns the upper part.
Box splitAtMedian(Box& box, const std::vector<Bin>& bins) {
    const int axis = box.axis;
    std::sort(box.bins.begin(), box.bins.end(), [&](uint16_t a, uint16_t b) {
        return bins[a].mean[axis] != bins[b].mean[axis] ? bins[a].mean[axis] < bins[b].mean[axis] : a < b;
    });
    uint64_t running = 0;
    size_t cut = 1;
    for (size_t i = 0; i + 1 < box.bins.size(); ++i) {
        running += bins[box.bins[i]].count;
        cut = i + 1;
        if (2 * running >= box.count) break;
    }
    Box upper;
    upper.bins.assign(box.bins.begin() + static_cast<std::ptrdiff_t>(cut), box.bins.end());
    box.bins.resize(cut);
    measure(box, bins);
    measure(upper, bins);
    return upper;
}

// The mean colour of the box's pixels as 0xRRGGBB.
uint32_t meanColour(const Box& box, const std::vector<Bin>& bins) {
    uint64_t sum[3] = {0, 0, 0};
    for (uint16_t b : box.bins)
        for (int k = 0; k < 3; ++k) sum[k] += bins[b].sum[k];
    uint32_t colour = 0;
    for (int k = 0; k < 3; ++k) colour = (colour << 8) | static_cast<uint32_t>((sum[k] + box.count / 2) / box.count);
    return colour;
}

// Median cut over a 5-5-5 histogram: the box with the largest population times
// extent is split at the weighted median of its longest axis, until there are
// `size` boxes; each entry is the mean colour of its box.
int32_t medianCut(RowConverter& c, const BitmapDescriptor* source, const BitmapStore* store, int32_t size) {
    std::vector<uint16_t> used;
    const std::vector<Bin> bins = histogramOf(source, store, used);
    std::vector<Box> boxes;
    if (!used.empty()) {
        boxes.push_back({used, 0, 0, 0});
        measure(boxes.back(), bins);
    }
    while (static_cast<int32_t>(boxes.size()) < size) {
        const int best = boxToSplit(boxes);
        if (best < 0) break;
        Box upper = splitAtMedian(boxes[best], bins);
        boxes.push_back(std::move(upper));
    }
    for (size_t i = 0; i < boxes.size(); ++i) setEntry(c, static_cast<int32_t>(i), meanColour(boxes[i], bins));
    return static_cast<int32_t>(boxes.size());
}

uint8_t nearest(const RowConverter& c, uint32_t colour) {
    const int r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
    int best = 0;
    int bestDistance = 1 << 30;
    for (int i = 0; i < c.paletteSize; ++i) {
        const PaletteEntry& e = c.palette.entries[i];
        const int dr = r - e.red, dg = g - e.green, db = b - e.blue;
        const int d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return static_cast<uint8_t>(best);
}

}  // namespace

uint8_t mapColour(RowConverter& c, uint32_t colour) {
    colour &= 0xFFFFFF;
    if (c.exactPalette) {
        // An invisible pixel's colour may be none of the palette's: it takes the nearest.
        const auto it = c.exact.find(colour);
        if (it != c.exact.end()) return it->second;
    }
    // No cache where the palette holds every colour the picture had when it was chosen.
    if (c.cacheKey.empty()) return nearest(c, colour);
    const size_t slot = (colour ^ (colour >> 12)) & (c.cacheKey.size() - 1);
    if (c.cacheKey[slot] != colour + 1) {
        c.cacheKey[slot] = colour + 1;
        c.cacheIndex[slot] = nearest(c, colour);
    }
    return c.cacheIndex[slot];
}

void choosePalette(RowConverter& c, const BitmapDescriptor* source, const BitmapStore* store, int32_t bits) {
    const int32_t from = source->bitsPerPixel;
    const int32_t size = 1 << bits;
    c.mode = ConvertMode::MapColours;
    std::vector<uint32_t> colours;
    bool allFit = false;
    const bool fit = distinctColours(source, store, static_cast<size_t>(size), colours, allFit);
    if (!allFit) {
        c.cacheKey.assign(1 << 16, 0);
        c.cacheIndex.assign(1 << 16, 0);
    }
    if (fit) {
        for (size_t i = 0; i < colours.size(); ++i) {
            setEntry(c, static_cast<int32_t>(i), colours[i]);
            c.exact[colours[i]] = static_cast<uint8_t>(i);
        }
        c.exactPalette = true;
        c.paletteSize = static_cast<int32_t>(colours.size());
        return;
    }
    c.paletteSize = medianCut(c, source, store, size);
    if (from <= 8) {
        // A palette source maps each of its entries once.
        c.mode = ConvertMode::MapIndices;
        for (int32_t i = 0; i < (1 << from); ++i) c.indexMap[i] = nearest(c, rgb(store->palette[i]));
    }
}

}  // namespace orvkrnu
