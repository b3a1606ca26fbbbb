// orvbmp optimize: every page in its smallest form that decodes the same, and files no
// larger than the outside writers make of the same pages.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/Api.h"
#include "tests/References.h"
#include "tests/ToolSupport.h"

namespace fs = std::filesystem;

namespace {

// A picture of `colours` colours in stripes, opaque or with a transparent corner.
fs::path striped(const TempDir& dir, const std::string& name, int32_t side, int colours, bool clearCorner) {
    Bytes rgba;
    for (int32_t y = 0; y < side; ++y)
        for (int32_t x = 0; x < side; ++x) {
            const int k = (x * 7 + y * 13) % colours;
            const bool clear = clearCorner && x < side / 4 && y < side / 4;
            // Distinct colours for distinct k: the low byte of k scattered, its high byte apart.
            rgba.insert(rgba.end(), {static_cast<uint8_t>(k * 37), static_cast<uint8_t>(10 + (k >> 8) * 40), 100,
                                     static_cast<uint8_t>(clear ? 0 : 255)});
        }
    const fs::path p = dir / (name + ".png");
    writeRgbaPng(p, rgba, side, side);
    return p;
}

// What each page of FILE decodes to: its size and RGBA pixels.
std::vector<Bytes> decodes(const TempDir&, const fs::path& file) {
    std::vector<orv::PageInfo> pages;
    std::vector<Bytes> out;
    if (orv::listPages(file.string(), pages) != 1) return out;
    for (const orv::PageInfo& p : pages) {
        const orv::LoadResult r = orv::loadPage(file.string(), p);
        Bytes page = r.result == 1 ? orv::toRgba(r.image) : Bytes{};
        put32(page, page.size(), static_cast<uint32_t>(r.image.width));
        put32(page, page.size(), static_cast<uint32_t>(r.image.height));
        out.push_back(page);
    }
    return out;
}

TEST(ToolOptimize, EachPageTakesItsFewestBitsAndDecodesTheSame) {
    TempDir dir;
    const fs::path two = striped(dir, "two", 16, 2, false), sixteen = striped(dir, "sixteen", 32, 16, true),
                   many = striped(dir, "many", 48, 300, false);
    const fs::path icon = dir / "set.ico", small = dir / "small.ico";
    ASSERT_EQ(run("convert " + quoted(two) + " " + quoted(sixteen) + " " + quoted(many) + " " + quoted(icon) + " --bpp 24").status, 0);
    // The first page again: identical images are stored once.
    ASSERT_EQ(run("pages append " + quoted(icon) + " " + quoted(two) + " --bpp 24").status, 0);
    const ToolRun r = run("optimize " + quoted(icon) + " " + quoted(small) + " --check");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(decodes(dir, small), decodes(dir, icon));
    std::vector<orv::PageInfo> pages;
    ASSERT_EQ(orv::listPages(small.string(), pages), 1);
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[0].bitsPerPixel, 1);
    EXPECT_EQ(pages[1].bitsPerPixel, 4);
    EXPECT_EQ(pages[2].bitsPerPixel, 24);
    EXPECT_FALSE(pages[0].png || pages[1].png || pages[2].png) << "bitmap pages stay bitmap pages";
    EXPECT_EQ(pages[3].offset, pages[0].offset) << "the identical page shares the first one's image";
    EXPECT_LT(fs::file_size(small), fs::file_size(icon));

    // Where PNG is allowed, a page may take it when that is smaller; it still decodes the same.
    const fs::path png = dir / "png.ico";
    ASSERT_EQ(run("optimize " + quoted(icon) + " " + quoted(png) + " --png-pages all --check").status, 0);
    EXPECT_EQ(decodes(dir, png), decodes(dir, icon));
    EXPECT_LE(fs::file_size(png), fs::file_size(small));

    // In place, a cursor keeps its hot spots and its order.
    const fs::path cursor = dir / "c.cur";
    ASSERT_EQ(run("convert " + quoted(many) + " " + quoted(two) + " " + quoted(cursor) + " --bpp 24 --hotspot 3,4").status, 0);
    const std::vector<Bytes> before = decodes(dir, cursor);
    const ToolRun inPlace = run("optimize " + quoted(cursor) + " --check");
    ASSERT_EQ(inPlace.status, 0) << inPlace.out;
    EXPECT_EQ(decodes(dir, cursor), before);
    ASSERT_EQ(orv::listPages(cursor.string(), pages), 1);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].width, 48);
    EXPECT_EQ(pages[1].bitsPerPixel, 1);
    for (const orv::PageInfo& p : pages) EXPECT_EQ(p.hotspot, (std::array<uint16_t, 2>{3, 4}));
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

