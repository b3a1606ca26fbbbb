// Run-length encoding of one BMP row, RLE8 or RLE4, written straight to the
// file: every code pair, literal piece and pad byte is its own write, and the
// kernel's file buffer gathers them.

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

bool WriteExactly(int32_t file, const void* data, int32_t count) { return krnFileWrite(file, data, count) == count; }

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

// Literal bytes: absolute pieces while enough remain, then one encoded run per leftover byte.
bool WriteLiterals(int32_t file, const uint8_t* bytes, int32_t length, const RleRules& rules) {
    while (length >= rules.fewestLiteral) {
        const int32_t piece = length < rules.longestLiteral ? length : rules.longestLiteral;
        if (!WritePair(file, 0, static_cast<uint8_t>(piece * rules.pixelsPerByte))) return false;
        if (!WriteExactly(file, bytes, piece)) return false;
        // An absolute piece ends on a 16-bit boundary.
        if (piece % 2 != 0) {
            const uint8_t pad = 0;
            if (!WriteExactly(file, &pad, 1)) return false;
        }
        bytes += piece;
        length -= piece;
    }
    for (int32_t i = 0; i < length; ++i)
        if (!WritePair(file, static_cast<uint8_t>(rules.pixelsPerByte), bytes[i])) return false;
    return true;
}

// Results: RC_SUCCESS, RC_WRITE.
int32_t EncodeRow(int32_t file, const uint8_t* row, int32_t count, const RleRules& rules) {
    int32_t position = 0;
    while (position < count) {
        const int32_t run = FindRun(row, position, count, rules);
        if (!WriteLiterals(file, row + position, run - position, rules)) return RC_WRITE;
        if (run == count) break;
        int32_t end = run + rules.runStart;
        while (end < count && row[end] == row[run]) ++end;
        for (int32_t left = end - run; left > 0;) {
            const int32_t piece = left < rules.longestRun ? left : rules.longestRun;
            if (!WritePair(file, static_cast<uint8_t>(piece * rules.pixelsPerByte), row[run])) return RC_WRITE;
            left -= piece;
        }
        position = end;
    }
    if (!WritePair(file, 0, RLE_END_OF_LINE)) return RC_WRITE;
    return RC_SUCCESS;
}

}  // namespace

// One row of 8-bit pixels, count bytes, followed by the end-of-line code.
// Results: RC_SUCCESS, RC_WRITE.
int32_t EncodeRle8Row(int32_t file, const uint8_t* row, int32_t count) { return EncodeRow(file, row, count, kRle8); }

// One row of packed 4-bit pixels, count bytes (two pixels each, never split),
// followed by the end-of-line code. Results: RC_SUCCESS, RC_WRITE.
int32_t EncodeRle4Row(int32_t file, const uint8_t* row, int32_t count) { return EncodeRow(file, row, count, kRle4); }
