// PNG streams as icon pages: every colour type, bit depth, tRNS chunk and interlacing
// as python3-pil reads the same stream, the kernel's loadFromMemory at every depth it
// can be asked for, and icon pages the tool writes read back as PIL reads them.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "orvkrnu/Access.h"
#include "orvkrnu/Callbacks.h"
#include "tests/References.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace {

// A PNG stream to build: its kind, and the samples of every pixel (one a channel,
// of bitDepth bits), top row first.
struct Stream {
    uint8_t colourType = 0;
    uint8_t bitDepth = 8;
    bool transparency = false;
    bool interlaced = false;

    uint32_t channels() const {
        switch (colourType) {
            case 2: return 3;
            case 4: return 2;
            case 6: return 4;
            default: return 1;
        }
    }
    std::string name() const {
        return "type" + std::to_string(colourType) + "-" + std::to_string(bitDepth) + (transparency ? "-trns" : "") +
               (interlaced ? "-adam7" : "");
    }
};

constexpr uint32_t kWidth = 9, kHeight = 7;  // odd sides: every pass of Adam7, bytes cut inside

// The sample of channel c of pixel (x, y): spread over the depth's range, with the
// colour key of a tRNS chunk at (1, 0) and, at (2, 0), a pixel differing from the key
// only in the lowest bit of its last channel, which must stay opaque.
uint32_t sample(const Stream& s, uint32_t x, uint32_t y, uint32_t c) {
    const uint32_t top = (1u << s.bitDepth) - 1;
    const uint32_t key = 0x9A5Cu * (c + 1) & top;
    if (y == 0 && x == 1) return key;
    if (y == 0 && x == 2) return c + 1 == s.channels() ? key ^ 1 : key;
    if (s.colourType == 3) return (x + 3 * y) % (top + 1);
    return (x * 0x3B71u + y * 0x1F3Bu + c * 0x5A5Au) & top;
}

// The entries of a palette stream: colours of their own, and, with tRNS, entry 0
// clear, entry 1 half transparent and the rest opaque.
Bytes paletteOf(const Stream& s) {
    Bytes p;
    for (uint32_t i = 0; i < (1u << s.bitDepth); ++i) {
        p.push_back(static_cast<uint8_t>(i * 37 + 11));
        p.push_back(static_cast<uint8_t>(255 - i * 5));
        p.push_back(static_cast<uint8_t>(i * 91));
    }
    return p;
}
const Bytes kPaletteAlphas = {0, 128};

// One row of samples, packed as PNG packs them, from pixel x0 on every step-th pixel.
Bytes packedRow(const Stream& s, uint32_t y, uint32_t x0, uint32_t step) {
    Bytes row;
    uint32_t acc = 0, bits = 0;
    for (uint32_t x = x0; x < kWidth; x += step)
        for (uint32_t c = 0; c < s.channels(); ++c) {
            const uint32_t v = sample(s, x, y, c);
            if (s.bitDepth == 16) {
                row.push_back(static_cast<uint8_t>(v >> 8));
                row.push_back(static_cast<uint8_t>(v));
            } else if (s.bitDepth == 8) {
                row.push_back(static_cast<uint8_t>(v));
            } else {
                acc = (acc << s.bitDepth) | v;
                bits += s.bitDepth;
                if (bits == 8) {
                    row.push_back(static_cast<uint8_t>(acc));
                    acc = bits = 0;
                }
            }
        }
    if (bits > 0) row.push_back(static_cast<uint8_t>(acc << (8 - bits)));
    return row;
}

Bytes be16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

