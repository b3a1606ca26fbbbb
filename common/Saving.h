#pragma once

// The routines the savers share: the save session, headers, run-length rows and
// the icon mask.

#include <cstdint>

#include "kernel/Records.h"
#include "layouts/Layouts.h"

// The request's file options. A request without them is read as a zeroed record: no
// page edit, and page 0, which is page 1, as fltInfo and fltLoad read a missing record.
inline FileOptions SaveFileOptions(const SaveRequest* request) {
    return request->options != nullptr ? *request->options : FileOptions{};
}

// Header layout of a single-image file, chosen from the format code.
enum class HeaderKind : int32_t {
    Windows = 1,
    Os2v1 = 2,
    Os2v2 = 3,
    WindowsRle = 4,
    Cursor = 5,
    Icon = 6,
};

// The order rows are asked for and written: row `first`, then `step` on.
struct RowOrder {
    int32_t first;
    int32_t step;
};
RowOrder RowOrderOf(const BitmapDescriptor* source);

// What a bitmap save holds from saveStart to saveFinish: the kernel's output
// descriptor, row buffer and palette, the flags word, saveStart's result, and the
// mask that icons and cursors get behind their rows.
struct SaveSession {
    SaveRequest* request;
    BitmapDescriptor* output;
    void* rowBuffer;
    SavePaletteBlock* palette;
    uint32_t flags;
    int32_t started;
    BitmapDescriptor* mask;
    RowOrder order;
    bool alphaSeen;  // a 32-bit row gave some pixel an alpha above 0
};

// saveStart (its flags word goes back into the request), then the mask.
// Results: RC_SUCCESS; saveStart's result below 1; RC_NO_MEMORY (no mask).
// EndSaveSession follows in every case.
int32_t StartSaveSession(SaveRequest* request, SaveSession& session);
// Releases the mask, then lets the kernel release its data with saveFinish.
void EndSaveSession(SaveSession& session);

// Fetches every row of the source with saveGetRow and writes it, plain or run-length
// encoded (format 84); short plain rows are gathered into larger writes. Results:
// RC_SUCCESS, saveGetRow's failure, RC_WRITE, RC_NO_MEMORY (no block to gather rows
// in), or for an image without rows saveStart's result.
int32_t WriteImageRows(SaveSession& session, int32_t file);

// Writes the headers and palette of `kind` for the output descriptor's image.
// Results: RC_SUCCESS, RC_WRITE (the first short write; nothing is written after it).
int32_t WriteBitmapHeaders(const SavePaletteBlock* palette, HeaderKind kind, int32_t file,
                           const BitmapDescriptor* output, int32_t bitsPerPixel);

// The 40-byte info header (height doubled: the image and its mask) and the palette
// of an icon or cursor image. Results: RC_SUCCESS, RC_WRITE.
int32_t WriteIconImageHeader(int32_t file, const SavePaletteBlock* palette, const BitmapDescriptor* output,
                             int32_t bitsPerPixel);

// The directory entry of an icon page of `width` x `height` at `bits` per pixel: the low
// 8 bits of each size (256 is stored as 0) and of the palette size (2 for 1 bit, 16
// for 4 bits, 0 from 8 bits on). Planes and bit count are 0 (a cursor's hot spot 0, 0);
// the byte size and the image offset are the caller's.
IconEntry IconEntryOf(int32_t width, int32_t height, int32_t bits);

// The entry of a bitmap page whose image (info header, palette, colour rows, mask rows)
// starts at `offset`. An icon's 32-bit page records planes 1 and bit count 32 in it; a
// cursor's page, whose entry holds its hot spot there, records 0, 0.
IconEntry BitmapPageEntry(const BitmapDescriptor* output, int32_t bitsPerPixel, uint32_t offset, bool cursor);

int32_t EncodeRle8Row(int32_t file, const uint8_t* row, int32_t count);
int32_t EncodeRle4Row(int32_t file, const uint8_t* row, int32_t width);

BitmapDescriptor* CreateSaveMask(BitmapDescriptor* source);
void ReleaseSaveMask(BitmapDescriptor* mask);

// Writes the mask rows behind an icon image, in the image's row order, through the
// session's row buffer: a mask bit 1 (opaque) is an AND-mask bit 0, and the bits past
// the width are 0. A 32-bit image's AND mask comes from its alpha instead: a pixel of
// alpha 0 is transparent, every other one shown; an image whose alpha is 0 throughout
// keeps the mask bitmap's. Results: RC_SUCCESS, RC_WRITE, and for 32 bits saveGetRow's failure.
int32_t WriteMaskRows(SaveSession& session, int32_t file);
