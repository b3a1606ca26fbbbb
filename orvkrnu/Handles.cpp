// Memory handles: global-memory blocks (the stand-in for what Windows'
// GlobalAlloc returns), their lock counts, and the kernel's handle registry.

#include <map>
#include <memory>

#include "kernel/Services.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Internal.h"

namespace orvkrnu {

namespace {

struct GlobalBlock {
    std::vector<uint8_t> data;
    int32_t locks = 0;
};

std::map<GlobalHandle, std::unique_ptr<GlobalBlock>> gBlocks;
std::map<GlobalHandle, int32_t> gRegistered;  // handle -> kind

GlobalBlock* blockOf(GlobalHandle h) {
    auto it = gBlocks.find(h);
    return it == gBlocks.end() ? nullptr : it->second.get();
}

// Releases a registered block of the given kind; a locked block is released too,
// but stays counted in lockedGlobalBlocks() so a test sees the missing unlock.
void release(GlobalHandle handle, int32_t kind) {
    std::lock_guard<std::mutex> guard(kernelLock());
    auto reg = gRegistered.find(handle);
    if (reg == gRegistered.end() || reg->second != kind) return;
    gRegistered.erase(reg);
    auto it = gBlocks.find(handle);
    if (it == gBlocks.end()) return;
    if (it->second->locks > 0) {
        it->second->data.clear();  // keep the record so the lock stays visible
        return;
    }
    gBlocks.erase(it);
}

}  // namespace

GlobalHandle newGlobalBlock(const uint8_t* data, uint32_t size) {
    auto block = std::make_unique<GlobalBlock>();
    block->data.assign(data, data + size);
    GlobalHandle handle = block.get();
    std::lock_guard<std::mutex> guard(kernelLock());
    gBlocks[handle] = std::move(block);
    return handle;
}

uint32_t liveGlobalBlocks() {
    std::lock_guard<std::mutex> guard(kernelLock());
    return static_cast<uint32_t>(gBlocks.size());
}

uint32_t lockedGlobalBlocks() {
    std::lock_guard<std::mutex> guard(kernelLock());
    uint32_t n = 0;
    for (const auto& [h, b] : gBlocks) n += b->locks > 0 ? 1 : 0;
    return n;
}

uint32_t registeredHandles() {
    std::lock_guard<std::mutex> guard(kernelLock());
    return static_cast<uint32_t>(gRegistered.size());
}

}  // namespace orvkrnu

using namespace orvkrnu;

extern "C" {

void KRN_STDCALL krnHandleRegister(int32_t kind, GlobalHandle handle, int32_t, const char*) {
    enter(Service::HandleRegister);
    std::lock_guard<std::mutex> guard(kernelLock());
    if (blockOf(handle) != nullptr) gRegistered[handle] = kind;
}

void KRN_STDCALL krnHandleFree(GlobalHandle handle, int32_t, const char*) {
    enter(Service::HandleFree);
    release(handle, 3);
}

void KRN_STDCALL krnHandleDiscard(GlobalHandle handle, int32_t, const char*) {
    enter(Service::HandleDiscard);
    release(handle, 1);
}

void* KRN_STDCALL GlobalLock(GlobalHandle handle) {
    if (enter(Service::GlobalLock) != nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(kernelLock());
    GlobalBlock* b = blockOf(handle);
    if (b == nullptr) return nullptr;
    ++b->locks;
    return b->data.data();
}

int32_t KRN_STDCALL GlobalUnlock(GlobalHandle handle) {
    enter(Service::GlobalUnlock);
    std::lock_guard<std::mutex> guard(kernelLock());
    auto it = gBlocks.find(handle);
    if (it == gBlocks.end() || it->second->locks <= 0) return 0;
    --it->second->locks;
    // A block released while locked disappears with its last unlock.
    if (it->second->locks == 0 && gRegistered.find(handle) == gRegistered.end() && it->second->data.empty()) {
        gBlocks.erase(it);
        return 0;
    }
    return it->second->locks > 0 ? 1 : 0;
}
}
