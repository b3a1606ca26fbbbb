// fltLoad on small files built in code: headers, palettes, masks, rows, the band,
// run-length streams, icon masks, raw data and every failure code.

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "kernel/Services.h"
#include "api/Api.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"
#include "tests/Support.h"

namespace {

// One call of the row callback as it arrived. The bytes are copied, so a test can still look at
// them once fltLoad has returned. They are what the driver handed over, where LoadCall::storedRow
// reads what the target bitmap holds.
struct DeliveredRow {
    uint32_t flags;
    int32_t number;
    Bytes bytes;  // the first bytesPerRow bytes of the buffer
};

// One fltLoad of a file written into a temporary directory, with every row recorded.
struct LoadCall {
    TempDir dir;
    // Keeps the wide path alive: request.fileName points into this string, so it has to last as
    // long as the request is used.
    std::u16string name;
    InfoRecord info{};
    FileOptions options{};
    // Holds the addresses of name, target, info and options, and through context that of the
    // LoadCall itself. A LoadCall therefore has to stay where it was built; a copy's request would
    // still point into the first object.
    LoadRequest request{};
    BitmapDescriptor target{};
    std::vector<DeliveredRow> rows;
    // The default -1 matches no row, since the numbers start at 0.
    int32_t stopAt = -1;         // loadRow answers 0 at this row number
    // Tests that care about order give the mask hook the same vector through gHookLog, so that row
    // and mask events line up in one sequence.
    std::vector<std::string>* log = nullptr;
    int32_t rc = 0;

    // Width, height and bits describe the target bitmap, not the file, so a test states them again
    // to match the file or makes them differ on purpose. The target has its rows before the load
    // starts. Further settings go into request, options, info or target between construction and
    // run().
    LoadCall(const Bytes& file, int32_t width, int32_t height, int32_t bits, int32_t format = FMT_BMP_WIN) {
        writeFile(dir / "f", file);
        name = orv::widePath((dir / "f").string());
        EXPECT_EQ(krnBitmapInit(&target, 208, width, height, bits), 1);
        EXPECT_EQ(krnBitmapAllocate(&target, 1), 1);
        target.colorOrder = 7;  // no preset: the driver decides
        info.format = format;
        options.page = 1;
        request.fileName = name.c_str();
        request.target = &target;
        request.loadRow = record;
        request.context = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
        request.readBufferSize = 7;  // small, so reads cross buffer boundaries
        request.info = &info;
        request.options = &options;
    }
    // Gives back the target's rows. Until then the bitmap counts as held, which is why tests pass
    // kernelClean the number of LoadCalls still alive: 1 for a single call, 4 at the end of the
    // band test.
    ~LoadCall() { krnBitmapFree(&target); }

    // The reset comes first so that the service counts a test reads afterwards belong to this load
    // alone. Tests that inject a fault do not use run(): they reset, inject, and then call fltLoad
    // themselves.
    int32_t run() {
        orvkrnu::reset();
        rc = fltLoad(&request);
        return rc;
    }

    // The callback is static, so it finds its LoadCall through context. It records the row first,
    // then decides whether to stop, and otherwise passes the row to the kernel's loadRow, which is
    // how the target gets filled. A refused row is thus recorded but not stored: with stopAt 3,
    // rows 0 to 3 are recorded, four in all.
    static int32_t KRN_STDCALL record(InfoRecord* info, BitmapDescriptor* target, void* row, uint32_t flags,
                                      int32_t number, int32_t count, uint32_t context) {
        auto* self = reinterpret_cast<LoadCall*>(static_cast<uintptr_t>(context));
        const auto* bytes = static_cast<const uint8_t*>(row);
        // The length is the target's row length, not the file's, so the driver's buffer must hold
        // at least that many bytes even when the file's rows are shorter.
        self->rows.push_back({flags, number, Bytes(bytes, bytes + target->bytesPerRow)});
        if (self->log) self->log->push_back("row " + std::to_string(number));
        if (number == self->stopAt) return 0;
        return orvkrnu::loadRow(info, target, row, flags, number, count, context);
    }

    // Reads a row back out of the target. The number counts rows as they are stored, in file
    // order, so row 0 of a bottom-up bitmap is the picture's bottom row. The cast is there because
    // krnBitmapGetRow takes a pointer to a non-const descriptor.
    Bytes storedRow(int32_t y) const {
        Bytes b(static_cast<size_t>(target.bytesPerRow));
        krnBitmapGetRow(const_cast<BitmapDescriptor*>(&target), b.data(), y, target.bytesPerRow);
        return b;
    }
};

// Pixel data whose byte at row y, column x is seed + 16 * y + x, so a row or column read from the
// wrong place shows up. With seed 1 and 4 bytes a row, row 1 is 17, 18, 19, 20. Values wrap at
// 256, so rows 16 apart are equal: row 20 begins with 321 - 256 = 65, as row 4 does. The stride is
// in bytes and includes any padding.
Bytes rows(int32_t count, int32_t stride, uint8_t seed = 1) {
    Bytes b;
    for (int32_t y = 0; y < count; ++y)
        for (int32_t x = 0; x < stride; ++x) b.push_back(static_cast<uint8_t>(seed + 16 * y + x));
    return b;
}

// Fills in the fields most tests vary. A negative height makes the file top-down. Colours used and
// resolution are set on the returned value by the tests that need them.
Header header(int32_t width, int32_t height, uint16_t bits, uint32_t compression = 0, uint32_t size = 40) {
    Header h;
    h.size = size;
    h.width = width;
    h.height = height;
    h.bits = bits;
    h.compression = compression;
    return h;
}

// 8-bit, 4-pixel-wide file (4-byte rows) holding a run-length stream.
Bytes rle8(const Bytes& stream, int32_t height = 4) {
    return bmpFile(infoHeader(header(4, height, 8, 1)), palette(256), stream);
}

}  // namespace

// The checks lean on the pattern palette() writes: entry i has blue i, green i + 1 and red i + 2.
// A palette read with the wrong entry size or from the wrong place gives other numbers.
TEST(Load, PaletteRulesOfEachVariant) {
    // Windows, 4 bits with 6 colours used; the pixel offset points past a gap.
    {
        Header h = header(8, 2, 4);
        h.colorsUsed = 6;
        const Bytes pixels = rows(2, 4, 0x10);
        // The offset is 14 bytes of file header, 40 of info header, 6 entries of 4 bytes and a gap
        // of 10, 88 in all. Rows read straight after the palette would start in the gap and fail
        // the row check below.
        LoadCall c(bmpFile(infoHeader(h), palette(6), pixels, 14 + 40 + 24 + 10), 8, 2, 4);
        ASSERT_EQ(c.run(), RC_SUCCESS);
        // The count is the full 16 for 4 bits though the file names 6 colours. Entries 0 to 5 come
        // from the file, and the ones after them must be 0, checked at both ends: 6 and 15.
        EXPECT_EQ(c.target.paletteCount, 16);
        EXPECT_EQ(c.target.palette[5].blue, 5);
        EXPECT_EQ(c.target.palette[5].reserved, 0);
        EXPECT_EQ(c.target.palette[6].red, 0);
        EXPECT_EQ(c.target.palette[15].green, 0);
        EXPECT_EQ(c.storedRow(0), Bytes(pixels.begin(), pixels.begin() + 4));
        EXPECT_EQ(c.target.colorOrder, 0);
    }
    // Windows, colours used above 2^bits: the full palette is read.
    {
        Header h = header(8, 1, 1);
        h.colorsUsed = 300;
        // The file holds just 2 entries and one row. Taking the 300 at its word would mean 1200
        // bytes of palette, far more than there is.
        LoadCall c(bmpFile(infoHeader(h), palette(2), rows(1, 4)), 8, 1, 1);
        ASSERT_EQ(c.run(), RC_SUCCESS);
        EXPECT_EQ(c.target.palette[1].green, 2);
        EXPECT_EQ(c.target.paletteCount, 2);
    }
    // OS/2 1.x: three bytes an entry.
    {
        // Entry 9 tells the entry size: at three bytes it starts at byte 27 and has blue 9.
        // Stepping four bytes would land on byte 36, which is entry 12.
        LoadCall c(bmpFile(coreHeader(4, 1, 4), palette(16, 3), rows(1, 4)), 4, 1, 4);
        ASSERT_EQ(c.run(), RC_SUCCESS);
        EXPECT_EQ(c.target.palette[9].blue, 9);
        EXPECT_EQ(c.target.palette[9].red, 11);
        EXPECT_EQ(c.target.palette[9].reserved, 0);
    }
    // OS/2 2.x, 64-byte header: 256 entries whatever colours used says.
    {
        Header h = header(4, 1, 8, 0, 64);
        h.colorsUsed = 2;
        LoadCall c(bmpFile(infoHeader(h), palette(256), rows(1, 4)), 4, 1, 8);
        ASSERT_EQ(c.run(), RC_SUCCESS);
        EXPECT_EQ(c.target.palette[200].blue, 200);
        EXPECT_EQ(c.target.palette[200].reserved, 0);
    }
    // Bitmap arrays: the first image, with a 40-byte and a 12-byte header.
    for (const Bytes& inner : {bmpFile(infoHeader(header(4, 2, 8)), palette(256), rows(2, 4)),
                               bmpFile(coreHeader(4, 2, 8), palette(256, 3), rows(2, 4))}) {
        LoadCall c(bitmapArray(inner), 4, 2, 8);
        ASSERT_EQ(c.run(), RC_SUCCESS);
        // Row 1 starts with 1 + 16 = 17. Both inner files carry the same pixels and palette
        // pattern, so the same checks hold for entries of four bytes and of three.
        EXPECT_EQ(c.storedRow(1), Bytes({17, 18, 19, 20}));
        EXPECT_EQ(c.target.palette[3].green, 4);
    }
}

