// orvbmp convert --to FORMAT --out-dir DIR FILE...: the whole shared corpus on a pool
// of threads, each output what a conversion of that file alone writes.

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "api/Api.h"
#include "api/Image.h"
#include "tests/References.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace fs = std::filesystem;

namespace {

// Directory iteration has no fixed order, so the paths are sorted to give both runs and the checks
// on them one stable sequence. Subdirectories that do not exist are passed over.
std::vector<fs::path> corpusFiles() {
    std::vector<fs::path> files;
    const fs::path corpus = corpusDir();
    for (const char* part : {"g", "b", "x"})
        if (fs::is_directory(corpus / part))
            for (const auto& e : fs::directory_iterator(corpus / part))
                if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST(ToolBatch, ConvertsTheWholeCorpusOnManyThreads) {
    const std::vector<fs::path> files = corpusFiles();
    if (files.empty()) GTEST_SKIP() << "the shared corpus is absent (../shared/corpus/bmpsuite)";
    TempDir dir;
    std::string list;
    std::set<std::string> stems;
    for (const fs::path& f : files) {
        list += " " + quoted(f);
        stems.insert(f.stem().string());
    }
    // Both runs get the same files in the same order and differ in thread count and output
    // directory, so any other difference between them comes from the threading.
    const ToolRun many = run("convert --to png --out-dir " + quoted(dir / "many") + " -j 8" + list);
    const ToolRun one = run("convert --to png --out-dir " + quoted(dir / "one") + " -j 1" + list);
    EXPECT_EQ(many.status, 1) << "the b/ files cannot all convert";
    std::string oneOut = one.out;
    const std::string oneDir = (dir / "one").string();
    // The output directory is part of the printed text, so it is swapped before the comparison.
    // rfind picks its last mention, the one in the closing summary.
    oneOut.replace(oneOut.rfind(oneDir), oneDir.size(), (dir / "many").string());
    EXPECT_EQ(many.out, oneOut) << "the same failures, in the order of the files, whatever the threads";

    // One line per failure, naming the file, and a summary that adds up.
    size_t failures = 0;
    std::string summary;
    for (size_t at = 0; at < many.out.size();) {
        const size_t end = many.out.find('\n', at);
        const std::string line = many.out.substr(at, end - at);
        at = end + 1;
        // rfind with position 0 tests for a prefix. A line without it replaces the summary, so the
        // last such line is the one checked below.
        if (line.rfind("orvbmp: ", 0) == 0) {
            ++failures;
            EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const fs::path& f) { return line.rfind("orvbmp: " + f.string() + ": ", 0) == 0; }))
                << line;
        } else {
            summary = line;
        }
    }
    // Successes are counted from the directory itself, not from what the tool claims. Of 10 files
    // with 2 failure lines, 8 names must be there.
    const std::set<std::string> written = namesIn(dir / "many");
    EXPECT_EQ(summary, "converted " + std::to_string(written.size()) + " of " + std::to_string(files.size()) + " files into " +
                           (dir / "many").string() + "; " + std::to_string(failures) + " failed");
    EXPECT_EQ(written.size() + failures, files.size()) << "a file that shares a name with another is refused, not overwritten";
    EXPECT_EQ(written, namesIn(dir / "one"));

    // Each output is what converting that file alone writes, and python3-pil reads it as the filter decoded it.
    std::vector<fs::path> outputs;
    for (const fs::path& f : files) {
        const fs::path out = dir / "many" / (f.stem().string() + ".png");
        // A source without an output is one of the failures already counted above.
        if (!fs::exists(out)) continue;
        EXPECT_EQ(readFile(out), readFile(dir / "one" / out.filename())) << f;
        outputs.push_back(out);
    }
    // Without any output the comparisons below would pass without testing anything.
    ASSERT_FALSE(outputs.empty());
    // The skip comes after the checks that need no outside reader, so those have run in either
    // case.
    if (!havePil()) GTEST_SKIP() << "python3-pil is not installed";
    const auto decoded = pilDecode(dir, outputs);
    for (const fs::path& f : files) {
        const auto it = decoded.find(f.stem().string() + ".png");
        if (it == decoded.end()) continue;
        // The source is decoded directly and compared with what the outside reader saw in the PNG,
        // which covers both the decoding and the PNG writing.
        const orv::LoadResult loaded = orv::load(f.string());
        ASSERT_EQ(loaded.result, 1) << f;
        EXPECT_EQ(it->second.pixels, orv::toRgba(loaded.image)) << f;
    }
    // The loop passes over names missing from decoded, so this count is what catches an output the
    // reader could not open.
    EXPECT_EQ(decoded.size(), outputs.size());
}

// Failures are per file: the other files still convert, and a format's rule names the file.
TEST(ToolBatch, ReportsEachFailureAndGoesOn) {
    TempDir dir;
    writeRgbaPng(dir / "rgb.png", Bytes(4 * 4 * 4, 200), 4, 4);
    // A row of two 8-bit pixels is padded to four bytes, so two rows take the 8 pixel bytes given.
    writeFile(dir / "pal.bmp", bmpFile(infoHeader({40, 2, 2, 8}), palette(256), Bytes(8, 1)));
    // The file ends inside the 14-byte file header, so the signature is right but nothing after it
    // is usable.
    writeFile(dir / "bad.bmp", {'B', 'M', 0, 0});
    fs::create_directory(dir / "sub");
    // The same stem in another directory leads to the same output name, pal.bmp, and the earlier
    // argument keeps it.
    writeFile(dir / "sub" / "pal.bmp", bmpFile(infoHeader({40, 2, 2, 8}), palette(256), Bytes(8, 1)));
    const std::string out = (dir / "out").string();
    const ToolRun r = run("convert --to bmp-rle --out-dir " + quoted(dir / "out") + " " + quoted(dir / "rgb.png") + " " +
                          quoted(dir / "pal.bmp") + " " + quoted(dir / "bad.bmp") + " " + quoted(dir / "sub" / "pal.bmp"));
    EXPECT_EQ(r.status, 1);
    // Messages follow the order of the arguments. The rule of the format names the output, while
    // the unreadable file and the skipped one are named by their source.
    EXPECT_EQ(r.out, "orvbmp: " + (dir / "out" / "rgb.bmp").string() + ": bmp-rle is run-length encoded only at 4 or 8 bits per pixel, not 24; "
                                        "give --bpp 8 or --bpp 4\n"
                                        "orvbmp: " + (dir / "bad.bmp").string() +
                         ": not a file of the bitmap family, or its header is not usable (RC_FORMAT -9)\n"
                         "orvbmp: " + (dir / "sub" / "pal.bmp").string() + ": skipped, its output in " + out + " is also " +
                         (dir / "pal.bmp").string() + "'s\n"
                         "converted 1 of 4 files into " + out + "; 3 failed\n");
    EXPECT_EQ(namesIn(dir / "out"), std::set<std::string>{"pal.bmp"});
    // The surviving output must really be run-length encoded, since its name alone would not show
    // that.
    EXPECT_EQ(orv::info(out + "/pal.bmp").format, FMT_BMP_WIN_RLE);
    // With no failure the status is 0 and the summary ends without a failed count.
    const ToolRun good = run("convert --to ico --out-dir " + quoted(dir / "icons") + " " + quoted(dir / "pal.bmp"));
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out, "converted 1 of 1 files into " + (dir / "icons").string() + "\n");
    // Leaving out --to is an error in the command line, status 2, as against 1 when files fail to
    // convert.
    EXPECT_EQ(run("convert --out-dir " + quoted(dir / "x") + " " + quoted(dir / "pal.bmp")).status, 2);
}
