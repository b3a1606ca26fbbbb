// The public-domain BMP suite beside the checkout and the samples of the repository:
// good files are described as their headers say; every file, and every page of an
// icon file, gives the info result, load result and pixels of the pinned table;
// truncations are described as the headers that remain say.

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/Codes.h"
#include "api/Api.h"
#include "tests/Support.h"

namespace fs = std::filesystem;

namespace {

const fs::path kTable = fs::path(ORV_SOURCE_DIR) / "tests" / "corpus-checksums.txt";

std::string codeText(int32_t code) {
    const std::string name = orv::resultName(code);
    return name.empty() ? std::to_string(code) : name;
}

uLong crcOf(uLong crc, const void* data, size_t size) {
    return size == 0 ? crc : crc32(crc, static_cast<const Bytef*>(data), static_cast<uInt>(size));
}

// What the filter makes of one file or page, as a line of the table: the info result,
// the load result, the image's width, height and depth, and the CRC-32 of what the API
// delivers: the view perspective, the pixel rows, the palette and the mask.
std::string tableLine(const std::string& key, const fs::path& path, int32_t page) {
    const orv::FileInfo info = orv::info(path.string(), page);
    const orv::LoadResult load = orv::load(path.string(), page);
    const orv::Image& image = load.image;
    const uint8_t view[4] = {static_cast<uint8_t>(image.viewPerspective), 0, 0, 0};
    uLong crc = crcOf(crc32(0, nullptr, 0), view, sizeof view);
    crc = crcOf(crc, image.pixels.data(), image.pixels.size());
    crc = crcOf(crc, image.palette.data(), image.palette.size() * sizeof(PaletteEntry));
    crc = crcOf(crc, image.mask.data(), image.mask.size());
    char tail[64];
    std::snprintf(tail, sizeof tail, " %dx%dx%d %08lx", image.width, image.height, image.bitsPerPixel, crc);
    return key + " " + codeText(info.result) + " " + codeText(load.result) + tail;
}

// The table's lines by their first word; '#' starts a comment line.
std::map<std::string, std::string> readTable() {
    std::map<std::string, std::string> lines;
    std::ifstream in(kTable);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        lines[line.substr(0, line.find(' '))] = line;
    }
    return lines;
}

}  // namespace

// The table holds a line per file of g/, b/ and x/ and per sample, and a line per page
// of each icon or cursor sample. A difference names the line that the run gives.
TEST(Corpus, EveryFileAndPageGivesThePinnedResultsAndPixels) {
    const std::map<std::string, std::string> pinned = readTable();
    ASSERT_FALSE(pinned.empty()) << "no table at " << kTable;
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& e : fs::directory_iterator(fs::path(ORV_SOURCE_DIR) / "samples"))
        if (e.path().extension() != ".py") files.push_back({"samples/" + e.path().filename().string(), e.path()});
    if (!corpusDir().empty())
        for (const char* sub : {"g", "b", "x"})
            for (const auto& e : fs::directory_iterator(corpusDir() / sub))
                files.push_back({std::string(sub) + "/" + e.path().filename().string(), e.path()});

    std::set<std::string> seen;
    for (const auto& [name, path] : files) {
        const int32_t pages = orv::info(path.string()).pages.value_or(0);
        for (int32_t page = 1; page <= (pages > 0 ? pages : 1); ++page) {
            const std::string key = pages > 0 ? name + ":" + std::to_string(page) : name;
            seen.insert(key);
            const std::string line = tableLine(key, path, page);
            auto it = pinned.find(key);
            if (it == pinned.end()) {
                ADD_FAILURE() << key << " is not in " << kTable << "; its line:\n" << line;
            } else {
                EXPECT_EQ(it->second, line) << "the line the run gives for " << key << ":\n" << line;
            }
            EXPECT_TRUE(kernelClean()) << key;
        }
    }
    for (const auto& [key, line] : pinned) {
        const bool sample = key.rfind("samples/", 0) == 0;
        if ((sample || !corpusDir().empty()) && seen.count(key) == 0)
            ADD_FAILURE() << "the table names " << key << ", which is no file or page any more";
    }
}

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

namespace {

// Every field of a description, so that two can be compared whole.
std::string described(const orv::FileInfo& i) {
    std::ostringstream out;
    out << codeText(i.result) << " format " << i.format << " " << i.width << "x" << i.height << "x" << i.bitsPerPixel
        << " bytes " << i.byteSize << " '" << i.compression << "' rows " << i.rowOrder << " colours " << i.colorOrder
        << " dpi " << i.dpiX.value_or(-1) << "," << i.dpiY.value_or(-1);
    return out.str();
}

}  // namespace

// fltInfo reads the first 64 bytes of a bitmap file and nothing else: a file cut
// anywhere behind them is described as the whole file is. A shorter one gets a
// code the filter names (its missing bytes read as zeros), and an empty one RC_READ.
TEST(Corpus, TruncationsAreDescribedByTheHeadersTheyKeep) {
    REQUIRE_CORPUS();
    TempDir dir;
    const fs::path cut = dir / "cut.bmp";
    constexpr std::uintmax_t kProbe = 64;
    size_t files = 0;
    for (const char* sub : {"g", "b", "x"}) {
        for (const auto& entry : fs::directory_iterator(corpusDir() / sub)) {
            SCOPED_TRACE(entry.path().filename().string());
            const std::string whole = described(orv::info(entry.path().string()));
            writeFile(cut, readFile(entry.path()));
            for (auto length = static_cast<std::uintmax_t>(fs::file_size(cut)) + 1; length-- > 0;) {
                fs::resize_file(cut, length);
                const orv::FileInfo info = orv::info(cut.string());
                if (length >= kProbe) {
                    ASSERT_EQ(described(info), whole) << length;
                } else {
                    ASSERT_STRNE(orv::resultName(info.result), "") << length << ": " << info.result;
                }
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
