// Page edits of existing icon and cursor files (insert, replace, append), PNG
// pages, the fallback to a new file, refusals, and edits that fail part way.

#include <string>
#include <vector>

#include "kernel/Codes.h"
#include "api/Api.h"
#include "orvkrnu/Control.h"
#include "tests/References.h"
#include "tests/SaveSupport.h"

namespace {

// Reads four bytes, lowest first, the byte order of icon directories. Nothing is bounds-checked,
// so the caller has to know that at + 3 lies inside the buffer.
uint32_t get32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24));
}
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
// Byte position of a page's directory entry: a 6-byte header, then 16 bytes per entry. Pages count
// from 1, so page 1 is at 6, page 2 at 22 and page 3 at 38, which is also where a two-page
// directory ends. Page 0 would wrap around, because the subtraction is widened to size_t.
size_t entryAt(int32_t page) { return 6 + 16 * static_cast<size_t>(page - 1); }

// The seed goes into all three colour bytes and the position is added on top, so pictures of
// different seeds differ while one seed gives the same pixels each time. With seed 1, pixel (0, 0)
// is 0x010101 and pixel (1, 0) is 0x0104D2. The mask keeps the sum within 24 bits.
orv::Image picture(int32_t size, uint32_t seed) {
    return colourImage(size, size, [&](int32_t x, int32_t y) { return (seed * 0x10101u + 977u * static_cast<uint32_t>(x + 5 * y)) & 0xFFFFFF; });
}

// Two pages: 8 x 8 at 1 bit and 4 x 4 at 24 bits.
Bytes twoPages(uint16_t type = 1) {
    return iconFile(type, {{8, 8, 2, 3, 4, iconImage(8, 8, 1)}, {4, 4, 0, 5, 6, iconImage(4, 4, 24)}});
}

// Returns the result code of the save unchanged, so a test can expect a refusal as easily as a
// success. Position and flags travel in the options; format and bits describe the new page only.
int32_t edit(const std::filesystem::path& file, const orv::Image& image, int32_t format, int32_t bits, uint32_t fileFlags,
             int32_t page, uint32_t requestFlags = 0) {
    orv::SaveOptions options;
    options.fileFlags = fileFlags;
    options.page = page;
    options.requestFlags = requestFlags;
    return orv::save(image, file.string(), format, bits, options);
}

// Which of the original entries (by their first 12 bytes) each page now holds; 0 for a new page.
std::vector<int> pageOrigins(const Bytes& before, const Bytes& after) {
    // Entries are matched on their first eight bytes: width, height, colour count, reserved byte
    // and the two 16-bit fields. Byte size and offset stay out, because an insertion shifts the
    // offsets of pages that are otherwise unchanged. The inner loop doesn't stop at a match, so of
    // two equal originals the later one is named; the fixtures need entries that differ.
    std::vector<int> origins;
    for (int32_t p = 1; p <= get16(after, 4); ++p) {
        int origin = 0;
        for (int32_t q = 1; q <= get16(before, 4); ++q)
            if (std::equal(after.begin() + entryAt(p), after.begin() + entryAt(p) + 8, before.begin() + entryAt(q))) origin = q;
        origins.push_back(origin);
    }
    return origins;
}

}  // namespace

