/*
 * Builds BMP, icon and PNG fixtures as byte vectors, gives tests scratch space on disk and turns
 * the kernel's resource counters into a test result. The BMP and icon builders write little-endian
 * fields with put16 and put32 and return pieces that callers join: infoHeader and palette feed
 * bmpFile, whose result bitmapArray can wrap, and iconImage supplies the image of an IconPage for
 * iconFile. PNG numbers are big-endian, so pngStream goes through be32, pngChunk and pngEnd
 * instead. TempDir and SmallDisk own what they create until they are destroyed.
 */
#include "tests/Support.h"

#if !defined(_WIN32)
#include <sys/mount.h>
#endif
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "orvkrnu/Control.h"

// Grows the vector with zero bytes when the field lies past its end, so an empty vector can be
// filled by offset. The upper half of v is dropped: 0x12345 is stored as 45 23.
void put16(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// The high half is widened to uint32_t before the shift, because a promoted int could not hold a
// half of 0x8000 or more moved up 16 bits.
uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | (uint32_t{le16(b, at + 2)} << 16); }

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A file that cannot be opened reads as an empty vector, just like an empty file.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TempDir::TempDir() {
    std::random_device rd;
    // The process id keeps test programs that run side by side apart, and the random number
    // separates directories made within one process.
    path_ = std::filesystem::temp_directory_path() /
            ("orvbmp-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload is used because an exception leaving a destructor would end the
    // program.
    std::filesystem::remove_all(path_, ec);
}

#if !defined(_WIN32)
// dir must already exist, since create_directory makes just the last level. Inside a TempDir,
// declare the SmallDisk second: destruction runs in reverse, and the mount has to go before the
// tree is removed.
SmallDisk::SmallDisk(const std::filesystem::path& dir, size_t size) : at(dir / "disk") {
    std::filesystem::create_directory(at);
    const std::string options = "size=" + std::to_string(size);
    if (mount("orvbmp-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why = "cannot mount a tmpfs at " + at.string() + ": " + std::strerror(errno) + " (the test needs root and CAP_SYS_ADMIN)";
        return;
    }
    mounted = true;
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree even while a file on it is open, where a plain
    // unmount would fail as busy.
    if (mounted) umount2(at.c_str(), MNT_DETACH);
}

void SmallDisk::fill(size_t room) const {
    const std::filesystem::path filler = at / "filler";
    FILE* out = std::fopen(filler.c_str(), "wb");
    // A fatal assertion returns from fill alone, and the calling test carries on.
    ASSERT_NE(out, nullptr) << filler;
    const std::vector<char> piece(4096, 'x');
    // The flush pushes each piece out of the stdio buffer, so a full disk shows up here and not
    // first at fclose.
    while (std::fwrite(piece.data(), 1, piece.size(), out) == piece.size() && std::fflush(out) == 0) {
    }
    std::fclose(out);
    // room must not exceed the filler's size, or the unsigned subtraction wraps.
    std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - room);
}
#endif

Bytes infoHeader(const Header& h) {
    Bytes b(h.size, 0);
    auto field32 = [&](size_t at, uint32_t v) {
        // A field that would cross the end is left out whole; put32 would otherwise grow the
        // header past h.size. With size 12 the height at 8 still fits, while the planes at 12 do
        // not.
        if (at + 4 <= h.size) put32(b, at, v);
    };
    auto field16 = [&](size_t at, uint32_t v) {
        if (at + 2 <= h.size) put16(b, at, v);
    };
    field32(0, h.size);
    field32(4, static_cast<uint32_t>(h.width));
    field32(8, static_cast<uint32_t>(h.height));
    field16(12, 1);
    field16(14, h.bits);
    field32(16, h.compression);
    field32(20, h.imageSize);
    field32(24, static_cast<uint32_t>(h.xppm));
    field32(28, static_cast<uint32_t>(h.yppm));
    field32(32, h.colorsUsed);
    return b;
}

// Width and height take 16 bits here, so planes and depth sit at 8 and 10 instead of 12 and 14.
Bytes coreHeader(uint16_t width, uint16_t height, uint16_t bits) {
    Bytes b(12, 0);
    put32(b, 0, 12);
    put16(b, 4, width);
    put16(b, 6, height);
    put16(b, 8, 1);
    put16(b, 10, bits);
    return b;
}

Bytes bmpFile(const Bytes& header, const Bytes& pal, const Bytes& pixels, uint32_t pixelOffset) {
    Bytes b(14, 0);
    b[0] = 'B';
    b[1] = 'M';
    append(b, header);
    append(b, pal);
    // A 40-byte header and 256 four-byte palette entries give 14 + 40 + 1024 = 1078.
    if (pixelOffset == 0) pixelOffset = static_cast<uint32_t>(b.size());
    if (b.size() < pixelOffset) b.resize(pixelOffset, 0);
    put32(b, 10, pixelOffset);
    // An offset below the end of the palette cuts the bytes after it, so the pixels still start
    // exactly where the header says.
    b.resize(pixelOffset);
    append(b, pixels);
    put32(b, 2, static_cast<uint32_t>(b.size()));
    return b;
}

// bmp needs its full 14-byte file header, as the pixel offset is read from bytes 10 to 13. That
// field moves to 24 here, and an offset of 1078 becomes 1092.
Bytes bitmapArray(const Bytes& bmp) {
    Bytes b(14, 0);
    b[0] = 'B';
    b[1] = 'A';
    put32(b, 2, 14);
    append(b, bmp);
    put32(b, 14 + 10, 0);
    // The pixel offset counts from the start of the whole file.
    put32(b, 14 + 10, le32(bmp, 10) + 14);
    return b;
}

Bytes bitMasks(uint32_t red, uint32_t green, uint32_t blue) {
    Bytes m;
    put32(m, 0, red);
    put32(m, 4, green);
    put32(m, 8, blue);
    return m;
}

// Values wrap at a byte, so entry 255 is (255, 0, 1). The fourth byte is nonzero, which lets a
// test notice a reader that mixes it into the colour.
Bytes palette(size_t n, size_t entrySize) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) {
        b.push_back(static_cast<uint8_t>(i));
        b.push_back(static_cast<uint8_t>(i + 1));
        b.push_back(static_cast<uint8_t>(i + 2));
        if (entrySize == 4) b.push_back(0x77);
    }
    return b;
}

