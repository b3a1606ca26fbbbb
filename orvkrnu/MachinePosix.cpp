// What the kernel asks of the machine on Linux: large pixel blocks as anonymous
// mappings at a huge-page boundary, and the processors this process may run on.

#include <sched.h>
#include <sys/mman.h>

#include <cstdint>

#include "orvkrnu/Platform.h"

namespace orvkrnu::platform {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

uint8_t* allocateLarge(size_t bytes, size_t& capacity) {
    if (bytes == 0 || bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
    const size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    // One huge page more than needed, so that an aligned range lies inside; the
    // parts before and after it go back at once.
    void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(mapped, aligned - start);
    const uintptr_t end = start + size + kHugePage;
    if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    auto* block = reinterpret_cast<uint8_t*>(aligned);
    // Only advice: where the system keeps huge pages off, the block still works.
    madvise(block, size, MADV_HUGEPAGE);
    capacity = size;
    return block;
}

void releaseLarge(uint8_t* block, size_t capacity) {
    if (block != nullptr) munmap(block, capacity);
}

uint32_t usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<uint32_t>(count) : 1;
}

}  // namespace orvkrnu::platform
