#pragma once

// Every kernel allocation and release of the filter passes the caller's line
// and the filter's source path.

#include <cstdint>
#include <source_location>

#include "kernel/Services.h"

inline constexpr const char* kSourcePath = "common\\Bmp";

inline void* BmpAlloc(uint32_t count, uint32_t size, std::source_location where = std::source_location::current()) {
    return krnAlloc(count, size, static_cast<int32_t>(where.line()), kSourcePath);
}

inline void BmpFree(void* block, std::source_location where = std::source_location::current()) {
    krnFree(block, static_cast<int32_t>(where.line()), kSourcePath);
}
