#pragma once

// The PNG codec of the stand-in kernel: libspng on Linux, the Windows Imaging
// Component on Windows, one source each. The kernel's callbacks and the API's
// PNG files both go through it, so a picture reads and writes the same on both.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/Records.h"
#include "orvkrnu/Export.h"

namespace orvkrnu::png {

enum class ColourType : uint8_t { Grey = 0, Rgb = 2, Indexed = 3, GreyAlpha = 4, Rgba = 6 };

// What is read of a stream before its pixels, and how far a decode may go.
struct Header {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bitDepth = 0;
    ColourType colourType = ColourType::Rgb;
    bool transparency = false;  // a tRNS chunk
    bool resolution = false;    // a pHYs chunk in pixels per metre
    uint32_t ppmX = 0;
    uint32_t ppmY = 0;
};
struct Limits {
    uint32_t maxSide;  // width and height
    size_t maxChunk;   // bytes in one chunk
};

// Reads the header of a stream; false when it is no PNG, or not one within the limits.
ORVKRNU_API bool readHeader(const uint8_t* data, size_t size, const Limits& limits, Header& header,
                            std::string* error = nullptr);

// A palette image at its own bit depth: rows of (width x depth + 7) / 8 bytes, top
// row first, and the entries of its palette.
ORVKRNU_API bool decodeIndexed(const uint8_t* data, size_t size, const Limits& limits, std::vector<uint8_t>& rows,
                               std::vector<PaletteEntry>& palette, std::string* error = nullptr);

// Any image as 8-bit RGBA, top row first, its tRNS chunk applied.
ORVKRNU_API bool decodeRgba(const uint8_t* data, size_t size, const Limits& limits, std::vector<uint8_t>& rgba,
                            std::string* error = nullptr);

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    ColourType colourType = ColourType::Rgb;  // Indexed (1, 2, 4 or 8 bits), Rgb or Rgba (8 bits)
    uint8_t bitDepth = 8;
    const uint8_t* rows = nullptr;  // top row first, (width x bits per pixel + 7) / 8 bytes a row
    const PaletteEntry* palette = nullptr;
    uint32_t paletteCount = 0;
    uint32_t ppmX = 0;  // written as pHYs when both are above 0
    uint32_t ppmY = 0;
};

// Encodes a picture as a whole PNG stream.
ORVKRNU_API bool encode(const Picture& picture, std::vector<uint8_t>& stream, std::string* error = nullptr);

// Bytes in one row of a picture or of decodeIndexed's rows.
inline size_t rowBytes(uint32_t width, uint32_t bitsPerPixel) {
    return (static_cast<size_t>(width) * bitsPerPixel + 7) / 8;
}

}  // namespace orvkrnu::png
