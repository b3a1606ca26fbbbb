// Decodes of the shared corpus against python3-pil, the outside reference, and
// truncated files.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "kernel/Codes.h"
#include "api/Api.h"
#include "tests/References.h"

namespace fs = std::filesystem;

namespace {

Rgba decodePng(const fs::path& png) {
    orv::Image image;
    EXPECT_TRUE(orv::readPng(png.string(), image));
    return {image.width, image.height, orv::toRgba(image)};
}

}  // namespace

TEST(LoadCorpus, GoodFilesDecodeAsTheReferenceDoes) {
    if (corpusDir().empty()) GTEST_SKIP() << "the shared corpus is not beside this checkout";
    if (const std::string why = referencesMissing(true, false); !why.empty()) GTEST_SKIP() << why;
    std::vector<fs::path> files;
    for (const char* sub : {"g", "x"})
        for (const auto& e : fs::directory_iterator(corpusDir() / sub)) files.push_back(e.path());
    TempDir dir;
    const auto reference = pilDecode(dir, files);

    // Where our rules or the reference's limits decide otherwise.
    struct Rule {
        const char* why;
        int32_t result;        // our result
        const char* rendering; // the suite's own rendering to compare with instead, if any
    };
    const std::map<std::string, Rule> rules = {
        {"rgb32bf.bmp", {"the reference refuses this file's masks, shifted up by 8", RC_SUCCESS, "rgb24.png"}},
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

// Every length of every corpus file, one suite directory per test so they run in
// parallel (the bad files' results are pinned in tests/corpus-checksums.txt). A cut
// file gets a code the filter names, and a file whose whole load fails fails cut too:
// taking bytes away never makes a refused file acceptable.
class LoadTruncations : public ::testing::TestWithParam<const char*> {};

TEST_P(LoadTruncations, EveryLengthGetsANamedCodeAndNoRefusalTurnsIntoSuccess) {
    if (corpusDir().empty()) GTEST_SKIP() << "the shared corpus is not beside this checkout";
    TempDir dir;
    const fs::path cut = dir / "cut.bmp";
    for (const auto& e : fs::directory_iterator(corpusDir() / GetParam())) {
        SCOPED_TRACE(e.path().filename().string());
        const bool wholeLoads = orv::load(e.path().string()).result == RC_SUCCESS;
        writeFile(cut, readFile(e.path()));
        for (auto length = static_cast<std::uintmax_t>(fs::file_size(cut)) + 1; length-- > 0;) {
            fs::resize_file(cut, length);
            const orv::LoadResult r = orv::load(cut.string());
            ASSERT_STRNE(orv::resultName(r.result), "") << length << ": " << r.result;
            if (!wholeLoads) {
                ASSERT_NE(r.result, RC_SUCCESS) << length;
            }
        }
        EXPECT_TRUE(kernelClean());
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, LoadTruncations, ::testing::Values("g", "b", "x"));