Bytes encode(const Stream& s) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr(13, 0);
    ihdr[3] = kWidth;
    ihdr[7] = kHeight;
    ihdr[8] = s.bitDepth;
    ihdr[9] = s.colourType;
    ihdr[12] = s.interlaced ? 1 : 0;
    pngChunk(out, "IHDR", ihdr);
    if (s.colourType == 3) pngChunk(out, "PLTE", paletteOf(s));
    if (s.transparency) {
        Bytes trns;
        if (s.colourType == 3) trns = kPaletteAlphas;
        for (uint32_t c = 0; s.colourType != 3 && c < s.channels(); ++c) append(trns, be16(sample(s, 1, 0, c)));
        pngChunk(out, "tRNS", trns);
    }
    Bytes raw;
    const auto addRow = [&](uint32_t y, uint32_t x0, uint32_t step) {
        raw.push_back(0);
        append(raw, packedRow(s, y, x0, step));
    };
    if (!s.interlaced) {
        for (uint32_t y = 0; y < kHeight; ++y) addRow(y, 0, 1);
    } else {
        struct Pass { uint32_t x0, y0, dx, dy; };
        for (const Pass& p : {Pass{0, 0, 8, 8}, Pass{4, 0, 8, 8}, Pass{0, 4, 4, 8}, Pass{2, 0, 4, 4}, Pass{0, 2, 2, 4},
                              Pass{1, 0, 2, 2}, Pass{0, 1, 1, 2}})
            if (p.x0 < kWidth)
                for (uint32_t y = p.y0; y < kHeight; y += p.dy) addRow(y, p.x0, p.dx);
    }
    pngEnd(out, raw);
    return out;
}

// What the stream holds as 8-bit RGBA by PNG's rules: samples of 16 bits by their
// high byte, grey levels spread over 0 to 255, the colour key compared at the
// stream's own depth.
Bytes expected(const Stream& s) {
    Bytes rgba;
    const uint32_t top = (1u << s.bitDepth) - 1;
    const Bytes palette = s.colourType == 3 ? paletteOf(s) : Bytes{};
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint32_t v[4];
            bool key = s.transparency && s.colourType != 3;
            for (uint32_t c = 0; c < s.channels(); ++c) {
                v[c] = sample(s, x, y, c);
                key = key && v[c] == sample(s, 1, 0, c);
            }
            const auto eight = [&](uint32_t value) {
                return static_cast<uint8_t>(s.bitDepth == 16 ? value >> 8 : value * 255 / top);
            };
            uint8_t px[4];
            switch (s.colourType) {
                case 3: {
                    std::memcpy(px, &palette[3 * v[0]], 3);
                    px[3] = s.transparency && v[0] < kPaletteAlphas.size() ? kPaletteAlphas[v[0]] : 255;
                    break;
                }
                case 0:
                case 4: px[0] = px[1] = px[2] = eight(v[0]); px[3] = s.colourType == 4 ? eight(v[1]) : 255; break;
                default:
                    for (uint32_t c = 0; c < 3; ++c) px[c] = eight(v[c]);
                    px[3] = s.colourType == 6 ? eight(v[3]) : 255;
            }
            if (key) px[3] = 0;
            rgba.insert(rgba.end(), px, px + 4);
        }
    return rgba;
}

