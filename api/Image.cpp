/*
 * Converts pictures between Image, plain RGBA bytes and the kernel's BitmapDescriptor. toRgba and
 * fromRgba touch memory only. bitmapFromImage copies pixels into a bitmap the kernel creates,
 * while bitmapOverImage passes it the image's own buffer; both return a descriptor the caller owns
 * and ends with freeBitmap, or nullptr on failure. imageFromBitmap and takeImageFromBitmap go the
 * other way and share their helpers.
 */
#include "api/Image.h"

#include <cstring>
#include <memory>

#include "api/Api.h"
#include "kernel/Services.h"
#include "orvkrnu/Access.h"

namespace orv {

int32_t strideOf(int32_t width, int32_t bits) { return orvkrnu::bitmapRowBytes(width, bits); }

// The result is top row first, four bytes a pixel: a 3 x 2 image gives 24 bytes. A depth the
// switch does not know comes out black.
std::vector<uint8_t> toRgba(const Image& image) {
    const int32_t w = image.width, h = image.height;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    for (int32_t y = 0; y < h; ++y) {
        // Picture row y (top first) lives in storage row y or h - 1 - y.
        const int32_t stored = image.viewPerspective == 1 ? y : h - 1 - y;
        const uint8_t* row = image.row(stored);
        uint8_t* o = out.data() + static_cast<size_t>(y) * w * 4;
        for (int32_t x = 0; x < w; ++x, o += 4) {
            uint8_t r = 0, g = 0, b = 0, a = 255;
            switch (image.bitsPerPixel) {
                case 1: case 2: case 4: case 8: {
                    const uint32_t i = orvkrnu::pixelIndex(row, x, image.bitsPerPixel);
                    // A palette may be shorter than the depth allows; an index past its end stays
                    // black instead of reading outside it.
                    if (i < image.palette.size()) {
                        r = image.palette[i].red;
                        g = image.palette[i].green;
                        b = image.palette[i].blue;
                    }
                    break;
                }
                case 16: {
                    // The two bytes are joined low byte first; the result holds red in bits 16 to
                    // 23, green in 8 to 15 and blue in 0 to 7.
                    const uint32_t c = orvkrnu::pixel555ToRgb(row[2 * x] | (row[2 * x + 1] << 8));
                    r = static_cast<uint8_t>(c >> 16);
                    g = static_cast<uint8_t>(c >> 8);
                    b = static_cast<uint8_t>(c);
                    break;
                }
                case 24: b = row[3 * x]; g = row[3 * x + 1]; r = row[3 * x + 2]; break;
                case 32:
                    b = row[4 * x]; g = row[4 * x + 1]; r = row[4 * x + 2];
                    // Without the alpha flag the fourth byte is ignored and the pixel stays
                    // opaque.
                    if (image.alpha) a = row[4 * x + 3];
                    break;
                default: break;
            }
            // Alpha takes precedence over the mask. The mask row is picked by the stored index, so
            // mask and pixels must share one row order.
            if (!image.alpha && !image.mask.empty()) {
                const uint8_t* m = image.mask.data() + static_cast<size_t>(stored) * image.maskStride;
                // The leftmost pixel is the highest bit: x = 10 tests byte 1 with 0x80 >> 2, which
                // is 0x20. A set bit means transparent.
                if (m[x / 8] & (0x80 >> (x & 7))) a = 0;
            }
            o[0] = r; o[1] = g; o[2] = b; o[3] = a;
        }
    }
    return out;
}

// rgba must hold width * height * 4 bytes, top row first. One alpha below 255 is enough to make
// the image 32-bit with alpha; otherwise it is 24-bit.
Image fromRgba(const std::vector<uint8_t>& rgba, int32_t width, int32_t height) {
    bool opaque = true;
    for (size_t i = 3; i < rgba.size(); i += 4) opaque = opaque && rgba[i] == 255;
    Image image;
    image.width = width;
    image.height = height;
    image.bitsPerPixel = opaque ? 24 : 32;
    image.alpha = !opaque;
    image.viewPerspective = 1;
    image.stride = strideOf(width, image.bitsPerPixel);
    // Zeroing also gives the padding at the end of each row a fixed value.
    image.pixels.assign(static_cast<size_t>(image.stride) * height, 0);
    const int32_t n = image.bitsPerPixel / 8;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = image.row(y);
        const uint8_t* in = rgba.data() + static_cast<size_t>(y) * width * 4;
        for (int32_t x = 0; x < width; ++x) {
            row[n * x] = in[4 * x + 2];
            row[n * x + 1] = in[4 * x + 1];
            row[n * x + 2] = in[4 * x];
            if (n == 4) row[n * x + 3] = in[4 * x + 3];
        }
    }
    return image;
}

