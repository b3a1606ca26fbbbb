// orvbmp check and fix: the verdicts held against the readers installed here, on
// a file per fact built at literal offsets, and fix's rewrite without a changed pixel.
// python3-pil, gdk-pixbuf, ImageMagick and icotool (tests/icon_readers.py) and
// headless Chromium hold them on Linux; Windows' user32 in the Windows build.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "api/Api.h"
#include "api/Image.h"
#include "tests/ReadersHere.h"
#include "tests/ToolSupport.h"

namespace fs = std::filesystem;

namespace {

// One colour and alpha per page, so that a reader's picture is easy to judge.
struct Solid {
    int32_t size;
    uint8_t r = 200, g = 30, b = 40, a = 255;
};

// A bitmap page: a 40-byte header with the doubled height, BGRA or BGR rows, an
// all-opaque AND mask unless `mask` is false.
Bytes bitmapPage(const Solid& s, uint16_t bits = 32, bool mask = true, uint8_t storedAlpha = 255) {
    Bytes b(40, 0);
    put32(b, 0, 40);
    put32(b, 4, static_cast<uint32_t>(s.size));
    put32(b, 8, static_cast<uint32_t>(2 * s.size));
    put16(b, 12, 1);
    put16(b, 14, bits);
    const size_t stride = (static_cast<size_t>(s.size) * bits + 31) / 32 * 4;
    for (int32_t y = 0; y < s.size; ++y) {
        Bytes row;
        for (int32_t x = 0; x < s.size; ++x) {
            row.insert(row.end(), {s.b, s.g, s.r});
            if (bits == 32) row.push_back(storedAlpha);
        }
        row.resize(stride, 0);
        append(b, row);
    }
    if (mask) b.resize(b.size() + (static_cast<size_t>(s.size) + 31) / 32 * 4 * s.size, 0);
    return b;
}

Bytes pngPage(const TempDir& dir, const Solid& s) {
    Bytes rgba;
    for (int32_t i = 0; i < s.size * s.size; ++i) rgba.insert(rgba.end(), {s.r, s.g, s.b, s.a});
    const fs::path p = dir / ("page-" + std::to_string(s.size) + ".png");
    writeRgbaPng(p, rgba, s.size, s.size);
    return readFile(p);
}

IconPage entry(const Solid& s, Bytes image, uint16_t bits = 32) {
    const uint8_t side = static_cast<uint8_t>(s.size >= 256 ? 0 : s.size);
    return IconPage{side, side, 0, 1, bits, std::move(image)};
}

// Directory entry fields at their literal offsets.
constexpr size_t kEntry = 6, kEntrySize = 16, kBytesInRes = 8, kImageOffset = 12;
void setEntry32(Bytes& file, int page, size_t field, uint32_t value) {
    put32(file, kEntry + kEntrySize * static_cast<size_t>(page - 1) + field, value);
}

struct Case {
    std::string name;
    Bytes file;
    std::vector<Solid> pages;         // the right pictures
    std::vector<std::string> facts;   // facts check must report
    std::vector<fs::path> pictures{};  // right pictures as PNG files, for files not made of one colour a page
};

// A file of the repository, its right pictures our own decode of its pages.
Case sample(const TempDir& dir, const std::string& name, std::vector<std::string> facts) {
    const fs::path file = fs::path(ORV_SOURCE_DIR) / "samples" / name;
    Case c{fs::path(name).stem().string(), readFile(file), {}, std::move(facts), {}};
    std::vector<orv::PageInfo> pages;
    EXPECT_EQ(orv::listPages(file.string(), pages), 1) << name;
    for (size_t k = 1; k <= pages.size(); ++k) {
        c.pictures.push_back(dir / (name + "-" + std::to_string(k) + ".png"));
        const ToolRun r = run("convert " + quoted(file) + " " + quoted(c.pictures.back()) + " --page " + std::to_string(k));
        EXPECT_EQ(r.status, 0) << r.out;
    }
    return c;
}

std::vector<Case> cases(const TempDir& dir) {
    // PNG pages keep an alpha channel: Wine's user32 swaps red and blue in a PNG page
    // stored without one, which is Wine's fault, not the file's.
    const Solid s16{16}, s32{32}, s48{48}, s256{256, 200, 30, 40, 128}, s300{300, 200, 30, 40, 128};
    const Solid half16{16, 200, 30, 40, 128}, half32{32, 200, 30, 40, 128};
    std::vector<Case> out;
    out.push_back({"good", iconFile(1, {entry(s16, bitmapPage(s16)), entry(s32, bitmapPage(s32))}), {s16, s32}, {}});
    out.push_back({"png-pages", iconFile(1, {entry(half16, pngPage(dir, half16)), entry(half32, pngPage(dir, half32))}),
                   {half16, half32}, {"png_page"}});
    out.push_back({"png-256-first",
                   iconFile(1, {entry(s256, pngPage(dir, s256)), entry(s16, bitmapPage(s16)), entry(s32, bitmapPage(s32))}),
                   {s256, s16, s32}, {"png_page_256"}});
    out.push_back({"png-256-last",
                   iconFile(1, {entry(s16, bitmapPage(s16)), entry(s32, bitmapPage(s32)), entry(s256, pngPage(dir, s256))}),
                   {s16, s32, s256}, {"png_page_256", "png_after_bitmap"}});
    out.push_back({"png-above-256", iconFile(1, {entry(s300, pngPage(dir, s300))}), {s300}, {"above_256"}});
    {
        IconPage lying = entry(s32, bitmapPage(s16));
        out.push_back({"lying-size", iconFile(1, {lying}), {s16}, {"lying_size"}});
    }
    out.push_back({"lying-depth", iconFile(1, {entry(s16, bitmapPage(s16), 8)}), {s16}, {"lying_depth"}});
    {
        Bytes f = iconFile(1, {entry(s16, bitmapPage(s16))});
        setEntry32(f, 1, kBytesInRes, 100);
        out.push_back({"lying-bytes", f, {s16}, {"lying_bytes", "unreferenced"}});
    }
    {
        Bytes f = iconFile(1, {entry(s16, bitmapPage(s16)), entry(s32, bitmapPage(s32))});
        setEntry32(f, 2, kImageOffset, 100000);
        out.push_back({"outside", f, {s16, s32}, {"outside_file"}});
    }
    out.push_back({"mask-missing-24", iconFile(1, {entry(s16, bitmapPage(s16, 24, false), 24)}), {s16}, {"mask_missing"}});
    out.push_back({"mask-missing-32", iconFile(1, {entry(s16, bitmapPage(s16, 32, false))}), {s16}, {"mask_missing_32"}});
    out.push_back({"alpha-zero", iconFile(1, {entry(s16, bitmapPage(s16, 32, true, 0))}), {s16}, {"alpha_zero"}});
    {
        const Solid green{16, 0, 255, 0};
        out.push_back({"duplicate", iconFile(1, {entry(s16, bitmapPage(s16)), entry(green, bitmapPage(green))}),
                       {s16, green}, {"duplicate_size"}});
    }
    out.push_back({"png-named-ico", pngPage(dir, s16), {s16}, {"png_file"}});
    {
        Bytes f = iconFile(1, {entry(s16, bitmapPage(s16))});
        Bytes gap(100, 0);
        f.insert(f.begin() + 22, gap.begin(), gap.end());
        setEntry32(f, 1, kImageOffset, 122);
        out.push_back({"unreferenced", f, {s16}, {"unreferenced"}});
    }
    {
        IconPage c = entry(s16, bitmapPage(s16, 24), 24);
        c.planes = 40;  // the hot spot's x
        c.bitCount = 3;
        out.push_back({"hotspot-outside", iconFile(2, {c}), {s16}, {"hotspot_outside"}});
    }
    out.push_back({"no-pages", iconFile(1, {}), {}, {"no_pages"}});
    out.push_back({"directory-cut", Bytes{0, 0, 1, 0, 1, 0, 16, 16, 0, 0}, {}, {"directory_cut"}});
    {
        Bytes bad = bitmapPage(s32);
        put16(bad, 14, 7);  // no such depth
        out.push_back({"bad-image", iconFile(1, {entry(s16, bitmapPage(s16)), entry(s32, bad)}), {s16}, {"bad_image"}});
    }
    {
        // The second page's image starts inside the first's.
        Bytes f = iconFile(1, {entry(s48, bitmapPage(s48)), entry(s16, bitmapPage(s16))});
        setEntry32(f, 2, kImageOffset, 6 + 2 * 16 + 40);
        out.push_back({"overlap", f, {s48, s16}, {"overlap"}});
    }
    out.push_back(sample(dir, "badge.ico", {}));
    out.push_back(sample(dir, "arrow.cur", {"cursor_mask", "cursor_no_hotspots"}));
    return out;
}

#if !defined(_WIN32)
std::string pagesJson(const Case& c) {
    std::string s;
    for (const Solid& p : c.pages)
        s += (s.empty() ? "" : ",") + std::string("[") + std::to_string(p.size) + "," + std::to_string(p.size) + "," +
             std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + "," + std::to_string(p.a) + "]";
    for (const fs::path& p : c.pictures) s += (s.empty() ? "\"" : ",\"") + p.string() + "\"";
    return "[" + s + "]";
}
#endif

// What a reader made of a file: "fine", "breaks" or "missing", and why; the reader as
// check's JSON names its family.
struct Observed {
    std::string reader, answer, why;
};

// Whether a pixel is the right one: fully transparent pixels match whatever their
// colour, and colours of pixels not quite opaque may be off by the rounding of
// premultiplied alpha.
bool rightPixel(const uint8_t* px, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    if (a == 0 && px[3] == 0) return true;
    const int slack = a == 255 ? 0 : 3;
    return px[3] == a && std::abs(px[0] - r) <= slack && std::abs(px[1] - g) <= slack && std::abs(px[2] - b) <= slack;
}

// Whether a picture is one of the right pages. `scaled`: the reader drew the page at
// another size, which a page of one colour survives.
bool rightPicture(const Case& c, const Rgba& shown, bool scaled) {
    if (shown.pixels.size() != size_t{4} * shown.width * shown.height || shown.pixels.empty()) return false;
    for (const fs::path& file : c.pictures) {
        orv::Image image;
        if (!orv::readPng(file.string(), image) || image.width != shown.width || image.height != shown.height) continue;
        const Bytes right = orv::toRgba(image);
        bool ok = right.size() == shown.pixels.size();
        for (size_t i = 0; ok && i < right.size(); i += 4)
            ok = rightPixel(&shown.pixels[i], right[i], right[i + 1], right[i + 2], right[i + 3]);
        if (ok) return true;
    }
    for (const Solid& p : c.pages) {
        if (!scaled && (shown.width != p.size || shown.height != p.size)) continue;
        bool ok = true;
        for (size_t i = 0; ok && i < shown.pixels.size(); i += 4) ok = rightPixel(&shown.pixels[i], p.r, p.g, p.b, p.a);
        if (ok) return true;
    }
    return false;
}

Observed judge(const char* reader, const Decode& shown, const Case& c, bool scaled, const std::string& at) {
    if (!shown) return {reader, "breaks", " refused it" + at};
    if (!rightPicture(c, *shown, scaled))
        return {reader, "breaks", " showed a wrong picture of " + std::to_string(shown->width) + " x " +
                                      std::to_string(shown->height) + at};
    return {reader, "fine", ""};
}

#if defined(_WIN32)
// Windows: LoadImage at every size the directory offers and every right page's size
// must show a right page (drawn at the size asked for).
Observed user32(const fs::path& file, const Case& c) {
    const Bytes b = readFile(file);
    std::vector<int32_t> sizes;
    for (const Solid& p : c.pages) sizes.push_back(p.size);
    if (b.size() >= 6 && b[0] == 0 && b[1] == 0) {
        const size_t count = b[4] | (b[5] << 8);
        for (size_t i = 0; i < count && kEntry + kEntrySize * (i + 1) <= b.size(); ++i)
            sizes.push_back(b[kEntry + kEntrySize * i] == 0 ? 256 : b[kEntry + kEntrySize * i]);
    }
    if (sizes.empty()) sizes.push_back(32);
    const bool cursor = b.size() >= 4 && b[2] == 2;
    for (int32_t size : sizes) {
        const Observed o = judge("windows", user32Load(file, size, cursor), c, true, " at " + std::to_string(size));
        if (o.answer != "fine") return o;
    }
    return {"windows", "fine", ""};
}
#else
// "NAME fine|breaks|missing WHY" lines of tests/icon_readers.py.
std::vector<Observed> observe(const TempDir& dir, const fs::path& file, const Case& c) {
    const fs::path scratch = dir / "readers";
    fs::create_directories(scratch);
    const ToolRun r = shell("/usr/bin/python3 " + quoted(fs::path(ORV_SOURCE_DIR) / "tests" / "icon_readers.py") + " " +
                            quoted(file) + " '" + pagesJson(c) + "' " + quoted(scratch));
    std::vector<Observed> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        Observed o;
        words >> o.reader >> o.answer;
        std::getline(words, o.why);
        if (o.answer == "fine" || o.answer == "breaks" || o.answer == "missing") out.push_back(o);
    }
    return out;
}
#endif

