// The palette a save at 1, 4 or 8 bits chooses, as an outside reader sees it: the
// visible colours of a picture that has no more of them than the palette holds come
// out exactly, whatever colours its fully transparent pixels have.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/References.h"
#include "tests/ToolSupport.h"

namespace {

constexpr int32_t kSide = 32;

}  // namespace

TEST(PaletteWriter, VisibleColoursThatFitComeOutExactly) {
    if (!havePil()) GTEST_SKIP() << "python3-pil is not installed";
    struct Case {
        const char* format;
        const char* extension;
        int32_t bits;
    };
    const Case cases[] = {{"ico", ".ico", 4}, {"bmp", ".bmp", 1}, {"bmp", ".bmp", 4}, {"bmp", ".bmp", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " at " << c.bits << " bits");
        TempDir dir;
        // Every colour the palette has room for on the visible pixels, spread over the
        // cube; every third pixel transparent, each in a colour of its own.
        const uint32_t colours = 1u << c.bits;
        Bytes rgba;
        for (int32_t i = 0, visible = 0; i < kSide * kSide; ++i) {
            uint32_t colour;
            uint8_t alpha = 255;
            if (i % 3 == 0) {
                colour = 0x010101u * static_cast<uint32_t>(i % 251) ^ 0x5A3C00u;
                alpha = 0;
            } else {
                colour = (static_cast<uint32_t>(visible++) % colours) * 0x3F1D07u & 0xFFFFFFu;
            }
            rgba.insert(rgba.end(), {uint8_t(colour >> 16), uint8_t(colour >> 8), uint8_t(colour), alpha});
        }
        writeRgbaPng(dir / "in.png", rgba, kSide, kSide);
        const auto out = dir / (std::string("out") + c.extension);
        const ToolRun r = run("convert " + quoted(dir / "in.png") + " " + quoted(out) + " --format " + c.format +
                              " --bpp " + std::to_string(c.bits));
        ASSERT_EQ(r.status, 0) << r.out;
        const bool icon = std::string(c.format) == "ico";
        // An icon's one entry stands right after its directory.
        const std::string name = out.filename().string() + (icon ? ".22" : "");
        const std::map<std::string, Rgba> pil = pilDecode(dir, {out});
        ASSERT_TRUE(pil.count(name));
        const Bytes& got = pil.at(name).pixels;
        ASSERT_EQ(got.size(), rgba.size());
        int wrong = 0;
        for (size_t i = 0; i < rgba.size(); i += 4) {
            if (rgba[i + 3] == 0) {
                if (icon) {
                    EXPECT_EQ(got[i + 3], 0) << "pixel " << i / 4;
                }
                continue;
            }
            if (got[i] != rgba[i] || got[i + 1] != rgba[i + 1] || got[i + 2] != rgba[i + 2]) ++wrong;
        }
        EXPECT_EQ(wrong, 0) << "visible pixels whose colour changed";
    }
}
