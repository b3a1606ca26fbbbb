#pragma once

// The conversion a save prepares in saveStart: source rows to the requested depth,
// with the palette chosen for it. Shared by the save callbacks, the colour
// quantiser (Quantise.cpp) and the PNG page encoder (PngPage.cpp).

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kernel/Records.h"
#include "orvkrnu/Internal.h"

namespace orvkrnu {

enum class ConvertMode { CopyRows, MapIndices, MapColours, Direct };

struct RowConverter {
    BitmapDescriptor output = {};
    SavePaletteBlock palette = {};
    std::vector<uint8_t> row;
    ConvertMode mode = ConvertMode::Direct;
    bool keepAlpha = false;                     // 32-bit icon rows carry alpha
    uint8_t indexMap[256] = {};                 // MapIndices: source index to output index
    bool exactPalette = false;                  // MapColours: the palette holds every visible colour
    std::unordered_map<uint32_t, uint8_t> exact;  // ... and each one's index
    int32_t paletteSize = 0;                    // MapColours: entries in use
    std::vector<uint32_t> cacheKey;             // nearest-colour cache, key + 1 (0 = empty)
    std::vector<uint8_t> cacheIndex;
};

inline uint32_t rgb(const PaletteEntry& e) {
    return (uint32_t{e.red} << 16) | (uint32_t{e.green} << 8) | e.blue;
}

inline const uint8_t* sourceRow(const BitmapDescriptor* source, const BitmapStore* store, int32_t y) {
    return store->pixels.data() + static_cast<size_t>(y) * source->bytesPerRow;
}

// The colour of pixel x of stored row y as 0xAARRGGBB.
inline uint32_t colourAt(const BitmapDescriptor* source, const BitmapStore* store, const uint8_t* row, int32_t y,
                         int32_t x) {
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

// A converter of the source to `bitsPerPixel`; null with the reason in `rc`.
std::unique_ptr<RowConverter> openConverter(BitmapDescriptor* source, int32_t bitsPerPixel, bool keepAlpha,
                                            int32_t& rc);

// Source row `row` converted into the converter's row buffer.
void convertRow(RowConverter& c, const BitmapDescriptor* source, const BitmapStore* store, int32_t row);

// The palette of a colour source at `bits` (1, 4 or 8) per pixel, in MapColours mode:
// the colours of the picture's visible pixels when they fit, else a median-cut palette
// of them with nearest-colour mapping (a palette source then maps each of its entries
// once). May throw std::bad_alloc.
void choosePalette(RowConverter& c, const BitmapDescriptor* source, const BitmapStore* store, int32_t bits);

// The output index of an opaque colour (0xRRGGBB, any alpha ignored) in MapColours mode.
uint8_t mapColour(RowConverter& c, uint32_t colour);

}  // namespace orvkrnu
