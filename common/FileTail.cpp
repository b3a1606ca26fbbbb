#include "common/FileTail.h"

#include "kernel/Codes.h"
#include "kernel/Services.h"

namespace {

constexpr int32_t kPiece = 1024;

bool SeekTo(int32_t file, uint32_t position) {
    const int32_t at = krnFileSeek(file, static_cast<int32_t>(position), SEEK_FROM_START);
    return at != -1 && static_cast<uint32_t>(at) == position;
}

}  // namespace

int32_t MoveFileTail(int32_t file, uint32_t from, uint32_t to) {
    uint8_t buffer[kPiece];
    if (from == to) return RC_SUCCESS;
    if (from < to) {
        // Grow the file by the distance, then copy the old tail back to front so the
        // overlapping source stays intact.
        const uint32_t distance = to - from;
        const int32_t end = krnFileSeek(file, 0, SEEK_FROM_END);
        if (end == -1) return RC_WRITE;
        const uint32_t oldEnd = static_cast<uint32_t>(end);
        for (int32_t i = 0; i < kPiece; ++i) buffer[i] = 0;
        for (uint32_t left = distance; left > 0;) {
            const int32_t n = left < static_cast<uint32_t>(kPiece) ? static_cast<int32_t>(left) : kPiece;
            if (krnFileWrite(file, buffer, n) != n) return RC_WRITE;
            left -= static_cast<uint32_t>(n);
        }
        const int32_t newEnd = krnFileSeek(file, 0, SEEK_FROM_END);
        if (newEnd == -1 || static_cast<uint32_t>(newEnd) != oldEnd + distance) return RC_WRITE;
        for (uint32_t position = oldEnd; position > from;) {
            const int32_t n = position - from < static_cast<uint32_t>(kPiece) ? static_cast<int32_t>(position - from) : kPiece;
            position -= static_cast<uint32_t>(n);
            if (!SeekTo(file, position) || krnFileRead(file, buffer, n) != n) return RC_READ;
            if (!SeekTo(file, position + distance) || krnFileWrite(file, buffer, n) != n) return RC_WRITE;
        }
        return RC_SUCCESS;
    }
    // Towards the start: copy front to back, then end the file behind the moved tail.
    for (;;) {
        if (!SeekTo(file, from)) return RC_READ;
        const int32_t got = krnFileRead(file, buffer, kPiece);
        if (got < 0) return RC_READ;
        if (!SeekTo(file, to)) return RC_WRITE;
        if (got > 0 && krnFileWrite(file, buffer, got) != got) return RC_WRITE;
        from += static_cast<uint32_t>(got);
        to += static_cast<uint32_t>(got);
        if (got < kPiece) break;
    }
    // A write of zero bytes ends the file at the current position.
    if (krnFileWrite(file, buffer, 0) != 0) return RC_WRITE;
    return RC_SUCCESS;
}
