// The icons orvbmp makes, read by the programs people ship icons to: python3-pil,
// ImageMagick, icotool, gdk-pixbuf and headless Chromium on Linux, Windows' user32 in
// the Windows build (under Wine). Each must show every page with the alpha written; a
// reader that skips PNG pages (api/IconReaders) must still show the bitmap pages. A
// reader that is not installed is skipped with the reason.

#if defined(_WIN32)
#include "orvkrnu/Windows.h"
#endif

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "api/Api.h"
#include "api/IconReaders.h"
#include "api/Image.h"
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

// A decoded page; nothing when the reader refused the file.
using Decode = std::optional<Rgba>;

Rgba rawRgba(const fs::path& file) {
    const Bytes b = readFile(file);
    Rgba r;
    if (b.size() < 8) return r;
    r.width = static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24));
    r.height = static_cast<int32_t>(b[4] | (b[5] << 8) | (b[6] << 16) | (b[7] << 24));
    r.pixels.assign(b.begin() + 8, b.end());
    return r;
}

// A Python reader writes the page as 8 bytes of width and height, then RGBA rows; exit status 3 is a refusal.
Decode pythonDecode(const std::string& code, const TempDir& dir, const fs::path& file) {
    const fs::path out = dir / "python.rgba";
    fs::remove(out);
    const ToolRun r = python("import sys, struct\n" + code, {file, out});
    if (r.status == 3) return std::nullopt;
    EXPECT_EQ(r.status, 0) << r.out;
    return rawRgba(out);
}

const char* kPil =
    "from PIL import Image\n"
    "im = Image.open(sys.argv[1]).convert(\"RGBA\")\n"
    "open(sys.argv[2], \"wb\").write(struct.pack(\"<II\", im.width, im.height) + im.tobytes())\n";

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

std::string base64(const Bytes& b) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < b.size(); i += 3) {
        const size_t left = b.size() - i;
        uint32_t n = uint32_t{b[i]} << 16;
        if (left > 1) n |= uint32_t{b[i + 1]} << 8;
        if (left > 2) n |= b[i + 2];
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += left > 1 ? digits[(n >> 6) & 63] : '=';
        out += left > 2 ? digits[n & 63] : '=';
    }
    return out;
}

std::string chromium() {
#if defined(_WIN32)
    return "";
#else
    static const std::string path = shell("command -v chromium").out;
    return path.empty() ? "" : path.substr(0, path.find('\n'));
#endif
}

// The page as an <img> (a data: URL, so the canvas may be read), drawn on a canvas
// whose pixels the page prints as hex; a picture that does not decode prints nothing.
Decode chromiumDecode(const TempDir& dir, const fs::path& file) {
    const std::string page =
        "<!doctype html><html><body><img id=\"i\" src=\"data:image/x-icon;base64," + base64(readFile(file)) +
        "\"><script>\n"
        "window.onload = function () {\n"
        "  const img = document.getElementById('i');\n"
        "  if (!img.complete || img.naturalWidth == 0) return;\n"
        "  const c = document.createElement('canvas'); c.width = img.naturalWidth; c.height = img.naturalHeight;\n"
        "  const g = c.getContext('2d'); g.drawImage(img, 0, 0);\n"
        "  const d = g.getImageData(0, 0, c.width, c.height).data;\n"
        "  let hex = ''; for (let k = 0; k < d.length; ++k) hex += (d[k] < 16 ? '0' : '') + d[k].toString(16);\n"
        "  const out = document.createElement('pre'); out.id = 'out'; out.textContent = c.width + ' ' + c.height + ' ' + hex;\n"
        "  document.body.appendChild(out);\n"
        "};\n"
        "</script></body></html>\n";
    const fs::path html = dir / "page.html";
    std::FILE* f = std::fopen(html.string().c_str(), "wb");
    std::fwrite(page.data(), 1, page.size(), f);
    std::fclose(f);
    std::string flags = "--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
                        "--disable-component-update --disable-sync --virtual-time-budget=10000";  // the dump waits for onload
#if !defined(_WIN32)
    if (geteuid() == 0) flags += " --no-sandbox";  // Chromium refuses to run as root inside its sandbox
#endif
    const fs::path profile = dir / "profile";
    fs::remove_all(profile);
    const ToolRun r = shell("timeout 120 " + chromium() + " " + flags + " --user-data-dir=" + quoted(profile) +
                            " --dump-dom " + quoted(html) + " 2>/dev/null");
    const size_t at = r.out.find("<pre id=\"out\">");
    if (at == std::string::npos) return std::nullopt;
    Rgba rgba;
    const char* text = r.out.c_str() + at + 14;
    int consumed = 0;
    if (std::sscanf(text, "%d %d %n", &rgba.width, &rgba.height, &consumed) != 2) return std::nullopt;
    for (const char* p = text + consumed; p[0] && p[1] && p[0] != '<'; p += 2)
        rgba.pixels.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    return rgba;
}

#if defined(_WIN32)
// The colour bitmap of an icon handle as RGBA, top row first, read with GetDIBits.
Decode iconPixels(HICON icon, int32_t size) {
    if (icon == nullptr) return std::nullopt;
    ICONINFO info{};
    Decode out;
    if (GetIconInfo(icon, &info) && info.hbmColor != nullptr) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = size;
        bi.bmiHeader.biHeight = -size;  // top row first
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        Bytes bgra(static_cast<size_t>(size) * size * 4);
        HDC dc = GetDC(nullptr);
        if (GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(size), bgra.data(), &bi, DIB_RGB_COLORS) == size) {
            for (size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
            out = Rgba{size, size, bgra};
        }
        ReleaseDC(nullptr, dc);
    }
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    DestroyIcon(icon);
    return out;
}
#endif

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
     [](const TempDir& d, const fs::path&, const fs::path& one, size_t, int32_t) { return pythonDecode(kPil, d, one); }},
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
         const std::wstring name = file.wstring();
         Decode fromFile = iconPixels(static_cast<HICON>(LoadImageW(nullptr, name.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE)), size);
         Bytes page = pageImages(readFile(file))[k];
         Decode fromResource = iconPixels(
             CreateIconFromResourceEx(page.data(), static_cast<DWORD>(page.size()), TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR), size);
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
    {"Chromium", [] { return chromium().empty() ? linuxOnly("false", "chromium") : ""; },
     [](const TempDir& d, const fs::path&, const fs::path& one, size_t, int32_t) { return chromiumDecode(d, one); }},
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
    for (size_t k = 0; k < pages.size(); ++k) {
        const int32_t size = kSizes[k];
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