Bytes iconFile(uint16_t type, const std::vector<IconPage>& pages) {
    Bytes b(6, 0);
    put16(b, 2, type);
    put16(b, 4, static_cast<uint32_t>(pages.size()));
    // Images follow the whole directory: two pages of 100 and 50 bytes start at 38 and 138. The
    // last loop must append them in this same order for the offsets to hold.
    uint32_t offset = static_cast<uint32_t>(6 + 16 * pages.size());
    for (const IconPage& p : pages) {
        Bytes e(16, 0);
        e[0] = p.width;
        e[1] = p.height;
        e[2] = p.colors;
        put16(e, 4, p.planes);
        put16(e, 6, p.bitCount);
        put32(e, 8, static_cast<uint32_t>(p.image.size()));
        put32(e, 12, offset);
        append(b, e);
        offset += static_cast<uint32_t>(p.image.size());
    }
    for (const IconPage& p : pages) append(b, p.image);
    return b;
}

Bytes iconImage(int32_t width, int32_t height, uint16_t bits) {
    Header h;
    h.width = width;
    h.height = 2 * height;
    h.bits = bits;
    Bytes b = infoHeader(h);
    if (bits <= 8) append(b, palette(size_t{1} << bits));
    // Rows are padded to 32 bits: 3 pixels of 24 bits are 72 bits, which become 12 bytes.
    const size_t stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
    const size_t maskStride = (static_cast<size_t>(width) + 31) / 32 * 4;
    for (int32_t y = 0; y < height; ++y)
        for (size_t x = 0; x < stride; ++x) b.push_back(static_cast<uint8_t>(x + y));
    // The mask has one bit per pixel and its own padding. Even rows hold 0x0F and odd rows 0xF0,
    // so a shifted or flipped row is visible.
    for (int32_t y = 0; y < height; ++y)
        for (size_t x = 0; x < maskStride; ++x) b.push_back(static_cast<uint8_t>(y & 1 ? 0xF0 : 0x0F));
    return b;
}

