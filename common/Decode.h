#pragma once

// Row decoding shared by the load driver, the icon mask and the PNG entries.

#include <cstdint>

#include "common/Memory.h"
#include "kernel/Codes.h"
#include "kernel/Records.h"

// The stream all readers of one image take bytes from.
struct ReadBufferState {
    uint8_t* buffer;
    int32_t capacity;
    int32_t fill;      // bytes in the buffer; 0 or less once the data has ended
    int32_t position;  // next byte to hand out
    // A read gave 0 or less: the data has ended for good, and no further read is made.
    // Decoders that ask byte by byte would otherwise read the file once per byte they
    // ask for past its end.
    bool ended;
};

// Run-length state carried from one row to the next.
struct RleState {
    bool endOfBitmap;
    int32_t carriedColumn;
    int32_t pendingBlankRows;
};

// Shift and width of each colour mask, computed once per image.
struct MaskShifts {
    int32_t redShift, redWidth;
    int32_t greenShift, greenWidth;
    int32_t blueShift, blueWidth;
};

// One colour field of a 32-bit pixel: where it lies and how many bits it has.
struct PixelField {
    uint32_t mask;
    int32_t shift;
    int32_t width;  // 0 for an empty mask: the field reads as 0
};

// The four fields of a 32-bit pixel with bit masks, computed once per image.
struct PixelFields32 {
    PixelField red, green, blue, alpha;
};

int32_t RowStride(int32_t width, int32_t bits);

// The row buffer of a load, cleared: room for a row of `length` bytes, and for a whole
// row of the target, which the kernel's loadRow copies out of it. Null without memory;
// released with BmpFree.
uint8_t* NewRowBuffer(const BitmapDescriptor* target, int32_t length);
uint32_t RowBufferBytes(const BitmapDescriptor* target, int32_t length);

// Rows first to last of an image (counted in its storage order) to loadRow, one call
// each, numbered from 0: `produce(r)` puts row r into `row` (a row buffer made for rows
// of `length` bytes) and gives RC_SUCCESS to go
// on. `kind` is ROW_ALWAYS, with ROW_NOT_RLE for rows that were not run-length encoded.
// ROW_FIRST marks the image's own row 0, not the first row of a band: a band that starts
// further on has no row with it, and the kernel tells a band from the whole picture so.
// ROW_LAST marks the last row delivered.
//
// The target has room for its own height of rows, and a row numbered past it has no
// place there: the rows that follow are not delivered, so that a header claiming
// millions of rows costs a small target nothing. `passOver(from, to)` still has rows
// from to to produced when something behind them must be read (an icon's mask); the
// last row delivered waits for it, as the last row of the image waits for the mask.
// Results: RC_SUCCESS, RC_NO_MEMORY (no buffer to hold that row in), or the first
// failure of `produce`, `passOver` or loadRow.
template <typename Produce, typename PassOver>
int32_t DeliverRows(LoadRequest* request, uint8_t* row, int32_t length, int32_t first, int32_t last, uint32_t kind,
                    Produce produce, PassOver passOver) {
    // A target without a height of its own takes what comes, as it always has.
    const int32_t room = request->target->height;
    const int32_t end = room > 0 && last - first >= room ? first + room - 1 : last;
    for (int32_t r = first, n = 0; r <= end; ++r, ++n) {
        int32_t rc = produce(r);
        if (rc != RC_SUCCESS) return rc;
        uint32_t flags = kind;
        if (r == 0) flags |= ROW_FIRST;
        uint8_t* delivered = row;
        if (r == end) {
            flags |= ROW_LAST;
            if (end < last) {
                const uint32_t bytes = RowBufferBytes(request->target, length);
                delivered = static_cast<uint8_t*>(BmpAlloc(bytes, 1));
                if (delivered == nullptr) return RC_NO_MEMORY;
                krnMemCopy(delivered, row, bytes);
                rc = passOver(end + 1, last);
                if (rc != RC_SUCCESS) {
                    BmpFree(delivered);
                    return rc;
                }
            }
        }
        rc = request->loadRow(request->info, request->target, delivered, flags, n, 1, request->context);
        if (delivered != row) BmpFree(delivered);
        if (rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

// needConversion asks for 16-bit rows to be converted to 5-5-5, and 32-bit rows to
// blue, green, red and alpha bytes, from the request's masks; alphaMask is the alpha
// field of such 32-bit rows (0: their fourth byte becomes 0).
int32_t DecodeRows(LoadRequest* request, int32_t file, int32_t width, int32_t height, int32_t bits,
                   uint32_t compression, int32_t needConversion, uint32_t alphaMask, bool iconFlag);
int32_t BufferedRead(int32_t file, uint8_t* destination, int32_t count, ReadBufferState& stream);
// One complete row of `length` bytes from a run-length stream; data that runs out reads as zeros.
void DecodeRle8Row(uint8_t* row, int32_t length, int32_t file, ReadBufferState& stream, RleState& rle);
void DecodeRle4Row(uint8_t* row, int32_t length, int32_t file, ReadBufferState& stream, RleState& rle);
void ComputeMaskShifts(const LoadRequest* request, MaskShifts& shifts);
void ConvertRow16(uint8_t* row, int32_t length, const LoadRequest* request, const MaskShifts& shifts);
void ComputeFields32(const LoadRequest* request, uint32_t alphaMask, PixelFields32& fields);
void ConvertRow32(uint8_t* row, int32_t length, const PixelFields32& fields);
int32_t LoadIconMask(int32_t file, BitmapDescriptor* target, ReadBufferState& stream);
int32_t LoadPngEntry(LoadRequest* request, const uint8_t* entry, int32_t file);

// RC_SUCCESS when an image of that width, height and depth has stored rows of at most
// INT32_MAX bytes and at most UINT32_MAX bytes of them in all; RC_FORMAT otherwise (also
// for a width of 0 or less and a height of INT32_MIN).
int32_t CheckImageSize(int32_t width, int32_t height, int32_t bits);