std::vector<Stream> everyKind() {
    std::vector<Stream> kinds;
    const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> depths = {
        {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
    for (const auto& [type, bits] : depths)
        for (uint8_t depth : bits)
            for (bool trns : {false, true})
                for (bool adam7 : {false, true})
                    if (!trns || type == 0 || type == 2 || type == 3) kinds.push_back({type, depth, trns, adam7});
    return kinds;
}

// Where python3-pil 9 reads a stream against PNG's rules: grey of 16 bits it holds
// as 32-bit integers and clips to 255, and it drops the colour key of grey below 8
// bits and of 16-bit samples. The table holds our decode to the rules there.
bool pilMisreads(const Stream& s) {
    return (s.colourType == 0 && s.bitDepth == 16) || (s.transparency && s.colourType != 3 && s.bitDepth != 8);
}

TEST(PngStreamPages, EveryKindOfStreamLoadsAsAPageAsPilReadsIt) {
    if (const std::string missing = referencesMissing(true, false); !missing.empty()) GTEST_SKIP() << missing;
    TempDir dir;
    std::vector<std::filesystem::path> streams;
    const std::vector<Stream> kinds = everyKind();
    for (const Stream& s : kinds) {
        const Bytes png = encode(s);
        writeFile(dir / (s.name() + ".png"), png);
        // The directory's bit count is what real files carry over any stream, not the stream's depth.
        writeFile(dir / (s.name() + ".ico"), iconFile(1, {{kWidth, kHeight, 0, 1, 8, png}}));
        streams.push_back(dir / (s.name() + ".png"));
    }
    const std::map<std::string, Rgba> pil = pilDecode(dir, streams);
    for (const Stream& s : kinds) {
        SCOPED_TRACE(s.name());
        const Bytes rules = expected(s);
        ASSERT_TRUE(pil.count(s.name() + ".png"));
        if (!pilMisreads(s)) {
            EXPECT_EQ(visibleDifferences(pil.at(s.name() + ".png").pixels, rules), 0u);
        }
        const orv::LoadResult page = orv::load((dir / (s.name() + ".ico")).string());
        ASSERT_EQ(page.result, RC_SUCCESS);
        EXPECT_EQ(visibleDifferences(orv::toRgba(page.image), rules), 0u);
        // A palette page without transparency keeps its indices and its own palette.
        if (s.colourType == 3 && !s.transparency) {
            EXPECT_EQ(page.image.bitsPerPixel, s.bitDepth == 2 ? 4 : s.bitDepth);
        }
    }
}

// loadFromMemory at each depth it may be asked for, over the streams whose depth
// or transparency it used to lose.
TEST(PngStreamPages, LoadFromMemoryKeepsWhatEachDepthHolds) {
    struct Case {
        Stream stream;
        uint32_t bitCount;
        int32_t depth;      // of the bitmap
        bool exact;         // every pixel as PNG's rules say, alpha included
        bool coloursExact;  // where not exact: every colour still as the rules say
    };
    const Stream palette1Trns{3, 1, true, false}, palette2{3, 2, false, true}, grey2{0, 2, false, false};
    const Stream greyTrns{0, 4, true, true}, rgb16Trns{2, 16, true, false}, rgba{6, 8, false, true};
    const Case cases[] = {
        {palette1Trns, 0, 32, true, false}, {palette1Trns, 32, 32, true, false}, {palette1Trns, 1, 1, false, true},
        {palette1Trns, 8, 8, false, true},  {palette2, 0, 4, true, true},        {palette2, 8, 8, true, true},
        {palette2, 24, 24, true, false},    {palette2, 1, 1, false, false},      {grey2, 0, 24, true, false},
        {grey2, 4, 4, true, true},          {grey2, 8, 8, true, true},           {greyTrns, 0, 32, true, false},
        {greyTrns, 4, 4, false, true},      {rgb16Trns, 0, 32, true, false},     {rgb16Trns, 24, 24, false, true},
        {rgba, 0, 32, true, false},         {rgba, 16, 16, false, false},        {rgba, 4, 4, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream.name() + " at bit count " + std::to_string(c.bitCount));
        const Bytes png = encode(c.stream);
        BitmapDescriptor bitmap{};
        ASSERT_EQ(orvkrnu::loadFromMemory(png.data(), &bitmap, BITMAP_DESCRIPTOR_SIZE, c.bitCount, 1,
                                          static_cast<uint32_t>(png.size()), 0, nullptr),
                  1);
        const orv::Image image = orv::imageFromBitmap(bitmap);
        krnBitmapFree(&bitmap);
        EXPECT_EQ(image.bitsPerPixel, c.depth);
        const Bytes rules = expected(c.stream);
        const Bytes ours = orv::toRgba(image);
        if (c.exact) {
            EXPECT_EQ(visibleDifferences(ours, rules), 0u);
        } else {
            // Colours only, transparency aside: a depth without alpha shows every pixel;
            // depths of 8 bits and fewer without the stream's palette take the nearest
            // colour of the kernel's default palette, 16 bits the top 5 bits of each.
            Bytes opaque = rules;
            PaletteEntry entries[256];
            if (c.depth <= 8) krnDefaultPalette(entries, c.depth);
            for (size_t i = 0; i < opaque.size(); i += 4) {
                opaque[i + 3] = 255;
                if (c.coloursExact || c.depth > 8) continue;
                int best = 0, bestDistance = 1 << 30;
                for (int e = 0; e < (1 << c.depth); ++e) {
                    const int dr = entries[e].red - opaque[i], dg = entries[e].green - opaque[i + 1],
                              db = entries[e].blue - opaque[i + 2];
                    if (dr * dr + dg * dg + db * db < bestDistance) {
                        bestDistance = dr * dr + dg * dg + db * db;
                        best = e;
                    }
                }
                opaque[i] = entries[best].red;
                opaque[i + 1] = entries[best].green;
                opaque[i + 2] = entries[best].blue;
            }
            EXPECT_EQ(differences(ours, opaque, c.depth == 16 ? 5 : 8), 0u);
        }
    }
}

// An icon page the tool writes at each depth reads back as PIL reads it.
TEST(PngStreamPages, EveryDepthOfAPngPageReadsBackAsPilReadsIt) {
    if (const std::string missing = referencesMissing(true, false); !missing.empty()) GTEST_SKIP() << missing;
    TempDir dir;
    // Two colours and a clear part, so that every depth holds the picture.
    Bytes rgba;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const bool clear = x < 4;
            const bool red = (x + y) % 3 == 0;
            rgba.insert(rgba.end(), {static_cast<uint8_t>(red ? 255 : 0), 0, static_cast<uint8_t>(red ? 0 : 255),
                                     static_cast<uint8_t>(clear ? 0 : 255)});
        }
    writeRgbaPng(dir / "pic.png", rgba, 16, 16);
    for (int bpp : {1, 4, 8, 24, 32}) {
        SCOPED_TRACE("--bpp " + std::to_string(bpp));
        const auto ico = dir / ("x" + std::to_string(bpp) + ".ico");
        const auto back = dir / ("back" + std::to_string(bpp) + ".png");
        ASSERT_EQ(run("convert " + quoted(dir / "pic.png") + " " + quoted(ico) + " --format ico-large --bpp " +
                      std::to_string(bpp))
                      .status,
                  0);
        ASSERT_EQ(run("convert " + quoted(ico) + " " + quoted(back)).status, 0);
        const std::map<std::string, Rgba> pil = pilDecode(dir, {ico, back});
        ASSERT_TRUE(pil.count(ico.filename().string() + ".22"));
        ASSERT_TRUE(pil.count(back.filename().string()));
        const Bytes& theirs = pil.at(ico.filename().string() + ".22").pixels;
        EXPECT_EQ(visibleDifferences(pil.at(back.filename().string()).pixels, theirs), 0u);
        EXPECT_EQ(visibleDifferences(orv::toRgba(orv::load(ico.string()).image), theirs), 0u);
    }
}

}  // namespace

// The page encoder sizes a page's buffers for at most 256 pixels a side: a larger
// picture is refused whoever hands it over, before anything is allocated.
TEST(PngPages, ThePageEncoderRefusesAPictureNoPageCanBe) {
    for (const auto& [w, h] : {std::pair{257, 1}, std::pair{1, 257}, std::pair{65536, 65536}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        orv::Image image;
        image.width = w;
        image.height = std::min(h, 2);  // the rows the encoder would read are never reached
        image.bitsPerPixel = 24;
        image.stride = orv::strideOf(image.width, 24);
        image.pixels = orvkrnu::PixelBuffer(static_cast<size_t>(image.stride) * image.height);
        BitmapDescriptor* bitmap = orv::bitmapFromImage(image);
        ASSERT_NE(bitmap, nullptr);
        bitmap->height = h;  // what a caller may claim
        GlobalHandle handle = nullptr;
        uint32_t bytes = 0;
        EXPECT_EQ(orvkrnu::saveToMemory(&handle, bitmap, FMT_ICON_LARGE, 24, 0, &bytes, 0), RC_PARAMETER);
        EXPECT_EQ(handle, nullptr);
        bitmap->height = image.height;
        orv::freeBitmap(bitmap);
    }
}
