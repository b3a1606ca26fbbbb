// The row paths: rows converted once, rows gathered into writes, the save callbacks'
// converter cache, and the kernel's call counts kept per thread.

#include <gtest/gtest.h>

#include <thread>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "kernel/Services.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"
#include "tests/SaveSupport.h"

namespace {

// The stored rows of a load into a target of the file's size, with the short-row option.
std::vector<Bytes> loadRows(const std::filesystem::path& path, int32_t width, int32_t height, int32_t bits) {
    const std::u16string name = orv::widePath(path.string());
    InfoRecord info{};
    info.format = FMT_BMP_WIN;
    FileOptions options{};
    options.page = 1;
    options.flags = OPT_ACCEPT_SHORT_ROWS;
    BitmapDescriptor target{};
    EXPECT_EQ(krnBitmapInit(&target, BITMAP_DESCRIPTOR_SIZE, width, height, bits), 1);
    EXPECT_EQ(krnBitmapAllocate(&target, 1), 1);
    LoadRequest request{};
    request.fileName = name.c_str();
    request.target = &target;
    request.loadRow = orvkrnu::loadRow;
    request.readBufferSize = 5;
    request.info = &info;
    request.options = &options;
    EXPECT_EQ(fltLoad(&request), RC_SUCCESS);
    std::vector<Bytes> rows;
    for (int32_t y = 0; y < height; ++y) {
        Bytes row(static_cast<size_t>(target.bytesPerRow));
        krnBitmapGetRow(&target, row.data(), y, target.bytesPerRow);
        rows.push_back(row);
    }
    krnBitmapFree(&target);
    return rows;
}

}  // namespace

// Bytes a short file does not hold keep the previous row's, which were converted
// already: they must not be converted a second time.
TEST(Rows, StoredRowsAreConvertedOnce) {
    struct Case {
        const char* what;
        uint16_t bits;
        uint32_t masks[3];  // red, green, blue
        Bytes row;          // the one stored row the file holds
        Bytes converted;    // that row as loadRow gets it
    };
    const Case cases[] = {
        {"16-bit 5-6-5", 16, {0xF800, 0x07E0, 0x001F}, {0x00, 0xF8, 0xE0, 0x07}, {0x00, 0x7C, 0xE0, 0x03}},
        {"32-bit red in the low byte", 32, {0xFF, 0xFF00, 0xFF0000}, {0x11, 0x22, 0x33, 0x44}, {0x33, 0x22, 0x11, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Header h;
        h.width = c.bits == 16 ? 2 : 1;
        h.height = 3;
        h.bits = c.bits;
        h.compression = 3;
        const Bytes masks = bitMasks(c.masks[0], c.masks[1], c.masks[2]);
        writeFile(dir / "short.bmp", bmpFile(infoHeader(h), masks, c.row));
        const std::vector<Bytes> rows = loadRows(dir / "short.bmp", h.width, 3, c.bits);
        for (const Bytes& row : rows) EXPECT_EQ(row, c.converted);
    }
    EXPECT_TRUE(kernelClean());
}

// Short rows go out gathered in blocks, long ones one write each: every size on both
// sides of the block's half, and enough rows to fill several blocks, read back whole.
TEST(Rows, GatheredRowsReachTheFile) {
    TempDir dir;
    for (const int32_t width : {1, 5, 2730, 2731, 2732, 4000}) {
        SCOPED_TRACE(width);
        const int32_t height = width < 100 ? 9000 : 5;
        const orv::Image image =
            colourImage(width, height, [](int32_t x, int32_t y) { return uint32_t(x * 7 + y * 13) * 0x010203u & 0xFFFFFF; });
        const auto path = dir / "g.bmp";
        ASSERT_EQ(saveFile(image, path, FMT_BMP_WIN, 24), RC_SUCCESS);
        const orv::LoadResult back = orv::load(path.string());
        ASSERT_EQ(back.result, RC_SUCCESS);
        EXPECT_EQ(orv::toRgba(back.image), orv::toRgba(image));
    }
    EXPECT_TRUE(kernelClean());
}

// saveGetRow keeps the converter it found last; once saveFinish has released it, the
// same output descriptor is refused, and the next save's converter is its own.
TEST(Rows, ReleasedConverterIsNotUsed) {
    const orv::Image first = paletteImage(4, 8, {{1, 2, 3, 4}});
    const orv::Image second = paletteImage(4, 8, {{9, 9, 9, 9}});
    BitmapDescriptor* a = orv::bitmapFromImage(first);
    BitmapDescriptor* b = orv::bitmapFromImage(second);
    BitmapDescriptor* output = nullptr;
    void* row = nullptr;
    SavePaletteBlock* palette = nullptr;
    uint32_t flags = 0;
    ASSERT_EQ(orvkrnu::saveStart(a, &output, 8, &flags, &row, 1, FMT_BMP_WIN, 0, &palette), RC_SUCCESS);
    ASSERT_EQ(orvkrnu::saveGetRow(a, output, row, 0, 1, flags, FMT_BMP_WIN, 0, palette), RC_SUCCESS);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(row), static_cast<uint8_t*>(row) + 4), Bytes({1, 2, 3, 4}));
    BitmapDescriptor* released = output;
    void* releasedRow = row;
    orvkrnu::saveFinish(a, &output, &flags, &row, &palette);
    EXPECT_EQ(orvkrnu::saveGetRow(a, released, releasedRow, 0, 1, flags, FMT_BMP_WIN, 0, nullptr), RC_PARAMETER);

    ASSERT_EQ(orvkrnu::saveStart(b, &output, 8, &flags, &row, 1, FMT_BMP_WIN, 0, &palette), RC_SUCCESS);
    ASSERT_EQ(orvkrnu::saveGetRow(b, output, row, 0, 1, flags, FMT_BMP_WIN, 0, palette), RC_SUCCESS);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(row), static_cast<uint8_t*>(row) + 4), Bytes({9, 9, 9, 9}));
    orvkrnu::saveFinish(b, &output, &flags, &row, &palette);
    orv::freeBitmap(a);
    orv::freeBitmap(b);
    EXPECT_TRUE(kernelClean());
}

// Each thread counts its own calls; the counts and the numbering of a fault take every
// thread's calls, also those of threads that have ended.
TEST(Rows, CallCountsTakeEveryThread) {
    orvkrnu::reset();
    uint8_t byte = 0;
    auto calls = [&byte](int n) {
        for (int i = 0; i < n; ++i) krnMemSet(&byte, 0, 1);
    };
    std::thread one(calls, 30000), two(calls, 20000);
    one.join();
    two.join();
    calls(5);
    EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::MemSet), 50005u);
    // Threads one after the other: each takes the block the last one gave back.
    for (int i = 0; i < 20; ++i) std::thread(calls, 10).join();
    EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::MemSet), 50205u);

    // The 3rd allocation fails whichever thread makes it.
    orvkrnu::reset();
    std::thread([] { krnFree(krnAlloc(1, 1, 0, "t"), 0, "t"); }).join();
    void* second = krnAlloc(1, 1, 0, "t");
    EXPECT_NE(second, nullptr);
    orvkrnu::injectFault({orvkrnu::Service::Alloc, 3, 0});
    EXPECT_EQ(krnAlloc(1, 1, 0, "t"), nullptr);
    orvkrnu::clearFaults();
    krnFree(second, 0, "t");
    orvkrnu::reset();
    EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::MemSet), 0u);
    EXPECT_TRUE(kernelClean());
}
