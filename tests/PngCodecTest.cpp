// PNG files of the API: the colour type a picture is written in, strips that join
// into one stream whatever the number of threads, pictures wider than a strip and
// than 65535 pixels, and streams the fast decoder refuses. Outside readers
// (python3-pil, ImageMagick) say whether a file is read as meant.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "api/Api.h"
#include "orvkrnu/Control.h"
#include "tests/References.h"
#include "tests/Support.h"

namespace {

// An image of the given depth, rows bottom-up as BMPs hold them, each byte from `byte`.
template <class Byte>
orv::Image picture(int32_t width, int32_t height, int32_t bits, Byte byte) {
    orv::Image image;
    image.width = width;
    image.height = height;
    image.bitsPerPixel = bits;
    image.stride = orv::strideOf(width, bits);
    image.pixels.assign(static_cast<size_t>(image.stride) * height, 0);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t i = 0; i < (width * bits + 7) / 8; ++i) image.row(y)[i] = byte(i, y);
    if (bits <= 8)
        for (int i = 0; i < (1 << bits); ++i)
            image.palette.push_back({static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7), 0});
    return image;
}

// Sets the AND mask bit (transparent) of the pixels that `clear` picks.
template <class Clear>
void mask(orv::Image& image, Clear clear) {
    image.maskStride = orv::strideOf(image.width, 1);
    image.mask.assign(static_cast<size_t>(image.maskStride) * image.height, 0);
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x)
            if (clear(x, y)) image.mask[static_cast<size_t>(y) * image.maskStride + x / 8] |= static_cast<uint8_t>(0x80 >> (x & 7));
}

struct Kind {
    uint8_t depth = 0;
    uint8_t colourType = 0;
    Bytes trns;  // the tRNS chunk's bytes; empty when there is none
};

uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

Kind kindOf(const Bytes& png) {
    Kind k;
    if (png.size() < 33) return k;
    k.depth = png[24];
    k.colourType = png[25];
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = be32(&png[at]);
        if (std::memcmp(&png[at + 4], "tRNS", 4) == 0) k.trns.assign(png.begin() + at + 8, png.begin() + at + 8 + length);
        at += 12 + length;
    }
    return k;
}

// An 8-bit RGB stream of 6 x 4 whose rows are the filtered bytes `rows` gives.
Bytes rgbStream(const Bytes& filtered) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    pngChunk(out, "IHDR", {0, 0, 0, 6, 0, 0, 0, 4, 8, 2, 0, 0, 0});
    pngEnd(out, filtered);
    return out;
}

}  // namespace

// Opaque truecolour as RGB, palette pictures as palette PNGs (tRNS where the mask makes
// pixels transparent), RGBA only where a pixel is not opaque; each read back by our
// decoder and by python3-pil as the picture it was.
TEST(PngOutput, TheColourTypeFollowsTheTransparency) {
    auto noise = [](int32_t i, int32_t y) { return static_cast<uint8_t>(i * 37 + y * 11); };
    orv::Image opaqueAlpha = picture(9, 5, 32, [](int32_t i, int32_t y) { return static_cast<uint8_t>(i % 4 == 3 ? 255 : i + y); });
    opaqueAlpha.alpha = true;
    orv::Image someAlpha = opaqueAlpha;
    someAlpha.row(2)[4 * 3 + 3] = 0x80;
    // 4 bits using indices 0 to 4 where opaque; the transparent pixels alone use 5.
    orv::Image ownIndex = picture(7, 4, 4, [](int32_t i, int32_t y) { return static_cast<uint8_t>((i + y) % 5 * 17); });
    for (int32_t y = 0; y < 4; ++y) ownIndex.row(y)[0] = 0x55;
    mask(ownIndex, [](int32_t x, int32_t) { return x < 2; });
    // 1 bit with both indices opaque somewhere: the transparent pixels need a third.
    orv::Image fullMono = picture(10, 3, 1, [](int32_t i, int32_t y) { return static_cast<uint8_t>(0xA5 ^ (i + y)); });
    mask(fullMono, [](int32_t x, int32_t y) { return x == y; });
    orv::Image full8Masked = picture(256, 3, 8, [](int32_t i, int32_t) { return static_cast<uint8_t>(i); });
    mask(full8Masked, [](int32_t x, int32_t y) { return y == 2 && x < 9; });
    orv::Image masked24 = picture(5, 5, 24, noise);
    mask(masked24, [](int32_t x, int32_t y) { return x + y == 4; });
    struct Case {
        const char* what;
        const orv::Image* image;
        uint8_t depth, colourType;
        Bytes trns;
    };
    const orv::Image rgb = picture(13, 7, 24, noise), rgb16 = picture(6, 3, 16, noise), eight = picture(20, 6, 8, noise);
    const Case cases[] = {
        {"24 bits", &rgb, 8, 2, {}},
        {"16 bits", &rgb16, 8, 2, {}},
        {"32 bits whose alpha is all 255", &opaqueAlpha, 8, 2, {}},
        {"32 bits with alpha", &someAlpha, 8, 6, {}},
        {"8 bits without a mask", &eight, 8, 3, {}},
        {"4 bits, transparent pixels with an index of their own", &ownIndex, 4, 3, {255, 255, 255, 255, 255, 0}},
        {"1 bit, both indices opaque somewhere", &fullMono, 2, 3, {255, 255, 0}},
        {"8 bits, all 256 opaque and some transparent", &full8Masked, 8, 6, {}},
        {"24 bits with a mask", &masked24, 8, 6, {}},
    };
    TempDir dir;
    std::vector<std::filesystem::path> files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path file = dir / (std::to_string(files.size()) + ".png");
        std::string error;
        ASSERT_TRUE(orv::writePng(file.string(), *c.image, &error)) << error;
        const Kind k = kindOf(readFile(file));
        EXPECT_EQ(k.depth, c.depth);
        EXPECT_EQ(k.colourType, c.colourType);
        EXPECT_EQ(k.trns, c.trns);
        orv::Image back;
        ASSERT_TRUE(orv::readPng(file.string(), back, &error)) << error;
        EXPECT_EQ(visibleDifferences(orv::toRgba(back), orv::toRgba(*c.image)), 0u);
        files.push_back(file);
    }
    if (!havePil()) GTEST_SKIP() << "python3-pil is not installed";
    const auto decoded = pilDecode(dir, files);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(visibleDifferences(decoded.at(files[i].filename().string()).pixels, orv::toRgba(*cases[i].image)), 0u);
    }
}

