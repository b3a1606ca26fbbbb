#pragma once

// Testing controls of the stand-in kernel: counters per service, fault
// injection, and the ledgers of live blocks, files, bitmaps and global memory.

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/Records.h"
#include "orvkrnu/Export.h"

namespace orvkrnu {

enum class Service : int {
    FileOpen, FileClose, FileRead, FileWrite, FileSeek,
    Alloc, Free, MemSet, MemCopy, MemCompare,
    BitmapInit, BitmapAllocate, BitmapCreate, BitmapFill, BitmapAccess, BitmapRelease,
    BitmapPutRow, BitmapGetRow, BitmapFree, BitmapSetPalette, DefaultPalette, GetHookTable,
    HandleRegister, HandleFree, HandleDiscard, GlobalLock, GlobalUnlock,
    // callbacks and hooks
    LoadRow, LoadMaskHook, SaveMaskHook, SaveStart, SaveGetRow, SaveFinish,
    InfoFromMemory, LoadFromMemory, SaveToMemory,
    // not services: the read and write system calls of the file buffers, counted and
    // failed the same way
    SystemRead, SystemWrite,
    Count
};

ORVKRNU_API const char* serviceName(Service service);

// A fault makes the nth call (counted from 1 after the last reset) of a service misbehave:
// - Alloc: returns null;
// - FileRead, FileWrite: move at most `value` bytes (a short transfer), or return -1 when value < 0;
// - FileSeek: returns `value` (for example -1) without moving;
// - FileOpen: returns -1;
// - SystemRead, SystemWrite: the system call moves at most `value` bytes; a read with
//   value < 0 fails (a damaged disk), a write with value <= 0 fails with nothing written
//   (a full disk). The file service that made the call sees what the system gave it.
// - every service or callback with a result: returns `value` without doing its work.
struct Fault {
    Service service;
    uint32_t nth;
    int32_t value;
};

ORVKRNU_API void reset();  // counters, faults and peaks; the ledgers are left alone
// Calls of every thread, counted since the last reset; exact once the threads that made
// them are done with the kernel (or have ended).
ORVKRNU_API uint32_t calls(Service service);
ORVKRNU_API uint32_t totalCalls();
ORVKRNU_API void injectFault(const Fault& fault);
ORVKRNU_API void clearFaults();

// While tracing is on, every file read, write and seek is recorded: what was asked
// and what came back, so a test can fail a transfer relative to what it did.
struct Transfer {
    Service service;  // FileRead, FileWrite or FileSeek
    uint32_t nth;     // the call's number among the calls of its service
    int32_t count;    // bytes asked for; the offset of a seek
    int32_t origin;   // of a seek
    int64_t before;   // file position before the call
    int32_t result;
};
ORVKRNU_API void setTracing(bool on);
ORVKRNU_API std::vector<Transfer> transfers();  // since the last reset

struct LiveBlock {
    uint32_t size;
    int32_t line;
    std::string path;
};
ORVKRNU_API std::vector<LiveBlock> liveBlocks();
ORVKRNU_API uint32_t badFrees();     // krnFree of a block the ledger does not know
// The largest total size of live krnAlloc blocks since the last reset, and apart from
// it the largest total of bitmap pixel storage: the pixels of live bitmaps and the icon
// masks the load attaches to them.
ORVKRNU_API uint64_t peakBlockBytes();
ORVKRNU_API uint64_t peakPixelBytes();
ORVKRNU_API uint32_t openFiles();
// Writes that failed on this thread since it last cleared them: `writes` counts the
// write system calls of the file buffers that failed (whether or not the service that
// made them could report it), `closes` the closes whose last flush or whose system
// close failed, which no result reports. The C++ API clears them before an export that
// writes and reads them after it.
struct WriteFailures {
    uint32_t writes = 0;
    uint32_t closes = 0;
};
ORVKRNU_API WriteFailures writeFailures();
ORVKRNU_API void clearWriteFailures();
// How long an open waits while another process holds a conflicting lock on the file
// (exclusive for reading and writing, shared for reading) before it fails; 10 s unless set.
ORVKRNU_API void setLockWait(uint32_t milliseconds);
ORVKRNU_API uint32_t lockWait();
ORVKRNU_API uint32_t lockedFiles();  // files this process holds a lock on: one each, whatever its handles
// The identity of a file, equal for every name and every handle of one file while it
// exists (Platform.h's fileId and nameId), for the C++ API, which holds a file open
// while a new one is renamed over it and must know whether the name still leads to
// the file it holds. False when there is no such file or handle.
struct FileIdentity {
    uint64_t volume = 0;
    uint64_t index = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
ORVKRNU_API bool identityOfName(const char16_t* name, FileIdentity& id);
ORVKRNU_API bool identityOfHandle(int32_t handle, FileIdentity& id);
ORVKRNU_API uint32_t liveBitmaps();  // bitmap storage not yet released with krnBitmapFree
ORVKRNU_API uint32_t liveSaveSessions();  // saveStart preparations not yet released by saveFinish
ORVKRNU_API uint32_t liveGlobalBlocks();
ORVKRNU_API uint32_t lockedGlobalBlocks();
ORVKRNU_API uint32_t registeredHandles();

// Limits on the images the kernel's PNG decoder and the API decode: a budget of bytes
// of pixel storage (rows padded as the kernel pads them; default 512 MiB, which is
// 2^27 pixels at 32 bits and more at fewer), and a number of pixels (none unless set).
// 0 turns a limit off. orv::setMaxMemory and orv::setMaxPixels set them for the API too.
// Storage that no block of this process can hold (addressableBytes) is above them all,
// whatever they are set to, even when both are off.
enum class Limit {
    None,
    Pixels,       // above the pixel limit
    Storage,      // above the storage limit
    Addressable,  // more bytes than one block of this process can hold
};
ORVKRNU_API void setPixelLimit(uint64_t pixels);
ORVKRNU_API uint64_t pixelLimit();
ORVKRNU_API void setStorageLimit(uint64_t bytes);
ORVKRNU_API uint64_t storageLimit();
// The pixel storage of an image (|height| rows), UINT64_MAX where it does not fit in 64 bits.
ORVKRNU_API uint64_t storageBytes(int64_t width, int64_t height, int32_t bitsPerPixel);
// The most bytes one block can hold here: PTRDIFF_MAX, 2 GiB less a byte in 32 bits.
ORVKRNU_API uint64_t addressableBytes();
// Which limit an image of that size and depth is above: the pixel count's first, then
// the storage limit, then what this process can address.
ORVKRNU_API Limit aboveLimits(int64_t width, int64_t height, int32_t bitsPerPixel);

// Largest single krnAlloc block (1 GiB); larger requests fail cleanly.
ORVKRNU_API uint32_t allocationLimit();

// The hooks krnGetHookTable hands out; null removes a hook.
ORVKRNU_API void setHooks(LoadMaskHook loadMask, SaveMaskHook saveMask);
ORVKRNU_API void restoreDefaultHooks();
ORVKRNU_API LoadMaskHook defaultLoadMaskHook();
ORVKRNU_API SaveMaskHook defaultSaveMaskHook();

}  // namespace orvkrnu
