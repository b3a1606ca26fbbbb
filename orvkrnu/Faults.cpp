#include <atomic>
#include <mutex>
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

std::atomic<uint32_t> gCalls[kServiceCount];
std::atomic<bool> gHaveFaults{false};
std::atomic<bool> gTracing{false};
thread_local uint32_t gEntered __attribute__((tls_model("initial-exec"))) = 0;

std::mutex& kernelLock() {
    static std::mutex lock;
    return lock;
}

const char* serviceName(Service service) { return kNames[static_cast<int>(service)]; }

void reset() {
    for (auto& c : gCalls) c = 0;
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

uint32_t calls(Service service) { return gCalls[static_cast<int>(service)]; }

uint32_t totalCalls() {
    uint32_t total = 0;
    for (auto& c : gCalls) total += c;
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
