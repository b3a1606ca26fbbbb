// Layouts that files written by other programs use, built in code and decoded by us
// and by the outside references, python3-pil and ImageMagick: 32-bit bit masks in
// other orders and widths, icons whose AND mask is missing or cut short, PNG icon
// entries whose directory gives a wrong depth. Where a reference reads a file it
// agrees with our decode; where it does not, the case names the rule we follow and
// checks our side of it.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "tests/References.h"

namespace fs = std::filesystem;

namespace {

// Our decode of a file's page as RGBA, top row first.
Rgba ours(const fs::path& file, int32_t page = 1) {
    const orv::LoadResult r = orv::load(file.string(), page);
    EXPECT_EQ(r.result, RC_SUCCESS) << file;
    return {r.image.width, r.image.height, orv::toRgba(r.image)};
}

// The largest difference of one channel between two decodes of the same size.
int maxChannelDifference(const Bytes& a, const Bytes& b, size_t channel) {
    int most = 0;
    for (size_t i = channel; i < a.size() && i < b.size(); i += 4) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
}

// A 4 x 2 picture: red, green, blue, alpha.
const std::vector<std::array<uint8_t, 4>> kPicture = {
    {255, 0, 0, 255},  {0, 255, 0, 128}, {0, 0, 255, 0},    {10, 20, 30, 200},
    {255, 255, 255, 255}, {0, 0, 0, 64}, {200, 100, 50, 255}, {1, 2, 3, 4},
};

struct Field {
    uint32_t mask;
    int shift() const { return mask ? std::countr_zero(mask) : 0; }
    int width() const { return std::popcount(mask); }
    // An 8-bit value stored in the field: a narrower field takes its top bits, a wider
    // one the value with its bits repeated below it.
    uint32_t store(uint8_t v) const {
        const int w = width();
        uint64_t bits = v;
        int filled = 8;
        for (; filled < w; filled += 8) bits = (bits << 8) | v;
        return (static_cast<uint32_t>(bits >> (filled - w)) << shift()) & mask;
    }
    // What our decode makes of a stored value: a wider field's top 8 bits, the value
    // itself; a narrower field's bits repeated.
    uint8_t decoded(uint8_t v) const {
        const int w = width();
        if (w >= 8) return v;
        const uint32_t bits = v >> (8 - w);
        uint32_t out = 0;
        int filled = 0;
        for (; filled < 8; filled += w) out = (out << w) | bits;
        return static_cast<uint8_t>(out >> (filled - 8));
    }
};

// A 32-bit BMP of the picture with bit masks: behind a 40-byte header (followed by a
// fourth mask of 0, as some writers store one), or inside a 124-byte header with the
// alpha mask.
Bytes maskedBmp(uint32_t headerSize, const std::array<Field, 4>& f) {
    Bytes pixels;
    for (int y = 1; y >= 0; --y)  // bottom row first
        for (int x = 0; x < 4; ++x) {
            const auto& c = kPicture[static_cast<size_t>(4 * y + x)];
            uint32_t p = f[0].store(c[0]) | f[1].store(c[1]) | f[2].store(c[2]);
            if (headerSize > 40) p |= f[3].store(c[3]);
            put32(pixels, pixels.size(), p);
        }
    Header h;
    h.size = headerSize;
    h.width = 4;
    h.height = 2;
    h.bits = 32;
    h.compression = 3;
    Bytes header = infoHeader(h);
    Bytes masks;
    for (size_t i = 0; i < (headerSize > 40 ? 4u : 3u); ++i) put32(masks, 4 * i, f[i].mask);
    if (headerSize == 40) {
        put32(masks, 12, 0);
        return bmpFile(header, masks, pixels);
    }
    std::copy(masks.begin(), masks.end(), header.begin() + 40);
    put32(header, 56, 0x73524742);  // the colour space: sRGB
    return bmpFile(header, {}, pixels);
}

}  // namespace

