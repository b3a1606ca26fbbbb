// Files of a few dozen bytes whose headers claim gigabytes or billions of rows: what
// fltInfo and fltLoad allocate and read for them is bounded by the bytes the file holds,
// or by one row of the picture the header describes. The bounds are the kernel's own
// counts (the ledger's peak, the read calls), not timings.

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "kernel/Services.h"
#include "api/Api.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"
#include "tests/Support.h"

namespace {

using orvkrnu::Service;

constexpr int32_t kReadBuffer = 64 * 1024;  // what the C++ API asks for
// Headers, palettes and the filter's small blocks: everything but a row and the read buffer.
constexpr uint64_t kSmall = 4096;
constexpr int32_t kTallRows = 1 << 27;

// What one call cost, from the kernel's counters.
struct Cost {
    int32_t rc;
    uint64_t peakBytes;  // the ledger's peak of live krnAlloc blocks
    uint32_t reads;      // krnFileRead calls
    uint32_t systemReads;  // read system calls of the kernel's file buffers
};

template <typename F>
Cost measure(F call) {
    orvkrnu::reset();
    const int32_t rc = call();
    return {rc, orvkrnu::peakBlockBytes(), orvkrnu::calls(Service::FileRead), orvkrnu::calls(Service::SystemRead)};
}

// Rows handed to loadRow, counted and checked, not stored: a target of 2^27 rows needs
// no pixel storage to show what the decoder reads and allocates.
struct RowTally {
    uint32_t rows = 0;
    uint32_t nonBlank = 0;
    uint32_t lastFlags = 0;
    int32_t length = 0;  // bytes of each row to check
};

int32_t KRN_STDCALL tallyRow(InfoRecord*, BitmapDescriptor*, void* row, uint32_t flags, int32_t, int32_t,
                             uint32_t context) {
    auto* tally = reinterpret_cast<RowTally*>(static_cast<uintptr_t>(context));
    const auto* bytes = static_cast<const uint8_t*>(row);
    for (int32_t i = 0; i < tally->length; ++i)
        if (bytes[i] != 0) {
            ++tally->nonBlank;
            break;
        }
    ++tally->rows;
    tally->lastFlags = flags;
    return RC_SUCCESS;
}

// fltLoad of `file` into a described target without pixel storage, every row tallied.
Cost loadTallied(const std::filesystem::path& file, int32_t width, int32_t height, int32_t bits, RowTally& tally,
                 int32_t page = 1) {
    const std::u16string name = orv::widePath(file.string());
    BitmapDescriptor target{};
    EXPECT_EQ(krnBitmapInit(&target, BITMAP_DESCRIPTOR_SIZE, width, height, bits), 1);
    auto info = std::make_unique<InfoRecord>();
    info->size = INFO_RECORD_SIZE;
    FileOptions options{};
    options.page = page;
    auto request = std::make_unique<LoadRequest>();
    request->fileName = name.c_str();
    request->target = &target;
    request->loadRow = tallyRow;
    request->context = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&tally));
    request->readBufferSize = kReadBuffer;
    request->info = info.get();
    request->options = &options;
    request->loadFromMemory = orvkrnu::loadFromMemory;
    tally.length = target.bytesPerRow;
    const Cost cost = measure([&] { return fltLoad(request.get()); });
    krnBitmapFree(&target);
    return cost;
}

// An icon directory of `count` entries, each a 16 x 16 PNG page claiming `claimed` bytes at
// the end of the directory, followed by a PNG signature and an IHDR chunk (33 bytes).
Bytes pngClaims(uint16_t count, uint32_t claimed) {
    Bytes b(6 + 16 * static_cast<size_t>(count), 0);
    put16(b, 2, 1);
    put16(b, 4, count);
    for (size_t k = 0; k < count; ++k) {
        const size_t e = 6 + 16 * k;
        b[e] = b[e + 1] = 16;
        put16(b, e + 6, 32);
        put32(b, e + 8, claimed);
        put32(b, e + 12, static_cast<uint32_t>(b.size()));
    }
    const Bytes png = pngStream(16, 16);
    append(b, Bytes(png.begin(), png.begin() + 33));
    return b;
}

