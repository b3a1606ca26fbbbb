#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "orvkrnu/Control.h"
#include "orvkrnu/Internal.h"

namespace orvkrnu {

namespace {

constexpr int kServiceCount = static_cast<int>(Service::Count);
std::mutex gFaultLock;
std::vector<Fault> gFaults;
thread_local Fault gFired;
std::vector<Transfer> gTransfers;

const char* const kNames[kServiceCount] = {
    "krnFileOpen", "krnFileClose", "krnFileRead", "krnFileWrite", "krnFileSeek",
    "krnAlloc", "krnFree", "krnMemSet", "krnMemCopy", "krnMemCompare",
    "krnBitmapInit", "krnBitmapAllocate", "krnBitmapCreate", "krnBitmapFill", "krnBitmapAccess", "krnBitmapRelease",
    "krnBitmapPutRow", "krnBitmapGetRow", "krnBitmapFree", "krnBitmapSetPalette", "krnDefaultPalette",
    "krnGetHookTable", "krnHandleRegister", "krnHandleFree", "krnHandleDiscard", "GlobalLock", "GlobalUnlock",
    "loadRow", "load-mask hook", "save-mask hook", "saveStart", "saveGetRow", "saveFinish",
    "infoFromMemory", "loadFromMemory", "saveToMemory",
    "system read", "system write",
};

}  // namespace

std::atomic<bool> gHaveFaults{false};
std::atomic<bool> gTracing{false};
thread_local uint32_t gEntered ORVKRNU_INITIAL_EXEC = 0;
thread_local CallCounts* gCounts ORVKRNU_INITIAL_EXEC = nullptr;

const Fault* armedFault(Service service, uint32_t nth);
bool armedValue(Service service, uint32_t nth, int32_t& value);

namespace {

// Every thread's block, under gCountLock; never released, so a count outlives its thread.
std::mutex gCountLock;
std::vector<CallCounts*> gAllCounts;

// Under gCountLock.
uint32_t sumOf(Service service) {
    uint32_t total = 0;
    for (const CallCounts* c : gAllCounts) total += c->n[static_cast<int>(service)].load(std::memory_order_relaxed);
    return total;
}

// This thread's call counted and numbered among all threads' calls; false without memory
// for the thread's block, when the call goes uncounted.
bool numberCall(Service service, uint32_t& n) {
    std::lock_guard<std::mutex> guard(gCountLock);
    if (gCounts == nullptr) {
        auto* counts = new (std::nothrow) CallCounts{};
        if (counts == nullptr) return false;
        try {
            gAllCounts.push_back(counts);
        } catch (const std::bad_alloc&) {
            delete counts;
            return false;
        }
        gCounts = counts;
    }
    countOwn(gCounts, service);
    n = sumOf(service);
    return true;
}

}  // namespace

const Fault* numberedCall(Service service) {
    uint32_t n = 0;
    if (!numberCall(service, n)) return nullptr;
    gEntered = n;
    return gHaveFaults.load(std::memory_order_relaxed) ? armedFault(service, n) : nullptr;
}

bool numberedSystemCall(Service service, int32_t& value) {
    uint32_t n = 0;
    return numberCall(service, n) && gHaveFaults.load(std::memory_order_relaxed) && armedValue(service, n, value);
}

std::mutex& kernelLock() {
    static std::mutex lock;
    return lock;
}

const char* serviceName(Service service) { return kNames[static_cast<int>(service)]; }

void reset() {
    {
        std::lock_guard<std::mutex> guard(gCountLock);
        for (CallCounts* c : gAllCounts)
            for (auto& n : c->n) n.store(0, std::memory_order_relaxed);
    }
    clearFaults();
    resetBlockPeak();
    resetPixelPeak();
    std::lock_guard<std::mutex> guard(gFaultLock);
    gTransfers.clear();
}

void setTracing(bool on) { gTracing = on; }

std::vector<Transfer> transfers() {
    std::lock_guard<std::mutex> guard(gFaultLock);
    return gTransfers;
}

void noteTransfer(Service service, int32_t count, int32_t origin, int64_t before, int32_t result) {
    if (!gTracing) return;
    std::lock_guard<std::mutex> guard(gFaultLock);
    gTransfers.push_back({service, gEntered, count, origin, before, result});
}

uint32_t calls(Service service) {
    std::lock_guard<std::mutex> guard(gCountLock);
    return sumOf(service);
}

uint32_t totalCalls() {
    std::lock_guard<std::mutex> guard(gCountLock);
    uint32_t total = 0;
    for (int s = 0; s < kServiceCount; ++s) total += sumOf(static_cast<Service>(s));
    return total;
}

void injectFault(const Fault& fault) {
    std::lock_guard<std::mutex> guard(gFaultLock);
    gFaults.push_back(fault);
    gHaveFaults = true;
}

void clearFaults() {
    std::lock_guard<std::mutex> guard(gFaultLock);
    gFaults.clear();
    gHaveFaults = false;
}

const Fault* enter(Service service) { return countCall(service); }

const Fault* armedFault(Service service, uint32_t n) {
    std::lock_guard<std::mutex> guard(gFaultLock);
    for (const Fault& f : gFaults) {
        if (f.service == service && f.nth == n) {
            gFired = f;
            return &gFired;
        }
    }
    return nullptr;
}

bool armedValue(Service service, uint32_t n, int32_t& value) {
    std::lock_guard<std::mutex> guard(gFaultLock);
    for (const Fault& f : gFaults) {
        if (f.service == service && f.nth == n) {
            value = f.value;
            return true;
        }
    }
    return false;
}

}  // namespace orvkrnu
