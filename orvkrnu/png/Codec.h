#pragma once

// The PNG codec of the stand-in kernel. Decoding goes through libspng on Linux and
// the Windows Imaging Component on Windows, one source each; encoding is the
// kernel's own over zlib (png/Write.cpp), the same on both, because neither can
// compress a picture on several threads. The kernel's callbacks and the API's PNG
// files both go through it, so a picture reads and writes the same on both.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel/Records.h"
#include "layouts/Layouts.h"
#include "orvkrnu/Access.h"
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
    bool interlaced = false;    // Adam7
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

// The samples decodeRows hands out.
enum class Samples : uint8_t {
    Packed,  // a palette or grey stream of 1 to 8 bits: its own samples, packed as the stream packs them
    Rgb,     // 8-bit RGB, a tRNS chunk left out
    Rgba,    // 8-bit RGBA, a tRNS chunk applied
};
// Bits a pixel of those samples takes.
inline uint32_t sampleBits(Samples samples, const Header& header) {
    return samples == Samples::Packed ? header.bitDepth : samples == Samples::Rgb ? 24 : 32;
}

// Where decodeRows puts a picture's rows.
struct RowSink {
    // Called once the first row has decoded, before any row is placed, with the header
    // and a palette stream's palette: the time to allocate the picture. False stops
    // the decode (a limit, no memory) with nothing placed.
    std::function<bool(const Header&, const std::vector<PaletteEntry>&)> begin;
    // Where row y (from the top) is decoded: rowBytes(width, sampleBits) bytes that stay
    // put until done(y). An interlaced stream's passes write into each row several
    // times, so its rows must start out zero.
    std::function<uint8_t*(uint32_t y)> at;
    // Row y is whole. Rows are whole in order from the top: each as it is decoded, or,
    // for an interlaced stream, all of them after its last pass.
    std::function<void(uint32_t y)> done;
};
// Decodes a stream's rows straight to where the sink says, so that the sink's picture
// is the one copy of them and is only allocated once the stream has shown that it has
// a row. Packed samples are for palette and grey streams of up to 8 bits only. False
// with the reason for a damaged stream, one above the limits, no memory, or a sink
// that stopped ("stopped").
ORVKRNU_API bool decodeRows(const uint8_t* data, size_t size, const Limits& limits, Samples samples,
                            const RowSink& sink, std::string* error = nullptr);

// A PNG stream read a piece at a time: up to `size` bytes into `buffer`; the count,
// 0 at its end, -1 when it cannot be read.
using ByteSource = std::function<int64_t(uint8_t* buffer, size_t size)>;

enum class FastOutcome {
    Decoded,
    OtherKind,  // not an 8-bit RGB or RGBA stream without interlacing or tRNS: decode it the other way
    Stopped,    // `begin` or `row` said to stop
    Failed,     // a damaged stream or no memory: `error` says which
};
// Decodes a stream of 8-bit RGB or RGBA without interlacing, read from its start:
// begin(header) once its header is read (false stops there: a picture above a limit),
// then row(y, bytes) for each row from the top, its RGB or RGBA bytes unfiltered
// (false stops). Every chunk's CRC is checked and so is the image data's checksum
// when it follows within 1 MiB of the last row. On OtherKind nothing was handed over.
ORVKRNU_API FastOutcome decodeTruecolour(const ByteSource& source, const Limits& limits,
                                         const std::function<bool(const Header&)>& begin,
                                         const std::function<bool(uint32_t y, const uint8_t* row)>& row,
                                         std::string* error = nullptr);

// What is written of a picture besides its rows.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    ColourType colourType = ColourType::Rgb;  // Indexed (1, 2, 4 or 8 bits), Rgb or Rgba (8 bits)
    uint8_t bitDepth = 8;
    const PaletteEntry* palette = nullptr;
    uint32_t paletteCount = 0;
    // A palette picture's tRNS chunk: the alpha of its first alphaCount entries; none when 0.
    const uint8_t* alphas = nullptr;
    uint32_t alphaCount = 0;
    uint32_t ppmX = 0;  // written as pHYs when both are above 0
    uint32_t ppmY = 0;
};

// Bytes [begin, end) of picture row y (rows from the top) as PNG holds them before
// filtering: RGB or RGBA bytes, or packed palette indices. The encoder asks for
// pieces of rows, not whole ones, so that a row of a gigabyte costs no gigabyte, and
// asks from several threads at once, in any order.
using RowBytes = std::function<void(uint32_t y, size_t begin, size_t end, uint8_t* out)>;
// Takes the stream's bytes in order; false when they cannot be written, which ends the encode.
using ByteSink = std::function<bool(const uint8_t* data, size_t size)>;

// Encodes a picture, its rows asked of `rows`, into `sink`. The rows are filtered and
// compressed in strips on several threads, each strip a piece of one zlib stream
// (a full flush at its end, the checksums joined), so that the file is the same
// whatever the number of threads. False with the reason when the picture cannot be
// written (a side above 2^31 - 1, a row PNG cannot count, no memory) or the sink
// refused bytes ("the output refused the stream").
ORVKRNU_API bool encode(const Picture& picture, const RowBytes& rows, const ByteSink& sink, std::string* error = nullptr);
// The same for a picture whose rows lie in memory, top row first, rowBytes() each,
// into a whole stream.
ORVKRNU_API bool encode(const Picture& picture, const uint8_t* rows, std::vector<uint8_t>& stream,
                        std::string* error = nullptr);

