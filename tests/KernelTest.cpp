// The stand-in kernel's services the filter relies on.

#include <cstring>
#include <string>

#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "api/Api.h"
#include "orvkrnu/Access.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"
#include "tests/Support.h"

namespace {

std::u16string wide(const std::filesystem::path& p) { return orv::widePath(p.string()); }

}  // namespace

TEST(KernelFiles, OpenModes) {
    TempDir dir;
    const std::u16string missing = wide(dir / "missing");
    EXPECT_EQ(krnFileOpen(missing.c_str(), FILE_MODE_READ, FILE_ATTR_OPEN), -1);
    EXPECT_EQ(krnFileOpen(missing.c_str(), FILE_MODE_READ_WRITE, FILE_ATTR_OPEN), -1);
    EXPECT_EQ(krnFileOpen(wide(dir.path()).c_str(), FILE_MODE_READ, FILE_ATTR_OPEN), -1);  // a directory

    writeFile(dir / "f", Bytes(100, 7));
    const std::u16string name = wide(dir / "f");
    int32_t f = krnFileOpen(name.c_str(), FILE_MODE_READ, FILE_ATTR_OPEN);
    ASSERT_NE(f, -1);
    EXPECT_EQ(krnFileWrite(f, "x", 1), 0);  // read-only
    krnFileClose(f);
    EXPECT_EQ(readFile(dir / "f"), Bytes(100, 7));

    f = krnFileOpen(name.c_str(), FILE_MODE_CREATE, FILE_ATTR_NORMAL);  // truncates
    ASSERT_NE(f, -1);
    EXPECT_EQ(krnFileSeek(f, 0, SEEK_FROM_END), 0);
    krnFileClose(f);
    EXPECT_TRUE(readFile(dir / "f").empty());
    EXPECT_TRUE(kernelClean());
}

TEST(KernelFiles, BufferedReadsAndWritesSeeAnother) {
    TempDir dir;
    const std::u16string name = wide(dir / "f");
    const int32_t f = krnFileOpen(name.c_str(), FILE_MODE_CREATE, FILE_ATTR_NORMAL);
    ASSERT_NE(f, -1);
    // Many small writes (as the run-length encoders make), one large one, then overwrites.
    Bytes expected;
    for (int i = 0; i < 70000; ++i) {
        const uint8_t pair[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        ASSERT_EQ(krnFileWrite(f, pair, 2), 2);
        expected.push_back(pair[0]);
        expected.push_back(pair[1]);
    }
    const Bytes big(200000, 0x5A);
    ASSERT_EQ(krnFileWrite(f, big.data(), static_cast<int32_t>(big.size())), static_cast<int32_t>(big.size()));
    append(expected, big);
    ASSERT_EQ(krnFileSeek(f, 2, SEEK_FROM_START), 2);
    ASSERT_EQ(krnFileWrite(f, "ABCD", 4), 4);
    std::copy_n("ABCD", 4, expected.begin() + 2);
    EXPECT_EQ(krnFileSeek(f, 0, SEEK_FROM_END), static_cast<int32_t>(expected.size()));

    // Reads see the pending writes, across buffer boundaries.
    ASSERT_EQ(krnFileSeek(f, 0, SEEK_FROM_START), 0);
    Bytes back(expected.size() + 10);
    int32_t total = 0;
    for (int32_t n; (n = krnFileRead(f, back.data() + total, 3001)) > 0;) total += n;
    EXPECT_EQ(total, static_cast<int32_t>(expected.size()));
    back.resize(static_cast<size_t>(total));
    EXPECT_EQ(back, expected);
    krnFileClose(f);
    EXPECT_EQ(readFile(dir / "f"), expected);
}

TEST(KernelFiles, SequentialWritesFlushWholeAlignedBlocks) {
    TempDir dir;
    const std::u16string name = wide(dir / "f");
    const int32_t f = krnFileOpen(name.c_str(), FILE_MODE_CREATE, FILE_ATTR_NORMAL);
    ASSERT_NE(f, -1);
    // A 54-byte header, then rows of 12288 bytes, whose ends never meet a 64 KiB boundary:
    // the file on disk always ends at the last boundary passed, one system call each.
    const uint32_t before = orvkrnu::calls(orvkrnu::Service::SystemWrite);
    Bytes expected(54, 0x42);
    ASSERT_EQ(krnFileWrite(f, expected.data(), 54), 54);
    for (int i = 0; i < 100; ++i) {
        const Bytes row(12288, static_cast<uint8_t>(i));
        ASSERT_EQ(krnFileWrite(f, row.data(), 12288), 12288);
        append(expected, row);
        ASSERT_EQ(std::filesystem::file_size(dir / "f"), expected.size() / 65536 * 65536) << "after row " << i;
    }
    EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::SystemWrite) - before, expected.size() / 65536);
    const Bytes large(3 * 65536 + 5, 0x77);  // fills the block, then whole blocks and a tail
    ASSERT_EQ(krnFileWrite(f, large.data(), static_cast<int32_t>(large.size())), static_cast<int32_t>(large.size()));
    append(expected, large);
    EXPECT_EQ(std::filesystem::file_size(dir / "f"), expected.size() / 65536 * 65536);
    krnFileClose(f);
    EXPECT_EQ(readFile(dir / "f"), expected);
}

