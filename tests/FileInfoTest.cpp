/*
 * Builds small bitmap, icon and cursor files in memory, has `fltInfo` describe them, and compares
 * the result code and record with expected values. Each test passes bytes from the support
 * builders to `describe`, which writes them to a temporary file, fills the record with sentinels,
 * makes the call and returns a copy of the outcome. Because of the sentinels, the tests can check
 * which fields were left alone as well as which were written. The fault counters used by the long
 * directory test are shared state, so that test resets them before measuring and again when it
 * ends.
 */
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "kernel/Services.h"
#include "api/Api.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"
#include "tests/Support.h"

namespace {

// Differs from zero on purpose: a resolution of 0 can be a written result, so zero could not mark
// a field that was left alone.
constexpr int32_t kUntouched = 0x11111111;

// Outcome of one `fltInfo` call. `optionsPage` is the page option read back after the call, which
// shows whether the callee changed it.
struct InfoCall {
    int32_t rc;
    InfoRecord record;
    int32_t optionsPage;
    // Reads up to the terminating null, so a name that was never written comes back as "-".
    std::u16string name() const { return std::u16string(record.compressionName); }
};

// fltInfo on a file of these bytes; without options when `withOptions` is false.
InfoCall describe(const Bytes& bytes, int32_t page = 1, InfoFromMemoryFn fromMemory = orvkrnu::infoFromMemory,
                  bool withOptions = true) {
    TempDir dir;
    writeFile(dir / "f", bytes);
    const std::u16string name = orv::widePath((dir / "f").string());
    auto call = std::make_unique<InfoCall>();
    InfoRecord& r = call->record;
    // Zeroing first supplies the terminator behind the '-' stored in the name below, and the
    // sentinels then overwrite the numeric fields that the tests inspect.
    std::memset(&r, 0, sizeof r);
    r.format = r.width = r.height = r.bitsPerPixel = r.rowOrder = r.colorOrder = kUntouched;
    r.page = r.pages = r.dpiX = r.dpiY = kUntouched;
    r.byteSize = kUntouched;
    r.compressionName[0] = u'-';
    FileOptions options{};
    options.page = page;
    InfoRequest request{};
    request.file = krnFileOpen(name.c_str(), FILE_MODE_READ, FILE_ATTR_OPEN);
    request.info = &r;
    request.options = withOptions ? &options : nullptr;
    request.infoFromMemory = fromMemory;
    call->rc = fltInfo(&request);
    // The handle is closed while `dir`, which holds the file, is still in scope.
    krnFileClose(request.file);
    call->optionsPage = options.page;
    return *call;
}

// Up to 8 bits per pixel the palette gets 2^bits entries, so 256 for 8 bits; deeper images get
// none. The pixel data is a fixed 64 bytes whatever the dimensions, so the successful calls also
// show that a description doesn't need complete pixels.
Bytes bmp(const Header& h) { return bmpFile(infoHeader(h), h.bits <= 8 ? palette(size_t{1} << h.bits) : Bytes{}, Bytes(64, 0)); }

// `size` sets the header's own length field, and `ppm` goes to both axes. Varying the length shows
// which fields are considered present.
Bytes withHeaderSize(uint32_t size, uint16_t bits = 8, uint32_t compression = 0, int32_t ppm = 0) {
    Header h;
    h.size = size;
    h.bits = bits;
    h.compression = compression;
    h.xppm = h.yppm = ppm;
    return bmp(h);
}

// The directory bytes keep the low 8 bits of each dimension, while the image itself is built from
// the full values. A height of 256 is therefore 0 in the directory but intact in the image header.
IconPage bitmapPage(int32_t width, int32_t height, uint16_t bits) {
    return {static_cast<uint8_t>(width), static_cast<uint8_t>(height), 0, 1, bits, iconImage(width, height, bits)};
}

// Stands in for the in-memory describer. Its result is an unusual value, so a test can recognise
// it when `fltInfo` passes it on.
int32_t KRN_STDCALL failingInfo(const void*, InfoRecord*, int32_t, uint32_t, int32_t, int32_t) { return -77; }

}  // namespace

