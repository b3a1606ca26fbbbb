#pragma once

// The routines the savers share: headers, run-length rows and the icon mask.

#include <cstdint>

#include "kernel/Records.h"

// Header layout of a single-image file, chosen from the format code.
enum HeaderKind : int32_t {
    HDR_WIN = 1,
    HDR_OS2V1 = 2,
    HDR_OS2V2 = 3,
    HDR_WIN_RLE = 4,
    HDR_CURSOR = 5,
    HDR_ICON = 6,
};

int32_t WriteBitmapHeaders(const SavePaletteBlock* palette, int32_t kind, int32_t file, const BitmapDescriptor* output,
                           int32_t bitsPerPixel);

int32_t EncodeRle8Row(int32_t file, const uint8_t* row, int32_t count);
int32_t EncodeRle4Row(int32_t file, const uint8_t* row, int32_t width);

// The order rows are asked for and written: row `first`, then `step` on.
struct RowOrder {
    int32_t first;
    int32_t step;
};
RowOrder RowOrderOf(const BitmapDescriptor* source);

// Fetches every row of the source with saveGetRow and writes it, plain or run-length
// encoded (format 84). Results: RC_SUCCESS, saveGetRow's failure, RC_WRITE, or for an
// image without rows saveStart's result `started`.
int32_t WriteImageRows(SaveRequest* request, int32_t file, BitmapDescriptor* output, void* rowBuffer,
                       SavePaletteBlock* palette, uint32_t flags, int32_t started, const RowOrder& order);

BitmapDescriptor* CreateSaveMask(BitmapDescriptor* source);
void ReleaseSaveMask(BitmapDescriptor* mask);

// Writes the mask rows behind an icon image, in the image's row order (first row,
// then `step` on), each byte inverted: a mask bit 1 (opaque) is an AND-mask bit 0.
int32_t WriteMaskRows(int32_t file, BitmapDescriptor* mask, uint8_t* rowBuffer, int32_t first, int32_t step,
                      int32_t height);
