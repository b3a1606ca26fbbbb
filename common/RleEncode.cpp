// Run-length encoding of one BMP row, RLE8 or RLE4, written straight to the
// file: every code pair, literal piece and pad byte is its own write, and the
// kernel's file buffer gathers them.

#include <cstring>

#include "common/FileIo.h"
#include "common/Saving.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"

namespace {

// The two encoders differ only in these constants. RLE4 works on whole bytes
// (two pixels each), so its counts are twice the bytes.
struct RleRules {
    int32_t runStart;      // equal bytes that start a run
    int32_t longestRun;    // bytes in one encoded run
    int32_t fewestLiteral; // fewest bytes sent in absolute mode
    int32_t longestLiteral;
    int32_t pixelsPerByte;
};

constexpr RleRules kRle8 = {4, 255, 3, 254, 1};
constexpr RleRules kRle4 = {2, 127, 2, 127, 2};

bool WritePair(int32_t file, uint8_t first, uint8_t second) {
    const uint8_t pair[2] = {first, second};
    return WriteExactly(file, pair, 2);
}

// Position of the first run of rules.runStart equal bytes at or after `from`, or `count` when none.
int32_t FindRun(const uint8_t* row, int32_t from, int32_t count, const RleRules& rules) {
    for (int32_t i = from; i + rules.runStart <= count; ++i) {
        int32_t same = 1;
        while (same < rules.runStart && row[i + same] == row[i]) ++same;
        if (same == rules.runStart) return i;
    }
    return count;
}

// Pixels held by `bytes` bytes ending at `end`; the last byte of an odd-width
// RLE4 row holds one pixel, its low nibble being row padding.
int32_t PixelsIn(int32_t bytes, int32_t end, int32_t count, bool halfLast, const RleRules& rules) {
    return bytes * rules.pixelsPerByte - (halfLast && end == count ? 1 : 0);
}

// Literal bytes: absolute pieces while enough remain, then one encoded run per
// leftover byte. A half-used last byte always goes out as an encoded run: an
// absolute piece of an odd pixel count is read short by some decoders.
bool WriteLiterals(int32_t file, const uint8_t* row, int32_t from, int32_t to, int32_t count, bool halfLast,
                   const RleRules& rules) {
    const int32_t absoluteEnd = halfLast && to == count ? to - 1 : to;
    while (absoluteEnd - from >= rules.fewestLiteral) {
        const int32_t piece = absoluteEnd - from < rules.longestLiteral ? absoluteEnd - from : rules.longestLiteral;
        const int32_t pixels = PixelsIn(piece, from + piece, count, halfLast, rules);
        if (!WritePair(file, 0, static_cast<uint8_t>(pixels))) return false;
        if (!WriteExactly(file, row + from, static_cast<uint32_t>(piece))) return false;
        // An absolute piece ends on a 16-bit boundary.
        if (piece % 2 != 0) {
            const uint8_t pad = 0;
            if (!WriteExactly(file, &pad, 1)) return false;
        }
        from += piece;
    }
    for (; from < to; ++from)
        if (!WritePair(file, static_cast<uint8_t>(PixelsIn(1, from + 1, count, halfLast, rules)), row[from])) return false;
    return true;
}

// Results: RC_SUCCESS, RC_WRITE.
int32_t EncodeRow(int32_t file, const uint8_t* row, int32_t count, bool halfLast, const RleRules& rules) {
    int32_t position = 0;
    while (position < count) {
        const int32_t run = FindRun(row, position, count, rules);
        if (!WriteLiterals(file, row, position, run, count, halfLast, rules)) return RC_WRITE;
        if (run == count) break;
        // The run goes on while the bytes equal its first one, compared four at a time first.
        int32_t end = run + rules.runStart;
        const uint32_t pattern = row[run] * 0x01010101u;
        for (uint32_t word; end + 4 <= count; end += 4) {
            std::memcpy(&word, row + end, 4);
            if (word != pattern) break;
        }
        while (end < count && row[end] == row[run]) ++end;
        for (int32_t at = run; at < end;) {
            const int32_t piece = end - at < rules.longestRun ? end - at : rules.longestRun;
            at += piece;
            if (!WritePair(file, static_cast<uint8_t>(PixelsIn(piece, at, count, halfLast, rules)), row[run]))
                return RC_WRITE;
        }
        position = end;
    }
    if (!WritePair(file, 0, RLE_END_OF_LINE)) return RC_WRITE;
    return RC_SUCCESS;
}

}  // namespace

// One row of 8-bit pixels, count bytes, followed by the end-of-line code.
// Results: RC_SUCCESS, RC_WRITE.
int32_t EncodeRle8Row(int32_t file, const uint8_t* row, int32_t count) {
    return EncodeRow(file, row, count, false, kRle8);
}

// One row of `width` packed 4-bit pixels, (width + 1) / 2 bytes compared and
// copied whole, followed by the end-of-line code. The codes count `width`
// pixels: the padding nibble of an odd width is not encoded as a pixel, so no
// code reaches past the end of the row. Results: RC_SUCCESS, RC_WRITE.
int32_t EncodeRle4Row(int32_t file, const uint8_t* row, int32_t width) {
    return EncodeRow(file, row, (width + 1) / 2, width % 2 != 0, kRle4);
}