TEST(Load, ResolutionRowOrderAndColourOrder) {
    struct Case {
        int32_t ppm, dpi;
    };
    // An inch is 0.0254 m, so 3780 pixels a metre are 96.012 dpi and 11811 are 299.9994, rounded
    // to 300. The rounding adds a half and cuts toward zero: 19 gives 0.98 and so 0, and -3780
    // gives -95.512 and so -95, not -96. A plain symmetric rounding would break the last case.
    for (const Case& r : {Case{3780, 96}, Case{2835, 72}, Case{11811, 300}, Case{19, 0}, Case{-3780, -95}}) {
        Header h = header(1, -3, 24);
        h.xppm = r.ppm;
        h.yppm = r.ppm;
        LoadCall c(bmpFile(infoHeader(h), {}, rows(3, 4)), 1, 3, 24);
        ASSERT_EQ(c.run(), RC_SUCCESS);
        EXPECT_EQ(c.target.dpiX, r.dpi) << r.ppm;
        EXPECT_EQ(c.target.viewPerspective, VIEW_TOP_DOWN);
        EXPECT_EQ(c.target.colorOrder, 1);
        EXPECT_EQ(c.rows.size(), 3u);
    }
    // A zero resolution leaves the field; a long OS/2 header sets both, zero included; a preset colour order stays.
    LoadCall windows(bmpFile(infoHeader(header(1, 2, 24)), {}, rows(2, 4)), 1, 2, 24);
    // 55 and 0 are marks set before the run. A dpiX of 55 afterwards shows the field was not
    // written, and a colour order of 0 shows the preset was kept, since the same depth starting
    // from 7 ended as 1 in the loop above.
    windows.target.dpiX = 55;
    windows.target.colorOrder = 0;
    ASSERT_EQ(windows.run(), RC_SUCCESS);
    EXPECT_EQ(windows.target.dpiX, 55);
    EXPECT_EQ(windows.target.viewPerspective, VIEW_BOTTOM_UP);
    EXPECT_EQ(windows.target.colorOrder, 0);
    LoadCall os2(bmpFile(infoHeader(header(1, 2, 24, 0, 64)), {}, rows(2, 4)), 1, 2, 24);
    os2.target.dpiX = 55;
    ASSERT_EQ(os2.run(), RC_SUCCESS);
    EXPECT_EQ(os2.target.dpiX, 0);
}

