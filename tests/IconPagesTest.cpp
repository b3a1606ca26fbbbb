// Page deletion and the file routines it is built on: the tail move and the length.

#include <string>

#include "common/FileIo.h"
#include "common/FileTail.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "api/Api.h"
#include "orvkrnu/Control.h"
#include "tests/Support.h"

namespace {

// Little-endian: the byte at `at` is the lowest, so 10 01 00 00 in hex reads as 0x110. Nothing
// checks the range; `at` + 3 must lie inside `b`.
uint32_t get32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24));
}

// Three pages with distinct images and, for cursors, distinct hot spots.
Bytes threePages(uint16_t type) {
    return iconFile(type, {{8, 8, 2, 3, 4, iconImage(8, 8, 1)}, {16, 16, 16, 5, 6, iconImage(16, 16, 4)},
                           {4, 4, 0, 7, 8, iconImage(4, 4, 24)}});
}

// The file expected once the tail starting at `from` lies at `to`: the untouched head, filler if
// the file grows, then the tail. For 100 bytes moved from 20 to 36 that is 20 bytes of head, 16 of
// filler and 80 of tail, 116 in all; for 50 bytes moved from 50 to 40 the tail is empty and 40
// bytes of head remain.
Bytes moved(const Bytes& original, size_t from, size_t to) {
    Bytes b(original.begin(), original.begin() + static_cast<long>(std::min(from, to)));
    // back() needs a non-empty vector, and a move from offset 0 leaves no head, as in {4096, 0,
    // 1500}; the filler is 0 then.
    if (to > from) b.resize(to, b.empty() ? 0 : b.back());
    b.insert(b.end(), original.begin() + static_cast<long>(from), original.end());
    return b;
}

}  // namespace

// Both directions matter because source and target overlap. A tail copied in pieces towards the
// end has to go last piece first, one copied towards the start first piece first, or bytes not yet
// read are overwritten.
TEST(MoveFileTail, BothDirectionsAndTheBufferEdges) {
    struct Case {
        size_t size, from, to;
    };
    // Tails shorter than, exactly and longer than the 1024-byte buffer, both ways.
    const Case cases[] = {{100, 20, 36}, {2000, 10, 26}, {1034, 10, 26}, {1040, 16, 0}, {5000, 22, 6},
                          {3000, 100, 100}, {50, 50, 40}, {4096, 0, 1500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.from) + " -> " + std::to_string(c.to));
        TempDir dir;
        Bytes original(c.size);
        // The i / 256 term makes blocks of 256 bytes differ: byte 0 is 0 but byte 256 is 1.
        // Without it a piece misplaced by 256 or 1024 bytes would compare equal.
        for (size_t i = 0; i < c.size; ++i) original[i] = static_cast<uint8_t>(i * 31 + i / 256);
        writeFile(dir / "f", original);
        const std::u16string name = orv::widePath((dir / "f").string());
        const int32_t file = krnFileOpen(name.c_str(), FILE_MODE_READ_WRITE, FILE_ATTR_OPEN);
        orvkrnu::reset();
        CopyProgress progress;
        ASSERT_EQ(MoveFileTail(file, static_cast<uint32_t>(c.from), static_cast<uint32_t>(c.to), progress), RC_SUCCESS);
        // Equal offsets copy nothing; otherwise the count is the whole tail, 4978 bytes for {5000,
        // 22, 6}.
        EXPECT_EQ(progress.copied, c.from == c.to ? 0 : c.size - c.from);
        krnFileClose(file);
        const Bytes after = readFile(dir / "f");
        ASSERT_EQ(after.size(), c.size + c.to - c.from);
        // Placeholder bytes between from and to are immaterial when growing.
        const Bytes expected = moved(original, c.from, c.to);
        EXPECT_TRUE(std::equal(after.begin() + static_cast<long>(c.to), after.end(), expected.begin() + static_cast<long>(c.to)));
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + static_cast<long>(std::min(c.from, c.to)), original.begin()));
        // Of the cases only {1040, 16, 0} gets here. A tail of exactly one buffer must end by its
        // count, without a second read to discover the end of the file.
        if (c.size - c.from == 1024 && c.from > c.to) {
            EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::FileRead), 1u);  // one full piece
        }
    }
    EXPECT_TRUE(kernelClean());
}

