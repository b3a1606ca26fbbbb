#pragma once

#include <cstdint>

// How far a copy within a file got, so that it can be undone: the bytes already in
// their new place, and the piece whose write failed (its bytes as read, and where
// they came from), since a short write may have overwritten some of its source.
struct CopyProgress {
    uint32_t length;         // of the range being copied
    uint32_t copied;         // the first bytes (towards the start) or the last ones (towards the end)
    uint32_t pendingFrom;    // source position of the piece whose write failed
    uint32_t pendingLength;  // 0 when no write failed
    uint8_t pending[1024];
};

// Copies `length` bytes at `from` to `to` within the open file through one 1024-byte
// buffer, front to back when moving towards the start and back to front when moving
// towards the end, so an overlapping source stays intact until it is read.
// Results: RC_SUCCESS, RC_READ (a read or the seek before it failed), RC_WRITE.
int32_t CopyFileRange(int32_t file, uint32_t from, uint32_t to, uint32_t length, CopyProgress& progress);

// Moves every byte of the open file from position `from` to its end so that it
// starts at `to`; the file grows or shrinks by the distance.
// Results: RC_SUCCESS, RC_READ, RC_WRITE.
int32_t MoveFileTail(int32_t file, uint32_t from, uint32_t to, CopyProgress& progress);

// Ends the file at `length` (a write of zero bytes there). Results: RC_SUCCESS, RC_WRITE.
int32_t EndFileAt(int32_t file, uint32_t length);