// Each case's files as every reader installed here sees them.
std::vector<std::vector<Observed>> observeAll(const TempDir& dir, const std::vector<Case>& all) {
    std::vector<std::vector<Observed>> out(all.size());
#if defined(_WIN32)
    for (size_t i = 0; i < all.size(); ++i) out[i].push_back(user32(dir / (all[i].name + ".ico"), all[i]));
#else
    for (size_t i = 0; i < all.size(); ++i) out[i] = observe(dir, dir / (all[i].name + ".ico"), all[i]);
    // A browser shows the one page it picks, at its own size.
    const std::string noChromium = chromiumMissing();
    std::vector<Bytes> files;
    for (const Case& c : all) files.push_back(c.file);
    const std::vector<Decode> shown = noChromium.empty() ? chromiumShow(dir, files) : std::vector<Decode>(all.size());
    for (size_t i = 0; i < all.size(); ++i)
        out[i].push_back(noChromium.empty() ? judge("browsers", shown[i], all[i], false, "")
                                            : Observed{"browsers", "missing", " " + noChromium});
#endif
    return out;
}

TEST(ToolCheck, VerdictsMatchTheReadersInstalledHere) {
    TempDir dir;
    const std::vector<Case> all = cases(dir);
    for (const Case& c : all) writeFile(dir / (c.name + ".ico"), c.file);
    const std::vector<std::vector<Observed>> seen = observeAll(dir, all);
    std::string mismatches;
    int compared = 0;
    std::string missing;
    for (size_t i = 0; i < all.size(); ++i) {
        const Case& c = all[i];
        const fs::path file = dir / (c.name + ".ico");
        const ToolRun check = run("check --json " + quoted(file));
        ASSERT_TRUE(check.status == 0 || check.status == 1) << c.name << ": " << check.out;
        for (const std::string& fact : c.facts)
            EXPECT_NE(check.out.find("\"fact\":\"" + fact + "\""), std::string::npos) << c.name << " lacks " << fact << ": " << check.out;
        if (c.facts.empty()) {
            EXPECT_NE(check.out.find("\"facts\":[]"), std::string::npos) << c.name << ": " << check.out;
        }
        for (const Observed& o : seen[i]) {
            if (o.answer == "missing") {
                if (missing.find(o.reader) == std::string::npos) missing += o.reader + ":" + o.why + ";";
                continue;
            }
            ++compared;
            const bool fine = check.out.find("\"" + o.reader + "\":{\"fine\":true") != std::string::npos;
            if (fine != (o.answer == "fine"))
                mismatches += c.name + ": check says " + o.reader + (fine ? " is fine" : " breaks") + ", the reader says " +
                              o.answer + o.why + "\n  check: " + check.out + "\n";
        }
    }
    if (compared == 0) GTEST_SKIP() << "no reader installed: " << missing;
    EXPECT_EQ(mismatches, "");
    if (!missing.empty()) std::cout << "not installed, not compared: " << missing << "\n";
}

