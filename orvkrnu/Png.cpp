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

// Depth at which the kernel holds a PNG: 32-bit BGRA for a stream with an alpha
// channel or a tRNS chunk, which no other depth holds; else palette images at their
// own depth (2 bits as 4), grey and colour ones as 24-bit BGR.
int32_t depthOf(const png::Header& h) {
    if (h.transparency || h.colourType == png::ColourType::GreyAlpha || h.colourType == png::ColourType::Rgba) return 32;
    if (h.colourType == png::ColourType::Indexed) return h.bitDepth == 2 ? 4 : h.bitDepth;
    return 24;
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

// How a stream reaches a bitmap of `depth` bits.
enum class Route {
    Samples,    // palette indices or grey levels, widened where the depth is larger
    Truecolour, // RGB (24 bits) or RGBA (32 bits), in place as BGR or BGRA
    Converted,  // RGB to 5-5-5 or to the nearest entry of the default palette, through a row of its own
};

Route routeOf(const png::Header& h, int32_t depth) {
    const bool samples = h.colourType == png::ColourType::Indexed || (h.colourType == png::ColourType::Grey && h.bitDepth <= 8);
    if (depth <= 8 && samples && h.bitDepth <= depth) return Route::Samples;
    if (depth >= 24) return Route::Truecolour;
    return Route::Converted;
}

png::Samples samplesOf(Route route, int32_t depth) {
    if (route == Route::Samples) return png::Samples::Packed;
    return route == Route::Truecolour && depth == 32 ? png::Samples::Rgba : png::Samples::Rgb;
}

// The palette a bitmap of `depth` bits gets: a palette stream's own, a ramp of a grey
// stream's levels, or the default palette for colours matched to it.
int32_t paletteOf(const png::Header& h, Route route, int32_t depth, const std::vector<PaletteEntry>& own,
                  PaletteEntry* palette) {
    if (route != Route::Samples) {
        krnDefaultPalette(palette, depth);
        return 1 << depth;
    }
    if (h.colourType == png::ColourType::Indexed) {
        std::copy(own.begin(), own.end(), palette);
        return static_cast<int32_t>(own.size());
    }
    const int32_t levels = 1 << h.bitDepth;
    for (int32_t i = 0; i < levels; ++i) {
        const auto v = static_cast<uint8_t>(i * 255 / (levels - 1));
        palette[i] = {v, v, v, 0};
    }
    return levels;
}

// A converted row of RGB samples into a bitmap row of 16 bits or of 8 and fewer.
void convertRow(const uint8_t* rgb, uint32_t width, int32_t depth, const PaletteEntry* palette, int32_t count,
                uint8_t* out) {
    for (uint32_t x = 0; x < width; ++x, rgb += 3) {
        if (depth == 16) {
            const uint16_t v = rgbToPixel555((uint32_t{rgb[0]} << 16) | (uint32_t{rgb[1]} << 8) | rgb[2]);
            out[2 * x] = static_cast<uint8_t>(v);
            out[2 * x + 1] = static_cast<uint8_t>(v >> 8);
        } else {
            setPixelIndex(out, static_cast<int32_t>(x), depth, nearestEntry(palette, count, rgb[0], rgb[1], rgb[2]));
        }
    }
}

}  // namespace

// Decodes a PNG stream into a fresh bitmap at the depth asked for (the icon entry's
// bit count; 0 means the stream's own, depthOf), straight into its storage, which is
// made only once the first row has decoded. Palette and grey streams keep their
// indices or levels, and their palette, where the depth holds them; other depths of 8
// bits and fewer take the nearest entry of the default palette. Rows top row first.
// The bitmap is held to the limits on its own, not to what the process holds: the
// filter copies it into the caller's target row by row, so a caller counts on the
// picture twice. Results: 1; RC_NO_MEMORY for a picture above the limits or without
// memory; 0 for a damaged stream or no bitmap. The bitmap holds nothing on a failure.
int32_t KRN_STDCALL loadFromMemory(const void* stream, BitmapDescriptor* image, int32_t recordSize, uint32_t bitCount,
                                   int32_t, uint32_t byteCount, int32_t, InfoRecord*) {
    if (const Fault* f = enter(Service::LoadFromMemory)) return f->value;
    if (stream == nullptr || image == nullptr || recordSize != BITMAP_DESCRIPTOR_SIZE) return 0;
    const uint8_t* data = static_cast<const uint8_t*>(stream);
    png::Header header;
    if (!png::readHeader(data, byteCount, kLimits, header)) return 0;
    int32_t depth = static_cast<int32_t>(bitCount);
    if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32) depth = depthOf(header);
    if (aboveLimits(header.width, header.height, depth) != Limit::None) return RC_NO_MEMORY;
    const Route route = routeOf(header, depth);
    // An interlaced stream to be converted passes through a picture of RGB rows of its own.
    if (route == Route::Converted && header.interlaced && aboveLimits(header.width, header.height, 24) != Limit::None)
        return RC_NO_MEMORY;
    const png::Samples samples = samplesOf(route, depth);
    const size_t sampleBytes = png::rowBytes(header.width, png::sampleBits(samples, header));

    PaletteEntry palette[256] = {};
    int32_t paletteCount = 0;
    // Converted rows pass through a row of their own; an interlaced stream's, whose
    // passes come back to every row, through a picture of their own.
    PixelBuffer converted;
    uint8_t* pixels = nullptr;
    int32_t rc = RC_SUCCESS;
    bool described = false;
    png::RowSink sink;
    sink.begin = [&](const png::Header&, const std::vector<PaletteEntry>& own) {
        if (depth <= 8) paletteCount = paletteOf(header, route, depth, own, palette);
        described = krnBitmapCreate(image, BITMAP_DESCRIPTOR_SIZE, 1, static_cast<int32_t>(header.width),
                                    static_cast<int32_t>(header.height), depth, 0, palette, 1, 0, 0) == 1;
        if (!described) return false;
        pixels = bitmapPixels(*image);
        try {
            converted.assign(route != Route::Converted ? 0 : header.interlaced ? sampleBytes * header.height : sampleBytes, 0);
        } catch (const std::bad_alloc&) {
            rc = RC_NO_MEMORY;
            return false;
        }
        return true;
    };
    sink.at = [&](uint32_t y) {
        if (route != Route::Converted) return pixels + y * static_cast<size_t>(image->bytesPerRow);
        return converted.data() + (header.interlaced ? y * sampleBytes : 0);
    };
    sink.done = [&](uint32_t y) {
        uint8_t* row = pixels + y * static_cast<size_t>(image->bytesPerRow);
        switch (route) {
            case Route::Samples:
                if (header.bitDepth < depth) png::widenPacked(row, header.width, header.bitDepth, depth);
                break;
            case Route::Truecolour: png::swapRedBlue(row, header.width, depth / 8); break;
            case Route::Converted: convertRow(sink.at(y), header.width, depth, palette, paletteCount, row); break;
        }
    };
    if (!png::decodeRows(data, byteCount, kLimits, samples, sink)) {
        if (described) krnBitmapFree(image);
        return rc != RC_SUCCESS ? rc : RC_FAILURE;
    }
    storeOf(image)->alpha = depth == 32;
    image->paletteCount = depth <= 8 ? paletteCount : 0;
    image->colorOrder = depth > 8 ? 1 : 0;
    if (header.resolution) {
        image->dpiX = png::dpiOf(header.ppmX);
        image->dpiY = png::dpiOf(header.ppmY);
    }
    return 1;
}

}  // namespace orvkrnu
