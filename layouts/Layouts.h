#pragma once

// On-disk structures of the bitmap family, read and written field by field in
// little-endian so the code is right on any host.

#include <bit>
#include <cstdint>

#include "kernel/Codes.h"

// Signatures and fixed sizes.
inline constexpr uint16_t SIGNATURE_BM = 0x4D42;  // "BM"
inline constexpr uint16_t SIGNATURE_BA = 0x4142;  // "BA"
inline constexpr uint32_t FILE_HEADER_SIZE = 14;
inline constexpr uint32_t ARRAY_HEADER_SIZE = 14;
inline constexpr uint32_t CORE_HEADER_SIZE = 12;
inline constexpr uint32_t INFO_HEADER_SIZE = 40;
inline constexpr uint32_t V2_HEADER_SIZE = 52;   // the Windows headers after the 40-byte one, by version
inline constexpr uint32_t V3_HEADER_SIZE = 56;
inline constexpr uint32_t V4_HEADER_SIZE = 108;
inline constexpr uint32_t V5_HEADER_SIZE = 124;
inline constexpr uint32_t OS2V2_HEADER_SIZE = 64;
inline constexpr uint32_t MIN_OS2V2_HEADER_SIZE = 16;
inline constexpr uint32_t OS2V2_COMPRESSION_END = 20;   // a header this long carries the compression
inline constexpr uint32_t OS2V2_RESOLUTION_END = 32;    // a header this long carries both resolutions
inline constexpr uint32_t BIT_MASKS_SIZE = 12;
inline constexpr uint32_t ICON_DIRECTORY_SIZE = 6;
inline constexpr uint32_t ICON_ENTRY_SIZE = 16;
inline constexpr uint32_t PNG_SIGNATURE_SIZE = 8;
// The eight bytes a PNG stream starts with, and the variant some icon writers store.
inline constexpr uint8_t PNG_SIGNATURE[PNG_SIGNATURE_SIZE] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr uint8_t PNG_SIGNATURE_VARIANT[PNG_SIGNATURE_SIZE] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x0D, 0x05};

// Icon directory types.
inline constexpr uint16_t ICON_TYPE_ICON = 1;
inline constexpr uint16_t ICON_TYPE_CURSOR = 2;

// Compression kinds of the info header.
inline constexpr uint32_t COMPRESSION_NONE = 0;
inline constexpr uint32_t COMPRESSION_RLE8 = 1;
inline constexpr uint32_t COMPRESSION_RLE4 = 2;
inline constexpr uint32_t COMPRESSION_BITFIELDS = 3;
inline constexpr uint32_t COMPRESSION_ALPHA_BITFIELDS = 6;  // bit masks with an alpha mask, which the filter does not read

// Run-length escapes (the byte after a zero count).
inline constexpr uint8_t RLE_END_OF_LINE = 0;
inline constexpr uint8_t RLE_END_OF_BITMAP = 1;
inline constexpr uint8_t RLE_DELTA = 2;

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(GetU32(p)); }
inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void PutI32(uint8_t* p, int32_t v) { PutU32(p, static_cast<uint32_t>(v)); }

// BMP file header, 14 bytes at offset 0 of a BMP file.
struct BmpFileHeader {
    uint16_t signature;
    uint32_t fileSize;
    uint16_t reserved1;
    uint16_t reserved2;
    uint32_t pixelOffset;
};
BmpFileHeader ReadBmpFileHeader(const uint8_t* p);
void WriteBmpFileHeader(const BmpFileHeader& h, uint8_t* p);

// OS/2 bitmap-array header, 14 bytes.
struct BitmapArrayHeader {
    uint16_t signature;
    uint32_t headerSize;
    uint32_t nextOffset;
    uint16_t displayWidth;
    uint16_t displayHeight;
};
BitmapArrayHeader ReadBitmapArrayHeader(const uint8_t* p);

// OS/2 1.x core header, 12 bytes.
struct CoreHeader {
    uint32_t size;
    uint16_t width;
    uint16_t height;
    uint16_t planes;
    uint16_t bitsPerPixel;
};
CoreHeader ReadCoreHeader(const uint8_t* p);
void WriteCoreHeader(const CoreHeader& h, uint8_t* p);

