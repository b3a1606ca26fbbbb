#pragma once

// Internals shared by the stand-in kernel's sources.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kernel/Records.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Platform.h"

namespace orvkrnu {

std::mutex& kernelLock();

// What enter() does, inline for the services called once per code pair: the
// count, and the search for a fault only while one is injected.
#define ORVKRNU_LOCAL __attribute__((visibility("hidden")))
extern std::atomic<uint32_t> gCalls[] ORVKRNU_LOCAL;
extern std::atomic<bool> gHaveFaults ORVKRNU_LOCAL;
extern std::atomic<bool> gTracing ORVKRNU_LOCAL;
extern thread_local uint32_t gEntered ORVKRNU_LOCAL __attribute__((tls_model("initial-exec")));  // the number of the call this thread entered last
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

// Palette index of pixel x in a row of 1, 2, 4 or 8 bits per pixel, most significant bits first.
inline uint32_t pixelIndex(const uint8_t* row, int32_t x, int32_t bits) {
    switch (bits) {
        case 1: return (row[x / 8] >> (7 - (x & 7))) & 1;
        case 2: return (row[x / 4] >> (6 - 2 * (x & 3))) & 3;
        case 4: return (row[x / 2] >> ((x & 1) ? 0 : 4)) & 0xF;
        default: return row[x];
    }
}

// Sets that index, leaving the other pixels of the byte as they are.
inline void setPixelIndex(uint8_t* row, int32_t x, int32_t bits, uint32_t index) {
    switch (bits) {
        case 1: {
            const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
            row[x / 8] = static_cast<uint8_t>((index & 1) ? (row[x / 8] | bit) : (row[x / 8] & ~bit));
            break;
        }
        case 2: {
            const int shift = 6 - 2 * (x & 3);
            row[x / 4] = static_cast<uint8_t>((row[x / 4] & ~(3 << shift)) | ((index & 3) << shift));
            break;
        }
        case 4: {
            const int shift = (x & 1) ? 0 : 4;
            row[x / 2] = static_cast<uint8_t>((row[x / 2] & ~(0xF << shift)) | ((index & 0xF) << shift));
            break;
        }
        default: row[x] = static_cast<uint8_t>(index); break;
    }
}

// Pixel storage and kernel-side state of one bitmap, kept behind the
// descriptor's private bytes.
struct BitmapStore {
    std::vector<uint8_t> pixels;
    PaletteEntry palette[256] = {};
    int32_t access = 0;
    // The AND mask of an icon (1 bit per pixel, bit 1 = transparent), stored rows
    // matching the bitmap's rows, when one was attached by the load-mask hook.
    std::vector<uint8_t> mask;
    int32_t maskStride = 0;
    // 32-bit pixels whose fourth byte is alpha (decoded PNG, icons) rather than unused.
    bool alpha = false;
    // Bytes of pixels and mask in the kernel's total of pixel storage (Bitmaps.cpp).
    size_t counted = 0;
};

BitmapStore* storeOf(const BitmapDescriptor* bitmap);
BitmapStore* ensureStore(BitmapDescriptor* bitmap);
int32_t rowStride(int32_t width, int32_t bits);  // 0 for unknown depths or sizes that overflow

// Global-memory blocks (the stand-in for Windows HGLOBAL).
GlobalHandle newGlobalBlock(const uint8_t* data, uint32_t size);

}  // namespace orvkrnu
