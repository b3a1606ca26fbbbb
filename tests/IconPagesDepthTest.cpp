// 32-bit bitmap pages of icons and cursors: blue, green, red and alpha rows behind a
// 40-byte header, and an AND mask that follows the alpha, written by the single-image
// save and by the page save alike. Expected bytes are worked out here from the picture,
// at literal offsets.

#include <gtest/gtest.h>

#include "api/Api.h"
#include "api/Image.h"
#include "kernel/Codes.h"
#include "orvkrnu/Callbacks.h"
#include "tests/SaveSupport.h"
#include "tests/Support.h"

namespace {

constexpr int32_t kWidth = 33;  // a mask row of 8 bytes, the last 31 bits of it padding
constexpr int32_t kHeight = 3;

// Alpha 0 on every third diagonal, elsewhere from 1 up: alpha 1 must still show in the mask.
uint8_t alphaAt(int32_t x, int32_t y) { return (x + y) % 3 == 0 ? 0 : static_cast<uint8_t>(1 + 7 * x); }

Bytes pictureRgba() {
    Bytes rgba;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            rgba.insert(rgba.end(), {uint8_t(x * 7), uint8_t(y * 80), uint8_t(200 - x), alphaAt(x, y)});
    return rgba;
}

// The page image the picture must give: header, bottom row first, then the mask rows.
Bytes expectedImage() {
    const uint32_t maskRow = 8, colourRow = 4 * kWidth;
    Bytes image = infoHeader({40, kWidth, 2 * kHeight, 32, 0, (maskRow + colourRow) * kHeight});
    const Bytes rgba = pictureRgba();
    for (int32_t y = kHeight - 1; y >= 0; --y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const uint8_t* p = &rgba[4 * (y * kWidth + x)];
            image.insert(image.end(), {p[2], p[1], p[0], p[3]});
        }
    for (int32_t y = kHeight - 1; y >= 0; --y) {
        Bytes row(maskRow, 0);
        for (int32_t x = 0; x < kWidth; ++x)
            if (alphaAt(x, y) == 0) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        append(image, row);
    }
    return image;
}

// The kernel's rows with the fourth byte left at 0, as a kernel that does not fill it gives them.
int32_t KRN_STDCALL rowsWithoutAlpha(BitmapDescriptor* source, BitmapDescriptor* output, void* buffer, int32_t row,
                                     int32_t count, uint32_t flags, uint32_t pass1, uint32_t pass2,
                                     SavePaletteBlock* palette) {
    const int32_t rc = orvkrnu::saveGetRow(source, output, buffer, row, count, flags, pass1, pass2, palette);
    for (int32_t x = 0; x < output->width; ++x) static_cast<uint8_t*>(buffer)[4 * x + 3] = 0;
    return rc;
}

}  // namespace

// Each way a 32-bit page is written gives the same image bytes; the entry records the
// depth for an icon and keeps a cursor's hot spot words at 0; the filter reads the
// page back with its alpha.
TEST(IconPages32, RowsCarryAlphaAndTheMaskFollowsIt) {
    struct Case {
        const char* what;
        int32_t format;
        uint16_t type;
        bool edit;  // a page added to an existing file of one 24-bit page
    };
    const Case cases[] = {
        {"new icon", FMT_ICON, 1, false},
        {"new cursor", FMT_CURSOR, 2, false},
        {"page added to an icon", FMT_ICON, 1, true},
        {"page added to a cursor", FMT_CURSOR, 2, true},
    };
    const orv::Image picture = orv::fromRgba(pictureRgba(), kWidth, kHeight);
    const Bytes image = expectedImage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto path = dir / "p.ico";
        if (c.edit) writeFile(path, iconFile(c.type, {{4, 4, 0, 0, 0, iconImage(4, 4, 24)}}));
        SaveCall call(picture, path, c.format, 32);
        if (c.edit) {
            call.options().flags = SAVE_INSERT_PAGE;
            call.options().page = -1;
        }
        ASSERT_EQ(call.run(), RC_SUCCESS);
        const Bytes file = readFile(path);
        const uint16_t pages = le16(file, 4);
        ASSERT_EQ(pages, c.edit ? 2 : 1);
        const size_t entry = 6 + 16 * (pages - 1);
        EXPECT_EQ(le16(file, 2), c.type);
        EXPECT_EQ(file[entry], kWidth);
        EXPECT_EQ(file[entry + 1], kHeight);
        EXPECT_EQ(file[entry + 2], 0);  // no palette
        EXPECT_EQ(le16(file, entry + 4), c.type == 1 ? 1 : 0);
        EXPECT_EQ(le16(file, entry + 6), c.type == 1 ? 32 : 0);
        EXPECT_EQ(le32(file, entry + 8), image.size());
        const uint32_t offset = le32(file, entry + 12);
        ASSERT_EQ(offset + image.size(), file.size());
        EXPECT_EQ(Bytes(file.begin() + offset, file.end()), image);

        const orv::LoadResult back = orv::load(path.string(), pages);
        ASSERT_EQ(back.result, RC_SUCCESS);
        EXPECT_EQ(orv::toRgba(back.image), pictureRgba());
        EXPECT_TRUE(kernelClean(1));  // the call's source
    }
}

