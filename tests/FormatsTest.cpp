// The save-format table the tool works from, held against what fltSave does:
// every depth it allows is written at that depth and every other one is refused,
// the size limits sit exactly where the filter refuses, and the default depth is
// always one the filter takes.

#include <algorithm>
#include <string>

#include "api/Formats.h"
#include "kernel/Codes.h"
#include "api/Api.h"
#include "tests/SaveSupport.h"

namespace {

// Each pixel's low byte is copied into all three colour channels, so x = 2, y = 1 gives 80 + 90 =
// 170 = 0xAA and the colour 0xAAAAAA. The mask wraps the value on wide images, which keeps it
// within one byte.
orv::Image grey(int32_t width, int32_t height) {
    return colourImage(width, height, [](int32_t x, int32_t y) { return uint32_t((x * 40 + y * 90) & 0xFF) * 0x010101u; });
}

}  // namespace

TEST(SaveFormats, EveryDepthIsAllowedExactlyWhenTheFilterTakesIt) {
    TempDir dir;
    const orv::Image image = grey(3, 2);
    for (const orv::SaveFormat& format : orv::saveFormats()) {
        // The range runs past both ends of real depths, so zero, a negative depth and odd values
        // such as 7 are put to the table and the filter alike.
        for (int32_t bits = -1; bits <= 64; ++bits) {
            SCOPED_TRACE(testing::Message() << format.name << " at " << bits << " bits");
            const std::filesystem::path out = dir / (std::string(format.name) + "-" + std::to_string(bits));
            const int32_t rc = orv::save(image, out.string(), format.code, bits);
            // A refused depth must leave no file behind, and there is then nothing for the header
            // checks below to read.
            if (!orv::depthAllowed(format, bits)) {
                EXPECT_EQ(rc, RC_BITS_PER_PIXEL);
                EXPECT_FALSE(std::filesystem::exists(out));
                continue;
            }
            ASSERT_EQ(rc, RC_SUCCESS);
            const orv::FileInfo info = orv::info(out.string());
            ASSERT_EQ(info.result, RC_SUCCESS);
            EXPECT_EQ(info.bitsPerPixel, bits);
            // A format with encoded depths uses its own encoding only at those; at its other
            // allowed depths the file must report itself as a plain FMT_BMP_WIN bitmap.
            if (!format.encodedDepths.empty()) {
                const bool encoded = std::ranges::find(format.encodedDepths, bits) != format.encodedDepths.end();
                EXPECT_EQ(info.format, encoded ? format.code : FMT_BMP_WIN);
            }
        }
    }
}

TEST(SaveFormats, SizeLimitsAreWhereTheFilterRefuses) {
    for (const orv::SaveFormat& format : orv::saveFormats()) {
        SCOPED_TRACE(format.name);
        TempDir dir;
        const int32_t bits = format.depths.front();
        const std::string out = (dir / "out").string();
        // A maxSide of 0 means the format has no side limit, so there is no boundary to probe.
        if (format.maxSide == 0) {
            // Wider than any limit in the table.
            EXPECT_EQ(orv::save(grey(65536, 1), out, format.code, bits), RC_SUCCESS);
            continue;
        }
        // Strips one pixel thick test width and height separately while keeping the files small.
        // With a maxSide of 256, 256 x 1 must succeed and 257 x 1 must give RC_RANGE.
        EXPECT_EQ(orv::save(grey(format.maxSide, 1), out, format.code, bits), RC_SUCCESS);
        EXPECT_EQ(orv::save(grey(1, format.maxSide), out, format.code, bits), RC_SUCCESS);
        EXPECT_EQ(orv::save(grey(format.maxSide + 1, 1), out, format.code, bits), RC_RANGE);
        EXPECT_EQ(orv::save(grey(1, format.maxSide + 1), out, format.code, bits), RC_RANGE);
    }
}

TEST(SaveFormats, TheDefaultDepthKeepsTheSourceWhereItCan) {
    orv::Image alpha = grey(2, 2);
    alpha.bitsPerPixel = 32;
    alpha.alpha = true;
    // Stride and buffer size must follow the new depth: 2 pixels of 4 bytes make 8 bytes a row, 16
    // for both rows.
    alpha.stride = 8;
    alpha.pixels.assign(16, 0x80);
    orv::Image deep = grey(2, 2);
    deep.bitsPerPixel = 16;
    deep.stride = 4;
    deep.pixels.assign(8, 0x42);
    // Same depth and bytes as alpha, so only the flag tells the two apart.
    orv::Image opaque32 = alpha;
    opaque32.alpha = false;
    orv::Image palette = paletteImage(2, 4, {{0x12}, {0x34}});

    struct Case {
        const char* format;
        const orv::Image* source;
        int32_t expected;
    };
    const Case cases[] = {
        {"bmp", &deep, 16},           {"bmp", &alpha, 32},          {"bmp-rle", &palette, 4},
        {"bmp-rle", &deep, 24},       {"os2v1", &alpha, 24},        {"os2v2", &opaque32, 24},
        {"ico", &palette, 4},         {"ico", &alpha, 32},          {"cur", &deep, 24},
        {"ico-large", &alpha, 32},    {"ico-large", &deep, 24},     {"ico-large", &palette, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " from " << c.source->bitsPerPixel << " bits");
        const orv::SaveFormat* format = orv::findSaveFormat(c.format);
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(orv::defaultDepth(*format, *c.source), c.expected);
    }

    // Whatever the source, the default is a depth the filter writes.
    TempDir dir;
    // All saves share one path, so each one after the first also replaces an existing file.
    for (const orv::SaveFormat& format : orv::saveFormats())
        for (const orv::Image* source : {&alpha, &deep, &opaque32, &palette}) {
            SCOPED_TRACE(testing::Message() << format.name << " from " << source->bitsPerPixel << " bits");
            EXPECT_EQ(orv::save(*source, (dir / "out").string(), format.code, orv::defaultDepth(format, *source)),
                      RC_SUCCESS);
        }
}

TEST(SaveFormats, NamesAndCodesFindTheirRow) {
    for (const orv::SaveFormat& format : orv::saveFormats()) {
        // Addresses are compared, so the lookup must return the table's own row, and two rows
        // sharing a name or code would fail here.
        EXPECT_EQ(orv::findSaveFormat(format.name), &format);
        EXPECT_EQ(orv::findSaveFormat(format.code), &format);
    }
    EXPECT_EQ(orv::findSaveFormat("png"), nullptr);
    // A format code can exist without being a save format; the lookup then gives null, as for an
    // unknown name.
    EXPECT_EQ(orv::findSaveFormat(FMT_RAW_DIB), nullptr);
}
