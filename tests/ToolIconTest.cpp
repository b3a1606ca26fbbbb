// orvbmp's icon and cursor work: icons from many pictures, every page at once, hot
// spots, reclaiming space, and edits that create files. Files written are read back
// by python3-pil and icotool, the outside references.

#include <algorithm>
#include <filesystem>
#include <string>

#include "api/Api.h"
#include "api/Image.h"
#include "tests/References.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace fs = std::filesystem;

namespace {

size_t count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

}  // namespace

// The pictures of an icon in one command: 32-bit bitmap pages below 256 pixels and a PNG
// page at 256, and python3-pil reads back every alpha value of each.
TEST(ToolIcons, AnIconFromManyPicturesKeepsEveryAlpha) {
    TempDir dir;
    const int32_t sizes[] = {16, 32, 48, 256};
    std::string pictures;
    for (int32_t s : sizes) {
        writeRgbaPng(dir / ("a" + std::to_string(s) + ".png"), fadingRgba(s, s), s, s);
        pictures += quoted(dir / ("a" + std::to_string(s) + ".png")) + " ";
    }
    ToolRun r = run("convert " + pictures + quoted(dir / "x.ico"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    r = run("pages create " + quoted(dir / "y.ico") + " " + pictures);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "created " + (dir / "y.ico").string() + " with 4 pages\n");
    EXPECT_EQ(readFile(dir / "x.ico"), readFile(dir / "y.ico"));

    std::vector<orv::PageInfo> pages;
    ASSERT_EQ(orv::listPages((dir / "x.ico").string(), pages), 1);
    ASSERT_EQ(pages.size(), 4u);
    if (haveIcotool()) {
        const std::string listed = icotoolList(dir / "x.ico");
        EXPECT_EQ(count(listed, "--bit-depth=32"), 4u) << listed;
        EXPECT_NE(listed.find("--index=1 --width=256 --height=256"), std::string::npos) << "the PNG page first: " << listed;
    }
    if (!havePil()) GTEST_SKIP() << "python3-pil is not installed";
    const auto decoded = pilDecode(dir, {dir / "x.ico"});
    for (size_t i = 0; i < 4; ++i) {
        const int32_t size = sizes[(i + 3) % 4];  // the PNG page (256) first, then the others in order
        SCOPED_TRACE(size);
        EXPECT_EQ(pages[i].png, size == 256);
        const auto it = decoded.find("x.ico." + std::to_string(pages[i].offset));
        ASSERT_NE(it, decoded.end());
        EXPECT_EQ(it->second.width, size);
        EXPECT_EQ(it->second.pixels, fadingRgba(size, size));
    }
}

// A picture of on-or-off transparency reads back whole from a default (32-bit) bitmap
// page; --bpp 8 gives bitmap pages that keep only on or off; a picture above 256
// pixels is refused.
TEST(ToolIcons, BitmapPagesAndSizesAnIconCannotHold) {
    TempDir dir;
    Bytes cutout = fadingRgba(20, 10);
    for (size_t i = 3; i < cutout.size(); i += 4) cutout[i] = (i / 4) % 3 == 0 ? 0 : 255;
    writeRgbaPng(dir / "cutout.png", cutout, 20, 10);
    writeRgbaPng(dir / "fade.png", fadingRgba(16, 16), 16, 16);
    writeRgbaPng(dir / "wide.png", fadingRgba(257, 16), 257, 16);
    const std::string out = quoted(dir / "x.ico");
    ToolRun r = run("convert " + quoted(dir / "cutout.png") + " " + quoted(dir / "fade.png") + " " + out + " --bpp 8");
    ASSERT_EQ(r.status, 0) << r.out;
    r = run("convert " + quoted(dir / "cutout.png") + " " + quoted(dir / "y.ico"));
    ASSERT_EQ(r.status, 0) << r.out;
    const Bytes before = readFile(dir / "x.ico");
    r = run("convert " + quoted(dir / "fade.png") + " " + quoted(dir / "wide.png") + " " + out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "orvbmp: " + (dir / "wide.png").string() +
                         ": the picture is 257 x 16 pixels; icon and cursor pages are at most 256 x 256\n");
    r = run("pages append " + out + " " + quoted(dir / "wide.png"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(dir / "x.ico"), before);

    if (haveIcotool()) {
        const std::string listed = icotoolList(dir / "x.ico");
        EXPECT_EQ(count(listed, "--bit-depth=8"), 2u) << listed;
        EXPECT_NE(icotoolList(dir / "y.ico").find("--bit-depth=32"), std::string::npos);
    }
    if (!havePil()) GTEST_SKIP() << "python3-pil is not installed";
    const auto decoded = pilDecode(dir, {dir / "y.ico", dir / "x.ico"});
    std::vector<orv::PageInfo> pages;
    ASSERT_EQ(orv::listPages((dir / "y.ico").string(), pages), 1);
    ASSERT_FALSE(pages[0].png);
    const Rgba& back = decoded.at("y.ico." + std::to_string(pages[0].offset));
    ASSERT_EQ(back.pixels.size(), cutout.size());
    for (size_t i = 3; i < cutout.size(); i += 4) EXPECT_EQ(back.pixels[i], cutout[i]) << "pixel " << i / 4;
    EXPECT_EQ(differences(back.pixels, cutout), 0u);
    // The forced bitmap page of the fading picture keeps only on or off.
    ASSERT_EQ(orv::listPages((dir / "x.ico").string(), pages), 1);
    const Rgba& fade = decoded.at("x.ico." + std::to_string(pages[1].offset));
    for (size_t i = 3; i < fade.pixels.size(); i += 4) EXPECT_TRUE(fade.pixels[i] == 0 || fade.pixels[i] == 255);
}

// --format ico-large always writes a PNG page; --bpp gives that PNG's depth (palette
// streams up to 8 bits, RGB at 24, RGBA at 32; without it, the picture's own), and a
// depth it has none for is refused.
TEST(ToolIcons, BppGivesTheDepthOfALargeIconsPngPage) {
    TempDir dir;
    Bytes opaque = fadingRgba(16, 16);  // its colours, opaque: no tRNS to deepen a palette
    for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
    writeRgbaPng(dir / "fade.png", opaque, 16, 16);
    struct Case {
        const char* bpp;
        uint8_t bitDepth, colourType;  // of the page's IHDR; 0, 0: refused
    };
    const Case cases[] = {{"", 8, 2}, {"1", 1, 3}, {"4", 4, 3}, {"8", 8, 3}, {"24", 8, 2}, {"32", 8, 6}, {"16", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("--bpp ") + c.bpp);
        const fs::path out = dir / (std::string("l") + c.bpp + ".ico");
        for (const std::string& verb : {"convert " + quoted(dir / "fade.png") + " " + quoted(out),
                                       "pages create " + quoted(out) + " " + quoted(dir / "fade.png")}) {
            fs::remove(out);
            const ToolRun r = run(verb + " --format ico-large" + (*c.bpp ? std::string(" --bpp ") + c.bpp : ""));
            if (c.bitDepth == 0) {
                EXPECT_EQ(r.status, 1) << r.out;
                EXPECT_EQ(r.out, "orvbmp: " + out.string() +
                                     ": ico-large files take 1, 4, 8, 24 or 32 bits per pixel, not 16 (RC_BITS_PER_PIXEL)\n");
                EXPECT_FALSE(fs::exists(out));
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.out;
            const std::vector<Bytes> pages = pageImages(readFile(out));
            ASSERT_EQ(pages.size(), 1u);
            ASSERT_GT(pages[0].size(), 26u);
            EXPECT_EQ(Bytes(pages[0].begin(), pages[0].begin() + 8), Bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
            EXPECT_EQ(pages[0][24], c.bitDepth);
            EXPECT_EQ(pages[0][25], c.colourType);
        }
    }
}

// --all-pages writes every page, each the file --page N writes.
TEST(ToolIcons, AllPagesEqualsEachPageOnItsOwn) {
    TempDir dir;
    writeFile(dir / "m.ico", iconFile(1, {{8, 8, 0, 1, 24, iconImage(8, 8, 24)},
                                          {16, 16, 0, 1, 32, pngStream(16, 16, true)},
                                          {4, 4, 16, 1, 4, iconImage(4, 4, 4)}}));
    const std::string ico = quoted(dir / "m.ico");
    ToolRun r = run("convert " + ico + " " + quoted(dir / "x.png") + " --all-pages");
    ASSERT_EQ(r.status, 0) << r.out;
    r = run("convert " + ico + " " + quoted(dir / "pages") + "/ --all-pages");
    ASSERT_EQ(r.status, 0) << r.out;
    r = run("convert " + ico + " " + quoted(dir / "pages") + " --all-pages --format bmp");
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<fs::path> written;
    for (int p = 1; p <= 3; ++p) {
        SCOPED_TRACE(p);
        const std::string n = std::to_string(p);
        ASSERT_EQ(run("convert " + ico + " " + quoted(dir / ("p" + n + ".png")) + " --page " + n).status, 0);
        EXPECT_EQ(readFile(dir / ("x-" + n + ".png")), readFile(dir / ("p" + n + ".png")));
        EXPECT_EQ(readFile(dir / "pages" / ("m-" + n + ".png")), readFile(dir / ("p" + n + ".png")));
        EXPECT_EQ(orv::info((dir / "pages" / ("m-" + n + ".bmp")).string()).width, orv::info((dir / "m.ico").string(), p).width);
        written.push_back(dir / ("x-" + n + ".png"));
    }
    EXPECT_FALSE(fs::exists(dir / "x-4.png"));
    if (!havePil()) GTEST_SKIP() << "python3-pil is not installed";
    const auto decoded = pilDecode(dir, written);
    for (int p = 1; p <= 3; ++p) {
        const orv::LoadResult page = orv::load((dir / "m.ico").string(), p);
        ASSERT_EQ(page.result, 1);
        EXPECT_EQ(visibleDifferences(decoded.at("x-" + std::to_string(p) + ".png").pixels, orv::toRgba(page.image)), 0u) << p;
    }
}

// Hot spots: set with --hotspot on every edit that writes a cursor page, shown by info
// and pages, kept by a conversion from a cursor, and refused outside the picture.
TEST(ToolIcons, CursorHotSpots) {
    TempDir dir;
    writeRgbaPng(dir / "a.png", Bytes(8 * 8 * 4, 255), 8, 8);
    writeRgbaPng(dir / "b.png", Bytes(4 * 4 * 4, 255), 4, 4);
    const std::string cur = quoted(dir / "c.cur"), a = quoted(dir / "a.png"), b = quoted(dir / "b.png");
    ASSERT_EQ(run("convert " + a + " " + cur + " --hotspot 3,4").status, 0);
    ASSERT_EQ(run("convert " + cur + " " + quoted(dir / "copy.cur")).status, 0);
    ASSERT_EQ(run("pages append " + cur + " " + b + " --hotspot 1,2").status, 0);
    ASSERT_EQ(run("pages insert " + cur + " " + quoted(dir / "copy.cur") + " --page 3").status, 0);
    ASSERT_EQ(run("pages replace " + cur + " " + b + " --page 2 --hotspot 0,3").status, 0);

    ToolRun r = run("info --json --page 2 " + cur);
    EXPECT_NE(r.out.find("\"hotspot\":[0,3]}"), std::string::npos) << r.out;
    r = run("info " + cur);
    EXPECT_NE(r.out.find("  hot spot     3, 4\n"), std::string::npos) << r.out;
    r = run("pages --json " + cur);
    EXPECT_EQ(count(r.out, "\"hotspot\":[3,4]}"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "\"hotspot\":[0,3]}"), 1u) << r.out;
    r = run("pages " + cur);
    EXPECT_NE(r.out.find("offset  hot spot\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  0, 3\n"), std::string::npos) << r.out;
    if (haveIcotool()) {
        EXPECT_NE(icotoolList(dir / "copy.cur").find("--hotspot-x=3 --hotspot-y=4"), std::string::npos);
        // icotool lists the pages in the order of their bytes in the file.
        const std::string listed = icotoolList(dir / "c.cur");
        EXPECT_NE(listed.find("--width=4 --height=4 --bit-depth=32 --palette-size=0 --hotspot-x=0 --hotspot-y=3"),
                  std::string::npos)
            << listed;
        EXPECT_NE(listed.find("--width=8 --height=8 --bit-depth=32 --palette-size=0 --hotspot-x=3 --hotspot-y=4"),
                  std::string::npos)
            << listed;
    }

    const Bytes before = readFile(dir / "c.cur");
    r = run("pages append " + cur + " " + b + " --hotspot 4,0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "orvbmp: " + (dir / "b.png").string() +
                         ": the hot spot 4,0 lies outside the 4 x 4 picture (--hotspot takes 0,0 to 3,3), the file is unchanged\n");
    EXPECT_EQ(readFile(dir / "c.cur"), before);
    ASSERT_EQ(run("convert " + a + " " + quoted(dir / "i.ico")).status, 0);
    r = run("pages append " + quoted(dir / "i.ico") + " " + b + " --hotspot 1,1");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "orvbmp: --hotspot is for cursor pages, and " + (dir / "i.ico").string() + " is an icon");
}

// Pages replaced in the filter's layout leave their bytes behind; compact drops exactly those, keeping every
// page's bytes unchanged and in order. A directory pointing past the file is refused.
TEST(ToolIcons, CompactReclaimsWhatEditsLeftBehind) {
    TempDir dir;
    writeRgbaPng(dir / "a.png", fadingRgba(16, 16), 16, 16);
    writeRgbaPng(dir / "b.png", Bytes(8 * 8 * 4, 255), 8, 8);
    const std::string ico = quoted(dir / "m.ico");
    ASSERT_EQ(run("convert " + quoted(dir / "a.png") + " " + quoted(dir / "b.png") + " " + ico).status, 0);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(run("pages replace " + ico + " " + quoted(dir / "b.png") + " --keep-layout").status, 0);
    const std::vector<Bytes> pages = pageImages(readFile(dir / "m.ico"));
    const uint64_t live = 6 + 2 * 16 + pages[0].size() + pages[1].size();
    const uint64_t size = fs::file_size(dir / "m.ico");
    ASSERT_GT(size, live);
    ToolRun r = run("pages " + ico);
    EXPECT_NE(r.out.find("unreferenced bytes: " + std::to_string(size - live) + "\n"), std::string::npos) << r.out;
    if (haveIcotool()) {
        EXPECT_NE(icotoolList(dir / "m.ico").find("garbage"), std::string::npos);
    }

    r = run("pages compact " + ico);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "compacted " + (dir / "m.ico").string() + ": " + std::to_string(size - live) + " bytes reclaimed, " +
                         std::to_string(live) + " left\n");
    EXPECT_EQ(fs::file_size(dir / "m.ico"), live);
    EXPECT_EQ(pageImages(readFile(dir / "m.ico")), pages);
    EXPECT_NE(run("pages " + ico).out.find("unreferenced bytes: 0\n"), std::string::npos);
    if (haveIcotool()) {
        const std::string listed = icotoolList(dir / "m.ico");
        EXPECT_EQ(listed.find("garbage"), std::string::npos) << listed;
        EXPECT_EQ(count(listed, "--icon"), 2u) << listed;
    }

    // The second entry's image claims bytes past the end of the file.
    Bytes broken = iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}, {4, 4, 0, 1, 24, iconImage(4, 4, 24)}});
    put32(broken, 6 + 16 + 8, 100000);
    writeFile(dir / "broken.ico", broken);
    r = run("pages compact " + quoted(dir / "broken.ico"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "orvbmp: " + (dir / "broken.ico").string() +
                         ": page 2's image runs past the end of the file; nothing to compact, the file is unchanged\n");
    EXPECT_EQ(readFile(dir / "broken.ico"), broken);
    EXPECT_EQ(run("pages compact " + quoted(dir / "a.png")).status, 1);
}

