#include "api/Image.h"

#include <spng.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kernel/Services.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Internal.h"

namespace orv {

namespace {


uint8_t expand5(uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }

struct Context {
    spng_ctx* ctx;
    explicit Context(int flags) : ctx(spng_ctx_new(flags)) {}
    ~Context() { spng_ctx_free(ctx); }
};

struct File {
    FILE* f;
    File(const std::string& path, const char* mode) : f(std::fopen(path.c_str(), mode)) {}
    ~File() {
        if (f) std::fclose(f);
    }
    // Closes the file; false when a write failed, including those of the bytes stdio
    // still held, which only the flush at the close sends.
    bool close() {
        const bool written = std::fflush(f) == 0 && !std::ferror(f);
        const int saved = errno;
        const bool closed = std::fclose(f) == 0;
        f = nullptr;
        if (!written) errno = saved;
        return written && closed;
    }
};

// The system's words for errno, lower case, as a sentence part.
std::string systemError() {
    std::string why = std::strerror(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return why;
}

bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

}  // namespace

int32_t strideOf(int32_t width, int32_t bits) { return orvkrnu::rowStride(width, bits); }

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
                    if (i < image.palette.size()) {
                        r = image.palette[i].red;
                        g = image.palette[i].green;
                        b = image.palette[i].blue;
                    }
                    break;
                }
                case 16: {
                    const uint32_t p = row[2 * x] | (row[2 * x + 1] << 8);
                    r = expand5((p >> 10) & 0x1F);
                    g = expand5((p >> 5) & 0x1F);
                    b = expand5(p & 0x1F);
                    break;
                }
                case 24: b = row[3 * x]; g = row[3 * x + 1]; r = row[3 * x + 2]; break;
                case 32:
                    b = row[4 * x]; g = row[4 * x + 1]; r = row[4 * x + 2];
                    if (image.alpha) a = row[4 * x + 3];
                    break;
                default: break;
            }
            if (!image.alpha && !image.mask.empty()) {
                const uint8_t* m = image.mask.data() + static_cast<size_t>(stored) * image.maskStride;
                if (m[x / 8] & (0x80 >> (x & 7))) a = 0;
            }
            o[0] = r; o[1] = g; o[2] = b; o[3] = a;
        }
    }
    return out;
}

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

