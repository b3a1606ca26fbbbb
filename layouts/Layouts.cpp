/*
 * Converts the bitmap family's headers between packed little-endian bytes and plain structs, and
 * looks into PNG streams. The readers and writers work at fixed offsets from the pointer they get
 * and take no length, so the caller must have the whole header's bytes there. The PNG part
 * differs: its numbers are big-endian, and the transparency search is given the stream's size and
 * bounds its walk by it.
 */
#include "layouts/Layouts.h"

#include "kernel/Services.h"

BmpFileHeader ReadBmpFileHeader(const uint8_t* p) {
    // The values fill the struct in member order, so reordering the members would silently swap
    // fields. The 32-bit fields sit at offsets 2 and 10, which the bytewise getters read without
    // needing alignment.
    return {GetU16(p), GetU32(p + 2), GetU16(p + 6), GetU16(p + 8), GetU32(p + 10)};
}

void WriteBmpFileHeader(const BmpFileHeader& h, uint8_t* p) {
    PutU16(p, h.signature);
    PutU32(p + 2, h.fileSize);
    PutU16(p + 6, h.reserved1);
    PutU16(p + 8, h.reserved2);
    PutU32(p + 10, h.pixelOffset);
}

BitmapArrayHeader ReadBitmapArrayHeader(const uint8_t* p) {
    return {GetU16(p), GetU32(p + 2), GetU32(p + 6), GetU16(p + 10), GetU16(p + 12)};
}

CoreHeader ReadCoreHeader(const uint8_t* p) { return {GetU32(p), GetU16(p + 4), GetU16(p + 6), GetU16(p + 8), GetU16(p + 10)}; }

void WriteCoreHeader(const CoreHeader& h, uint8_t* p) {
    PutU32(p, h.size);
    PutU16(p + 4, h.width);
    PutU16(p + 6, h.height);
    PutU16(p + 8, h.planes);
    PutU16(p + 10, h.bitsPerPixel);
}

InfoHeader ReadInfoHeader(const uint8_t* p) {
    // Width, height and the resolutions are read as signed, so a negative height, which marks a
    // top-down bitmap, keeps its sign.
    return {GetU32(p),      GetI32(p + 4),  GetI32(p + 8),  GetU16(p + 12), GetU16(p + 14), GetU32(p + 16),
            GetU32(p + 20), GetI32(p + 24), GetI32(p + 28), GetU32(p + 32), GetU32(p + 36)};
}

void WriteInfoHeader(const InfoHeader& h, uint8_t* p) {
    PutU32(p, h.size);
    PutI32(p + 4, h.width);
    PutI32(p + 8, h.height);
    PutU16(p + 12, h.planes);
    PutU16(p + 14, h.bitsPerPixel);
    PutU32(p + 16, h.compression);
    PutU32(p + 20, h.imageSize);
    PutI32(p + 24, h.xPelsPerMeter);
    PutI32(p + 28, h.yPelsPerMeter);
    PutU32(p + 32, h.colorsUsed);
    PutU32(p + 36, h.colorsImportant);
}

BitMasks ReadBitMasks(const uint8_t* p) { return {GetU32(p), GetU32(p + 4), GetU32(p + 8)}; }

IconDirectory ReadIconDirectory(const uint8_t* p) { return {GetU16(p), GetU16(p + 2), GetU16(p + 4)}; }

void WriteIconDirectory(const IconDirectory& d, uint8_t* p) {
    PutU16(p, d.reserved);
    PutU16(p + 2, d.type);
    PutU16(p + 4, d.count);
}

IconEntry ReadIconEntry(const uint8_t* p) {
    return {p[0], p[1], p[2], p[3], GetU16(p + 4), GetU16(p + 6), GetU32(p + 8), GetU32(p + 12)};
}

void WriteIconEntry(const IconEntry& e, uint8_t* p) {
    p[0] = e.width;
    p[1] = e.height;
    p[2] = e.colorCount;
    p[3] = e.reserved;
    PutU16(p + 4, e.planes);
    PutU16(p + 6, e.bitCount);
    PutU32(p + 8, e.bytesInRes);
    PutU32(p + 12, e.imageOffset);
}

int32_t IsPngSignature(const uint8_t* bytes) {
    if (krnMemCompare(bytes, PNG_SIGNATURE, PNG_SIGNATURE_SIZE) == 0) return 1;
    if (krnMemCompare(bytes, PNG_SIGNATURE_VARIANT, PNG_SIGNATURE_SIZE) == 0) return 1;
    return 0;
}

namespace {

// PNG's numbers are stored most significant byte first.
uint32_t GetU32BigEndian(const uint8_t* p) {
    // Each byte is widened before its shift, as a promoted int would overflow at 24 bits for bytes
    // from 0x80 up. The bytes 00 00 00 0D give 13.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool IsChunk(const uint8_t* type, const char* name) { return krnMemCompare(type, name, 4) == 0; }

}  // namespace

int32_t PngHasTransparency(const uint8_t* stream, uint32_t size) {
    constexpr uint32_t kChunkHeader = 8;  // length and type
    constexpr uint32_t kChunkCrc = 4;
    constexpr uint32_t kColourTypeAt = PNG_SIGNATURE_SIZE + kChunkHeader + 9;  // after width, height and bit depth
    constexpr uint8_t kGreyAlpha = 4, kRgba = 6;
    // The colour type is at 8 + 8 + 9 = 25, so at least 26 bytes are needed; testing the size
    // first also covers the type bytes at 12 to 15.
    if (size <= kColourTypeAt || !IsChunk(stream + PNG_SIGNATURE_SIZE + 4, "IHDR")) return 0;
    const uint8_t colourType = stream[kColourTypeAt];
    if (colourType == kGreyAlpha || colourType == kRgba) return 1;
    uint32_t at = PNG_SIGNATURE_SIZE;
    // The subtraction cannot wrap: at starts at 8 in a stream of at least 26 bytes, and moves only
    // past chunks that fit.
    while (size - at >= kChunkHeader) {
        const uint8_t* type = stream + at + 4;
        if (IsChunk(type, "tRNS")) return 1;
        if (IsChunk(type, "IDAT") || IsChunk(type, "IEND")) return 0;
        const uint32_t length = GetU32BigEndian(stream + at);
        // Subtracting from what is left, rather than adding to length, keeps a huge length from
        // wrapping; the second test relies on the first. A 13-byte IHDR moves at from 8 to 8 + 8 +
        // 13 + 4 = 33.
        if (length > size - at - kChunkHeader || size - at - kChunkHeader - length < kChunkCrc) return 0;
        at += kChunkHeader + length + kChunkCrc;
    }
    return 0;
}