TEST(RealWorldLayouts, BitMasksOfEveryLayout) {
    struct Layout {
        const char* name;
        std::array<Field, 4> fields;  // red, green, blue, alpha
        // Where ImageMagick reads the file another way: the rule we follow, and how far
        // its red, green, blue and alpha may lie from ours because of it.
        const char* magickRule;
        std::array<int, 4> magickSlack;
    };
    const char* widths = "ImageMagick fills the bits a field lacks with zeros (a 10-bit 1023 gives 254, a 2-bit 3 "
                         "192); we keep a wider field's top 8 bits and repeat a narrower one's bits (both give 255)";
    const Layout layouts[] = {
        // behind a 40-byte header, the standard masks shifted up by 8
        {"RGBA, red in the top byte", {{{0xFF000000}, {0xFF0000}, {0xFF00}, {0xFF}}}, nullptr, {}},
        {"ABGR, red in the low byte", {{{0xFF}, {0xFF00}, {0xFF0000}, {0xFF000000}}}, nullptr, {}},
        {"standard", {{{0xFF0000}, {0xFF00}, {0xFF}, {0xFF000000}}}, nullptr, {}},
        {"10-10-10 and 2 bits of alpha", {{{0x3FF00000}, {0xFFC00}, {0x3FF}, {0xC0000000}}}, widths, {1, 1, 1, 63}},
        {"5-5-5 and 1 bit of alpha", {{{0x7C00}, {0x3E0}, {0x1F}, {0x8000}}}, widths, {8, 8, 8, 127}},
    };
    TempDir dir;
    std::vector<fs::path> files;
    for (size_t i = 0; i < std::size(layouts); ++i)
        for (const uint32_t size : {40u, 124u}) {
            files.push_back(dir / ("layout" + std::to_string(i) + "-" + std::to_string(size) + ".bmp"));
            writeFile(files.back(), maskedBmp(size, layouts[i].fields));
        }
    const auto pil = havePil() ? pilDecode(dir, files) : std::map<std::string, Rgba>{};
    size_t pilRead = 0, magickRead = 0;
    for (size_t i = 0; i < std::size(layouts); ++i) {
        const Layout& l = layouts[i];
        for (const uint32_t size : {40u, 124u}) {
            const fs::path file = dir / ("layout" + std::to_string(i) + "-" + std::to_string(size) + ".bmp");
            SCOPED_TRACE(std::string(l.name) + (size == 40 ? ", 40-byte header" : ", 124-byte header"));
            const Rgba decoded = ours(file);
            ASSERT_EQ(decoded.pixels.size(), 4u * 8);
            // A 40-byte header has no alpha field: the picture is opaque.
            for (size_t p = 0; p < kPicture.size(); ++p)
                for (size_t c = 0; c < 4; ++c) {
                    const uint8_t expected = c == 3 && size == 40 ? 255 : l.fields[c].decoded(kPicture[p][c]);
                    EXPECT_EQ(decoded.pixels[4 * p + c], expected) << "pixel " << p << " channel " << c;
                }
            if (auto it = pil.find(file.filename().string()); it != pil.end()) {
                ++pilRead;
                EXPECT_EQ(differences(decoded.pixels, it->second.pixels), 0u) << "python3-pil";
            }
            const Rgba magick = haveMagick() ? magickDecode(dir, file) : Rgba{};
            if (magick.pixels.empty()) continue;
            ++magickRead;
            if (l.magickRule == nullptr) {
                EXPECT_EQ(differences(decoded.pixels, magick.pixels), 0u) << "ImageMagick";
                continue;
            }
            SCOPED_TRACE(l.magickRule);
            for (size_t c = 0; c < 4; ++c)
                EXPECT_LE(maxChannelDifference(decoded.pixels, magick.pixels, c), l.magickSlack[c]) << "channel " << c;
        }
    }
    if (havePil()) {
        EXPECT_GT(pilRead, 0u);
    }
    if (haveMagick()) {
        EXPECT_EQ(magickRead, 2 * std::size(layouts));
    }
    EXPECT_TRUE(kernelClean());
}

namespace {

// A 4 x 4 icon entry of 8 or 32 bits followed by the first `maskRows` rows of its AND
// mask. 32-bit pixels are blue 40x, green 50y, red 100 and the alpha `alpha[x]`;
// 8-bit pixel x, y is palette entry x + 4y. Mask rows alternate 0101 and 1010.
Bytes iconEntry(uint16_t bits, int maskRows, const std::array<uint8_t, 4>& alpha = {255, 128, 0, 200}) {
    Header h;
    h.width = 4;
    h.height = 8;  // the colour image and the mask
    h.bits = bits;
    Bytes b = infoHeader(h);
    if (bits == 8)
        for (int i = 0; i < 256; ++i) append(b, {uint8_t(i * 37), uint8_t(i * 71), uint8_t(i * 13), 0});
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            if (bits == 32) {
                append(b, {uint8_t(40 * x), uint8_t(50 * y), 100, alpha[static_cast<size_t>(x)]});
            } else {
                b.push_back(static_cast<uint8_t>(x + 4 * y));
            }
        }
    for (int y = 0; y < maskRows; ++y) append(b, {uint8_t(y % 2 ? 0xA0 : 0x50), 0, 0, 0});
    return iconFile(1, {{4, 4, 0, 1, bits, b}});
}

// What the entry should look like, top row first, when the file holds `maskRows` mask
// rows (stored row y is picture row 3 - y) and `useAlpha` says the fourth bytes decide.
Bytes iconPicture(uint16_t bits, int maskRows, bool useAlpha, const std::array<uint8_t, 4>& alpha = {255, 128, 0, 200}) {
    Bytes out;
    for (int row = 0; row < 4; ++row) {
        const int y = 3 - row;
        for (int x = 0; x < 4; ++x) {
            uint8_t a = 255;
            if (useAlpha) {
                a = alpha[static_cast<size_t>(x)];
            } else if (y < maskRows) {
                a = ((y % 2 ? 0xA0 : 0x50) & (0x80 >> x)) ? 0 : 255;
            }
            const int i = x + 4 * y;
            if (bits == 32) {
                append(out, {100, uint8_t(50 * y), uint8_t(40 * x), a});
            } else {
                append(out, {uint8_t(i * 13), uint8_t(i * 71), uint8_t(i * 37), a});
            }
        }
    }
    return out;
}

}  // namespace

