// orv::listPages: every page described once, with the result fltInfo gives for it,
// at a cost in proportion to the pages.

#include <string>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "orvkrnu/Control.h"
#include "tests/Support.h"

namespace {

// A bitmap entry whose info header says `size` bytes instead of 40.
Bytes headerOfSize(uint32_t size) {
    Bytes b = iconImage(8, 8, 4);
    put32(b, 0, size);
    return b;
}

void expectSameAsInfo(const std::filesystem::path& file) {
    std::vector<orv::PageInfo> pages;
    ASSERT_EQ(orv::listPages(file.string(), pages), RC_SUCCESS);
    const orv::FileInfo first = orv::info(file.string(), 1);
    ASSERT_TRUE(first.pages.has_value());
    ASSERT_EQ(pages.size(), static_cast<size_t>(*first.pages));
    for (const orv::PageInfo& p : pages) {
        SCOPED_TRACE("page " + std::to_string(p.page));
        const orv::FileInfo described = orv::info(file.string(), p.page);
        EXPECT_EQ(p.result, described.result);
        if (described.result != RC_SUCCESS) continue;
        EXPECT_EQ(p.width, described.width);
        EXPECT_EQ(p.height, described.height);
        EXPECT_EQ(p.bitsPerPixel, described.bitsPerPixel);
    }
}

}  // namespace

TEST(PageList, EveryPageHasTheResultFltInfoGivesIt) {
    TempDir dir;
    const Bytes png = pngStream(20, 10, true);
    Bytes beyond = iconImage(8, 8, 8);
    const std::vector<IconPage> pages = {
        {16, 16, 0, 1, 8, iconImage(16, 16, 8)},
        {20, 10, 0, 0, 0, png},           // PNG, bit count 0: the stream's depth
        {20, 10, 0, 0, 8, png},           // PNG, bit count 8 in the directory
        {0, 0, 0, 1, 32, iconImage(256, 256, 32)},
        {8, 8, 16, 1, 4, headerOfSize(12)},  // not a 40-byte header
        {8, 8, 0, 1, 2, iconImage(8, 8, 2)},  // a depth no file may have
        {8, 8, 0, 1, 24, iconImage(8, -8, 24)},  // negative height: top-down
    };
    writeFile(dir / "icon.ico", iconFile(1, pages));
    expectSameAsInfo(dir / "icon.ico");

    // A PNG entry that claims more bytes than the file holds past it, though more than
    // the part read to describe it follow.
    Bytes claims = iconFile(1, {{20, 10, 0, 0, 0, png}, {0, 0, 0, 1, 32, iconImage(64, 64, 32)}});
    put32(claims, 6 + 8, static_cast<uint32_t>(claims.size()));
    writeFile(dir / "claims.ico", claims);
    expectSameAsInfo(dir / "claims.ico");
    std::vector<orv::PageInfo> listed;
    ASSERT_EQ(orv::listPages((dir / "claims.ico").string(), listed), RC_SUCCESS);
    EXPECT_EQ(listed.at(0).result, RC_READ);

    // A cursor's PNG page is refused; an entry whose image lies past the end reads short.
    Bytes cursor = iconFile(2, {{16, 16, 0, 3, 4, iconImage(16, 16, 8)}, {20, 10, 0, 0, 0, png},
                                {8, 8, 0, 0, 0, iconImage(8, 8, 8)}});
    put32(cursor, 6 + 32 + 12, static_cast<uint32_t>(cursor.size() + 100));
    writeFile(dir / "cursor.cur", cursor);
    expectSameAsInfo(dir / "cursor.cur");

    // A directory the file cuts short: the missing entries cannot be read.
    Bytes cut = iconFile(1, {{16, 16, 0, 1, 8, iconImage(16, 16, 8)}, {16, 16, 0, 1, 8, iconImage(16, 16, 8)}});
    put16(cut, 4, 40);
    cut.resize(6 + 16 * 3 + 7);
    writeFile(dir / "cut.ico", cut);
    expectSameAsInfo(dir / "cut.ico");
    EXPECT_TRUE(kernelClean());
}

TEST(PageList, CostGrowsWithThePagesNotTheirSquare) {
    TempDir dir;
    // Every entry points at the one image behind the directory.
    auto iconOf = [](uint32_t count) {
        const Bytes image = iconImage(4, 4, 1);
        Bytes b(6 + 16 * static_cast<size_t>(count), 0);
        put16(b, 2, 1);
        put16(b, 4, count);
        for (uint32_t k = 0; k < count; ++k) {
            const size_t at = 6 + 16 * static_cast<size_t>(k);
            b[at] = b[at + 1] = 4;
            put32(b, at + 8, static_cast<uint32_t>(image.size()));
            put32(b, at + 12, static_cast<uint32_t>(6 + 16 * static_cast<size_t>(count)));
        }
        append(b, image);
        return b;
    };
    uint32_t calls[2] = {};
    const uint32_t counts[2] = {16, 65535};
    for (int i = 0; i < 2; ++i) {
        writeFile(dir / "many.ico", iconOf(counts[i]));
        std::vector<orv::PageInfo> pages;
        orvkrnu::reset();
        ASSERT_EQ(orv::listPages((dir / "many.ico").string(), pages), RC_SUCCESS);
        calls[i] = orvkrnu::totalCalls();
        ASSERT_EQ(pages.size(), counts[i]);
        EXPECT_EQ(pages.back().result, RC_SUCCESS);
        EXPECT_EQ(pages.back().width, 4);
    }
    // fltInfo of page 1 scans every entry once; each page then costs a few calls.
    const double perPage = static_cast<double>(calls[1] - calls[0]) / (counts[1] - counts[0]);
    EXPECT_LT(perPage, 20.0) << calls[0] << " and " << calls[1] << " kernel calls";

    // Loading every page as the listing describes it (sheet, convert --all-pages) costs
    // each page the same, however many pages the file has; through orv::load, which asks
    // fltInfo about each page, it grew with the pages.
    double loadPerPage[2] = {};
    const uint32_t loaded[2] = {16, 4096};
    for (int i = 0; i < 2; ++i) {
        writeFile(dir / "many.ico", iconOf(loaded[i]));
        std::vector<orv::PageInfo> pages;
        ASSERT_EQ(orv::listPages((dir / "many.ico").string(), pages), RC_SUCCESS);
        orvkrnu::reset();
        for (const orv::PageInfo& p : pages) ASSERT_EQ(orv::loadPage((dir / "many.ico").string(), p).result, RC_SUCCESS);
        loadPerPage[i] = static_cast<double>(orvkrnu::totalCalls()) / loaded[i];
    }
    EXPECT_LT(loadPerPage[1], 1.5 * loadPerPage[0]) << loadPerPage[0] << " and " << loadPerPage[1] << " kernel calls a page";
    EXPECT_TRUE(kernelClean());
}
