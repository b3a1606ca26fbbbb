// The public-domain BMP suite beside the checkout: good files are described as
// their headers say, bad and truncated ones get a result code and leave nothing behind.

#include <filesystem>
#include <map>
#include <string>

#include "kernel/Codes.h"
#include "api/Api.h"
#include "tests/Support.h"

namespace fs = std::filesystem;

#define REQUIRE_CORPUS()                                                         \
    if (corpusDir().empty()) GTEST_SKIP() << "the shared corpus is not beside this checkout"

TEST(Corpus, GoodFilesAreDescribed) {
    REQUIRE_CORPUS();
    struct Expected {
        int32_t format, width, height, bits, rowOrder;
    };
    const std::map<std::string, Expected> expected = {
        {"g/pal1.bmp", {FMT_BMP_WIN, 127, 64, 1, 4}},          {"g/pal1bg.bmp", {FMT_BMP_WIN, 127, 64, 1, 4}},
        {"g/pal1wb.bmp", {FMT_BMP_WIN, 127, 64, 1, 4}},        {"g/pal4.bmp", {FMT_BMP_WIN, 127, 64, 4, 4}},
        {"g/pal4gs.bmp", {FMT_BMP_WIN, 127, 64, 4, 4}},        {"g/pal4rle.bmp", {FMT_BMP_WIN_RLE, 127, 64, 4, 4}},
        {"g/pal8-0.bmp", {FMT_BMP_WIN, 127, 64, 8, 4}},        {"g/pal8.bmp", {FMT_BMP_WIN, 127, 64, 8, 4}},
        {"g/pal8gs.bmp", {FMT_BMP_WIN, 127, 64, 8, 4}},        {"g/pal8nonsquare.bmp", {FMT_BMP_WIN, 127, 32, 8, 4}},
        {"g/pal8os2.bmp", {FMT_BMP_OS2V1, 127, 64, 8, 4}},     {"g/pal8rle.bmp", {FMT_BMP_WIN_RLE, 127, 64, 8, 4}},
        {"g/pal8topdown.bmp", {FMT_BMP_WIN, 127, 64, 8, 1}},   {"g/pal8v4.bmp", {FMT_BMP_OS2V2, 127, 64, 8, 4}},
        {"g/pal8v5.bmp", {FMT_BMP_OS2V2, 127, 64, 8, 4}},      {"g/pal8w124.bmp", {FMT_BMP_WIN, 124, 61, 8, 4}},
        {"g/pal8w125.bmp", {FMT_BMP_WIN, 125, 62, 8, 4}},      {"g/pal8w126.bmp", {FMT_BMP_WIN, 126, 63, 8, 4}},
        {"g/rgb16-565.bmp", {FMT_BMP_WIN, 127, 64, 16, 4}},    {"g/rgb16-565pal.bmp", {FMT_BMP_WIN, 127, 64, 16, 4}},
        {"g/rgb16.bmp", {FMT_BMP_WIN, 127, 64, 16, 4}},        {"g/rgb16bfdef.bmp", {FMT_BMP_WIN, 127, 64, 16, 4}},
        {"g/rgb24.bmp", {FMT_BMP_WIN, 127, 64, 24, 4}},        {"g/rgb24pal.bmp", {FMT_BMP_WIN, 127, 64, 24, 4}},
        {"g/rgb32.bmp", {FMT_BMP_WIN, 127, 64, 32, 4}},        {"g/rgb32bf.bmp", {FMT_BMP_WIN, 127, 64, 32, 4}},
        {"g/rgb32bfdef.bmp", {FMT_BMP_WIN, 127, 64, 32, 4}},   {"x/ba-bm.bmp", {FMT_BMP_OS2V1, 127, 64, 8, 4}},
    };
    size_t seen = 0;
    for (const char* sub : {"g", "x"}) {
        for (const auto& entry : fs::directory_iterator(corpusDir() / sub)) {
            const std::string key = std::string(sub) + "/" + entry.path().filename().string();
            SCOPED_TRACE(key);
            auto it = expected.find(key);
            ASSERT_NE(it, expected.end()) << "a corpus file this test does not know";
            const orv::FileInfo info = orv::info(entry.path().string());
            ASSERT_EQ(info.result, RC_SUCCESS);
            EXPECT_EQ(info.format, it->second.format);
            EXPECT_EQ(info.width, it->second.width);
            EXPECT_EQ(info.height, it->second.height);
            EXPECT_EQ(info.bitsPerPixel, it->second.bits);
            EXPECT_EQ(info.rowOrder, it->second.rowOrder);
            ++seen;
        }
    }
    EXPECT_EQ(seen, expected.size());
    EXPECT_TRUE(kernelClean());
}

TEST(Corpus, BadFilesGetAResultCode) {
    REQUIRE_CORPUS();
    for (const auto& entry : fs::directory_iterator(corpusDir() / "b")) {
        SCOPED_TRACE(entry.path().filename().string());
        const orv::FileInfo info = orv::info(entry.path().string());
        EXPECT_LE(info.result, RC_SUCCESS);
        EXPECT_TRUE(kernelClean());
    }
}

TEST(Corpus, EveryTruncationGetsAResultCode) {
    REQUIRE_CORPUS();
    TempDir dir;
    const fs::path cut = dir / "cut.bmp";
    size_t files = 0;
    for (const char* sub : {"g", "b", "x"}) {
        for (const auto& entry : fs::directory_iterator(corpusDir() / sub)) {
            SCOPED_TRACE(entry.path().filename().string());
            writeFile(cut, readFile(entry.path()));
            for (auto length = static_cast<std::uintmax_t>(fs::file_size(cut)) + 1; length-- > 0;) {
                fs::resize_file(cut, length);
                const orv::FileInfo info = orv::info(cut.string());
                ASSERT_TRUE(info.result == RC_SUCCESS || info.result <= 0) << length;
                if (length == 0) {
                    EXPECT_EQ(info.result, RC_READ);
                }
            }
            ++files;
        }
    }
    EXPECT_GT(files, 0u);
    EXPECT_TRUE(kernelClean());
}
