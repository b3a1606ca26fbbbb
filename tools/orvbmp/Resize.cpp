#include "tools/orvbmp/Resize.h"

#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "api/Api.h"

namespace {

// The resampler's one working block, allowed only within what the budget leaves.
struct Allowance {
    uint64_t bytes;   // what may still be allocated; 0: no limit
    uint64_t asked;   // what the resampler asked for
};

void* allocate(size_t size, void* context) {
    auto* allowance = static_cast<Allowance*>(context);
    allowance->asked = size;
    if (allowance->bytes != 0 && size > allowance->bytes) return nullptr;
    return std::malloc(size);
}

}  // namespace

#define STBIR_MALLOC(size, context) allocate(size, context)
#define STBIR_FREE(pointer, context) ((void)(context), std::free(pointer))
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>

namespace orvbmp {

namespace {

stbir_filter filterOf(ResizeFilter filter) {
    switch (filter) {
        case ResizeFilter::CatmullRom: return STBIR_FILTER_CATMULLROM;
        case ResizeFilter::Bspline: return STBIR_FILTER_CUBICBSPLINE;
        case ResizeFilter::Triangle: return STBIR_FILTER_TRIANGLE;
        case ResizeFilter::Box: return STBIR_FILTER_BOX;
        case ResizeFilter::Mitchell: break;
    }
    return STBIR_FILTER_MITCHELL;
}

std::string sizeText(int64_t width, int64_t height) { return std::to_string(width) + " x " + std::to_string(height); }

}  // namespace

Failure resizePicture(const std::string& name, const orv::Image& source, int32_t width, int32_t height,
                      const Resampling& how, orv::Image& out) {
    // BGRA with its alpha, and BGR without a mask, are resized as they are stored (the
    // order of the colours and of the rows is the resampler's no concern); other pictures
    // through an RGBA copy.
    const bool alpha = source.bitsPerPixel == 32 && source.alpha;
    const bool direct = alpha || (source.bitsPerPixel == 24 && source.mask.empty());
    const int32_t outBits = direct ? source.bitsPerPixel : 32;
    // Held at once: the source, the copy where there is one and the result, then the resampler's rows.
    const uint64_t copies = orv::storageBytes(source.width, source.height, source.bitsPerPixel) +
                            (direct ? 0 : orv::storageBytes(source.width, source.height, 32)) +
                            orv::storageBytes(width, height, outBits);
    const uint64_t budget = orv::maxMemory();
    const std::string what = name + ": resizing the " + sizeText(source.width, source.height) + " picture to " +
                             sizeText(width, height) + " takes ";
    if (budget != 0 && copies > budget)
        return what + std::to_string(copies) + " bytes of pixel storage at once, above the limit of " +
               std::to_string(budget) + " (--max-memory)";
    Allowance allowance{budget == 0 ? 0 : budget - copies, 0};
    if (budget != 0 && allowance.bytes == 0) allowance.bytes = 1;  // nothing is left: refuse any block
    try {
        std::vector<uint8_t> copy;
        if (!direct) {
            copy = orv::toRgba(source);
            for (size_t i = 0; i < copy.size(); i += 4) std::swap(copy[i], copy[i + 2]);  // to the BGRA of a 32-bit image
        }
        orv::Image resized;
        resized.width = width;
        resized.height = height;
        resized.bitsPerPixel = outBits;
        resized.stride = orv::strideOf(width, outBits);
        resized.viewPerspective = direct ? source.viewPerspective : 1;  // toRgba gives the top row first
        resized.alpha = outBits == 32;
        resized.pixels = orvkrnu::PixelBuffer(static_cast<size_t>(resized.stride) * static_cast<size_t>(height));
        const uint8_t* in = direct ? source.pixels.data() : copy.data();
        const int32_t inStride = direct ? source.stride : 4 * source.width;
        const int channels = outBits / 8;
        // Where there is alpha, it is the fourth channel: stb premultiplies by it before
        // resampling and divides after, and leaves it out of the sRGB decoding.
        const int done = stbir_resize_uint8_generic(
            in, source.width, source.height, inStride, resized.pixels.data(), width, height, resized.stride, channels,
            channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, filterOf(how.filter),
            how.linear ? STBIR_COLORSPACE_SRGB : STBIR_COLORSPACE_LINEAR, &allowance);
        if (!done) {
            if (budget != 0 && allowance.asked > allowance.bytes)
                return what + std::to_string(copies + allowance.asked) +
                       " bytes of pixel storage and working rows at once, above the limit of " + std::to_string(budget) +
                       " (--max-memory)";
            return name + ": not enough memory to resize the picture to " + sizeText(width, height);
        }
        out = std::move(resized);
    } catch (const std::bad_alloc&) {
        return name + ": not enough memory to resize the picture to " + sizeText(width, height);
    }
    return std::nullopt;
}

}  // namespace orvbmp