// One more directory entry pushes everything behind the directory 16 bytes towards the end. The
// old images must arrive there byte for byte, and their entries must point to the new places.
TEST(PageEdit, InsertAtPageOneMovesTheOldImagesSixteenBytesOn) {
    TempDir dir;
    const Bytes before = twoPages();
    writeFile(dir / "f.ico", before);
    ASSERT_EQ(edit(dir / "f.ico", picture(32, 1), FMT_ICON, 4, SAVE_INSERT_PAGE, 1), RC_SUCCESS);
    const Bytes after = readFile(dir / "f.ico");
    ASSERT_EQ(get16(after, 4), 3);
    EXPECT_EQ(pageOrigins(before, after), (std::vector<int>{0, 1, 2}));
    for (int32_t old = 1; old <= 2; ++old) {
        const uint32_t size = get32(before, entryAt(old) + 8), offset = get32(before, entryAt(old) + 12);
        // An old page is now one entry further on, and its offset has to grow by the same 16 bytes
        // as its image. Adjusting only one of the two would make the entry point into the wrong
        // bytes.
        EXPECT_EQ(get32(after, entryAt(old + 1) + 12), offset + 16);
        EXPECT_TRUE(std::equal(before.begin() + offset, before.begin() + offset + size, after.begin() + offset + 16));
    }
    // The new 32 x 32, 4-bit page ends the file: colour count 16, 64 bytes of palette, (4 + 16) x 32 image bytes.
    EXPECT_EQ(after[entryAt(1)], 32);
    EXPECT_EQ(after[entryAt(1) + 2], 16);
    // The 40-byte info header completes the sum: 40 + 64 + 20 x 32 = 744.
    EXPECT_EQ(get32(after, entryAt(1) + 8), 744u);
    EXPECT_EQ(get32(after, entryAt(1) + 12), before.size() + 16);
    EXPECT_EQ(after.size(), before.size() + 16 + 744);
    EXPECT_EQ(get32(after, before.size() + 16 + 8), 64u);  // info-header height: image and mask
    const orv::LoadResult page1 = orv::load((dir / "f.ico").string(), 1);
    ASSERT_EQ(page1.result, RC_SUCCESS);
    EXPECT_EQ(page1.image.width, 32);
    EXPECT_TRUE(kernelClean());
}

