// convert --sizes: pages resized from the largest picture or taken as drawn, the
// resampling's quality against python3-pil's Lanczos, transparent areas that stay so,
// hot spots by size, which pages are PNG, and the requests refused.

#include <array>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "api/Api.h"
#include "api/Image.h"
#include "tests/References.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kSource = 512;
constexpr int32_t kWindows[] = {16, 24, 32, 48, 64, 256};

// Soft gradients and a slow wave, with an alpha that fades smoothly.
Bytes smooth() {
    Bytes rgba;
    for (int32_t y = 0; y < kSource; ++y)
        for (int32_t x = 0; x < kSource; ++x) {
            const double wave = 127.5 + 127.5 * std::sin(x / 40.0) * std::cos(y / 55.0);
            rgba.insert(rgba.end(), {uint8_t(x / 2), uint8_t(wave), uint8_t(255 - y / 2), uint8_t(128 + (x + y) / 8)});
        }
    return rgba;
}

// A disc and a bar with hard edges on a transparent ground whose hidden colour is a loud
// green: any of it in an edge is colour the transparent area lent.
Bytes logo() {
    Bytes rgba;
    for (int32_t y = 0; y < kSource; ++y)
        for (int32_t x = 0; x < kSource; ++x) {
            const int32_t dx = x - 256, dy = y - 256;
            if (dx * dx + dy * dy < 150 * 150)
                rgba.insert(rgba.end(), {200, 30, 40, 255});
            else if (x >= 40 && x < 472 && y >= 430 && y < 470)
                rgba.insert(rgba.end(), {20, 20, 220, 255});
            else
                rgba.insert(rgba.end(), {0, 255, 0, 0});
        }
    return rgba;
}

std::vector<Rgba> pagesOf(const fs::path& icon) {
    std::vector<orv::PageInfo> pages;
    EXPECT_EQ(orv::listPages(icon.string(), pages), 1);
    std::vector<Rgba> out;
    for (const orv::PageInfo& p : pages) {
        const orv::LoadResult r = orv::loadPage(icon.string(), p);
        EXPECT_EQ(r.result, 1);
        out.push_back({r.image.width, r.image.height, orv::toRgba(r.image)});
    }
    return out;
}

Bytes premultiplied(const Bytes& rgba) {
    Bytes out(rgba);
    for (size_t i = 0; i < out.size(); i += 4)
        for (size_t c = 0; c < 3; ++c) out[i + c] = static_cast<uint8_t>((rgba[i + c] * rgba[i + 3] + 127) / 255);
    return out;
}

