// fltSave: one kernel bitmap into one file. The kernel converts the bitmap and
// hands it over a row at a time through the request's callbacks; each row goes
// straight to the file, plain or run-length encoded, and icons and cursors get
// their mask rows behind the image.

#include "common/Drivers.h"
#include "common/Saving.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"

namespace {

constexpr int32_t kIconLimit = 255;
constexpr int32_t kLargeIconLimit = 256;
constexpr int32_t kCoreHeaderLimit = 0xFFFF;  // the OS/2 1.x header holds 16-bit sizes
constexpr int32_t kNoLimit = 0;

bool IsIconFormat(int32_t format) { return format == FMT_ICON || format == FMT_CURSOR || format == FMT_ICON_LARGE; }

// Results: RC_SUCCESS, RC_UNSUPPORTED, RC_BITS_PER_PIXEL, RC_RANGE.
int32_t ValidateSave(const SaveRequest* request) {
    const int32_t bits = request->bitsPerPixel;
    const bool paletteOr24 = bits == 1 || bits == 4 || bits == 8 || bits == 24;
    bool allowed = paletteOr24;
    int32_t limit = kNoLimit;
    switch (request->format) {
        case FMT_ICON:
        case FMT_CURSOR: limit = kIconLimit; break;
        case FMT_ICON_LARGE:
            allowed = paletteOr24 || bits == 32;
            limit = kLargeIconLimit;
            break;
        case FMT_RAW_DIB:
        case FMT_RAW_RLE4:
        case FMT_RAW_RLE8:
        case FMT_RAW_BITFIELDS: return RC_UNSUPPORTED;
        case FMT_BMP_WIN: allowed = paletteOr24 || bits == 16 || bits == 32; break;
        case FMT_BMP_OS2V1: limit = kCoreHeaderLimit; break;
        default: break;
    }
    if (!allowed) return RC_BITS_PER_PIXEL;
    if (limit != kNoLimit && (request->source->width > limit || request->source->height > limit)) return RC_RANGE;
    return RC_SUCCESS;
}

int32_t HeaderKindOf(int32_t format) {
    switch (format) {
        case FMT_BMP_WIN: return HDR_WIN;
        case FMT_BMP_OS2V1: return HDR_OS2V1;
        case FMT_BMP_WIN_RLE: return HDR_WIN_RLE;
        case FMT_CURSOR: return HDR_CURSOR;
        case FMT_ICON: return HDR_ICON;
        default: return HDR_OS2V2;
    }
}

bool WriteExactly(int32_t file, const void* data, int32_t count) { return krnFileWrite(file, data, count) == count; }

// The end-of-bitmap code, then the file size and the image size rewritten for
// the encoded rows. The patches are best effort: a failed seek skips one, and
// both are skipped when the file's length cannot be learnt.
// Results: RC_SUCCESS, RC_WRITE (the end-of-bitmap code).
int32_t FinishRleFile(int32_t file, int32_t bitsPerPixel) {
    const uint8_t endOfBitmap[2] = {0, RLE_END_OF_BITMAP};
    if (!WriteExactly(file, endOfBitmap, 2)) return RC_WRITE;
    const int32_t length = krnFileSeek(file, 0, SEEK_FROM_CURRENT);
    if (length < 0) return RC_SUCCESS;  // the length is unknown: leave the sizes as they are
    uint8_t field[4];
    constexpr int32_t kFileSizeAt = 2;
    constexpr int32_t kImageSizeAt = FILE_HEADER_SIZE + 20;
    if (krnFileSeek(file, kFileSizeAt, SEEK_FROM_START) == kFileSizeAt) {
        PutU32(field, static_cast<uint32_t>(length));
        krnFileWrite(file, field, 4);
    }
    if (krnFileSeek(file, kImageSizeAt, SEEK_FROM_START) != -1) {
        const uint32_t headers = FILE_HEADER_SIZE + INFO_HEADER_SIZE + (4u << bitsPerPixel);
        PutU32(field, static_cast<uint32_t>(length) - headers);
        krnFileWrite(file, field, 4);
    }
    return RC_SUCCESS;
}

}  // namespace

RowOrder RowOrderOf(const BitmapDescriptor* source) {
    // The bottom row of the picture goes first.
    if (source->viewPerspective == VIEW_BOTTOM_UP) return {0, 1};
    return {source->height - 1, -1};
}