TEST(KernelFiles, SeekResultsAndZeroByteWriteEndsTheFile) {
    TempDir dir;
    writeFile(dir / "f", Bytes(1000, 1));
    const std::u16string name = wide(dir / "f");
    const int32_t f = krnFileOpen(name.c_str(), FILE_MODE_READ_WRITE, FILE_ATTR_OPEN);
    ASSERT_NE(f, -1);
    EXPECT_EQ(krnFileSeek(f, 10, SEEK_FROM_START), 10);
    EXPECT_EQ(krnFileSeek(f, 5, SEEK_FROM_CURRENT), 15);
    EXPECT_EQ(krnFileSeek(f, -20, SEEK_FROM_CURRENT), -1);  // before the start: position unchanged
    EXPECT_EQ(krnFileSeek(f, 0, SEEK_FROM_CURRENT), 15);
    EXPECT_EQ(krnFileSeek(f, -1, SEEK_FROM_END), 999);
    EXPECT_EQ(krnFileSeek(f, 0, 7), -1);  // no such origin
    ASSERT_EQ(krnFileSeek(f, 600, SEEK_FROM_START), 600);
    ASSERT_EQ(krnFileWrite(f, "zz", 2), 2);
    EXPECT_EQ(krnFileWrite(f, nullptr, 0), 0);
    EXPECT_EQ(krnFileSeek(f, 0, SEEK_FROM_END), 602);
    krnFileClose(f);
    const Bytes left = readFile(dir / "f");
    ASSERT_EQ(left.size(), 602u);
    EXPECT_EQ(left[600], 'z');
}

TEST(KernelFiles, ReadsAtAndPastTheEndMakeNoSystemCall) {
    TempDir dir;
    writeFile(dir / "f", Bytes(10, 3));
    const std::u16string name = wide(dir / "f");
    const int32_t f = krnFileOpen(name.c_str(), FILE_MODE_READ, FILE_ATTR_OPEN);
    ASSERT_NE(f, -1);
    orvkrnu::reset();
    uint8_t byte = 0;
    Bytes big(70000);
    int32_t got = 0;
    for (int i = 0; i < 1000; ++i) got += krnFileRead(f, &byte, 1);  // as a decoder with a 1-byte buffer
    for (int i = 0; i < 100; ++i) got += krnFileRead(f, big.data(), static_cast<int32_t>(big.size()));
    EXPECT_EQ(got, 10);
    EXPECT_LE(orvkrnu::calls(orvkrnu::Service::SystemRead), 2u);
    // A large read that meets the end teaches the same, and a seek back reads again.
    ASSERT_EQ(krnFileSeek(f, 4, SEEK_FROM_START), 4);
    EXPECT_EQ(krnFileRead(f, big.data(), static_cast<int32_t>(big.size())), 6);
    EXPECT_EQ(big[5], 3);
    krnFileClose(f);
}