// Works through the page numbers at and beyond both ends of a two-page file. For an insertion 0
// means the front, while negative numbers and numbers past the end mean behind the last page. For
// a replacement the same numbers pick the first or the last page.
TEST(PageEdit, PositionRules) {
    struct Case {
        const char* what;
        uint32_t fileFlags, requestFlags;
        int32_t page;
        std::vector<int> origins;  // of the pages afterwards; 0 marks the new page
    };
    // Origins read from left to right as the pages of the edited file. {1, 0, 2} is old page 1,
    // the new page, then old page 2; {0, 2} is a replacement that dropped old page 1.
    const Case cases[] = {
        {"insert at 0", SAVE_INSERT_PAGE, 0, 0, {0, 1, 2}},
        {"insert at 2", SAVE_INSERT_PAGE, 0, 2, {1, 0, 2}},
        {"insert at -1", SAVE_INSERT_PAGE, 0, -1, {1, 2, 0}},
        {"insert below -1", SAVE_INSERT_PAGE, 0, -7, {1, 2, 0}},
        {"insert past the end", SAVE_INSERT_PAGE, 0, 9, {1, 2, 0}},
        {"replace 0", SAVE_REPLACE_PAGE, 0, 0, {0, 2}},
        {"replace -1", SAVE_REPLACE_PAGE, 0, -1, {1, 0}},
        {"replace past the end", SAVE_REPLACE_PAGE, 0, 9, {1, 0}},
        {"both flags insert", SAVE_INSERT_PAGE | SAVE_REPLACE_PAGE, 0, 1, {0, 1, 2}},
        {"bit 0x4 makes a replacement an insertion", SAVE_REPLACE_PAGE, 0x4, 2, {1, 0, 2}},
        {"no flag, page 5: appended", 0, 0, 5, {1, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own directory and a fresh two-page file, so no edit builds on an
        // earlier one.
        TempDir dir;
        const Bytes before = twoPages();
        writeFile(dir / "f.ico", before);
        ASSERT_EQ(edit(dir / "f.ico", picture(16, 2), FMT_ICON, 24, c.fileFlags, c.page, c.requestFlags), RC_SUCCESS);
        const Bytes after = readFile(dir / "f.ico");
        // Comparing whole vectors also checks the page count: two entries after a replacement,
        // three after an insertion.
        EXPECT_EQ(pageOrigins(before, after), c.origins);
        // 16 x 16 at 24 bits: (4 + 48) x 16 image bytes and the 40-byte header.
        const size_t grown = (c.origins.size() == 3 ? 16 : 0) + 872;
        // An insertion grows the file by 16 + 872 = 888 bytes, a replacement by 872. Nothing is
        // subtracted for the replaced image, whose bytes stay in the file without an entry.
        EXPECT_EQ(after.size(), before.size() + grown);
        // Loading each page shows that its offset and size lead to an image that decodes, which
        // the comparison of origins cannot tell.
        for (size_t p = 1; p <= c.origins.size(); ++p)
            EXPECT_EQ(orv::load((dir / "f.ico").string(), static_cast<int32_t>(p)).result, RC_SUCCESS) << p;
    }
    EXPECT_TRUE(kernelClean());
}

// A replacement needs no room in the directory, so no image moves. Only the 16 bytes of the page's
// entry are rewritten, and the new image goes behind the old end of the file.
TEST(PageEdit, ReplaceChangesOneEntryAndAppendsTheImage) {
    TempDir dir;
    const Bytes before = iconFile(2, {{8, 8, 2, 3, 4, iconImage(8, 8, 1)}, {4, 4, 0, 5, 6, iconImage(4, 4, 24)},
                                      {8, 8, 0, 7, 8, iconImage(8, 8, 8)}});
    writeFile(dir / "f.cur", before);
    ASSERT_EQ(edit(dir / "f.cur", picture(8, 3), FMT_CURSOR, 8, SAVE_REPLACE_PAGE, 2), RC_SUCCESS);
    const Bytes after = readFile(dir / "f.cur");
    // 8-bit page: colour count 0, a 1024-byte palette; a cursor page's hot spot is 0, 0.
    const uint32_t size = 40 + 1024 + (4 + 8) * 8;
    // The size is 40 + 1024 + 96 = 1160 bytes, and the file grows by exactly that.
    ASSERT_EQ(after.size(), before.size() + size);
    EXPECT_EQ(get16(after, 4), 3);
    // Together with the next check this covers all old bytes except 22 to 37, the entry of page 2.
    // The old image of page 2 is thus still there, unreferenced.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<long>(entryAt(2)), after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + static_cast<long>(entryAt(3)), before.end(), after.begin() + static_cast<long>(entryAt(3))));
    // The old entry had 4 x 4 pixels and the hot spot 5, 6. None of it may survive, so the entry
    // is built anew and not patched. The colour count is 0 because 256 doesn't fit in a byte.
    EXPECT_EQ(Bytes(after.begin() + entryAt(2), after.begin() + entryAt(2) + 8), Bytes({8, 8, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(get32(after, entryAt(2) + 8), size);
    EXPECT_EQ(get32(after, entryAt(2) + 12), before.size());
    EXPECT_EQ(orv::info((dir / "f.cur").string(), 2).format, FMT_CURSOR);
    EXPECT_TRUE(kernelClean());
}

// With no page to keep, the edit works as a plain save: the position is not held against the
// caller, so inserting at page 3 and replacing page 1 both succeed and the result has a single
// page.
TEST(PageEdit, MissingOrEmptyFileBecomesANewFile) {
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty file" : "missing file");
        TempDir dir;
        if (empty) writeFile(dir / "f.ico", {});
        ASSERT_EQ(edit(dir / "f.ico", picture(16, 4), FMT_ICON, 4, SAVE_INSERT_PAGE, 3), RC_SUCCESS);
        const orv::FileInfo info = orv::info((dir / "f.ico").string());
        // A page count that is absent becomes 0 here and fails the comparison.
        EXPECT_EQ(info.pages.value_or(0), 1);
        EXPECT_EQ(info.width, 16);
        // This file is missing in both rounds, since each round has a new directory.
        ASSERT_EQ(edit(dir / "g.ico", picture(16, 4), FMT_ICON_LARGE, 32, SAVE_REPLACE_PAGE, 1), RC_SUCCESS);
        EXPECT_EQ(orv::info((dir / "g.ico").string()).format, FMT_ICON_LARGE);
    }
    EXPECT_TRUE(kernelClean());
}

TEST(PageEdit, RefusalsLeaveTheFileAlone) {
    Bytes notIcon = twoPages();
    // Byte 2 is the low byte of the type word, where 1 is an icon and 2 a cursor.
    notIcon[2] = 7;
    Bytes reserved = twoPages();
    // The high byte of the reserved word, so both bytes of that word have to be examined, not just
    // the first.
    reserved[1] = 1;
    Bytes full = twoPages();
    put16(full, 4, 0xFFFF);  // a directory that cannot count another page
    Bytes none = twoPages();
    // The count is 0 but the file still has bytes, so it doesn't pass for an empty file that may
    // be replaced by a new one.
    put16(none, 4, 0);
    struct Case {
        const char* what;
        Bytes file;
        int32_t format, bits;
        uint32_t flags;
        int32_t rc;
        int32_t page = 1;
    };
    // The file with 65535 pages is far too short for its directory of 6 + 16 x 65535 bytes, which
    // elsewhere gives RC_FORMAT. Expecting RC_RANGE therefore fixes an order: the count is checked
    // before the directory is held against the file length.
    const Case cases[] = {
        {"type 7", notIcon, FMT_ICON, 8, SAVE_INSERT_PAGE, RC_FORMAT},
        {"reserved word", reserved, FMT_ICON, 8, SAVE_REPLACE_PAGE, RC_FORMAT},
        {"three-byte header", {0, 0, 1}, FMT_ICON, 8, SAVE_INSERT_PAGE, RC_FORMAT},
        {"a BMP file", bmpFile(infoHeader({}), palette(256), Bytes(8, 0)), FMT_ICON, 8, SAVE_INSERT_PAGE, RC_FORMAT},
        {"65535 pages", full, FMT_ICON, 8, SAVE_INSERT_PAGE, RC_RANGE},
        // A file of no pages has no page to replace: not the first, not page 0 (which elsewhere means the first).
        {"replace page 1 in a file of no pages", none, FMT_ICON, 8, SAVE_REPLACE_PAGE, RC_PAGE_RANGE, 1},
        {"replace page 0 in a file of no pages", none, FMT_ICON, 8, SAVE_REPLACE_PAGE, RC_PAGE_RANGE, 0},
        {"replace page -1 in a file of no pages", none, FMT_ICON_LARGE, 32, SAVE_REPLACE_PAGE, RC_PAGE_RANGE, -1},
        {"16 bits", twoPages(), FMT_ICON, 16, SAVE_INSERT_PAGE, RC_BITS_PER_PIXEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir / "f.ico", c.file);
        EXPECT_EQ(edit(dir / "f.ico", picture(8, 5), c.format, c.bits, c.flags, c.page), c.rc);
        EXPECT_EQ(readFile(dir / "f.ico"), c.file);
        EXPECT_TRUE(kernelClean());
    }
}

// A directory the file cannot back: every edit and the deletion refuse it before they
// change a byte. The edits move images with the tail and renumber them on the footing
// that each one lies behind the directory and inside the file.
TEST(PageEdit, DamagedDirectoriesAreRefusedBeforeAnyChange) {
    const Bytes whole = twoPages();
    const size_t image2 = get32(whole, entryAt(2) + 12);
    Bytes intoDirectory = whole;
    // Offset 20 lies inside the directory, which ends at 38 for two pages.
    put32(intoDirectory, entryAt(2) + 12, 20);
    Bytes pastTheEnd = whole;
    put32(pastTheEnd, entryAt(1) + 12, static_cast<uint32_t>(whole.size() + 1));
    Bytes wrapping = whole;  // offset + size wraps around 32 bits
    const Bytes badge = readFile(std::filesystem::path(ORV_SOURCE_DIR) / "samples" / "badge.ico");
    // Guards the cut that follows: 22 bytes hold the header and one entry, so the directory is
    // incomplete only if the sample declares more than one page.
    ASSERT_EQ(get16(badge, 4), 2);
    const Bytes cutBadge(badge.begin(), badge.begin() + 22);
    // Adding 0xFFFFFFF0 in 32 bits is the same as subtracting 16, so the end would seem to lie
    // just before the image's own offset and inside the file. A check that adds offset and size in
    // 32 bits would accept it.
    put32(wrapping, entryAt(2) + 8, 0xFFFFFFF0u);
    struct Damage {
        const char* what;
        Bytes file;
    };
    const Damage damages[] = {
        {"cut inside the directory", Bytes(whole.begin(), whole.begin() + 22)},
        {"the two-page sample cut to 22 bytes", cutBadge},
        {"cut inside the last image", Bytes(whole.begin(), whole.begin() + static_cast<long>(image2) + 10)},
        {"an image offset past the end", pastTheEnd},
        {"a byte size that wraps", wrapping},
        {"an image inside the directory", intoDirectory},
    };
    struct Edit {
        const char* what;
        int32_t format, bits;
        uint32_t flags;
        int32_t page;  // 0: delete page 1
    };
    const Edit edits[] = {{"replace", FMT_ICON, 8, SAVE_REPLACE_PAGE, 1},
                          {"insert", FMT_ICON, 4, SAVE_INSERT_PAGE, 1},
                          {"append", FMT_ICON, 1, 0, 5},
                          {"PNG insert", FMT_ICON_LARGE, 32, SAVE_INSERT_PAGE, 2},
                          {"delete", 0, 0, 0, 0}};
    // Each damage meets each edit, so the damaged entry is often not the one being edited.
    // Replacing page 1 is refused even when only the entry of page 2 is bad.
    for (const Damage& d : damages)
        for (const Edit& e : edits) {
            SCOPED_TRACE(std::string(d.what) + ", " + e.what);
            TempDir dir;
            writeFile(dir / "f.ico", d.file);
            // Format 0 selects the deletion; the page field is then not looked at.
            const int32_t rc = e.format == 0 ? orv::deletePage((dir / "f.ico").string(), 1)
                                             : edit(dir / "f.ico", picture(8, 5), e.format, e.bits, e.flags, e.page);
            EXPECT_EQ(rc, RC_FORMAT);
            EXPECT_EQ(readFile(dir / "f.ico"), d.file);
            EXPECT_TRUE(kernelClean());
        }
}

// A file that is there is edited or left alone, never replaced by a new one: an open for
// writing that fails, or a header read that stops short of what the file holds, is
// reported and changes nothing (only a missing or empty file becomes a new one).
TEST(PageEdit, AnExistingFileIsNeverReplacedByANewOne) {
    struct Fault {
        const char* what;
        orvkrnu::Fault fault;
        int32_t rc;
    };
    // The short reads imitate other files: 0 bytes looks like an empty file, which would become a
    // new one, and 3 bytes looks like a cut header, which gives RC_FORMAT. As the file really
    // holds more, both must end in RC_READ.
    const Fault faults[] = {
        // The first open is the API's hold of the file; the filter's own is the second.
        {"open for writing fails", {orvkrnu::Service::FileOpen, 2, -1}, RC_OPEN},
        {"header read gives 0 bytes", {orvkrnu::Service::FileRead, 1, 0}, RC_READ},
        {"header read gives 3 bytes", {orvkrnu::Service::FileRead, 1, 3}, RC_READ},
        {"header read fails", {orvkrnu::Service::FileRead, 1, -1}, RC_READ},
    };
    const Bytes before = twoPages();
    for (const Fault& f : faults)
        for (const int32_t format : {int32_t{FMT_ICON}, int32_t{FMT_ICON_LARGE}, int32_t{0}}) {
            SCOPED_TRACE(std::string(f.what) + (format == 0 ? ", delete" : format == FMT_ICON ? ", bitmap page" : ", PNG page"));
            TempDir dir;
            writeFile(dir / "f.ico", before);
            // The calls are counted from here, after the fixture is written, so the numbers in the
            // fault table refer to the edit alone. The fault is cleared again before the file is
            // compared.
            orvkrnu::reset();
            orvkrnu::injectFault(f.fault);
            const int32_t rc = format == 0 ? orv::deletePage((dir / "f.ico").string(), 1)
                                           : edit(dir / "f.ico", picture(16, 4), format, 8, SAVE_INSERT_PAGE, 1);
            orvkrnu::clearFaults();
            EXPECT_EQ(rc, f.rc);
            EXPECT_EQ(readFile(dir / "f.ico"), before);
            EXPECT_TRUE(kernelClean());
        }
}

TEST(PngPages, NewFileAndPageLayout) {
    struct Case {
        int32_t size, bits;
        uint8_t widthByte, colours;
    };
    // The width byte holds at most 255, so 256 is stored as 0 and 255 as itself. The colour count
    // is 16 at 4 bits and 2 at 1 bit, and 0 from 8 bits up.
    for (const Case& c : {Case{256, 32, 0, 0}, Case{255, 24, 255, 0}, Case{16, 8, 16, 0}, Case{16, 4, 16, 16},
                          Case{16, 1, 16, 2}}) {
        SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.bits));
        TempDir dir;
        ASSERT_EQ(orv::save(picture(c.size, 6), (dir / "p.ico").string(), FMT_ICON_LARGE, c.bits), RC_SUCCESS);
        const Bytes file = readFile(dir / "p.ico");
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), Bytes({0, 0, 1, 0, 1, 0}));
        EXPECT_EQ(Bytes(file.begin() + 6, file.begin() + 14), Bytes({c.widthByte, c.widthByte, c.colours, 0, 0, 0,
                                                                     static_cast<uint8_t>(c.bits), 0}));
        // One page makes a directory of 6 + 16 = 22 bytes, and the PNG stream follows it without a
        // gap.
        EXPECT_EQ(get32(file, 18), 22u);
        EXPECT_EQ(file.size(), 22 + get32(file, 14));
        EXPECT_EQ(Bytes(file.begin() + 22, file.begin() + 26), Bytes({0x89, 'P', 'N', 'G'}));
        const orv::LoadResult back = orv::load((dir / "p.ico").string());
        ASSERT_EQ(back.result, RC_SUCCESS);
        EXPECT_EQ(back.image.width, c.size);
        // Pixels are compared only for pages without a palette. The 16 x 16 picture has 91
        // colours, as x + 5y runs from 0 to 90, more than a 4-bit or 1-bit palette can hold.
        if (c.bits >= 24) {
            EXPECT_EQ(orv::toRgba(back.image), orv::toRgba(picture(c.size, 6)));
        }
    }
    // A PNG page appended to an existing file: its offset is the file's former length, the stream ends the file.
    TempDir dir;
    const Bytes before = twoPages();
    writeFile(dir / "f.ico", before);
    ASSERT_EQ(edit(dir / "f.ico", picture(64, 7), FMT_ICON_LARGE, 32, SAVE_INSERT_PAGE, -1), RC_SUCCESS);
    const Bytes after = readFile(dir / "f.ico");
    // The third entry itself adds 16 bytes in front of the images, so the stream starts at the old
    // length plus 16.
    EXPECT_EQ(get32(after, entryAt(3) + 12), before.size() + 16);
    EXPECT_EQ(after.size(), before.size() + 16 + get32(after, entryAt(3) + 8));
    // Page 1 is still the 8 x 8 bitmap page, yet the large-icon format is expected, so the answer
    // doesn't depend on the asked page alone.
    EXPECT_EQ(orv::info((dir / "f.ico").string(), 1).format, FMT_ICON_LARGE);
    EXPECT_TRUE(kernelClean());
}

