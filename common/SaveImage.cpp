// fltSave: one kernel bitmap into one file. The kernel converts the bitmap and
// hands it over a row at a time through the request's callbacks; each row goes
// to the file, plain or run-length encoded, and icons and cursors get their mask
// rows behind the image.

#include "common/Drivers.h"
#include "common/FileIo.h"
#include "common/Memory.h"
#include "common/Saving.h"
#include "kernel/Codes.h"
#include "kernel/RowCopy.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"

namespace {

constexpr int32_t kIconLimit = 255;
constexpr int32_t kLargeIconLimit = 256;
constexpr int32_t kCoreHeaderLimit = 0xFFFF;  // the OS/2 1.x header holds 16-bit sizes
constexpr int32_t kNoLimit = 0;

// Results: RC_SUCCESS, RC_UNSUPPORTED, RC_BITS_PER_PIXEL, RC_RANGE (too large for the
// format, or for the kernel's files).
int32_t ValidateSave(const SaveRequest* request) {
    const int32_t bits = request->bitsPerPixel;
    const bool paletteOr24 = bits == 1 || bits == 4 || bits == 8 || bits == 24;
    bool allowed = paletteOr24;
    int32_t limit = kNoLimit;
    switch (request->format) {
        case FMT_ICON:
        case FMT_CURSOR:
        case FMT_ICON_LARGE:
            // 32 bits are blue, green, red and alpha: PNG's, or a bitmap page's with the AND mask made from the alpha.
            allowed = paletteOr24 || bits == 32;
            limit = request->format == FMT_ICON_LARGE ? kLargeIconLimit : kIconLimit;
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
    const BitmapDescriptor* source = request->source;
    if (limit != kNoLimit && (source->width > limit || source->height > limit)) return RC_RANGE;
    // A file the kernel cannot hold is refused before any of it is written.
    if (!IsIconFormat(request->format) &&
        LeastFileBytes(request->format, source->width, source->height, bits) > MAX_FILE_BYTES)
        return RC_RANGE;
    return RC_SUCCESS;
}

HeaderKind HeaderKindOf(int32_t format) {
    switch (format) {
        case FMT_BMP_WIN: return HeaderKind::Windows;
        case FMT_BMP_OS2V1: return HeaderKind::Os2v1;
        case FMT_BMP_WIN_RLE: return HeaderKind::WindowsRle;
        case FMT_CURSOR: return HeaderKind::Cursor;
        case FMT_ICON: return HeaderKind::Icon;
        default: return HeaderKind::Os2v2;
    }
}

// The end-of-bitmap code, then the file size and the image size rewritten for
// the encoded rows. The patches are best effort: a seek that does not reach its
// field skips that patch. Results: RC_SUCCESS, RC_WRITE (the end-of-bitmap code, or
// a file whose length cannot be learnt: the kernel answers so when the rows it
// holds could not be written).
int32_t FinishRleFile(int32_t file, int32_t bitsPerPixel) {
    const uint8_t endOfBitmap[2] = {0, RLE_END_OF_BITMAP};
    if (!WriteExactly(file, endOfBitmap, 2)) return RC_WRITE;
    const int32_t length = Position(file);
    if (length < 0) return RC_WRITE;
    uint8_t field[4];
    constexpr uint32_t kFileSizeAt = 2;
    constexpr uint32_t kImageSizeAt = FILE_HEADER_SIZE + 20;
    PutU32(field, static_cast<uint32_t>(length));
    WriteAt(file, kFileSizeAt, field, 4);
    const uint32_t headers = FILE_HEADER_SIZE + INFO_HEADER_SIZE + 4 * PaletteEntriesOf(bitsPerPixel);
    PutU32(field, static_cast<uint32_t>(length) - headers);
    WriteAt(file, kImageSizeAt, field, 4);
    return RC_SUCCESS;
}

// Headers, rows, and the run-length end or the mask, into the new file.
// Results: RC_SUCCESS, RC_WRITE, or those of WriteImageRows.
int32_t WriteSingleImage(SaveSession& session, int32_t file, HeaderKind kind) {
    const SaveRequest* request = session.request;
    const int32_t bits = request->bitsPerPixel;
    if (WriteBitmapHeaders(session.palette, kind, file, session.output, bits) != RC_SUCCESS) return RC_WRITE;
    const int32_t status = WriteImageRows(session, file);
    if (status != RC_SUCCESS) return status;
    if (kind == HeaderKind::WindowsRle) return FinishRleFile(file, bits);
    if (kind == HeaderKind::Icon || kind == HeaderKind::Cursor) return WriteMaskRows(session, file);
    return RC_SUCCESS;
}

// Creates the file, writes the session's image into it and closes it.
// Results: RC_OPEN, RC_WRITE (also for writes that did not reach the file), or those
// of WriteSingleImage.
int32_t WriteNewFile(SaveSession& session, HeaderKind kind) {
    const int32_t file = krnFileOpen(session.request->fileName, FILE_MODE_CREATE, FILE_ATTR_NORMAL);
    if (file == -1) return RC_OPEN;
    return CloseWrittenFile(file, WriteSingleImage(session, file, kind));
}

}  // namespace

RowOrder RowOrderOf(const BitmapDescriptor* source) {
    // The bottom row of the picture goes first.
    if (source->viewPerspective == VIEW_BOTTOM_UP) return {0, 1};
    return {source->height - 1, -1};
}

int32_t StartSaveSession(SaveRequest* request, SaveSession& session) {
    BitmapDescriptor* source = request->source;
    session = {};
    session.request = request;
    session.flags = request->flags;
    session.started = request->saveStart(source, &session.output, request->bitsPerPixel, &session.flags,
                                         &session.rowBuffer, 1, request->pass1, request->pass2, &session.palette);
    request->flags = session.flags;
    session.order = RowOrderOf(source);
    if (session.started < 1) return session.started;
    session.mask = CreateSaveMask(source);
    return session.mask != nullptr ? RC_SUCCESS : RC_NO_MEMORY;
}

void EndSaveSession(SaveSession& session) {
    ReleaseSaveMask(session.mask);
    session.mask = nullptr;
    SaveRequest* request = session.request;
    request->saveFinish(request->source, &session.output, &session.flags, &session.rowBuffer, &session.palette);
}

namespace {

// Plain rows shorter than half of this go to the file gathered in blocks of this size:
// a kernel write per row would be the whole cost of a tall picture of short rows.
constexpr uint32_t kGatherBytes = 16 * 1024;

struct GatheredRows {
    int32_t file;
    uint8_t* block;
    uint32_t used;
};

bool FlushGathered(GatheredRows& g) {
    const uint32_t count = g.used;
    g.used = 0;
    return count == 0 || WriteExactly(g.file, g.block, count);
}

bool PutGathered(GatheredRows& g, const uint8_t* row, uint32_t count) {
    if (count > kGatherBytes - g.used && !FlushGathered(g)) return false;
    CopyRowBytes(g.block + g.used, row, count);
    g.used += count;
    return true;
}

// The rows through saveGetRow, each written as it comes: run-length encoded, or plain.
// Results: RC_SUCCESS, saveGetRow's failure, RC_WRITE, or for an image without rows
// saveStart's result.
int32_t FetchAndWriteRows(SaveSession& session, int32_t file, GatheredRows* gathered) {
    SaveRequest* request = session.request;
    BitmapDescriptor* source = request->source;
    BitmapDescriptor* output = session.output;
    const bool runLength = request->format == FMT_BMP_WIN_RLE;
    const int32_t bits = request->bitsPerPixel;
    const auto rowBytes = static_cast<uint32_t>(output->bytesPerRow);
    // Only an icon's or cursor's mask rows look at the alpha: other files skip the scan.
    const bool watchAlpha = bits == 32 && IsIconFormat(request->format);
    auto* row = static_cast<uint8_t*>(session.rowBuffer);
    int32_t status = session.started;
    for (int32_t i = 0, y = session.order.first; i < source->height; ++i, y += session.order.step) {
        status = request->saveGetRow(source, output, session.rowBuffer, y, 1, session.flags, request->pass1,
                                     request->pass2, session.palette);
        if (status != RC_SUCCESS) return status;
        if (watchAlpha)
            for (int32_t x = 0; x < output->width && !session.alphaSeen; ++x) session.alphaSeen = row[4 * x + 3] != 0;
        if (runLength && bits == 8) {
            status = EncodeRle8Row(file, row, output->width);
        } else if (runLength) {
            status = EncodeRle4Row(file, row, output->width);
        } else if (gathered != nullptr ? !PutGathered(*gathered, row, rowBytes) : !WriteExactly(file, row, rowBytes)) {
            status = RC_WRITE;
        }
        if (status != RC_SUCCESS) return status;
    }
    return status;
}

}  // namespace

int32_t WriteImageRows(SaveSession& session, int32_t file) {
    const bool runLength = session.request->format == FMT_BMP_WIN_RLE;
    const int32_t rowBytes = session.output->bytesPerRow;
    if (runLength || rowBytes <= 0 || static_cast<uint32_t>(rowBytes) > kGatherBytes / 2)
        return FetchAndWriteRows(session, file, nullptr);
    GatheredRows gathered = {file, static_cast<uint8_t*>(BmpAlloc(kGatherBytes, 1)), 0};
    if (gathered.block == nullptr) return RC_NO_MEMORY;
    int32_t status = FetchAndWriteRows(session, file, &gathered);
    if (status == RC_SUCCESS && !FlushGathered(gathered)) status = RC_WRITE;
    BmpFree(gathered.block);
    return status;
}

// Results: RC_SUCCESS; RC_UNSUPPORTED, RC_BITS_PER_PIXEL, RC_RANGE (refused);
// the result of SaveIconPage (but kNoFileToEdit) or SavePngIcon; saveStart's result below 1;
// RC_NO_MEMORY (no mask, or no block to gather rows in); RC_OPEN; RC_WRITE; saveGetRow's failure; saveStart's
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

    if (IsIconFormat(format)) {
        const FileOptions options = SaveFileOptions(request);
        if ((options.flags & (SAVE_INSERT_PAGE | SAVE_REPLACE_PAGE)) != 0 || options.page > 1) {
            rc = SaveIconPage(request);
            // Only where there is no file to edit yet is a fresh one written.
            if (rc != kNoFileToEdit) return rc;
        }
        if (format == FMT_ICON_LARGE) return SavePngIcon(request);
    }

    // Released in the reverse order of acquisition: the file (in WriteNewFile), the mask, the kernel's data.
    SaveSession session;
    rc = StartSaveSession(request, session);
    if (rc == RC_SUCCESS) rc = WriteNewFile(session, HeaderKindOf(format));
    EndSaveSession(session);
    return rc;
}
