#pragma once

// What the stand-in kernel needs of the operating system. The portable part of
// the kernel (buffers, ledgers, faults, locks by open mode, bitmaps, callbacks) is
// built on these; each platform has one source that implements them
// (FilesPosix.cpp, ...).

#include <compare>
#include <cstddef>
#include <cstdint>

#include "kernel/Records.h"

namespace orvkrnu::platform {

// A file of the operating system: a descriptor on POSIX, a HANDLE on Windows.
using FileHandle = intptr_t;
inline constexpr FileHandle kNoFile = -1;

enum class OpenMode {
    Read,       // an existing file, for reading
    ReadWrite,  // an existing file, for reading and writing
    Create,     // for reading and writing; created when no file has the name
};

// Opens a regular file by its UTF-16 name; kNoFile when it cannot be opened or is
// not a regular file. The open never waits: not for a lock (locks are taken apart,
// with openLock and setLock), nor for a device or a FIFO that has the name.
// - A handle restricts no other handle, of this process or another: the kernel's
//   locks are all there is (Windows: FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE).
// - Create does not truncate an existing file: the kernel truncates it once it holds
//   the file's exclusive lock, so that a reader in another process never sees it cut.
// - Create makes a new file only where the name leads to nothing at all: a symbolic
//   link whose target does not exist fails (kNoFile) and its target is not created.
//   A link to an existing file opens that file.
FileHandle openFile(const char16_t* name, OpenMode mode);
// Closes a file or lock handle; false when the system reports an error (on some file
// systems, a write that failed late).
bool closeFile(FileHandle file);

// Transfers up to `size` bytes at `offset`, without moving any file position.
// Returns the bytes transferred (0 at or past the end of the file for a read), or
// -1 on failure.
int64_t readAt(FileHandle file, void* data, size_t size, int64_t offset);
int64_t writeAt(FileHandle file, const void* data, size_t size, int64_t offset);

bool truncateFile(FileHandle file, int64_t length);
int64_t fileSize(FileHandle file);  // -1 when it cannot be learnt

// The identity of a file: equal for every name and every handle of the same file
// while it exists (POSIX: st_dev and st_ino; Windows: the volume serial number and
// the file index of GetFileInformationByHandle).
struct FileId {
    uint64_t volume = 0;
    uint64_t index = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
    friend auto operator<=>(const FileId&, const FileId&) = default;
};
bool fileId(FileHandle file, FileId& id);  // false when it cannot be learnt
// The identity of the file the name leads to now, following symbolic links, without
// opening it for reading or writing (Windows: a handle with no access rights and every
// share mode, closed at once); false when the name leads to no file.
bool nameId(const char16_t* name, FileId& id);

// Locks between processes. A lock handle belongs to one file and holds at most one
// lock on it: Shared locks of several processes coexist; an Exclusive lock excludes
// every lock of every other process. Locks never conflict with other handles of this
// process (the kernel keeps one lock handle per file and process), and they never
// restrict reads or writes through any handle: they are advisory, and the kernel's
// own opens are what honour them.
enum class LockKind { None, Shared, Exclusive };

// A new lock handle for the file that `file` is open on, holding no lock yet; kNoFile
// on failure. It stays valid when `file` is closed (POSIX: dup; Windows: DuplicateHandle,
// or a handle of its own on the file). `id` is the file's identity, and `writable`
// whether `file` is open for reading and writing.
FileHandle openLock(FileHandle file, const FileId& id, bool writable);
// Makes `lock` hold the lock `want` (Shared or Exclusive) in place of `held`, the one
// it holds now. Waits while another process holds a conflicting lock, trying again,
// for at most `waitMs` milliseconds; a change from Exclusive to Shared never waits.
// Returns the lock held afterwards: `want` on success, `held` on failure. A change
// keeps `held` while it waits, so that no other process's writer gets in between.
// Where the file system keeps no locks at all, returns `want`: there is nothing to
// wait for. Share modes alone cannot give this: they set handles against each other,
// not processes, so a writer's share mode would shut out this process's second handle.
// POSIX: open-file-description locks on the whole file, which change type in one step.
// Windows: LockFileEx on bytes far past any data (near the top of the 64-bit offset
// range, so that the locks block no read or write), LOCKFILE_FAIL_IMMEDIATELY retried
// until the time is up. A handle cannot hold one byte both shared and exclusive, so
// an exclusive lock is two: a gate byte, taken first and held while the exclusive lock
// lasts, and the byte readers share, given up and taken again exclusively. A writer
// of another process waits at the gate and so never finds the shared byte free.
LockKind setLock(FileHandle lock, LockKind held, LockKind want, uint32_t waitMs);

// Global memory: the blocks saveToMemory hands the filter, which locks them with
// GlobalLock. On Windows they are real HGLOBALs, locked by the system's own
// GlobalLock; elsewhere the kernel's stand-ins of the two functions.
GlobalHandle newGlobalBlock(const uint8_t* data, uint32_t size);  // null when there is no memory
bool isGlobalBlock(GlobalHandle handle);                          // made here and not yet released
// Releases a block; a block still locked stays counted (and locked) until its last
// unlock, so a test sees the missing GlobalUnlock.
void releaseGlobalBlock(GlobalHandle handle);
uint32_t globalBlocks();        // made and not yet released, or released while locked
uint32_t lockedGlobalBlocks();  // locked at least once more than unlocked

// Zeroed memory for a large pixel block, straight from the system: at least `bytes`
// bytes, the size made in `capacity`; null when there is none. Linux maps whole
// 2 MiB pages at a 2 MiB boundary and asks for transparent huge pages (the system's
// madvise mode), so each large page costs one fault; Windows commits pages with
// VirtualAlloc (its large pages need a privilege a user does not have).
uint8_t* allocateLarge(size_t bytes, size_t& capacity);
void releaseLarge(uint8_t* block, size_t capacity);

// Processors this process may run on (its affinity, which taskset sets), at least 1.
uint32_t usableCores();

}  // namespace orvkrnu::platform
