// orvbmp's edits of an icon's directory alone (hot spots, moves, orders, sorting), and
// the layout of edited files: compact by default, the filter's own with --keep-layout.
// Files written are read back by icotool and python3-pil.

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "api/Api.h"
#include "api/Image.h"
#include "tests/References.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace fs = std::filesystem;

namespace {

// A picture of its own size and colours, as a PNG.
fs::path patternPicture(const TempDir& dir, const std::string& name, int32_t side, uint8_t seed) {
    Bytes rgba(static_cast<size_t>(side) * side * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : (i * 13 + seed * 41) % 256);
    const fs::path path = dir / (name + ".png");
    writeRgbaPng(path, rgba, side, side);
    return path;
}

struct Entry {
    int32_t width, height, bits;
    Bytes image;  // the page's bytes in the file
    friend bool operator==(const Entry&, const Entry&) = default;
};
std::vector<Entry> entries(const fs::path& file) {
    std::vector<orv::PageInfo> pages;
    std::vector<Entry> out;
    if (orv::listPages(file.string(), pages) != 1) return out;
    const std::vector<Bytes> images = pageImages(readFile(file));
    for (size_t k = 0; k < pages.size() && k < images.size(); ++k)
        out.push_back({pages[k].width, pages[k].height, pages[k].bitsPerPixel, images[k]});
    return out;
}

// An icon of four bitmap pages: 16 pixels at 4 bits, 32 at 8, 32 at 24 and 48 at 1.
fs::path fourPages(const TempDir& dir, const std::string& name) {
    const fs::path file = dir / name;
    EXPECT_EQ(run("convert " + quoted(patternPicture(dir, "a", 16, 1)) + " " + quoted(file) + " --bpp 4").status, 0);
    for (const auto& [n, side, bits] : {std::tuple{"b", 32, 8}, {"c", 32, 24}, {"d", 48, 1}})
        EXPECT_EQ(run("pages append " + quoted(file) + " " + quoted(patternPicture(dir, n, side, 2)) + " --bpp " + std::to_string(bits)).status, 0);
    return file;
}

}  // namespace

// move, order and sort put the entries in a new order, and the images with them,
// without encoding any again: each page keeps its bytes and its depth, the file its
// length, and icotool (which goes by the images' places) and python3-pil read every
// page where the directory now puts it.
TEST(ToolPagesOrder, ReorderingKeepsEveryPagesBytesAndDepth) {
    TempDir dir;
    const fs::path original = fourPages(dir, "m.ico");
    const std::vector<Entry> before = entries(original);
    ASSERT_EQ(before.size(), 4u);
    struct Case {
        std::string args;
        std::vector<size_t> order;  // the old page, counted from 0, in each new place
    };
    const Case cases[] = {
        {"move FILE --page 1 --to 3", {1, 2, 0, 3}},
        {"move FILE --page 4 --to 1", {3, 0, 1, 2}},
        {"order FILE 3,1,4,2", {2, 0, 3, 1}},
        {"sort FILE", {3, 2, 1, 0}},  // 48 pixels, then 32 at 24 bits before 32 at 8, then 16
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const fs::path file = dir / "edited.ico";
        writeFile(file, readFile(original));
        std::string args = c.args;
        args.replace(args.find("FILE"), 4, quoted(file));
        const ToolRun r = run("pages " + args);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        std::vector<Entry> expected;
        for (size_t k : c.order) expected.push_back(before[k]);
        EXPECT_EQ(entries(file), expected);
        EXPECT_EQ(fs::file_size(file), fs::file_size(original));
        if (haveIcotool()) {
            const std::string listed = icotoolList(file);
            size_t at = 0;
            for (size_t k = 0; k < expected.size(); ++k) {
                const std::string line = "--index=" + std::to_string(k + 1) + " --width=" + std::to_string(expected[k].width) +
                                         " --height=" + std::to_string(expected[k].height) +
                                         " --bit-depth=" + std::to_string(expected[k].bits);
                at = listed.find(line, at);
                EXPECT_NE(at, std::string::npos) << line << "\n" << listed;
            }
        }
        if (havePil()) {
            // python3-pil's pictures by image offset, against ours page by page.
            std::vector<orv::PageInfo> pages;
            ASSERT_EQ(orv::listPages(file.string(), pages), 1);
            const auto decoded = pilDecode(dir, {file});
            for (const orv::PageInfo& p : pages) {
                const auto it = decoded.find("edited.ico." + std::to_string(p.offset));
                ASSERT_NE(it, decoded.end()) << "page " << p.page;
                EXPECT_EQ(it->second.width, p.width);
                EXPECT_EQ(differences(it->second.pixels, orv::toRgba(orv::loadPage(file.string(), p).image)), 0u);
            }
        }
    }
}

