#pragma once

#include <cstdint>

// Moves every byte of the open file from position `from` to its end so that it
// starts at `to`; the file grows or shrinks by the distance. One 1024-byte buffer.
// Results: RC_SUCCESS, RC_READ (a read or the seek before it failed), RC_WRITE.
int32_t MoveFileTail(int32_t file, uint32_t from, uint32_t to);
