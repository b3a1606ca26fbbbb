#pragma once

// What the C++ API may do with the kernel's bitmaps beyond the services: read
// their pixel storage, palette, alpha flag and attached AND mask, take the
// storage over instead of copying it, lend a bitmap pixels to read, and fill a
// bitmap it had the kernel create. The store behind a descriptor's private bytes
// stays the kernel's own.

#include <cstdint>
#include <vector>

#include "kernel/Records.h"
#include "orvkrnu/Export.h"
#include "orvkrnu/Pixels.h"

namespace orvkrnu {

// What a bitmap holds beyond the public fields of its descriptor.
struct BitmapContents {
    PixelBuffer pixels;                 // height rows of bytesPerRow bytes, in storage order
    std::vector<PaletteEntry> palette;  // 2^bits entries up to 8 bits per pixel; empty above
    bool alpha = false;                 // 32-bit pixels carry alpha in their fourth byte
    std::vector<uint8_t> mask;          // AND mask, 1 bit per pixel, 1 = transparent, rows as the pixels; empty when none
    int32_t maskStride = 0;
};

// Copies what the bitmap holds; false for a descriptor the kernel did not initialise.
ORVKRNU_API bool copyBitmapContents(const BitmapDescriptor& bitmap, BitmapContents& out);

// Moves the pixel storage and the mask out instead of copying them (the palette is
// copied; so are lent pixels, which are not the bitmap's to give). The bitmap keeps
// its descriptor but no pixels: row services on it fail, and krnBitmapFree is still
// what releases it. False, and nothing moves, for a descriptor the kernel did not
// initialise or pixels that cannot be copied.
ORVKRNU_API bool takeBitmapContents(BitmapDescriptor& bitmap, BitmapContents& out);

// Gives a bitmap that krnBitmapInit described, and that has no storage yet, the
// caller's pixels to read: `size` bytes, at least bytesPerRow x height, which the
// caller keeps alive and unchanged until krnBitmapFree. The services that write rows
// (krnBitmapPutRow, krnBitmapFill, loadRow) refuse such a bitmap, and bitmapPixels
// gives null for it. False, and nothing changes, for a descriptor the kernel did not
// initialise, one with storage, or too few bytes.
ORVKRNU_API bool lendBitmapPixels(BitmapDescriptor& bitmap, const uint8_t* pixels, size_t size);

// The pixel rows of a bitmap the kernel gave storage (krnBitmapCreate,
// krnBitmapAllocate): bytesPerRow x height bytes to fill; null without storage or
// with lent pixels.
ORVKRNU_API uint8_t* bitmapPixels(BitmapDescriptor& bitmap);

// Says whether the bitmap's 32-bit pixels carry alpha, and attaches an AND mask
// (empty: none). False, and nothing changes, for a descriptor the kernel did not
// initialise or a mask too small for the bitmap's rows: the mask hooks read every row.
ORVKRNU_API bool setBitmapTransparency(BitmapDescriptor& bitmap, bool alpha, const std::vector<uint8_t>& mask,
                                       int32_t maskStride);

// Bytes per row the kernel gives a bitmap of that width and depth, padded to 4
// bytes; 0 for a depth it does not know or a size that overflows.
ORVKRNU_API int32_t bitmapRowBytes(int32_t width, int32_t bitsPerPixel);

// Palette index of pixel x in a row of 1, 2, 4 or 8 bits per pixel, most significant bits first.
inline uint32_t pixelIndex(const uint8_t* row, int32_t x, int32_t bits) {
    switch (bits) {
        case 1: return (row[x / 8] >> (7 - (x & 7))) & 1;
        case 2: return (row[x / 4] >> (6 - 2 * (x & 3))) & 3;
        case 4: return (row[x / 2] >> ((x & 1) ? 0 : 4)) & 0xF;
        default: return row[x];
    }
}

// Sets that index, leaving the other pixels of the byte as they are.
inline void setPixelIndex(uint8_t* row, int32_t x, int32_t bits, uint32_t index) {
    switch (bits) {
        case 1: {
            const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
            row[x / 8] = static_cast<uint8_t>((index & 1) ? (row[x / 8] | bit) : (row[x / 8] & ~bit));
            break;
        }
        case 2: {
            const int shift = 6 - 2 * (x & 3);
            row[x / 4] = static_cast<uint8_t>((row[x / 4] & ~(3 << shift)) | ((index & 3) << shift));
            break;
        }
        case 4: {
            const int shift = (x & 1) ? 0 : 4;
            row[x / 2] = static_cast<uint8_t>((row[x / 2] & ~(0xF << shift)) | ((index & 0xF) << shift));
            break;
        }
        default: row[x] = static_cast<uint8_t>(index); break;
    }
}

// Five bits of colour widened to eight, the top bits repeated below, so that 31 is 255.
inline uint8_t expand5(uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }

// A 16-bit pixel (5 bits each of red, green and blue from the top, the highest bit
// unused) as 0x00RRGGBB.
inline uint32_t pixel555ToRgb(uint32_t p) {
    return (uint32_t{expand5((p >> 10) & 0x1F)} << 16) | (uint32_t{expand5((p >> 5) & 0x1F)} << 8) | expand5(p & 0x1F);
}

// The 16-bit pixel of a colour 0xnnRRGGBB: the top 5 bits of each of red, green and
// blue; the top byte does not count.
inline uint16_t rgbToPixel555(uint32_t rgb) {
    return static_cast<uint16_t>((((rgb >> 19) & 0x1F) << 10) | (((rgb >> 11) & 0x1F) << 5) | ((rgb >> 3) & 0x1F));
}

}  // namespace orvkrnu
