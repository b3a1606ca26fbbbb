// fltSave: validation, the request fields it changes, row order, headers,
// run-length streams and their size patches, the icon mask and every failure path.

#include <filesystem>
#include <string>

#include "kernel/Codes.h"
#include "api/Api.h"
#include "orvkrnu/Control.h"
#include "tests/SaveSupport.h"

namespace {

uint32_t u32(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24); }
uint32_t u16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }
Bytes slice(const Bytes& b, size_t at, size_t n = SIZE_MAX) {
    if (at > b.size()) return {};
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), n == SIZE_MAX || at + n > b.size() ? b.end() : b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// A picture of 8-bit indices: stored row y holds y * 16 + x.
orv::Image indexed(int32_t width, int32_t height, int32_t bits = 8) {
    std::vector<Bytes> rows;
    const int32_t stride = orv::strideOf(width, bits);
    for (int32_t y = 0; y < height; ++y) {
        Bytes row(static_cast<size_t>(stride), 0);
        for (int32_t i = 0; i < stride && bits == 8 && i < width; ++i) row[i] = static_cast<uint8_t>(y * 16 + i);
        rows.push_back(row);
    }
    return paletteImage(width, bits, rows);
}

}  // namespace

TEST(SaveValidation, RefusalsTouchNothing) {
    struct Case {
        int32_t format, bits, width, height, expected;
    };
    const Case cases[] = {
        {FMT_BMP_WIN_RLE, 16, 4, 2, RC_BITS_PER_PIXEL}, {FMT_BMP_WIN_RLE, 32, 4, 2, RC_BITS_PER_PIXEL},
        {FMT_BMP_OS2V1, 16, 4, 2, RC_BITS_PER_PIXEL},   {FMT_BMP_OS2V2, 32, 4, 2, RC_BITS_PER_PIXEL},
        {FMT_ICON, 16, 4, 2, RC_BITS_PER_PIXEL},        {FMT_CURSOR, 16, 4, 2, RC_BITS_PER_PIXEL},
        {FMT_ICON_LARGE, 16, 4, 2, RC_BITS_PER_PIXEL},  {FMT_BMP_WIN, 2, 4, 2, RC_BITS_PER_PIXEL},
        {FMT_BMP_WIN, 0, 4, 2, RC_BITS_PER_PIXEL},      {1234, 16, 4, 2, RC_BITS_PER_PIXEL},
        {FMT_RAW_DIB, 8, 4, 2, RC_UNSUPPORTED},         {FMT_RAW_RLE4, 4, 4, 2, RC_UNSUPPORTED},
        {FMT_RAW_RLE8, 3, 4, 2, RC_UNSUPPORTED},        {FMT_RAW_BITFIELDS, 16, 4, 2, RC_UNSUPPORTED},
        {FMT_ICON, 8, 256, 1, RC_RANGE},                {FMT_CURSOR, 8, 1, 256, RC_RANGE},
        {FMT_ICON_LARGE, 8, 257, 1, RC_RANGE},          {FMT_ICON_LARGE, 32, 1, 257, RC_RANGE},
        // The OS/2 1.x header holds 16-bit sizes: a wider picture would be written with a wrong width.
        {FMT_BMP_OS2V1, 8, 65536, 1, RC_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", " << c.bits << " bits, " << c.width << "x" << c.height);
        TempDir dir;
        orvkrnu::reset();
        {
            SaveCall call(indexed(c.width, c.height), dir / "out", c.format, c.bits);
            EXPECT_EQ(call.run(), c.expected);
            EXPECT_EQ(SaveCall::watch.starts, 0);
            EXPECT_EQ(call.request().format, c.format);
        }
        EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::FileOpen), 0u);
        EXPECT_FALSE(std::filesystem::exists(dir / "out"));
        EXPECT_TRUE(kernelClean());
    }
}