// A picture without alpha, or one whose transparency is an attached mask, gets alpha
// 255 where it shows and 0 where the mask hides it; other depths keep planes and bit
// count 0 in the entry.
TEST(IconPages32, OpaqueAndMaskedSourcesGetAlphaFromTheirTransparency) {
    TempDir dir;
    const orv::Image opaque = colourImage(5, 2, [](int32_t x, int32_t y) { return 0x102030u * (x + y); });
    ASSERT_EQ(saveFile(opaque, dir / "o.ico", FMT_ICON, 32), RC_SUCCESS);
    Bytes rgba = orv::toRgba(opaque);
    const orv::LoadResult o = orv::load((dir / "o.ico").string());
    ASSERT_EQ(o.result, RC_SUCCESS);
    EXPECT_EQ(orv::toRgba(o.image), rgba);
    const Bytes file = readFile(dir / "o.ico");
    EXPECT_EQ(Bytes(file.end() - 8, file.end()), Bytes(8, 0));  // every pixel shown

    // An icon page read with its AND mask keeps it as on-or-off alpha at 32 bits.
    rgba[3] = 0;
    ASSERT_EQ(saveFile(orv::fromRgba(rgba, 5, 2), dir / "m.ico", FMT_ICON, 24), RC_SUCCESS);
    EXPECT_EQ(le16(readFile(dir / "m.ico"), 6 + 6), 0);  // a 24-bit page's entry keeps bit count 0
    const orv::LoadResult masked = orv::load((dir / "m.ico").string());
    ASSERT_EQ(masked.result, RC_SUCCESS);
    ASSERT_EQ(saveFile(masked.image, dir / "m32.ico", FMT_ICON, 32), RC_SUCCESS);
    const orv::LoadResult back = orv::load((dir / "m32.ico").string());
    ASSERT_EQ(back.result, RC_SUCCESS);
    EXPECT_EQ(orv::toRgba(back.image), orv::toRgba(masked.image));
    EXPECT_EQ(orv::toRgba(back.image)[3], 0);
}

// Rows whose alpha is 0 throughout would hide the whole page; readers then go by the AND
// mask, so it keeps the source's transparency (the kernel's mask: alpha below 128 hidden).
TEST(IconPages32, RowsWithoutAlphaKeepTheSourcesMask) {
    TempDir dir;
    const auto path = dir / "z.ico";
    SaveCall call(orv::fromRgba(pictureRgba(), kWidth, kHeight), path, FMT_ICON, 32);
    call.request().saveGetRow = rowsWithoutAlpha;
    ASSERT_EQ(call.run(), RC_SUCCESS);
    const Bytes file = readFile(path);
    const size_t masks = file.size() - 8 * kHeight;
    for (int32_t y = kHeight - 1, i = 0; y >= 0; --y, ++i)
        for (int32_t x = 0; x < kWidth; ++x) {
            const bool hidden = (file[masks + 8 * i + x / 8] >> (7 - x % 8)) & 1;
            EXPECT_EQ(hidden, alphaAt(x, y) < 128) << x << "," << y;
        }
}
