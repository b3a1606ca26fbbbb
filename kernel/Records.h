/*
 * Lays out, byte for byte, the structures in which the kernel and the filter pass information,
 * load, save and page-deletion requests. A request points to the shared pieces it needs, such as a
 * bitmap descriptor, an information record or file options, and three of the requests also carry
 * callbacks the filter can call while it works. One-byte packing together with filler arrays puts
 * fields at fixed offsets without compiler padding. The assertions at the end compare those
 * offsets with literal numbers, so a changed filler or field type stops the build instead of
 * shifting the fields behind it.
 */
#pragma once

// Records the filter exchanges with the kernel, in the kernel's 32-bit layout.
// Fields the filter never touches are byte arrays named after their offset.

#include <cstddef>
#include <cstdint>

#include "kernel/Stdcall.h"

#pragma pack(push, 1)

// Blue comes first, as in the colour table of a Windows bitmap, so pure red is the byte sequence
// 0, 0, 255, 0. Code that fills entries from red-green-blue data has to swap the outer two.
struct PaletteEntry {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t reserved;
};

struct BitmapDescriptor {
    uint8_t kernel_0x00[12];
    int32_t width;            // 0x0C
    int32_t height;           // 0x10
    int32_t bitsPerPixel;     // 0x14
    // Includes the padding at the row's end: 5 pixels of 24 bits need 15 bytes, and the next
    // multiple of 4 is 16. Step from row to row with this value, not with one computed from width
    // and depth.
    int32_t bytesPerRow;      // 0x18, a multiple of 4
    uint8_t kernel_0x1C[8];
    uint32_t flags;           // 0x24, bit 0: owns storage that krnBitmapFree releases
    int32_t paletteCount;     // 0x28
    PaletteEntry* palette;    // 0x2C
    // Decides how a row number maps to the picture. In a bitmap 10 rows high, row 0 is picture row
    // 0 with value 1 and picture row 9 with value 4.
    int32_t viewPerspective;  // 0x30, 1 = row 0 is the top row, 4 = row 0 is the bottom row
    int32_t colorOrder;       // 0x34, 1 = blue-green-red colour pixels, 0 = up to 8 bits
    uint8_t kernel_0x38[16];
    int32_t dpiX;             // 0x48
    int32_t dpiY;             // 0x4C
    uint8_t kernel_0x50[128];
};

inline constexpr uint32_t BITMAP_OWNS_STORAGE = 0x1;
// Signed, to match the recordSize parameters of the bitmap services. The assertion on the
// structure spells out 208 again, so a change of layout has to update both numbers.
inline constexpr int32_t BITMAP_DESCRIPTOR_SIZE = 208;

struct InfoRecord {
    int32_t size;                  // 0x000
    int32_t format;                // 0x004
    uint8_t kernel_0x008[0x400];
    int32_t width;                 // 0x408
    int32_t height;                // 0x40C
    int32_t bitsPerPixel;          // 0x410
    uint8_t kernel_0x414[4];
    uint32_t byteSize;             // 0x418
    // Takes 40 bytes, 0x41C to 0x443. A terminated name therefore has room for 19 UTF-16 units.
    char16_t compressionName[20];  // 0x41C
    int32_t rowOrder;              // 0x444
    int32_t colorOrder;            // 0x448
    int32_t page;                  // 0x44C
    int32_t pages;                 // 0x450
    int32_t dpiX;                  // 0x454
    int32_t dpiY;                  // 0x458
    uint32_t flags;                // 0x45C
    uint8_t kernel_0x460[0x438];
};

// A separate literal from the one in the size assertion below; the two have to change together.
inline constexpr int32_t INFO_RECORD_SIZE = 2200;

struct FileOptions {
    uint8_t kernel_0x00[12];
    uint32_t flags;  // 0x0C
    uint8_t kernel_0x10[4];
    // Works together with the page flags in kernel/Codes.h. A save with neither insert nor replace
    // set still edits the existing file when the page is above 1, while 1 or less writes a new
    // file.
    int32_t page;    // 0x14, counted from 1
    uint8_t kernel_0x18[8];
};

// Hooks of the kernel's hook table.
typedef int32_t(KRN_STDCALL* LoadMaskHook)(BitmapDescriptor* target, int32_t zero, BitmapDescriptor* mask,
                                           int32_t six);
