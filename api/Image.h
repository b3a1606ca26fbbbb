#pragma once

// Images as the C++ API hands them around, and their way into and out of
// kernel bitmaps and PNG files.

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/Records.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Pixels.h"

namespace orv {

struct Image {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 0;     // 1, 4, 8 (palette), 16 (5-5-5), 24 (BGR), 32 (BGRX or BGRA)
    int32_t stride = 0;           // bytes per row, a multiple of 4
    int32_t viewPerspective = 4;  // 1: row 0 is the top row; 4: row 0 is the bottom row
    int32_t dpiX = 0;             // 0 when unknown
    int32_t dpiY = 0;
    std::vector<PaletteEntry> palette;  // for 1 to 8 bits
    // height rows of stride bytes, in storage order: the kernel's own storage, which
    // a load hands over rather than copies
    orvkrnu::PixelBuffer pixels;
    bool alpha = false;                 // 32-bit pixels carry alpha in their fourth byte
    std::vector<uint8_t> mask;          // optional AND mask: 1 bit per pixel, 1 = transparent, rows as pixels
    int32_t maskStride = 0;

    uint8_t* row(int32_t y) { return pixels.data() + static_cast<size_t>(y) * stride; }
    const uint8_t* row(int32_t y) const { return pixels.data() + static_cast<size_t>(y) * stride; }
};

// Bytes per row of a bitmap of that width and depth, padded to 4 bytes; 0 when it overflows.
int32_t strideOf(int32_t width, int32_t bits);

// 8-bit RGBA, top row first: palette lookup, 5-5-5, BGR, BGRX (opaque) or BGRA, and
// transparency from the alpha (32-bit images with alpha) or else from the AND mask.
std::vector<uint8_t> toRgba(const Image& image);
// An RGBA picture (top row first) as a 32-bit image with alpha, or a 24-bit one when it is opaque.
Image fromRgba(const std::vector<uint8_t>& rgba, int32_t width, int32_t height);

// PNG files through the kernel's codec. readPng keeps palette PNGs of 1, 2 (as 4), 4
// and 8 bits as palette images; everything else becomes 24 or 32 bits.
// writePng writes a palette image as a palette PNG (with tRNS where its AND mask
// makes pixels transparent: an index no opaque pixel uses, or one more at the next
// depth; as RGBA only for an 8-bit image whose opaque pixels use all 256), other
// images as RGB, or as RGBA where alpha or the mask makes some pixel transparent.
// The rows are read from the image as they are encoded: no second picture is made.
// Its error says why without naming the file ("no space left on device"); a write
// the disk refuses, including the last one at the close, is a failure.
bool writePng(const std::string& path, const Image& image, std::string* error = nullptr);
// Threads a PNG encode uses at most; 0 (the default) means one a core this process may run on.
void setPngThreads(uint32_t threads);
// Whether PNG encodes (files and icon pages) make the smallest stream the encoder can,
// at several times the cost; off by default.
void setSmallestPng(bool smallest);
// An image above a limit (orv::aboveLimits) is refused before it is decoded, with
// `aboveLimit` saying which. Every stream is decoded straight into the image's rows
// (8-bit RGB and RGBA ones without interlacing as the file is read), and the rows
// are allocated only once the first has decoded, within the budget of pixel storage
// that all the threads of the process share: a thread that holds no pixel storage
// waits for room while others hold some; one that holds some is refused
// (Limit::Storage) when the picture does not fit beside what is held.
bool readPng(const std::string& path, Image& image, std::string* error = nullptr, orvkrnu::Limit* aboveLimit = nullptr);

// A kernel bitmap holding the image (its rows, palette, alpha and mask); release with freeBitmap.
BitmapDescriptor* bitmapFromImage(const Image& image);
// A kernel bitmap that reads the image's own rows instead of a copy of them, for a
// save: the image must stay alive and unchanged until freeBitmap. Null where the
// rows cannot be lent (fewer bytes than the bitmap's rows) or there is no memory.
BitmapDescriptor* bitmapOverImage(const Image& image);
// The image a kernel bitmap holds, copied.
Image imageFromBitmap(const BitmapDescriptor& bitmap);
// The image a kernel bitmap holds, its pixel storage taken over: the bitmap is left
// without pixels, for krnBitmapFree. An empty image (no pixels) when there is no
// memory for the palette or the descriptor is not the kernel's.
Image takeImageFromBitmap(BitmapDescriptor& bitmap);
void freeBitmap(BitmapDescriptor* bitmap);

}  // namespace orv
