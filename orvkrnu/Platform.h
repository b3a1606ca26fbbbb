#pragma once

// What the stand-in kernel needs of the operating system. The portable part of
// the kernel (buffers, ledgers, faults, bitmaps, callbacks) is built on these;
// each platform has one source that implements them (FilesPosix.cpp, ...).

#include <cstddef>
#include <cstdint>

namespace orvkrnu::platform {

// A file of the operating system: a descriptor on POSIX, a HANDLE on Windows.
using FileHandle = intptr_t;
inline constexpr FileHandle kNoFile = -1;

enum class OpenMode {
    Read,       // an existing file, for reading
    ReadWrite,  // an existing file, for reading and writing
    Create,     // for reading and writing, created, and truncated when it exists
};

// Opens a regular file by its UTF-16 name; kNoFile when it cannot be opened or is
// not a regular file.
FileHandle openFile(const char16_t* name, OpenMode mode);
// Closes a file; false when the system reports an error (on some file systems, a
// write that failed late).
bool closeFile(FileHandle file);

// Transfers up to `size` bytes at `offset`, without moving any file position.
// Returns the bytes transferred (fewer at the end of the file), or -1 on failure.
int64_t readAt(FileHandle file, void* data, size_t size, int64_t offset);
int64_t writeAt(FileHandle file, const void* data, size_t size, int64_t offset);

bool truncateFile(FileHandle file, int64_t length);
int64_t fileSize(FileHandle file);  // -1 when it cannot be learnt

}  // namespace orvkrnu::platform
