// orv::layout: the facts of a file's headers that fltInfo does not report, read
// through layouts/ from the bitmap header, the icon directory and the page's image.

#include <optional>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "api/Api.h"
#include "tests/Support.h"

TEST(Layout, ReadsWhatEachKindOfFileSays) {
    TempDir dir;
    const Bytes bmp = bmpFile(infoHeader({40, 4, 2, 8, 1}), palette(256), {0, 1});
    Bytes cut = bmp;
    cut.resize(30);  // 16 bytes of the info header: its size, not its compression
    Bytes notAnArray(40, 0);
    notAnArray[0] = 'B';
    notAnArray[1] = 'A';
    put32(notAnArray, 14, 40);  // the array's first image has no "BM"
    const Bytes icon = iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}, {20, 10, 0, 0, 0, pngStream(20, 10, true)}});
    const Bytes cursor = iconFile(2, {{4, 4, 0, 3, 1, iconImage(4, 4, 1)}, {4, 4, 0, 7, 9, iconImage(4, 4, 4)}});
    using Hotspot = std::optional<std::array<uint16_t, 2>>;
    struct Case {
        const char* what;
        Bytes file;
        int32_t page;
        std::optional<uint32_t> headerSize, compression, pixelOffset;
        bool png;
        Hotspot hotspot;
    };
    const Case cases[] = {
        {"BMP", bmp, 1, 40, 1, 14 + 40 + 1024, false, {}},
        {"bitmap array", bitmapArray(bmp), 1, 40, 1, 14 + 14 + 40 + 1024, false, {}},
        {"header cut short", cut, 1, 40, {}, 14 + 40 + 1024, false, {}},
        {"OS/2 1.x", bmpFile(coreHeader(2, 2, 24), {}, Bytes(16, 0)), 1, 12, 0, 26, false, {}},
        {"an array without a bitmap", notAnArray, 1, {}, {}, {}, false, {}},
        {"icon page 1", icon, 1, 40, 0, {}, false, {}},
        {"icon page 2, PNG", icon, 2, {}, {}, {}, true, {}},
        {"a page past the last is the last", icon, 9, {}, {}, {}, true, {}},
        {"cursor page 2", cursor, 2, 40, 0, {}, false, Hotspot{{7, 9}}},
        {"not of the family", Bytes(64, 7), 1, {}, {}, {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir / "f", c.file);
        const orv::Layout l = orv::layout((dir / "f").string(), c.page);
        EXPECT_EQ(l.fileSize, c.file.size());
        EXPECT_EQ(l.headerSize, c.headerSize);
        EXPECT_EQ(l.compression, c.compression);
        EXPECT_EQ(l.pixelOffset, c.pixelOffset);
        EXPECT_EQ(l.png, c.png);
        EXPECT_EQ(l.hotspot, c.hotspot);
    }
    EXPECT_TRUE(kernelClean());
}

#if !defined(_WIN32)
// A FIFO at the name is no file to lay out: nothing is read from it, and no writer is
// waited for, which would hold the caller for ever.
TEST(Layout, AFifoIsNoFileAndIsNotWaitedFor) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const orv::Layout l = orv::layout((dir / "fifo").string(), 1);
    EXPECT_EQ(l.fileSize, 0u);
    EXPECT_FALSE(l.headerSize);
    EXPECT_TRUE(kernelClean());
}
#endif
