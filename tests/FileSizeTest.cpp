// Bitmap files larger than the kernel's files can be are refused before anything is
// written, with the limit named by the tool.

#include <gtest/gtest.h>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "tests/SaveSupport.h"
#include "tests/ToolSupport.h"

TEST(FileSize, FilesBeyondTheKernelsOffsetsAreRefusedBeforeWriting) {
    TempDir dir;
    struct Case {
        const char* what;
        int32_t format, width, height, bits;
        bool refused;
    };
    // 8-bit Windows rows of 1 pixel take 4 bytes behind 1078 bytes of headers and palette.
    const Case cases[] = {
        {"24-bit, 3 GiB", FMT_BMP_WIN, 32768, 32767, 24, true},
        {"the largest that fits", FMT_BMP_WIN, 1, 536870642, 8, false},
        {"one row more", FMT_BMP_WIN, 1, 536870643, 8, true},
        {"OS/2 1.x at its largest side", FMT_BMP_OS2V1, 65535, 65535, 8, true},
        {"OS/2 2.x", FMT_BMP_OS2V2, 65536, 32768, 8, true},
        {"run-length rows take 2 bytes at least", FMT_BMP_WIN_RLE, 1, 1 << 30, 8, true},
        {"run-length rows that may fit", FMT_BMP_WIN_RLE, 65536, 65536, 8, false},
    };
    // fltSave of a descriptor that has a size but is no kernel bitmap (the kernel makes none
    // this large): a refusal comes before saveStart looks at it; a size the file can hold
    // gets as far as saveStart, which refuses the descriptor.
    const orv::Image pixel = colourImage(1, 1, [](int32_t, int32_t) { return 0u; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / "big.bmp";
        SaveCall call(pixel, path, c.format, c.bits);
        BitmapDescriptor source{};
        source.width = c.width;
        source.height = c.height;
        source.bitsPerPixel = c.bits;
        call.request().source = &source;
        const int32_t rc = call.run();
        if (c.refused) {
            EXPECT_EQ(rc, RC_RANGE);
            EXPECT_EQ(SaveCall::watch.starts, 0);
        } else {
            EXPECT_NE(rc, RC_RANGE);
            EXPECT_EQ(SaveCall::watch.starts, 1);
        }
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(FileSize, TheToolNamesTheLimit) {
    TempDir dir;
    // A 64-byte run-length file of 32768 x 32767 pixels: at 24 bits it would be 3 GiB.
    // RLE4, two palette entries (the second white), then the end of the bitmap.
    const Bytes file = bmpFile(infoHeader({40, 32768, 32767, 4, 2, 2, 0, 0, 2}), {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}, {0, 1});
    ASSERT_EQ(file.size(), 64u);
    writeFile(dir / "tall.bmp", file);
    const ToolRun r = run("convert " + quoted(dir / "tall.bmp") + " " + quoted(dir / "out.bmp") + " --bpp 24");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("3221127222 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("at most 2147483647"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.bmp"));
    EXPECT_TRUE(temporaries(dir.path()).empty());
}