// The mask is the second argument here but the third in LoadMaskHook. Both bitmaps have the same
// pointer type, so the compiler does not notice a swap.
typedef int32_t(KRN_STDCALL* SaveMaskHook)(BitmapDescriptor* source, BitmapDescriptor* mask, int32_t recordSize);

// Filled by krnGetHookTable, which gets a pointer and no size, so the caller has to provide the
// full 80 bytes even to read a single hook.
struct KernelHookTable {
    uint8_t kernel_0x00[8];
    LoadMaskHook loadMask;  // 0x08
    uint8_t kernel_0x0C[0x38];
    SaveMaskHook saveMask;  // 0x44
    uint8_t kernel_0x48[8];
};

// Palette block handed back by saveStart: the entries start at byte 8.
struct SavePaletteBlock {
    // These bytes push entry i to offset 8 + 4 * i: entry 0 lies at 8 and entry 255 at 1028.
    // Casting the block pointer straight to PaletteEntry would read two wrong entries first.
    uint8_t kernel_0x00[8];
    PaletteEntry entries[256];
};

// An opaque handle, not the address of the data; GlobalLock turns it into a usable pointer.
typedef void* GlobalHandle;

// Callbacks the kernel puts into the requests.
typedef int32_t(KRN_STDCALL* InfoFromMemoryFn)(const void* data, InfoRecord* record, int32_t recordSize,
                                               uint32_t byteCount, int32_t zero1, int32_t zero2);
typedef int32_t(KRN_STDCALL* LoadRowFn)(InfoRecord* info, BitmapDescriptor* target, void* row, uint32_t flags,
                                        int32_t rowNumber, int32_t rowCount, uint32_t context);
typedef int32_t(KRN_STDCALL* LoadFromMemoryFn)(const void* stream, BitmapDescriptor* image, int32_t recordSize,
                                               uint32_t bitCount, int32_t one, uint32_t byteCount, int32_t zero,
                                               InfoRecord* info);
// Output, row buffer and palette are passed by address so that the callback can hand them back.
// The same three then go by value to SaveGetRowFn for the rows, and by address again to
// SaveFinishFn.
typedef int32_t(KRN_STDCALL* SaveStartFn)(BitmapDescriptor* source, BitmapDescriptor** output, int32_t bitsPerPixel,
                                          uint32_t* flags, void** rowBuffer, int32_t rowCount, uint32_t pass1,
                                          uint32_t pass2, SavePaletteBlock** palette);
typedef int32_t(KRN_STDCALL* SaveGetRowFn)(BitmapDescriptor* source, BitmapDescriptor* output, void* rowBuffer,
                                           int32_t row, int32_t rowCount, uint32_t flags, uint32_t pass1,
                                           uint32_t pass2, SavePaletteBlock* palette);
typedef int32_t(KRN_STDCALL* SaveFinishFn)(BitmapDescriptor* source, BitmapDescriptor** output, uint32_t* flags,
                                           void** rowBuffer, SavePaletteBlock** palette);
// The handle and the byte count are passed by address so that the callback can return a global
// block and its length. The handle has to go through GlobalLock before the bytes can be read.
typedef int32_t(KRN_STDCALL* SaveToMemoryFn)(GlobalHandle* handle, BitmapDescriptor* source, int32_t format,
                                             int32_t bitsPerPixel, int32_t zero1, uint32_t* byteCount,
                                             int32_t zero2);

// Carries a file that is already open, unlike the load, save and deletion requests, which carry a
// name.
struct InfoRequest {
    uint8_t kernel_0x00[8];
    int32_t file;          // 0x08, an open handle of krnFileOpen
    InfoRecord* info;      // 0x0C
    uint8_t kernel_0x10[0x14];
    FileOptions* options;  // 0x24
    uint8_t kernel_0x28[0x3EC];
    InfoFromMemoryFn infoFromMemory;  // 0x414
};

