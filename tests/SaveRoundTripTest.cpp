// Files written by fltSave, read back by fltLoad and by two independent
// decoders (python3-pil and ImageMagick): every format at every depth it takes.

#include <cstdio>
#include <filesystem>
#include <string>

#include "kernel/Codes.h"
#include "api/Api.h"
#include "tests/References.h"
#include "tests/SaveSupport.h"

namespace {

constexpr int32_t kWidth = 13;  // odd, so rows carry padding and RLE4 rows end in a half byte
constexpr int32_t kHeight = 7;

uint32_t paletteColour(uint32_t k) { return ((k * 53) % 256) << 16 | ((k * 97 + 30) % 256) << 8 | ((k * 151 + 60) % 256); }

// A picture of at most `colours` colours, with runs on even rows and none on odd rows;
// for icons, a diagonal of transparent pixels.
orv::Image picture(uint32_t colours, bool transparent) {
    std::vector<uint8_t> rgba;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const uint32_t k = (y % 2 == 0 ? (x / 4 + y) : (x * 5 + y * 3)) % colours;
            const uint32_t c = paletteColour(k);
            const bool clear = transparent && (x + y) % 4 == 0;
            rgba.insert(rgba.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), uint8_t(clear ? 0 : 255)});
        }
    return orv::fromRgba(rgba, kWidth, kHeight);
}

bool shellSucceeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// RGBA, top row first, as python3-pil decodes the file; empty when it cannot.
Bytes readWithPil(const std::filesystem::path& file, const std::filesystem::path& out) {
    const std::string script =
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nim.load()\n"
        "open(sys.argv[2], 'wb').write(im.convert('RGBA').tobytes())\n";
    if (!shellSucceeds("/usr/bin/python3 -c \"" + script + "\" '" + file.string() + "' '" + out.string() + "'")) return {};
    return readFile(out);
}

Bytes readWithMagick(const std::filesystem::path& file, const std::filesystem::path& out) {
    if (!shellSucceeds("convert '" + file.string() + "' -depth 8 'rgba:" + out.string() + "'")) return {};
    return readFile(out);
}

Bytes readWithFilter(const std::filesystem::path& file) {
    const orv::LoadResult r = orv::load(file.string());
    if (r.result != RC_SUCCESS) return {};
    return orv::toRgba(r.image);
}

// Compares decoded RGBA with the source: 16-bit files keep 5 bits of each channel;
// a transparent source pixel must come back transparent (its colour is free).
::testing::AssertionResult samePixels(const Bytes& got, const Bytes& want, int32_t bits, bool maskAlpha) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "decoded " << got.size() << " bytes, want " << want.size();
    for (size_t i = 0; i < want.size(); i += 4) {
        const size_t pixel = i / 4;
        if (want[i + 3] == 0 && maskAlpha) {
            if (got[i + 3] != 0) return ::testing::AssertionFailure() << "pixel " << pixel << " should be transparent";
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            const bool same = bits == 16 ? (got[i + k] >> 3) == (want[i + k] >> 3) : got[i + k] == want[i + k];
            if (!same)
                return ::testing::AssertionFailure() << "pixel " << pixel << " channel " << k << ": " << int(got[i + k])
                                                     << ", want " << int(want[i + k]);
        }
        if (got[i + 3] != 255) return ::testing::AssertionFailure() << "pixel " << pixel << " should be opaque";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// Our own loader reads every save back; the outside readers do too where they are
// installed (not under Wine, where the test still checks the filter's own read-back).
TEST(SaveRoundTrip, EveryFormatAtEveryDepthReadsBackTheSame) {
    const std::string why = referencesMissing(true, true);
    const bool outside = why.empty();
    if (!outside) std::printf("outside readers skipped: %s\n", why.c_str());

    struct Case {
        int32_t format;
        const char* extension;
        std::vector<int32_t> depths;
    };
    const Case cases[] = {
        {FMT_BMP_WIN, ".bmp", {1, 4, 8, 16, 24, 32}},
        {FMT_BMP_WIN_RLE, ".bmp", {1, 4, 8, 24}},
        {FMT_BMP_OS2V1, ".bmp", {1, 4, 8, 24}},
        {FMT_BMP_OS2V2, ".bmp", {1, 4, 8, 24}},
        {FMT_ICON, ".ico", {1, 4, 8, 24}},
        {FMT_CURSOR, ".cur", {1, 4, 8, 24}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const bool icon = c.format == FMT_ICON || c.format == FMT_CURSOR;
        for (int32_t bits : c.depths) {
            SCOPED_TRACE(testing::Message() << "format " << c.format << ", " << bits << " bits");
            const orv::Image source = picture(bits <= 8 ? 1u << bits : 256, icon);
            const Bytes want = orv::toRgba(source);
            const std::filesystem::path file = dir / ("out" + std::string(c.extension));
            ASSERT_EQ(saveFile(source, file, c.format, bits), RC_SUCCESS);
            EXPECT_TRUE(samePixels(readWithFilter(file), want, bits, icon)) << "fltLoad";
            if (!outside) continue;
            // python3-pil reads a cursor's colours but not its AND mask: it sees every pixel opaque.
            const bool cursor = c.format == FMT_CURSOR;
            const Bytes pilWant = cursor ? orv::toRgba(picture(bits <= 8 ? 1u << bits : 256, false)) : want;
            EXPECT_TRUE(samePixels(readWithPil(file, dir / "pil.rgba"), pilWant, bits, icon && !cursor)) << "python3-pil";
            // ImageMagick reads the palette of a 64-byte OS/2 2.x header as 3-byte entries;
            // the entries of this layout are 4 bytes, as fltLoad and python3-pil read them.
            if (c.format == FMT_BMP_OS2V2 && bits <= 8) continue;
            EXPECT_TRUE(samePixels(readWithMagick(file, dir / "magick.rgba"), want, bits, icon)) << "ImageMagick";
        }
    }
    EXPECT_TRUE(kernelClean());
}