// The disk refuses the flush of 10 pending bytes once: the call that makes the flush
// fails, the thread's record shows it, the bytes stay pending, and the next flush
// writes them.
TEST(KernelFiles, AFailedFlushFailsTheCallThatMadeIt) {
    struct Case {
        const char* call;
        int32_t (*run)(int32_t file);
        int32_t result;
    };
    static uint8_t big[70000];
    const Case cases[] = {
        {"seek", [](int32_t f) { return krnFileSeek(f, 0, SEEK_FROM_START); }, -1},
        {"seek to the end", [](int32_t f) { return krnFileSeek(f, 0, SEEK_FROM_END); }, -1},
        {"read", [](int32_t f) { return krnFileRead(f, big, 1); }, -1},
        {"write that fills the buffer", [](int32_t f) { return krnFileWrite(f, big, sizeof big); }, 0},
        {"zero-byte write", [](int32_t f) { return krnFileWrite(f, big, 0); }, -1},
    };
    TempDir dir;
    const std::u16string name = wide(dir / "f");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const int32_t f = krnFileOpen(name.c_str(), FILE_MODE_CREATE, FILE_ATTR_NORMAL);
        ASSERT_NE(f, -1);
        ASSERT_EQ(krnFileWrite(f, "0123456789", 10), 10);
        orvkrnu::reset();
        orvkrnu::clearWriteFailures();
        orvkrnu::injectFault({orvkrnu::Service::SystemWrite, 1, 0});
        EXPECT_EQ(c.run(f), c.result);
        EXPECT_EQ(orvkrnu::writeFailures().writes, 1u);
        EXPECT_EQ(krnFileSeek(f, 0, SEEK_FROM_START), 0);  // the disk takes them now
        ASSERT_EQ(krnFileWrite(f, "ab", 2), 2);
        krnFileClose(f);
        EXPECT_EQ(orvkrnu::writeFailures().closes, 0u);
        const Bytes left = readFile(dir / "f");
        ASSERT_GE(left.size(), 10u);
        EXPECT_EQ(std::string(left.begin(), left.begin() + 10), "ab23456789");
        orvkrnu::reset();
    }
    EXPECT_TRUE(kernelClean());
}

TEST(KernelFiles, AFailedFlushAtCloseIsRecordedForTheApi) {
    TempDir dir;
    const std::u16string name = wide(dir / "f");
    orvkrnu::clearWriteFailures();
    int32_t f = krnFileOpen(name.c_str(), FILE_MODE_CREATE, FILE_ATTR_NORMAL);
    ASSERT_EQ(krnFileWrite(f, "0123456789", 10), 10);
    krnFileClose(f);
    EXPECT_EQ(orvkrnu::writeFailures().closes, 0u);

    f = krnFileOpen(name.c_str(), FILE_MODE_READ_WRITE, FILE_ATTR_OPEN);
    ASSERT_EQ(krnFileWrite(f, "abc", 3), 3);
    orvkrnu::reset();
    orvkrnu::injectFault({orvkrnu::Service::SystemWrite, 1, 0});
    krnFileClose(f);
    EXPECT_EQ(orvkrnu::writeFailures().writes, 1u);
    EXPECT_EQ(orvkrnu::writeFailures().closes, 1u);
    orvkrnu::clearWriteFailures();
    EXPECT_EQ(orvkrnu::writeFailures().closes, 0u);
    EXPECT_EQ(readFile(dir / "f"), (Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    orvkrnu::reset();
    EXPECT_TRUE(kernelClean());
}

TEST(KernelMemory, LedgerAndOverflowCheck) {
    EXPECT_EQ(krnAlloc(0x10000, 0x10001, 1, "t"), nullptr);  // count x size overflows
    EXPECT_EQ(krnAlloc(0xFFFFFFF0u, 1, 1, "t"), nullptr);     // above the block limit
    void* block = krnAlloc(3, 7, 42, "common\\Bmp");
    ASSERT_NE(block, nullptr);
    const auto live = orvkrnu::liveBlocks();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].size, 21u);
    EXPECT_EQ(live[0].line, 42);
    EXPECT_EQ(live[0].path, "common\\Bmp");
    EXPECT_FALSE(kernelClean());
    krnFree(block, 43, "common\\Bmp");
    EXPECT_TRUE(kernelClean());
}