TEST(SaveValidation, AcceptedDepthsAndLimits) {
    struct Case {
        int32_t format, bits, width, height, expected;
    };
    std::vector<Case> cases = {
        {FMT_ICON, 8, 255, 255, RC_SUCCESS},
        {FMT_CURSOR, 24, 255, 1, RC_SUCCESS},
        {FMT_BMP_OS2V1, 8, 65535, 1, RC_SUCCESS},
        {FMT_BMP_WIN, 8, 3000, 1, RC_SUCCESS},
        // Large icons pass validation and go to the PNG icon writer.
        {FMT_ICON_LARGE, 8, 256, 256, RC_SUCCESS},
        {FMT_ICON_LARGE, 32, 16, 16, RC_SUCCESS},
    };
    for (int32_t bits : {1, 4, 8, 16, 24, 32}) cases.push_back({FMT_BMP_WIN, bits, 5, 3, RC_SUCCESS});
    for (int32_t format : {int32_t{FMT_BMP_OS2V1}, int32_t{FMT_BMP_OS2V2}, int32_t{FMT_BMP_WIN_RLE}, int32_t{FMT_ICON},
                           int32_t{FMT_CURSOR}, int32_t{1234}})
        for (int32_t bits : {1, 4, 8, 24}) cases.push_back({format, bits, 5, 3, RC_SUCCESS});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", " << c.bits << " bits, " << c.width << "x" << c.height);
        TempDir dir;
        {
            SaveCall call(indexed(c.width, c.height), dir / "out", c.format, c.bits);
            EXPECT_EQ(call.run(), c.expected);
            EXPECT_EQ(SaveCall::watch.finishes, SaveCall::watch.starts);
        }
        EXPECT_EQ(std::filesystem::exists(dir / "out"), c.expected == RC_SUCCESS);
        EXPECT_TRUE(kernelClean());
    }
}

TEST(SaveDriver, RunLengthFallbackAndTheFlagsWord) {
    struct Case {
        int32_t format, bits;
        uint32_t flagsIn;
        int32_t formatAfter;
        uint32_t flagsAfter;
        uint32_t compression;
    };
    const Case cases[] = {
        {FMT_BMP_WIN_RLE, 1, 0, FMT_BMP_WIN, 0, 0},
        {FMT_BMP_WIN_RLE, 24, 0, FMT_BMP_WIN, SAVE_FLAG_DEEP, 0},
        {FMT_BMP_WIN_RLE, 8, 0x2, FMT_BMP_WIN_RLE, 0x2, 1},
        {FMT_BMP_WIN_RLE, 4, 0, FMT_BMP_WIN_RLE, 0, 2},
        {FMT_BMP_WIN, 16, 0x2, FMT_BMP_WIN, 0x2 | SAVE_FLAG_DEEP, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", " << c.bits << " bits");
        TempDir dir;
        SaveCall call(indexed(5, 3), dir / "out", c.format, c.bits);
        call.request().flags = c.flagsIn;
        ASSERT_EQ(call.run(), RC_SUCCESS);
        EXPECT_EQ(call.request().format, c.formatAfter);
        EXPECT_EQ(call.request().flags, c.flagsAfter);
        EXPECT_EQ(u32(readFile(dir / "out"), 30), c.compression);
    }

    // saveStart may change the word: the request keeps the change, even when
    // saveStart fails, and every row request carries it.
    TempDir dir;
    {
        SaveCall call(indexed(5, 3), dir / "out", FMT_BMP_WIN, 8);
        SaveCall::watch.startSetsFlags = 0x40;
        ASSERT_EQ(call.run(), RC_SUCCESS);
        EXPECT_EQ(call.request().flags, 0x40u);
        EXPECT_EQ(SaveCall::watch.rowFlags, (std::vector<uint32_t>{0x40, 0x40, 0x40}));
    }
    {
        SaveCall call(indexed(5, 3), dir / "failed", FMT_BMP_WIN, 8);
        orvkrnu::reset();
        orvkrnu::injectFault({orvkrnu::Service::SaveStart, 1, -3});
        SaveCall::watch.startSetsFlags = 0x40;
        EXPECT_EQ(call.run(), -3);
        EXPECT_EQ(call.request().flags, 0x40u);
        orvkrnu::clearFaults();
    }
    EXPECT_TRUE(kernelClean());
}

TEST(SaveDriver, BottomRowGoesFirstWhateverTheViewPerspective) {
    // The same 3-row picture stored bottom row first and top row first, with a
    // transparent pixel in the top row only.
    const std::vector<Bytes> topFirst = {{1, 2, 3, 4, 0, 0, 0, 0}, {5, 6, 7, 8, 0, 0, 0, 0}, {9, 9, 9, 9, 9, 0, 0, 0}};
    const std::vector<Bytes> bottomFirst = {topFirst[2], topFirst[1], topFirst[0]};
    orv::Image down = paletteImage(5, 8, topFirst, 1);
    orv::Image up = paletteImage(5, 8, bottomFirst, 4);
    down.maskStride = up.maskStride = 4;
    down.mask = {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    up.mask = {0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0};

    TempDir dir;
    for (int32_t format : {FMT_BMP_WIN, FMT_BMP_WIN_RLE, FMT_ICON}) {
        SCOPED_TRACE(format);
        {
            SaveCall call(up, dir / "up", format, 8);
            ASSERT_EQ(call.run(), RC_SUCCESS);
            EXPECT_EQ(SaveCall::watch.rows, (std::vector<int32_t>{0, 1, 2}));
        }
        {
            SaveCall call(down, dir / "down", format, 8);
            ASSERT_EQ(call.run(), RC_SUCCESS);
            EXPECT_EQ(SaveCall::watch.rows, (std::vector<int32_t>{2, 1, 0}));
        }
        const Bytes file = readFile(dir / "up");
        EXPECT_EQ(file, readFile(dir / "down"));
        if (format == FMT_ICON) {
            // The AND mask closes the file, bottom row first: only the last row marks pixel 1,
            // and the padding past pixel 4 is 0.
            EXPECT_EQ(slice(file, file.size() - 12), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0}));
        } else if (format == FMT_BMP_WIN) {
            EXPECT_EQ(slice(file, 1078, 8), topFirst[2]);
        }
    }
    EXPECT_TRUE(kernelClean());
}

