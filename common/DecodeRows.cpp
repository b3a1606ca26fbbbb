// Pixel rows from the file to the kernel's loadRow, in stored order: stored rows,
// RLE8 and RLE4 streams, 16-bit rows with any masks converted to 5-5-5, and 32-bit
// rows with any masks converted to blue, green, red and alpha bytes.

#include <bit>
#include <cstring>

#include "common/Decode.h"
#include "common/FileIo.h"
#include "common/Memory.h"
#include "kernel/Codes.h"
#include "kernel/RowCopy.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"

namespace {

// Refills the empty buffer; false once the data has ended.
inline bool Refill(int32_t file, ReadBufferState& s) {
    s.position = 0;
    if (s.ended) return false;
    s.fill = krnFileRead(file, s.buffer, s.capacity);
    if (s.fill > 0) return true;
    s.ended = true;
    return false;
}

// Next byte of the stream; past the end of the data every byte reads as 0.
inline uint8_t NextByte(int32_t file, ReadBufferState& s) {
    if (s.position < s.fill) return s.buffer[s.position++];
    if (!Refill(file, s)) return 0;
    s.position = 1;
    return s.buffer[0];
}

inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }

// A column at or past the row's end writes nothing, so columns are kept at most at `limit`.
inline int32_t Advance(int32_t x, int32_t by, int32_t limit) { return x + by > limit ? limit : x + by; }

inline uint8_t TopFiveBits(uint32_t value, int32_t width) {
    return static_cast<uint8_t>(width >= 5 ? value >> (width - 5) : value << (5 - width));
}

void MaskShift(uint32_t mask, int32_t& shift, int32_t& width) {
    if (mask == 0) {
        shift = width = 0;
        return;
    }
    shift = std::countr_zero(mask);
    width = std::countr_one(mask >> shift);
}

}  // namespace

int32_t RowStride(int32_t width, int32_t bits) {
    const uint32_t w = static_cast<uint32_t>(width);
    switch (bits) {
        case 1: return static_cast<int32_t>(((w + 7) / 8 + 3) & ~3u);
        case 2: return static_cast<int32_t>(((w + 3) / 4 + 3) & ~3u);
        case 4: return static_cast<int32_t>(((w + 1) / 2 + 3) & ~3u);
        case 8: return static_cast<int32_t>((w + 3) & ~3u);
        case 16: return static_cast<int32_t>((2 * w + 3) & ~3u);
        case 24: return static_cast<int32_t>((3 * w + 3) & ~3u);
        case 32: return static_cast<int32_t>((4 * w + 3) & ~3u);
        default: return 0;
    }
}

uint32_t RowBufferBytes(const BitmapDescriptor* target, int32_t length) {
    // The larger of the two, whatever the depth.
    uint32_t bytes = static_cast<uint32_t>(length);
    if (target->bytesPerRow > 0 && static_cast<uint32_t>(target->bytesPerRow) > bytes)
        bytes = static_cast<uint32_t>(target->bytesPerRow);
    return bytes;
}

uint8_t* NewRowBuffer(const BitmapDescriptor* target, int32_t length) {
    const uint32_t bytes = RowBufferBytes(target, length);
    auto* row = static_cast<uint8_t*>(BmpAlloc(bytes, 1));
    if (row != nullptr) krnMemSet(row, 0, bytes);
    return row;
}

int32_t BufferedRead(int32_t file, uint8_t* destination, int32_t count, ReadBufferState& s) {
    int32_t remaining = count;
    while (remaining > 0) {
        if (s.position >= s.fill && !Refill(file, s)) break;
        const int32_t n = Min(s.fill - s.position, remaining);
        // A plain copy, not krnMemCopy: a read of one short row each is the whole cost of a
        // tall picture, and a kernel service counts every call.
        CopyRowBytes(destination, s.buffer + s.position, static_cast<size_t>(n));
        destination += n;
        s.position += n;
        remaining -= n;
    }
    return count - remaining;
}