// A hot-spot edit writes four bytes of one entry: the file keeps its length and every
// other byte. What no directory edit can do is refused, and the file stays as it was.
TEST(ToolPagesOrder, AHotSpotEditTouchesOneEntryAndRefusalsNone) {
    TempDir dir;
    const fs::path cursor = dir / "m.cur", icon = fourPages(dir, "m.ico");
    ASSERT_EQ(run("convert " + quoted(patternPicture(dir, "x", 16, 3)) + " " + quoted(patternPicture(dir, "y", 32, 4)) + " " + quoted(cursor)).status, 0);
    const Bytes old = readFile(cursor);
    ToolRun r = run("pages hotspot " + quoted(cursor) + " --page 2 31,7");
    ASSERT_EQ(r.status, 0) << r.out;
    const Bytes now = readFile(cursor);
    ASSERT_EQ(now.size(), old.size());
    for (size_t i = 0; i < now.size(); ++i)
        if (i < 6 + 16 + 4 || i >= 6 + 16 + 8) {
            EXPECT_EQ(now[i], old[i]) << "byte " << i;
        }
    std::vector<orv::PageInfo> pages;
    ASSERT_EQ(orv::listPages(cursor.string(), pages), 1);
    EXPECT_EQ(pages[1].hotspot, (std::array<uint16_t, 2>{31, 7}));
    EXPECT_EQ(pages[0].hotspot, (std::array<uint16_t, 2>{0, 0}));
    if (haveIcotool()) {
        EXPECT_NE(icotoolList(cursor).find("--hotspot-x=31 --hotspot-y=7"), std::string::npos) << icotoolList(cursor);
    }

    struct Case {
        std::string args;
        int status;
    };
    const std::string c = quoted(cursor), i = quoted(icon);
    const Case refused[] = {
        {"hotspot " + c + " --page 1 16,0", 1},  // outside the 16 x 16 picture
        {"hotspot " + c + " --page 3 1,1", 1},
        {"hotspot " + c + " 1,1", 2},
        {"hotspot " + c + " --page 1 1", 2},
        {"hotspot " + i + " --page 1 1,1", 2},  // an icon has no hot spots
        {"move " + i + " --page 1 --to 5", 1},
        {"move " + i + " --page 1", 2},
        {"order " + i + " 1,2,3", 2},
        {"order " + i + " 1,2,3,3", 2},
        {"order " + i + " 1,2,3,x", 2},
        {"sort " + quoted(patternPicture(dir, "z", 4, 5)), 1},
    };
    const Bytes iconBytes = readFile(icon);
    for (const Case& k : refused) {
        SCOPED_TRACE(k.args);
        r = run("pages " + k.args);
        EXPECT_EQ(r.status, k.status) << r.out;
        EXPECT_EQ(readFile(cursor), now);
        EXPECT_EQ(readFile(icon), iconBytes);
    }
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

// Edits write the file compact: the bytes of deleted and replaced pages are not kept.
// With --keep-layout the file is the filter's own in-place edit, byte for byte.
TEST(ToolPagesOrder, EditsWriteCompactUnlessTheLayoutIsKept) {
    TempDir dir;
    const fs::path original = fourPages(dir, "m.ico");
    const fs::path extra = patternPicture(dir, "e", 24, 9);
    struct Case {
        std::string args;                       // FILE for the icon, E for a picture
        bool leavesBytes;                       // the filter's in-place edit leaves bytes behind
        int32_t (*filter)(const std::string&);  // the same edit through the API, when it has one
    };
    const Case cases[] = {
        {"delete FILE --page 2", true, [](const std::string& f) { return orv::deletePage(f, 2); }},
        {"replace FILE E --page 1 --bpp 8", true, nullptr},
        {"insert FILE E --page 2", false, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args);
        std::string args = k.args;
        args.replace(args.find("FILE"), 4, quoted(dir / "x.ico"));
        if (const size_t e = args.find(" E "); e != std::string::npos) args.replace(e + 1, 1, quoted(extra));
        for (const bool keep : {false, true}) {
            SCOPED_TRACE(keep ? "--keep-layout" : "compact");
            writeFile(dir / "x.ico", readFile(original));
            const ToolRun r = run("pages " + args + (keep ? " --keep-layout" : ""));
            ASSERT_EQ(r.status, 0) << r.out;
            const std::string listed = run("pages " + quoted(dir / "x.ico")).out;
            EXPECT_EQ(listed.find("unreferenced bytes: 0\n") == std::string::npos, keep && k.leavesBytes) << listed;
            if (keep && k.filter != nullptr) {
                writeFile(dir / "y.ico", readFile(original));
                ASSERT_EQ(k.filter((dir / "y.ico").string()), 1);
                EXPECT_EQ(readFile(dir / "x.ico"), readFile(dir / "y.ico"));
            }
            if (haveIcotool() && !keep) {
                EXPECT_EQ(icotoolList(dir / "x.ico").find("garbage"), std::string::npos);
            }
        }
    }
}

// A file whose last image the file cuts short cannot be compacted: a reorder is made
// all the same, in the layout the file has, and says so.
TEST(ToolPagesOrder, AFileCutShortIsReorderedInItsLayout) {
    TempDir dir;
    Bytes icon = iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}, {8, 8, 0, 1, 8, iconImage(8, 8, 8)}});
    icon.resize(icon.size() - 10);
    writeFile(dir / "cut.ico", icon);
    const ToolRun r = run("pages order " + quoted(dir / "cut.ico") + " 2,1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("nothing to compact, so the file keeps its layout"), std::string::npos) << r.out;
    Bytes expected = icon;
    std::copy(icon.begin() + 6, icon.begin() + 22, expected.begin() + 22);
    std::copy(icon.begin() + 22, icon.begin() + 38, expected.begin() + 6);
    EXPECT_EQ(readFile(dir / "cut.ico"), expected);
}