TEST(SaveHeaders, WindowsAndOs2Headers) {
    TempDir dir;
    // 3 x 2 pixels, 24 bits, 96 dpi: 12 bytes per row.
    orv::Image rgb = colourImage(3, 2, [](int32_t x, int32_t y) { return uint32_t(0x102030 * (x + 1) + y); });
    rgb.dpiX = 96;
    rgb.dpiY = 72;
    ASSERT_EQ(saveFile(rgb, dir / "a.bmp", FMT_BMP_WIN, 24), RC_SUCCESS);
    Bytes expected = {'B', 'M'};
    put32(expected, 2, 78);
    put32(expected, 10, 54);
    put32(expected, 14, 40);
    put32(expected, 18, 3);
    put32(expected, 22, 2);
    put16(expected, 26, 1);
    put16(expected, 28, 24);
    put32(expected, 30, 0);
    put32(expected, 34, 24);
    put32(expected, 38, 3780);
    put32(expected, 42, 2835);
    put32(expected, 46, 0);
    put32(expected, 50, 0);
    Bytes file = readFile(dir / "a.bmp");
    ASSERT_EQ(file.size(), 78u);
    EXPECT_EQ(slice(file, 0, 54), expected);

    // 16 and 32 bits: compression 0, no masks, no palette.
    for (int32_t bits : {16, 32}) {
        ASSERT_EQ(saveFile(rgb, dir / "deep.bmp", FMT_BMP_WIN, bits), RC_SUCCESS);
        file = readFile(dir / "deep.bmp");
        const uint32_t stride = bits == 16 ? 8 : 12;
        EXPECT_EQ(file.size(), 54 + 2 * stride) << bits;
        EXPECT_EQ(u32(file, 10), 54u);
        EXPECT_EQ(u32(file, 30), 0u);
        EXPECT_EQ(u16(file, 28), static_cast<uint32_t>(bits));
    }

    // OS/2 1.x, 8 bits: 12-byte header, 256 three-byte entries, pixels at 26 + 768.
    const orv::Image pal = indexed(5, 3);
    ASSERT_EQ(saveFile(pal, dir / "v1.bmp", FMT_BMP_OS2V1, 8), RC_SUCCESS);
    file = readFile(dir / "v1.bmp");
    EXPECT_EQ(u32(file, 10), 794u);
    EXPECT_EQ(u32(file, 2), 794u + 3 * 8);
    EXPECT_EQ(file.size(), 794u + 3 * 8);
    EXPECT_EQ(slice(file, 14, 12), (Bytes{12, 0, 0, 0, 5, 0, 3, 0, 1, 0, 8, 0}));
    for (int i : {0, 1, 200, 255}) {
        const PaletteEntry& e = pal.palette[i];
        EXPECT_EQ(slice(file, 26 + 3 * i, 3), (Bytes{e.blue, e.green, e.red})) << i;
    }

    // OS/2 2.x: a 64-byte header whose fields from offset 32 on are 0.
    orv::Image pal4 = paletteImage(5, 4, {{0x12, 0x34, 0x50, 0}});
    pal4.dpiX = pal4.dpiY = 300;
    ASSERT_EQ(saveFile(pal4, dir / "v2.bmp", FMT_BMP_OS2V2, 4), RC_SUCCESS);
    file = readFile(dir / "v2.bmp");
    EXPECT_EQ(u32(file, 10), 78u + 64);
    EXPECT_EQ(file.size(), 78u + 64 + 4);
    EXPECT_EQ(u32(file, 14), 64u);
    EXPECT_EQ(u32(file, 34), 4u);
    EXPECT_EQ(u32(file, 38), 11811u);
    EXPECT_EQ(slice(file, 14 + 32, 32), Bytes(32, 0));
    EXPECT_EQ(slice(file, 78, 4), (Bytes{pal4.palette[0].blue, pal4.palette[0].green, pal4.palette[0].red, 0}));

    // Run-length files: pixels at 118 (4 bits, compression 2) and 1078 (8 bits, compression 1).
    ASSERT_EQ(saveFile(pal4, dir / "r4.bmp", FMT_BMP_WIN_RLE, 4), RC_SUCCESS);
    file = readFile(dir / "r4.bmp");
    EXPECT_EQ(u32(file, 10), 118u);
    EXPECT_EQ(u32(file, 30), 2u);
    ASSERT_EQ(saveFile(pal, dir / "r8.bmp", FMT_BMP_WIN_RLE, 8), RC_SUCCESS);
    file = readFile(dir / "r8.bmp");
    EXPECT_EQ(u32(file, 10), 1078u);
    EXPECT_EQ(u32(file, 30), 1u);
    EXPECT_TRUE(kernelClean());
}

