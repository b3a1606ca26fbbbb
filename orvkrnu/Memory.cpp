// Memory: blocks with an overflow-checked size and a ledger of the live ones,
// so a test can see what a call left behind.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "kernel/Services.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Internal.h"

namespace orvkrnu {

namespace {

struct BlockRecord {
    uint32_t size;
    int32_t line;
    const char* path;
};

std::unordered_map<void*, BlockRecord> gBlocks;
uint64_t gLiveBytes = 0;  // the sizes of gBlocks, summed
uint64_t gPeakBytes = 0;
uint32_t gBadFrees = 0;
constexpr uint32_t kAllocationLimit = 1u << 30;  // the largest single krnAlloc block
std::atomic<uint64_t> gPixelLimit{0};
std::atomic<uint64_t> gStorageLimit{uint64_t{512} << 20};

}  // namespace

std::vector<LiveBlock> liveBlocks() {
    std::lock_guard<std::mutex> guard(kernelLock());
    std::vector<LiveBlock> out;
    for (const auto& [block, record] : gBlocks) out.push_back({record.size, record.line, record.path ? record.path : ""});
    return out;
}

uint32_t badFrees() {
    std::lock_guard<std::mutex> guard(kernelLock());
    return gBadFrees;
}

uint64_t peakBlockBytes() {
    std::lock_guard<std::mutex> guard(kernelLock());
    return gPeakBytes;
}

void resetBlockPeak() {
    std::lock_guard<std::mutex> guard(kernelLock());
    gPeakBytes = gLiveBytes;
}

void setPixelLimit(uint64_t pixels) { gPixelLimit = pixels; }
uint64_t pixelLimit() { return gPixelLimit; }
void setStorageLimit(uint64_t bytes) { gStorageLimit = bytes; }
uint64_t storageLimit() { return gStorageLimit; }

uint64_t storageBytes(int64_t width, int64_t height, int32_t bitsPerPixel) {
    if (width <= 0 || bitsPerPixel <= 0) return 0;
    const uint64_t rows = static_cast<uint64_t>(height < 0 ? -height : height);
    // A width up to 2^63 and 32 bits: the row fits in 64 bits once divided first.
    const uint64_t rowBytes = (static_cast<uint64_t>(width) / 32 * static_cast<uint64_t>(bitsPerPixel)) * 4 +
                              (static_cast<uint64_t>(width) % 32 * static_cast<uint64_t>(bitsPerPixel) + 31) / 32 * 4;
    if (rows != 0 && rowBytes > UINT64_MAX / rows) return UINT64_MAX;
    return rowBytes * rows;
}

uint64_t addressableBytes() { return static_cast<uint64_t>(PTRDIFF_MAX); }

Limit aboveLimits(int64_t width, int64_t height, int32_t bitsPerPixel) {
    if (width <= 0 || height == 0) return Limit::None;
    const uint64_t rows = static_cast<uint64_t>(height < 0 ? -height : height);
    const uint64_t pixels = gPixelLimit;
    if (pixels != 0 && static_cast<uint64_t>(width) > pixels / rows) return Limit::Pixels;
    const uint64_t need = storageBytes(width, height, bitsPerPixel);
    const uint64_t bytes = gStorageLimit;
    if (bytes != 0 && need > bytes) return Limit::Storage;
    // Whatever the limits say, a block this process cannot address is never asked for:
    // its size would wrap around in size_t (32 bits here) and the buffer come out short.
    if (need > addressableBytes()) return Limit::Addressable;
    return Limit::None;
}
uint32_t allocationLimit() { return kAllocationLimit; }

}  // namespace orvkrnu

using namespace orvkrnu;

extern "C" {

void* KRN_STDCALL krnAlloc(uint32_t count, uint32_t size, int32_t line, const char* path) {
    if (enter(Service::Alloc) != nullptr) return nullptr;
    if (size != 0 && count > UINT32_MAX / size) return nullptr;
    const uint32_t bytes = count * size;
    if (bytes > kAllocationLimit) return nullptr;
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) return nullptr;
    // Fresh blocks hold a fixed pattern, not zeros: the filter must not rely on cleared memory.
    std::memset(block, 0xCD, bytes);
    std::lock_guard<std::mutex> guard(kernelLock());
    gBlocks[block] = {bytes, line, path};
    gLiveBytes += bytes;
    if (gLiveBytes > gPeakBytes) gPeakBytes = gLiveBytes;
    return block;
}

void KRN_STDCALL krnFree(void* block, int32_t, const char*) {
    enter(Service::Free);
    if (block == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(kernelLock());
        const auto it = gBlocks.find(block);
        if (it == gBlocks.end()) {
            ++gBadFrees;
            return;
        }
        gLiveBytes -= it->second.size;
        gBlocks.erase(it);
    }
    std::free(block);
}

void KRN_STDCALL krnMemSet(void* block, int32_t byte, uint32_t count) {
    enter(Service::MemSet);
    if (count != 0) std::memset(block, byte, count);
}

void KRN_STDCALL krnMemCopy(void* destination, const void* source, uint32_t count) {
    enter(Service::MemCopy);
    if (count != 0) std::memmove(destination, source, count);
}

int32_t KRN_STDCALL krnMemCompare(const void* a, const void* b, uint32_t count) {
    enter(Service::MemCompare);
    return count == 0 ? 0 : std::memcmp(a, b, count);
}
}