// A negative height is reported as its magnitude with top-down row order. Compressions 0 and 3
// leave the name alone, with 3 changing the colour order, while 1, 2 and the unknown 7 are
// reported as run length.
TEST(FileInfo, WindowsHeaderVariants) {
    struct Case {
        const char* what;
        Header header;
        int32_t format, height, rowOrder, colorOrder;
        const char16_t* name;
    };
    Header topDown;
    topDown.width = 5;
    topDown.height = -100;
    // The later headers are copies of this one, so they share width 5 and height 100 and differ in
    // depth or compression.
    Header bottomUp = topDown;
    bottomUp.height = 100;
    Header rle8 = bottomUp;
    rle8.compression = 1;
    Header rle4 = bottomUp;
    rle4.bits = 4;
    rle4.compression = 2;
    Header masks = bottomUp;
    masks.bits = 16;
    masks.compression = 3;
    Header odd = bottomUp;
    odd.compression = 7;
    const Case cases[] = {
        {"top-down", topDown, FMT_BMP_WIN, 100, VIEW_TOP_DOWN, 0, u"-"},
        {"bottom-up", bottomUp, FMT_BMP_WIN, 100, VIEW_BOTTOM_UP, 0, u"-"},
        {"RLE8", rle8, FMT_BMP_WIN_RLE, 100, VIEW_BOTTOM_UP, 0, u"Run Length"},
        {"RLE4", rle4, FMT_BMP_WIN_RLE, 100, VIEW_BOTTOM_UP, 0, u"Run Length"},
        {"bit masks", masks, FMT_BMP_WIN, 100, VIEW_BOTTOM_UP, 1, u"-"},
        {"unknown compression", odd, FMT_BMP_WIN_RLE, 100, VIEW_BOTTOM_UP, 0, u"Run Length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const InfoCall call = describe(bmp(c.header));
        ASSERT_EQ(call.rc, RC_SUCCESS);
        EXPECT_EQ(call.record.format, c.format);
        EXPECT_EQ(call.record.width, 5);
        EXPECT_EQ(call.record.height, c.height);
        EXPECT_EQ(call.record.bitsPerPixel, c.header.bits);
        EXPECT_EQ(call.record.rowOrder, c.rowOrder);
        EXPECT_EQ(call.record.colorOrder, c.colorOrder);
        // Rows are padded to 4 bytes, and the size is that of the unpacked pixels even for run
        // length data. At 16 bits: (80 + 31) / 8 = 13, rounded down to a multiple of 4 gives 12,
        // times 100 rows is 1200.
        EXPECT_EQ(call.record.byteSize, ((c.header.bits * 5u + 31) / 8 & ~3u) * 100);
        EXPECT_EQ(call.name(), c.name);
        // Page numbers belong to icons and cursors; a plain bitmap leaves both fields as the
        // caller set them.
        EXPECT_EQ(call.record.page, kUntouched);
        EXPECT_EQ(call.record.pages, kUntouched);
    }
}

// Pixels per metre times 0.0254 gives dots per inch, rounded to nearest: 2835 gives 72.009 and so
// 72, while 11811 gives 299.9994 and must become 300, not 299. Each axis is handled separately, so
// a zero on one leaves that field alone and still converts the other.
TEST(FileInfo, ResolutionIsConvertedOnlyWhenGiven) {
    Header h;
    h.xppm = 2835;
    h.yppm = 3780;
    InfoCall call = describe(bmp(h));
    EXPECT_EQ(call.record.dpiX, 72);
    EXPECT_EQ(call.record.dpiY, 96);
    h.xppm = 0;
    h.yppm = 11811;
    call = describe(bmp(h));
    EXPECT_EQ(call.record.dpiX, kUntouched);
    EXPECT_EQ(call.record.dpiY, 300);
}

TEST(FileInfo, OtherHeaderSizes) {
    struct Case {
        uint32_t size;
        int32_t rc, format, bits;
        const char16_t* name;
        int32_t dpi;  // kUntouched when no resolution is written
    };
    // Every header gets bits 8, compression 1 and 2835 pixels per metre where the fields fit.
    const Case cases[] = {
        {11, RC_FORMAT, kUntouched, kUntouched, u"-", kUntouched},
        {13, RC_FAILURE, FMT_BMP_OS2V2, kUntouched, u"-", kUntouched},
        {15, RC_FAILURE, FMT_BMP_OS2V2, kUntouched, u"-", kUntouched},
        {16, RC_SUCCESS, FMT_BMP_OS2V2, 8, u"-", kUntouched},
        {19, RC_SUCCESS, FMT_BMP_OS2V2, 8, u"-", kUntouched},
        {20, RC_SUCCESS, FMT_BMP_OS2V2, 8, u"Run Length", kUntouched},
        {24, RC_SUCCESS, FMT_BMP_OS2V2, 8, u"Run Length", kUntouched},
        {32, RC_SUCCESS, FMT_BMP_OS2V2, 8, u"Run Length", 72},
        {64, RC_SUCCESS, FMT_BMP_OS2V2, 8, u"Run Length", 72},
        {108, RC_SUCCESS, FMT_BMP_OS2V2, 8, u"Run Length", 72},
        {124, RC_SUCCESS, FMT_BMP_OS2V2, 8, u"Run Length", 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const InfoCall call = describe(withHeaderSize(c.size, 8, 1, 2835));
        EXPECT_EQ(call.rc, c.rc);
        EXPECT_EQ(call.record.format, c.format);
        EXPECT_EQ(call.record.bitsPerPixel, c.bits);
        EXPECT_EQ(call.name(), c.name);
        EXPECT_EQ(call.record.dpiX, c.dpi);
        EXPECT_EQ(call.record.dpiY, c.dpi);
        // The 11-byte header is refused before anything is written, so its width is not compared.
        if (c.format == FMT_BMP_OS2V2) {
            EXPECT_EQ(call.record.width, 4);
        }
    }
    // A long OS/2 header writes its resolutions even when they are zero.
    const InfoCall zero = describe(withHeaderSize(64, 8, 0, 0));
    EXPECT_EQ(zero.record.dpiX, 0);
    EXPECT_EQ(zero.record.dpiY, 0);
}

TEST(FileInfo, CoreHeaderAndBitmapArray) {
    const Bytes core = bmpFile(coreHeader(300, 200, 4), palette(16, 3), Bytes(8, 0));
    InfoCall call = describe(core);
    ASSERT_EQ(call.rc, RC_SUCCESS);
    EXPECT_EQ(call.record.format, FMT_BMP_OS2V1);
    EXPECT_EQ(call.record.width, 300);
    EXPECT_EQ(call.record.height, 200);
    EXPECT_EQ(call.record.bitsPerPixel, 4);
    EXPECT_EQ(call.record.rowOrder, VIEW_BOTTOM_UP);
    // A core header has no resolution fields, so there is nothing to convert.
    EXPECT_EQ(call.record.dpiX, kUntouched);

    Header h;
    h.width = 9;
    h.height = -3;
    h.bits = 24;
    // The bitmap inside the array is described as if it stood alone, without page numbers.
    call = describe(bitmapArray(bmp(h)));
    ASSERT_EQ(call.rc, RC_SUCCESS);
    EXPECT_EQ(call.record.format, FMT_BMP_WIN);
    EXPECT_EQ(call.record.width, 9);
    EXPECT_EQ(call.record.height, 3);
    EXPECT_EQ(call.record.page, kUntouched);
    EXPECT_EQ(call.record.pages, kUntouched);

    Bytes broken = bitmapArray(bmp(h));
    // The array header takes 14 bytes, so this spoils the first signature byte of the bitmap
    // inside it.
    broken[14] = 'X';
    EXPECT_EQ(describe(broken).rc, RC_FORMAT);
}

TEST(FileInfo, Refusals) {
    Header twoBits;
    twoBits.width = 7;
    twoBits.bits = 2;
    InfoCall call = describe(bmp(twoBits));
    EXPECT_EQ(call.rc, RC_FORMAT);
    // Fields are written as they are found.
    EXPECT_EQ(call.record.format, FMT_BMP_WIN);
    EXPECT_EQ(call.record.width, 7);
    EXPECT_EQ(call.record.height, 2);

    Header noPositive;
    // This value has no positive counterpart in 32 bits, so the height cannot be turned into a
    // magnitude and the file is refused.
    noPositive.height = INT32_MIN;
    EXPECT_EQ(describe(bmp(noPositive)).rc, RC_FORMAT);

    // An empty file is a read error, whereas bytes that can be read but not recognised are a
    // format error.
    EXPECT_EQ(describe({}).rc, RC_READ);
    EXPECT_EQ(describe({'G', 'I', 'F', '8'}).rc, RC_FORMAT);
    EXPECT_EQ(describe({'B', 'M'}).rc, RC_FORMAT);  // a header size of 0 read from the zero padding
}

// One row takes 0x40000000 * 4 = 2^32 bytes, which is 0 in 32 bits, and three rows are still 0.
// The call succeeds all the same, so callers can't take a byte size of 0 as a sign of failure.
TEST(FileInfo, ByteSizeWrapsInUnsigned32Bits) {
    Header wide;
    wide.width = 0x40000000;
    wide.height = 3;
    wide.bits = 32;
    const InfoCall call = describe(bmp(wide));
    ASSERT_EQ(call.rc, RC_SUCCESS);
    EXPECT_EQ(call.record.byteSize, 0u);
}

TEST(FileInfo, IconPageClampingAndWriteBack) {
    const Bytes three = iconFile(1, {bitmapPage(32, 32, 4), bitmapPage(16, 16, 8), bitmapPage(48, 48, 24)});
    struct Case {
        int32_t asked, page, width, bits;
    };
    // Requests past the end go to the last page and those below 1 go to the first: 7 becomes 3,
    // and 0 and -5 become 1. The page used is reported in the record and also written back to the
    // options.
    for (const Case& c : {Case{7, 3, 48, 24}, Case{0, 1, 32, 4}, Case{-5, 1, 32, 4}, Case{2, 2, 16, 8}}) {
        SCOPED_TRACE(c.asked);
        const InfoCall call = describe(three, c.asked);
        ASSERT_EQ(call.rc, RC_SUCCESS);
        EXPECT_EQ(call.record.format, FMT_ICON);
        EXPECT_EQ(call.record.page, c.page);
        EXPECT_EQ(call.optionsPage, c.page);
        EXPECT_EQ(call.record.pages, 3);
        EXPECT_EQ(call.record.width, c.width);
        // The pages are square, so the width serves for both. The image header stores twice the
        // height, and the record must hold the real one.
        EXPECT_EQ(call.record.height, c.width);
        EXPECT_EQ(call.record.bitsPerPixel, c.bits);
        EXPECT_EQ(call.record.rowOrder, VIEW_BOTTOM_UP);
    }
    // Without options the first page is described, as fltLoad without them loads it.
    const InfoCall bare = describe(three, 0, orvkrnu::infoFromMemory, false);
    ASSERT_EQ(bare.rc, RC_SUCCESS);
    EXPECT_EQ(bare.record.page, 1);
    EXPECT_EQ(bare.record.pages, 3);
    EXPECT_EQ(bare.record.width, 32);
    EXPECT_EQ(describe(bmp(Header{}), 1, orvkrnu::infoFromMemory, false).rc, RC_SUCCESS);
}

// The format describes the whole file: one large or PNG entry on a page that wasn't asked for
// still makes an icon file large. A PNG counts even at 32 x 32, and a cursor file stays a cursor
// whatever it holds.
TEST(FileInfo, LargeEntryScan) {
    IconPage tall = bitmapPage(48, 128, 4);  // header height field 256: not a large entry
    IconPage large = bitmapPage(128, 256, 4);  // height byte 0 (256 cut to 8 bits), header height 512
    IconPage png = {32, 32, 0, 1, 32, pngStream(32, 32, true)};
    struct Case {
        const char* what;
        uint16_t type;
        std::vector<IconPage> pages;
        int32_t format;
    };
    const Case cases[] = {
        {"48 x 128", 1, {bitmapPage(32, 32, 4), tall}, FMT_ICON},
        {"128 x 256", 1, {bitmapPage(32, 32, 4), large}, FMT_ICON_LARGE},
        {"PNG page 2", 1, {bitmapPage(32, 32, 4), png}, FMT_ICON_LARGE},
        {"cursor", 2, {bitmapPage(32, 32, 4), large}, FMT_CURSOR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const InfoCall call = describe(iconFile(c.type, c.pages), 1);
        ASSERT_EQ(call.rc, RC_SUCCESS);
        EXPECT_EQ(call.record.format, c.format);
        EXPECT_EQ(call.record.width, 32);  // page 1's fields, whatever the scan found
        EXPECT_EQ(call.record.bitsPerPixel, 4);
    }
    const InfoCall page2 = describe(iconFile(1, {bitmapPage(32, 32, 4), large}), 2);
    EXPECT_EQ(page2.record.format, FMT_ICON_LARGE);
    // The height comes from the image header, 512 halved, since the directory byte for this page
    // is 0.
    EXPECT_EQ(page2.record.height, 256);
}

// The scan reads the directory in blocks: a large entry is found on either side of a
// block's edge, and a long directory costs the file few reads, not two per entry.
TEST(FileInfo, LargeEntryScanOfALongDirectory) {
    const IconPage small = bitmapPage(16, 16, 4);
    const IconPage large = bitmapPage(128, 256, 4);
    const IconPage png = {32, 32, 0, 1, 32, pngStream(32, 32, true)};
    struct Case {
        const char* what;
        size_t at;  // 0-based page that is large, or none
        IconPage page;
        int32_t format;
    };
    const Case cases[] = {
        {"none", SIZE_MAX, small, FMT_ICON},
        {"PNG last of the first block", 63, png, FMT_ICON_LARGE},
        {"PNG first of the second block", 64, png, FMT_ICON_LARGE},
        {"256 high on the last page", 1999, large, FMT_ICON_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<IconPage> pages(2000, small);
        if (c.at < pages.size()) pages[c.at] = c.page;
        // Restarts the counters so that the limit below applies to this case alone.
        orvkrnu::reset();
        const InfoCall call = describe(iconFile(1, pages), 1);
        ASSERT_EQ(call.rc, RC_SUCCESS);
        EXPECT_EQ(call.record.format, c.format);
        EXPECT_EQ(call.record.pages, 2000);
        // At 64 entries a block, 2000 entries need 32 block reads, so the limit leaves room for
        // the other reads but not for one read per entry.
        EXPECT_LT(orvkrnu::calls(orvkrnu::Service::SystemRead), 200u);  // 2000 entries, 700 KB of images
    }
    // Where a block read comes back short, the entries past it are still read, one by
    // one: a short read anywhere never hides the large entry behind it.
    std::vector<IconPage> pages(130, small);
    // Index 99 lies inside the second block, which covers 64 to 127, so entries stand before and
    // after it when that block is cut short.
    pages[99] = png;
    const Bytes file = iconFile(1, pages);
    orvkrnu::reset();
    ASSERT_EQ(describe(file, 1).record.format, FMT_ICON_LARGE);
    // The undisturbed run gives the number of reads, and the loop then disturbs each of them in
    // turn.
    const uint32_t reads = orvkrnu::calls(orvkrnu::Service::FileRead);
    uint32_t described = 0;  // faults that the description survives: the block reads
    for (uint32_t nth = 1; nth <= reads; ++nth) {
        orvkrnu::reset();
        orvkrnu::injectFault({orvkrnu::Service::FileRead, nth, 40});
        const InfoCall call = describe(file, 1);
        // A fault in a read that the description can't do without makes the call fail, which is
        // allowed here. What must not happen is success with the wrong format.
        if (call.rc != RC_SUCCESS) continue;
        ++described;
        EXPECT_EQ(call.record.format, FMT_ICON_LARGE) << "read " << nth;
    }
    // Without this check the loop would also pass if every disturbed call had failed and no format
    // had been compared.
    EXPECT_GE(described, 2u);
    // Removes the last injected fault so that it can't reach a later test.
    orvkrnu::reset();
}

TEST(FileInfo, PngEntries) {
    // The directory bytes are 0 because 256 doesn't fit in them; the expected 256 x 256 comes from
    // the stream. Its 3780 pixels per metre become 96 dpi.
    IconPage png = {0, 0, 0, 1, 32, pngStream(256, 256, true, 3780)};
    InfoCall call = describe(iconFile(1, {bitmapPage(16, 16, 1), png}), 2);
    ASSERT_EQ(call.rc, RC_SUCCESS);
    EXPECT_EQ(call.record.format, FMT_ICON_LARGE);
    EXPECT_EQ(call.record.width, 256);
    EXPECT_EQ(call.record.height, 256);
    EXPECT_EQ(call.record.bitsPerPixel, 32);
    EXPECT_EQ(call.record.byteSize, 256u * 256 * 4);
    EXPECT_EQ(call.record.dpiX, 96);
    // PNG pages are top-down, unlike the bitmap pages of the same file format.
    EXPECT_EQ(call.record.rowOrder, VIEW_TOP_DOWN);
    EXPECT_EQ(call.record.pages, 2);
    EXPECT_NE(call.name(), u"-");
    EXPECT_TRUE(kernelClean());

    // The depth is the stream's, whatever the directory's bit count says: 0, the depth of a
    // palette, or nonsense.
    IconPage rgb = {20, 10, 0, 0, 0, pngStream(20, 10)};
    for (const uint16_t bitCount : {0, 4, 8, 32, 500}) {
        SCOPED_TRACE(bitCount);
        for (const bool alpha : {false, true}) {
            call = describe(iconFile(1, {{20, 10, 0, 0, bitCount, pngStream(20, 10, alpha)}}));
            ASSERT_EQ(call.rc, RC_SUCCESS);
            EXPECT_EQ(call.record.bitsPerPixel, alpha ? 32 : 24);
            // With alpha a row is 20 * 4 = 80 bytes, so ten rows take 800. Without it a row is 60
            // bytes, already a multiple of 4, so ten rows take 600.
            EXPECT_EQ(call.record.byteSize, alpha ? 20u * 10 * 4 : 60u * 10);
            EXPECT_EQ(call.record.width, 20);
        }
    }

    EXPECT_EQ(describe(iconFile(2, {rgb})).rc, RC_FORMAT);  // no PNG entries in cursors
    call = describe(iconFile(1, {rgb}), 1, failingInfo);
    // The callback's own code is returned unchanged, which also shows that PNG entries are
    // described through it.
    EXPECT_EQ(call.rc, -77);
    EXPECT_TRUE(kernelClean());
}

TEST(FileInfo, BrokenIconDirectories) {
    Bytes shortStream = iconFile(1, {{20, 10, 0, 0, 0, pngStream(20, 10)}});
    // The directory header takes 6 bytes and each entry 16, with the image's length at offset 8 of
    // the entry and its position at offset 12.
    put32(shortStream, 6 + 8, 100000);  // the entry claims more bytes than the file holds
    EXPECT_EQ(describe(shortStream).rc, RC_READ);
    EXPECT_TRUE(kernelClean());

    Bytes huge = iconFile(1, {{20, 10, 0, 0, 0, pngStream(20, 10)}});
    // A length close to the 32-bit limit has to end in the same read error as a moderately wrong
    // one.
    put32(huge, 6 + 8, 0xFFFFFFF0u);
    EXPECT_EQ(describe(huge).rc, RC_READ);
    EXPECT_TRUE(kernelClean());

    Bytes notForty = iconFile(1, {bitmapPage(16, 16, 8)});
    // With a single entry the image starts at 6 + 16 = 22, so this overwrites the length field of
    // its bitmap header.
    put32(notForty, 22, 12);
    EXPECT_EQ(describe(notForty).rc, RC_FAILURE);

    Bytes noEntry = {0, 0, 1, 0, 2, 0};  // two pages announced, no directory entries
    EXPECT_EQ(describe(noEntry).rc, RC_READ);

    Bytes pastEnd = iconFile(1, {bitmapPage(16, 16, 8)});
    // The entry now points beyond the end of the file, so the bitmap header can't be read.
    put32(pastEnd, 6 + 12, 5000);
    EXPECT_EQ(describe(pastEnd).rc, RC_READ);
}