TEST(KernelMemory, PeaksOfBlocksAndPixelStorage) {
    orvkrnu::reset();
    void* a = krnAlloc(100, 1, 1, "t");
    void* b = krnAlloc(200, 1, 2, "t");
    krnFree(a, 3, "t");
    void* c = krnAlloc(50, 1, 4, "t");
    EXPECT_EQ(orvkrnu::peakBlockBytes(), 300u);
    orvkrnu::reset();
    EXPECT_EQ(orvkrnu::peakBlockBytes(), 250u);  // what is live when the count starts again
    krnFree(b, 5, "t");
    krnFree(c, 6, "t");

    BitmapDescriptor bitmaps[2];
    ASSERT_EQ(krnBitmapInit(&bitmaps[0], 208, 100, 10, 8), 1);  // 100 bytes a row
    ASSERT_EQ(krnBitmapAllocate(&bitmaps[0], 1), 1);
    ASSERT_EQ(krnBitmapInit(&bitmaps[1], 208, 10, 10, 32), 1);  // 40 bytes a row
    ASSERT_EQ(krnBitmapAllocate(&bitmaps[1], 1), 1);
    krnBitmapFree(&bitmaps[0]);
    EXPECT_EQ(orvkrnu::peakPixelBytes(), 1400u);
    EXPECT_EQ(orvkrnu::peakBlockBytes(), 250u);  // bitmaps are not krnAlloc blocks
    krnBitmapFree(&bitmaps[1]);
    orvkrnu::reset();
    EXPECT_EQ(orvkrnu::peakPixelBytes(), 0u);
    EXPECT_EQ(orvkrnu::peakBlockBytes(), 0u);
    EXPECT_TRUE(kernelClean());
}

TEST(KernelFaults, NthCallFailsTheWayAsked) {
    TempDir dir;
    writeFile(dir / "f", Bytes(100, 9));
    const std::u16string name = wide(dir / "f");
    orvkrnu::reset();
    orvkrnu::injectFault({orvkrnu::Service::FileRead, 2, 3});   // second read delivers 3 bytes
    orvkrnu::injectFault({orvkrnu::Service::FileSeek, 1, -1});  // first seek fails
    orvkrnu::injectFault({orvkrnu::Service::Alloc, 1, 0});
    orvkrnu::injectFault({orvkrnu::Service::FileWrite, 1, 1});
    const int32_t f = krnFileOpen(name.c_str(), FILE_MODE_READ_WRITE, FILE_ATTR_OPEN);
    uint8_t buffer[10];
    EXPECT_EQ(krnFileRead(f, buffer, 10), 10);
    EXPECT_EQ(krnFileRead(f, buffer, 10), 3);
    EXPECT_EQ(krnFileRead(f, buffer, 10), 10);
    EXPECT_EQ(krnFileSeek(f, 0, SEEK_FROM_START), -1);
    EXPECT_EQ(krnFileSeek(f, 0, SEEK_FROM_CURRENT), 23);
    EXPECT_EQ(krnAlloc(1, 1, 1, "t"), nullptr);
    EXPECT_EQ(krnFileWrite(f, "abc", 3), 1);
    krnFileClose(f);
    EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::FileRead), 3u);
    EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::FileSeek), 2u);
    orvkrnu::reset();
    EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::FileRead), 0u);
    EXPECT_TRUE(kernelClean());
}

