// The stand-in kernel's save callbacks: what each conversion hands the filter.

#include <cstdlib>
#include <cstring>

#include "kernel/Codes.h"
#include "api/Api.h"
#include "orvkrnu/Callbacks.h"
#include "tests/SaveSupport.h"

namespace {

Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n)); }

Bytes paletteBytes(const orv::Image& image, size_t count) {
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
        const PaletteEntry e = i < image.palette.size() ? image.palette[i] : PaletteEntry{0, 0, 0, 0};
        out.insert(out.end(), {e.blue, e.green, e.red, 0});
    }
    return out;
}

// A smooth 64 x 64 gradient of 4096 colours.
orv::Image gradient() {
    return colourImage(64, 64, [](int32_t x, int32_t y) { return uint32_t(x * 4) << 16 | uint32_t(y * 4) << 8 | uint32_t((x + y) * 2); });
}

}  // namespace

TEST(SaveCallbacks, PaletteSourcesKeepPaletteAndIndices) {
    TempDir dir;
    struct Case {
        int32_t from, to;
        Bytes row;     // stored bytes of the source's single row
        Bytes stored;  // the row as it must stand in the file
    };
    const Case cases[] = {
        {1, 1, {0xA5, 0x80, 0, 0}, {0xA5, 0x80, 0, 0}},
        {4, 4, {0x1F, 0xE2, 0x30, 0}, {0x1F, 0xE2, 0x30, 0}},
        {8, 8, {0, 7, 255, 128, 9}, {0, 7, 255, 128, 9, 0, 0, 0}},
        {4, 8, {0x1F, 0xE2, 0x30, 0}, {1, 15, 14, 2, 3, 0, 0, 0}},                  // deeper: same indices
        {8, 4, {1, 15, 14, 2, 3}, {0x1F, 0xE2, 0x30, 0}},                           // every index fits 4 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " to " << c.to << " bits");
        const orv::Image image = paletteImage(5, c.from, {c.row});
        ASSERT_EQ(saveFile(image, dir / "p.bmp", FMT_BMP_WIN, c.to), RC_SUCCESS);
        const Bytes file = readFile(dir / "p.bmp");
        const size_t entries = size_t{1} << c.to;
        EXPECT_EQ(slice(file, 54, 4 * entries), paletteBytes(image, entries));
        EXPECT_EQ(slice(file, 54 + 4 * entries, c.stored.size()), c.stored);
    }
    EXPECT_TRUE(kernelClean());
}

TEST(SaveCallbacks, ColoursThatFitGetAnExactPalette) {
    TempDir dir;
    // Three colours saved at 1 bit do not fit; at 4 bits they do, sorted by value.
    const orv::Image image = colourImage(6, 2, [](int32_t x, int32_t) { return x < 2 ? 0xFF0000u : x < 4 ? 0x00FF00u : 0x0000FFu; });
    ASSERT_EQ(saveFile(image, dir / "a.bmp", FMT_BMP_WIN, 4), RC_SUCCESS);
    const Bytes file = readFile(dir / "a.bmp");
    EXPECT_EQ(slice(file, 54, 12), (Bytes{255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0}));
    EXPECT_EQ(slice(file, 118, 3), (Bytes{0x22, 0x11, 0x00}));
    EXPECT_TRUE(kernelClean());
}

TEST(SaveCallbacks, TooManyColoursAreReducedDeterministically) {
    TempDir dir;
    const orv::Image image = gradient();
    const Bytes want = orv::toRgba(image);
    for (int32_t bits : {1, 4, 8}) {
        SCOPED_TRACE(bits);
        ASSERT_EQ(saveFile(image, dir / "a.bmp", FMT_BMP_WIN, bits), RC_SUCCESS);
        ASSERT_EQ(saveFile(image, dir / "b.bmp", FMT_BMP_WIN, bits), RC_SUCCESS);
        EXPECT_EQ(readFile(dir / "a.bmp"), readFile(dir / "b.bmp"));
        const orv::LoadResult back = orv::load((dir / "a.bmp").string());
        ASSERT_EQ(back.result, RC_SUCCESS);
        const Bytes got = orv::toRgba(back.image);
        ASSERT_EQ(got.size(), want.size());
        double error = 0;
        for (size_t i = 0; i < want.size(); ++i)
            if (i % 4 != 3) error += std::abs(int(got[i]) - int(want[i]));
        error /= static_cast<double>(want.size() / 4 * 3);
        // The mean error per channel: a 256-colour palette keeps a gradient close.
        EXPECT_LT(error, bits == 8 ? 4.0 : bits == 4 ? 16.0 : 70.0);
    }
    EXPECT_TRUE(kernelClean());
}

TEST(SaveCallbacks, DirectDepths) {
    TempDir dir;
    // One pixel with alpha 0x80: 16 bits 5-5-5, 24 bits BGR, 32 bits BGRX with a zero fourth byte.
    const std::vector<uint8_t> rgba = {0xF8, 0x84, 0x2A, 0x80};
    const orv::Image image = orv::fromRgba(rgba, 1, 1);
    const std::pair<int32_t, Bytes> cases[] = {
        {16, {0x05, 0x7E, 0, 0}},  // red 31, green 16, blue 5: 0 11111 10000 00101
        {24, {0x2A, 0x84, 0xF8, 0}},
        {32, {0x2A, 0x84, 0xF8, 0}},
    };
    for (const auto& [bits, stored] : cases) {
        ASSERT_EQ(saveFile(image, dir / "a.bmp", FMT_BMP_WIN, bits), RC_SUCCESS);
        EXPECT_EQ(slice(readFile(dir / "a.bmp"), 54, 4), stored) << bits;
    }

    // Rows of a 32-bit icon keep the alpha.
    BitmapDescriptor* source = orv::bitmapFromImage(image);
    BitmapDescriptor* output = nullptr;
    void* row = nullptr;
    SavePaletteBlock* palette = nullptr;
    uint32_t flags = 0;
    ASSERT_EQ(orvkrnu::saveStart(source, &output, 32, &flags, &row, 1, FMT_ICON_LARGE, 0, &palette), RC_SUCCESS);
    ASSERT_GE(output->bytesPerRow, 4);
    EXPECT_EQ(orvkrnu::saveGetRow(source, output, row, 0, 1, flags, FMT_ICON_LARGE, 0, palette), RC_SUCCESS);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(row), static_cast<uint8_t*>(row) + 4), (Bytes{0x2A, 0x84, 0xF8, 0x80}));
    // A row outside the bitmap is refused.
    EXPECT_EQ(orvkrnu::saveGetRow(source, output, row, 1, 1, flags, FMT_ICON_LARGE, 0, palette), RC_PARAMETER);
    orvkrnu::saveFinish(source, &output, &flags, &row, &palette);
    EXPECT_EQ(output, nullptr);
    orv::freeBitmap(source);
    EXPECT_TRUE(kernelClean());
}
