#pragma once

// Internals shared by the stand-in kernel's sources.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/Records.h"
#include "orvkrnu/Access.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Pixels.h"
#include "orvkrnu/Platform.h"

namespace orvkrnu {

std::mutex& kernelLock();

// Called by every service on entry: counts the call and returns the fault for it, if any.
const Fault* enter(Service service);
// Records a transfer of the call just entered on this thread (used by the file services).
void noteTransfer(Service service, int32_t count, int32_t origin, int64_t before, int32_t result);

// The library is built with hidden visibility, but an extern declaration is not
// covered by it: saying so lets the inline code below reach these directly
// rather than through the global offset table, and the initial-exec model spares
// the call that finds a shared library's thread-local block. Windows has neither notion.
#if defined(_WIN32)
#define ORVKRNU_LOCAL
#define ORVKRNU_INITIAL_EXEC
#else
#define ORVKRNU_LOCAL __attribute__((visibility("hidden")))
#define ORVKRNU_INITIAL_EXEC __attribute__((tls_model("initial-exec")))
#endif

// The calls of one thread, by service. A thread counts its own calls without a locked
// instruction (only it writes its block); calls() adds up the blocks of every thread.
// A thread takes a block at its first call and gives it back when it ends.
struct CallCounts {
    std::atomic<uint32_t> n[static_cast<int>(Service::Count)];
};
extern thread_local CallCounts* gCounts ORVKRNU_LOCAL ORVKRNU_INITIAL_EXEC;
extern std::atomic<bool> gHaveFaults ORVKRNU_LOCAL;
extern std::atomic<bool> gTracing ORVKRNU_LOCAL;
extern thread_local uint32_t gEntered ORVKRNU_LOCAL ORVKRNU_INITIAL_EXEC;  // the number of the call this thread entered last

// The exact path: the call's number among all threads' calls of its service, under a
// lock, for a fault to be found by it or a trace to record it; also a thread's first call
// and its last ones.
const Fault* numberedCall(Service service) ORVKRNU_LOCAL;
bool numberedSystemCall(Service service, int32_t& value) ORVKRNU_LOCAL;

inline bool countsOnly(const CallCounts* counts) {
    return counts != nullptr && !gHaveFaults.load(std::memory_order_relaxed) &&
           !gTracing.load(std::memory_order_relaxed);
}

inline void countOwn(CallCounts* counts, Service service) {
    std::atomic<uint32_t>& c = counts->n[static_cast<int>(service)];
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// What enter() does, inline for the services called once per row or per code pair:
// the count, and the search for a fault only while one is injected.
inline const Fault* countCall(Service service) {
    CallCounts* counts = gCounts;
    if (!countsOnly(counts)) return numberedCall(service);
    countOwn(counts, service);
    return nullptr;
}

// Counts a system call of the file buffers (Service::SystemRead or SystemWrite); true
// with the fault's value when one is injected for it. Unlike countCall it leaves the
// number of the service call this thread is in, which the trace records, and the
// service's own fault alone.
inline bool systemFault(Service service, int32_t& value) {
    CallCounts* counts = gCounts;
    if (!countsOnly(counts)) return numberedSystemCall(service, value);
    countOwn(counts, service);
    return false;
}

// Locks by open mode (FileLocks.cpp): takes the file's lock for a new handle, exclusive
// for a writer, waiting at most lockWait() for other processes; false when it cannot
// be had. Every true is matched by one unlockForHandle when the handle closes.
bool lockForHandle(platform::FileHandle file, const platform::FileId& id, bool writer);
void unlockForHandle(const platform::FileId& id, bool writer);

// Peaks of the ledger and of pixel storage start again from what is live (Faults.cpp's reset).
void resetBlockPeak();
void resetPixelPeak();

// Pixel storage and kernel-side state of one bitmap, kept behind the
// descriptor's private bytes.
struct BitmapStore {
    PixelBuffer pixels;
    // The pixels are the caller's, lent for reading (lendBitmapPixels): the services
    // that write rows refuse them, and krnBitmapFree leaves them to their owner.
    bool lent = false;
    PaletteEntry palette[256] = {};
    int32_t access = 0;
    // The AND mask of an icon (1 bit per pixel, bit 1 = transparent), stored rows
    // matching the bitmap's rows, when one was attached by the load-mask hook.
    std::vector<uint8_t> mask;
    int32_t maskStride = 0;
    // 32-bit pixels whose fourth byte is alpha (decoded PNG, icons) rather than unused.
    bool alpha = false;
    // Bytes of the mask in the kernel's total of pixel storage; the pixel blocks
    // count themselves (Bitmaps.cpp).
    size_t counted = 0;
    // A bitmap whose rows are all alike, kept as that one row until something needs
    // its storage (ensurePixels): the save-mask hook's mask of a picture with nothing
    // transparent, which the filter makes for every save but reads only for an icon.
    std::vector<uint8_t> uniformRow;
    // Bytes of the pixels from `untouchedFrom` on are still the zeros they were made
    // with, when `untouchedKnown`: loadRow writes only rows below it, raising it past
    // each, and passes over a row of zeros above it. A picture of blank rows then costs
    // no page of storage. Every other service that writes the pixels, or hands out a
    // pointer to them, gives the knowledge up (touchPixels).
    bool untouchedKnown = false;
    size_t untouchedFrom = 0;
};

inline void touchPixels(BitmapStore& store) { store.untouchedKnown = false; }

// Gives a bitmap of alike rows its storage, every row a copy of the one kept;
// false when the storage cannot be had. Every service that writes or hands out
// the storage calls it first.
bool fillUniformRows(const BitmapDescriptor* bitmap, BitmapStore& store);
inline bool ensurePixels(const BitmapDescriptor* bitmap, BitmapStore& store) {
    return store.uniformRow.empty() || fillUniformRows(bitmap, store);
}

// The kernel's part of a descriptor, in BitmapDescriptor::kernel_0x50: the store, and a
// mark that the kernel initialised the descriptor.
inline constexpr uint32_t kBitmapMagic = 0x4B524E42;
inline constexpr size_t kStoreAt = 0;
inline constexpr size_t kMagicAt = 4;

// Inline: loadRow and saveGetRow ask for it once a row.
inline BitmapStore* storeOf(const BitmapDescriptor* bitmap) {
    if (bitmap == nullptr) return nullptr;
    uint32_t magic;
    std::memcpy(&magic, bitmap->kernel_0x50 + kMagicAt, sizeof magic);
    if (magic != kBitmapMagic) return nullptr;
    BitmapStore* s;
    std::memcpy(&s, bitmap->kernel_0x50 + kStoreAt, sizeof s);
    return s;
}
BitmapStore* ensureStore(BitmapDescriptor* bitmap);
int32_t rowStride(int32_t width, int32_t bits);  // 0 for unknown depths or sizes that overflow

}  // namespace orvkrnu