TEST(SaveHeaders, IconsAndCursors) {
    TempDir dir;
    std::vector<Bytes> rows(32, Bytes{0xF0, 0x0F, 0xAA, 0x55});
    const orv::Image mono = paletteImage(32, 1, rows);
    ASSERT_EQ(saveFile(mono, dir / "a.ico", FMT_ICON, 1), RC_SUCCESS);
    Bytes file = readFile(dir / "a.ico");
    Bytes expected = {0, 0, 1, 0, 1, 0, 32, 32, 2, 0, 0, 0, 0, 0};
    put32(expected, 14, 304);
    put32(expected, 18, 22);
    put32(expected, 22, 40);
    put32(expected, 26, 32);
    put32(expected, 30, 64);  // the image and its mask
    put16(expected, 34, 1);
    put16(expected, 36, 1);
    put32(expected, 38, 0);
    put32(expected, 42, 256);
    put32(expected, 46, 0);
    put32(expected, 50, 0);
    put32(expected, 54, 0);
    put32(expected, 58, 0);
    EXPECT_EQ(slice(file, 0, 62), expected);
    ASSERT_EQ(file.size(), 22u + 304);
    EXPECT_EQ(slice(file, 62, 8), (Bytes{mono.palette[0].blue, mono.palette[0].green, mono.palette[0].red, 0,
                                         mono.palette[1].blue, mono.palette[1].green, mono.palette[1].red, 0}));
    EXPECT_EQ(slice(file, 70, 4), rows[0]);
    // With the kernel's mask hook and no transparency in the source, every mask bit is 0 (opaque).
    EXPECT_EQ(slice(file, 70 + 128), Bytes(128, 0));

    // A cursor differs in the directory type only; its hot spot reads (0, 0).
    ASSERT_EQ(saveFile(mono, dir / "a.cur", FMT_CURSOR, 1), RC_SUCCESS);
    Bytes cursor = readFile(dir / "a.cur");
    ASSERT_EQ(cursor.size(), file.size());
    EXPECT_EQ(u16(cursor, 2), 2u);
    cursor[2] = 1;
    EXPECT_EQ(cursor, file);

    // The colour-count byte: 16 for 4 bits, 0 for 8 and 24 bits.
    for (auto [bits, count] : {std::pair{4, 16}, {8, 0}, {24, 0}}) {
        ASSERT_EQ(saveFile(indexed(5, 3), dir / "b.ico", FMT_ICON, bits), RC_SUCCESS);
        file = readFile(dir / "b.ico");
        EXPECT_EQ(file[8], count) << bits;
        const uint32_t stride = orv::strideOf(5, bits);
        const uint32_t palette = bits <= 8 ? 4u << bits : 0;
        EXPECT_EQ(u32(file, 14), 40 + palette + (4 + stride) * 3) << bits;
        EXPECT_EQ(file.size(), 22 + 40 + palette + (4 + stride) * 3) << bits;
    }
    EXPECT_TRUE(kernelClean());
}