// Icons written by common tools often lack the AND mask of a 32-bit entry or cut it
// short: the colour image loads, the mask rows the file does not hold are opaque, and
// a 32-bit entry's alpha decides its transparency.
TEST(RealWorldLayouts, IconsWithoutAWholeMask) {
    const std::array<uint8_t, 4> noAlpha = {0, 0, 0, 0};
    struct Case {
        const char* name;
        Bytes file;
        Bytes picture;
        bool pil, magick;  // compared with that reference when it reads the file
        const char* rule;  // why a reference is not compared
    };
    const Case cases[] = {
        {"32-bit, no mask", iconEntry(32, 0), iconPicture(32, 0, true), true, true, nullptr},
        {"32-bit, half a mask", iconEntry(32, 2), iconPicture(32, 2, true), true, true, nullptr},
        {"8-bit, no mask", iconEntry(8, 0), iconPicture(8, 0, false), true, false,
         "ImageMagick refuses an icon that ends before its mask"},
        {"8-bit, half a mask", iconEntry(8, 2), iconPicture(8, 2, false), false, false,
         "the mask rows a file holds are its first, the bottom of the picture: python3-pil puts them at the top, "
         "ImageMagick refuses the file"},
        {"32-bit, fourth bytes all 0, no mask", iconEntry(32, 0, noAlpha), iconPicture(32, 0, false, noAlpha), false,
         false,
         "a 32-bit page whose fourth bytes are all 0 has no alpha and its mask decides, here opaque; both references "
         "make every pixel transparent"},
    };
    TempDir dir;
    std::vector<fs::path> files;
    for (size_t i = 0; i < std::size(cases); ++i) {
        files.push_back(dir / ("icon" + std::to_string(i) + ".ico"));
        writeFile(files.back(), cases[i].file);
    }
    const auto pil = havePil() ? pilDecode(dir, files) : std::map<std::string, Rgba>{};
    size_t pilCompared = 0, magickCompared = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(c.rule != nullptr ? c.rule : "compared with both references");
        const Rgba decoded = ours(files[i]);
        EXPECT_EQ(decoded.pixels, c.picture);
        // The reference names an icon's entries by their image offset, 22 for the only one.
        if (auto it = pil.find(files[i].filename().string() + ".22"); c.pil && it != pil.end()) {
            ++pilCompared;
            EXPECT_EQ(differences(decoded.pixels, it->second.pixels), 0u) << "python3-pil";
        }
        const Rgba magick = c.magick && haveMagick() ? magickDecode(dir, files[i]) : Rgba{};
        if (!magick.pixels.empty()) {
            ++magickCompared;
            EXPECT_EQ(differences(decoded.pixels, magick.pixels), 0u) << "ImageMagick";
        }
    }
    if (havePil()) {
        EXPECT_EQ(pilCompared, 3u);
    }
    if (haveMagick()) {
        EXPECT_EQ(magickCompared, 2u);
    }
    EXPECT_TRUE(kernelClean());
}

// A PNG icon entry has the depth of its own stream: real files give 4 or 8 in the
// directory over an RGBA stream, or nonsense such as 500.
TEST(RealWorldLayouts, PngEntriesTakeTheirStreamsDepth) {
    TempDir dir;
    for (const uint16_t bitCount : {4, 8, 500}) {
        SCOPED_TRACE(bitCount);
        const fs::path file = dir / ("png" + std::to_string(bitCount) + ".ico");
        writeFile(file, iconFile(1, {{4, 4, 0, 1, bitCount, pngStream(4, 4, true)}}));
        EXPECT_EQ(orv::info(file.string()).bitsPerPixel, 32);
        std::vector<orv::PageInfo> pages;
        ASSERT_EQ(orv::listPages(file.string(), pages), RC_SUCCESS);
        EXPECT_EQ(pages.at(0).bitsPerPixel, 32);
        const orv::LoadResult r = orv::load(file.string());
        ASSERT_EQ(r.result, RC_SUCCESS);
        EXPECT_EQ(r.image.bitsPerPixel, 32);
        EXPECT_TRUE(r.image.alpha);
        const Bytes rgba = orv::toRgba(r.image);
        // The stream's first pixel, RGBA 0, 7, 14, 21.
        EXPECT_EQ(Bytes(rgba.begin(), rgba.begin() + 4), Bytes({0, 7, 14, 21}));
        if (havePil()) {
            const auto pil = pilDecode(dir, {file});
            ASSERT_EQ(pil.count(file.filename().string() + ".22"), 1u);
            EXPECT_EQ(differences(rgba, pil.at(file.filename().string() + ".22").pixels), 0u) << "python3-pil";
        }
        if (haveMagick()) {
            const Rgba magick = magickDecode(dir, file);
            EXPECT_EQ(differences(rgba, magick.pixels), 0u) << "ImageMagick";
        }
    }
    EXPECT_TRUE(kernelClean());
}