TEST(FileIo, FileLengthLeavesThePositionAndReportsEveryFailedSeek) {
    TempDir dir;
    writeFile(dir / "f", Bytes(300, 7));
    const std::u16string name = orv::widePath((dir / "f").string());
    const int32_t file = krnFileOpen(name.c_str(), FILE_MODE_READ, FILE_ATTR_OPEN);
    ASSERT_TRUE(SeekTo(file, 123));
    EXPECT_EQ(FileLength(file), 300);
    EXPECT_EQ(Position(file), 123);
    // The position asked first, the end, the way back, each failing (-1) or answering
    // position 5 in turn. A failure makes the length unknown. An answer of 5 is believed
    // where nothing can tell it apart: a position of 5, or a file of 5 bytes; the way
    // back must arrive where it was sent.
    struct Case {
        uint32_t nth;
        int32_t answer, length;
    };
    // With the first seek answering 5, the end is still found at 300 and the way back goes to 5
    // and arrives there, so the length stands. With the third answering 5, the way back was sent
    // to 123, so the length is given up as -1.
    for (const Case& c : {Case{1, -1, -1}, Case{1, 5, 300}, Case{2, -1, -1}, Case{2, 5, 5}, Case{3, -1, -1}, Case{3, 5, -1}}) {
        SCOPED_TRACE(std::to_string(c.nth) + " answers " + std::to_string(c.answer));
        // Set again for each case, since a believed answer of 5 leaves the file at 5. It comes
        // before the reset so that this seek is not among those the fault counts.
        ASSERT_TRUE(SeekTo(file, 123));
        orvkrnu::reset();
        orvkrnu::injectFault({orvkrnu::Service::FileSeek, c.nth, c.answer});
        EXPECT_EQ(FileLength(file), c.length);
        orvkrnu::clearFaults();
    }
    krnFileClose(file);
    EXPECT_TRUE(kernelClean());
}

TEST(DeletePage, CutsTheEntryAndCorrectsTheDirectory) {
    for (const uint16_t type : {uint16_t{1}, uint16_t{2}}) {
        for (const int32_t page : {1, 2, 3}) {
            SCOPED_TRACE(std::to_string(type) + " page " + std::to_string(page));
            TempDir dir;
            const Bytes before = threePages(type);
            writeFile(dir / "f", before);
            ASSERT_EQ(orv::deletePage((dir / "f").string(), page), RC_SUCCESS);
            const Bytes after = readFile(dir / "f");
            // Only the 16-byte directory entry is cut out; the images all move down by that much.
            ASSERT_EQ(after.size(), before.size() - 16);
            EXPECT_EQ(after[4], 2);
            EXPECT_EQ(after[2], type);
            int32_t k = 1;
            // `old` numbers the pages before the deletion and `k` those that remain. With page 2
            // deleted, old page 3 is compared as page 2: its entry was at 38 and is now at 22.
            for (int32_t old = 1; old <= 3; ++old) {
                if (old == page) continue;
                const size_t was = 6 + 16 * static_cast<size_t>(old - 1), now = 6 + 16 * static_cast<size_t>(k - 1);
                // Size, colours and hot spots stay; the image offset is 16 lower and points at the same bytes.
                EXPECT_TRUE(std::equal(before.begin() + was, before.begin() + was + 12, after.begin() + now));
                const uint32_t offset = get32(after, now + 12);
                EXPECT_EQ(offset, get32(before, was + 12) - 16);
                const uint32_t size = get32(after, now + 8);
                EXPECT_TRUE(std::equal(after.begin() + offset, after.begin() + offset + size, before.begin() + offset + 16));
                ++k;
            }
            // The removed page's image is still in the file, unreferenced.
            const size_t gone = 6 + 16 * static_cast<size_t>(page - 1);
            const uint32_t goneOffset = get32(before, gone + 12), goneSize = get32(before, gone + 8);
            EXPECT_TRUE(std::equal(before.begin() + goneOffset, before.begin() + goneOffset + goneSize, after.begin() + goneOffset - 16));
            EXPECT_EQ(orv::info((dir / "f").string(), 2).result, RC_SUCCESS);
        }
    }
    // The same page number twice from four pages: two pages gone, 32 bytes shorter.
    TempDir dir;
    // Pages renumber after each deletion, so the second call removes what was page 3, and the
    // first and fourth pages remain.
    Bytes four = iconFile(1, {{8, 8, 2, 1, 1, iconImage(8, 8, 1)}, {8, 8, 2, 1, 1, iconImage(8, 8, 1)},
                              {4, 4, 0, 1, 24, iconImage(4, 4, 24)}, {4, 4, 0, 1, 24, iconImage(4, 4, 24)}});
    writeFile(dir / "f", four);
    EXPECT_EQ(orv::deletePage((dir / "f").string(), 2), RC_SUCCESS);
    EXPECT_EQ(orv::deletePage((dir / "f").string(), 2), RC_SUCCESS);
    EXPECT_EQ(readFile(dir / "f").size(), four.size() - 32);
    EXPECT_EQ(readFile(dir / "f")[4], 2);
    EXPECT_TRUE(kernelClean());
}

