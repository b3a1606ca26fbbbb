#pragma once

// The file transfers of the filter, each named after the check it makes. A
// checked seek reports whether the file now stands where it was asked to; a
// read or a write reports whether every byte was moved. The seeks whose result
// is deliberately not looked at have a name of their own, so that a reader can
// tell such a leniency from an oversight.

#include <cstdint>

#include "kernel/Codes.h"
#include "kernel/Services.h"

// Reads exactly `count` bytes at the current position.
inline bool ReadExact(int32_t file, void* buffer, uint32_t count) {
    const int32_t got = krnFileRead(file, buffer, static_cast<int32_t>(count));
    return got >= 0 && static_cast<uint32_t>(got) == count;
}

// Writes exactly `count` bytes at the current position.
inline bool WriteExactly(int32_t file, const void* data, uint32_t count) {
    const int32_t put = krnFileWrite(file, data, static_cast<int32_t>(count));
    return put >= 0 && static_cast<uint32_t>(put) == count;
}

// Seeks from the start; true when the file now stands at `offset`.
inline bool SeekTo(int32_t file, uint32_t offset) {
    const int32_t at = krnFileSeek(file, static_cast<int32_t>(offset), SEEK_FROM_START);
    return at != -1 && static_cast<uint32_t>(at) == offset;
}

// A seek from the start whose result is not examined, as the format's readers have
// always done it: a seek that fails leaves the file where it stands, and the next
// read, from there, decides what follows.
inline void SeekUnexamined(int32_t file, uint32_t offset) {
    krnFileSeek(file, static_cast<int32_t>(offset), SEEK_FROM_START);
}

// Moves `count` bytes on from the current position, result not examined (as SeekUnexamined).
inline void SkipUnexamined(int32_t file, int32_t count) { krnFileSeek(file, count, SEEK_FROM_CURRENT); }

// The current position; -1 when the kernel cannot tell.
inline int32_t Position(int32_t file) { return krnFileSeek(file, 0, SEEK_FROM_CURRENT); }

// Moves to the end of the file and returns that position, the file's length; -1 when unknown.
inline int32_t SeekToEnd(int32_t file) { return krnFileSeek(file, 0, SEEK_FROM_END); }

// True when the kernel has every byte written to the file so far: it buffers writes and
// reports one that reached no disk at the next call on the handle, which a seek that
// stays where it is makes.
inline bool WritesReached(int32_t file) { return Position(file) != -1; }

// Closes a file the filter has written; a success becomes RC_WRITE when the writes did
// not all reach the file. Asked before the close, since the close reports nothing.
inline int32_t CloseWrittenFile(int32_t file, int32_t rc) {
    if (rc == RC_SUCCESS && !WritesReached(file)) rc = RC_WRITE;
    krnFileClose(file);
    return rc;
}

// The file's length, with the position left where it was; -1 when a seek fails.
inline int32_t FileLength(int32_t file) {
    const int32_t here = Position(file);
    if (here == -1) return -1;
    const int32_t end = SeekToEnd(file);
    if (end == -1 || !SeekTo(file, static_cast<uint32_t>(here))) return -1;
    return end;
}

// A checked seek, then exactly `count` bytes read or written there.
inline bool ReadAt(int32_t file, uint32_t position, void* buffer, uint32_t count) {
    return SeekTo(file, position) && ReadExact(file, buffer, count);
}
inline bool WriteAt(int32_t file, uint32_t position, const void* data, uint32_t count) {
    return SeekTo(file, position) && WriteExactly(file, data, count);
}

// The probe of fltInfo: an unexamined seek to `offset`, the buffer cleared, then a
// read of up to `count` bytes, so that bytes past the end of a short file read as
// zeros. Returns what the read returned.
inline int32_t ProbeAt(int32_t file, uint32_t offset, uint8_t* buffer, int32_t count) {
    SeekUnexamined(file, offset);
    krnMemSet(buffer, 0, static_cast<uint32_t>(count));
    return krnFileRead(file, buffer, count);
}
