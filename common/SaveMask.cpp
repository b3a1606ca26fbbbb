// The 1-bit mask written behind an icon or cursor image: bit 1 marks an
// opaque pixel. The kernel's save-mask hook builds it from the source's
// transparency; without the hook every pixel is opaque.

#include "common/Drivers.h"
#include "common/FileIo.h"
#include "common/Memory.h"
#include "common/Saving.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"

namespace {

constexpr uint32_t kFillIndexOne = 0x1000001;  // fill colour: palette index 1
const PaletteEntry kBlackWhite[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};

// A 32-bit image's AND mask from its alpha, a pixel of alpha 0 transparent and every
// other one shown, so that readers of the mask and readers of the alpha show the same
// outline. The rows are asked for again and packed in place: the byte of pixels x to
// x + 7 lies before their colour bytes, so each byte is whole before it is written over.
// Results: RC_SUCCESS, RC_WRITE, saveGetRow's failure.
int32_t WriteAlphaMaskRows(SaveSession& session, int32_t file) {
    SaveRequest* request = session.request;
    BitmapDescriptor* source = request->source;
    auto* row = static_cast<uint8_t*>(session.rowBuffer);
    const int32_t width = session.output->width > 0 ? session.output->width : 0;
    const uint32_t count = StoredRowBytes(static_cast<uint32_t>(width), 1);
    for (int32_t i = 0, y = session.order.first; i < source->height; ++i, y += session.order.step) {
        const int32_t status = request->saveGetRow(source, session.output, session.rowBuffer, y, 1, session.flags,
                                                   request->pass1, request->pass2, session.palette);
        if (status != RC_SUCCESS) return status;
        for (uint32_t k = 0; k < count; ++k) {
            uint8_t bits = 0;
            for (uint32_t b = 0; b < 8; ++b) {
                const uint32_t x = 8 * k + b;
                if (x < static_cast<uint32_t>(width) && row[4 * x + 3] == 0) bits = static_cast<uint8_t>(bits | (0x80u >> b));
            }
            row[k] = bits;
        }
        if (!WriteExactly(file, row, count)) return RC_WRITE;
    }
    return RC_SUCCESS;
}

}  // namespace

// A mask bitmap of the source's width, height and view perspective, with row
// access begun; null when the record cannot be allocated, the hook fails or
// the bitmap cannot be created (the record is freed again in the last two cases).
BitmapDescriptor* CreateSaveMask(BitmapDescriptor* source) {
    auto* mask = static_cast<BitmapDescriptor*>(BmpAlloc(1, BITMAP_DESCRIPTOR_SIZE));
    if (mask == nullptr) return nullptr;
    const SaveMaskHook hook = gHookTable.saveMask;
    bool made = false;
    if (hook != nullptr) {
        made = hook(source, mask, BITMAP_DESCRIPTOR_SIZE) == RC_SUCCESS;
    } else {
        made = krnBitmapCreate(mask, BITMAP_DESCRIPTOR_SIZE, 1, source->width, source->height, 1, 0, kBlackWhite,
                               source->viewPerspective, 0, 0) == RC_SUCCESS;
        if (made) krnBitmapFill(mask, kFillIndexOne);
    }
    if (!made) {
        BmpFree(mask);
        return nullptr;
    }
    krnBitmapAccess(mask);
    return mask;
}

// Ends row access, frees the pixel storage, then the record; null does nothing.
void ReleaseSaveMask(BitmapDescriptor* mask) {
    if (mask == nullptr) return;
    krnBitmapRelease(mask);
    krnBitmapFree(mask);
    BmpFree(mask);
}

// The mask rows, inverted: a mask bit 1 (opaque) is an AND-mask bit 0. The bits past
// the width are row padding and written as 0, whatever the mask bitmap holds there,
// so that a fully opaque image gets an all-zero AND mask; readers ignore them.
// Results: RC_SUCCESS, RC_WRITE.
int32_t WriteMaskRows(SaveSession& session, int32_t file) {
    // A kernel that leaves the fourth byte of its 32-bit rows at 0 gives alpha that hides
    // every pixel; readers then go by the AND mask, as Windows does, so it keeps the
    // source's transparency as at the other depths.
    if (session.request->bitsPerPixel == 32 && session.alphaSeen) return WriteAlphaMaskRows(session, file);
    BitmapDescriptor* mask = session.mask;
    auto* rowBuffer = static_cast<uint8_t*>(session.rowBuffer);
    const int32_t count = mask->bytesPerRow;
    const int32_t height = session.request->source->height;
    const int32_t width = mask->width > 0 ? mask->width : 0;
    const int32_t lastPixelByte = width / 8;  // the byte the padding starts in (the first bits of it may be pixels)
    const uint8_t pixelBits = static_cast<uint8_t>(0xFF00u >> (width % 8));
    for (int32_t i = 0, row = session.order.first; i < height; ++i, row += session.order.step) {
        krnBitmapGetRow(mask, rowBuffer, row, count);
        for (int32_t k = 0; k < count; ++k) rowBuffer[k] = static_cast<uint8_t>(~rowBuffer[k]);
        for (int32_t k = lastPixelByte; k < count; ++k) {
            rowBuffer[k] = k == lastPixelByte ? static_cast<uint8_t>(rowBuffer[k] & pixelBits) : 0;
        }
        if (!WriteExactly(file, rowBuffer, static_cast<uint32_t>(count))) return RC_WRITE;
    }
    return RC_SUCCESS;
}
