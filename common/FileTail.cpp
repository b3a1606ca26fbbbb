#include "common/FileTail.h"

#include "common/FileIo.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"

namespace {

constexpr uint32_t kPiece = 1024;

// Writes the piece read from `from` at `to`; on failure keeps it as the pending piece.
bool WritePiece(int32_t file, CopyProgress& progress, uint32_t from, uint32_t to, uint32_t length) {
    if (WriteAt(file, to, progress.pending, length)) return true;
    progress.pendingFrom = from;
    progress.pendingLength = length;
    return false;
}

void Clear(CopyProgress& progress) {
    progress.length = 0;
    progress.copied = 0;
    progress.pendingFrom = 0;
    progress.pendingLength = 0;
}

}  // namespace

int32_t CopyFileRange(int32_t file, uint32_t from, uint32_t to, uint32_t length, CopyProgress& progress) {
    Clear(progress);
    progress.length = length;
    if (from == to) {
        progress.copied = length;
        return RC_SUCCESS;
    }
    const bool backwards = to > from;
    while (progress.copied < length) {
        const uint32_t n = length - progress.copied < kPiece ? length - progress.copied : kPiece;
        const uint32_t offset = backwards ? length - progress.copied - n : progress.copied;
        if (!ReadAt(file, from + offset, progress.pending, n)) return RC_READ;
        if (!WritePiece(file, progress, from + offset, to + offset, n)) return RC_WRITE;
        progress.copied += n;
    }
    return RC_SUCCESS;
}

int32_t EndFileAt(int32_t file, uint32_t length) {
    // A write of no bytes ends the file where it stands.
    const uint8_t none = 0;
    return WriteAt(file, length, &none, 0) ? RC_SUCCESS : RC_WRITE;
}

int32_t MoveFileTail(int32_t file, uint32_t from, uint32_t to, CopyProgress& progress) {
    Clear(progress);
    if (from == to) return RC_SUCCESS;
    const int32_t end = SeekToEnd(file);
    if (end == -1) return RC_READ;
    const uint32_t length = static_cast<uint32_t>(end);
    if (from > length) return RC_READ;
    if (from < to) {
        // Grow the file by the distance first, right where the end was answered to be; the
        // placeholder bytes are all overwritten.
        if (!SeekTo(file, length)) return RC_WRITE;
        krnMemSet(progress.pending, 0, kPiece);
        for (uint32_t left = to - from; left > 0;) {
            const uint32_t n = left < kPiece ? left : kPiece;
            if (!WriteExactly(file, progress.pending, n)) return RC_WRITE;
            left -= n;
        }
        const int32_t grown = SeekToEnd(file);
        if (grown == -1 || static_cast<uint32_t>(grown) != length + (to - from)) return RC_WRITE;
        return CopyFileRange(file, from, to, length - from, progress);
    }
    // Towards the start, then end the file behind the moved tail. The tail's length is
    // known from the start, so a read that comes up short early is a failure, not its end.
    const int32_t rc = CopyFileRange(file, from, to, length - from, progress);
    if (rc != RC_SUCCESS) return rc;
    return EndFileAt(file, to + progress.copied);
}