TEST(ToolCheck, FixRewritesTheDirectoryAndKeepsEveryImage) {
    TempDir dir;
    for (const Case& c : cases(dir)) {
        if (c.name != "lying-size" && c.name != "lying-depth" && c.name != "lying-bytes" && c.name != "outside" &&
            c.name != "unreferenced" && c.name != "good")
            continue;
        const fs::path file = dir / (c.name + ".ico"), fixed = dir / (c.name + "-fixed.ico");
        writeFile(file, c.file);
        const ToolRun r = run("fix " + quoted(file) + " " + quoted(fixed));
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.out;
        const ToolRun after = run("check --json " + quoted(fixed));
        EXPECT_EQ(after.status, 0) << c.name << " after fix: " << after.out;
        EXPECT_NE(after.out.find("\"facts\":[]"), std::string::npos) << c.name << " after fix: " << after.out;
        // Every page fix kept decodes as the page did before.
        const Bytes before = readFile(file);
        std::vector<Bytes> kept = pageImages(readFile(fixed));
        if (c.name == "outside") {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_NE(r.out.find("dropped page 2"), std::string::npos) << r.out;
        } else {
            ASSERT_EQ(kept.size(), 1u + (c.name == "good"));
        }
        for (size_t i = 0; i < kept.size(); ++i) {
            const ToolRun a = run("convert " + quoted(file) + " " + quoted(dir / "a.png") + " --page " + std::to_string(i + 1));
            const ToolRun b = run("convert " + quoted(fixed) + " " + quoted(dir / "b.png") + " --page " + std::to_string(i + 1));
            ASSERT_EQ(b.status, 0) << c.name << ": " << b.out;
            if (a.status == 0) {
                EXPECT_EQ(readFile(dir / "a.png"), readFile(dir / "b.png")) << c.name << " page " << i + 1;
            }
        }
        if (c.name == "good") {
            EXPECT_NE(r.out.find("nothing to fix"), std::string::npos) << r.out;
        }
    }
}