int32_t WriteImageRows(SaveRequest* request, int32_t file, BitmapDescriptor* output, void* rowBuffer,
                       SavePaletteBlock* palette, uint32_t flags, int32_t started, const RowOrder& order) {
    BitmapDescriptor* source = request->source;
    const int32_t format = request->format;
    const int32_t bits = request->bitsPerPixel;
    auto* row = static_cast<uint8_t*>(rowBuffer);
    int32_t status = started;
    for (int32_t i = 0, y = order.first; i < source->height; ++i, y += order.step) {
        status = request->saveGetRow(source, output, rowBuffer, y, 1, flags, request->pass1, request->pass2, palette);
        if (status != RC_SUCCESS) return status;
        if (format == FMT_BMP_WIN_RLE && bits == 8) {
            status = EncodeRle8Row(file, row, output->width);
        } else if (format == FMT_BMP_WIN_RLE) {
            status = EncodeRle4Row(file, row, output->width);
        } else if (!WriteExactly(file, row, output->bytesPerRow)) {
            status = RC_WRITE;
        }
        if (status != RC_SUCCESS) return status;
    }
    return status;
}

// Results: RC_SUCCESS; RC_UNSUPPORTED, RC_BITS_PER_PIXEL, RC_RANGE (refused);
// the result of SaveIconPage or SavePngIcon; saveStart's result below 1;
// RC_NO_MEMORY (no mask); RC_OPEN; RC_WRITE; saveGetRow's failure; saveStart's
// result above 1 for an image without rows.
int32_t SaveImage(SaveRequest* request) {
    krnGetHookTable(&gHookTable);
    int32_t rc = ValidateSave(request);
    if (rc != RC_SUCCESS) return rc;

    const int32_t bits = request->bitsPerPixel;
    // Only 4 and 8 bits have a run-length encoding; other depths are written plain.
    if (request->format == FMT_BMP_WIN_RLE && bits != 4 && bits != 8) request->format = FMT_BMP_WIN;
    if (bits > 8) request->flags |= SAVE_FLAG_DEEP;
    const int32_t format = request->format;
    const int32_t kind = HeaderKindOf(format);

    if (IsIconFormat(format)) {
        const FileOptions* options = request->options;
        if ((options->flags & (SAVE_INSERT_PAGE | SAVE_REPLACE_PAGE)) != 0 || options->page > 1) {
            rc = SaveIconPage(request);
            // RC_OPEN: there is no file to edit yet, so a fresh one is written.
            if (rc != RC_OPEN) return rc;
        }
        if (format == FMT_ICON_LARGE) return SavePngIcon(request);
    }

    BitmapDescriptor* source = request->source;
    BitmapDescriptor* output = nullptr;
    void* rowBuffer = nullptr;
    SavePaletteBlock* palette = nullptr;
    uint32_t flags = request->flags;
    const int32_t started = request->saveStart(source, &output, bits, &flags, &rowBuffer, 1, request->pass1,
                                               request->pass2, &palette);
    request->flags = flags;
    auto finish = [&] { request->saveFinish(source, &output, &flags, &rowBuffer, &palette); };
    if (started < 1) {
        finish();
        return started;
    }

    BitmapDescriptor* mask = CreateSaveMask(source);
    if (mask == nullptr) {
        finish();
        return RC_NO_MEMORY;
    }
    const int32_t file = krnFileOpen(request->fileName, FILE_MODE_CREATE, FILE_ATTR_NORMAL);
    if (file == -1) {
        ReleaseSaveMask(mask);
        finish();
        return RC_OPEN;
    }
    // The one clean-up order of every later exit: file, mask, the kernel's data.
    auto cleanUp = [&](int32_t code) {
        krnFileClose(file);
        ReleaseSaveMask(mask);
        finish();
        return code;
    };
    if (WriteBitmapHeaders(palette, kind, file, output, bits) != RC_SUCCESS) return cleanUp(RC_WRITE);

    const RowOrder order = RowOrderOf(source);
    const int32_t status = WriteImageRows(request, file, output, rowBuffer, palette, flags, started, order);
    if (status != RC_SUCCESS) return cleanUp(status);

    if (format == FMT_BMP_WIN_RLE) {
        if (FinishRleFile(file, bits) != RC_SUCCESS) return cleanUp(RC_WRITE);
    } else if (format == FMT_ICON || format == FMT_CURSOR) {
        if (WriteMaskRows(file, mask, static_cast<uint8_t*>(rowBuffer), order.first, order.step, source->height) !=
            RC_SUCCESS)
            return cleanUp(RC_WRITE);
    }
    return cleanUp(RC_SUCCESS);
}
