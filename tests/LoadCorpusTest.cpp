// Decodes of the shared corpus against python3-pil, the outside reference, and
// survival of bad and truncated files.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "kernel/Codes.h"
#include "orvkrnu/Api.h"
#include "tests/Support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

bool referenceAvailable() { return fs::exists(kPython) && std::system((std::string(kPython) + " -c 'import PIL' 2>/dev/null").c_str()) == 0; }

struct Rgba {
    int32_t width = 0, height = 0;
    Bytes pixels;
};

// Decodes every file with the reference into `dir`; a missing result means it could not.
std::map<std::string, Rgba> referenceDecode(const TempDir& dir, const std::vector<fs::path>& files) {
    std::string command = std::string(kPython) + " '" + ORV_SOURCE_DIR + "/tests/reference_decode.py' '" + dir.path().string() + "'";
    for (const fs::path& f : files) command += " '" + f.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::map<std::string, Rgba> out;
    for (const fs::path& f : files) {
        const fs::path result = dir / (f.filename().string() + ".rgba");
        if (!fs::exists(result)) continue;
        const Bytes b = readFile(result);
        Rgba r;
        r.width = static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24));
        r.height = static_cast<int32_t>(b[4] | (b[5] << 8) | (b[6] << 16) | (b[7] << 24));
        r.pixels.assign(b.begin() + 8, b.end());
        out[f.filename().string()] = r;
    }
    return out;
}

Rgba decodePng(const fs::path& png) {
    orv::Image image;
    EXPECT_TRUE(orv::readPng(png.string(), image));
    return {image.width, image.height, orv::toRgba(image)};
}

// Pixels that differ, comparing only the top `bits` bits of each channel.
size_t differences(const Bytes& a, const Bytes& b, int bits = 8) {
    if (a.size() != b.size()) return SIZE_MAX;
    const uint8_t keep = static_cast<uint8_t>(0xFF << (8 - bits));
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i += 4) {
        bool same = true;
        for (size_t c = 0; c < 4; ++c) same = same && (a[i + c] & keep) == (b[i + c] & keep);
        n += same ? 0 : 1;
    }
    return n;
}

}  // namespace

TEST(LoadCorpus, GoodFilesDecodeAsTheReferenceDoes) {
    if (corpusDir().empty()) GTEST_SKIP() << "the shared corpus is not beside this checkout";
    if (!referenceAvailable()) GTEST_SKIP() << "python3-pil is not installed";
    std::vector<fs::path> files;
    for (const char* sub : {"g", "x"})
        for (const auto& e : fs::directory_iterator(corpusDir() / sub)) files.push_back(e.path());
    TempDir dir;
    const auto reference = referenceDecode(dir, files);

    // Where our rules or the reference's limits decide otherwise.
    struct Rule {
        const char* why;
        int32_t result;        // our result
        const char* rendering; // the suite's own rendering to compare with instead, if any
    };
    const std::map<std::string, Rule> rules = {
        {"rgb32bf.bmp", {"32-bit masks other than 0xFF0000, 0xFF00, 0xFF are refused", RC_FORMAT, nullptr}},
        {"ba-bm.bmp", {"the reference cannot read bitmap arrays", RC_SUCCESS, "pal8.png"}},
        {"pal4rle.bmp", {"the reference misreads RLE4 absolute runs", RC_SUCCESS, "pal4.png"}},
    };
    for (const fs::path& f : files) {
        const std::string name = f.filename().string();
        SCOPED_TRACE(name);
        const orv::LoadResult ours = orv::load(f.string());
        auto rule = rules.find(name);
        if (rule != rules.end()) {
            SCOPED_TRACE(rule->second.why);
            ASSERT_EQ(ours.result, rule->second.result);
            if (rule->second.rendering != nullptr) {
                const Rgba expected = decodePng(corpusDir() / "html" / rule->second.rendering);
                EXPECT_EQ(differences(orv::toRgba(ours.image), expected.pixels), 0u);
            }
            continue;
        }
        ASSERT_EQ(ours.result, RC_SUCCESS);
        auto ref = reference.find(name);
        ASSERT_NE(ref, reference.end()) << "the reference could not decode it";
        ASSERT_EQ(ours.image.width, ref->second.width);
        ASSERT_EQ(ours.image.height, ref->second.height);
        // 16-bit rows are delivered as 5-5-5: five bits a channel count.
        const int bits = ours.image.bitsPerPixel == 16 ? 5 : 8;
        EXPECT_EQ(differences(orv::toRgba(ours.image), ref->second.pixels, bits), 0u);
    }
    EXPECT_TRUE(kernelClean());
}

TEST(LoadCorpus, BadFilesGetAResultCode) {
    if (corpusDir().empty()) GTEST_SKIP() << "the shared corpus is not beside this checkout";
    for (const auto& e : fs::directory_iterator(corpusDir() / "b")) {
        SCOPED_TRACE(e.path().filename().string());
        const orv::LoadResult r = orv::load(e.path().string());
        EXPECT_TRUE(r.result == RC_SUCCESS || r.result <= 0);
        EXPECT_TRUE(kernelClean());
    }
}

// Every length of every corpus file, one suite directory per test so they run in parallel.
class LoadTruncations : public ::testing::TestWithParam<const char*> {};

TEST_P(LoadTruncations, EveryLengthGetsAResultCode) {
    if (corpusDir().empty()) GTEST_SKIP() << "the shared corpus is not beside this checkout";
    TempDir dir;
    const fs::path cut = dir / "cut.bmp";
    for (const auto& e : fs::directory_iterator(corpusDir() / GetParam())) {
        SCOPED_TRACE(e.path().filename().string());
        writeFile(cut, readFile(e.path()));
        for (auto length = static_cast<std::uintmax_t>(fs::file_size(cut)) + 1; length-- > 0;) {
            fs::resize_file(cut, length);
            const orv::LoadResult r = orv::load(cut.string());
            ASSERT_TRUE(r.result == RC_SUCCESS || r.result <= 0) << length;
        }
        EXPECT_TRUE(kernelClean());
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, LoadTruncations, ::testing::Values("g", "b", "x"));