// A Windows BMP of `width` x `height` at `bits` per pixel, two palette entries (colours
// used 2) and the given pixel bytes.
Bytes tallBmp(int32_t width, int32_t height, uint16_t bits, uint32_t compression, const Bytes& pixels) {
    Header h;
    h.width = width;
    h.height = height;
    h.bits = bits;
    h.compression = compression;
    h.colorsUsed = 2;
    return bmpFile(infoHeader(h), palette(2), pixels);
}

}  // namespace

// Every page of a 55-byte icon with one PNG entry claiming 0x3FFFFFF0 bytes, and of one
// with 40 such entries: refused before anything is allocated, by fltInfo and fltLoad.
TEST(HostileSizes, PngEntriesClaimingMoreThanTheFileAllocateNothing) {
    ASSERT_EQ(pngClaims(1, 0x3FFFFFF0).size(), 55u);
    for (const uint16_t count : {uint16_t{1}, uint16_t{40}}) {
        TempDir dir;
        const std::filesystem::path file = dir / "claims.ico";
        writeFile(file, pngClaims(count, 0x3FFFFFF0));
        for (int32_t page = 1; page <= count; ++page) {
            SCOPED_TRACE(std::to_string(page) + " of " + std::to_string(count));
            const Cost info = measure([&] { return orv::info(file.string(), page).result; });
            EXPECT_EQ(info.rc, RC_READ);
            EXPECT_LE(info.peakBytes, kSmall);
            EXPECT_LE(info.reads, 4u);
            RowTally tally;
            const Cost load = loadTallied(file, 16, 16, 32, tally, page);
            EXPECT_EQ(load.rc, RC_READ);
            EXPECT_LE(load.peakBytes, kSmall);
            EXPECT_LE(load.reads, 6u);
            EXPECT_EQ(tally.rows, 0u);
        }
    }
    EXPECT_TRUE(kernelClean());
}

// Run-length files of one pixel by 2^27 rows: one with no pixel data at all, one that
// ends the bitmap at once. Every row is delivered blank, as before; the reads stop at the
// end of the data, and the decoder holds one 4-byte row and the read buffer.
TEST(HostileSizes, RunLengthDataThatEndsEarlyIsReadOnce) {
    struct Case {
        const char* what;
        Bytes file;
        size_t size;
        uint16_t bits;
    };
    const Case cases[] = {
        {"RLE4, no pixel data", tallBmp(1, kTallRows, 4, 2, {}), 62, 4},
        {"RLE8, end of bitmap at once", tallBmp(1, kTallRows, 8, 1, {0, 1}), 64, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.file.size(), c.size);
        TempDir dir;
        writeFile(dir / "tall.bmp", c.file);
        RowTally tally;
        const Cost cost = loadTallied(dir / "tall.bmp", 1, kTallRows, c.bits, tally);
        EXPECT_EQ(cost.rc, RC_SUCCESS);
        EXPECT_EQ(tally.rows, static_cast<uint32_t>(kTallRows));
        EXPECT_EQ(tally.nonBlank, 0u);
        EXPECT_TRUE(tally.lastFlags & ROW_LAST);
        // The headers, the palette, and one read of the pixel data that meets its end.
        EXPECT_LE(cost.reads, 6u);
        EXPECT_LE(cost.systemReads, 2u);
        EXPECT_LE(cost.peakBytes, kReadBuffer + kSmall);
    }
    EXPECT_TRUE(kernelClean());
}

