// The icons orvbmp makes, read by the programs people ship icons to: python3-pil,
// ImageMagick, icotool, gdk-pixbuf and headless Chromium on Linux, Windows' user32 in
// the Windows build (under Wine). Each must show every page with the alpha written; a
// reader that skips PNG pages (api/IconReaders) must still show the bitmap pages. A
// reader that is not installed is skipped with the reason.

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/Api.h"
#include "api/IconReaders.h"
#include "api/Image.h"
#include "tests/ReadersHere.h"
#include "tests/References.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kSizes[] = {16, 24, 32, 48, 64, 256};

// Every other pixel opaque; the rest run through the alpha values, 0 among them.
Bytes picture(int32_t size) {
    Bytes rgba;
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x) {
            const auto alpha = static_cast<uint8_t>((x + y) % 2 ? 255 : (x * 16 + y * 3) % 256);
            rgba.insert(rgba.end(), {uint8_t(x * 9 + y), uint8_t(255 - y * 3), uint8_t(x * y), alpha});
        }
    return rgba;
}

// Page k (from 0) of an icon file as an icon file of its own, for readers that show one page of a file.
Bytes onePage(const Bytes& file, size_t k) {
    Bytes out(22, 0);
    for (size_t i = 0; i < 4; ++i) out[i] = file[i];  // reserved word and type
    out[4] = 1;
    for (size_t i = 0; i < 12; ++i) out[6 + i] = file[6 + 16 * k + i];
    put32(out, 6 + 12, 22);
    append(out, pageImages(file)[k]);
    return out;
}

// A Python reader writes the page as 8 bytes of width and height, then RGBA rows; exit status 3 is a refusal.
Decode pythonDecode(const std::string& code, const TempDir& dir, const fs::path& file) {
    const fs::path out = dir / "python.rgba";
    fs::remove(out);
    const ToolRun r = python("import sys, struct\n" + code, {file, out});
    if (r.status == 3) return std::nullopt;
    EXPECT_EQ(r.status, 0) << r.out;
    return readRgba(out);
}

const char* kGdkPixbuf =
    "import gi\n"
    "gi.require_version(\"GdkPixbuf\", \"2.0\")\n"
    "from gi.repository import GdkPixbuf, GLib\n"
    "try:\n"
    "    p = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])\n"
    "except GLib.Error:\n"
    "    sys.exit(3)\n"
    "p = p if p.get_has_alpha() else p.add_alpha(False, 0, 0, 0)\n"
    "w, h, s, data = p.get_width(), p.get_height(), p.get_rowstride(), p.get_pixels()\n"
    "rows = b\"\".join(data[y * s:y * s + 4 * w] for y in range(h))\n"
    "open(sys.argv[2], \"wb\").write(struct.pack(\"<II\", w, h) + rows)\n";

Decode icotoolDecode(const TempDir& dir, const fs::path& file) {
    const fs::path out = dir / "icotool";
    fs::remove_all(out);
    fs::create_directories(out);
    const ToolRun r = shell("icotool -x -o " + quoted(out) + " " + quoted(file));
    std::vector<fs::path> pngs;
    for (const auto& e : fs::directory_iterator(out)) pngs.push_back(e.path());
    if (r.status != 0 || pngs.size() != 1) return std::nullopt;
    orv::Image image;
    if (!orv::readPng(pngs[0].string(), image)) return std::nullopt;
    return Rgba{image.width, image.height, orv::toRgba(image)};
}

struct Reader {
    const char* name;  // as api/IconReaders names it
    std::function<std::string()> missing;  // why it cannot run here; "" when it can
    // Page k of `file` (`single` holds that page alone), at its size.
    std::function<Decode(const TempDir&, const fs::path& file, const fs::path& single, size_t k, int32_t size)> read;
};

std::string linuxOnly(const char* what, const char* package) {
#if defined(_WIN32)
    (void)what;
    (void)package;
    return "runs with the Linux build";
#else
    return shell(what).status == 0 ? "" : std::string(package) + " is not installed (./run setup installs it)";
#endif
}

