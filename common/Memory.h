#pragma once

// Every kernel allocation and release of the filter passes the caller's line
// and the filter's source path.

#include <cstdint>

#include "kernel/Services.h"

inline constexpr const char* kSourcePath = "common\\Bmp";

// __builtin_LINE() as a default argument is the line of the call.
inline void* BmpAlloc(uint32_t count, uint32_t size, int32_t line = __builtin_LINE()) {
    return krnAlloc(count, size, line, kSourcePath);
}

inline void BmpFree(void* block, int32_t line = __builtin_LINE()) { krnFree(block, line, kSourcePath); }

// Memory handles the filter takes over from the kernel (PNG streams it encoded),
// named after the service that releases each kind.
enum class HandleKind : int32_t {
    Discarded = 1,  // released with krnHandleDiscard
    Freed = 3,      // released with krnHandleFree
};

inline void BmpHandleRegister(HandleKind kind, GlobalHandle handle, int32_t line = __builtin_LINE()) {
    krnHandleRegister(static_cast<int32_t>(kind), handle, line, kSourcePath);
}

// Releases a handle with the service that matches its kind.
inline void BmpHandleRelease(HandleKind kind, GlobalHandle handle, int32_t line = __builtin_LINE()) {
    if (kind == HandleKind::Freed) {
        krnHandleFree(handle, line, kSourcePath);
    } else {
        krnHandleDiscard(handle, line, kSourcePath);
    }
}