// A picture of blank rows leaves its storage as the system made it, zeros not yet
// backed by memory: 2^24 rows of a 6-byte run-length file take no 64 MiB of pages.
TEST(HostileSizes, BlankRowsTakeNoPagesOfStorage) {
#if defined(_WIN32)
    GTEST_SKIP() << "counts resident pages with mincore";
#else
    TempDir dir;
    writeFile(dir / "blank.bmp", tallBmp(1, 1 << 24, 8, 1, {0, 1}));
    const orv::LoadResult r = orv::load((dir / "blank.bmp").string());
    ASSERT_EQ(r.result, RC_SUCCESS);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(r.image.pixels.data()) / page * page;
    const size_t length = reinterpret_cast<uintptr_t>(r.image.pixels.data()) + r.image.pixels.size() - start;
    std::vector<unsigned char> resident((length + page - 1) / page);
    ASSERT_EQ(mincore(reinterpret_cast<void*>(start), length, resident.data()), 0);
    size_t pages = 0;
    for (const unsigned char p : resident) pages += p & 1;
    EXPECT_LE(pages * page, size_t{4} << 20) << pages << " pages of " << resident.size();
    EXPECT_EQ(r.image.row(12345)[0], 0);
#endif
}

// A 1-bit row of 2^27 pixels is 16 MiB, not four bytes a pixel.
TEST(HostileSizes, TheRowBufferIsInProportionToTheDepth) {
    TempDir dir;
    const Bytes file = tallBmp(kTallRows, 1, 1, 0, Bytes(64, 0xA5));
    ASSERT_EQ(file.size(), 126u);
    writeFile(dir / "wide.bmp", file);
    RowTally tally;
    const Cost cost = loadTallied(dir / "wide.bmp", kTallRows, 1, 1, tally);
    // The one row is the last, so its shortness is accepted.
    EXPECT_EQ(cost.rc, RC_SUCCESS);
    EXPECT_EQ(tally.rows, 1u);
    const uint64_t row = kTallRows / 8;
    EXPECT_GE(cost.peakBytes, row);
    EXPECT_LE(cost.peakBytes, row + kReadBuffer + kSmall);
    EXPECT_TRUE(kernelClean());
}

// The 118-byte BMP of one 32-bit row of 2^27 pixels, 64 bytes of it in the file: its
// 512 MiB of storage is within the budget, so it converts, to BMP and to PNG. The
// picture is held once: the API's image is the load's storage and the saves read it
// where it lies. The one row the filter reads it through is the only other large block.
TEST(HostileSizes, AWideShortRowConvertsHoldingThePictureOnce) {
#if defined(_WIN32)
    GTEST_SKIP() << "the picture and the filter's row take 1 GiB of a 32-bit Windows process's 2 GiB";
#endif
    TempDir dir;
    Header h;
    h.width = kTallRows;
    h.height = 1;
    h.bits = 32;
    const Bytes file = bmpFile(infoHeader(h), {}, Bytes(64, 0x5A));
    ASSERT_EQ(file.size(), 118u);
    writeFile(dir / "wide.bmp", file);
    const uint64_t storage = uint64_t{4} << 27;
    orvkrnu::reset();
    orv::LoadResult r = orv::load((dir / "wide.bmp").string());
    ASSERT_EQ(r.result, RC_SUCCESS);
    EXPECT_EQ(r.image.row(0)[63], 0x5A);
    EXPECT_EQ(orv::save(r.image, (dir / "out.bmp").string(), FMT_BMP_WIN, 32), RC_SUCCESS);
    EXPECT_EQ(std::filesystem::file_size(dir / "out.bmp"), 54 + storage);
    std::filesystem::remove(dir / "out.bmp");
    std::string error;
    EXPECT_TRUE(orv::writePng((dir / "out.png").string(), r.image, &error)) << error;
    // One picture, and the 1-bit mask the filter's save has the kernel make, each rounded to whole huge pages.
    EXPECT_LE(orvkrnu::peakPixelBytes(), storage + storage / 32 + (4u << 20));
    EXPECT_LE(orvkrnu::peakBlockBytes(), storage + kReadBuffer + kSmall);  // the filter's one row
    r.image = orv::Image{};
    orv::Image back;
    ASSERT_TRUE(orv::readPng((dir / "out.png").string(), back, &error)) << error;
    EXPECT_EQ(back.width, kTallRows);
    EXPECT_EQ(back.bitsPerPixel, 24);  // the row's fourth bytes are no alpha: RGB
    EXPECT_TRUE(kernelClean());
}