// Windows 40-byte info header; the OS/2 2.x header shares these first 40 bytes.
struct InfoHeader {
    uint32_t size;
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bitsPerPixel;
    uint32_t compression;
    uint32_t imageSize;
    int32_t xPelsPerMeter;
    int32_t yPelsPerMeter;
    uint32_t colorsUsed;
    uint32_t colorsImportant;
};
InfoHeader ReadInfoHeader(const uint8_t* p);
void WriteInfoHeader(const InfoHeader& h, uint8_t* p);

// Offsets of the info-header fields, for headers shorter than 40 bytes.
inline constexpr uint32_t IH_WIDTH = 4;
inline constexpr uint32_t IH_HEIGHT = 8;
inline constexpr uint32_t IH_BITS = 14;
inline constexpr uint32_t IH_COMPRESSION = 16;
inline constexpr uint32_t IH_X_PPM = 24;
inline constexpr uint32_t IH_Y_PPM = 28;
inline constexpr uint32_t IH_COLORS_USED = 32;
inline constexpr uint32_t IH_MASKS = 40;  // colour masks inside the 52-byte and longer Windows headers
inline constexpr uint32_t IH_ALPHA_MASK = 52;  // the alpha mask inside the 56-byte and longer ones
inline constexpr uint32_t IH_FIELDS_END = 36;  // the header parser reads no further than the colours-used count

// Windows headers of these sizes carry the colour masks at bytes 40 to 51, and those
// of 56 bytes and more an alpha mask at bytes 52 to 55 as well. The filter takes every
// other size from 16 to 64 bytes for an OS/2 2.x header.
inline bool HeaderCarriesMasks(uint32_t size) {
    return size == V2_HEADER_SIZE || size == V3_HEADER_SIZE || size == V4_HEADER_SIZE || size == V5_HEADER_SIZE;
}
inline bool HeaderCarriesAlphaMask(uint32_t size) { return size != V2_HEADER_SIZE && HeaderCarriesMasks(size); }

// Whether a mask is one run of 1 to 32 set bits, the only kind whose field has a value.
inline bool IsOneRun(uint32_t mask) {
    if (mask == 0) return false;
    const uint32_t run = mask >> std::countr_zero(mask);
    return (run & (run + 1)) == 0;  // wraps to 0 for a run of 32 bits
}