void pngChunk(Bytes& out, const char* type, const Bytes& data) {
    Bytes c;
    // Makes room for the length, which is then written high byte first because put32 stores the
    // low byte first.
    put32(c, 0, 0);
    c[0] = static_cast<uint8_t>(data.size() >> 24);
    c[1] = static_cast<uint8_t>(data.size() >> 16);
    c[2] = static_cast<uint8_t>(data.size() >> 8);
    c[3] = static_cast<uint8_t>(data.size());
    c.insert(c.end(), type, type + 4);
    append(c, data);
    // The CRC skips the four length bytes and starts from zlib's initial value, which the inner
    // call returns.
    const uLong crc = crc32(crc32(0, nullptr, 0), c.data() + 4, static_cast<uInt>(c.size() - 4));
    for (int i = 3; i >= 0; --i) c.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    append(out, c);
}

namespace {

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

}  // namespace

Bytes pngStream(uint32_t width, uint32_t height, bool alpha, uint32_t ppm) {
    Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr = be32(width);
    append(ihdr, be32(height));
    // The remaining IHDR bytes are 8 bits per sample, colour type 6 (RGBA) or 2 (RGB), then
    // compression, filter and interlace methods of 0.
    ihdr.push_back(8);
    ihdr.push_back(alpha ? 6 : 2);
    ihdr.push_back(0);
    ihdr.push_back(0);
    ihdr.push_back(0);
    pngChunk(out, "IHDR", ihdr);
    if (ppm > 0) {
        Bytes phys = be32(ppm);
        append(phys, be32(ppm));
        phys.push_back(1);
        pngChunk(out, "pHYs", phys);
    }
    const uint32_t channels = alpha ? 4 : 3;
    Bytes raw;
    for (uint32_t y = 0; y < height; ++y) {
        // Filter type 0 means the row is stored unfiltered; without this byte the first sample
        // would be taken for the filter.
        raw.push_back(0);
        for (uint32_t x = 0; x < width * channels; ++x) raw.push_back(static_cast<uint8_t>(x * 7 + y * 13));
    }
    pngEnd(out, raw);
    return out;
}

void pngEnd(Bytes& out, const Bytes& rows, int level) {
    // compressBound gives the worst case, and compress2 then overwrites size with the real length
    // that the vector is cut to.
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    Bytes z(size);
    compress2(z.data(), &size, rows.data(), static_cast<uLong>(rows.size()), level);
    z.resize(size);
    pngChunk(out, "IDAT", z);
    pngChunk(out, "IEND", {});
}

::testing::AssertionResult kernelClean(uint32_t ownBitmaps) {
    std::string problems;
    for (const auto& b : orvkrnu::liveBlocks())
        problems += " live block of " + std::to_string(b.size) + " bytes from line " + std::to_string(b.line) + " of " + b.path + ";";
    if (orvkrnu::openFiles() != 0) problems += " " + std::to_string(orvkrnu::openFiles()) + " open files;";
    if (orvkrnu::lockedFiles() != 0) problems += " " + std::to_string(orvkrnu::lockedFiles()) + " locked files;";
    // The count must match exactly, so fewer bitmaps than the caller owns is a problem too.
    if (orvkrnu::liveBitmaps() != ownBitmaps) problems += " " + std::to_string(orvkrnu::liveBitmaps()) + " live bitmaps;";
    if (orvkrnu::liveSaveSessions() != 0) problems += " " + std::to_string(orvkrnu::liveSaveSessions()) + " save sessions;";
    if (orvkrnu::liveGlobalBlocks() != 0) problems += " " + std::to_string(orvkrnu::liveGlobalBlocks()) + " global blocks;";
    if (orvkrnu::badFrees() != 0) problems += " " + std::to_string(orvkrnu::badFrees()) + " frees of unknown blocks;";
    if (problems.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the kernel still holds:" << problems;
}

std::filesystem::path corpusDir() {
    const std::filesystem::path p = std::filesystem::path(ORV_SOURCE_DIR) / ".." / "shared" / "corpus" / "bmpsuite";
    return std::filesystem::exists(p) ? p : std::filesystem::path();
}