TEST(Load, BitMasks) {
    // Little-endian 0xFFFF and 0x07E0. Read as 5-6-5 they become 0x7FFF and 0x03E0 in 5-5-5, the
    // green going from 63 of 63 to 31 of 31. With an empty blue mask, white loses its blue and
    // becomes 0x7FE0.
    const Bytes row565 = {0xFF, 0xFF, 0xE0, 0x07};  // white, pure green
    struct Case {
        const char* what;
        Bytes file;
        int32_t bits, rc;
        Bytes firstRow;
    };
    Bytes in108 = infoHeader(header(2, 1, 16, 3, 108));
    const Bytes m565 = bitMasks(0xF800, 0x7E0, 0x1F);
    // The longer header has the masks at byte 40, the same place in the file as masks that follow
    // a 40-byte header. Here they are part of the header, so nothing is put between it and the
    // pixels.
    std::copy(m565.begin(), m565.end(), in108.begin() + 40);
    const Case cases[] = {
        {"5-6-5 converted", bmpFile(infoHeader(header(2, 1, 16, 3)), bitMasks(0xF800, 0x7E0, 0x1F), row565), 16, RC_SUCCESS,
         {0xFF, 0x7F, 0xE0, 0x03}},
        {"5-5-5 kept", bmpFile(infoHeader(header(2, 1, 16, 3)), bitMasks(0x7C00, 0x3E0, 0x1F), row565), 16, RC_SUCCESS, row565},
        {"zero blue mask", bmpFile(infoHeader(header(2, 1, 16, 3)), bitMasks(0xF800, 0x7E0, 0), row565), 16, RC_SUCCESS,
         {0xE0, 0x7F, 0xE0, 0x03}},
        {"masks inside a 108-byte header", bmpFile(in108, {}, row565), 16, RC_SUCCESS, {0xFF, 0x7F, 0xE0, 0x03}},
        {"32-bit standard masks", bmpFile(infoHeader(header(1, 1, 32, 3)), bitMasks(0xFF0000, 0xFF00, 0xFF), {1, 2, 3, 4}), 32,
         RC_SUCCESS, {1, 2, 3, 4}},
        {"24-bit with masks", bmpFile(infoHeader(header(1, 1, 24, 3)), bitMasks(0xFF0000, 0xFF00, 0xFF), {1, 2, 3, 4}), 24,
         RC_FORMAT, {}},
        {"masks cut short", bmpFile(infoHeader(header(2, 1, 16, 3)), {0, 0xF8}, {}), 16, RC_READ, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Either width makes a row of 4 bytes: two pixels of 16 bits or one of 32. The 24-bit case
        // is refused before any row, so its target need not fit the file.
        LoadCall call(c.file, c.bits == 32 ? 1 : 2, 1, c.bits);
        EXPECT_EQ(call.run(), c.rc);
        if (c.rc == RC_SUCCESS) {
            EXPECT_EQ(call.storedRow(0), c.firstRow);
        }
        EXPECT_EQ(orvkrnu::openFiles(), 0u);
    }
    LoadCall stored(bmpFile(infoHeader(header(2, 1, 16, 3)), bitMasks(0xF800, 0x7E0, 0x1F), row565), 2, 1, 16);
    ASSERT_EQ(stored.run(), RC_SUCCESS);
    // The request gets the masks as the file states them, not those of the delivered rows: red
    // stays 0xF800 although the pixels were turned into 5-5-5, where red is 0x7C00.
    EXPECT_EQ(stored.request.redMask, 0xF800u);
    EXPECT_EQ(stored.request.blueMask, 0x1Fu);
    // An 8-bit file with compression 3 reads no masks: it is decoded as RLE8.
    LoadCall eight(bmpFile(infoHeader(header(4, 1, 8, 3)), palette(256), {3, 5, 0, 1}), 4, 1, 8);
    ASSERT_EQ(eight.run(), RC_SUCCESS);
    // The stream is a run of three 5s and then the end of the bitmap, so the fourth pixel is never
    // written and is 0. Taken as stored pixels, the row would have been 3, 5, 0, 1.
    EXPECT_EQ(eight.storedRow(0), Bytes({5, 5, 5, 0}));
    EXPECT_EQ(eight.rows[0].flags & ROW_NOT_RLE, 0u);
}

namespace {

// A one-pixel 32-bit BMP with bit masks: behind a 40-byte header, or inside a longer
// one, which from 56 bytes on carries the alpha mask too.
Bytes masked32(uint32_t size, uint32_t r, uint32_t g, uint32_t b, uint32_t a, uint32_t pixel, uint32_t compression = 3) {
    Bytes px;
    put32(px, 0, pixel);
    // With a 40-byte header there is no place for an alpha mask, so the argument a has no effect.
    if (size == 40) return bmpFile(infoHeader(header(1, 1, 32, compression)), bitMasks(r, g, b), px);
    Bytes h = infoHeader(header(1, 1, 32, compression, size));
    put32(h, 40, r);
    put32(h, 44, g);
    put32(h, 48, b);
    // A 52-byte header ends exactly where the alpha mask would begin, so writing it there would
    // reach past the header.
    if (size >= 56) put32(h, 52, a);
    return bmpFile(h, {}, px);
}

}  // namespace

// 32-bit rows with masks other than the standard ones become blue, green, red and the
// alpha field (0 without one): a wide field keeps its top 8 bits, a narrow one repeats
// its bits. Masks that are empty or not one run are refused. orv::load gives the image
// alpha where the header declares an alpha field.
TEST(Load, BitMasks32) {
    struct Case {
        const char* what;
        Bytes file;
        int32_t rc;
        Bytes pixel;  // blue, green, red, fourth byte
        // What orv::load must report for the image. It is separate from the fourth byte: the
        // standard masks without an alpha field still deliver the stored 4, yet the image has no
        // alpha.
        bool alpha = false;
    };
    // Stored as the bytes 1, 2, 3, 4, so each expected value names the byte it came from: 3, 2, 1,
    // 0 means blue from the third byte, red from the first and no alpha field.
    const uint32_t p = 0x04030201;
    // Narrowing and widening can be followed in the cases: green 512 of 10 bits gives 512 >> 2 =
    // 128, and a 4-bit alpha of 0xA gives 0xAA. Overlapping fields are accepted, as the 32-bit red
    // mask shows: its top 8 bits are 0x80. An alpha mask of two runs merely counts as absent,
    // while a colour mask of two runs is refused. An empty blue mask is refused here but accepted
    // at 16 bits in the test above.
    const Case cases[] = {
        {"standard: the fourth byte as stored", masked32(40, 0xFF0000, 0xFF00, 0xFF, 0, p), RC_SUCCESS, {1, 2, 3, 4}},
        {"standard with an alpha mask", masked32(124, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, p), RC_SUCCESS, {1, 2, 3, 4}, true},
        {"masks in a header whose compression names none are not used",
         masked32(124, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, p, 0), RC_SUCCESS, {1, 2, 3, 4}},
        {"in a bitmap array", bitmapArray(masked32(124, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, p)), RC_SUCCESS,
         {1, 2, 3, 4}, true},
        {"red in the low byte, no alpha field", masked32(40, 0xFF, 0xFF00, 0xFF0000, 0, p), RC_SUCCESS, {3, 2, 1, 0}},
        {"red in the low byte, alpha in the top", masked32(108, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, p), RC_SUCCESS,
         {3, 2, 1, 4}, true},
        {"shifted up by 8", masked32(40, 0xFF000000, 0xFF0000, 0xFF00, 0, p), RC_SUCCESS, {2, 3, 4, 0}},
        {"shifted up by 8, alpha in the low byte", masked32(124, 0xFF000000, 0xFF0000, 0xFF00, 0xFF, p), RC_SUCCESS,
         {2, 3, 4, 1}, true},
        {"a 52-byte header has no alpha field", masked32(52, 0xFF000000, 0xFF0000, 0xFF00, 0, p), RC_SUCCESS, {2, 3, 4, 0}},
        // red 1023, green 512, blue 1, alpha 3 of 3
        {"10-10-10 and 2 bits of alpha", masked32(124, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000, 0xFFF00001 | (512 << 10)),
         RC_SUCCESS, {0, 128, 255, 255}, true},
        // red 31 of 31, green 16 (10000 repeated: 10000100), blue 1 (00001000)
        {"5-5-5 widened", masked32(40, 0x7C00, 0x3E0, 0x1F, 0, (31 << 10) | (16 << 5) | 1), RC_SUCCESS, {8, 132, 255, 0}},
        {"a 4-bit alpha field", masked32(56, 0xFF0000, 0xFF00, 0xFF, 0x0F000000, 0x0A030201), RC_SUCCESS,
         {1, 2, 3, 0xAA}, true},
        {"a field of all 32 bits", masked32(40, 0xFFFFFFFF, 0xFF00, 0xFF, 0, 0x80402010), RC_SUCCESS, {0x10, 0x20, 0x80, 0}},
        {"an alpha mask of two runs is no field", masked32(124, 0xFF, 0xFF00, 0xFF0000, 0xF0000001, p), RC_SUCCESS,
         {3, 2, 1, 0}},
        {"an empty blue mask", masked32(40, 0xFF0000, 0xFF00, 0, 0, p), RC_FORMAT, {}},
        {"a red mask of two runs", masked32(40, 0xFF00FF, 0xFF00, 0xF000, 0, p), RC_FORMAT, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadCall call(c.file, 1, 1, 32);
        EXPECT_EQ(call.run(), c.rc);
        if (c.rc == RC_SUCCESS) {
            EXPECT_EQ(call.storedRow(0), c.pixel);
            // The second load goes through orv::load because the alpha flag belongs to its image;
            // the target of a LoadCall is checked for pixels alone.
            writeFile(call.dir / "masked.bmp", c.file);
            const orv::LoadResult r = orv::load((call.dir / "masked.bmp").string());
            ASSERT_EQ(r.result, RC_SUCCESS);
            EXPECT_EQ(r.image.alpha, c.alpha);
        }
        EXPECT_EQ(orvkrnu::openFiles(), 0u);
    }
}

TEST(Load, RowFlagsNumbersAndStopping) {
    LoadCall c(bmpFile(infoHeader(header(3, 10, 24)), {}, rows(10, 12)), 3, 10, 24);
    ASSERT_EQ(c.run(), RC_SUCCESS);
    ASSERT_EQ(c.rows.size(), 10u);
    for (int32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(c.rows[i].number, i);
        // The middle rows carry 0x23; the first adds 4 and the last adds 8, giving 0x27 and 0x2B.
        EXPECT_EQ(c.rows[i].flags, 0x23u | (i == 0 ? 4u : 0u) | (i == 9 ? 8u : 0u));
    }
    const Bytes all = rows(10, 12);
    EXPECT_EQ(c.storedRow(9), Bytes(all.end() - 12, all.end()));
    EXPECT_TRUE(kernelClean(1));

    LoadCall stop(bmpFile(infoHeader(header(3, 10, 24)), {}, rows(10, 12)), 3, 10, 24);
    stop.stopAt = 3;
    // The 0 from the row callback comes back as fltLoad's own result, and no row follows the
    // refused one. The file must be closed on this path too.
    EXPECT_EQ(stop.run(), 0);
    EXPECT_EQ(stop.rows.size(), 4u);
    EXPECT_TRUE(kernelClean(2));

    // Row lengths: 24 bits x 3 = 12 bytes, 1 bit x 33 = 8 bytes, 4 bits x 5 = 4 bytes.
    struct Stride {
        int32_t width;
        uint16_t bits;
        size_t bytes;
    };
    // Rows are padded to a multiple of 4 bytes: 72 bits are 9 bytes, so 12; 33 bits are 5 bytes,
    // so 8; 20 bits are 3 bytes, so 4.
    for (const Stride& s : {Stride{3, 24, 12}, Stride{33, 1, 8}, Stride{5, 4, 4}}) {
        const Bytes pixels = rows(2, static_cast<int32_t>(s.bytes));
        LoadCall r(bmpFile(infoHeader(header(s.width, 2, s.bits)), s.bits <= 8 ? palette(size_t{1} << s.bits) : Bytes{}, pixels),
                   s.width, 2, s.bits);
        ASSERT_EQ(r.run(), RC_SUCCESS);
        // Row 1 is the one to check, as a wrong stride leaves row 0 intact and shifts the rows
        // after it.
        EXPECT_EQ(r.storedRow(1), Bytes(pixels.begin() + static_cast<long>(s.bytes), pixels.end()));
    }
}

TEST(Load, ShortUncompressedData) {
    const Bytes full = rows(4, 4);
    struct Case {
        const char* what;
        size_t bytes;
        uint32_t flags;
        int32_t rc;
        size_t delivered;
    };
    // The file needs 16 bytes, 4 rows of 4. Without the option, just the last row may be short or
    // absent altogether. With 10 bytes, row 2 has 2 of its 4, so two rows are delivered before the
    // load fails with RC_READ. With the option the same file delivers all four, and so does one
    // with no pixel data.
    const Case cases[] = {
        {"one byte short", 15, 0, RC_SUCCESS, 4},
        {"one row short", 12, 0, RC_SUCCESS, 4},
        {"ends in the second-to-last row", 10, 0, RC_READ, 2},
        {"ends in the second-to-last row, short rows accepted", 10, OPT_ACCEPT_SHORT_ROWS, RC_SUCCESS, 4},
        {"no data, short rows accepted", 0, OPT_ACCEPT_SHORT_ROWS, RC_SUCCESS, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadCall call(bmpFile(infoHeader(header(4, 4, 8)), palette(256), Bytes(full.begin(), full.begin() + static_cast<long>(c.bytes))),
                      4, 4, 8);
        call.options.flags = c.flags;
        EXPECT_EQ(call.run(), c.rc);
        EXPECT_EQ(call.rows.size(), c.delivered);
        EXPECT_TRUE(kernelClean(1));
    }
    // The bytes of a short last row that did not arrive keep the previous row's bytes.
    LoadCall last(bmpFile(infoHeader(header(4, 2, 8)), palette(256), {1, 2, 3, 4, 9}), 4, 2, 8);
    ASSERT_EQ(last.run(), RC_SUCCESS);
    EXPECT_EQ(last.storedRow(1), Bytes({9, 2, 3, 4}));
}

TEST(Load, Rle8Streams) {
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<Bytes> rows;  // stored rows from row 0 up
    };
    const Bytes blank = {0, 0, 0, 0};
    // Pixels no command writes are 0, and every row is delivered even if the stream ends early. A
    // delta moves right and then up from the current column: after one pixel, 0, 2, 2, 1 leads to
    // column 3 of row 1. Runs that overshoot are cut at column 4 but their bytes are still
    // consumed. In the clipping case, two pixels of 1 leave room for 1, 2 out of the six literal
    // bytes, and the next command must be found after the sixth.
    const Case cases[] = {
        {"run and end of bitmap", {3, 5, 0, 0, 0, 1}, {{5, 5, 5, 0}, blank, blank, blank}},
        {"absolute run with pad", {0, 3, 1, 2, 3, 0, 0, 0, 2, 7}, {{1, 2, 3, 0}, {7, 7, 0, 0}, blank, blank}},
        {"absolute run without pad", {0, 4, 1, 2, 3, 4, 0, 0, 1, 9}, {{1, 2, 3, 4}, {9, 0, 0, 0}, blank, blank}},
        {"delta to the next row", {1, 6, 0, 2, 2, 1, 1, 8}, {{6, 0, 0, 0}, {0, 0, 0, 8}, blank, blank}},
        {"delta over two blank rows", {1, 6, 0, 2, 0, 3, 1, 8}, {{6, 0, 0, 0}, blank, blank, {0, 8, 0, 0}}},
        {"delta within the row", {1, 6, 0, 2, 2, 0, 1, 8, 0, 0}, {{6, 0, 0, 8}, blank, blank, blank}},
        {"runs clipped at the row end", {2, 1, 10, 4, 0, 0, 2, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0, 1, 3},
         {{1, 1, 4, 4}, {1, 1, 1, 2}, {3, 0, 0, 0}, blank}},
        {"no end of bitmap", {4, 2}, {{2, 2, 2, 2}, blank, blank, blank}},
        {"delta past the last row", {0, 2, 0, 200, 4, 4}, {blank, blank, blank, blank}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadCall call(rle8(c.stream), 4, 4, 8);
        ASSERT_EQ(call.run(), RC_SUCCESS);
        // All four rows are compared, so rows that the stream skips or never reaches are checked
        // as well.
        for (size_t y = 0; y < c.rows.size(); ++y) EXPECT_EQ(call.storedRow(static_cast<int32_t>(y)), c.rows[y]) << y;
        // The first row of run-length data has 0x07, where the first of stored rows has 0x27.
        EXPECT_EQ(call.rows[0].flags, 0x7u);
    }
}

TEST(Load, Rle4Streams) {
    struct Case {
        const char* what;
        int32_t width;
        Bytes stream;
        Bytes firstRow;
    };
    // Two pixels share a byte, the left one in the high half. A run of 5 with 0xAB alternates A,
    // B, A, B, A. An absolute run of 3 pixels takes 2 bytes and needs no pad; one of 5 takes 3
    // bytes and is padded to 4. The delta to column 3 starts the next run in the low half of byte
    // 1, which gives 0x09, 0xC0.
    const Case cases[] = {
        {"encoded run", 8, {5, 0xAB, 0, 1}, {0xAB, 0xAB, 0xA0, 0}},
        {"absolute run, no pad", 8, {0, 3, 0x12, 0x30, 0, 1}, {0x12, 0x30, 0, 0}},
        {"absolute run with pad", 8, {0, 5, 0x12, 0x34, 0x50, 0, 0, 1}, {0x12, 0x34, 0x50, 0}},
        {"delta then odd column", 8, {0, 2, 3, 0, 2, 0x9C, 0, 1}, {0x00, 0x09, 0xC0, 0}},
        {"runs clipped at the row end", 8, {12, 0x12, 0, 6, 0x34, 0x56, 0x78, 0, 1}, {0x12, 0x12, 0x12, 0x12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadCall call(bmpFile(infoHeader(header(c.width, 2, 4, 2)), palette(16), c.stream), c.width, 2, 4);
        ASSERT_EQ(call.run(), RC_SUCCESS);
        EXPECT_EQ(call.storedRow(0), c.firstRow);
        EXPECT_EQ(call.storedRow(1), Bytes(4, 0));
    }
    // The compression value does not pick the decoder for 4 and 8 bits: the depth does.
    LoadCall eight(bmpFile(infoHeader(header(4, 1, 8, 2)), palette(256), {4, 7, 0, 1}), 4, 1, 8);
    ASSERT_EQ(eight.run(), RC_SUCCESS);
    // Decoded as RLE4, the run of four would be the pixels 0, 7, 0, 7, or the bytes 0x07, 0x07;
    // four whole bytes of 7 show the RLE8 decoder at work.
    EXPECT_EQ(eight.storedRow(0), Bytes({7, 7, 7, 7}));
}

TEST(Load, Band) {
    // A top-down file of 30 rows; rows 20 to 24.
    const Bytes pixels = rows(30, 4);
    // The target has the height of the band, 5 rows, not the 30 of the file.
    LoadCall top(bmpFile(infoHeader(header(4, -30, 8)), palette(256), pixels), 4, 5, 8);
    top.request.bandSwitch = 1;
    top.request.bandFirst = 20;
    top.request.bandCount = 5;
    ASSERT_EQ(top.run(), RC_SUCCESS);
    ASSERT_EQ(top.rows.size(), 5u);
    // Numbers count from the start of the band, so file row 20 arrives as row 0. The first-row
    // flag stays off because the band does not begin with the file's first row, but the last-row
    // flag marks the end of the band, at file row 24.
    EXPECT_EQ(top.rows[0].number, 0);
    EXPECT_EQ(top.rows[0].flags & ROW_FIRST, 0u);
    EXPECT_EQ(top.rows[4].flags & ROW_LAST, ROW_LAST);
    // File row 20 starts at byte 20 * 4 = 80.
    EXPECT_EQ(top.storedRow(0), Bytes(pixels.begin() + 80, pixels.begin() + 84));

    // Bottom-up: the first row is height - count - offset.
    LoadCall bottom(bmpFile(infoHeader(header(4, 30, 8)), palette(256), pixels), 4, 5, 8);
    bottom.request.bandSwitch = 1;
    // A bottom-up file takes its band from bandOffset, where the top-down one used bandFirst. Here
    // 30 - 5 - 3 makes 22 the first stored row.
    bottom.request.bandOffset = 3;
    bottom.request.bandCount = 5;
    ASSERT_EQ(bottom.run(), RC_SUCCESS);
    EXPECT_EQ(bottom.storedRow(0), Bytes(pixels.begin() + 4 * 22, pixels.begin() + 4 * 23));

    // A band outside the stored rows is refused; run-length data ignores the band.
    LoadCall outside(bmpFile(infoHeader(header(4, -30, 8)), palette(256), pixels), 4, 5, 8);
    outside.request.bandSwitch = 1;
    // Rows 28 to 32 would be needed, and the file ends with row 29.
    outside.request.bandFirst = 28;
    outside.request.bandCount = 5;
    EXPECT_EQ(outside.run(), RC_PARAMETER);
    LoadCall rle(rle8({4, 1, 0, 1}), 4, 4, 8);
    rle.request.bandSwitch = 1;
    rle.request.bandFirst = 2;
    rle.request.bandCount = 1;
    ASSERT_EQ(rle.run(), RC_SUCCESS);
    // All four rows arrive although the band asked for one.
    EXPECT_EQ(rle.rows.size(), 4u);
    EXPECT_TRUE(kernelClean(4));
}

namespace {

// The hook's signature has no context argument, so its log and its result are reached through
// these two variables. HookScope puts both back to their defaults.
std::vector<std::string>* gHookLog = nullptr;
// 1 lets the hook carry on to the kernel's default hook. Any other value is returned at once, and
// the mask then does not reach the target.
int32_t gHookResult = 1;
// Stands in for the mask hook and notes the mask's size, stride, first byte and the two plain
// arguments before handing on to the default hook, which attaches the mask to the target. It reads
// row 0 through the kernel, so the mask must already be filled when the driver calls it.
int32_t KRN_STDCALL recordingMaskHook(BitmapDescriptor* target, int32_t zero, BitmapDescriptor* mask, int32_t six) {
    Bytes first(static_cast<size_t>(mask->bytesPerRow));
    krnBitmapGetRow(mask, first.data(), 0, mask->bytesPerRow);
    if (gHookLog) {
        gHookLog->push_back("mask " + std::to_string(mask->width) + "x" + std::to_string(mask->height) + " stride " +
                            std::to_string(mask->bytesPerRow) + " first " + std::to_string(first[0]) + " args " +
                            std::to_string(zero) + "," + std::to_string(six));
    }
    if (gHookResult != 1) return gHookResult;
    return orvkrnu::defaultLoadMaskHook()(target, zero, mask, six);
}

// Swaps in a load mask hook for one block and leaves the save hook at its default. Declare it
// after the log vector that gHookLog is to point at: it is then destroyed first and clears the
// pointer while the vector still exists. Passing nullptr leaves the driver without a load hook.
struct HookScope {
    HookScope(LoadMaskHook hook) { orvkrnu::setHooks(hook, orvkrnu::defaultSaveMaskHook()); }
    ~HookScope() {
        orvkrnu::restoreDefaultHooks();
        gHookLog = nullptr;
        gHookResult = 1;
    }
};

}  // namespace

TEST(Load, IconMaskBeforeTheLastRow) {
    // A mask has one bit a pixel and rows padded to 4 bytes: 32 pixels take 4 bytes, while 48 take
    // 6 and so 8. The second width catches a stride computed without padding.
    for (const int32_t width : {32, 48}) {
        SCOPED_TRACE(width);
        std::vector<std::string> log;
        HookScope scope(recordingMaskHook);
        gHookLog = &log;
        LoadCall c(iconFile(1, {{static_cast<uint8_t>(width), 32, 16, 1, 4, iconImage(width, 32, 4)}}), width, 32, 4, FMT_ICON);
        c.log = &log;
        ASSERT_EQ(c.run(), RC_SUCCESS);
        // 32 rows and one mask. Index 31 must be the mask, which places it after row 30 and before
        // row 31. Its first byte, 15, is the 0x0F that iconImage puts in the first mask row.
        ASSERT_EQ(log.size(), 33u);
        EXPECT_EQ(log[31], "mask " + std::to_string(width) + "x32 stride " + (width == 32 ? "4" : "8") + " first 15 args 0,6");
        EXPECT_EQ(log[32], "row 31");
        EXPECT_EQ(c.rows.size(), 32u);
        EXPECT_TRUE(kernelClean(1));
    }
}

// A target of fewer rows than the image is given its own rows and no more: the rest have
// no place in it, and a header claiming a million rows costs a short target nothing. Behind
// them an icon's mask is still read, and it still comes before the last row delivered.
TEST(Load, ATargetShorterThanTheImageIsGivenItsOwnRows) {
    const Bytes pixels = rows(30, 4);
    struct Case {
        const char* what;
        Bytes file;
        int32_t width, height, bits, format, targetRows;
        bool mask;
        bool reference;  // compared with the rows a target of the image's height is given
    };
    const Case cases[] = {
        {"stored rows", bmpFile(infoHeader(header(4, -30, 8)), palette(256), pixels), 4, 30, 8, FMT_BMP_WIN, 5, false, true},
        // Cut after row 7: rows past the target are not read, so the cut is not met.
        {"stored rows, cut short behind the target",
         bmpFile(infoHeader(header(4, -30, 8)), palette(256), Bytes(pixels.begin(), pixels.begin() + 32)), 4, 30, 8,
         FMT_BMP_WIN, 5, false, false},
        {"RLE8 ending at once, 2^20 rows", rle8({0, 1}, 1 << 20), 4, 1 << 20, 8, FMT_BMP_WIN, 3, false, false},
        {"icon", iconFile(1, {{32, 32, 16, 1, 4, iconImage(32, 32, 4)}}), 32, 32, 4, FMT_ICON, 8, true, true},
        {"icon of RLE8 ending at once, 2^20 rows",
         iconFile(1, {{4, 0, 0, 1, 8, [] {
                           // An icon's header counts the image and its mask together, hence twice
                           // 2^20 rows. The directory's height byte is 0 here, so the row count
                           // can only come from this header.
                           Bytes image = infoHeader(header(4, 2 * (1 << 20), 8, 1));
                           append(image, palette(256));
                           append(image, Bytes{0, 1});
                           append(image, Bytes(4 * 6, 0x80));  // the mask rows of the short target
                           return image;
                       }()}}),
         4, 1 << 20, 8, FMT_ICON, 6, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> whole, part;
        HookScope scope(recordingMaskHook);
        Bytes first;  // the rows a target of the image's own height is given, as far as the short one's go
        // The full-height load is made just where it is useful. The cut file would fail it with
        // RC_READ, since 32 bytes hold 8 of its 30 rows, and the two images of 2^20 rows would
        // have this many rows recorded. The full LoadCall is gone at the end of the block, so the
        // last check counts one bitmap.
        if (c.reference) {
            gHookLog = &whole;
            LoadCall full(c.file, c.width, c.height, c.bits, c.format);
            full.log = &whole;
            ASSERT_EQ(full.run(), RC_SUCCESS);
            for (int32_t y = 0; y < c.targetRows; ++y) append(first, full.rows[static_cast<size_t>(y)].bytes);
        }
        // The hook and the LoadCall must write to the same vector, so both are moved on to the
        // second log before the short load.
        gHookLog = &part;
        LoadCall shortTarget(c.file, c.width, c.targetRows, c.bits, c.format);
        shortTarget.log = &part;
        ASSERT_EQ(shortTarget.run(), RC_SUCCESS);
        ASSERT_EQ(shortTarget.rows.size(), static_cast<size_t>(c.targetRows));
        for (int32_t y = 0; y < c.targetRows; ++y) {
            // The last-row flag belongs to the target's last row, not to the image's.
            EXPECT_EQ(shortTarget.rows[static_cast<size_t>(y)].flags & ROW_LAST, y + 1 == c.targetRows ? ROW_LAST : 0u);
        }
        if (!first.empty()) {
            Bytes got;
            for (const DeliveredRow& r : shortTarget.rows) append(got, r.bytes);
            EXPECT_EQ(got, first);
        }
        // The mask, then the last row.
        ASSERT_EQ(part.size(), static_cast<size_t>(c.targetRows) + (c.mask ? 1 : 0));
        EXPECT_EQ(part.back(), "row " + std::to_string(c.targetRows - 1));
        if (c.mask) {
            // With a start position of 0, rfind can match at the front alone, so this tests that
            // the entry begins with "mask ".
            EXPECT_EQ(part[part.size() - 2].rfind("mask ", 0), 0u);
        }
        EXPECT_TRUE(kernelClean(1));
    }
}

TEST(Load, IconMaskFailures) {
    const Bytes icon = iconFile(2, {{16, 16, 16, 0, 0, iconImage(16, 16, 4)}});
    {
        HookScope scope(nullptr);
        LoadCall c(icon, 16, 16, 4, FMT_CURSOR);
        EXPECT_EQ(c.run(), RC_PARAMETER);
        // The missing hook is noticed when the mask falls due, just before the last row, so 15 of
        // the 16 rows have already been delivered. The load still closes the file and frees its
        // buffers.
        EXPECT_EQ(c.rows.size(), 15u);
        EXPECT_TRUE(kernelClean(1));
        // Bitmap files never need the hook.
        LoadCall bmp(bmpFile(infoHeader(header(4, 2, 8)), palette(256), rows(2, 4)), 4, 2, 8);
        EXPECT_EQ(bmp.run(), RC_SUCCESS);
    }
    {
        HookScope scope(recordingMaskHook);
        gHookResult = 0;
        LoadCall c(icon, 16, 16, 4, FMT_CURSOR);
        // The hook's own result becomes the result of fltLoad, and the last row is not delivered.
        EXPECT_EQ(c.run(), 0);
        EXPECT_EQ(c.rows.size(), 15u);
        EXPECT_TRUE(kernelClean(1));
    }
    // A band that ends before the last row never reads the mask.
    Bytes cut = icon;
    cut.resize(cut.size() - 10);
    LoadCall band(cut, 16, 16, 4, FMT_CURSOR);
    band.request.bandSwitch = 1;
    band.request.bandOffset = 5;  // stored rows 8 to 10
    band.request.bandCount = 3;
    EXPECT_EQ(band.run(), RC_SUCCESS);
    // A mask cut short does not make a load fail, so RC_SUCCESS would not show that it was left
    // alone. The count does.
    EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::LoadMaskHook), 0u);
}

// Icons written by common tools often leave the mask out or cut it short: the image
// loads, and the mask bits the file does not hold are 0, opaque.
TEST(Load, IconMaskTheFileCutsShort) {
    const Bytes whole = iconFile(2, {{16, 16, 16, 0, 0, iconImage(16, 16, 4)}});
    // The 16 mask rows of 4 bytes alternate 0x0F and 0xF0; the cut leaves 13 rows and 2 bytes.
    for (const size_t missing : {size_t{10}, size_t{64}}) {
        SCOPED_TRACE(missing);
        std::vector<std::string> log;
        HookScope scope(recordingMaskHook);
        gHookLog = &log;
        Bytes cut = whole;
        // The mask is the last 64 bytes of the file, so cutting 10 leaves 54 of them and cutting
        // 64 leaves none. The colour rows stay whole in both cases.
        cut.resize(cut.size() - missing);
        LoadCall c(cut, 16, 16, 4, FMT_CURSOR);
        ASSERT_EQ(c.run(), RC_SUCCESS);
        EXPECT_EQ(c.rows.size(), 16u);
        ASSERT_EQ(log.size(), 1u);  // the hook had the mask before the last row
        const Bytes mask = orv::imageFromBitmap(c.target).mask;
        ASSERT_EQ(mask.size(), 16u * 4);
        for (size_t i = 0; i < mask.size(); ++i) {
            // i / 4 is the mask row: even rows hold 0x0F, odd ones 0xF0. With 10 bytes missing,
            // byte 53, in row 13, is the last to keep its 0xF0, and bytes 54 to 63 must be 0.
            const uint8_t stored = (i / 4) % 2 ? 0xF0 : 0x0F;
            EXPECT_EQ(mask[i], i < 64 - missing ? stored : 0) << i;
        }
        EXPECT_TRUE(kernelClean(1));
    }
}

// An icon image stored with bit fields: the three masks follow its 40-byte header, and
// the colour rows and the AND mask follow the masks (python3-pil reads the 32-bit one so).
TEST(Load, IconBitFieldsRowsFollowTheMasks) {
    struct Case {
        const char* what;
        uint16_t bits;
        // The red-in-the-low-byte case turns stored 0x10, 0x11, 0x12, 0x13 into 0x12, 0x11, 0x10,
        // 0: blue, green, red, and 0 because a 40-byte header has no alpha mask. Rows read without
        // stepping over the 12 bytes of masks would be off by that much.
        Bytes masks, stored, loaded;  // the two rows, bottom row first
    };
    const Case cases[] = {
        {"32-bit, standard masks", 32, bitMasks(0xFF0000, 0xFF00, 0xFF), rows(2, 8, 0x10), rows(2, 8, 0x10)},
        {"32-bit, red in the low byte", 32, bitMasks(0xFF, 0xFF00, 0xFF0000), rows(2, 8, 0x10),
         {0x12, 0x11, 0x10, 0, 0x16, 0x15, 0x14, 0, 0x22, 0x21, 0x20, 0, 0x26, 0x25, 0x24, 0}},
        // white and black in 5-6-5 become white and black in 5-5-5
        {"16-bit, 5-6-5", 16, bitMasks(0xF800, 0x7E0, 0x1F), {0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF},
         {0xFF, 0x7F, 0, 0, 0, 0, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = infoHeader(header(2, 4, c.bits, 3));  // twice the height: image and mask
        append(image, c.masks);
        append(image, c.stored);
        append(image, {0x40, 0, 0, 0, 0x80, 0, 0, 0});  // the AND mask, bottom row first
        TempDir dir;
        writeFile(dir / "i.ico", iconFile(1, {{2, 2, 0, 1, c.bits, image}}));
        const orv::LoadResult r = orv::load((dir / "i.ico").string(), 1);
        ASSERT_EQ(r.result, RC_SUCCESS);
        const size_t stride = c.loaded.size() / 2;
        for (int32_t stored = 0; stored < 2; ++stored) {
            // Picks the file's row whichever way up the image is kept. If it was turned top-down,
            // the file's row 0 is the second of the two, and 1 - stored finds it.
            const uint8_t* row = r.image.row(r.image.viewPerspective == VIEW_BOTTOM_UP ? stored : 1 - stored);
            EXPECT_EQ(Bytes(row, row + stride), Bytes(c.loaded.begin() + stride * stored, c.loaded.begin() + stride * (stored + 1)))
                << "stored row " << stored;
        }
        EXPECT_EQ(r.image.mask, Bytes({0x40, 0, 0, 0, 0x80, 0, 0, 0}));
    }
    EXPECT_TRUE(kernelClean());
}

TEST(Load, IconPagesAndMask) {
    const Bytes three = iconFile(1, {{8, 8, 2, 1, 1, iconImage(8, 8, 1)},
                                     {16, 16, 16, 1, 4, iconImage(16, 16, 4)},
                                     {4, 4, 0, 1, 24, iconImage(4, 4, 24)}});
    struct Case {
        int32_t page, width, bits;
    };
    // Pages count from 1. Page 0 is treated as the first and 7, past the end, as the last of the
    // three. The sizes differ, so a wrong page would not match the width and depth given here.
    for (const Case& p : {Case{0, 8, 1}, Case{7, 4, 24}, Case{2, 16, 4}}) {
        SCOPED_TRACE(p.page);
        LoadCall c(three, p.width, p.width, p.bits, FMT_ICON);
        c.options.page = p.page;
        ASSERT_EQ(c.run(), RC_SUCCESS);
        EXPECT_EQ(c.rows.size(), static_cast<size_t>(p.width));  // the header says twice the height
        EXPECT_EQ(c.options.page, p.page);                       // not written back
    }
    // The mask reaches the target through the hook: rows alternate 0x0F and 0xF0.
    const orv::LoadResult r = [&] {
        TempDir dir;
        writeFile(dir / "i.ico", three);
        return orv::load((dir / "i.ico").string(), 1);
    }();
    ASSERT_EQ(r.result, RC_SUCCESS);
    // Eight rows of 8 bits, each padded to 4 bytes.
    ASSERT_EQ(r.image.mask.size(), 8u * 4);
    EXPECT_EQ(r.image.mask[0], 0x0F);
    EXPECT_EQ(r.image.mask[4], 0xF0);
    const std::vector<uint8_t> rgba = orv::toRgba(r.image);
    // Picture row 0 is stored row 7, whose mask byte 0xF0 makes pixels 0 to 3 transparent.
    EXPECT_EQ(rgba[3], 0);
    // Index 4 * 4 + 3 is the alpha of pixel 4, the first whose bit in 0xF0 is clear, so it is
    // opaque.
    EXPECT_EQ(rgba[4 * 4 + 3], 255);
    EXPECT_TRUE(kernelClean());
}

TEST(Load, RawFormats) {
    // The two leading 9s tell whether the offset was honoured: data read from byte 2 starts with
    // 1. Read as RLE8, the same 9, 9 is a run of nine 9s, cut to the four pixels of the row.
    const Bytes data = {9, 9, 1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* what;
        int32_t format, bits;
        std::optional<int32_t> offset;
        bool palette, masks;
        Bytes row0;
    };
    // In the 5-6-5 case the bytes 1, 2 are 0x0201: green 16 of 63 and blue 1. Green halves to 8 in
    // 5-5-5, giving 0x0101. The next pixel, 0x0403, has green 32 and blue 3 and becomes 0x0203.
    const Case cases[] = {
        {"dib from offset 0", FMT_RAW_DIB, 8, {}, false, false, {9, 9, 1, 2}},
        {"dib at an offset", FMT_RAW_DIB, 8, 2, true, false, {1, 2, 3, 4}},
        {"rle8, default palette", FMT_RAW_RLE8, 8, {}, false, false, {9, 9, 9, 9}},
        {"16-bit 5-5-5 without masks", FMT_RAW_BITFIELDS, 16, 2, false, false, {1, 2, 3, 4}},
        {"16-bit 5-6-5 masks", FMT_RAW_BITFIELDS, 16, 2, false, true, {0x01, 0x01, 0x03, 0x02}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The width is chosen so that a row is 4 bytes at either depth: four pixels of 8 bits or
        // two of 16.
        LoadCall call(data, 4 * 8 / c.bits, 1, c.bits, c.format);
        if (c.offset) {
            call.request.rawHasOffset = 1;
            call.request.rawOffset = *c.offset;
        }
        if (c.palette) {
            call.request.rawFlags |= RAW_USE_PALETTE;
            call.request.rawPalette[3] = {10, 20, 30, 0};
        }
        if (c.masks) {
            call.request.rawFlags |= RAW_USE_MASKS;
            call.request.redMask = 0xF800;
            call.request.greenMask = 0x7E0;
            call.request.blueMask = 0x1F;
        }
        call.target.paletteCount = 4;  // the caller's count
        call.target.viewPerspective = VIEW_TOP_DOWN;
        ASSERT_EQ(call.run(), RC_SUCCESS);
        EXPECT_EQ(call.storedRow(0), c.row0);
        EXPECT_EQ(call.target.viewPerspective, VIEW_TOP_DOWN);  // the raw path writes no descriptor field
        EXPECT_EQ(call.target.paletteCount, 4);
        if (c.bits == 8) {
            PaletteEntry expected[256];
            krnDefaultPalette(expected, 8);
            // Just entry 3 is compared, as it is the one the test fills in. Without a caller's
            // palette it must equal the kernel's own default for 8 bits.
            const PaletteEntry want = c.palette ? PaletteEntry{10, 20, 30, 0} : expected[3];
            EXPECT_EQ(0, std::memcmp(&call.target.palette[3], &want, 4));
        }
        EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::GetHookTable), 0u);
        EXPECT_TRUE(kernelClean(1));
    }
}

TEST(Load, FailureCodesCloseTheFile) {
    const Bytes good = bmpFile(infoHeader(header(4, 2, 8)), palette(256), rows(2, 4));
    Bytes badBits = bmpFile(infoHeader(header(4, 2, 2)), palette(4), rows(2, 4));
    Bytes noSignature = good;
    noSignature[0] = 'X';
    // 14 bytes of file header and 16 of the 40-byte info header. The palette cut on the next line
    // keeps both headers and 100 of the 1024 palette bytes, so that load gets further and fails
    // with another code.
    Bytes cutHeader(good.begin(), good.begin() + 30);
    Bytes cutPalette(good.begin(), good.begin() + 54 + 100);
    Bytes header13 = bmpFile(infoHeader(header(4, 2, 8, 0, 13)), palette(256), rows(2, 4));
    Bytes badArray = bitmapArray(good);
    // The array's header takes 14 bytes, so bytes 14 and 15 are the "BM" of its first image.
    badArray[15] = 'X';
    Bytes iconBadDir = iconFile(1, {{4, 4, 0, 1, 8, iconImage(4, 4, 8)}});
    iconBadDir[2] = 3;
    Bytes icon12 = iconFile(1, {{4, 4, 0, 1, 8, iconImage(4, 4, 8)}});
    // The image follows the 6-byte directory header and one 16-byte entry, so byte 22 is its
    // header size. Twelve bytes is accepted in a bitmap file but not in an icon.
    put32(icon12, 22, 12);
    Bytes iconShort = iconFile(1, {{4, 4, 0, 1, 8, iconImage(4, 4, 8)}});
    // Byte 18 is the entry's image offset. It now points 4 bytes before the end of the file,
    // leaving too little for an image header.
    put32(iconShort, 18, static_cast<uint32_t>(iconShort.size() - 4));
    Bytes pixelOffsetPast = good;
    put32(pixelOffsetPast, 10, 0x80000010);  // beyond what a seek can reach
    Bytes zeroWidth = bmpFile(infoHeader(header(0, 2, 8)), palette(256), rows(2, 4));
    // The smallest 32-bit value has no positive counterpart, so it cannot be turned into a row
    // count by changing its sign.
    Bytes minHeight = bmpFile(infoHeader(header(4, INT32_MIN, 8)), palette(256), rows(2, 4));
    // One row alone would take 3 * 2^30 bytes, and there are 4096 of them, far beyond what 32 bits
    // can count.
    Bytes huge = bmpFile(infoHeader(header(0x40000000, 0x1000, 24)), {}, rows(2, 4));
    Bytes oddCompression = bmpFile(infoHeader(header(1, 2, 24, 9)), {}, rows(2, 4));
    struct Case {
        const char* what;
        Bytes file;
        int32_t bits, rc;
    };
    const Case cases[] = {
        {"no known signature", noSignature, 8, RC_FORMAT},
        {"header cut short", cutHeader, 8, RC_FORMAT},
        {"palette cut short", cutPalette, 8, RC_READ},
        {"13-byte header", header13, 8, RC_FORMAT},
        {"array without BM", badArray, 8, RC_FORMAT},
        {"file of 2 bits", badBits, 8, RC_FORMAT},
        {"icon directory type 3", iconBadDir, 8, RC_FORMAT},
        {"icon entry with a 12-byte header", icon12, 8, RC_FORMAT},
        {"icon entry past the end", iconShort, 8, RC_READ},
        {"pixel data past the end", pixelOffsetPast, 8, RC_SEEK},
        {"width 0", zeroWidth, 8, RC_FORMAT},
        {"height INT32_MIN", minHeight, 8, RC_FORMAT},
        {"sizes beyond 32 bits", huge, 24, RC_FORMAT},
        {"unknown compression", oddCompression, 24, RC_FORMAT},
        {"empty file", {}, 8, RC_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadCall call(c.file, 4, 2, c.bits);
        EXPECT_EQ(call.run(), c.rc);
        EXPECT_TRUE(call.rows.empty());
        EXPECT_TRUE(kernelClean(1));
    }
    // A target of 2 bits is refused before the file is opened; a missing file cannot be opened.
    LoadCall twoBits(good, 4, 2, 2);
    EXPECT_EQ(twoBits.run(), RC_BITS_PER_PIXEL);
    EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::FileOpen), 0u);
    LoadCall missing(good, 4, 2, 8);
    std::filesystem::remove(missing.dir / "f");
    EXPECT_EQ(missing.run(), RC_OPEN_READ);
    // The size checks come before any allocation.
    LoadCall hugeCall(huge, 4, 2, 24);
    EXPECT_EQ(hugeCall.run(), RC_FORMAT);
    // run() resets the counts, so nothing from building the LoadCall is included: a 0 here means
    // the load itself asked for no memory.
    EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::Alloc), 0u);
}

TEST(Load, KernelFailuresArePassedOn) {
    // 26 bytes of headers and 256 entries of 3 bytes come first, then a gap of 4, so the pixel
    // data does not start where the palette ends.
    const Bytes os2 = bmpFile(coreHeader(4, 2, 8), palette(256, 3), rows(2, 4), 26 + 768 + 4);
    struct Case {
        const char* what;
        orvkrnu::Fault fault;
        int32_t rc;
    };
    // A fault names a service, which call of it fails and what that call returns. The call numbers
    // follow the driver's order of allocations and seeks, so adding or moving one there shifts the
    // cases: allocation 1 is the palette, 2 the row and 3 the read buffer.
    const Case cases[] = {
        {"palette buffer", {orvkrnu::Service::Alloc, 1, 0}, RC_NO_MEMORY},
        {"row buffer", {orvkrnu::Service::Alloc, 2, 0}, RC_NO_MEMORY},
        {"read buffer", {orvkrnu::Service::Alloc, 3, 0}, RC_NO_MEMORY},
        {"seek to the pixel data", {orvkrnu::Service::FileSeek, 3, 5}, RC_SEEK},
        {"loadRow refuses", {orvkrnu::Service::LoadRow, 1, -123}, -123},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadCall call(os2, 4, 2, 8);
        orvkrnu::reset();
        // Injected after the reset and followed by fltLoad directly, because run() would reset
        // again in between.
        orvkrnu::injectFault(c.fault);
        call.request.loadRow = orvkrnu::loadRow;
        EXPECT_EQ(fltLoad(&call.request), c.rc);
        orvkrnu::clearFaults();
        EXPECT_TRUE(kernelClean(1));
    }
}

TEST(Load, TargetWiderThanTheFile) {
    // The kernel's target has longer rows than the file: rows are read at the file's length.
    const Bytes pixels = rows(3, 4);
    LoadCall c(bmpFile(infoHeader(header(4, 3, 8)), palette(256), pixels), 64, 3, 8);
    ASSERT_EQ(c.run(), RC_SUCCESS);
    // Read at the target's length of 64 bytes, row 1 would start far beyond the 12 bytes of
    // pixels. Only the first 4 bytes are compared, as the file says nothing about the others.
    EXPECT_EQ(Bytes(c.rows[1].bytes.begin(), c.rows[1].bytes.begin() + 4), Bytes(pixels.begin() + 4, pixels.begin() + 8));
    EXPECT_TRUE(kernelClean(1));
}

TEST(Load, PngEntries) {
    // Page 2 is a 16 x 3 RGBA stream with colour-count byte 0.
    const Bytes stream = pngStream(16, 3, true);
    const Bytes icon = iconFile(1, {{8, 8, 2, 1, 1, iconImage(8, 8, 1)}, {16, 3, 0, 0, 32, stream}});
    LoadCall c(icon, 16, 3, 32, FMT_ICON_LARGE);
    // The constructor leaves this callback null. Tests that load a PNG entry have to supply it,
    // since the stream is decoded through it.
    c.request.loadFromMemory = orvkrnu::loadFromMemory;
    c.options.page = 2;
    ASSERT_EQ(c.run(), RC_SUCCESS);
    ASSERT_EQ(c.rows.size(), 3u);
    EXPECT_EQ(c.rows[0].flags, 7u);
    EXPECT_EQ(c.rows[1].flags, 3u);
    EXPECT_EQ(c.rows[2].flags, 11u);
    EXPECT_EQ(c.info.format, FMT_ICON_LARGE);
    EXPECT_EQ(c.info.flags, 0x1000u);
    EXPECT_EQ(c.target.paletteCount, 0);
    EXPECT_EQ(c.target.viewPerspective, VIEW_TOP_DOWN);
    // Row 0 is the stream's top row, whose first pixel is RGBA 0, 7, 14, 21 (BGRA in the bitmap).
    EXPECT_EQ(c.storedRow(0)[0], 2 * 7);
    EXPECT_EQ(c.storedRow(0)[2], 0);
    EXPECT_EQ(c.storedRow(0)[3], 3 * 7);
    EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::LoadFromMemory), 1u);
    EXPECT_TRUE(kernelClean(1));

    // A directory that says 8 bits over the RGBA stream: the rows are the stream's own, 32 bits with alpha.
    {
        Bytes eight = icon;
        // Skips the 6-byte directory header and the first 16-byte entry to reach the bit count, at
        // byte 6 of the second entry.
        put16(eight, 6 + 16 + 6, 8);
        LoadCall lying(eight, 16, 3, 32, FMT_ICON_LARGE);
        lying.request.loadFromMemory = orvkrnu::loadFromMemory;
        lying.options.page = 2;
        ASSERT_EQ(lying.run(), RC_SUCCESS);
        EXPECT_EQ(lying.storedRow(0), c.storedRow(0));
        EXPECT_EQ(lying.storedRow(2), c.storedRow(2));
    }

    struct Case {
        const char* what;
        orvkrnu::Fault fault;
        int32_t rc;
    };
    // For a PNG entry allocation 1 holds the stream and allocation 2 the row, unlike the order for
    // bitmap files. The last case refuses the second row, so it fails with one row already
    // delivered.
    const Case failures[] = {
        {"stream buffer", {orvkrnu::Service::Alloc, 1, 0}, RC_NO_MEMORY},
        {"decoder", {orvkrnu::Service::LoadFromMemory, 1, -55}, -55},
        {"row buffer", {orvkrnu::Service::Alloc, 2, 0}, RC_NO_MEMORY},
        {"loadRow", {orvkrnu::Service::LoadRow, 2, 0}, 0},
    };
    for (const Case& f : failures) {
        SCOPED_TRACE(f.what);
        LoadCall call(icon, 16, 3, 32, FMT_ICON_LARGE);
        call.request.loadFromMemory = orvkrnu::loadFromMemory;
        call.request.loadRow = orvkrnu::loadRow;
        call.options.page = 2;
        orvkrnu::reset();
        orvkrnu::injectFault(f.fault);
        EXPECT_EQ(fltLoad(&call.request), f.rc);
        orvkrnu::clearFaults();
        // Two bitmaps are held here: those of call and of c from the top of the test.
        EXPECT_TRUE(kernelClean(2));
    }
    // A byte size reaching past the end of the file fails before the decoder runs.
    Bytes past = icon;
    // Byte 8 of the second entry is its byte size. The stream is the last thing in the file, so
    // 100 more bytes cannot be read.
    put32(past, 6 + 16 + 8, static_cast<uint32_t>(stream.size() + 100));
    LoadCall shortCall(past, 16, 3, 32, FMT_ICON_LARGE);
    shortCall.request.loadFromMemory = orvkrnu::loadFromMemory;
    shortCall.options.page = 2;
    EXPECT_EQ(shortCall.run(), RC_READ);
    EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::LoadFromMemory), 0u);
}