const Reader kReaders[] = {
    {"python3-pil", [] { return referencesMissing(true, false); },
     [](const TempDir& d, const fs::path&, const fs::path& one, size_t, int32_t) -> Decode {
         // The one page stands right after the directory.
         const std::map<std::string, Rgba> decoded = pilDecode(d, {one});
         const auto page = decoded.find(one.filename().string() + ".22");
         if (page == decoded.end()) return std::nullopt;
         return page->second;
     }},
    {"ImageMagick", [] { return referencesMissing(false, true); },
     [](const TempDir& d, const fs::path& file, const fs::path&, size_t k, int32_t) -> Decode {
         Rgba r = magickDecode(d, file, static_cast<int>(k));
         if (r.pixels.empty()) return std::nullopt;
         return r;
     }},
    {"icotool", [] { return linuxOnly("icotool --version", "icoutils"); },
     [](const TempDir& d, const fs::path&, const fs::path& one, size_t, int32_t) { return icotoolDecode(d, one); }},
    {"gdk-pixbuf",
     [] {
         return linuxOnly("/usr/bin/python3 -c 'import gi; gi.require_version(\"GdkPixbuf\", \"2.0\")'",
                          "python3-gi with gir1.2-gdkpixbuf-2.0");
     },
     [](const TempDir& d, const fs::path&, const fs::path& one, size_t, int32_t) { return pythonDecode(kGdkPixbuf, d, one); }},
    {"Windows user32",
     [] {
#if defined(_WIN32)
         return std::string();
#else
         return std::string("runs in the Windows build, under Wine");
#endif
     },
     [](const TempDir&, const fs::path& file, const fs::path&, size_t k, int32_t size) -> Decode {
#if defined(_WIN32)
         // The file at this page's size, and the page's own bytes as a resource: both must agree.
         Decode fromFile = user32Load(file, size, false);
         Decode fromResource = user32FromResource(pageImages(readFile(file))[k], size);
         EXPECT_EQ(fromFile.has_value(), fromResource.has_value());
         if (fromFile && fromResource) {
             EXPECT_EQ(fromFile->pixels, fromResource->pixels);
         }
         return fromFile;
#else
         (void)file, (void)k, (void)size;
         return std::nullopt;
#endif
     }},
    {"Chromium", chromiumMissing,
     [](const TempDir& d, const fs::path&, const fs::path& one, size_t, int32_t) { return chromiumShow(d, {readFile(one)})[0]; }},
};

void PrintTo(const Reader& reader, std::ostream* os) { *os << reader.name; }

const orv::IconReader& factsOf(const std::string& name) {
    for (const orv::IconReader& r : orv::iconReaders())
        if (name == r.name) return r;
    ADD_FAILURE() << name << " is not in api/IconReaders";
    return orv::iconReaders()[0];
}

class IconReaders : public testing::TestWithParam<Reader> {};

}  // namespace

// Each page, as the reader shows it, has every alpha value we wrote, and the colour
// of every opaque pixel.
TEST_P(IconReaders, ShowEveryPageWithTheAlphaWritten) {
    const Reader& reader = GetParam();
    if (const std::string why = reader.missing(); !why.empty()) GTEST_SKIP() << reader.name << ": " << why;
    const orv::IconReader& facts = factsOf(reader.name);
    TempDir dir;
    std::string pictures;
    for (int32_t s : kSizes) {
        const fs::path png = dir / ("p" + std::to_string(s) + ".png");
        writeRgbaPng(png, picture(s), s, s);
        pictures += quoted(png) + " ";
    }
    const fs::path icon = dir / "app.ico";
    const ToolRun made = run("convert " + pictures + quoted(icon));
    ASSERT_EQ(made.status, 0) << made.out;
    const Bytes file = readFile(icon);
    std::vector<orv::PageInfo> pages;
    ASSERT_EQ(orv::listPages(icon.string(), pages), 1);
    ASSERT_EQ(pages.size(), std::size(kSizes));
    // The PNG page comes first, as the writer puts it; the rest in the order given.
    EXPECT_TRUE(pages[0].png);
    for (size_t k = 0; k < pages.size(); ++k) {
        const int32_t size = pages[k].width;
        SCOPED_TRACE(testing::Message() << reader.name << ", page " << k + 1 << ", " << size << " pixels"
                                        << (pages[k].png ? ", PNG" : ", 32-bit bitmap"));
        EXPECT_EQ(pages[k].png, size == 256);
        const fs::path single = dir / ("page" + std::to_string(k + 1) + ".ico");
        writeFile(single, onePage(file, k));
        const Decode shown = reader.read(dir, icon, single, k, size);
        if (pages[k].png && !orv::readsPngPages(facts.family, size)) {
            // It skips PNG pages: it must refuse this one alone, not show something else.
            EXPECT_FALSE(shown.has_value());
            continue;
        }
        ASSERT_TRUE(shown.has_value());
        ASSERT_EQ(shown->width, size);
        ASSERT_EQ(shown->height, size);
        const Bytes wrote = picture(size);
        ASSERT_EQ(shown->pixels.size(), wrote.size());
        size_t alphaOff = 0, colourOff = 0;
        for (size_t i = 0; i < wrote.size(); i += 4) {
            alphaOff += shown->pixels[i + 3] != wrote[i + 3];
            if (wrote[i + 3] == 255)
                for (size_t c = 0; c < 3; ++c) colourOff += shown->pixels[i + c] != wrote[i + c];
        }
        EXPECT_EQ(alphaOff, 0u) << "pixels whose alpha differs";
        EXPECT_EQ(colourOff, 0u) << "colours of opaque pixels that differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, IconReaders, testing::ValuesIn(kReaders), [](const auto& info) {
    std::string name;
    for (const char c : std::string(info.param.name))
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    return name;
});
