#pragma once

// The API's writing calls (orv::save, orv::deletePage) run the export through this:
// the kernel cannot report a flush that fails when a file is closed, and the filter
// may not look at every write, so a success with a failed write behind it is none.

#include <cstdint>

#include "kernel/Codes.h"
#include "orvkrnu/Control.h"

namespace orv {

template <typename Export>
int32_t withWritesChecked(Export call) {
    orvkrnu::clearWriteFailures();
    const int32_t rc = call();
    const orvkrnu::WriteFailures failed = orvkrnu::writeFailures();
    orvkrnu::clearWriteFailures();
    return rc == RC_SUCCESS && (failed.writes != 0 || failed.closes != 0) ? RC_WRITE : rc;
}

}  // namespace orv