// How a palette picture some of whose pixels are transparent goes into a palette
// PNG with a tRNS chunk. An index that only transparent pixels use becomes a
// transparent entry, so those pixels keep their index and colour; a transparent pixel
// whose index opaque pixels use too takes `shared`: one of those entries, else an
// index no pixel uses, else the first index past the picture's depth, one palette
// depth deeper.
struct PaletteTransparency {
    uint8_t depth = 8;        // of the PNG
    uint32_t entries = 0;     // palette entries to write
    uint32_t alphaCount = 0;  // tRNS entries to write: up to the last transparent one
    uint32_t shared = 0;
    bool clear[256] = {};     // the transparent entries
};
// From the indices (at `depth` bits) that opaque and transparent pixels use; false
// where no index is left: 8 bits whose 256 entries opaque pixels all use.
ORVKRNU_API bool planTransparency(int depth, const bool opaqueUses[256], const bool clearUses[256],
                                  PaletteTransparency& plan);

// The index a pixel of palette index `index` is written with: a transparent pixel
// whose entry opaque pixels use too takes the plan's shared entry.
inline uint32_t remapIndex(const PaletteTransparency& plan, uint32_t index, bool transparent) {
    return transparent && !plan.clear[index] ? plan.shared : index;
}
// The tRNS chunk of a plan: 0 for its transparent entries, 255 for the others.
inline std::vector<uint8_t> alphasOf(const PaletteTransparency& plan) {
    std::vector<uint8_t> alphas(plan.alphaCount);
    for (uint32_t i = 0; i < plan.alphaCount; ++i) alphas[i] = plan.clear[i] ? 0 : 255;
    return alphas;
}
// A palette pixel as RGBA, for a picture no plan fits: its entry's colour, and
// alpha 0 when it is transparent.
inline void paletteRgba(const PaletteEntry& entry, bool transparent, uint8_t* out) {
    out[0] = entry.red;
    out[1] = entry.green;
    out[2] = entry.blue;
    out[3] = transparent ? 0 : 255;
}

// Threads an encode uses at most; 0 (the default) means one a core this process may run on.
ORVKRNU_API void setEncoderThreads(uint32_t threads);
// Whether encode makes the smallest stream it can (every filter type at the highest
// level, the smallest kept) rather than the quick one: for files where every byte counts.
ORVKRNU_API void setSmallestStreams(bool smallest);

// The eight bytes every PNG stream starts with are layouts/'s PNG_SIGNATURE.
// PNG's four-byte numbers (chunk lengths, sides) go up to 2^31 - 1.
inline constexpr uint32_t kLargestNumber = 0x7FFFFFFF;

// A four-byte number as PNG stores it, most significant byte first.
inline uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// pHYs pixels per metre to dots per inch, to the nearest, and back.
inline int32_t dpiOf(uint32_t ppm) { return static_cast<int32_t>((static_cast<uint64_t>(ppm) * 254 + 5000) / 10000); }
inline uint32_t ppmOf(int32_t dpi) { return (static_cast<uint32_t>(dpi) * 10000u + 127u) / 254u; }

// Bytes in one row of a picture or of decodeIndexed's rows.
inline size_t rowBytes(uint32_t width, uint32_t bitsPerPixel) {
    return (static_cast<size_t>(width) * bitsPerPixel + 7) / 8;
}

// The Paeth predictor of a byte from the ones to its left (a), above (b) and above
// left (c): whichever is nearest to a + b - c, a before b before c on a tie.
inline uint8_t paeth(int a, int b, int c) {
    const int p = b - c, q = a - c, r = p + q;
    const int pa = p < 0 ? -p : p, pb = q < 0 ? -q : q, pc = r < 0 ? -r : r;
    // Without branches: the choice depends on the pixels, so a predictor misses half the time.
    const int useB = -(pb < pa);
    const int smaller = pa < pb ? pa : pb;
    const int useC = -(pc < smaller);
    const int t = (b & useB) | (a & ~useB);
    return static_cast<uint8_t>((c & useC) | (t & ~useC));
}

// RGB or RGBA samples of `width` pixels, `pixelBytes` each, as BGR or BGRA, in place.
inline void swapRedBlue(uint8_t* row, uint32_t width, size_t pixelBytes) {
    for (size_t i = 0, n = static_cast<size_t>(width) * pixelBytes; i < n; i += pixelBytes) {
        const uint8_t red = row[i];
        row[i] = row[i + 2];
        row[i + 2] = red;
    }
}

// Packed samples of `width` pixels at `from` bits (1, 2 or 4) spread to `to` bits (4
// or 8) in place: the row must have room for the wider ones. From the last pixel
// back, each lands at or after the bits it comes from.
inline void widenPacked(uint8_t* row, uint32_t width, int32_t from, int32_t to) {
    for (int32_t x = static_cast<int32_t>(width); x-- > 0;) setPixelIndex(row, x, to, pixelIndex(row, x, from));
}

}  // namespace orvkrnu::png
