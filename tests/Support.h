#pragma once

// Test support: temporary directories, byte builders for fixtures (written at
// literal offsets, independent of the filter's own layouts) and the check that
// a call left nothing behind in the kernel.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, size_t at, uint32_t v);
void put32(Bytes& b, size_t at, uint32_t v);
// The little-endian word at `at`.
uint16_t le16(const Bytes& b, size_t at);
uint32_t le32(const Bytes& b, size_t at);
void append(Bytes& b, const Bytes& more);
Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Info header of any size, with the fields that fit in it.
struct Header {
    uint32_t size = 40;
    int32_t width = 4;
    int32_t height = 2;
    uint16_t bits = 8;
    uint32_t compression = 0;
    uint32_t imageSize = 0;
    int32_t xppm = 0;
    int32_t yppm = 0;
    uint32_t colorsUsed = 0;
};
Bytes infoHeader(const Header& h);
Bytes coreHeader(uint16_t width, uint16_t height, uint16_t bits);

// "BM" file: file header, info header, palette bytes, then pixels at `pixelOffset`
// (0: right after the palette).
Bytes bmpFile(const Bytes& header, const Bytes& palette, const Bytes& pixels, uint32_t pixelOffset = 0);
// "BA" array whose first image is the given "BM" file.
Bytes bitmapArray(const Bytes& bmp);
// The three colour masks (red, green, blue) that follow a 40-byte header.
Bytes bitMasks(uint32_t red, uint32_t green, uint32_t blue);
// Palette of n 4-byte (or 3-byte) entries, entry i = (i, i+1, i+2).
Bytes palette(size_t n, size_t entrySize = 4);

// Icon and cursor files.
struct IconPage {
    uint8_t width, height, colors;
    uint16_t planes, bitCount;
    Bytes image;  // entry image data (info header + palette + rows + mask, or a PNG stream)
};
Bytes iconFile(uint16_t type, const std::vector<IconPage>& pages);
// Bitmap entry image: 40-byte header with doubled height, palette, colour rows, mask rows.
Bytes iconImage(int32_t width, int32_t height, uint16_t bits);
// One PNG chunk appended to `out`: the length, the type, the data and the CRC of type and data.
void pngChunk(Bytes& out, const char* type, const Bytes& data);
// The image data (rows, each behind its filter byte, deflated at zlib's `level` into one
// IDAT chunk) and IEND.
void pngEnd(Bytes& out, const Bytes& rows, int level = -1);
// A small valid PNG stream (8-bit RGB, or RGBA when alpha is set) with a pHYs chunk when dpi > 0.
Bytes pngStream(uint32_t width, uint32_t height, bool alpha = false, uint32_t ppm = 0);

#if !defined(_WIN32)
// A tmpfs of `size` bytes at dir/disk, unmounted on destruction. Mounting needs root
// (CAP_SYS_ADMIN): `mounted` tells whether it worked, `why` says why not.
struct SmallDisk {
    std::filesystem::path at;
    bool mounted = false;
    std::string why;

    SmallDisk(const std::filesystem::path& dir, size_t size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // Fills the disk to within `room` bytes of the top: a file "filler" grows in 4 KiB
    // pieces until the disk refuses one, and is cut back by `room`.
    void fill(size_t room) const;
};
#endif

// The kernel ledger after a call: no live blocks, open files, bitmaps (beyond the
// caller's own) or global blocks.
::testing::AssertionResult kernelClean(uint32_t ownBitmaps = 0);

// Path of the shared corpus (beside the checkout); empty when absent.
std::filesystem::path corpusDir();