TEST(PixelLimit, RefusedBeforeAnyPixelStorageAndTellableFromNoMemory) {
    // The limit outlasts the test that sets it, so the destructor puts it back to 0 even when a
    // failed ASSERT leaves the test early. The images below have 4 * 3 = 12 pixels, one more than
    // the 11 allowed.
    struct Limit {
        explicit Limit(uint64_t n) { orv::setMaxPixels(n); }
        ~Limit() { orv::setMaxPixels(0); }
    } limit(11);
    TempDir dir;
    writeFile(dir / "a.bmp", bmpFile(infoHeader({40, 4, 3, 8}), palette(256), Bytes(12, 0)));
    writeFile(dir / "raw", Bytes(12, 0));
    const Bytes stream = pngStream(4, 3);
    writeFile(dir / "a.ico", iconFile(1, {{4, 3, 0, 0, 24, stream}}));
    ASSERT_TRUE(orv::writePng((dir / "a.png").string(), orv::fromRgba(std::vector<uint8_t>(4 * 3 * 4, 9), 4, 3)));

    orv::RawDescription raw;
    raw.width = 4;
    raw.height = 3;
    for (const auto& [what, load] : std::vector<std::pair<const char*, std::function<orv::LoadResult()>>>{
             {"BMP", [&] { return orv::load((dir / "a.bmp").string()); }},
             {"PNG icon entry", [&] { return orv::load((dir / "a.ico").string()); }},
             {"raw", [&] { return orv::loadRaw((dir / "raw").string(), raw); }}}) {
        SCOPED_TRACE(what);
        // Clears the counts left by the previous loader, so the zeros checked below are about this
        // one.
        orvkrnu::reset();
        const orv::LoadResult r = load();
        EXPECT_EQ(r.result, RC_NO_MEMORY);
        EXPECT_TRUE(r.aboveLimit);
        // The size is reported although no image was made, so a caller can say what was refused.
        EXPECT_EQ(r.width, 4);
        EXPECT_EQ(r.height, 3);
        EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::BitmapAllocate), 0u);
        EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::BitmapInit), 0u);
    }
    orv::Image png;
    orv::Limit above = orv::Limit::None;
    std::string error;
    EXPECT_FALSE(orv::readPng((dir / "a.png").string(), png, &error, &above));
    EXPECT_EQ(above, orv::Limit::Pixels);
    EXPECT_EQ(error, (dir / "a.png").string() + ": the image is 4 x 3 pixels, above the limit of 11");

    // The kernel's PNG decoder refuses too, before it decodes anything.
    BitmapDescriptor decoded{};
    EXPECT_EQ(orvkrnu::loadFromMemory(stream.data(), &decoded, BITMAP_DESCRIPTOR_SIZE, 24, 1,
                                      static_cast<uint32_t>(stream.size()), 0, nullptr),
              RC_NO_MEMORY);

    // At the limit, and a real shortage of memory, which is not the limit.
    orv::setMaxPixels(12);
    // Twelve pixels against a limit of 12: the limit itself is still allowed.
    EXPECT_EQ(orv::load((dir / "a.bmp").string()).result, RC_SUCCESS);
    EXPECT_TRUE(orv::readPng((dir / "a.png").string(), png, &error, &above));
    // The variable still held Limit::Pixels from the refusal above, so a successful read must set
    // it back.
    EXPECT_EQ(above, orv::Limit::None);
    orvkrnu::reset();
    // The first bitmap allocation now fails while the size is within the limit. The result code is
    // the same RC_NO_MEMORY, and aboveLimit is what tells the two apart.
    orvkrnu::injectFault({orvkrnu::Service::BitmapAllocate, 1, 0});
    const orv::LoadResult shortage = orv::load((dir / "a.bmp").string());
    orvkrnu::clearFaults();
    EXPECT_EQ(shortage.result, RC_NO_MEMORY);
    EXPECT_FALSE(shortage.aboveLimit);
    EXPECT_TRUE(kernelClean());
}