namespace {

// The pixel data of a one-row run-length file, end-of-bitmap code included.
Bytes encodedRow(const Bytes& row, int32_t width, int32_t bits) {
    TempDir dir;
    const orv::Image image = paletteImage(width, bits, {row});
    EXPECT_EQ(saveFile(image, dir / "r.bmp", FMT_BMP_WIN_RLE, bits), RC_SUCCESS);
    return slice(readFile(dir / "r.bmp"), bits == 8 ? 1078 : 118);
}

Bytes sequence(int from, int count) {
    Bytes b;
    for (int i = 0; i < count; ++i) b.push_back(static_cast<uint8_t>(from + i));
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

}  // namespace

TEST(SaveRle, Rle8RowStreams) {
    struct Case {
        Bytes row, written;
    };
    const Case cases[] = {
        {{5, 5, 5, 5, 5, 1, 2, 3}, {5, 5, 0, 3, 1, 2, 3, 0, 0, 0}},
        {{3, 3, 3, 1, 1, 1, 1}, {0, 3, 3, 3, 3, 0, 4, 1, 0, 0}},
        {{1, 2, 3, 4, 5, 6, 6, 6, 6}, {0, 5, 1, 2, 3, 4, 5, 0, 4, 6, 0, 0}},
        {{1, 2}, {1, 1, 1, 2, 0, 0}},
        {{7}, {1, 7, 0, 0}},
        {Bytes(300, 9), {0xFF, 9, 0x2D, 9, 0, 0}},
        {sequence(0, 256), concat({{0, 0xFE}, sequence(0, 254), {1, 0xFE, 1, 0xFF, 0, 0}})},
        {{}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.row));
        EXPECT_EQ(encodedRow(c.row, static_cast<int32_t>(c.row.size()), 8), concat({c.written, {0, 1}}));
    }
    EXPECT_TRUE(kernelClean());
}

TEST(SaveRle, Rle4RowStreams) {
    struct Case {
        Bytes row;
        int32_t width;
        Bytes written;
    };
    const Case cases[] = {
        {{0x12, 0x12, 0x12, 0x34}, 8, {6, 0x12, 2, 0x34, 0, 0}},
        {{0x12, 0x34}, 4, {0, 4, 0x12, 0x34, 0, 0}},
        {{0x12, 0x34, 0x56}, 6, {0, 6, 0x12, 0x34, 0x56, 0, 0, 0}},
        {{0x12, 0x34, 0x34}, 6, {2, 0x12, 4, 0x34, 0, 0}},
        {{0x56}, 2, {2, 0x56, 0, 0}},
        {Bytes(200, 0x11), 400, {0xFE, 0x11, 0x92, 0x11, 0, 0}},
        {{}, 0, {0, 0}},
        // An odd width encodes exactly width pixels: the last byte's padding nibble is
        // not a pixel, and that half byte goes out as an encoded run of one.
        {{0x12, 0x34, 0x50}, 5, {0, 4, 0x12, 0x34, 1, 0x50, 0, 0}},
        {{0x12, 0x34, 0x56, 0x70}, 7, {0, 6, 0x12, 0x34, 0x56, 0, 1, 0x70, 0, 0}},
        {{0x11, 0x10}, 3, {2, 0x11, 1, 0x10, 0, 0}},
        {{0x40, 0x40, 0x40}, 5, {5, 0x40, 0, 0}},
        {{0x70}, 1, {1, 0x70, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.row));
        EXPECT_EQ(encodedRow(c.row, c.width, 4), concat({c.written, {0, 1}}));
    }
    EXPECT_TRUE(kernelClean());
}

TEST(SaveRle, SizeFieldsArePatchedAfterTheRows) {
    TempDir dir;
    for (int32_t bits : {4, 8}) {
        SCOPED_TRACE(bits);
        std::vector<Bytes> rows;
        for (int y = 0; y < 9; ++y) rows.push_back(concat({Bytes(y, 0x33), sequence(y, 40 - y)}));
        const orv::Image image = paletteImage(bits == 8 ? 40 : 80, bits, rows);
        ASSERT_EQ(saveFile(image, dir / "r.bmp", FMT_BMP_WIN_RLE, bits), RC_SUCCESS);
        const Bytes file = readFile(dir / "r.bmp");
        const uint32_t offset = bits == 8 ? 1078 : 118;
        EXPECT_EQ(u32(file, 2), file.size());
        EXPECT_EQ(u32(file, 34), file.size() - offset);
        EXPECT_EQ(slice(file, file.size() - 4), (Bytes{0, 0, 0, 1}));
    }

    // No rows: the headers, the end-of-bitmap code and the patched sizes.
    ASSERT_EQ(saveFile(indexed(5, 0), dir / "empty.bmp", FMT_BMP_WIN_RLE, 8), RC_SUCCESS);
    Bytes file = readFile(dir / "empty.bmp");
    ASSERT_EQ(file.size(), 1080u);
    EXPECT_EQ(u32(file, 2), 1080u);
    EXPECT_EQ(u32(file, 34), 2u);
    ASSERT_EQ(saveFile(indexed(5, 0), dir / "empty.bmp", FMT_BMP_WIN, 8), RC_SUCCESS);
    EXPECT_EQ(readFile(dir / "empty.bmp").size(), 1078u);
    EXPECT_TRUE(kernelClean());
}