double psnr(const Bytes& a, const Bytes& b) {
    double squares = 0;
    for (size_t i = 0; i < a.size(); ++i) squares += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    const double mse = squares / static_cast<double>(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// python3-pil's LANCZOS resize of the picture in premultiplied alpha, at each size.
std::vector<Bytes> pilLanczos(const TempDir& dir, const fs::path& png) {
    std::vector<fs::path> outs;
    for (int32_t s : kWindows) outs.push_back(dir / ("pil" + std::to_string(s) + ".raw"));
    std::vector<fs::path> args{png};
    args.insert(args.end(), outs.begin(), outs.end());
    const ToolRun r = python(
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.open(sys.argv[1]).convert(\"RGBA\").convert(\"RGBa\")\n"
        "for s, out in zip((16, 24, 32, 48, 64, 256), sys.argv[2:]):\n"
        "    open(out, \"wb\").write(im.resize((s, s), Image.LANCZOS).tobytes())\n",
        args);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<Bytes> resized;
    for (const fs::path& f : outs) resized.push_back(readFile(f));
    return resized;
}

}  // namespace

// Each size of a smooth picture and of a hard-edged logo comes within 30 dB of
// python3-pil's Lanczos resize, compared in premultiplied alpha; where the logo's
// ground is transparent all around, the page stays fully transparent.
TEST(ToolResize, PagesMatchALanczosResizeAndTransparencyLendsNoColour) {
    if (const std::string why = referencesMissing(true, false); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    struct Case {
        const char* name;
        Bytes rgba;
    };
    const Case cases[] = {{"smooth", smooth()}, {"logo", logo()}};
    for (const Case& c : cases) {
        const fs::path png = dir / (std::string(c.name) + ".png");
        writeRgbaPng(png, c.rgba, kSource, kSource);
        const fs::path icon = dir / (std::string(c.name) + ".ico");
        const ToolRun r = run("convert " + quoted(png) + " " + quoted(icon) + " --sizes windows");
        ASSERT_EQ(r.status, 0) << r.out;
        const std::vector<Rgba> pages = pagesOf(icon);
        const std::vector<Bytes> reference = pilLanczos(dir, png);
        ASSERT_EQ(pages.size(), std::size(kWindows));
        for (size_t k = 0; k < pages.size(); ++k) {
            // The PNG page (256) first, then the others in the order asked for.
            const size_t at = (k + std::size(kWindows) - 1) % std::size(kWindows);
            const int32_t s = kWindows[at];
            SCOPED_TRACE(testing::Message() << c.name << " at " << s);
            ASSERT_EQ(pages[k].width, s);
            ASSERT_EQ(pages[k].height, s);
            ASSERT_EQ(reference[at].size(), pages[k].pixels.size());
            const double db = psnr(premultiplied(pages[k].pixels), reference[at]);
            std::cout << "PSNR " << c.name << " " << s << ": " << db << " dB\n";
            EXPECT_GE(db, 30.0);
            // A page pixel whose source area, with two pixels of the filter's reach on each
            // side, is all transparent must be transparent itself.
            const auto from = [&](int32_t v) { return std::max(0, (v - 2) * kSource / s); };
            const auto to = [&](int32_t v) { return std::min(kSource, ((v + 3) * kSource + s - 1) / s); };
            for (int32_t y = 0; y < s; ++y)
                for (int32_t x = 0; x < s; ++x) {
                    bool clear = true;
                    for (int32_t sy = from(y); clear && sy < to(y); ++sy)
                        for (int32_t sx = from(x); clear && sx < to(x); ++sx)
                            clear = c.rgba[4 * (static_cast<size_t>(sy) * kSource + sx) + 3] == 0;
                    if (clear) {
                        EXPECT_EQ(pages[k].pixels[4 * (static_cast<size_t>(y) * s + x) + 3], 0) << x << "," << y;
                    }
                }
        }
    }
}

// A picture of a size asked for is that page as drawn; the other sizes come from the
// largest picture, whatever the order given; a picture of no size asked for is not used.
TEST(ToolResize, APictureOfASizeAskedForIsUsedAsDrawn) {
    TempDir dir;
    Bytes small = fadingRgba(16, 16), big(64 * 64 * 4, 0), odd(20 * 20 * 4, 0x80);
    for (size_t i = 0; i < big.size(); i += 4) big[i] = big[i + 3] = 255;  // opaque red
    writeRgbaPng(dir / "s.png", small, 16, 16);
    writeRgbaPng(dir / "b.png", big, 64, 64);
    writeRgbaPng(dir / "o.png", odd, 20, 20);
    const ToolRun r = run("convert " + quoted(dir / "s.png") + " " + quoted(dir / "o.png") + " " + quoted(dir / "b.png") + " " +
                          quoted(dir / "x.ico") + " --sizes 32,16");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "orvbmp: " + (dir / "o.png").string() + ": not used: its size is not in --sizes, and the pages of " +
                         "other sizes are resized from " + (dir / "b.png").string() + "\n");
    const std::vector<Rgba> pages = pagesOf(dir / "x.ico");
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].width, 32);
    EXPECT_EQ(pages[0].pixels, Bytes(big.begin(), big.begin() + 32 * 32 * 4));
    EXPECT_EQ(pages[1].pixels, small);

    // A palette picture is resized through an RGBA copy.
    ASSERT_EQ(run("convert " + quoted(dir / "b.png") + " " + quoted(dir / "b8.bmp") + " --bpp 8").status, 0);
    ASSERT_EQ(run("convert " + quoted(dir / "b8.bmp") + " " + quoted(dir / "b8.ico") + " --sizes 32").status, 0);
    const std::vector<Rgba> fromPalette = pagesOf(dir / "b8.ico");
    ASSERT_EQ(fromPalette.size(), 1u);
    EXPECT_EQ(fromPalette[0].pixels, pages[0].pixels);

    // A wide picture keeps its proportions: 64 x 16 at 32 is 32 x 8.
    writeRgbaPng(dir / "w.png", Bytes(64 * 16 * 4, 255), 64, 16);
    ASSERT_EQ(run("convert " + quoted(dir / "w.png") + " " + quoted(dir / "w.ico") + " --sizes 32").status, 0);
    const std::vector<Rgba> wide = pagesOf(dir / "w.ico");
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(wide[0].width, 32);
    EXPECT_EQ(wide[0].height, 8);
}

