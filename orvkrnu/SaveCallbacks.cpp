// The save callbacks: saveStart prepares an output descriptor, a row buffer and
// a palette for the requested depth, saveGetRow converts one source row into
// the buffer, saveFinish releases what saveStart prepared.
//
// A palette source kept at its own depth (or saved deeper) keeps its palette
// and indices. Other sources saved at 1, 4 or 8 bits get an exact palette when
// their colours fit, else a median-cut palette with nearest-colour mapping.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/Codes.h"
#include "layouts/Layouts.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Internal.h"
#include "orvkrnu/Platform.h"
#include "orvkrnu/png/Codec.h"

namespace orvkrnu {

namespace {

enum class Mode { CopyRows, MapIndices, MapColours, Direct };

struct SaveSession {
    BitmapDescriptor output = {};
    SavePaletteBlock palette = {};
    std::vector<uint8_t> row;
    Mode mode = Mode::Direct;
    bool keepAlpha = false;                     // 32-bit icon rows carry alpha
    uint8_t indexMap[256] = {};                 // MapIndices: source index to output index
    std::unordered_map<uint32_t, uint8_t> exact;  // MapColours with an exact palette
    int32_t paletteSize = 0;                    // MapColours with a reduced palette
    std::vector<uint32_t> cacheKey;             // nearest-colour cache, key + 1 (0 = empty)
    std::vector<uint8_t> cacheIndex;
};

std::map<const BitmapDescriptor*, std::unique_ptr<SaveSession>> gSessions;

uint32_t rgb(const PaletteEntry& e) { return (uint32_t{e.red} << 16) | (uint32_t{e.green} << 8) | e.blue; }

// The colour of pixel x as 0xAARRGGBB.
uint32_t colourAt(const BitmapDescriptor* source, const BitmapStore* store, const uint8_t* row, int32_t y, int32_t x) {
    const int32_t bits = source->bitsPerPixel;
    uint32_t argb;
    uint32_t alpha = 0xFF;
    if (bits <= 8) {
        argb = rgb(store->palette[pixelIndex(row, x, bits)]);
    } else if (bits == 16) {
        argb = pixel555ToRgb(row[2 * x] | (row[2 * x + 1] << 8));
    } else {
        const uint8_t* p = row + (bits / 8) * x;
        argb = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
        if (bits == 32 && store->alpha) alpha = p[3];
    }
    if (!store->alpha && !store->mask.empty()) {
        const uint8_t* m = store->mask.data() + static_cast<size_t>(y) * store->maskStride;
        if (m[x / 8] & (0x80 >> (x & 7))) alpha = 0;
    }
    return (alpha << 24) | argb;
}

const uint8_t* sourceRow(const BitmapDescriptor* source, const BitmapStore* store, int32_t y) {
    return store->pixels.data() + static_cast<size_t>(y) * source->bytesPerRow;
}

void setEntry(SaveSession& s, int32_t i, uint32_t colour) {
    s.palette.entries[i] = {static_cast<uint8_t>(colour), static_cast<uint8_t>(colour >> 8),
                            static_cast<uint8_t>(colour >> 16), 0};
}

// Distinct colours of the picture, sorted; empty when there are more than `limit`.
std::vector<uint32_t> distinctColours(const BitmapDescriptor* source, const BitmapStore* store, size_t limit) {
    std::unordered_set<uint32_t> seen;
    for (int32_t y = 0; y < source->height; ++y) {
        const uint8_t* row = sourceRow(source, store, y);
        for (int32_t x = 0; x < source->width; ++x) {
            seen.insert(colourAt(source, store, row, y, x) & 0xFFFFFF);
            if (seen.size() > limit) return {};
        }
    }
    std::vector<uint32_t> out(seen.begin(), seen.end());
    std::sort(out.begin(), out.end());
    return out;
}

// Median cut over a 5-5-5 histogram: the box with the largest population times
// extent is split at the weighted median of its longest axis, until there are
// `size` boxes; each entry is the mean colour of its box.
int32_t medianCut(SaveSession& s, const BitmapDescriptor* source, const BitmapStore* store, int32_t size) {
    struct Bin {
        uint32_t count = 0;
        uint64_t sum[3] = {0, 0, 0};
        uint8_t mean[3] = {0, 0, 0};
    };
    std::vector<Bin> bins(1 << 15);
    for (int32_t y = 0; y < source->height; ++y) {
        const uint8_t* row = sourceRow(source, store, y);
        for (int32_t x = 0; x < source->width; ++x) {
            const uint32_t c = colourAt(source, store, row, y, x);
            const uint32_t r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
            Bin& bin = bins[((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)];
            ++bin.count;
            bin.sum[0] += r;
            bin.sum[1] += g;
            bin.sum[2] += b;
        }
    }
    std::vector<uint16_t> used;
    for (uint32_t i = 0; i < bins.size(); ++i) {
        Bin& bin = bins[i];
        if (bin.count == 0) continue;
        for (int k = 0; k < 3; ++k) bin.mean[k] = static_cast<uint8_t>((bin.sum[k] + bin.count / 2) / bin.count);
        used.push_back(static_cast<uint16_t>(i));
    }
    struct Box {
        std::vector<uint16_t> bins;
        uint64_t count = 0;
        int axis = 0;
        int extent = 0;
    };
    auto measure = [&](Box& box) {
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
    };
    std::vector<Box> boxes;
    if (!used.empty()) {
        boxes.push_back({used, 0, 0, 0});
        measure(boxes.back());
    }
    while (static_cast<int32_t>(boxes.size()) < size) {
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
        if (best < 0) break;
        Box& box = boxes[best];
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
        measure(box);
        measure(upper);
        boxes.push_back(std::move(upper));
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
        uint64_t sum[3] = {0, 0, 0};
        for (uint16_t b : boxes[i].bins)
            for (int k = 0; k < 3; ++k) sum[k] += bins[b].sum[k];
        uint32_t colour = 0;
        for (int k = 0; k < 3; ++k)
            colour = (colour << 8) | static_cast<uint32_t>((sum[k] + boxes[i].count / 2) / boxes[i].count);
        setEntry(s, static_cast<int32_t>(i), colour);
    }
    return static_cast<int32_t>(boxes.size());
}

uint8_t nearest(const SaveSession& s, uint32_t colour) {
    const int r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
    int best = 0;
    int bestDistance = 1 << 30;
    for (int i = 0; i < s.paletteSize; ++i) {
        const PaletteEntry& e = s.palette.entries[i];
        const int dr = r - e.red, dg = g - e.green, db = b - e.blue;
        const int d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return static_cast<uint8_t>(best);
}

uint8_t mapColour(SaveSession& s, uint32_t colour) {
    colour &= 0xFFFFFF;
    if (s.paletteSize == 0) return s.exact[colour];
    const size_t slot = (colour ^ (colour >> 12)) & (s.cacheKey.size() - 1);
    if (s.cacheKey[slot] != colour + 1) {
        s.cacheKey[slot] = colour + 1;
        s.cacheIndex[slot] = nearest(s, colour);
    }
    return s.cacheIndex[slot];
}

// Chooses how rows are converted and fills the palette.
void plan(SaveSession& s, const BitmapDescriptor* source, const BitmapStore* store, int32_t bits) {
    const int32_t from = source->bitsPerPixel;
    if (bits > 8) {
        // Rows already in the output layout are copied: 16 and 24 bits, and 32-bit alpha kept for an icon.
        const bool same = from == bits && (bits != 32 || (store->alpha && s.keepAlpha));
        s.mode = same ? Mode::CopyRows : Mode::Direct;
        return;
    }
    const int32_t size = 1 << bits;
    if (from == bits) {
        s.mode = Mode::CopyRows;
        std::memcpy(s.palette.entries, store->palette, sizeof(PaletteEntry) * static_cast<size_t>(size));
        return;
    }
    if (from <= 8) {
        int32_t highest = 0;
        for (int32_t y = 0; y < source->height; ++y) {
            const uint8_t* row = sourceRow(source, store, y);
            for (int32_t x = 0; x < source->width; ++x) highest = std::max<int32_t>(highest, pixelIndex(row, x, from));
        }
        if (highest < size) {
            // Every index fits the new depth, so the indices stay as they are.
            s.mode = Mode::MapIndices;
            const int32_t keep = std::min(size, 1 << from);
            std::memcpy(s.palette.entries, store->palette, sizeof(PaletteEntry) * static_cast<size_t>(keep));
            for (int32_t i = 0; i < 256; ++i) s.indexMap[i] = static_cast<uint8_t>(i);
            return;
        }
    }
    s.mode = Mode::MapColours;
    const std::vector<uint32_t> colours = distinctColours(source, store, static_cast<size_t>(size));
    if (!colours.empty() || source->width == 0 || source->height == 0) {
        for (size_t i = 0; i < colours.size(); ++i) {
            setEntry(s, static_cast<int32_t>(i), colours[i]);
            s.exact[colours[i]] = static_cast<uint8_t>(i);
        }
        return;
    }
    s.paletteSize = medianCut(s, source, store, size);
    s.cacheKey.assign(1 << 16, 0);
    s.cacheIndex.assign(1 << 16, 0);
    if (from <= 8) {
        // A palette source maps each of its entries once.
        s.mode = Mode::MapIndices;
        for (int32_t i = 0; i < (1 << from); ++i) s.indexMap[i] = nearest(s, rgb(store->palette[i]));
    }
}

SaveSession* sessionOf(const BitmapDescriptor* output) {
    std::lock_guard<std::mutex> guard(kernelLock());
    auto it = gSessions.find(output);
    return it == gSessions.end() ? nullptr : it->second.get();
}

}  // namespace

uint32_t liveSaveSessions() {
    std::lock_guard<std::mutex> guard(kernelLock());
    return static_cast<uint32_t>(gSessions.size());
}

namespace {

// A session converting the source to `bitsPerPixel`; null with the reason in `rc`.
std::unique_ptr<SaveSession> openSession(BitmapDescriptor* source, int32_t bitsPerPixel, bool keepAlpha, int32_t& rc) {
    BitmapStore* store = storeOf(source);
    rc = RC_PARAMETER;
    if (store == nullptr || !IsBitmapDepth(source->bitsPerPixel)) return nullptr;
    rc = RC_NO_MEMORY;
    if (!ensurePixels(source, *store)) return nullptr;
    rc = RC_PARAMETER;
    if (source->height > 0 && store->pixels.size() < static_cast<size_t>(source->bytesPerRow) * source->height)
        return nullptr;
    rc = RC_BITS_PER_PIXEL;
    if (!IsFileDepth(bitsPerPixel)) return nullptr;
    rc = RC_NO_MEMORY;
    const int32_t stride = rowStride(source->width, bitsPerPixel);
    if (source->width > 0 && stride == 0) return nullptr;
    std::unique_ptr<SaveSession> s(new (std::nothrow) SaveSession);
    if (!s) return nullptr;
    try {
        // Room for a row of the output and for a row of the 1-bit mask.
        s->row.assign(static_cast<size_t>(std::max({stride, rowStride(source->width, 1), 4})), 0);
        s->keepAlpha = keepAlpha;
        plan(*s, source, store, bitsPerPixel);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    BitmapDescriptor& out = s->output;
    out.width = source->width;
    out.height = source->height;
    out.bitsPerPixel = bitsPerPixel;
    out.bytesPerRow = stride;
    out.paletteCount = bitsPerPixel <= 8 ? 1 << bitsPerPixel : 0;
    out.palette = s->palette.entries;
    out.viewPerspective = source->viewPerspective;
    out.colorOrder = bitsPerPixel > 8 ? 1 : 0;
    out.dpiX = source->dpiX;
    out.dpiY = source->dpiY;
    rc = RC_SUCCESS;
    return s;
}

// Source row `row` converted into the session's row buffer.
void convertRow(SaveSession& s, const BitmapDescriptor* source, const BitmapStore* store, int32_t row) {
    const uint8_t* in = sourceRow(source, store, row);
    uint8_t* out = s.row.data();
    const int32_t bits = s.output.bitsPerPixel;
    if (s.mode == Mode::CopyRows) {
        if (s.output.bytesPerRow > 0) std::memcpy(out, in, static_cast<size_t>(s.output.bytesPerRow));
        return;
    }
    std::memset(out, 0, s.row.size());
    for (int32_t x = 0; x < source->width; ++x) {
        if (s.mode == Mode::MapIndices) {
            setPixelIndex(out, x, bits, s.indexMap[pixelIndex(in, x, source->bitsPerPixel)]);
            continue;
        }
        const uint32_t c = colourAt(source, store, in, row, x);
        if (s.mode == Mode::MapColours) {
            setPixelIndex(out, x, bits, mapColour(s, c));
        } else if (bits == 16) {
            const uint16_t p = rgbToPixel555(c);
            out[2 * x] = static_cast<uint8_t>(p);
            out[2 * x + 1] = static_cast<uint8_t>(p >> 8);
        } else {
            uint8_t* p = out + (bits / 8) * x;
            p[0] = static_cast<uint8_t>(c);
            p[1] = static_cast<uint8_t>(c >> 8);
            p[2] = static_cast<uint8_t>(c >> 16);
            if (bits == 32 && s.keepAlpha) p[3] = static_cast<uint8_t>(c >> 24);
        }
    }
}

}  // namespace

int32_t KRN_STDCALL saveStart(BitmapDescriptor* source, BitmapDescriptor** output, int32_t bitsPerPixel, uint32_t*,
                              void** rowBuffer, int32_t, uint32_t pass1, uint32_t, SavePaletteBlock** palette) {
    if (const Fault* f = enter(Service::SaveStart)) return f->value;
    if (output == nullptr || rowBuffer == nullptr || palette == nullptr) return RC_PARAMETER;
    int32_t rc = RC_SUCCESS;
    std::unique_ptr<SaveSession> s = openSession(source, bitsPerPixel, IsIconFormat(static_cast<int32_t>(pass1)), rc);
    if (!s) return rc;
    *output = &s->output;
    *rowBuffer = s->row.data();
    *palette = &s->palette;
    std::lock_guard<std::mutex> guard(kernelLock());
    gSessions[&s->output] = std::move(s);
    return RC_SUCCESS;
}

int32_t KRN_STDCALL saveGetRow(BitmapDescriptor* source, BitmapDescriptor* output, void* rowBuffer, int32_t row,
                               int32_t, uint32_t, uint32_t, uint32_t, SavePaletteBlock*) {
    if (const Fault* f = enter(Service::SaveGetRow)) return f->value;
    SaveSession* s = sessionOf(output);
    const BitmapStore* store = storeOf(source);
    if (s == nullptr || store == nullptr || rowBuffer != s->row.data() || row < 0 || row >= source->height)
        return RC_PARAMETER;
    convertRow(*s, source, store, row);
    return RC_SUCCESS;
}

int32_t KRN_STDCALL saveFinish(BitmapDescriptor*, BitmapDescriptor** output, uint32_t*, void** rowBuffer,
                               SavePaletteBlock** palette) {
    enter(Service::SaveFinish);  // always releases: its result is not looked at
    if (output != nullptr && *output != nullptr) {
        std::unique_ptr<SaveSession> s;
        {
            std::lock_guard<std::mutex> guard(kernelLock());
            auto it = gSessions.find(*output);
            if (it != gSessions.end()) {
                s = std::move(it->second);
                gSessions.erase(it);
            }
        }
        *output = nullptr;
    }
    if (rowBuffer != nullptr) *rowBuffer = nullptr;
    if (palette != nullptr) *palette = nullptr;
    return RC_SUCCESS;
}

// Encodes the source as a PNG stream at the requested depth into a new global-memory
// block: 24 bits as RGB, 32 as RGBA with the source's transparency, and 1, 4 and 8
// bits as a palette PNG whose transparent pixels (alpha below 128, or the AND mask)
// take an index no opaque pixel uses, marked transparent in a tRNS chunk. Where the
// opaque pixels use every index of the depth, the stream goes one palette depth
// deeper for it; at 8 bits, to RGBA. A page is at most 256 pixels a side, so its
// rows are converted into one buffer first.
int32_t KRN_STDCALL saveToMemory(GlobalHandle* handle, BitmapDescriptor* source, int32_t, int32_t bitsPerPixel, int32_t,
                                 uint32_t* byteCount, int32_t) {
    if (const Fault* f = enter(Service::SaveToMemory)) return f->value;
    if (handle == nullptr || byteCount == nullptr) return RC_PARAMETER;
    if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32)
        return RC_BITS_PER_PIXEL;
    int32_t rc = RC_SUCCESS;
    std::unique_ptr<SaveSession> s = openSession(source, bitsPerPixel, true, rc);
    if (!s) return rc;
    const BitmapStore* store = storeOf(source);
    const int32_t w = source->width, h = source->height;
    if (w <= 0 || h <= 0) return RC_PARAMETER;
    int32_t depth = bitsPerPixel <= 8 ? bitsPerPixel : 8;
    size_t channels = bitsPerPixel == 32 ? 4 : bitsPerPixel == 24 ? 3 : 1;
    std::vector<uint8_t> image;
    std::vector<bool> clear;  // palette output: the pixels that are transparent
    bool anyClear = false;
    bool opaqueUses[256] = {}, clearUses[256] = {};
    try {
        image.resize(png::rowBytes(static_cast<uint32_t>(w), static_cast<uint32_t>(channels * depth)) * static_cast<size_t>(h));
        if (bitsPerPixel <= 8) clear.assign(static_cast<size_t>(w) * static_cast<size_t>(h), false);
    } catch (const std::bad_alloc&) {
        return RC_NO_MEMORY;
    }
    const size_t rowBytes = image.size() / static_cast<size_t>(h);
    for (int32_t y = 0; y < h; ++y) {
        // PNG rows run from the top of the picture.
        const int32_t stored = source->viewPerspective == VIEW_TOP_DOWN ? y : h - 1 - y;
        convertRow(*s, source, store, stored);
        uint8_t* out = image.data() + rowBytes * static_cast<size_t>(y);
        const uint8_t* in = s->row.data();
        if (bitsPerPixel <= 8) {
            std::memcpy(out, in, rowBytes);
            const uint8_t* pixels = sourceRow(source, store, stored);
            for (int32_t x = 0; x < w; ++x) {
                const bool transparent = (colourAt(source, store, pixels, stored, x) >> 24) < 128;
                clear[static_cast<size_t>(y) * w + x] = transparent;
                anyClear = anyClear || transparent;
                (transparent ? clearUses : opaqueUses)[pixelIndex(out, x, depth)] = true;
            }
            continue;
        }
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* p = in + channels * x;
            out[channels * x] = p[2];
            out[channels * x + 1] = p[1];
            out[channels * x + 2] = p[0];
            if (channels == 4) out[channels * x + 3] = p[3];
        }
    }
    png::Picture picture;
    picture.width = static_cast<uint32_t>(w);
    picture.height = static_cast<uint32_t>(h);
    picture.colourType = bitsPerPixel <= 8 ? png::ColourType::Indexed
                                           : (channels == 4 ? png::ColourType::Rgba : png::ColourType::Rgb);
    picture.bitDepth = static_cast<uint8_t>(depth);
    std::vector<PaletteEntry> palette(s->palette.entries, s->palette.entries + (bitsPerPixel <= 8 ? 1 << bitsPerPixel : 0));
    std::vector<uint8_t> alphas;
    if (anyClear) {
        png::PaletteTransparency plan;
        std::vector<uint8_t> remapped;
        try {
            if (png::planTransparency(depth, opaqueUses, clearUses, plan)) {
                const size_t planRow = png::rowBytes(static_cast<uint32_t>(w), plan.depth);
                remapped.assign(planRow * static_cast<size_t>(h), 0);
                for (int32_t y = 0; y < h; ++y)
                    for (int32_t x = 0; x < w; ++x) {
                        const uint32_t i = pixelIndex(image.data() + rowBytes * static_cast<size_t>(y), x, depth);
                        setPixelIndex(remapped.data() + planRow * static_cast<size_t>(y), x, plan.depth,
                                      png::remapIndex(plan, i, clear[static_cast<size_t>(y) * w + x]));
                    }
                palette.resize(plan.entries, PaletteEntry{0, 0, 0, 0});
                alphas = png::alphasOf(plan);
                picture.bitDepth = plan.depth;
            } else {
                // Every one of 256 entries is an opaque colour: the page goes as RGBA.
                const size_t rgbaRow = static_cast<size_t>(w) * 4;
                remapped.assign(rgbaRow * static_cast<size_t>(h), 0);
                for (int32_t y = 0; y < h; ++y)
                    for (int32_t x = 0; x < w; ++x) {
                        png::paletteRgba(palette[pixelIndex(image.data() + rowBytes * static_cast<size_t>(y), x, depth)],
                                         clear[static_cast<size_t>(y) * w + x],
                                         remapped.data() + rgbaRow * static_cast<size_t>(y) + 4 * static_cast<size_t>(x));
                    }
                picture.colourType = png::ColourType::Rgba;
                picture.bitDepth = 8;
                palette.clear();
            }
        } catch (const std::bad_alloc&) {
            return RC_NO_MEMORY;
        }
        image.swap(remapped);
    }
    picture.palette = palette.data();
    picture.paletteCount = static_cast<uint32_t>(palette.size());
    picture.alphas = alphas.data();
    picture.alphaCount = static_cast<uint32_t>(alphas.size());
    std::vector<uint8_t> stream;
    if (!png::encode(picture, image.data(), stream)) return RC_NO_MEMORY;
    *handle = platform::newGlobalBlock(stream.data(), static_cast<uint32_t>(stream.size()));
    if (*handle == nullptr) return RC_NO_MEMORY;
    *byteCount = static_cast<uint32_t>(stream.size());
    return RC_SUCCESS;
}

}  // namespace orvkrnu
