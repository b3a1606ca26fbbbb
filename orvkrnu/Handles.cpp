// The kernel's handle registry: memory handles the filter takes over (kind 3,
// released with krnHandleFree; kind 1, with krnHandleDiscard). The blocks
// themselves are the platform's global memory (Platform.h).

#include <map>

#include "kernel/Services.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Internal.h"
#include "orvkrnu/Platform.h"

namespace orvkrnu {

namespace {

std::map<GlobalHandle, int32_t> gRegistered;  // handle -> kind

// Releases a registered block of the given kind; a handle of the other kind, or
// one never registered, is left alone.
void release(GlobalHandle handle, int32_t kind) {
    {
        std::lock_guard<std::mutex> guard(kernelLock());
        auto reg = gRegistered.find(handle);
        if (reg == gRegistered.end() || reg->second != kind) return;
        gRegistered.erase(reg);
    }
    platform::releaseGlobalBlock(handle);
}

}  // namespace

uint32_t liveGlobalBlocks() { return platform::globalBlocks(); }
uint32_t lockedGlobalBlocks() { return platform::lockedGlobalBlocks(); }

uint32_t registeredHandles() {
    std::lock_guard<std::mutex> guard(kernelLock());
    return static_cast<uint32_t>(gRegistered.size());
}

}  // namespace orvkrnu

using namespace orvkrnu;

extern "C" {

void KRN_STDCALL krnHandleRegister(int32_t kind, GlobalHandle handle, int32_t, const char*) {
    enter(Service::HandleRegister);
    if (!platform::isGlobalBlock(handle)) return;
    std::lock_guard<std::mutex> guard(kernelLock());
    gRegistered[handle] = kind;
}

void KRN_STDCALL krnHandleFree(GlobalHandle handle, int32_t, const char*) {
    enter(Service::HandleFree);
    release(handle, 3);
}

void KRN_STDCALL krnHandleDiscard(GlobalHandle handle, int32_t, const char*) {
    enter(Service::HandleDiscard);
    release(handle, 1);
}
}