// Black and white pixels in turn, halved: the plain resize gives their mean value, in
// linear light the mean light (sRGB 188); the box filter gives every pixel the mean.
TEST(ToolResize, FiltersAndLinearLight) {
    TempDir dir;
    Bytes checker;
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x) {
            const uint8_t v = (x + y) % 2 ? 255 : 0;
            checker.insert(checker.end(), {v, v, v, 255});
        }
    writeRgbaPng(dir / "c.png", checker, 64, 64);
    struct Case {
        const char* options;
        double low, high;  // the page's mean grey
        bool even;         // every pixel within 1 of the mean
    };
    const Case cases[] = {{"--resize-filter box", 127, 128, true},
                          {"", 126, 129, false},
                          {"--resize-filter catmull-rom", 126, 129, false},
                          {"--resize-filter bspline", 126, 129, false},
                          {"--resize-filter triangle", 126, 129, false},
                          {"--linear", 186, 190, false},
                          {"--linear --resize-filter box", 187, 189, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const fs::path icon = dir / "c.ico";
        const ToolRun r = run("convert " + quoted(dir / "c.png") + " " + quoted(icon) + " --sizes 32 " + c.options);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::vector<Rgba> pages = pagesOf(icon);
        ASSERT_EQ(pages.size(), 1u);
        double sum = 0;
        int lowest = 255, highest = 0;
        for (size_t i = 0; i < pages[0].pixels.size(); i += 4) {
            sum += pages[0].pixels[i];
            lowest = std::min<int>(lowest, pages[0].pixels[i]);
            highest = std::max<int>(highest, pages[0].pixels[i]);
        }
        const double mean = sum / (32 * 32);
        EXPECT_GE(mean, c.low);
        EXPECT_LE(mean, c.high);
        if (c.even) {
            EXPECT_LE(highest - lowest, 1);
        }
    }
}

// --hotspot X,Y is the largest page's, scaled toward the top left; SIZE:X,Y gives one
// size its own, and the sizes it leaves out scale the largest given.
TEST(ToolResize, HotSpotsBySize) {
    TempDir dir;
    writeRgbaPng(dir / "p.png", fadingRgba(96, 96), 96, 96);
    struct Case {
        const char* hotspot;
        std::vector<std::array<uint16_t, 2>> expected;  // at 16, 32, 48
    };
    const Case cases[] = {{"47,31", {{15, 10}, {31, 20}, {47, 31}}},
                          {"16:1,1,48:30,30", {{1, 1}, {20, 20}, {30, 30}}},
                          {"32:5,6", {{2, 3}, {5, 6}, {7, 9}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hotspot);
        const fs::path cur = dir / "p.cur";
        const ToolRun r =
            run("convert " + quoted(dir / "p.png") + " " + quoted(cur) + " --sizes 16,32,48 --hotspot " + c.hotspot);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<orv::PageInfo> pages;
        ASSERT_EQ(orv::listPages(cur.string(), pages), 1);
        ASSERT_EQ(pages.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            ASSERT_TRUE(pages[k].hotspot.has_value());
            EXPECT_EQ(*pages[k].hotspot, c.expected[k]) << "page " << k + 1;
        }
    }
    const ToolRun r = run("convert " + quoted(dir / "p.png") + " " + quoted(dir / "q.cur") + " --sizes 16,32 --hotspot 32,0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "orvbmp: " + (dir / "p.png").string() +
                         " at 32 x 32: the hot spot 32,0 lies outside the 32 x 32 picture (--hotspot takes 0,0 to 31,31)\n");
    EXPECT_FALSE(fs::exists(dir / "q.cur"));
}

// Which pages are PNG: 256 by default and with --format ico, the sizes --png-pages names,
// every page with --format ico-large; --bpp gives the bitmap pages' depth only.
TEST(ToolResize, PngPagesAndBitmapDepths) {
    TempDir dir;
    writeRgbaPng(dir / "p.png", fadingRgba(300, 300), 300, 300);
    struct Case {
        const char* options;
        std::vector<int32_t> depths;  // of the pages at 16, 48, 256; 0: a PNG page
    };
    const Case cases[] = {{"", {32, 32, 0}},
                          {"--format ico", {32, 32, 0}},
                          {"--bpp 8", {8, 8, 0}},
                          {"--png-pages all", {0, 0, 0}},
                          {"--png-pages 48,256", {32, 0, 0}},
                          {"--format ico-large", {0, 0, 0}}};
    Bytes byDefault;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const fs::path icon = dir / "p.ico";
        const ToolRun r = run("convert " + quoted(dir / "p.png") + " " + quoted(icon) + " --sizes 16,48,256 " + c.options);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<orv::PageInfo> pages;
        ASSERT_EQ(orv::listPages(icon.string(), pages), 1);
        ASSERT_EQ(pages.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            // depths are by size; the pages hold the PNG ones first.
            const size_t at = pages[k].width == 16 ? 0 : pages[k].width == 48 ? 1 : 2;
            EXPECT_EQ(pages[k].png, c.depths[at] == 0) << "page " << k + 1;
            if (c.depths[at] != 0) {
                EXPECT_EQ(pages[k].bitsPerPixel, c.depths[at]) << "page " << k + 1;
            }
        }
        if (byDefault.empty()) byDefault = readFile(icon);
        if (std::string(c.options) == "--format ico") {
            EXPECT_EQ(readFile(icon), byDefault);
        }
    }
}

