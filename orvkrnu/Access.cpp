// The C++ API's access to kernel bitmaps (Access.h): copies of what a store
// holds, its storage handed over, and the transparency a source brings along.

#include <cstring>
#include <new>

#include "orvkrnu/Access.h"
#include "orvkrnu/Internal.h"

namespace orvkrnu {

namespace {

// Clearing first drops a palette left in out, so depths above 8 bits end with an empty one. A
// 4-bit bitmap yields 16 entries. The allocation may throw, which both callers catch.
void copyPalette(const BitmapDescriptor& bitmap, const BitmapStore& store, BitmapContents& out) {
    out.palette.clear();
    if (bitmap.bitsPerPixel >= 1 && bitmap.bitsPerPixel <= 8)
        out.palette.assign(store.palette, store.palette + (size_t{1} << bitmap.bitsPerPixel));
}

}  // namespace

bool copyBitmapContents(const BitmapDescriptor& bitmap, BitmapContents& out) {
    const BitmapStore* store = storeOf(&bitmap);
    if (store == nullptr) return false;
    try {
        // A store may keep one row that stands for all of them, with an empty pixel buffer, as the
        // save mask hook leaves it for an opaque picture. It is written out height times into out,
        // and the store itself stays as it is.
        if (!store->uniformRow.empty()) {
            const size_t stride = store->uniformRow.size();
            out.pixels = PixelBuffer(stride * static_cast<size_t>(bitmap.height));
            for (int32_t y = 0; y < bitmap.height; ++y)
                std::memcpy(out.pixels.data() + stride * static_cast<size_t>(y), store->uniformRow.data(), stride);
        } else {
            out.pixels = store->pixels;
        }
        copyPalette(bitmap, *store, out);
        out.mask = store->mask;
    } catch (const std::bad_alloc&) {
        return false;
    }
    out.alpha = store->alpha;
    out.maskStride = store->maskStride;
    return true;
}

bool takeBitmapContents(BitmapDescriptor& bitmap, BitmapContents& out) {
    BitmapStore* store = storeOf(&bitmap);
    if (store == nullptr || !ensurePixels(&bitmap, *store)) return false;
    try {
        // Whatever can throw here runs before the first move, so running out of memory leaves the
        // pixels and mask in the store.
        copyPalette(bitmap, *store, out);
        if (store->lent) out.pixels = store->pixels;  // a copy: they are not the bitmap's to give
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!store->lent) out.pixels = std::move(store->pixels);
    out.mask = std::move(store->mask);
    // Lent pixels were copied, not moved, so clearing is what detaches the store from the caller's
    // memory. It also makes sure that moved-from buffers are empty, which the row services test
    // for.
    store->pixels.clear();
    store->mask.clear();
    store->lent = false;
    out.alpha = store->alpha;
    out.maskStride = store->maskStride;
    store->maskStride = 0;
    return true;
}

bool lendBitmapPixels(BitmapDescriptor& bitmap, const uint8_t* pixels, size_t size) {
    // The height is checked before the cast, which would turn a negative one into a huge number.
    // At 100 pixels of 24 bits a row takes 300 bytes, so 50 rows need a size of 15000 or more.
    // Failing here, before ensureStore, creates no store.
    if (pixels == nullptr || bitmap.height < 0 ||
        static_cast<uint64_t>(bitmap.bytesPerRow) * static_cast<uint64_t>(bitmap.height) > size)
        return false;
    BitmapStore* store = ensureStore(&bitmap);  // null for a descriptor the kernel did not initialise
    if (store == nullptr || !store->pixels.empty() || !store->uniformRow.empty()) return false;
    store->pixels = PixelBuffer::borrowed(pixels, size);
    store->lent = true;
    return true;
}

uint8_t* bitmapPixels(BitmapDescriptor& bitmap) {
    BitmapStore* store = storeOf(&bitmap);
    // ensurePixels comes before the empty test because a store holding just a uniform row has no
    // pixel buffer yet. A bitmap of zero bytes also gives null.
    if (store == nullptr || !ensurePixels(&bitmap, *store) || store->pixels.empty() || store->lent) return nullptr;
    touchPixels(*store);  // the caller may write through the pointer
    return store->pixels.data();
}

bool setBitmapTransparency(BitmapDescriptor& bitmap, bool alpha, const std::vector<uint8_t>& mask, int32_t maskStride) {
    BitmapStore* store = storeOf(&bitmap);
    if (store == nullptr) return false;
    if (!mask.empty()) {
        // A width of 17 needs (17 + 7) / 8 = 3 bytes per mask row. As rowBytes is not negative, a
        // negative stride fails the first test and never reaches the unsigned product.
        const int64_t rowBytes = (static_cast<int64_t>(bitmap.width) + 7) / 8;
        if (maskStride < rowBytes || static_cast<uint64_t>(maskStride) * static_cast<uint64_t>(bitmap.height) > mask.size())
            return false;
    }
    try {
        // Copying the mask is the step that can fail, so the stride and alpha flag are set only
        // after it. An empty mask detaches the old one and stores stride 0, whatever the caller
        // passed.
        store->mask = mask;
    } catch (const std::bad_alloc&) {
        return false;
    }
    store->maskStride = mask.empty() ? 0 : maskStride;
    store->alpha = alpha;
    return true;
}

// A width of 0 or less gives 0 too. At 1 bit per pixel, 17 pixels take 4 bytes.
int32_t bitmapRowBytes(int32_t width, int32_t bitsPerPixel) { return rowStride(width, bitsPerPixel); }

}  // namespace orvkrnu
