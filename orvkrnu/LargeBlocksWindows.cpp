// Large pixel blocks on Windows: pages committed by VirtualAlloc, which come zeroed.

#include "orvkrnu/Windows.h"

#include <cstdint>

#include "orvkrnu/Platform.h"

namespace orvkrnu::platform {

uint8_t* allocateLarge(size_t bytes, size_t& capacity) {
    if (bytes == 0) return nullptr;
    void* block = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block == nullptr) return nullptr;
    capacity = bytes;
    return static_cast<uint8_t*>(block);
}

void releaseLarge(uint8_t* block, size_t) {
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace orvkrnu::platform
