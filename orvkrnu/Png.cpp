// PNG streams held in memory: the kernel's infoFromMemory and loadFromMemory
// callbacks, over the platform's PNG codec.

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "kernel/Codes.h"
#include "kernel/Services.h"

#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Internal.h"
#include "orvkrnu/png/Codec.h"

namespace orvkrnu {

namespace {

constexpr png::Limits kLimits = {1u << 16, 16u << 20};

// Depth at which the kernel holds a PNG: palette images at their own depth,
// everything else as 24-bit BGR or 32-bit BGRA.
int32_t depthOf(const png::Header& h) {
    switch (h.colourType) {
        case png::ColourType::Indexed: return h.bitDepth == 2 ? 4 : h.bitDepth;
        case png::ColourType::Grey:
        case png::ColourType::Rgb: return 24;
        default: return 32;
    }
}

}  // namespace

int32_t KRN_STDCALL infoFromMemory(const void* data, InfoRecord* record, int32_t recordSize, uint32_t byteCount,
                                   int32_t, int32_t) {
    if (const Fault* f = enter(Service::InfoFromMemory)) return f->value;
    if (data == nullptr || record == nullptr || recordSize != INFO_RECORD_SIZE) return 0;
    png::Header header;
    if (!png::readHeader(static_cast<const uint8_t*>(data), byteCount, kLimits, header)) return 0;
    record->format = FMT_PNG;
    record->width = static_cast<int32_t>(header.width);
    record->height = static_cast<int32_t>(header.height);
    record->bitsPerPixel = depthOf(header);
    record->rowOrder = 1;
    record->colorOrder = record->bitsPerPixel > 8 ? 1 : 0;
    const uint32_t rowBytes = (static_cast<uint32_t>(record->bitsPerPixel) * header.width + 31u) / 32u * 4u;
    record->byteSize = rowBytes * header.height;
    static const char16_t kName[] = u"Deflate";
    std::memcpy(record->compressionName, kName, sizeof kName);
    if (header.resolution) {
        record->dpiX = png::dpiOf(header.ppmX);
        record->dpiY = png::dpiOf(header.ppmY);
    }
    return 1;
}

namespace {

uint8_t nearestEntry(const PaletteEntry* palette, int count, uint8_t r, uint8_t g, uint8_t b) {
    int best = 0;
    int bestDistance = 1 << 30;
    for (int i = 0; i < count; ++i) {
        const int dr = palette[i].red - r, dg = palette[i].green - g, db = palette[i].blue - b;
        const int d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return static_cast<uint8_t>(best);
}

}  // namespace

// Decodes a PNG stream into a fresh bitmap at the depth the icon entry names (its
// bit count; 0 means the stream's own): palette images keep their indices when they
// fit, colour images go to the nearest default-palette entry; rows top row first.
int32_t KRN_STDCALL loadFromMemory(const void* stream, BitmapDescriptor* image, int32_t recordSize, uint32_t bitCount,
                                   int32_t, uint32_t byteCount, int32_t, InfoRecord*) {
    if (const Fault* f = enter(Service::LoadFromMemory)) return f->value;
    if (stream == nullptr || image == nullptr || recordSize != BITMAP_DESCRIPTOR_SIZE) return 0;
    const uint8_t* data = static_cast<const uint8_t*>(stream);
    png::Header header;
    if (!png::readHeader(data, byteCount, kLimits, header)) return 0;
    int32_t depth = static_cast<int32_t>(bitCount);
    if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32) depth = depthOf(header);
    // The decode below holds RGBA rows besides the bitmap: the larger of the two is what counts.
    if (aboveLimits(header.width, header.height, std::max(depth, 32)) != Limit::None) return RC_NO_MEMORY;

    const bool keepIndices = depth <= 8 && header.colourType == png::ColourType::Indexed && header.bitDepth <= depth &&
                             !header.transparency;
    PaletteEntry palette[256] = {};
    int32_t paletteCount = 0;
    std::vector<uint8_t> pixels;
    if (keepIndices) {
        std::vector<PaletteEntry> entries;
        if (!png::decodeIndexed(data, byteCount, kLimits, pixels, entries)) return 0;
        paletteCount = static_cast<int32_t>(entries.size());
        std::memcpy(palette, entries.data(), entries.size() * sizeof(PaletteEntry));
    } else {
        if (!png::decodeRgba(data, byteCount, kLimits, pixels)) return 0;
        if (depth <= 8) {
            krnDefaultPalette(palette, depth);
            paletteCount = 1 << depth;
        }
    }
    if (krnBitmapCreate(image, BITMAP_DESCRIPTOR_SIZE, 1, static_cast<int32_t>(header.width),
                        static_cast<int32_t>(header.height), depth, 0, palette, 1, 0, 0) != 1)
        return 0;
    BitmapStore* store = storeOf(image);
    const uint32_t w = header.width;
    const size_t inRow = pixels.size() / header.height;
    for (uint32_t y = 0; y < header.height; ++y) {
        const uint8_t* in = pixels.data() + inRow * y;
        uint8_t* out = store->pixels.data() + static_cast<size_t>(y) * image->bytesPerRow;
        for (uint32_t x = 0; x < w; ++x) {
            if (keepIndices) {
                setPixelIndex(out, static_cast<int32_t>(x), depth, pixelIndex(in, static_cast<int32_t>(x), header.bitDepth));
                continue;
            }
            const uint8_t* p = in + 4 * x;
            switch (depth) {
                case 16: {
                    const uint16_t v = rgbToPixel555((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]);
                    out[2 * x] = static_cast<uint8_t>(v);
                    out[2 * x + 1] = static_cast<uint8_t>(v >> 8);
                    break;
                }
                case 24: out[3 * x] = p[2]; out[3 * x + 1] = p[1]; out[3 * x + 2] = p[0]; break;
                case 32: out[4 * x] = p[2]; out[4 * x + 1] = p[1]; out[4 * x + 2] = p[0]; out[4 * x + 3] = p[3]; break;
                default: setPixelIndex(out, static_cast<int32_t>(x), depth, nearestEntry(palette, paletteCount, p[0], p[1], p[2])); break;
            }
        }
    }
    store->alpha = depth == 32;
    image->paletteCount = depth <= 8 ? paletteCount : 0;
    image->colorOrder = depth > 8 ? 1 : 0;
    if (header.resolution) {
        image->dpiX = png::dpiOf(header.ppmX);
        image->dpiY = png::dpiOf(header.ppmY);
    }
    return 1;
}

}  // namespace orvkrnu
