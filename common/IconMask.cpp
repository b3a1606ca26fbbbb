// The AND mask behind an icon or cursor image: read into a 1-bit kernel bitmap
// and handed to the kernel's load-mask hook.

#include "common/Decode.h"
#include "common/Drivers.h"
#include "common/Memory.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"

namespace {

// The load-mask hook's second and fourth arguments. They are fixed by the kernel's
// interface, and what they select is the kernel's business: the filter passes them
// unchanged and looks only at the result.
constexpr int32_t kMaskHookReserved = 0;
constexpr int32_t kMaskHookMode = 6;

// Reads the mask rows into the mask bitmap, whose storage is allocated, and hands it
// to the hook. Icons written by common tools often leave out the mask of a 32-bit
// image or cut it short, and their colour image is whole: the mask bits the file does
// not hold are 0, opaque, and the image loads.
// Results: the hook's value, RC_PARAMETER (no hook), RC_NO_MEMORY.
int32_t ReadAndHandOver(int32_t file, BitmapDescriptor* target, BitmapDescriptor* mask, ReadBufferState& stream) {
    const int32_t length = mask->bytesPerRow;
    auto* row = static_cast<uint8_t*>(BmpAlloc(static_cast<uint32_t>(length), 1));
    if (row == nullptr) return RC_NO_MEMORY;
    PaletteEntry palette[2] = {};
    krnDefaultPalette(palette, 1);
    krnBitmapSetPalette(mask, palette, 2);
    krnBitmapAccess(mask);
    for (int32_t i = 0; i < mask->height; ++i) {
        // Once the data has ended, the stream reads no more: the rows left are all 0.
        const int32_t got = BufferedRead(file, row, length, stream);
        if (got < length) krnMemSet(row + got, 0, static_cast<uint32_t>(length - got));
        krnBitmapPutRow(mask, row, i, length);
    }
    krnBitmapRelease(mask);
    // The hook is looked up right before the call: the table is process-wide.
    LoadMaskHook hook = gHookTable.loadMask;
    const int32_t rc = hook != nullptr ? hook(target, kMaskHookReserved, mask, kMaskHookMode) : RC_PARAMETER;
    BmpFree(row);
    return rc;
}

}  // namespace

// Results: the hook's value (1 = accepted), RC_PARAMETER (no hook), RC_NO_MEMORY,
// or the failure of krnBitmapInit or krnBitmapAllocate. A mask the file cuts short or
// leaves out is no failure: its missing rows are opaque.
int32_t LoadIconMask(int32_t file, BitmapDescriptor* target, ReadBufferState& stream) {
    if (gHookTable.loadMask == nullptr) return RC_PARAMETER;
    auto* mask = static_cast<BitmapDescriptor*>(BmpAlloc(1, BITMAP_DESCRIPTOR_SIZE));
    if (mask == nullptr) return RC_NO_MEMORY;
    int32_t rc = krnBitmapInit(mask, BITMAP_DESCRIPTOR_SIZE, target->width, target->height, 1);
    if (rc == RC_SUCCESS) {
        rc = krnBitmapAllocate(mask, 1);
        if (rc == RC_SUCCESS) rc = ReadAndHandOver(file, target, mask, stream);
        // An initialised bitmap is freed whether its allocation succeeded or not.
        krnBitmapFree(mask);
    }
    BmpFree(mask);
    return rc;
}
