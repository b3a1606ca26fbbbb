// The limits on decoded images, and what a refusal by one says.

#include "api/Api.h"

namespace orv {

// Keeps no state of its own: the limits are set and read in orvkrnu, and the text of a refusal
// quotes the values in force when it is asked for, not when the image was refused.
void setMaxPixels(uint64_t pixels) { orvkrnu::setPixelLimit(pixels); }
uint64_t maxPixels() { return orvkrnu::pixelLimit(); }
void setMaxMemory(uint64_t bytes) { orvkrnu::setStorageLimit(bytes); }
uint64_t maxMemory() { return orvkrnu::storageLimit(); }
Limit aboveLimits(int64_t width, int64_t height, int32_t bitsPerPixel) {
    return orvkrnu::aboveLimits(width, height, bitsPerPixel);
}
uint64_t addressableBytes() { return orvkrnu::addressableBytes(); }
uint64_t storageBytes(int64_t width, int64_t height, int32_t bitsPerPixel) {
    return orvkrnu::storageBytes(width, height, bitsPerPixel);
}
std::string limitDescription(Limit limit, int64_t width, int64_t height, int32_t bitsPerPixel) {
    const std::string size = "the image is " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
    // Depth and bytes are left out here: 300 x 200 against a limit of 50000 gives "the image is
    // 300 x 200 pixels, above the limit of 50000".
    if (limit == Limit::Pixels) return size + ", above the limit of " + std::to_string(maxPixels());
    const std::string storage = size + " at " + std::to_string(bitsPerPixel) + " bits, " +
                                std::to_string(storageBytes(width, height, bitsPerPixel)) + " bytes of pixel storage";
    if (limit == Limit::Addressable)
        return storage + ", more than one block of this program's memory can hold (" +
               std::to_string(addressableBytes()) + " bytes)";
    // Every remaining value ends here, Limit::None included, so call this only after a refusal.
    return storage + ", above the limit of " + std::to_string(maxMemory());
}

}  // namespace orv