namespace {

// Clears a row of a run-length stream: not with krnMemSet (see BufferedRead).
inline void ClearRow(uint8_t* row, int32_t length) { ClearRowBytes(row, static_cast<size_t>(length)); }

// A row of a run-length stream that holds no codes: one behind the end of the bitmap, or
// one of the rows a delta passes over. It is cleared, and true is returned; the rows
// behind the end of a tall picture take this path alone, without a decoder's call.
inline bool TakeBlankRow(uint8_t* row, int32_t length, RleState& rle) {
    if (!rle.endOfBitmap && rle.pendingBlankRows <= 0) return false;
    ClearRow(row, length);
    if (!rle.endOfBitmap) --rle.pendingBlankRows;
    return true;
}

// The run-length machine both depths share: blank rows, the carried column and the
// escapes. x counts the depth's own units (bytes, or 4-bit pixels), `columns` of them
// in a row; `encoded` and `absolute` write the two kinds of run and return the new x.
template <typename Encoded, typename Absolute>
void DecodeRleRow(uint8_t* row, int32_t length, int32_t columns, int32_t file, ReadBufferState& s, RleState& rle,
                     Encoded encoded, Absolute absolute) {
    if (TakeBlankRow(row, length, rle)) return;
    ClearRow(row, length);
    int32_t x = rle.carriedColumn;
    rle.carriedColumn = 0;
    for (;;) {
        // Past the end every code reads as zeros, an end of line in every row: the row in
        // progress keeps what it has (the zeros it took in wrote nothing over a blank row),
        // and the rows after it are blank, as behind an end-of-bitmap code.
        if (s.ended) {
            rle.endOfBitmap = true;
            return;
        }
        const uint8_t c = NextByte(file, s);
        if (c > 0) {
            const uint8_t v = NextByte(file, s);
            x = encoded(x, c, v);
            continue;
        }
        const uint8_t d = NextByte(file, s);
        if (d == RLE_END_OF_LINE) return;
        if (d == RLE_END_OF_BITMAP) {
            rle.endOfBitmap = true;
            return;
        }
        if (d == RLE_DELTA) {
            const uint8_t dx = NextByte(file, s);
            const uint8_t dy = NextByte(file, s);
            if (dy == 0) {
                x = Advance(x, dx, columns);
                continue;
            }
            rle.carriedColumn = Advance(x, dx, columns);
            rle.pendingBlankRows = dy - 1;
            return;
        }
        x = absolute(x, d);
    }
}

}  // namespace

void DecodeRle8Row(uint8_t* row, int32_t length, int32_t file, ReadBufferState& s, RleState& rle) {
    auto encoded = [&](int32_t x, uint8_t c, uint8_t v) {
        const int32_t end = Advance(x, c, length);
        // Four bytes a store: most runs are short, a memset call costs more than the run.
        const uint32_t pattern = v * 0x01010101u;
        for (; x + 4 <= end; x += 4) std::memcpy(row + x, &pattern, 4);
        for (; x < end; ++x) row[x] = v;
        return x;
    };
    auto absolute = [&](int32_t x, uint8_t d) {
        for (int32_t i = 0; i < d; ++i) {
            const uint8_t v = NextByte(file, s);
            if (x < length) row[x++] = v;
        }
        if (d & 1) NextByte(file, s);  // the run ends on an even byte count
        return x;
    };
    DecodeRleRow(row, length, length, file, s, rle, encoded, absolute);
}

void DecodeRle4Row(uint8_t* row, int32_t length, int32_t file, ReadBufferState& s, RleState& rle) {
    const int32_t pixels = 2 * length;  // pixel x lives in byte x / 2, high half first
    auto put = [&](int32_t x, uint8_t pixel) {
        if (x & 1) {
            row[x / 2] = static_cast<uint8_t>(row[x / 2] | pixel);
        } else {
            row[x / 2] = static_cast<uint8_t>(pixel << 4);
        }
    };
    auto encoded = [&](int32_t x, uint8_t c, uint8_t v) {
        for (int32_t i = 0; i < c && x < pixels; ++i, ++x) put(x, (i & 1) ? (v & 0xF) : (v >> 4));
        return x;
    };
    auto absolute = [&](int32_t x, uint8_t d) {
        const int32_t bytes = (d + 1) / 2;
        for (int32_t i = 0; i < bytes; ++i) {
            const uint8_t v = NextByte(file, s);
            for (int32_t half = 0; half < 2 && 2 * i + half < d; ++half) {
                if (x < pixels) put(x++, half ? (v & 0xF) : (v >> 4));
            }
        }
        if (bytes & 1) NextByte(file, s);  // the run ends on an even byte count
        return x;
    };
    DecodeRleRow(row, length, pixels, file, s, rle, encoded, absolute);
}

void ComputeMaskShifts(const LoadRequest* request, MaskShifts& m) {
    MaskShift(request->redMask, m.redShift, m.redWidth);
    MaskShift(request->greenMask, m.greenShift, m.greenWidth);
    MaskShift(request->blueMask, m.blueShift, m.blueWidth);
}

