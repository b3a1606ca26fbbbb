#pragma once

// Shared pieces of the fuzz targets: the input written to a file of its own, and
// the check that a call left nothing behind in the kernel.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvkrnu/Control.h"

namespace fuzz {

// A file per process, rewritten for every input.
inline const std::string& inputPath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/orvbmp-fuzz-" + std::to_string(getpid());
    }();
    return path;
}

inline void writeInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(inputPath().c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

// Every call must leave the kernel as it found it: a leak or an open file is a fault.
inline void requireClean() {
    if (!orvkrnu::liveBlocks().empty() || orvkrnu::openFiles() != 0 || orvkrnu::lockedFiles() != 0 ||
        orvkrnu::liveBitmaps() != 0 || orvkrnu::liveGlobalBlocks() != 0 || orvkrnu::lockedGlobalBlocks() != 0 ||
        orvkrnu::registeredHandles() != 0 || orvkrnu::liveSaveSessions() != 0 || orvkrnu::badFrees() != 0) {
        std::fprintf(stderr, "the kernel ledger is not empty after the call\n");
        std::abort();
    }
}

// The result must be a code: success, or 0 and below.
inline void requireResult(int32_t rc) {
    if (rc > 1) {
        std::fprintf(stderr, "result %d is not a result code\n", rc);
        std::abort();
    }
}

}  // namespace fuzz