TEST(DeletePage, RefusalsLeaveTheFileAlone) {
    const Bytes one = iconFile(1, {{8, 8, 2, 1, 1, iconImage(8, 8, 1)}});
    Bytes zeroPages = one;
    zeroPages[4] = 0;
    Bytes notIcon = one;
    notIcon[2] = 3;
    Bytes reserved = one;
    // Asked for page 2 of a one-page file below, this must still give RC_FORMAT: the header is
    // judged before the page number.
    reserved[0] = 1;
    struct Case {
        const char* what;
        Bytes file;
        int32_t page, rc;
    };
    // The range is checked before the rule that the last page stays: page 2 of a one-page file is
    // RC_PAGE_RANGE, not RC_ONLY_PAGE. With a count of 0 even page 1 is out of range.
    const Case cases[] = {
        {"only page", one, 1, RC_ONLY_PAGE},
        {"page 2 of 1", one, 2, RC_PAGE_RANGE},
        {"page 0", threePages(1), 0, RC_PAGE_RANGE},
        {"page -1", threePages(1), -1, RC_PAGE_RANGE},
        {"page N + 1", threePages(1), 4, RC_PAGE_RANGE},
        {"no pages", zeroPages, 1, RC_PAGE_RANGE},
        {"type 3", notIcon, 1, RC_FORMAT},
        {"reserved word", reserved, 2, RC_FORMAT},
        {"five bytes", Bytes(one.begin(), one.begin() + 5), 1, RC_FORMAT},
        {"a BMP file", bmpFile(infoHeader({}), palette(256), Bytes(8, 0)), 1, RC_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir / "f", c.file);
        EXPECT_EQ(orv::deletePage((dir / "f").string(), c.page), c.rc);
        EXPECT_EQ(readFile(dir / "f"), c.file);
    }
    TempDir dir;
    EXPECT_EQ(orv::deletePage((dir / "missing").string(), 1), RC_OPEN);
    EXPECT_TRUE(kernelClean());
}

TEST(DeletePage, FailedWritesAndReadsAreReported) {
    struct Case {
        const char* what;
        orvkrnu::Fault fault;
        int32_t rc;
    };
    // Each fault names a service, which of its calls to hit, and the answer given instead: -1 for
    // failure or a count shorter than asked, such as 15 of an entry's 16 bytes. The write numbers
    // follow the order of a deletion: tail, truncation, which is itself a write call, header,
    // entries. Changing that order means renumbering these cases.
    const Case cases[] = {
        {"tail read", {orvkrnu::Service::FileRead, 2, 3}, RC_READ},
        {"tail write", {orvkrnu::Service::FileWrite, 1, 3}, RC_WRITE},
        {"truncation", {orvkrnu::Service::FileWrite, 2, -1}, RC_WRITE},
        {"header write", {orvkrnu::Service::FileWrite, 3, 2}, RC_WRITE},
        {"entry write", {orvkrnu::Service::FileWrite, 4, 15}, RC_WRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir / "f", threePages(1));
        orvkrnu::reset();
        orvkrnu::injectFault(c.fault);
        EXPECT_EQ(orv::deletePage((dir / "f").string(), 2), c.rc);
        orvkrnu::clearFaults();
        // A deletion that fails midway must still release what it took from the kernel.
        EXPECT_TRUE(kernelClean());
    }
    // The last three seeks position the last entry's read and its write, and ask whether
    // every write reached the file.
    TempDir dir;
    writeFile(dir / "f", threePages(1));
    orvkrnu::reset();
    // A run without faults counts the seeks, so the faults below are placed from the end and hold
    // even if earlier steps seek more or less often.
    ASSERT_EQ(orv::deletePage((dir / "f").string(), 3), RC_SUCCESS);
    const uint32_t seeks = orvkrnu::calls(orvkrnu::Service::FileSeek);
    for (const auto& [nth, rc] : {std::pair{seeks - 2, RC_READ}, std::pair{seeks - 1, RC_WRITE}, std::pair{seeks, RC_WRITE}}) {
        // Written anew each time, because these faults strike after the tail has moved and leave a
        // changed file behind.
        writeFile(dir / "f", threePages(1));
        orvkrnu::reset();
        orvkrnu::injectFault({orvkrnu::Service::FileSeek, nth, -1});
        EXPECT_EQ(orv::deletePage((dir / "f").string(), 3), rc);
        orvkrnu::clearFaults();
    }
}