namespace {

PixelField FieldOf(uint32_t mask) {
    PixelField f = {mask, 0, 0};
    MaskShift(mask, f.shift, f.width);
    return f;
}

// A field as 8 bits: a wider one keeps its top 8 bits; a narrower one is widened by
// repeating its bits, so that a full field gives 255 and an empty one 0.
inline uint32_t FieldTo8(uint32_t pixel, const PixelField& f) {
    if (f.width == 0) return 0;
    const uint32_t v = (pixel & f.mask) >> f.shift;
    if (f.width >= 8) return (v >> (f.width - 8)) & 0xFF;
    uint32_t out = v << (8 - f.width);
    for (int32_t filled = f.width; filled < 8; filled *= 2) out |= out >> filled;
    return out & 0xFF;
}

}  // namespace

void ComputeFields32(const LoadRequest* request, uint32_t alphaMask, PixelFields32& fields) {
    fields.red = FieldOf(request->redMask);
    fields.green = FieldOf(request->greenMask);
    fields.blue = FieldOf(request->blueMask);
    fields.alpha = FieldOf(alphaMask);
}

// In place, to the kernel's blue, green, red and fourth byte.
void ConvertRow32(uint8_t* row, int32_t length, const PixelFields32& f) {
    for (int32_t i = 0; i + 3 < length; i += 4) {
        const uint32_t p = static_cast<uint32_t>(row[i]) | (static_cast<uint32_t>(row[i + 1]) << 8) |
                           (static_cast<uint32_t>(row[i + 2]) << 16) | (static_cast<uint32_t>(row[i + 3]) << 24);
        row[i] = static_cast<uint8_t>(FieldTo8(p, f.blue));
        row[i + 1] = static_cast<uint8_t>(FieldTo8(p, f.green));
        row[i + 2] = static_cast<uint8_t>(FieldTo8(p, f.red));
        row[i + 3] = static_cast<uint8_t>(FieldTo8(p, f.alpha));
    }
}

// Each field keeps its top five bits (a narrower one lands at the top of its slot).
void ConvertRow16(uint8_t* row, int32_t length, const LoadRequest* request, const MaskShifts& m) {
    for (int32_t i = 0; i + 1 < length; i += 2) {
        const uint32_t p = static_cast<uint32_t>(row[i] | (row[i + 1] << 8));
        const uint32_t red = TopFiveBits((p & request->redMask) >> m.redShift, m.redWidth) & 0x1F;
        const uint32_t green = TopFiveBits((p & request->greenMask) >> m.greenShift, m.greenWidth) & 0x1F;
        const uint32_t blue = TopFiveBits((p & request->blueMask) >> m.blueShift, m.blueWidth) & 0x1F;
        const uint32_t q = (red << 10) | (green << 5) | blue;
        row[i] = static_cast<uint8_t>(q);
        row[i + 1] = static_cast<uint8_t>(q >> 8);
    }
}