// A picture of many strips and one whose rows are longer than a strip (and wider than
// 65535 pixels): the same bytes on one thread and on eight, one valid stream that
// python3-pil, ImageMagick and our decoder read as the picture.
TEST(PngOutput, StripsJoinIntoOneStreamWhateverTheThreads) {
    const orv::Image tall = picture(1100, 700, 24, [](int32_t i, int32_t y) { return static_cast<uint8_t>((i * i + y * 7) >> 3); });
    orv::Image wide = picture(150000, 3, 32, [](int32_t i, int32_t y) { return static_cast<uint8_t>(i * 5 + y); });
    wide.alpha = true;
    TempDir dir;
    std::vector<std::filesystem::path> files;
    for (const auto& [name, image] : {std::pair<const char*, const orv::Image*>{"tall", &tall}, {"wide", &wide}}) {
        SCOPED_TRACE(name);
        Bytes written[2];
        for (const uint32_t threads : {1u, 8u}) {
            orv::setPngThreads(threads);
            const std::filesystem::path file = dir / (std::string(name) + std::to_string(threads) + ".png");
            std::string error;
            ASSERT_TRUE(orv::writePng(file.string(), *image, &error)) << error;
            written[threads == 1 ? 0 : 1] = readFile(file);
            files.push_back(file);
        }
        orv::setPngThreads(0);
        EXPECT_EQ(written[0], written[1]);
        orv::Image back;
        std::string error;
        ASSERT_TRUE(orv::readPng(files.back().string(), back, &error)) << error;
        EXPECT_EQ(orv::toRgba(back), orv::toRgba(*image));
        // Debian's ImageMagick policy refuses pictures wider than 16384 pixels.
        if (haveMagick() && image->width <= 16384) {
            EXPECT_EQ(magickDecode(dir, files.back()).pixels, orv::toRgba(*image));
        }
    }
    if (!havePil()) GTEST_SKIP() << "python3-pil is not installed";
    const auto decoded = pilDecode(dir, {files[1], files[3]});
    EXPECT_EQ(decoded.at("tall8.png").pixels, orv::toRgba(tall));
    EXPECT_EQ(decoded.at("wide8.png").pixels, orv::toRgba(wide));
}

// A PNG written where a longer file lies leaves only its own stream: the open truncates
// what is there, even though it truncates nothing where the file is empty.
TEST(PngOutput, AFileWrittenOverALongerOneHoldsItsOwnStreamOnly) {
    const orv::Image image = picture(5, 3, 24, [](int32_t i, int32_t y) { return static_cast<uint8_t>(i * 40 + y); });
    TempDir dir;
    ASSERT_TRUE(orv::writePng((dir / "fresh.png").string(), image));
    writeFile(dir / "over.png", Bytes(100000, 0xAB));
    ASSERT_TRUE(orv::writePng((dir / "over.png").string(), image));
    EXPECT_EQ(readFile(dir / "over.png"), readFile(dir / "fresh.png"));
}