// Requests that cannot be met are usage errors (exit status 2, one line and the help
// pointer) or, for a page no file can hold, a failure; nothing is written either way.
TEST(ToolResize, RefusedRequests) {
    TempDir dir;
    writeRgbaPng(dir / "p.png", fadingRgba(300, 300), 300, 300);
    const std::string sizesNeed = "--sizes takes sizes from 1 to 256 between commas (16,32,48), favicon or windows, not ";
    struct Case {
        const char* out;
        const char* options;
        int status;
        std::string says;  // the first line
    };
    const Case cases[] = {
        {"x.ico", "--sizes 0", 2, sizesNeed + "0"},
        {"x.ico", "--sizes 16,257", 2, sizesNeed + "16,257"},
        {"x.ico", "--sizes 16,big", 2, sizesNeed + "16,big"},
        {"x.ico", "--sizes 16,", 2, sizesNeed + "16,"},
        {"x.ico", "--sizes -16", 2, sizesNeed + "-16"},
        {"x.ico", "--sizes 16 --png-pages 0", 2, "--png-pages takes all, none, or sizes from 1 to 256 between commas, not 0"},
        {"x.cur", "--sizes 16 --hotspot 16:1", 2, "--hotspot needs X,Y, or SIZE:X,Y for each size (16:1,1,32:3,3)"},
        {"x.ico", "--linear", 2, "--linear is for resizing: give --sizes too"},
        {"x.png", "--sizes 16", 2, "--sizes is for a new icon or cursor (OUT.ico or OUT.cur)"},
        {"x.cur", "--sizes 16 --png-pages all", 2, "--png-pages is for icons: a cursor holds bitmap pages only"},
        {"x.ico", "--sizes 256 --png-pages none", 1,
         (dir / "p.png").string() + ": the picture is 256 x 256 pixels; a bitmap page is at most 255 x 255, and "
                                    "--png-pages keeps this one from being PNG"},
        // The picture and the page (a 32-bit picture with alpha is resized as it is
        // stored); then with the resampler's working rows.
        {"x.ico", "--sizes 256 --max-memory 622143", 1,
         (dir / "p.png").string() + ": resizing the 300 x 300 picture to 256 x 256 takes 622144 bytes of pixel storage "
                                    "at once, above the limit of 622143 (--max-memory)"},
        {"x.ico", "--sizes 16 --max-memory 400000", 1,
         (dir / "p.png").string() + ": resizing the 300 x 300 picture to 16 x 16 takes 404672 bytes of pixel storage "
                                    "and working rows at once, above the limit of 400000 (--max-memory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const ToolRun r = run("convert " + quoted(dir / "p.png") + " " + quoted(dir / c.out) + " " + c.options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out.compare(0, c.says.size() + 8, "orvbmp: " + c.says), 0) << r.out;
        if (c.status == 2) {
            EXPECT_NE(r.out.find("\nsee orvbmp help convert\n"), std::string::npos) << r.out;
        }
        EXPECT_FALSE(fs::exists(dir / c.out));
    }
}
