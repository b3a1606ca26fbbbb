// Icon entries that hold a PNG stream: the kernel decodes and encodes the stream,
// the filter carries it between the file and the kernel.

#include "common/Decode.h"
#include "common/Memory.h"
#include "common/ParseHeaders.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"

namespace {

// The flags word of the information record while the kernel decodes an icon entry's
// stream, and after it: a fixed value of the kernel's interface for a decode on behalf
// of a filter. What the decoder makes of it is the kernel's (the stand-in's ignores it);
// callers of fltLoad may find it in the record afterwards.
inline constexpr uint32_t kPngEntryFlags = 0x1000;

void ReleaseDecoded(BitmapDescriptor& image) {
    if (image.flags & BITMAP_OWNS_STORAGE) krnBitmapFree(&image);
}

// The rows of the decoded image that the target has room for to loadRow, in its own
// storage order.
// Results: RC_SUCCESS, RC_NO_MEMORY, or loadRow's failure.
int32_t DeliverDecodedRows(LoadRequest* request, BitmapDescriptor& decoded) {
    uint8_t* row = NewRowBuffer(request->target, decoded.bytesPerRow);
    if (row == nullptr) return RC_NO_MEMORY;
    const int32_t rc = DeliverRows(
        request, row, decoded.bytesPerRow, 0, decoded.height - 1, ROW_ALWAYS,
        [&](int32_t r) -> int32_t {
            krnBitmapGetRow(&decoded, row, r, decoded.bytesPerRow);
            return RC_SUCCESS;
        },
        [](int32_t, int32_t) { return RC_SUCCESS; });
    BmpFree(row);
    return rc;
}

}  // namespace

// Results: RC_SUCCESS, RC_NO_MEMORY, RC_READ, or the failure of loadFromMemory or loadRow.
int32_t LoadPngEntry(LoadRequest* request, const uint8_t* entryBytes, int32_t file) {
    const IconEntry entry = ReadIconEntry(entryBytes);
    uint8_t* stream = nullptr;
    int32_t rc = ReadPngStream(file, entry, stream);
    if (rc != RC_SUCCESS) return rc;
    InfoRecord* info = request->info;
    info->flags = kPngEntryFlags;
    info->format = FMT_PNG;
    BitmapDescriptor decoded;
    krnMemSet(&decoded, 0, sizeof decoded);
    // The directory's bit count is not to be trusted (see DescribePngEntry): a stream
    // with transparency is asked for at 32 bits, the one depth that holds it, any
    // other at bit count 0, its own depth; either is the depth fltInfo reports.
    const uint32_t bitCount = PngHasTransparency(stream, entry.bytesInRes) ? 32 : 0;
    rc = request->loadFromMemory(stream, &decoded, BITMAP_DESCRIPTOR_SIZE, bitCount, 1, entry.bytesInRes, 0, info);
    info->format = FMT_ICON_LARGE;
    BmpFree(stream);
    if (rc != RC_SUCCESS) return rc;

    BitmapDescriptor* target = request->target;
    target->paletteCount = entry.colorCount;
    target->viewPerspective = decoded.viewPerspective;
    target->colorOrder = decoded.colorOrder;
    target->dpiX = decoded.dpiX;
    target->dpiY = decoded.dpiY;
    if (decoded.bitsPerPixel <= 8 && decoded.paletteCount > 0)
        krnBitmapSetPalette(target, decoded.palette, decoded.paletteCount);
    rc = DeliverDecodedRows(request, decoded);
    ReleaseDecoded(decoded);
    return rc;
}
