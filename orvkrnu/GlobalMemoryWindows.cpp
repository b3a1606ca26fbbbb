// Global memory on Windows: real HGLOBALs of GlobalAlloc, so the filter's
// GlobalLock and GlobalUnlock are the system's own. The kernel keeps a ledger
// of the blocks it made; their lock counts are the system's.

#include "orvkrnu/Windows.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "orvkrnu/Platform.h"

namespace orvkrnu::platform {

namespace {

std::mutex gBlockLock;
std::map<GlobalHandle, bool> gBlocks;  // handle -> released while still locked

UINT locksOf(GlobalHandle handle) { return GlobalFlags(handle) & GMEM_LOCKCOUNT; }

// Frees the blocks released while locked whose last lock has gone since: the
// system's GlobalUnlock cannot tell the kernel. Called under gBlockLock.
void sweep() {
    for (auto it = gBlocks.begin(); it != gBlocks.end();) {
        if (it->second && locksOf(it->first) == 0) {
            GlobalFree(it->first);
            it = gBlocks.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

GlobalHandle newGlobalBlock(const uint8_t* data, uint32_t size) {
    // Moveable, so the system counts the locks (a fixed block's GlobalLock counts nothing).
    const HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE, size == 0 ? 1 : size);
    if (handle == nullptr) return nullptr;
    void* bytes = GlobalLock(handle);
    if (bytes == nullptr) {
        GlobalFree(handle);
        return nullptr;
    }
    if (size > 0) std::memcpy(bytes, data, size);
    GlobalUnlock(handle);
    try {
        std::lock_guard<std::mutex> guard(gBlockLock);
        gBlocks[handle] = false;
    } catch (const std::bad_alloc&) {
        GlobalFree(handle);
        return nullptr;
    }
    return handle;
}

bool isGlobalBlock(GlobalHandle handle) {
    std::lock_guard<std::mutex> guard(gBlockLock);
    auto it = gBlocks.find(handle);
    return it != gBlocks.end() && !it->second;
}

void releaseGlobalBlock(GlobalHandle handle) {
    std::lock_guard<std::mutex> guard(gBlockLock);
    auto it = gBlocks.find(handle);
    if (it == gBlocks.end() || it->second) return;
    if (locksOf(handle) > 0) {
        it->second = true;
        return;
    }
    GlobalFree(handle);
    gBlocks.erase(it);
}

uint32_t globalBlocks() {
    std::lock_guard<std::mutex> guard(gBlockLock);
    sweep();
    return static_cast<uint32_t>(gBlocks.size());
}

uint32_t lockedGlobalBlocks() {
    std::lock_guard<std::mutex> guard(gBlockLock);
    sweep();
    uint32_t n = 0;
    for (const auto& [handle, released] : gBlocks) n += locksOf(handle) > 0 ? 1 : 0;
    return n;
}

}  // namespace orvkrnu::platform