namespace {

uint32_t entryOffset(const Bytes& file, uint32_t page) {
    const uint8_t* e = file.data() + 6 + 16 * (page - 1) + 12;
    return e[0] | (e[1] << 8) | (e[2] << 16) | (uint32_t(e[3]) << 24);
}

// An icon of `entries` entries over the images `images` (each entry names one image
// by its index, or a part of it by `skip` bytes in), with `garbage` unused bytes
// between the directory and the first image.
struct Shared {
    std::vector<Bytes> images;
    std::vector<std::pair<size_t, uint32_t>> entries;  // image, bytes skipped at its start
    size_t garbage = 0;
};
Bytes sharedIcon(const Shared& s) {
    Bytes out(6 + 16 * s.entries.size() + s.garbage, 0xEE);
    std::fill(out.begin(), out.begin() + 6 + 16 * static_cast<ptrdiff_t>(s.entries.size()), uint8_t{0});
    put16(out, 2, 1);
    put16(out, 4, static_cast<uint32_t>(s.entries.size()));
    std::vector<uint32_t> at;
    for (const Bytes& image : s.images) {
        at.push_back(static_cast<uint32_t>(out.size()));
        append(out, image);
    }
    for (size_t k = 0; k < s.entries.size(); ++k) {
        const auto [image, skip] = s.entries[k];
        const size_t e = 6 + 16 * k;
        out[e] = out[e + 1] = 4;
        put16(out, e + 4, 1);
        put16(out, e + 6, 24);
        put32(out, e + 8, static_cast<uint32_t>(s.images[image].size()) - skip);
        put32(out, e + 12, at[image] + skip);
    }
    return out;
}

}  // namespace

