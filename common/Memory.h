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

// Memory handles the filter takes over from the kernel (PNG streams it encoded).
inline void BmpHandleRegister(int32_t kind, GlobalHandle handle, int32_t line = __builtin_LINE()) {
    krnHandleRegister(kind, handle, line, kSourcePath);
}
inline void BmpHandleFree(GlobalHandle handle, int32_t line = __builtin_LINE()) { krnHandleFree(handle, line, kSourcePath); }
inline void BmpHandleDiscard(GlobalHandle handle, int32_t line = __builtin_LINE()) {
    krnHandleDiscard(handle, line, kSourcePath);
}