// A run without faults first counts the calls of one service; then the same edit is repeated from
// the same file, once for each call and each way of failing. New calls added to an edit are thus
// covered without changing the test.
TEST(PageEdit, FailuresPartWayPutTheFileBack) {
    // Every kernel call of an insertion, a replacement and a deletion fails once in turn.
    struct Path {
        const char* what;
        int32_t format, bits;
        uint32_t flags;
        int32_t page;  // 0: delete page 2
        uint32_t fileFlags() const { return flags; }
    };
    const Path paths[] = {{"insert bitmap page", FMT_ICON, 8, SAVE_INSERT_PAGE, 1},
                          {"replace bitmap page", FMT_ICON, 4, SAVE_REPLACE_PAGE, 2},
                          {"insert PNG page", FMT_ICON_LARGE, 32, SAVE_INSERT_PAGE, 2},
                          {"new PNG icon", FMT_ICON_LARGE, 8, 0, 1},
                          {"delete", 0, 0, 0, 0}};
    // The code each kind of failure gives: every write, read and seek of an edit is examined.
    auto expected = [](orvkrnu::Service service, int32_t rc) {
        switch (service) {
            case orvkrnu::Service::Alloc: return rc == RC_NO_MEMORY;
            case orvkrnu::Service::FileWrite: return rc == RC_WRITE;
            case orvkrnu::Service::FileRead: return rc == RC_READ || rc == RC_FORMAT;  // RC_FORMAT: the header read
            case orvkrnu::Service::FileSeek: return rc == RC_READ || rc == RC_WRITE;
            case orvkrnu::Service::GlobalLock: return rc == RC_NO_MEMORY;
            default: return rc == 0;  // the encoder's or saveGetRow's own value
        }
    };
    const orvkrnu::Service services[] = {orvkrnu::Service::FileRead, orvkrnu::Service::FileWrite, orvkrnu::Service::FileSeek,
                                         orvkrnu::Service::Alloc, orvkrnu::Service::SaveToMemory, orvkrnu::Service::SaveGetRow,
                                         orvkrnu::Service::GlobalLock};
    TempDir dir;
    // A tail of several 1024-byte pieces behind the directory.
    const Bytes original = iconFile(1, {{8, 8, 2, 3, 4, iconImage(8, 8, 1)}, {48, 48, 0, 5, 6, iconImage(48, 48, 24)},
                                        {4, 4, 0, 5, 6, iconImage(4, 4, 24)}});
    for (const Path& p : paths) {
        // The counting run and the faulty runs share this one call, so that call number n means
        // the same step in both.
        auto run = [&] {
            return p.format == 0 ? orv::deletePage((dir / "f.ico").string(), 2)
                                 : edit(dir / "f.ico", picture(8, 8), p.format, p.bits, p.flags, p.page);
        };
        for (const orvkrnu::Service service : services) {
            // The previous run may have left an edited file behind, and a different page count
            // would change the number of calls.
            writeFile(dir / "f.ico", original);
            orvkrnu::reset();
            ASSERT_EQ(run(), RC_SUCCESS) << p.what;
            // Has to be read before the next reset. A path that doesn't use the service yields 0
            // and skips the loop below.
            const uint32_t calls = orvkrnu::calls(service);
            // Short transfers and outright failures; seeks fail (a seek to the end that answers another
            // position is a file of that length, which nothing can tell apart).
            const std::vector<int32_t> ways = service == orvkrnu::Service::FileSeek ? std::vector<int32_t>{-1}
                                              : service == orvkrnu::Service::FileRead || service == orvkrnu::Service::FileWrite
                                                  ? std::vector<int32_t>{1, -1}
                                                  : std::vector<int32_t>{0};
            for (uint32_t nth = 1; nth <= calls; ++nth) for (const int32_t way : ways) {
                SCOPED_TRACE(std::string(p.what) + ": " + orvkrnu::serviceName(service) + " #" + std::to_string(nth) +
                             " gives " + std::to_string(way));
                writeFile(dir / "f.ico", original);
                orvkrnu::reset();
                orvkrnu::injectFault({service, nth, way});
                const int32_t rc = run();
                orvkrnu::clearFaults();
                EXPECT_TRUE(expected(service, rc)) << "result " << rc;
                // The plain save with no flag and a format is left out: it writes a new icon over
                // the old file, so the old content isn't expected back.
                if (p.fileFlags() != 0 || p.format == 0) {
                    EXPECT_EQ(readFile(dir / "f.ico"), original) << "result " << rc;
                }
                EXPECT_TRUE(kernelClean());
                // A failed run must also release the memory blocks it locked, whichever step it
                // stopped at.
                EXPECT_EQ(orvkrnu::lockedGlobalBlocks(), 0u);
            }
        }
    }
}