// Entries that share one image keep sharing it: compact writes each stretch of page
// bytes once, in the order of the first page using it, and a file with nothing to
// reclaim is left as it was, "0 bytes reclaimed".
TEST(ToolIcons, CompactKeepsSharedImagesShared) {
    TempDir dir;
    const Bytes a = iconImage(4, 4, 24), b = iconImage(4, 4, 8);
    struct Case {
        const char* what;
        Shared icon;
        uint64_t reclaimed;
    };
    const Case cases[] = {
        {"four entries, one image", {{a}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0}, 0},
        {"four entries, one image, garbage before it", {{a}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 100}, 100},
        {"two images used in turn", {{a, b}, {{1, 0}, {0, 0}, {1, 0}, {0, 0}}, 7}, 7},
        {"an entry inside another's bytes", {{a}, {{0, 0}, {0, 8}}, 30}, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = sharedIcon(c.icon);
        writeFile(dir / "s.ico", file);
        const std::vector<Bytes> pages = pageImages(readFile(dir / "s.ico"));
        const ToolRun r = run("pages compact " + quoted(dir / "s.ico"));
        ASSERT_EQ(r.status, 0) << r.out;
        const uint64_t left = file.size() - c.reclaimed;
        EXPECT_EQ(r.out, "compacted " + (dir / "s.ico").string() + ": " + std::to_string(c.reclaimed) +
                             " bytes reclaimed, " + std::to_string(left) + " left\n");
        const Bytes now = readFile(dir / "s.ico");
        EXPECT_EQ(now.size(), left);
        EXPECT_EQ(pageImages(readFile(dir / "s.ico")), pages);
        if (c.reclaimed == 0) {
            EXPECT_EQ(now, file);
        }
        // Entries that shared bytes before share them now, as far apart as they were.
        for (uint32_t p = 2; p <= c.icon.entries.size(); ++p)
            for (uint32_t q = 1; q < p; ++q)
                if (c.icon.entries[p - 1].first == c.icon.entries[q - 1].first) {
                    EXPECT_EQ(int64_t{entryOffset(now, p)} - entryOffset(now, q),
                              int64_t{entryOffset(file, p)} - entryOffset(file, q))
                        << "pages " << q << " and " << p;
                }
        EXPECT_NE(run("pages " + quoted(dir / "s.ico")).out.find("unreferenced bytes: 0\n"), std::string::npos);
    }
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{}) << "temporary files left behind";
}

