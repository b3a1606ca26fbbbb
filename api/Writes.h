#pragma once

// The API's writing calls (orv::save, orv::deletePage) run the export through this:
// the kernel cannot report to the filter a close that fails, so a success with a
// failed write behind it is none.

#include <cstdint>
#include <memory>
#include <string>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "kernel/Records.h"
#include "orvkrnu/Control.h"

namespace orv {

// A save request as orv::save hands it to fltSave: the source, the file's UTF-16
// name and the file options it points at, and the kernel's save callbacks.
struct SaveCall {
    std::u16string name;
    FileOptions fileOptions{};
    SaveRequest request{};
};
std::unique_ptr<SaveCall> saveCall(const std::string& path, BitmapDescriptor* source, int32_t format,
                                   int32_t bitsPerPixel, const SaveOptions& options);

template <typename Export>
int32_t withWritesChecked(Export call) {
    orvkrnu::clearWriteFailures();
    const int32_t rc = call();
    const orvkrnu::WriteFailures failed = orvkrnu::writeFailures();
    orvkrnu::clearWriteFailures();
    return rc == RC_SUCCESS && (failed.writes != 0 || failed.closes != 0) ? RC_WRITE : rc;
}

// A page edit or deletion holds its file before the filter is called. The filter's own
// opens of a file another process holds would wait out the kernel's lock wait and
// fail, and a page save takes two failed opens for a file that is not there: it would
// write a fresh one-page file over the icon once the holder let go. Held here first,
// the filter's opens of it do not wait (this process holds it), and a file held
// elsewhere for the whole wait is refused untouched. Results: RC_SUCCESS (held, or no
// such file: the filter finds out for itself), RC_OPEN (busy).
inline int32_t holdForEdit(const std::string& path, HeldFile& held) {
    switch (held.hold(path)) {
        case HeldFile::Outcome::Busy:
        case HeldFile::Outcome::Unsettled: return RC_OPEN;
        default: return RC_SUCCESS;
    }
}

}  // namespace orv