// An uncompressed file too short for the rows before the last is refused with the
// load's code before anything is made; one that lacks only part of the last row loads.
TEST(HostileSizes, AnUncompressedFileTooShortForItsRowsIsRefusedFirst) {
    TempDir dir;
    Header tall;
    tall.width = 1024;
    tall.height = 1 << 20;  // 3 GiB of rows claimed by 54 bytes of header, within no budget
    tall.bits = 24;
    Header fits = tall;
    fits.height = 4;
    struct Case {
        const char* what;
        Bytes file;
        int32_t rc;
    };
    const Case cases[] = {
        {"1024 x 2^20, one row given", bmpFile(infoHeader(tall), {}, Bytes(3072, 1)), RC_NO_MEMORY},
        {"1024 x 4, two rows given", bmpFile(infoHeader(fits), {}, Bytes(2 * 3072, 1)), RC_READ},
        {"1024 x 4, the last row short", bmpFile(infoHeader(fits), {}, Bytes(3 * 3072 + 5, 1)), RC_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir / "t.bmp", c.file);
        orvkrnu::reset();
        const orv::LoadResult r = orv::load((dir / "t.bmp").string());
        EXPECT_EQ(r.result, c.rc);
        if (c.rc != RC_SUCCESS) {
            EXPECT_EQ(orvkrnu::calls(Service::BitmapInit), 0u);
        }
    }
    orv::setMaxMemory(0);  // no budget: the shortness alone refuses the tall one
    orvkrnu::reset();
    EXPECT_EQ(orv::load((dir / "t.bmp").string()).result, RC_SUCCESS);
    writeFile(dir / "t.bmp", cases[0].file);
    orvkrnu::reset();
    EXPECT_EQ(orv::load((dir / "t.bmp").string()).result, RC_READ);
    EXPECT_EQ(orvkrnu::calls(Service::BitmapInit), 0u);
    EXPECT_EQ(orvkrnu::peakPixelBytes(), 0u);
    orv::setMaxMemory(uint64_t{512} << 20);
    EXPECT_TRUE(kernelClean());
}

// A header size the seek past the header cannot reach is refused as the file's format,
// whichever way it fails: one near 4 GiB would be a seek backwards into the headers,
// and a load from there decodes garbage. Sizes a file can hold still load.
TEST(HostileSizes, AHeaderSizeBeyondTheSeekIsRefused) {
    struct Case {
        uint32_t size;
        int32_t expected;
    };
    const Case cases[] = {
        {0xFFFFFFFFu, RC_FORMAT},  // skipping the rest would be a seek 65 bytes back
        {0x80000040u, RC_FORMAT},  // the rest is 2^31: INT32_MIN as a seek
        {0x80000000u, RC_FORMAT},
        {0x7FFFFFFFu, RC_FORMAT},  // forwards, past the largest position
        {64, RC_SUCCESS},
        {124, RC_SUCCESS},  // the longest Windows header
        {200, RC_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.size);
        Header h;
        h.size = 64;
        Bytes header = infoHeader(h);
        header.resize(c.size < 0x1000 ? c.size : 64, 0);
        put32(header, 0, c.size);
        TempDir dir;
        // The pixel offset counts the header as stored: 64 bytes for the hostile sizes.
        writeFile(dir / "f.bmp", bmpFile(header, palette(256), Bytes(8, 7)));
        const orv::LoadResult r = orv::load((dir / "f.bmp").string());
        EXPECT_EQ(r.result, c.expected);
        if (c.expected == RC_SUCCESS) {
            EXPECT_EQ(Bytes(r.image.row(0), r.image.row(0) + 4), Bytes(4, 7));
            EXPECT_EQ(r.image.palette[1].red, 3);  // entry i is (i, i + 1, i + 2) as blue, green, red
        }
    }
    EXPECT_TRUE(kernelClean());
}