TEST(ToolCheck, InPlaceFixAndWhatCheckRefuses) {
    TempDir dir;
    const fs::path file = dir / "x.ico";
    Bytes f = iconFile(1, {entry(Solid{32}, bitmapPage(Solid{16}))});
    writeFile(file, f);
    EXPECT_EQ(run("check " + quoted(file)).status, 1);
    ToolRun r = run("fix " + quoted(file));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("page 1's directory entry taken from its image"), std::string::npos) << r.out;
    EXPECT_EQ(run("check " + quoted(file)).status, 0);
    EXPECT_TRUE(temporaries(dir.path()).empty());
    // Nothing left to fix: the file is not rewritten.
    const auto stamp = fs::last_write_time(file);
    r = run("fix " + quoted(file));
    EXPECT_NE(r.out.find("nothing to fix"), std::string::npos) << r.out;
    EXPECT_EQ(fs::last_write_time(file), stamp);

    EXPECT_EQ(run("check").status, 2);
    EXPECT_EQ(run("check --for desktop " + quoted(file)).status, 2);
    r = run("check " + quoted(dir / "absent.ico"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("absent.ico"), std::string::npos) << r.out;
    writeFile(dir / "text.ico", Bytes{'h', 'e', 'l', 'l', 'o'});
    r = run("fix " + quoted(dir / "text.ico"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not an icon or cursor file"), std::string::npos) << r.out;
    // A favicon is held to its sizes by its name.
    writeFile(dir / "favicon.ico", iconFile(1, {entry(Solid{16}, bitmapPage(Solid{16}))}));
    r = run("check --json " + quoted(dir / "favicon.ico"));
    EXPECT_NE(r.out.find("favicon_sizes"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << "a note does not fail the file: " << r.out;
}

// A file that is no icon (the corpus' bitmaps, a text) is refused in one line, not
// judged reader by reader; a bitmap is named as one.
TEST(ToolCheck, WhatIsNoIconIsRefusedInOneLine) {
    TempDir dir;
    std::vector<fs::path> files;
    if (!corpusDir().empty())
        for (const auto& e : fs::recursive_directory_iterator(corpusDir()))
            if (e.is_regular_file() && e.path().extension() == ".bmp") files.push_back(e.path());
    writeFile(dir / "text.ico", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    files.push_back(dir / "text.ico");
    for (const fs::path& file : files) {
        const bool bitmap = file.extension() == ".bmp";
        const ToolRun human = run("check " + quoted(file));
        EXPECT_EQ(human.status, 1) << file;
        EXPECT_EQ(std::count(human.out.begin(), human.out.end(), '\n'), 1) << file << ": " << human.out;
        EXPECT_NE(human.out.find(bitmap ? "not an icon or cursor file but a BMP bitmap" : "not an icon or cursor file;"),
                  std::string::npos)
            << human.out;
        const ToolRun json = run("check --json " + quoted(file));
        EXPECT_EQ(json.status, 1) << file;
        EXPECT_EQ(json.out.rfind("{\"file\":", 0), 0u) << json.out;
        EXPECT_NE(json.out.find("\"ok\":false,\"message\":"), std::string::npos) << json.out;
    }
}

TEST(ToolCheck, HostileFilesGetAnAnswer) {
    TempDir dir;
    const std::vector<fs::path> hostile = hostileFiles();
    for (const fs::path& file : hostile) {
        const fs::path copy = dir / "hostile.ico";
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        const ToolRun c = run("check --json " + quoted(copy));
        EXPECT_TRUE(c.status == 0 || c.status == 1) << file << ": " << c.out;
        const ToolRun f = run("fix " + quoted(copy) + " " + quoted(dir / "fixed.ico"));
        EXPECT_TRUE(f.status == 0 || f.status == 1) << file << ": " << f.out;
    }
    EXPECT_GT(hostile.size(), 0u);
}

#if !defined(_WIN32)
// A new file the disk refuses (here under a file size limit of 0) fails the run with a
// message that names the file asked for, not the run's own temporary one, and leaves
// nothing behind.
TEST(ToolCheck, AWriteThatFailsNamesTheFileAskedFor) {
    TempDir dir;
    const fs::path icon = dir / "x.ico", out = dir / "out.ico";
    writeFile(icon, twoBitmapPages());
    for (const char* command : {"fix", "optimize"}) {
        const ToolRun r = shell("ulimit -f 0; trap '' XFSZ; " + std::string(ORV_TOOL) + " " + command + " " + quoted(icon) +
                                " " + quoted(out));
        EXPECT_EQ(r.status, 1) << command << ": " << r.out;
        EXPECT_NE(r.out.find("cannot write " + out.string() + ":"), std::string::npos) << command << ": " << r.out;
        EXPECT_FALSE(fs::exists(out)) << command;
        EXPECT_TRUE(temporaries(dir.path()).empty()) << command;
        EXPECT_EQ(readFile(icon), twoBitmapPages()) << command;
    }
}
#endif

}  // namespace

namespace {

// A directory of every entry it can hold, each pointing a byte further into one image
// whose alpha is all 0: a few kilobytes of entries that would have a careless reader
// scan the image, and compare the entries, once for every other one.
Bytes manyEntriesIntoOneImage() {
    constexpr size_t kEntries = 65535;
    const Bytes image = bitmapPage(Solid{128}, 32, true, 0);
    const size_t front = 6 + 16 * kEntries;
    Bytes f(front, 0);
    put16(f, 2, 1);
    put16(f, 4, static_cast<uint16_t>(kEntries));
    for (size_t i = 0; i < kEntries; ++i) {
        const size_t at = 6 + 16 * i;
        f[at] = f[at + 1] = 128;
        put16(f, at + 4, 1);
        put16(f, at + 6, 32);
        put32(f, at + 8, static_cast<uint32_t>(image.size() - i % 1024));
        put32(f, at + 12, static_cast<uint32_t>(front + i % 1024));
    }
    append(f, image);
    return f;
}

}  // namespace

// check, fix and optimize of it cost what the file holds.
TEST(ToolCheck, ManyEntriesCostLittle) {
    TempDir dir;
    const fs::path file = dir / "many.ico";
    writeFile(file, manyEntriesIntoOneImage());
    for (const std::string& args : {"check " + quoted(file), "check --json " + quoted(file),
                                    "fix " + quoted(file) + " " + quoted(dir / "fixed.ico"),
                                    "optimize " + quoted(file) + " " + quoted(dir / "small.ico") + " --check"}) {
        SCOPED_TRACE(args);
        const auto start = std::chrono::steady_clock::now();
        const ToolRun r = run(args + " --max-memory 67108864");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.out.substr(0, 400);
        EXPECT_LT(seconds, 10.0);
        EXPECT_LT(r.out.size(), args.rfind("check --json", 0) == 0 ? size_t{32} << 20 : size_t{64} << 10)
            << "the output grows with the pages, not with the pages times the readers";
    }
    // Laid out anew, the overlapping images would be 65535 of their own: refused, not made.
    EXPECT_FALSE(fs::exists(dir / "fixed.ico"));
}

// The icons orvbmp makes from pictures given small to large pass check, and the readers
// here show them right as whole files: the writer puts its PNG page first, where
// gdk-pixbuf does not mind it.
TEST(ToolCheck, TheIconsOrvbmpMakesReadEverywhere) {
#if defined(_WIN32)
    GTEST_SKIP() << "the outside readers run on the Linux side";
#else
    TempDir dir;
    std::vector<Solid> pages;
    std::string pictures;
    for (int32_t size : {16, 32, 48, 256}) {
        const Solid s{size, static_cast<uint8_t>(size), 90, 160};
        pages.push_back(s);
        Bytes rgba;
        for (int32_t i = 0; i < size * size; ++i) rgba.insert(rgba.end(), {s.r, s.g, s.b, s.a});
        const fs::path p = dir / ("p" + std::to_string(size) + ".png");
        writeRgbaPng(p, rgba, size, size);
        pictures += quoted(p) + " ";
    }
    const fs::path icon = dir / "app.ico";
    ASSERT_EQ(run("convert " + pictures + quoted(icon)).status, 0);
    const ToolRun check = run("check --json " + quoted(icon));
    EXPECT_EQ(check.status, 0) << check.out;
    const Case made{"made", readFile(icon), pages, {}};
    for (const Observed& o : observe(dir, icon, made))
        EXPECT_NE(o.answer, "breaks") << o.reader << o.why;
#endif
}