// A cursor file holds bitmap pages only: --format ico-large, which writes a PNG page,
// is refused for every edit of one, before anything is written, as other conflicts are.
TEST(ToolIcons, ACursorTakesNoPngPage) {
    TempDir dir;
    writeRgbaPng(dir / "a.png", fadingRgba(16, 16), 16, 16);
    writeFile(dir / "c.cur", iconFile(2, {{16, 16, 0, 1, 24, iconImage(16, 16, 24)}}));
    const Bytes cursor = readFile(dir / "c.cur");
    const std::string says = "orvbmp: --format ico-large writes a PNG icon page, and " + (dir / "c.cur").string() +
                             " is a cursor, which holds bitmap pages only: give --format cur, or leave out --format\n"
                             "see orvbmp help pages\n";
    for (const char* verb : {"append", "insert", "replace"}) {
        SCOPED_TRACE(verb);
        const ToolRun r = run(std::string("pages ") + verb + " " + quoted(dir / "c.cur") + " " + quoted(dir / "a.png") +
                              " --format ico-large");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, says);
        EXPECT_EQ(readFile(dir / "c.cur"), cursor);
    }
    const ToolRun r = run("pages append " + quoted(dir / "c.cur") + " " + quoted(dir / "a.png") + " --format cur");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run("info --page 2 " + quoted(dir / "c.cur")).status, 0);
}

