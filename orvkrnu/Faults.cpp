#include <algorithm>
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

// The threads' blocks: those of live threads, and the spares of threads that ended,
// whose calls are kept in `retired`. Never destroyed, as threads may end (and the
// blocks must stay reachable) while the process exits.
struct CountBlocks {
    std::mutex lock;
    std::vector<CallCounts*> live;
    std::vector<CallCounts*> spare;
    uint32_t retired[kServiceCount] = {};
};
CountBlocks& blocks() {
    static CountBlocks* b = new CountBlocks;
    return *b;
}

// Gives an ending thread's block back, its calls to the retired ones.
struct Retirement {
    ~Retirement();
};
thread_local Retirement tRetirement;
thread_local bool tRetired = false;  // the thread is ending: its calls count as retired at once

Retirement::~Retirement() {
    tRetired = true;
    CallCounts* counts = gCounts;
    if (counts == nullptr) return;
    CountBlocks& b = blocks();
    std::lock_guard<std::mutex> guard(b.lock);
    gCounts = nullptr;
    for (int s = 0; s < kServiceCount; ++s) {
        b.retired[s] += counts->n[s].load(std::memory_order_relaxed);
        counts->n[s].store(0, std::memory_order_relaxed);
    }
    try {
        b.spare.push_back(counts);
        b.live.erase(std::find(b.live.begin(), b.live.end(), counts));
    } catch (const std::bad_alloc&) {
        // The block stays among the live ones, counting nothing.
    }
}

// Under the lock.
uint32_t sumOf(const CountBlocks& b, Service service) {
    uint32_t total = b.retired[static_cast<int>(service)];
    for (const CallCounts* c : b.live) total += c->n[static_cast<int>(service)].load(std::memory_order_relaxed);
    return total;
}

// A block for this thread, a spare one where there is one; false without memory, when
// the thread's calls go to the retired ones. Under the lock.
bool takeBlock(CountBlocks& b) {
    const bool reuse = !b.spare.empty();
    CallCounts* counts = reuse ? b.spare.back() : new (std::nothrow) CallCounts{};
    if (counts == nullptr) return false;
    try {
        b.live.push_back(counts);
    } catch (const std::bad_alloc&) {
        if (!reuse) delete counts;
        return false;
    }
    if (reuse) b.spare.pop_back();
    (void)&tRetirement;  // the first use: the thread gives the block back when it ends
    gCounts = counts;
    return true;
}

// This thread's call counted and numbered among all threads' calls.
uint32_t numberCall(Service service) {
    CountBlocks& b = blocks();
    std::lock_guard<std::mutex> guard(b.lock);
    if (gCounts == nullptr && (tRetired || !takeBlock(b))) {
        ++b.retired[static_cast<int>(service)];
    } else {
        countOwn(gCounts, service);
    }
    return sumOf(b, service);
}

}  // namespace

const Fault* numberedCall(Service service) {
    const uint32_t n = numberCall(service);
    gEntered = n;
    return gHaveFaults.load(std::memory_order_relaxed) ? armedFault(service, n) : nullptr;
}

bool numberedSystemCall(Service service, int32_t& value) {
    const uint32_t n = numberCall(service);
    return gHaveFaults.load(std::memory_order_relaxed) && armedValue(service, n, value);
}

std::mutex& kernelLock() {
    static std::mutex lock;
    return lock;
}

const char* serviceName(Service service) { return kNames[static_cast<int>(service)]; }

void reset() {
    {
        CountBlocks& b = blocks();
        std::lock_guard<std::mutex> guard(b.lock);
        for (CallCounts* c : b.live)
            for (auto& n : c->n) n.store(0, std::memory_order_relaxed);
        for (uint32_t& n : b.retired) n = 0;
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
    CountBlocks& b = blocks();
    std::lock_guard<std::mutex> guard(b.lock);
    return sumOf(b, service);
}

uint32_t totalCalls() {
    CountBlocks& b = blocks();
    std::lock_guard<std::mutex> guard(b.lock);
    uint32_t total = 0;
    for (int s = 0; s < kServiceCount; ++s) total += sumOf(b, static_cast<Service>(s));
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
