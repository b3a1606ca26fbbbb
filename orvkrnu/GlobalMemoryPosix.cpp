// Global memory where Windows' is not at hand: blocks with a lock count, and
// stand-ins for GlobalLock and GlobalUnlock, which the filter calls on the
// PNG streams saveToMemory hands it.

#include <map>
#include <memory>
#include <new>
#include <vector>

#include "kernel/Services.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Internal.h"
#include "orvkrnu/Platform.h"

namespace orvkrnu::platform {

namespace {

struct GlobalBlock {
    std::vector<uint8_t> data;
    int32_t locks = 0;
    bool released = false;  // kept only while still locked
};

// Guards the map and the fields of every block in it. GlobalLock and GlobalUnlock below take it
// too.
std::mutex gBlockLock;
std::map<GlobalHandle, std::unique_ptr<GlobalBlock>> gBlocks;

// Call with gBlockLock held. A block released while locked counts as absent, so it cannot be
// locked again.
GlobalBlock* blockOf(GlobalHandle h) {
    auto it = gBlocks.find(h);
    return it == gBlocks.end() || it->second->released ? nullptr : it->second.get();
}

}  // namespace

GlobalHandle newGlobalBlock(const uint8_t* data, uint32_t size) {
    try {
        auto block = std::make_unique<GlobalBlock>();
        block->data.assign(data, data + size);
        // The handle is the address of the GlobalBlock, not of its bytes. It is read before the
        // move below, which leaves the pointer null.
        GlobalHandle handle = block.get();
        std::lock_guard<std::mutex> guard(gBlockLock);
        gBlocks[handle] = std::move(block);
        return handle;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool isGlobalBlock(GlobalHandle handle) {
    std::lock_guard<std::mutex> guard(gBlockLock);
    return blockOf(handle) != nullptr;
}

void releaseGlobalBlock(GlobalHandle handle) {
    std::lock_guard<std::mutex> guard(gBlockLock);
    auto it = gBlocks.find(handle);
    if (it == gBlocks.end() || it->second->released) return;
    // The entry stays in the map so that the unlocks still due find their count. A second release
    // returns above.
    if (it->second->locks > 0) {
        it->second->released = true;
        it->second->data.clear();
        return;
    }
    gBlocks.erase(it);
}

// Includes blocks released but still locked, since they stay in the map until their last unlock.
uint32_t globalBlocks() {
    std::lock_guard<std::mutex> guard(gBlockLock);
    return static_cast<uint32_t>(gBlocks.size());
}

uint32_t lockedGlobalBlocks() {
    std::lock_guard<std::mutex> guard(gBlockLock);
    uint32_t n = 0;
    for (const auto& [h, b] : gBlocks) n += b->locks > 0 ? 1 : 0;
    return n;
}

}  // namespace orvkrnu::platform

using namespace orvkrnu;

extern "C" {

void* KRN_STDCALL GlobalLock(GlobalHandle handle) {
    if (enter(Service::GlobalLock) != nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(platform::gBlockLock);
    platform::GlobalBlock* b = platform::blockOf(handle);
    if (b == nullptr) return nullptr;
    ++b->locks;
    return b->data.data();
}

int32_t KRN_STDCALL GlobalUnlock(GlobalHandle handle) {
    // The result is ignored, so a fault injected for this call does not keep the lock from being
    // dropped.
    enter(Service::GlobalUnlock);
    std::lock_guard<std::mutex> guard(platform::gBlockLock);
    // Searches the map directly: blockOf would hide a released block, and its last unlock could
    // then never erase it.
    auto it = platform::gBlocks.find(handle);
    if (it == platform::gBlocks.end() || it->second->locks <= 0) return 0;
    --it->second->locks;
    // A block released while locked disappears with its last unlock.
    if (it->second->locks == 0 && it->second->released) {
        platform::gBlocks.erase(it);
        return 0;
    }
    // With two locks held, the first unlock returns 1 and the second 0. An unknown handle or one
    // without locks also gives 0.
    return it->second->locks > 0 ? 1 : 0;
}
}
