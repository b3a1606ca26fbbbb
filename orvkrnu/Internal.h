#pragma once

// Internals shared by the stand-in kernel's sources.

#include <atomic>
#include <cstdint>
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

// What enter() does, inline for the services called once per code pair: the
// count, and the search for a fault only while one is injected.
extern std::atomic<uint32_t> gCalls[] ORVKRNU_LOCAL;
extern std::atomic<bool> gHaveFaults ORVKRNU_LOCAL;
extern std::atomic<bool> gTracing ORVKRNU_LOCAL;
extern thread_local uint32_t gEntered ORVKRNU_LOCAL ORVKRNU_INITIAL_EXEC;  // the number of the call this thread entered last
const Fault* armedFault(Service service, uint32_t nth) ORVKRNU_LOCAL;
inline const Fault* countCall(Service service) {
    const uint32_t n = ++gCalls[static_cast<int>(service)];
    gEntered = n;
    return gHaveFaults.load(std::memory_order_relaxed) ? armedFault(service, n) : nullptr;
}

// Counts a system call of the file buffers (Service::SystemRead or SystemWrite); true
// with the fault's value when one is injected for it. Unlike countCall it leaves the
// number of the service call this thread is in, which the trace records, and the
// service's own fault alone.
bool armedValue(Service service, uint32_t nth, int32_t& value) ORVKRNU_LOCAL;
inline bool systemFault(Service service, int32_t& value) {
    const uint32_t n = ++gCalls[static_cast<int>(service)];
    return gHaveFaults.load(std::memory_order_relaxed) && armedValue(service, n, value);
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
};

// Gives a bitmap of alike rows its storage, every row a copy of the one kept;
// false when the storage cannot be had. Every service that writes or hands out
// the storage calls it first.
bool ensurePixels(const BitmapDescriptor* bitmap, BitmapStore& store);

BitmapStore* storeOf(const BitmapDescriptor* bitmap);
BitmapStore* ensureStore(BitmapDescriptor* bitmap);
int32_t rowStride(int32_t width, int32_t bits);  // 0 for unknown depths or sizes that overflow

}  // namespace orvkrnu