TEST(KernelFaults, SystemCallsOfTheBuffersFailTheWayAsked) {
    TempDir dir;
    writeFile(dir / "f", Bytes(100, 9));
    const std::u16string name = wide(dir / "f");
    orvkrnu::reset();
    orvkrnu::injectFault({orvkrnu::Service::SystemRead, 1, 30});   // the buffer's fill comes up short
    orvkrnu::injectFault({orvkrnu::Service::SystemWrite, 1, 5});   // the disk takes 5 bytes
    orvkrnu::injectFault({orvkrnu::Service::SystemWrite, 2, 0});   // and then nothing
    const int32_t f = krnFileOpen(name.c_str(), FILE_MODE_READ_WRITE, FILE_ATTR_OPEN);
    ASSERT_NE(f, -1);
    uint8_t buffer[100];
    EXPECT_EQ(krnFileRead(f, buffer, 100), 100);
    EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::SystemRead), 3u);  // 30 bytes, the other 70, the end
    EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::FileRead), 1u);
    ASSERT_EQ(krnFileSeek(f, 0, SEEK_FROM_START), 0);
    ASSERT_EQ(krnFileWrite(f, "abcdefgh", 8), 8);  // pending
    krnFileClose(f);  // its flush fails after 5 bytes
    EXPECT_EQ(orvkrnu::calls(orvkrnu::Service::SystemWrite), 2u);
    const Bytes left = readFile(dir / "f");
    EXPECT_EQ(Bytes(left.begin(), left.begin() + 6), (Bytes{'a', 'b', 'c', 'd', 'e', 9}));
    orvkrnu::reset();
    EXPECT_TRUE(kernelClean());
}

TEST(KernelBitmaps, RowsPaletteAndRelease) {
    BitmapDescriptor b;
    ASSERT_EQ(krnBitmapInit(&b, 208, 33, 5, 1), 1);
    EXPECT_EQ(b.bytesPerRow, 8);
    ASSERT_EQ(krnBitmapAllocate(&b, 1), 1);
    EXPECT_EQ(b.flags & BITMAP_OWNS_STORAGE, 1u);
    const uint8_t row[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(krnBitmapPutRow(&b, row, 4, 8), 1);
    EXPECT_EQ(krnBitmapPutRow(&b, row, 5, 8), 0);  // past the last row
    uint8_t back[8] = {};
    EXPECT_EQ(krnBitmapGetRow(&b, back, 4, 8), 1);
    EXPECT_EQ(0, std::memcmp(row, back, 8));
    PaletteEntry two[2];
    ASSERT_EQ(krnDefaultPalette(two, 1), 1);
    EXPECT_EQ(two[1].red, 255);
    EXPECT_EQ(krnBitmapSetPalette(&b, two, 2), 1);
    EXPECT_EQ(b.palette[1].blue, 255);
    EXPECT_EQ(krnBitmapFill(&b, 0x1000001), 1);
    EXPECT_EQ(krnBitmapGetRow(&b, back, 0, 8), 1);
    EXPECT_EQ(back[0], 0xFF);
    EXPECT_EQ(orvkrnu::liveBitmaps(), 1u);
    EXPECT_EQ(krnBitmapFree(&b), 1);
    EXPECT_EQ(b.flags & BITMAP_OWNS_STORAGE, 0u);
    EXPECT_TRUE(kernelClean());
    EXPECT_EQ(krnBitmapInit(&b, 208, 0x7FFFFFFF, 0x7FFFFFFF, 32), 0);  // storage would not fit
}

// loadRow passes over rows of zeros where the storage still holds its first zeros, and
// nowhere else: not over a row that an earlier load, or any other service, wrote.
TEST(KernelBitmaps, LoadedRowsOfZerosReplaceWhatWasWritten) {
    using Write = void (*)(BitmapDescriptor&);
    const uint8_t ones[4] = {1, 1, 1, 1};
    const struct {
        const char* what;
        Write write;
    } writers[] = {
        {"an earlier load", [](BitmapDescriptor& b) {
             uint8_t rows[3][4] = {{9, 9, 9, 9}, {}, {7, 7, 7, 7}};
             for (int32_t y = 0; y < 3; ++y) ASSERT_EQ(orvkrnu::loadRow(nullptr, &b, rows[y], 3, y, 1, 0), 1);
         }},
        {"krnBitmapPutRow", [](BitmapDescriptor& b) {
             const uint8_t row[4] = {5, 5, 5, 5};
             for (int32_t y = 0; y < 3; ++y) ASSERT_EQ(krnBitmapPutRow(&b, row, y, 4), 1);
         }},
        {"krnBitmapFill", [](BitmapDescriptor& b) { ASSERT_EQ(krnBitmapFill(&b, 0x1000003), 1); }},
        {"a pointer to the pixels", [](BitmapDescriptor& b) {
             uint8_t* p = orvkrnu::bitmapPixels(b);
             ASSERT_NE(p, nullptr);
             std::memset(p, 6, 12);
         }},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.what);
        BitmapDescriptor b;
        ASSERT_EQ(krnBitmapInit(&b, 208, 4, 3, 8), 1);
        ASSERT_EQ(krnBitmapAllocate(&b, 1), 1);
        w.write(b);
        // A load of zeros, a row of ones in the middle.
        uint8_t zeros[4] = {};
        uint8_t middle[4] = {1, 1, 1, 1};
        ASSERT_EQ(orvkrnu::loadRow(nullptr, &b, zeros, 7, 0, 1, 0), 1);
        ASSERT_EQ(orvkrnu::loadRow(nullptr, &b, middle, 3, 1, 1, 0), 1);
        ASSERT_EQ(orvkrnu::loadRow(nullptr, &b, zeros, 11, 2, 1, 0), 1);
        for (int32_t y = 0; y < 3; ++y) {
            uint8_t back[4] = {9, 9, 9, 9};
            ASSERT_EQ(krnBitmapGetRow(&b, back, y, 4), 1);
            EXPECT_EQ(0, std::memcmp(back, y == 1 ? ones : zeros, 4)) << "row " << y;
        }
        EXPECT_EQ(krnBitmapFree(&b), 1);
    }
    EXPECT_TRUE(kernelClean());
}