BitmapDescriptor* bitmapFromImage(const Image& image) {
    auto* bitmap = new BitmapDescriptor;
    PaletteEntry palette[256] = {};
    for (size_t i = 0; i < image.palette.size() && i < 256; ++i) palette[i] = image.palette[i];
    if (krnBitmapCreate(bitmap, BITMAP_DESCRIPTOR_SIZE, 1, image.width, image.height, image.bitsPerPixel, 0,
                        image.bitsPerPixel <= 8 ? palette : nullptr, image.viewPerspective, 0, 0) != 1) {
        delete bitmap;
        return nullptr;
    }
    const size_t size = static_cast<size_t>(bitmap->bytesPerRow) * static_cast<size_t>(bitmap->height);
    // The smaller size keeps the copy inside both buffers. It is one block, so rows line up only
    // if both sides use the same stride.
    const size_t n = std::min(size, image.pixels.size());
    uint8_t* pixels = orvkrnu::bitmapPixels(*bitmap);
    if (n > 0 && pixels != nullptr) std::memcpy(pixels, image.pixels.data(), n);
    if (!orvkrnu::setBitmapTransparency(*bitmap, image.alpha, image.mask, image.maskStride)) {
        // By now the kernel bitmap exists, so it is freed too; after a failed create, deleting the
        // descriptor was enough.
        freeBitmap(bitmap);
        return nullptr;
    }
    bitmap->dpiX = image.dpiX;
    bitmap->dpiY = image.dpiY;
    return bitmap;
}

BitmapDescriptor* bitmapOverImage(const Image& image) {
    auto bitmap = std::make_unique<BitmapDescriptor>();
    if (krnBitmapInit(bitmap.get(), BITMAP_DESCRIPTOR_SIZE, image.width, image.height, image.bitsPerPixel) != 1)
        return nullptr;
    PaletteEntry palette[256] = {};
    for (size_t i = 0; i < image.palette.size() && i < 256; ++i) palette[i] = image.palette[i];
    // The stride is compared first because the rows are used where they lie. Depths above 8 skip
    // the palette, and the first step that fails ends the chain.
    const bool lent = bitmap->bytesPerRow == image.stride &&
                      orvkrnu::lendBitmapPixels(*bitmap, image.pixels.data(), image.pixels.size()) &&
                      (image.bitsPerPixel > 8 || krnBitmapSetPalette(bitmap.get(), palette, 256) == 1) &&
                      orvkrnu::setBitmapTransparency(*bitmap, image.alpha, image.mask, image.maskStride);
    if (!lent) {
        krnBitmapFree(bitmap.get());
        return nullptr;
    }
    bitmap->viewPerspective = image.viewPerspective;
    bitmap->dpiX = image.dpiX;
    bitmap->dpiY = image.dpiY;
    // Ownership leaves the unique_ptr only on success; on the failure paths it deletes the
    // descriptor.
    return bitmap.release();
}

namespace {

Image describedBy(const BitmapDescriptor& bitmap) {
    Image image;
    image.width = bitmap.width;
    image.height = bitmap.height;
    image.bitsPerPixel = bitmap.bitsPerPixel;
    image.stride = bitmap.bytesPerRow;
    // Any value but 1 becomes 4, which toRgba reads as bottom row first.
    image.viewPerspective = bitmap.viewPerspective == 1 ? 1 : 4;
    image.dpiX = bitmap.dpiX;
    image.dpiY = bitmap.dpiY;
    return image;
}

void fillFrom(Image& image, orvkrnu::BitmapContents& contents) {
    image.pixels = std::move(contents.pixels);
    image.palette = std::move(contents.palette);
    image.alpha = contents.alpha;
    image.mask = std::move(contents.mask);
    image.maskStride = contents.maskStride;
}

}  // namespace

Image imageFromBitmap(const BitmapDescriptor& bitmap) {
    Image image = describedBy(bitmap);
    orvkrnu::BitmapContents contents;
    // If the copy fails, the image still carries the size, depth and resolution, but fillFrom has
    // given it no pixels.
    if (orvkrnu::copyBitmapContents(bitmap, contents)) fillFrom(image, contents);
    return image;
}

// Takes the bitmap by non-const reference because its contents are taken, not copied; the
// descriptor itself remains the caller's to free.
Image takeImageFromBitmap(BitmapDescriptor& bitmap) {
    Image image = describedBy(bitmap);
    orvkrnu::BitmapContents contents;
    if (orvkrnu::takeBitmapContents(bitmap, contents)) fillFrom(image, contents);
    return image;
}

void freeBitmap(BitmapDescriptor* bitmap) {
    if (bitmap == nullptr) return;
    // The kernel's part goes first, while the descriptor it is reached through still exists.
    krnBitmapFree(bitmap);
    delete bitmap;
}

}  // namespace orv