struct LoadRequest {
    const char16_t* fileName;  // 0x000
    BitmapDescriptor* target;  // 0x004
    uint8_t kernel_0x008[4];
    LoadRowFn loadRow;         // 0x00C
    uint32_t context;          // 0x010
    int32_t readBufferSize;    // 0x014
    uint8_t kernel_0x018[4];
    int32_t bandSwitch;        // 0x01C
    int32_t bandFirst;         // 0x020, first row when rows are stored top row first
    int32_t bandOffset;        // 0x024, row offset when rows are stored bottom row first
    uint8_t kernel_0x028[4];
    int32_t bandCount;         // 0x02C
    uint8_t kernel_0x030[8];
    InfoRecord* info;          // 0x038
    uint8_t kernel_0x03C[0x3E4];
    // Kept apart from rawOffset so that an explicit offset of 0 differs from no offset given.
    int32_t rawHasOffset;      // 0x420
    uint8_t kernel_0x424[0x1C];
    int32_t rawOffset;         // 0x440
    uint32_t rawFlags;         // 0x444
    // Held inside the request, not behind a pointer: 256 entries of 4 bytes end at 0x848, where
    // the masks begin.
    PaletteEntry rawPalette[256];  // 0x448
    uint32_t redMask;          // 0x848
    uint32_t greenMask;        // 0x84C
    uint32_t blueMask;         // 0x850
    uint8_t kernel_0x854[0x1C];
    FileOptions* options;      // 0x870
    uint8_t kernel_0x874[0x1C];
    LoadFromMemoryFn loadFromMemory;  // 0x890
};

// LoadRequest raw-format flags.
inline constexpr uint32_t RAW_USE_PALETTE = 0x1000;
// A bit of its own beside RAW_USE_PALETTE, so rawFlags can carry both as 0x3000.
inline constexpr uint32_t RAW_USE_MASKS = 0x2000;

struct SaveRequest {
    const char16_t* fileName;  // 0x000
    BitmapDescriptor* source;  // 0x004
    int32_t bitsPerPixel;      // 0x008
    int32_t format;            // 0x00C
    uint32_t flags;            // 0x010
    uint32_t pass1;            // 0x014
    uint32_t pass2;            // 0x018
    uint8_t kernel_0x01C[0x256];
    // Offset 626 leaves a remainder of 2 when divided by 4. Without the packing the compiler would
    // move this pointer to 0x274 and shift the fields after it.
    FileOptions* options;      // 0x272, 2-byte aligned only
    uint8_t kernel_0x276[0xFA];
    SaveStartFn saveStart;     // 0x370
    // Stands between start and get-row although it is called last, so fill these callbacks by
    // name, not by position.
    SaveFinishFn saveFinish;   // 0x374
    SaveGetRowFn saveGetRow;   // 0x378
    uint8_t kernel_0x37C[8];
    SaveToMemoryFn saveToMemory;  // 0x384
};

// SaveRequest flags.
inline constexpr uint32_t SAVE_FLAG_DEEP = 0x1000;   // set when the depth is above 8 bits
// Takes precedence over SAVE_REPLACE_PAGE in the file options: with both set, a successful save
// adds a page instead of replacing one. It does not by itself turn a save to page 1 into an edit.
inline constexpr uint32_t SAVE_FLAG_INSERT = 0x4;    // makes a page save an insertion

// Removing a page shortens the file by one 16-byte directory entry. A file's only page is refused
// with RC_ONLY_PAGE, and a failed deletion has to leave the file unchanged.
struct DeletePageRequest {
    const char16_t* fileName;  // 0x00
    int32_t page;              // 0x04, counted from 1
};

#pragma pack(pop)

// Each pointer field is counted as 4 bytes in the offsets. A 64-bit build would move everything
// behind the first pointer, so it is stopped here.
static_assert(sizeof(void*) == 4, "the kernel records use the 32-bit layout");

static_assert(sizeof(PaletteEntry) == 4);
static_assert(offsetof(PaletteEntry, blue) == 0 && offsetof(PaletteEntry, green) == 1);
static_assert(offsetof(PaletteEntry, red) == 2 && offsetof(PaletteEntry, reserved) == 3);

// The size check also covers the trailing filler, which no offset check reaches.
static_assert(sizeof(BitmapDescriptor) == 208);
static_assert(offsetof(BitmapDescriptor, width) == 0x0C);
static_assert(offsetof(BitmapDescriptor, height) == 0x10);
static_assert(offsetof(BitmapDescriptor, bitsPerPixel) == 0x14);
static_assert(offsetof(BitmapDescriptor, bytesPerRow) == 0x18);
static_assert(offsetof(BitmapDescriptor, flags) == 0x24);
static_assert(offsetof(BitmapDescriptor, paletteCount) == 0x28);
static_assert(offsetof(BitmapDescriptor, palette) == 0x2C);
static_assert(offsetof(BitmapDescriptor, viewPerspective) == 0x30);
static_assert(offsetof(BitmapDescriptor, colorOrder) == 0x34);
static_assert(offsetof(BitmapDescriptor, dpiX) == 0x48);
static_assert(offsetof(BitmapDescriptor, dpiY) == 0x4C);