// The save-mask hook's mask of a picture with nothing transparent: every row the
// opaque bits of the width and 0 padding, and a row written into it changes that row only.
TEST(KernelBitmaps, AnOpaqueSaveMaskReadsAsItsRowsAndTakesWrites) {
    for (const int32_t width : {1, 7, 8, 9, 33}) {
        SCOPED_TRACE(width);
        BitmapDescriptor source, mask;
        ASSERT_EQ(krnBitmapCreate(&source, 208, 1, width, 3, 24, 0, nullptr, 4, 0, 0), 1);
        ASSERT_EQ(orvkrnu::defaultSaveMaskHook()(&source, &mask, 208), 1);
        const int32_t stride = mask.bytesPerRow;
        Bytes expected(static_cast<size_t>(stride), 0);
        for (int32_t x = 0; x < width; ++x) expected[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
        Bytes row(static_cast<size_t>(stride));
        for (int32_t y = 0; y < 3; ++y) {
            ASSERT_EQ(krnBitmapGetRow(&mask, row.data(), y, stride), 1);
            EXPECT_EQ(row, expected);
        }
        const Bytes written(static_cast<size_t>(stride), 0x5A);
        ASSERT_EQ(krnBitmapPutRow(&mask, written.data(), 1, stride), 1);
        for (int32_t y = 0; y < 3; ++y) {
            ASSERT_EQ(krnBitmapGetRow(&mask, row.data(), y, stride), 1);
            EXPECT_EQ(row, y == 1 ? written : expected);
        }
        EXPECT_EQ(krnBitmapFree(&mask), 1);
        EXPECT_EQ(krnBitmapFree(&source), 1);
    }
    EXPECT_TRUE(kernelClean());
}

// A save reads the caller's pixels where they lie: the lent bitmap reads them, refuses
// every write into them, and leaves them to their owner when it is freed; the pixel
// total counts no second copy. A bitmap with storage of its own is not lent to.
TEST(KernelBitmaps, LentPixelsAreReadAndNeverWritten) {
    const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8};  // 2 x 2 at 16 bits
    orvkrnu::reset();
    BitmapDescriptor b{};
    ASSERT_EQ(krnBitmapInit(&b, BITMAP_DESCRIPTOR_SIZE, 2, 2, 16), 1);
    EXPECT_FALSE(orvkrnu::lendBitmapPixels(b, pixels.data(), 7));  // fewer bytes than its rows
    ASSERT_TRUE(orvkrnu::lendBitmapPixels(b, pixels.data(), pixels.size()));
    uint8_t row[4] = {};
    EXPECT_EQ(krnBitmapGetRow(&b, row, 1, 4), 1);
    EXPECT_EQ(row[0], 5);
    EXPECT_EQ(krnBitmapPutRow(&b, row, 0, 4), 0);
    EXPECT_EQ(krnBitmapFill(&b, 0xFFFFFF), 0);
    EXPECT_EQ(orvkrnu::bitmapPixels(b), nullptr);
    orvkrnu::BitmapContents taken;
    ASSERT_TRUE(orvkrnu::takeBitmapContents(b, taken));  // a copy: the pixels are not the bitmap's to give
    EXPECT_NE(taken.pixels.data(), pixels.data());
    EXPECT_EQ(Bytes(taken.pixels.begin(), taken.pixels.end()), pixels);
    EXPECT_EQ(krnBitmapFree(&b), 1);
    EXPECT_EQ(pixels, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(orvkrnu::peakPixelBytes(), pixels.size());  // the copy taken, and nothing for the lending

    BitmapDescriptor owned{};
    ASSERT_EQ(krnBitmapCreate(&owned, BITMAP_DESCRIPTOR_SIZE, 1, 2, 2, 16, 0, nullptr, 1, 0, 0), 1);
    EXPECT_FALSE(orvkrnu::lendBitmapPixels(owned, pixels.data(), pixels.size()));
    krnBitmapFree(&owned);
    taken = orvkrnu::BitmapContents{};
    EXPECT_TRUE(kernelClean());
}

TEST(KernelBitmaps, ContentsAreCopiedOrHandedOver) {
    const PaletteEntry palette[2] = {{1, 2, 3, 0}, {4, 5, 6, 0}};
    BitmapDescriptor b;
    ASSERT_EQ(krnBitmapCreate(&b, 208, 1, 20, 3, 1, 0, palette, VIEW_TOP_DOWN, 0, 0), 1);
    uint8_t* pixels = orvkrnu::bitmapPixels(b);
    ASSERT_NE(pixels, nullptr);
    for (int i = 0; i < 12; ++i) pixels[i] = static_cast<uint8_t>(i + 1);
    const std::vector<uint8_t> mask(12, 0xF0);
    // The mask hooks read a mask row for every bitmap row: one that is too short is refused.
    EXPECT_FALSE(orvkrnu::setBitmapTransparency(b, false, std::vector<uint8_t>(8, 0xF0), 4));
    EXPECT_FALSE(orvkrnu::setBitmapTransparency(b, false, mask, 2));  // rows narrower than 20 pixels
    ASSERT_TRUE(orvkrnu::setBitmapTransparency(b, false, mask, 4));

    orvkrnu::BitmapContents copy;
    ASSERT_TRUE(orvkrnu::copyBitmapContents(b, copy));
    EXPECT_EQ(Bytes(copy.pixels.begin(), copy.pixels.end()), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    ASSERT_EQ(copy.palette.size(), 2u);
    EXPECT_EQ(copy.palette[1].red, 6);
    EXPECT_EQ(copy.mask, mask);
    EXPECT_EQ(copy.maskStride, 4);
    uint8_t row[4] = {};
    EXPECT_EQ(krnBitmapGetRow(&b, row, 2, 4), 1);  // a copy leaves the bitmap as it was
    EXPECT_EQ(row[0], 9);

    // Handing over moves the storage itself: the same bytes, and none left behind.
    orvkrnu::BitmapContents taken;
    ASSERT_TRUE(orvkrnu::takeBitmapContents(b, taken));
    EXPECT_EQ(taken.pixels.data(), pixels);
    EXPECT_TRUE(taken.pixels == copy.pixels);
    EXPECT_EQ(taken.mask, mask);
    EXPECT_EQ(orvkrnu::bitmapPixels(b), nullptr);
    EXPECT_EQ(krnBitmapGetRow(&b, row, 2, 4), 0);
    EXPECT_EQ(krnBitmapFree(&b), 1);  // still what releases the bitmap
    EXPECT_TRUE(kernelClean());

    BitmapDescriptor foreign = {};  // never initialised by the kernel
    EXPECT_FALSE(orvkrnu::copyBitmapContents(foreign, copy));
    EXPECT_FALSE(orvkrnu::takeBitmapContents(foreign, copy));
    EXPECT_EQ(orvkrnu::bitmapPixels(foreign), nullptr);
}
