/*
 * Copies rows handed over during a load into the bitmap's pixel storage, passing over blank rows
 * that the zeroed storage already holds.
 */
#include <cstring>

#include "kernel/RowCopy.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Internal.h"

namespace orvkrnu {

namespace {

bool allZero(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

}  // namespace

// Returns 0 when the bitmap cannot take rows, but 1 even if some or all rows fell outside it.
int32_t KRN_STDCALL loadRow(InfoRecord*, BitmapDescriptor* target, void* row, uint32_t, int32_t rowNumber,
                            int32_t rowCount, uint32_t) {
    if (const Fault* f = countCall(Service::LoadRow)) return f->value;  // enter(), inline: once a row
    BitmapStore* store = storeOf(target);
    if (store == nullptr || !ensurePixels(target, *store) || store->pixels.empty() || store->lent || row == nullptr)
        return 0;
    const size_t stride = static_cast<size_t>(target->bytesPerRow);
    for (int32_t i = 0; i < rowCount; ++i) {
        const int32_t y = rowNumber + i;
        if (y < 0 || y >= target->height) continue;  // rows outside the bitmap are dropped
        const size_t at = static_cast<size_t>(y) * stride;
        const uint8_t* bytes = static_cast<const uint8_t*>(row) + i * stride;
        if (store->untouchedKnown && at >= store->untouchedFrom) {
            if (allZero(bytes, stride)) continue;  // the storage holds these zeros already
            // With a stride of 12, a non-blank row 5 starts at 60 and raises the mark to 72. A
            // blank row 3 arriving later, at 36, is below it and is copied, as it may have to
            // overwrite older pixels.
            store->untouchedFrom = at + stride;
        }
        CopyRowBytes(store->pixels.data() + at, bytes, stride);
    }
    return 1;
}

}  // namespace orvkrnu