static_assert(sizeof(InfoRecord) == 2200);
static_assert(offsetof(InfoRecord, size) == 0x000);
static_assert(offsetof(InfoRecord, format) == 0x004);
static_assert(offsetof(InfoRecord, width) == 0x408);
static_assert(offsetof(InfoRecord, height) == 0x40C);
static_assert(offsetof(InfoRecord, bitsPerPixel) == 0x410);
static_assert(offsetof(InfoRecord, byteSize) == 0x418);
static_assert(offsetof(InfoRecord, compressionName) == 0x41C);
static_assert(offsetof(InfoRecord, rowOrder) == 0x444);
static_assert(offsetof(InfoRecord, colorOrder) == 0x448);
static_assert(offsetof(InfoRecord, page) == 0x44C);
static_assert(offsetof(InfoRecord, pages) == 0x450);
static_assert(offsetof(InfoRecord, dpiX) == 0x454);
static_assert(offsetof(InfoRecord, dpiY) == 0x458);
static_assert(offsetof(InfoRecord, flags) == 0x45C);

static_assert(offsetof(FileOptions, flags) == 0x0C);
static_assert(offsetof(FileOptions, page) == 0x14);

static_assert(sizeof(KernelHookTable) == 80);
static_assert(offsetof(KernelHookTable, loadMask) == 0x08);
static_assert(offsetof(KernelHookTable, saveMask) == 0x44);

static_assert(offsetof(SavePaletteBlock, entries) == 8);

static_assert(offsetof(InfoRequest, file) == 0x08);
static_assert(offsetof(InfoRequest, info) == 0x0C);
static_assert(offsetof(InfoRequest, options) == 0x24);
static_assert(offsetof(InfoRequest, infoFromMemory) == 0x414);

static_assert(offsetof(LoadRequest, fileName) == 0x000);
static_assert(offsetof(LoadRequest, target) == 0x004);
static_assert(offsetof(LoadRequest, loadRow) == 0x00C);
static_assert(offsetof(LoadRequest, context) == 0x010);
static_assert(offsetof(LoadRequest, readBufferSize) == 0x014);
static_assert(offsetof(LoadRequest, bandSwitch) == 0x01C);
static_assert(offsetof(LoadRequest, bandFirst) == 0x020);
static_assert(offsetof(LoadRequest, bandOffset) == 0x024);
static_assert(offsetof(LoadRequest, bandCount) == 0x02C);
static_assert(offsetof(LoadRequest, info) == 0x038);
static_assert(offsetof(LoadRequest, rawHasOffset) == 0x420);
static_assert(offsetof(LoadRequest, rawOffset) == 0x440);
static_assert(offsetof(LoadRequest, rawFlags) == 0x444);
static_assert(offsetof(LoadRequest, rawPalette) == 0x448);
static_assert(offsetof(LoadRequest, redMask) == 0x848);
static_assert(offsetof(LoadRequest, greenMask) == 0x84C);
static_assert(offsetof(LoadRequest, blueMask) == 0x850);
static_assert(offsetof(LoadRequest, options) == 0x870);
static_assert(offsetof(LoadRequest, loadFromMemory) == 0x890);

static_assert(offsetof(SaveRequest, fileName) == 0x000);
static_assert(offsetof(SaveRequest, source) == 0x004);
static_assert(offsetof(SaveRequest, bitsPerPixel) == 0x008);
static_assert(offsetof(SaveRequest, format) == 0x00C);
static_assert(offsetof(SaveRequest, flags) == 0x010);
static_assert(offsetof(SaveRequest, pass1) == 0x014);
static_assert(offsetof(SaveRequest, pass2) == 0x018);
// Pins the unaligned pointer, the first field to move if the packing were lost.
static_assert(offsetof(SaveRequest, options) == 0x272);
static_assert(offsetof(SaveRequest, saveStart) == 0x370);
static_assert(offsetof(SaveRequest, saveFinish) == 0x374);
static_assert(offsetof(SaveRequest, saveGetRow) == 0x378);
static_assert(offsetof(SaveRequest, saveToMemory) == 0x384);

static_assert(offsetof(DeletePageRequest, fileName) == 0x00);
static_assert(offsetof(DeletePageRequest, page) == 0x04);