// The same pages as python3-pil (PNG pages) and icotool -c (bitmap pages) write them:
// optimize's file is no larger, keeping bitmap pages, or with --png-pages all.
TEST(ToolOptimize, NoLargerThanTheOutsideWriters) {
    if (!havePil() || !haveIcotool()) GTEST_SKIP() << "needs python3-pil and icotool";
    TempDir dir;
    struct Set {
        const char* name;
        std::vector<int32_t> sizes;
        int colours;
    };
    for (const Set& set : {Set{"favicon", {16, 32, 48}, 3}, Set{"app", {16, 24, 32, 48, 64, 256}, 12}}) {
        SCOPED_TRACE(set.name);
        std::vector<fs::path> pngs;
        std::string list;
        for (int32_t s : set.sizes) {
            pngs.push_back(striped(dir, std::string(set.name) + std::to_string(s), s, set.colours, true));
            list += " " + quoted(pngs.back());
        }
        const fs::path ours = dir / "ours.ico", kept = dir / "kept.ico", png = dir / "png.ico";
        const fs::path pil = dir / "pil.ico", icotool = dir / "icotool.ico";
        ASSERT_EQ(run("convert" + list + " " + quoted(ours)).status, 0);
        ASSERT_EQ(run("optimize " + quoted(ours) + " " + quoted(kept) + " --check --png-pages none").status, 0);
        ASSERT_EQ(run("optimize " + quoted(ours) + " " + quoted(png) + " --check --png-pages all").status, 0);
        std::vector<fs::path> args = {pil};
        args.insert(args.end(), pngs.begin(), pngs.end());
        ASSERT_EQ(python("import sys\nfrom PIL import Image\nims = [Image.open(p) for p in sys.argv[2:]]\n"
                         "ims[-1].save(sys.argv[1], sizes=[i.size for i in ims], append_images=ims[:-1])\n",
                         args)
                      .status,
                  0);
        ASSERT_EQ(shell("icotool -c -o " + quoted(icotool) + list).status, 0);
        EXPECT_LE(fs::file_size(png), fs::file_size(pil));
        EXPECT_LE(fs::file_size(kept), fs::file_size(icotool));
    }
}

TEST(ToolOptimize, RefusesWhatItCannotDoAndNamesIt) {
    TempDir dir;
    const fs::path icon = dir / "x.ico";
    writeFile(icon, twoBitmapPages());
    for (const char* bad : {"--png-pages 0", "--png-pages 300", "--png-pages abc", "--png-pages 16,,32", ""})
        EXPECT_EQ(run(std::string("optimize ") + (bad[0] ? quoted(icon) + " " + bad : "")).status, 2) << bad;
    writeFile(dir / "text.ico", Bytes{'n', 'o'});
    const ToolRun r = run("optimize " + quoted(dir / "text.ico"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not an icon or cursor file"), std::string::npos) << r.out;
    // The file is read whole, so it is held to --max-memory as check holds it.
    const ToolRun limited = run("optimize " + quoted(icon) + " --max-memory 1000");
    EXPECT_EQ(limited.status, 1);
    EXPECT_NE(limited.out.find("the most --max-memory lets it read"), std::string::npos) << limited.out;
    EXPECT_EQ(readFile(icon), twoBitmapPages());
    // A page whose entry counts fewer bytes than its image takes would lose the rest in
    // the copy: refused, in place too, and the file left as it is.
    const Bytes lying = readFile(fs::path(ORV_SOURCE_DIR) / "fuzz" / "regress" / "check" / "lying-byte-count.ico");
    writeFile(dir / "lying.ico", lying);
    const ToolRun under = run("optimize " + quoted(dir / "lying.ico"));
    EXPECT_EQ(under.status, 1);
    EXPECT_NE(under.out.find("page 1's entry gives fewer bytes than its image takes; run orvbmp fix first"), std::string::npos)
        << under.out;
    EXPECT_EQ(readFile(dir / "lying.ico"), lying);
    const std::vector<fs::path> hostile = hostileFiles();
    EXPECT_FALSE(hostile.empty());
    for (const fs::path& file : hostile) {
        fs::copy_file(file, dir / "hostile.ico", fs::copy_options::overwrite_existing);
        const ToolRun h = run("optimize " + quoted(dir / "hostile.ico") + " " + quoted(dir / "out.ico") + " --check");
        EXPECT_TRUE(h.status == 0 || h.status == 1) << file << ": " << h.out;
    }
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

#if !defined(_WIN32)
// With no temporary folder to try its forms in (TMPDIR missing, the working folder one
// that no one may write), the run fails and leaves no unfinished output beside OUT.
TEST(ToolOptimize, NoFolderForItsFormsLeavesNothingBehind) {
    TempDir dir;
    const fs::path icon = dir / "x.ico", out = dir / "out.ico";
    writeFile(icon, twoBitmapPages());
    const ToolRun r = shell("cd /proc && TMPDIR=" + quoted(dir / "absent") + " " + std::string(ORV_TOOL) + " optimize " +
                            quoted(icon) + " " + quoted(out));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cannot make a folder for the forms it tries"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(temporaries(dir.path()).empty()) << r.out;
    EXPECT_EQ(readFile(icon), twoBitmapPages());
}
#endif

}  // namespace