bool writePng(const std::string& path, const Image& image, std::string* error) {
    File file(path, "wb");
    if (!file.f) return fail(error, systemError());
    Context c(SPNG_CTX_ENCODER);
    spng_set_png_file(c.ctx, file.f);
    spng_ihdr ihdr{};
    ihdr.width = static_cast<uint32_t>(image.width);
    ihdr.height = static_cast<uint32_t>(image.height);
    std::vector<uint8_t> rows;
    const bool indexed = image.bitsPerPixel <= 8 && image.mask.empty() && image.bitsPerPixel != 2;
    if (indexed) {
        ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
        ihdr.bit_depth = static_cast<uint8_t>(image.bitsPerPixel);
        spng_plte plte{};
        plte.n_entries = 1u << image.bitsPerPixel;
        for (uint32_t i = 0; i < plte.n_entries && i < image.palette.size(); ++i) {
            plte.entries[i].red = image.palette[i].red;
            plte.entries[i].green = image.palette[i].green;
            plte.entries[i].blue = image.palette[i].blue;
        }
        spng_set_ihdr(c.ctx, &ihdr);
        spng_set_plte(c.ctx, &plte);
        const size_t rowBytes = (static_cast<size_t>(image.width) * image.bitsPerPixel + 7) / 8;
        for (int32_t y = 0; y < image.height; ++y) {
            const uint8_t* r = image.row(image.viewPerspective == 1 ? y : image.height - 1 - y);
            rows.insert(rows.end(), r, r + rowBytes);
        }
    } else {
        ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
        ihdr.bit_depth = 8;
        rows = toRgba(image);
    }
    if (!indexed) spng_set_ihdr(c.ctx, &ihdr);
    if (image.dpiX > 0 && image.dpiY > 0) {
        spng_phys phys{};
        phys.ppu_x = static_cast<uint32_t>((image.dpiX * 10000u + 127u) / 254u);
        phys.ppu_y = static_cast<uint32_t>((image.dpiY * 10000u + 127u) / 254u);
        phys.unit_specifier = 1;
        spng_set_phys(c.ctx, &phys);
    }
    const int rc = spng_encode_image(c.ctx, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    if (rc != 0) {
        // A write the disk refused shows as the encoder's I/O error: the system says why.
        if (rc == SPNG_IO_ERROR && std::ferror(file.f)) return fail(error, systemError());
        return fail(error, std::string("the PNG encoder failed: ") + spng_strerror(rc));
    }
    if (!file.close()) return fail(error, systemError());
    return true;
}

bool readPng(const std::string& path, Image& image, std::string* error, bool* aboveLimit) {
    if (aboveLimit != nullptr) *aboveLimit = false;
    File file(path, "rb");
    if (!file.f) return fail(error, "cannot open " + path);
    Context c(0);
    spng_set_image_limits(c.ctx, 1u << 16, 1u << 16);
    spng_set_chunk_limits(c.ctx, 64u << 20, 64u << 20);
    spng_set_png_file(c.ctx, file.f);
    spng_ihdr ihdr{};
    int rc = spng_get_ihdr(c.ctx, &ihdr);
    if (rc != 0) return fail(error, path + ": not a PNG file (" + spng_strerror(rc) + ")");
    if (orvkrnu::abovePixelLimit(ihdr.width, ihdr.height)) {
        if (aboveLimit != nullptr) *aboveLimit = true;
        return fail(error, path + ": the image is " + std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height) +
                               " pixels, above the limit of " + std::to_string(orvkrnu::pixelLimit()));
    }
    image = Image{};
    image.width = static_cast<int32_t>(ihdr.width);
    image.height = static_cast<int32_t>(ihdr.height);
    image.viewPerspective = 1;
    spng_phys phys{};
    if (spng_get_phys(c.ctx, &phys) == 0 && phys.unit_specifier == 1) {
        image.dpiX = static_cast<int32_t>((static_cast<uint64_t>(phys.ppu_x) * 254 + 5000) / 10000);
        image.dpiY = static_cast<int32_t>((static_cast<uint64_t>(phys.ppu_y) * 254 + 5000) / 10000);
    }
    spng_trns trns{};
    const bool hasTrns = spng_get_trns(c.ctx, &trns) == 0;
    if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED && !hasTrns) {
        spng_plte plte{};
        if ((rc = spng_get_plte(c.ctx, &plte)) != 0) return fail(error, path + ": " + spng_strerror(rc));
        size_t size = 0;
        if ((rc = spng_decoded_image_size(c.ctx, SPNG_FMT_PNG, &size)) != 0) return fail(error, path + ": " + spng_strerror(rc));
        std::vector<uint8_t> packed(size);
        if ((rc = spng_decode_image(c.ctx, packed.data(), size, SPNG_FMT_PNG, 0)) != 0)
            return fail(error, path + ": " + spng_strerror(rc));
        const int32_t depth = ihdr.bit_depth == 2 ? 4 : ihdr.bit_depth;
        image.bitsPerPixel = depth;
        image.stride = strideOf(image.width, depth);
        image.pixels.assign(static_cast<size_t>(image.stride) * image.height, 0);
        const size_t inRow = size / ihdr.height;
        for (int32_t y = 0; y < image.height; ++y) {
            const uint8_t* in = packed.data() + inRow * y;
            uint8_t* out = image.row(y);
            if (ihdr.bit_depth == 2) {
                for (int32_t x = 0; x < image.width; ++x) {
                    const uint32_t i = orvkrnu::pixelIndex(in, x, 2);
                    orvkrnu::setPixelIndex(out, x, 4, i);
                }
            } else {
                std::memcpy(out, in, inRow);
            }
        }
        image.palette.assign(size_t{1} << depth, PaletteEntry{0, 0, 0, 0});
        for (uint32_t i = 0; i < plte.n_entries && i < image.palette.size(); ++i)
            image.palette[i] = {plte.entries[i].blue, plte.entries[i].green, plte.entries[i].red, 0};
        return true;
    }
    size_t size = 0;
    if ((rc = spng_decoded_image_size(c.ctx, SPNG_FMT_RGBA8, &size)) != 0) return fail(error, path + ": " + spng_strerror(rc));
    std::vector<uint8_t> rgba(size);
    if ((rc = spng_decode_image(c.ctx, rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) != 0)
        return fail(error, path + ": " + spng_strerror(rc));
    const int32_t dpiX = image.dpiX, dpiY = image.dpiY;
    image = fromRgba(rgba, image.width, image.height);
    image.dpiX = dpiX;
    image.dpiY = dpiY;
    return true;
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
    orvkrnu::BitmapStore* store = orvkrnu::storeOf(bitmap);
    const size_t n = std::min(store->pixels.size(), image.pixels.size());
    if (n > 0) std::memcpy(store->pixels.data(), image.pixels.data(), n);
    store->alpha = image.alpha;
    store->mask = image.mask;
    store->maskStride = image.maskStride;
    bitmap->dpiX = image.dpiX;
    bitmap->dpiY = image.dpiY;
    return bitmap;
}

Image imageFromBitmap(const BitmapDescriptor& bitmap) {
    Image image;
    image.width = bitmap.width;
    image.height = bitmap.height;
    image.bitsPerPixel = bitmap.bitsPerPixel;
    image.stride = bitmap.bytesPerRow;
    image.viewPerspective = bitmap.viewPerspective == 1 ? 1 : 4;
    image.dpiX = bitmap.dpiX;
    image.dpiY = bitmap.dpiY;
    if (const orvkrnu::BitmapStore* store = orvkrnu::storeOf(&bitmap)) {
        image.pixels = store->pixels;
        if (bitmap.bitsPerPixel <= 8) image.palette.assign(store->palette, store->palette + (1 << bitmap.bitsPerPixel));
        image.alpha = store->alpha;
        image.mask = store->mask;
        image.maskStride = store->maskStride;
    }
    return image;
}

void freeBitmap(BitmapDescriptor* bitmap) {
    if (bitmap == nullptr) return;
    krnBitmapFree(bitmap);
    delete bitmap;
}

}  // namespace orv