// A page edit that creates its file says so, so that a mistyped name does not go
// unnoticed; a new .cur file is a cursor.
TEST(ToolIcons, AnEditThatCreatesAFileSaysSo) {
    TempDir dir;
    writeRgbaPng(dir / "a.png", Bytes(4 * 4 * 4, 255), 4, 4);
    const std::string a = quoted(dir / "a.png");
    ToolRun r = run("pages append " + quoted(dir / "new.ico") + " " + a);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "created " + (dir / "new.ico").string() + " with 1 page\n");
    r = run("pages append " + quoted(dir / "new.ico") + " " + a);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    r = run("pages insert " + quoted(dir / "new.cur") + " " + a);
    EXPECT_EQ(r.out, "created " + (dir / "new.cur").string() + " with 1 page\n");
    EXPECT_EQ(orv::info((dir / "new.cur").string()).format, FMT_CURSOR);
    // Nothing to replace in a file that is not there, and create refuses one that is.
    r = run("pages replace " + quoted(dir / "none.ico") + " " + a);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "orvbmp: cannot open " + (dir / "none.ico").string() + ": no such file\n");
    const Bytes before = readFile(dir / "new.ico");
    r = run("pages create " + quoted(dir / "new.ico") + " " + a);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(dir / "new.ico"), before);
    EXPECT_FALSE(fs::exists(dir / "none.ico"));
}
