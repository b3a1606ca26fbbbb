// What the kernel asks of the machine on Windows: large pixel blocks as pages
// committed by VirtualAlloc, which come zeroed, and the processors this process may run on.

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

uint32_t usableCores() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
    uint32_t count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
}

}  // namespace orvkrnu::platform
