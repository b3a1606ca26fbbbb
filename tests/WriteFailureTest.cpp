// Writes the disk refuses: fltSave gives RC_WRITE whichever write of a new file fails,
// the last flush too (it asks the kernel before it closes the file); orv::save and
// orv::deletePage give a failure whichever write fails, and on a real file system that
// is full.

#include <algorithm>
#include <string>

#include "kernel/Codes.h"
#include "api/Api.h"
#include "orvkrnu/Control.h"
#include "tests/SaveSupport.h"
#include "tests/Support.h"

namespace {

orv::Image picture(int32_t width, int32_t height) {
    return colourImage(width, height, [](int32_t x, int32_t y) { return 0x10101u * static_cast<uint32_t>((x ^ y) & 0xFF); });
}

Bytes threePages() {
    return iconFile(1, {{8, 8, 2, 1, 1, iconImage(8, 8, 1)}, {32, 32, 0, 1, 24, iconImage(32, 32, 24)},
                        {16, 16, 16, 1, 4, iconImage(16, 16, 4)}});
}

// Runs `call` once to count its system writes, then once with each of them refused:
// a failure every time (a read that had to flush first gives RC_READ), and RC_WRITE for
// the last, the flush of what the kernel still holds at the end.
template <typename Prepare, typename Call>
void everyWriteRefused(Prepare prepare, Call call) {
    prepare();
    orvkrnu::reset();
    ASSERT_EQ(call(), RC_SUCCESS);
    const uint32_t writes = orvkrnu::calls(orvkrnu::Service::SystemWrite);
    ASSERT_GT(writes, 1u);  // the last one flushes what the kernel held at the end
    for (uint32_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE("system write " + std::to_string(n) + " of " + std::to_string(writes));
        prepare();
        orvkrnu::reset();
        orvkrnu::injectFault({orvkrnu::Service::SystemWrite, n, 0});
        const int32_t rc = call();
        EXPECT_NE(rc, RC_SUCCESS);
        if (n == writes) {
            EXPECT_EQ(rc, RC_WRITE);
        }
        orvkrnu::reset();
        EXPECT_TRUE(kernelClean());
    }
}

}  // namespace

TEST(WriteFailures, SaveFailsWhicheverWriteTheDiskRefuses) {
    TempDir dir;
    const orv::Image image = picture(300, 200);  // 180 KB: flushes while writing, and the last at the end
    everyWriteRefused([] {}, [&] { return orv::save(image, (dir / "out.bmp").string(), FMT_BMP_WIN, 24); });
}

// The filter itself, without the API's record of failed writes: a new file of every
// kind whose writes the disk refuses, each of them in turn, is RC_WRITE. A picture of
// 300 x 200 flushes while its rows are written; the last flush (of 5 x 3, the only one)
// comes when the save asks whether every write reached the file.
TEST(WriteFailures, FltSaveReportsEveryRefusedWriteOfANewFile) {
    struct Case {
        int32_t format, bits, width, height;
        uint32_t patchSkipped = 0;  // the system write whose refusal only skips a size patch
    };
    const Case cases[] = {
        {FMT_BMP_WIN, 24, 5, 3},  {FMT_BMP_WIN, 24, 300, 200}, {FMT_BMP_OS2V1, 8, 5, 3}, {FMT_BMP_OS2V2, 4, 5, 3},
        {FMT_ICON, 8, 5, 3},      {FMT_CURSOR, 1, 5, 3},       {FMT_ICON_LARGE, 32, 5, 3},
        // Run-length rows: the rows go out when the length for the size patches is asked
        // (1); the file size patched at offset 2 when the seek to the image size at 34 is
        // made (2), which fails and skips that best-effort patch, and the file size then
        // reaches the file with the check (3).
        {FMT_BMP_WIN_RLE, 8, 5, 3, 2},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const orv::Image image = picture(c.width, c.height);
        uint32_t writes = 0;
        {
            SaveCall call(image, dir / "out", c.format, c.bits);
            orvkrnu::reset();
            ASSERT_EQ(call.run(), RC_SUCCESS);
            writes = orvkrnu::calls(orvkrnu::Service::SystemWrite);
        }
        for (uint32_t n = 1; n <= writes; ++n) {
            SCOPED_TRACE(testing::Message() << "format " << c.format << ", " << c.width << " x " << c.height
                                            << ", system write " << n << " of " << writes);
            SaveCall call(image, dir / "out", c.format, c.bits);
            orvkrnu::reset();
            orvkrnu::injectFault({orvkrnu::Service::SystemWrite, n, 0});
            EXPECT_EQ(call.run(), n == c.patchSkipped ? RC_SUCCESS : RC_WRITE);
            orvkrnu::clearFaults();
        }
    }
    orvkrnu::reset();
    EXPECT_TRUE(kernelClean());
}

TEST(WriteFailures, PageDeletionFailsWhicheverWriteTheDiskRefuses) {
    TempDir dir;
    const std::string icon = (dir / "three.ico").string();
    everyWriteRefused([&] { writeFile(icon, threePages()); }, [&] { return orv::deletePage(icon, 2); });
}

#if !defined(_WIN32)
// The save of a picture larger than the room left must fail.
TEST(WriteFailures, SaveOnAFullDiskFails) {
    TempDir dir;
    const SmallDisk disk(dir.path(), 256 * 1024);
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    ASSERT_NO_FATAL_FAILURE(disk.fill(16 * 1024));
    const std::string out = (disk.at / "out.bmp").string();
    EXPECT_EQ(orv::save(picture(10, 10), out, FMT_BMP_WIN, 24), RC_SUCCESS);  // 354 bytes fit
    EXPECT_EQ(orv::save(picture(100, 100), (disk.at / "big.bmp").string(), FMT_BMP_WIN, 24), RC_WRITE);  // 30 KB do not
    EXPECT_TRUE(kernelClean());
}

// A page edit in place whose image does not fit fails. The filter changes the directory
// only once the image is in the file, so every page stays as it was. What part of the
// image the disk took stays behind the old end, unreferenced: the kernel keeps the
// refused bytes pending, so the file cannot be cut back while the disk is full.
TEST(WriteFailures, PageEditOnAFullDiskKeepsEveryPage) {
    TempDir dir;
    const SmallDisk disk(dir.path(), 256 * 1024);
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    const std::string icon = (disk.at / "three.ico").string();
    const Bytes before = threePages();
    writeFile(icon, before);
    ASSERT_NO_FATAL_FAILURE(disk.fill(16 * 1024));
    struct Edit {
        const char* what;
        int32_t format;
        uint32_t flags;
    };
    for (const Edit& e : {Edit{"insert", FMT_ICON, SAVE_INSERT_PAGE}, Edit{"replace", FMT_ICON_LARGE, SAVE_REPLACE_PAGE},
                          Edit{"append", FMT_ICON, 0}}) {
        SCOPED_TRACE(e.what);
        orv::SaveOptions options;
        options.fileFlags = e.flags;
        options.page = e.flags == 0 ? 4 : 1;
        EXPECT_EQ(orv::save(picture(160, 160), icon, e.format, 24, options), RC_WRITE);  // 77 KB do not fit
        const Bytes after = readFile(icon);
        ASSERT_GE(after.size(), before.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
        for (int32_t page = 1; page <= 3; ++page) EXPECT_EQ(orv::load(icon, page).result, RC_SUCCESS) << page;
    }
    EXPECT_TRUE(kernelClean());
}
#endif