TEST(SaveDriver, StartResultAboveOneFailsOnlyAnImageWithoutRows) {
    TempDir dir;
    for (int32_t height : {0, 2}) {
        SaveCall call(indexed(5, height), dir / "out", FMT_BMP_WIN, 8);
        SaveCall::watch.startResult = 2;
        EXPECT_EQ(call.run(), height == 0 ? 2 : RC_SUCCESS) << height;
        EXPECT_EQ(SaveCall::watch.finishes, 1);
    }
    EXPECT_TRUE(kernelClean());
}

TEST(SaveMask, TransparencyReachesTheAndMask) {
    TempDir dir;
    // 10 x 2, alpha below 128 in the first three pixels of the top row and pixel 9 of the bottom row.
    std::vector<uint8_t> rgba;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 10; ++x) {
            const bool clear = (y == 0 && x < 3) || (y == 1 && x == 9);
            rgba.insert(rgba.end(), {uint8_t(x * 20), 50, 90, uint8_t(clear ? (x == 2 ? 127 : 0) : (x == 4 ? 128 : 255))});
        }
    const orv::Image image = orv::fromRgba(rgba, 10, 2);
    ASSERT_EQ(saveFile(image, dir / "a.ico", FMT_ICON, 24), RC_SUCCESS);
    Bytes file = readFile(dir / "a.ico");
    // Bottom row first: pixel 9; then the top row: pixels 0 to 2. The padding bits past pixel 9 are 0.
    EXPECT_EQ(slice(file, file.size() - 8), (Bytes{0x00, 0x40, 0x00, 0x00, 0xE0, 0x00, 0x00, 0x00}));

    // Without the kernel's hook the mask is plain: every pixel opaque, so every byte is 0.
    orvkrnu::setHooks(orvkrnu::defaultLoadMaskHook(), nullptr);
    ASSERT_EQ(saveFile(image, dir / "b.ico", FMT_ICON, 24), RC_SUCCESS);
    file = readFile(dir / "b.ico");
    EXPECT_EQ(slice(file, file.size() - 8), Bytes(8, 0));
    orvkrnu::restoreDefaultHooks();

    // A fully opaque picture of every width within one mask byte and across bytes gets an
    // all-zero AND mask, as a single image and as a page added to a file; pages of
    // transparent pixels keep exactly the bits of their pixels.
    for (const int32_t width : {1, 7, 8, 9, 31, 32, 33}) {
        SCOPED_TRACE(width);
        const size_t maskBytes = static_cast<size_t>((width + 31) / 32 * 4) * 2;
        std::vector<uint8_t> opaque(static_cast<size_t>(width) * 2 * 4, 255), clear(opaque.size(), 0);
        ASSERT_EQ(saveFile(orv::fromRgba(opaque, width, 2), dir / "c.ico", FMT_ICON, 8), RC_SUCCESS);
        EXPECT_EQ(slice(readFile(dir / "c.ico"), readFile(dir / "c.ico").size() - maskBytes), Bytes(maskBytes, 0));
        orv::SaveOptions append;
        append.page = 2;
        ASSERT_EQ(orv::save(orv::fromRgba(clear, width, 2), (dir / "c.ico").string(), FMT_ICON, 8, append), RC_SUCCESS);
        const Bytes pages = readFile(dir / "c.ico");
        Bytes row((width + 31) / 32 * 4, 0);
        for (int32_t x = 0; x < width; ++x) row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
        EXPECT_EQ(slice(pages, pages.size() - maskBytes), concat({row, row}));
    }
    EXPECT_TRUE(kernelClean());
}