namespace {

// What DecodeRows settles before the first row.
struct RowPlan {
    int32_t length;       // bytes of a stored row
    int32_t height;       // stored rows
    uint32_t compression;
    bool runLength;
    int32_t first;        // the rows delivered: first to last, counted in storage order
    int32_t last;
    int32_t bits;
    int32_t needConversion;
    uint32_t alphaMask;
    bool iconFlag;
};

// Decodes and delivers the planned rows through the row buffer and the stream.
// Results: RC_SUCCESS, RC_READ (a short stored row), or the value of loadRow or of the icon mask step.
int32_t DecodePlannedRows(LoadRequest* request, int32_t file, const RowPlan& plan, uint8_t* row,
                          ReadBufferState& stream) {
    RleState rle = {false, 0, 0};
    MaskShifts shifts = {};
    PixelFields32 fields = {};
    if (plan.needConversion) {
        if (plan.bits == 32) {
            ComputeFields32(request, plan.alphaMask, fields);
        } else {
            ComputeMaskShifts(request, shifts);
        }
    }
    // The rows in front of the band are skipped, not read; a skip that fails leaves the band
    // to be read from where the file stands.
    if (plan.first != 0) SkipUnexamined(file, static_cast<int32_t>(static_cast<int64_t>(plan.length) * plan.first));
    const bool acceptShort = request->options != nullptr && (request->options->flags & OPT_ACCEPT_SHORT_ROWS) != 0;

    // Inline in both loops below: it runs once a row.
    auto produce = [&](int32_t r) __attribute__((always_inline)) -> int32_t {
        if (plan.runLength) {
            // A blank row is made here, as the decoders would make it, without their call.
            if (!TakeBlankRow(row, plan.length, rle)) {
                if (plan.compression == COMPRESSION_RLE8) {
                    DecodeRle8Row(row, plan.length, file, stream, rle);
                } else {
                    DecodeRle4Row(row, plan.length, file, stream, rle);
                }
            }
        } else {
            // Bytes that do not arrive keep what the buffer held before: the previous row's,
            // already converted. Only the pixels that came from the file are converted (a
            // pixel cut short with them), so the previous row's are not converted twice, and
            // the rows behind the end of the data cost nothing to convert.
            const int32_t got = BufferedRead(file, row, plan.length, stream);
            if (got < plan.length && r != plan.last && !acceptShort) return RC_READ;
            const int32_t pixelBytes = plan.bits == 32 ? 4 : 2;  // what the conversions take
            const int32_t converted = got <= 0 ? 0 : Min(plan.length, (got + pixelBytes - 1) / pixelBytes * pixelBytes);
            if (plan.needConversion && plan.bits == 32) {
                ConvertRow32(row, converted, fields);
            } else if (plan.needConversion) {
                ConvertRow16(row, converted, request, shifts);
            }
        }
        if (plan.iconFlag && r == plan.height - 1) return LoadIconMask(file, request->target, stream);
        return RC_SUCCESS;
    };
    // Rows that read nothing change nothing: past the end of the bitmap, or of the data
    // when short rows are accepted. Only an icon's mask lies behind the rows.
    auto passOver = [&](int32_t from, int32_t to) -> int32_t {
        if (!plan.iconFlag) return RC_SUCCESS;
        for (int32_t r = from; r <= to; ++r) {
            const bool readsNothing = plan.runLength ? rle.endOfBitmap : stream.ended && acceptShort;
            if (readsNothing) r = to;
            const int32_t rc = produce(r);
            if (rc != RC_SUCCESS) return rc;
        }
        return RC_SUCCESS;
    };
    const uint32_t kind = plan.runLength ? ROW_ALWAYS : ROW_ALWAYS | ROW_NOT_RLE;
    return DeliverRows(request, row, plan.length, plan.first, plan.last, kind, produce, passOver);
}

}  // namespace

// Results: RC_SUCCESS, RC_NO_MEMORY, RC_READ (a short stored row), RC_FORMAT (unknown
// compression), RC_PARAMETER (a band outside the stored rows), or the value of loadRow
// or of the icon mask step.
int32_t DecodeRows(LoadRequest* request, int32_t file, int32_t width, int32_t height, int32_t bits,
                   uint32_t compression, int32_t needConversion, uint32_t alphaMask, bool iconFlag) {
    const int32_t length = RowStride(width, bits);
    if (compression != COMPRESSION_NONE) {
        if (bits == 8) compression = COMPRESSION_RLE8;
        if (bits == 4) compression = COMPRESSION_RLE4;
    }
    // Any other value would hand the caller rows that hold no pixel data.
    if (compression > COMPRESSION_BITFIELDS) return RC_FORMAT;
    const bool runLength = compression == COMPRESSION_RLE8 || compression == COMPRESSION_RLE4;

    // Rows to decode: all of them, or the band the request asks for (stored rows only).
    int64_t first = 0;
    int64_t count = height;
    if (request->bandSwitch != 0 && !runLength) {
        count = request->bandCount;
        first = request->target->viewPerspective == VIEW_BOTTOM_UP
                    ? static_cast<int64_t>(height) - count - request->bandOffset
                    : request->bandFirst;
        if (count > 0 && (first < 0 || first + count > height)) return RC_PARAMETER;
    }
    if (height <= 0 || count <= 0) return RC_SUCCESS;
    const RowPlan plan = {length, height, compression, runLength, static_cast<int32_t>(first),
                          static_cast<int32_t>(first + count - 1), bits, needConversion, alphaMask, iconFlag};

    uint8_t* row = NewRowBuffer(request->target, length);
    if (row == nullptr) return RC_NO_MEMORY;
    ReadBufferState stream = {static_cast<uint8_t*>(BmpAlloc(static_cast<uint32_t>(request->readBufferSize), 1)),
                              request->readBufferSize, 0, 0, false};
    int32_t rc = RC_NO_MEMORY;
    if (stream.buffer != nullptr) {
        rc = DecodePlannedRows(request, file, plan, row, stream);
        BmpFree(stream.buffer);
    }
    BmpFree(row);
    return rc;
}
