#pragma once

// Internals shared by the stand-in kernel's sources.

#include <cstdint>
#include <mutex>
#include <vector>

#include "kernel/Records.h"

namespace orvkrnu {

std::mutex& kernelLock();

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
};

BitmapStore* storeOf(const BitmapDescriptor* bitmap);
BitmapStore* ensureStore(BitmapDescriptor* bitmap);
int32_t rowStride(int32_t width, int32_t bits);  // 0 for unknown depths or sizes that overflow

// Global-memory blocks (the stand-in for Windows HGLOBAL).
GlobalHandle newGlobalBlock(const uint8_t* data, uint32_t size);

}  // namespace orvkrnu
