// What a PNG decode holds: the picture's storage once, made only when the stream has
// shown a row, and within one budget that every thread of the process draws on. The
// bounds of whole runs are the tool's peak resident size, as /usr/bin/time gives it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "api/Api.h"
#include "api/Image.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The signature and an IHDR of side x side pixels.
Bytes pngHeader(uint32_t side, uint8_t bitDepth, uint8_t colourType, bool adam7 = false) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const Bytes be = {static_cast<uint8_t>(side >> 24), static_cast<uint8_t>(side >> 16), static_cast<uint8_t>(side >> 8),
                      static_cast<uint8_t>(side)};
    Bytes ihdr = be;
    append(ihdr, be);
    append(ihdr, {bitDepth, colourType, 0, 0, static_cast<uint8_t>(adam7 ? 1 : 0)});
    pngChunk(out, "IHDR", ihdr);
    return out;
}

// A 1-bit grey PNG of side x side black pixels, interlaced or not: a few kilobytes
// that decode to a large picture.
Bytes blackGrey(uint32_t side, bool adam7) {
    Bytes out = pngHeader(side, 1, 0, adam7);
    Bytes raw;
    const auto rows = [&](uint32_t width, uint32_t height) {
        if (width > 0) raw.resize(raw.size() + static_cast<size_t>(height) * (1 + (width + 7) / 8), 0);
    };
    if (!adam7) {
        rows(side, side);
    } else {
        const uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const auto& p : passes) rows((side - p[0] + p[2] - 1) / p[2], (side - p[1] + p[3] - 1) / p[3]);
    }
    pngEnd(out, raw, 9);
    return out;
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
// The 45 bytes of a header of 11585 x 11585 RGBA and no image data.
Bytes noImageData() {
    Bytes out = pngHeader(11585, 8, 6);
    pngChunk(out, "IEND", {});
    return out;
}

// 69 bytes: a header of 11585 x 11585 at 1-bit grey, and image data that inflates to no row.
Bytes noRow() {
    Bytes out = pngHeader(11585, 1, 0);
    pngChunk(out, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
    pngChunk(out, "IEND", {});
    return out;
}

// The tool's peak resident size over a run, in bytes; the sanitizers' shadow memory
// would be counted too, so the bounds are held by the plain build.
uint64_t peakOf(const std::string& args, int& status) {
    const ToolRun r = shell("/usr/bin/time -f 'peak %M' " + std::string(ORV_TOOL) + " " + args);
    const size_t at = r.out.rfind("peak ");
    status = r.status;
    return at == std::string::npos ? UINT64_MAX : std::stoull(r.out.substr(at + 5)) * 1024;
}

TEST(PngBudget, ADecodeHoldsThePictureOnceAndOnlyOnceARowHasDecoded) {
    if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "/usr/bin/time is not installed";
    TempDir dir;
    const uint32_t side = 6000;
    const uint64_t storage = orv::storageBytes(side, side, 32);  // grey is read as RGBA
    struct Case {
        const char* name;
        Bytes png;
        int status;
        uint64_t bound;
    };
    const Case cases[] = {
        {"no-image-data.png", noImageData(), 1, 64 * kMiB},
        {"no-row.png", noRow(), 1, 64 * kMiB},
        {"grey.png", blackGrey(side, false), 0, storage + 64 * kMiB},
        {"grey-adam7.png", blackGrey(side, true), 0, storage + 64 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / c.name, c.png);
        int status = -1;
        const uint64_t peak = peakOf("convert " + quoted(dir / c.name) + " " + quoted(dir / "out.bmp"), status);
        EXPECT_EQ(status, c.status);
        EXPECT_LE(peak, c.bound);
        std::filesystem::remove(dir / "out.bmp");
    }
}

TEST(PngBudget, TheJobsOfABatchHoldNoMoreThanTheBudgetTogether) {
    if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "/usr/bin/time is not installed";
    TempDir dir;
    std::string files;
    for (int i = 0; i < 8; ++i) {
        const auto file = dir / ("grey" + std::to_string(i) + ".png");
        writeFile(file, blackGrey(4096, i % 2 == 1));  // 64 MiB each as RGBA
        files += " " + quoted(file);
    }
    std::filesystem::create_directories(dir / "out");
    const uint64_t budget = 160 * kMiB;  // two pictures at once
    int status = -1;
    const uint64_t peak = peakOf("convert --to bmp --out-dir " + quoted(dir / "out") + " -j 8 --max-memory " +
                                     std::to_string(budget) + files,
                                 status);
    EXPECT_EQ(status, 0);  // every job waits its turn instead of failing
    EXPECT_LE(peak, budget + 64 * kMiB);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 8);
}
#endif

// The budget is the process's: a thread that holds a picture is refused the next one
// that does not fit beside it, and a thread that holds none waits until there is room.
TEST(PngBudget, ThePicturesOfAProcessShareOneBudget) {
    TempDir dir;
    writeFile(dir / "a.png", blackGrey(256, false));
    writeFile(dir / "b.png", blackGrey(256, true));
    const uint64_t picture = orv::storageBytes(256, 256, 32);
    orv::setMaxMemory(picture * 3 / 2);
    orv::Image a;
    std::string error;
    ASSERT_TRUE(orv::readPng((dir / "a.png").string(), a, &error)) << error;

    orv::Image b;
    orvkrnu::Limit limit = orvkrnu::Limit::None;
    EXPECT_FALSE(orv::readPng((dir / "b.png").string(), b, &error, &limit));
    EXPECT_EQ(limit, orvkrnu::Limit::Storage);
    EXPECT_NE(error.find("do not fit in what other images of this process leave of the limit"), std::string::npos)
        << error;

    std::atomic<bool> done{false};
    bool read = false;
    std::thread other([&] {
        std::string why;
        read = orv::readPng((dir / "b.png").string(), b, &why);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done);  // waiting for a's storage
    a = orv::Image{};
    other.join();
    EXPECT_TRUE(read);
    Bytes black;
    for (int i = 0; i < 256 * 256; ++i) append(black, {0, 0, 0, 255});
    EXPECT_EQ(orv::toRgba(b), black);
    orv::setMaxMemory(uint64_t{512} << 20);
}

}  // namespace