// Damaged truecolour streams get a failure and a reason, never a picture: every
// truncation, a byte changed under its CRC, damaged image data with a sound CRC, and
// a row naming a filter PNG does not have.
TEST(PngInput, DamagedTruecolourStreamsAreRefused) {
    Bytes rows;
    for (uint8_t filter : {0, 1, 2, 3, 4, 4}) {
        rows.push_back(filter);
        for (int i = 0; i < 18; ++i) rows.push_back(static_cast<uint8_t>(i * 9 + filter));
    }
    const Bytes sound = rgbStream(rows);
    TempDir dir;
    const std::string file = (dir / "a.png").string();
    orv::Image image;
    std::string error;
    writeFile(file, sound);
    ASSERT_TRUE(orv::readPng(file, image, &error)) << error;
    EXPECT_EQ(image.bitsPerPixel, 24);
    if (havePil()) {
        EXPECT_EQ(pilDecode(dir, {file}).at("a.png").pixels, orv::toRgba(image));
    }

    for (size_t n = 0; n < sound.size() - 12; ++n) {  // all but IEND, which the decoder does not need
        writeFile(file, Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(n)));
        EXPECT_FALSE(orv::readPng(file, image, &error)) << n;
    }
    Bytes flipped = sound;
    flipped[8 + 25 + 8 + 3] ^= 0x10;  // inside the IDAT data, its CRC as it was
    Bytes broken = rows;
    broken[0] = 7;
    Bytes damaged = rgbStream(rows);
    damaged[8 + 25 + 8 + 5] ^= 0xFF;  // the image data damaged, its CRC made to match
    const uint32_t length = be32(&damaged[33]);
    const uLong crc = crc32(0, &damaged[37], 4 + length);
    for (int s = 0; s < 4; ++s) damaged[41 + length + s] = static_cast<uint8_t>(crc >> (24 - 8 * s));
    for (const auto& [what, bytes] : {std::pair<const char*, Bytes>{"a CRC that does not match", flipped},
                                      {"an unknown filter", rgbStream(broken)},
                                      {"damaged image data", damaged}}) {
        SCOPED_TRACE(what);
        writeFile(file, bytes);
        error.clear();
        EXPECT_FALSE(orv::readPng(file, image, &error));
        EXPECT_NE(error.find(file + ": "), std::string::npos) << error;
        EXPECT_EQ(image.pixels.size(), 0u);
    }
}

// 512 MiB of pixel storage, whatever the depth: a 1-bit picture may have 32 times the
// pixels of a 32-bit one. The pixel count limits only when it is set.
TEST(PixelLimit, ABudgetOfBytesAtEveryDepth) {
    struct Case {
        int64_t width, height;
        int32_t bits;
        orv::Limit limit;
    };
    const Case cases[] = {
        {1 << 27, 1, 32, orv::Limit::None},           // 512 MiB exactly
        {(1 << 27) + 1, 1, 32, orv::Limit::Storage},  // one pixel more
        {16384, 16384, 16, orv::Limit::None},
        {16384, 16384, 24, orv::Limit::Storage},
        {65536, 65536, 1, orv::Limit::None},
        {65536, -65537, 1, orv::Limit::Storage},      // a top-down height counts as much
        {int64_t{1} << 40, int64_t{1} << 40, 32, orv::Limit::Storage},
    };
    for (const Case& c : cases) EXPECT_EQ(orv::aboveLimits(c.width, c.height, c.bits), c.limit) << c.width << " x " << c.height;
    orv::setMaxPixels(1000);
    EXPECT_EQ(orv::aboveLimits(1001, 1, 1), orv::Limit::Pixels);
    EXPECT_EQ(orv::aboveLimits(1000, 1, 1), orv::Limit::None);
    orv::setMaxPixels(0);
    orv::setMaxMemory(0);
    EXPECT_EQ(orv::aboveLimits(int64_t{1} << 28, 1, 32), orv::Limit::None);  // 1 GiB: no limit holds
    orv::setMaxMemory(uint64_t{512} << 20);
}

// Storage that no block can hold is above the limits whatever they are set to, even
// with both off: its size would wrap in a 32-bit size_t and the buffer come out short.
TEST(PixelLimit, StorageNoBlockCanHoldIsAlwaysAbove) {
    struct Case {
        uint64_t maxPixels, maxMemory;
        int64_t width, height;
        int32_t bits;
        orv::Limit limit;
    };
    const uint64_t most = orv::addressableBytes();
    const Case cases[] = {
        {0, 0, int64_t{1} << 40, 1, 32, orv::Limit::Addressable},
        {2000000000, 0, 32768, 32769, 32, orv::Limit::Addressable},  // 4295098368 bytes: 131072 once wrapped
        {0, uint64_t{8} << 30, 32768, 32769, 32, orv::Limit::Addressable},
        {0, uint64_t{8} << 30, 65536, 65536, 8, orv::Limit::Addressable},
        {0, 0, static_cast<int64_t>(most / 4), 1, 32, orv::Limit::None},  // the largest that fits
        {0, 0, static_cast<int64_t>(most / 4) + 1, 1, 32, orv::Limit::Addressable},
        {0, 1000, 32768, 32769, 32, orv::Limit::Storage},                  // a lower limit names itself
        {1000, 0, 32768, 32769, 32, orv::Limit::Pixels},
    };
    for (const Case& c : cases) {
        orv::setMaxPixels(c.maxPixels);
        orv::setMaxMemory(c.maxMemory);
        EXPECT_EQ(orv::aboveLimits(c.width, c.height, c.bits), c.limit) << c.width << " x " << c.height << " x " << c.bits;
    }
    EXPECT_GE(most, (uint64_t{1} << 31) - 1);
    EXPECT_LE(most, uint64_t{SIZE_MAX});
    orv::setMaxPixels(0);
    orv::setMaxMemory(uint64_t{512} << 20);
}