TEST(SaveFailures, EveryPathReturnsItsCodeAndCleansUp) {
    using orvkrnu::Service;
    struct Case {
        const char* what;
        int32_t format;
        Service service;
        uint32_t nth;
        int32_t value;
        int32_t expected;
        bool reachesStart;
        bool fileMade;
    };
    // Writes of a 4 x 3 8-bit save: file header, info header, palette, then the rows, which
    // go out gathered in one write; a run-length row of 4 literal bytes takes three writes,
    // an icon adds three mask rows.
    const Case cases[] = {
        {"saveStart fails", FMT_BMP_WIN, Service::SaveStart, 1, -1, -1, true, false},
        {"saveStart gives 0", FMT_ICON, Service::SaveStart, 1, 0, 0, true, false},
        {"no mask record", FMT_BMP_WIN, Service::Alloc, 1, 0, RC_NO_MEMORY, true, false},
        {"mask hook fails", FMT_ICON, Service::SaveMaskHook, 1, 0, RC_NO_MEMORY, true, false},
        {"file not created", FMT_CURSOR, Service::FileOpen, 1, 0, RC_OPEN, true, false},
        {"file header short", FMT_BMP_WIN, Service::FileWrite, 1, 3, RC_WRITE, true, true},
        {"directory short", FMT_ICON, Service::FileWrite, 1, 0, RC_WRITE, true, true},
        {"info header short", FMT_BMP_OS2V2, Service::FileWrite, 2, 10, RC_WRITE, true, true},
        {"palette short", FMT_BMP_WIN, Service::FileWrite, 3, 1000, RC_WRITE, true, true},
        {"core palette entry short", FMT_BMP_OS2V1, Service::FileWrite, 100, 2, RC_WRITE, true, true},
        {"saveGetRow fails", FMT_BMP_WIN, Service::SaveGetRow, 2, -7, -7, true, true},
        {"rows short", FMT_BMP_WIN, Service::FileWrite, 4, 0, RC_WRITE, true, true},
        {"run-length code short", FMT_BMP_WIN_RLE, Service::FileWrite, 7, 1, RC_WRITE, true, true},
        {"end-of-bitmap short", FMT_BMP_WIN_RLE, Service::FileWrite, 13, 0, RC_WRITE, true, true},
        {"mask row short", FMT_ICON, Service::FileWrite, 6, 2, RC_WRITE, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        orv::Image image = paletteImage(4, 8, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
        image.alpha = false;
        {
            SaveCall call(image, dir / "out", c.format, 8);
            orvkrnu::reset();
            orvkrnu::injectFault({c.service, c.nth, c.value});
            EXPECT_EQ(call.run(), c.expected);
            // Nothing is written after the write that failed.
            if (c.service == Service::FileWrite) {
                EXPECT_EQ(orvkrnu::calls(Service::FileWrite), c.nth);
            }
            orvkrnu::clearFaults();
            const Watch& w = SaveCall::watch;
            EXPECT_EQ(w.starts, 1);
            EXPECT_EQ(w.finishes, 1);
            // By the time saveFinish runs, the file is closed and the mask is gone.
            EXPECT_EQ(w.openFilesAtFinish, 0u);
            EXPECT_EQ(w.liveBitmapsAtFinish, 1u);
            EXPECT_EQ(w.liveBlocksAtFinish, 0u);
        }
        EXPECT_EQ(std::filesystem::exists(dir / "out"), c.fileMade);
        EXPECT_TRUE(kernelClean());
    }
}

// A save that is refused before it has anything to write leaves a file of that name as
// it was: the PNG icon writer encodes and locks its stream before it creates the file,
// as the bitmap savers call saveStart first.
TEST(SaveFailures, ARefusalBeforeTheFirstByteKeepsTheOldFile) {
    using orvkrnu::Service;
    struct Case {
        const char* what;
        int32_t format, bits;
        Service service;
        int32_t value, expected;
    };
    const Case cases[] = {
        {"PNG encoder fails", FMT_ICON_LARGE, 32, Service::SaveToMemory, RC_FAILURE, RC_FAILURE},
        {"PNG encoder refuses the request", FMT_ICON_LARGE, 8, Service::SaveToMemory, RC_PARAMETER, RC_PARAMETER},
        {"PNG stream cannot be locked", FMT_ICON_LARGE, 24, Service::GlobalLock, 0, RC_NO_MEMORY},
        {"saveStart refuses an icon", FMT_ICON, 8, Service::SaveStart, RC_FAILURE, RC_FAILURE},
        {"no mask for a cursor", FMT_CURSOR, 4, Service::SaveMaskHook, 0, RC_NO_MEMORY},
        {"saveStart refuses a bitmap", FMT_BMP_WIN, 24, Service::SaveStart, -3, -3},
    };
    const Bytes before = iconFile(1, {{8, 8, 2, 1, 1, iconImage(8, 8, 1)}});
    for (const Case& c : cases) {
#if defined(_WIN32)
        // GlobalLock is the system's own there: no fault can be put into it.
        if (c.service == Service::GlobalLock) continue;
#endif
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir / "old", before);
        {
            SaveCall call(indexed(5, 3), dir / "old", c.format, c.bits);
            orvkrnu::reset();
            orvkrnu::injectFault({c.service, 1, c.value});
            EXPECT_EQ(call.run(), c.expected);
            orvkrnu::clearFaults();
        }
        EXPECT_EQ(readFile(dir / "old"), before);
        EXPECT_TRUE(kernelClean());
    }
}

TEST(SaveFailures, SizePatchesAreBestEffort) {
    using orvkrnu::Service;
    const orv::Image image = paletteImage(4, 8, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    // Rows of 4 literal bytes take 8 bytes each: 24 bytes and the end-of-bitmap code.
    struct Case {
        uint32_t nth;
        uint32_t sizeAt2, sizeAt34;
        int32_t expected;
    };
    const Case cases[] = {
        // The length is unknown, as the kernel answers when the rows it holds could not be
        // written: the save fails, and both fields keep the uncompressed sizes.
        {1, 1078 + 12, 12, RC_WRITE},
        {2, 1078 + 12, 26, RC_SUCCESS},  // the seek to offset 2 fails
        {3, 1078 + 26, 12, RC_SUCCESS},  // the seek to offset 34 fails
        {4, 1078 + 26, 26, RC_WRITE},    // the check before the close that every write reached the file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nth);
        TempDir dir;
        {
            SaveCall call(image, dir / "out", FMT_BMP_WIN_RLE, 8);
            orvkrnu::reset();
            orvkrnu::injectFault({Service::FileSeek, c.nth, -1});
            EXPECT_EQ(call.run(), c.expected);
            orvkrnu::clearFaults();
        }
        const Bytes file = readFile(dir / "out");
        EXPECT_EQ(file.size(), 1078u + 26);
        EXPECT_EQ(u32(file, 2), c.sizeAt2);
        EXPECT_EQ(u32(file, 34), c.sizeAt34);
        EXPECT_TRUE(kernelClean());
    }
}

TEST(SaveDriver, IconPageEditsAndLargeIconsAreHandedOn) {
    TempDir dir;
    struct Case {
        int32_t format;
        uint32_t fileFlags;
        int32_t page;
        int32_t expected;
    };
    // Without a file to edit, a page edit writes a fresh single-page file: saveStart runs
    // once for a bitmap page; a large icon is encoded by the PNG writer instead.
    const Case cases[] = {
        {FMT_ICON, SAVE_INSERT_PAGE, 1, 1},
        {FMT_CURSOR, SAVE_REPLACE_PAGE, 1, 1},
        {FMT_ICON, 0, 2, 1},
        {FMT_ICON_LARGE, 0, 1, 0},
        {FMT_ICON_LARGE, SAVE_INSERT_PAGE, 3, 0},
        {FMT_ICON, 0, 0, 1},
        {FMT_BMP_WIN, SAVE_INSERT_PAGE, 3, 1},  // pages mean nothing outside icons
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " flags " << c.fileFlags << " page " << c.page);
        std::filesystem::remove(dir / "out");
        SaveCall call(indexed(5, 3), dir / "out", c.format, 8);
        call.options().flags = c.fileFlags;
        call.options().page = c.page;
        EXPECT_EQ(call.run(), RC_SUCCESS);
        EXPECT_EQ(SaveCall::watch.starts, c.expected);
        EXPECT_EQ(orv::info((dir / "out").string()).pages.value_or(0), c.format == FMT_BMP_WIN ? 0 : 1);
    }
    EXPECT_TRUE(kernelClean());
}

// A request without file options is saved as one with a zeroed record, as fltInfo and
// fltLoad take a missing record for page 1: an icon or cursor save writes a new file
// of one page, byte for byte the file the zeroed record gives.
TEST(SaveDriver, WithoutFileOptionsAnIconSaveWritesANewFile) {
    for (const int32_t format : {int32_t{FMT_ICON}, int32_t{FMT_CURSOR}, int32_t{FMT_ICON_LARGE}, int32_t{FMT_BMP_WIN}}) {
        SCOPED_TRACE(format);
        TempDir dir;
        Bytes zeroed;
        {
            SaveCall call(indexed(5, 3), dir / "zeroed", format, 8);
            call.options() = FileOptions{};
            ASSERT_EQ(call.run(), RC_SUCCESS);
            zeroed = readFile(dir / "zeroed");
        }
        // Also over an existing file of two pages, as the zeroed record writes over it.
        writeFile(dir / "none", iconFile(1, {{8, 8, 2, 1, 1, iconImage(8, 8, 1)}, {4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
        {
            SaveCall call(indexed(5, 3), dir / "none", format, 8);
            call.request().options = nullptr;
            EXPECT_EQ(call.run(), RC_SUCCESS);
        }
        EXPECT_EQ(readFile(dir / "none"), zeroed);
        EXPECT_TRUE(kernelClean());
    }
}