// The depths a file of the family stores its pixels at, and so the depths a save writes.
inline bool IsFileDepth(int32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Entries of the palette of a bitmap of `bits` per pixel: 2 to the power of the depth up
// to 8 bits, none above.
inline uint32_t PaletteEntriesOf(int32_t bits) { return bits >= 1 && bits <= 8 ? 1u << bits : 0; }

// Bytes of one stored row: `bits` x `width` bits padded to a multiple of 4 bytes, in
// wrapping 32-bit arithmetic.
inline uint32_t StoredRowBytes(uint32_t width, uint32_t bits) { return (bits * width + 31u) / 32u * 4u; }

// The kernel's file offsets are signed 32-bit: no file it writes is longer than this,
// which also keeps a bitmap file's 32-bit size fields true.
inline constexpr uint64_t MAX_FILE_BYTES = 0x7FFFFFFF;

// The fewest bytes a single-image bitmap file of `format` (not an icon or cursor) takes
// at that size and depth: the file header, the info header (12 bytes with 3-byte palette
// entries for OS/2 1.x, 40 for Windows, 64 for the others, as the saver writes them) and
// the palette, then the rows stored, or run-length encoded (at 4 or 8 bits) at least an
// end-of-line code each and the end-of-bitmap code.
inline uint64_t LeastFileBytes(int32_t format, int64_t width, int64_t height, int32_t bits) {
    const uint64_t header = format == FMT_BMP_OS2V1 ? CORE_HEADER_SIZE
                            : (format == FMT_BMP_WIN || format == FMT_BMP_WIN_RLE) ? INFO_HEADER_SIZE
                                                                                   : OS2V2_HEADER_SIZE;
    const uint64_t entry = format == FMT_BMP_OS2V1 ? 3 : 4;
    const uint64_t rows = height > 0 ? static_cast<uint64_t>(height) : 0;
    const bool runLength = format == FMT_BMP_WIN_RLE && (bits == 4 || bits == 8);
    const uint64_t w = width > 0 ? static_cast<uint64_t>(width) : 0;
    const uint64_t pixels = runLength ? 2 * rows + 2 : (static_cast<uint64_t>(bits) * w + 31) / 32 * 4 * rows;
    return FILE_HEADER_SIZE + header + entry * PaletteEntriesOf(bits) + pixels;
}

// Colour bit masks, 12 bytes.
struct BitMasks {
    uint32_t red;
    uint32_t green;
    uint32_t blue;
};
BitMasks ReadBitMasks(const uint8_t* p);

// Where the bitmap header starts in a file whose first `count` bytes are `head`: behind
// the file header of a BMP file, or behind the array's header and the first image's
// file header of an OS/2 bitmap array; 0 for a file that is neither.
inline uint32_t BitmapHeaderOffset(const uint8_t* head, uint32_t count) {
    if (count >= ARRAY_HEADER_SIZE + 2 && GetU16(head) == SIGNATURE_BA && GetU16(head + ARRAY_HEADER_SIZE) == SIGNATURE_BM)
        return ARRAY_HEADER_SIZE + FILE_HEADER_SIZE;
    if (count >= 2 && GetU16(head) == SIGNATURE_BM) return FILE_HEADER_SIZE;
    return 0;
}

// Icon and cursor directory header (6 bytes) and entry (16 bytes).
struct IconDirectory {
    uint16_t reserved;
    uint16_t type;
    uint16_t count;
};
IconDirectory ReadIconDirectory(const uint8_t* p);
void WriteIconDirectory(const IconDirectory& d, uint8_t* p);

// The directory of an icon or cursor file: reserved word 0, type 1 or 2. Whether a
// count of 0 will do is the caller's rule: a file without pages can be edited, not read.
inline bool IsIconDirectory(const IconDirectory& d) {
    return d.reserved == 0 && (d.type == ICON_TYPE_ICON || d.type == ICON_TYPE_CURSOR);
}

struct IconEntry {
    uint8_t width;        // 0 means 256
    uint8_t height;       // 0 means 256
    uint8_t colorCount;   // 0 for 256 or more
    uint8_t reserved;
    uint16_t planes;      // a cursor's hot spot x
    uint16_t bitCount;    // a cursor's hot spot y
    uint32_t bytesInRes;
    uint32_t imageOffset;
};
IconEntry ReadIconEntry(const uint8_t* p);
void WriteIconEntry(const IconEntry& e, uint8_t* p);

// Position of the directory entry of page p (counted from 1).
inline int32_t IconEntryOffset(int32_t page) { return static_cast<int32_t>(ICON_DIRECTORY_SIZE + ICON_ENTRY_SIZE * static_cast<uint32_t>(page - 1)); }

// 1 when the 8 bytes start a PNG stream (either signature), else 0.
int32_t IsPngSignature(const uint8_t* bytes);

// 1 when a PNG stream of `size` bytes, from its signature on, has transparency: an
// alpha channel (colour type 4 or 6) or a tRNS chunk before its image data; else 0.
// Only the chunk headers that lie within the stream are read.
int32_t PngHasTransparency(const uint8_t* stream, uint32_t size);

// Resolution conversions between pixels per metre and dots per inch, in the
// 32-bit arithmetic of the format's reference readers and writers (wrapping).
inline int32_t PpmToDpi(int32_t ppm) {
    const int32_t scaled = static_cast<int32_t>(static_cast<uint32_t>(ppm) * 254u + 5000u);
    return scaled / 10000;
}
inline uint32_t DpiToPpm(int32_t dpi) { return (static_cast<uint32_t>(dpi) * 10000u + 127u) / 254u; }