// The pages are built by edits alone and then decoded by two independent programs, so a mistake
// shared by this library's own writer and reader would still show.
TEST(PageEdit, OutsideReferencesReadTheEditedFile) {
    if (const std::string why = referencesMissing(true, true); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const std::filesystem::path file = dir / "three.ico";
    std::vector<orv::Image> pages = {picture(32, 9), picture(16, 10), picture(256, 11)};
    // A transparent corner on the first page.
    std::vector<uint8_t> rgba = orv::toRgba(pages[0]);
    // Clears the alpha byte of the first four pixels of the top row, at indexes 3, 7, 11 and 15.
    // The page is saved at 24 bits, which has no alpha channel, so the transparency has to reach
    // the readers through the mask.
    for (int i = 0; i < 4; ++i) rgba[4 * i + 3] = 0;
    pages[0] = orv::fromRgba(rgba, 32, 32);
    // The file doesn't exist yet, so this insertion creates it and the next two append. The pages
    // end up in the order of the vector.
    ASSERT_EQ(edit(file, pages[0], FMT_ICON, 24, SAVE_INSERT_PAGE, -1), RC_SUCCESS);
    ASSERT_EQ(edit(file, pages[1], FMT_ICON, 24, SAVE_INSERT_PAGE, -1), RC_SUCCESS);
    ASSERT_EQ(edit(file, pages[2], FMT_ICON_LARGE, 32, SAVE_INSERT_PAGE, -1), RC_SUCCESS);
    const Bytes bytes = readFile(file);
    ASSERT_EQ(get16(bytes, 4), 3);
    const auto pil = pilDecode(dir, {file});
    for (int32_t p = 1; p <= 3; ++p) {
        SCOPED_TRACE(p);
        const Bytes want = orv::toRgba(pages[p - 1]);
        // Frames are looked up by file name and image offset, so the match doesn't depend on the
        // order in which the decoder lists them.
        const auto frame = pil.find("three.ico." + std::to_string(get32(bytes, entryAt(p) + 12)));
        ASSERT_NE(frame, pil.end());
        EXPECT_EQ(frame->second.width, pages[p - 1].width);
        EXPECT_EQ(differences(frame->second.pixels, want), 0u) << "python3-pil";
        // Frames are counted from 0 here, pages from 1.
        const Rgba magick = magickDecode(dir, file, p - 1);
        EXPECT_EQ(magick.width, pages[p - 1].width);
        EXPECT_EQ(differences(magick.pixels, want), 0u) << "ImageMagick";
    }
}

// The opposite direction: icons made by the two outside programs are loaded here, and each page is
// compared with what both programs decode from the same file.
TEST(PageEdit, IconsWrittenByTheReferencesLoadPageByPage) {
    if (const std::string why = referencesMissing(true, true); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const std::filesystem::path source = dir / "source.png";
    ASSERT_TRUE(orv::writePng(source.string(), picture(256, 12)));
    const std::filesystem::path pilIcon = dir / "pil.ico", magickIcon = dir / "magick.ico";
    // The single quotes keep paths with blanks in one piece for the shell. A nonzero exit ends the
    // test here, before a missing icon could be read.
    ASSERT_EQ(std::system(("/usr/bin/python3 -c \"import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], "
                           "sizes=[(256, 256), (48, 48), (16, 16)])\" '" + source.string() + "' '" + pilIcon.string() + "'")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("convert '" + source.string() + "' -define icon:auto-resize=256,32,16 '" + magickIcon.string() + "'")
                              .c_str()),
              0);
    for (const auto& icon : {pilIcon, magickIcon}) {
        SCOPED_TRACE(icon.filename().string());
        const Bytes bytes = readFile(icon);
        const auto pil = pilDecode(dir, {icon});
        // The page count comes from the file, so the loop follows whatever number of sizes the
        // program wrote.
        for (int32_t p = 1; p <= get16(bytes, 4); ++p) {
            SCOPED_TRACE(p);
            const orv::LoadResult ours = orv::load(icon.string(), p);
            ASSERT_EQ(ours.result, RC_SUCCESS);
            const auto frame = pil.find(icon.filename().string() + "." + std::to_string(get32(bytes, entryAt(p) + 12)));
            ASSERT_NE(frame, pil.end());
            EXPECT_EQ(ours.image.width, frame->second.width);
            EXPECT_EQ(differences(orv::toRgba(ours.image), frame->second.pixels), 0u) << "python3-pil";
            EXPECT_EQ(differences(orv::toRgba(ours.image), magickDecode(dir, icon, p - 1).pixels), 0u) << "ImageMagick";
        }
    }
    EXPECT_TRUE(kernelClean());
}
