// orvbmp sheet: pages standing on one baseline, each labelled below it in text, and a
// cursor's hot spot marked on its page.

#include <filesystem>
#include <string>
#include <tuple>

#include "api/Api.h"
#include "api/Image.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace fs = std::filesystem;

namespace {

Bytes filled(int32_t size, uint8_t r, uint8_t g, uint8_t b) {
    Bytes rgba;
    for (int32_t i = 0; i < size * size; ++i) rgba.insert(rgba.end(), {r, g, b, 255});
    return rgba;
}

}  // namespace

TEST(ToolSheet, PagesShareABaselineAndAreLabelledUnderIt) {
    TempDir dir;
    writeRgbaPng(dir / "a.png", filled(16, 0, 0, 255), 16, 16);
    writeRgbaPng(dir / "b.png", filled(32, 0, 255, 0), 32, 32);
    ASSERT_EQ(run("convert " + quoted(dir / "a.png") + " " + quoted(dir / "b.png") + " " + quoted(dir / "c.cur") +
                  " --hotspot 16:2,3,32:5,6")
                  .status,
              0);
    const ToolRun r = run("sheet " + quoted(dir / "c.cur") + " " + quoted(dir / "s.png"));
    ASSERT_EQ(r.status, 0) << r.out;
    orv::Image image;
    ASSERT_TRUE(orv::readPng((dir / "s.png").string(), image));
    const Bytes rgba = orv::toRgba(image);
    const auto at = [&](int32_t x, int32_t y) { return &rgba[4 * (static_cast<size_t>(y) * image.width + x)]; };
    // Each page's box: the first and last rows and the first column holding its colour.
    struct Box {
        int32_t left = -1, top = -1, bottom = -1;
    };
    Box blue, green;
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x) {
            const uint8_t* p = at(x, y);
            Box* box = p[0] == 0 && p[1] == 0 && p[2] == 255 ? &blue : p[0] == 0 && p[1] == 255 && p[2] == 0 ? &green : nullptr;
            if (box == nullptr) continue;
            if (box->top < 0) box->top = y;
            if (box->left < 0 || x < box->left) box->left = x;
            box->bottom = y;
        }
    ASSERT_GE(blue.top, 0);
    ASSERT_GE(green.top, 0);
    EXPECT_EQ(blue.bottom, green.bottom);
    EXPECT_EQ(blue.bottom - blue.top, 15);
    EXPECT_EQ(green.bottom - green.top, 31);
    // The hot spot's cross, in red, at the page's own point.
    for (const auto& [box, x, y] : {std::tuple{blue, 2, 3}, std::tuple{green, 5, 6}}) {
        const uint8_t* p = at(box.left + x, box.top + y);
        EXPECT_EQ(Bytes(p, p + 3), Bytes({230, 0, 0})) << x << "," << y;
    }
    // Text under the baseline in both columns, and nothing dark above it.
    size_t inkAbove = 0, inkUnderBlue = 0, inkUnderGreen = 0;
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x) {
            const uint8_t* p = at(x, y);
            if (p[0] > 90 || p[1] > 90 || p[2] > 90) continue;
            if (y <= blue.bottom) ++inkAbove;
            else if (x < green.left) ++inkUnderBlue;
            else ++inkUnderGreen;
        }
    EXPECT_EQ(inkAbove, 0u);
    EXPECT_GT(inkUnderBlue, 50u);
    EXPECT_GT(inkUnderGreen, 50u);
}
