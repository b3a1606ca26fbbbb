#include "api/Image.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "api/Api.h"
#include "kernel/Services.h"
#include "orvkrnu/Access.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/PngCodec.h"

namespace orv {

namespace {


uint8_t expand5(uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }

constexpr orvkrnu::png::Limits kPngLimits = {1u << 16, 64u << 20};

// A file by its UTF-8 path (orv::openFile), closed at the end of the scope.
struct File {
    FILE* f;
    File(const std::string& path, const char* mode) : f(openFile(path, mode)) {}
    ~File() {
        if (f) std::fclose(f);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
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

// The whole file; false when it cannot be read, or not held in memory.
bool readAll(FILE* f, std::vector<uint8_t>& bytes) {
    try {
        uint8_t buffer[64 * 1024];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return std::ferror(f) == 0;
}

bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

}  // namespace

int32_t strideOf(int32_t width, int32_t bits) { return orvkrnu::bitmapRowBytes(width, bits); }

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
    namespace png = orvkrnu::png;
    png::Picture picture;
    picture.width = static_cast<uint32_t>(image.width);
    picture.height = static_cast<uint32_t>(image.height);
    std::vector<uint8_t> rows;
    std::vector<PaletteEntry> palette;
    const bool indexed = image.bitsPerPixel <= 8 && image.mask.empty() && image.bitsPerPixel != 2;
    if (indexed) {
        picture.colourType = png::ColourType::Indexed;
        picture.bitDepth = static_cast<uint8_t>(image.bitsPerPixel);
        palette.assign(size_t{1} << image.bitsPerPixel, PaletteEntry{0, 0, 0, 0});
        for (size_t i = 0; i < palette.size() && i < image.palette.size(); ++i) palette[i] = image.palette[i];
        picture.palette = palette.data();
        picture.paletteCount = static_cast<uint32_t>(palette.size());
        const size_t rowBytes = png::rowBytes(picture.width, picture.bitDepth);
        for (int32_t y = 0; y < image.height; ++y) {
            const uint8_t* r = image.row(image.viewPerspective == 1 ? y : image.height - 1 - y);
            rows.insert(rows.end(), r, r + rowBytes);
        }
    } else {
        picture.colourType = png::ColourType::Rgba;
        picture.bitDepth = 8;
        rows = toRgba(image);
    }
    picture.rows = rows.data();
    if (image.dpiX > 0 && image.dpiY > 0) {
        picture.ppmX = static_cast<uint32_t>((image.dpiX * 10000u + 127u) / 254u);
        picture.ppmY = static_cast<uint32_t>((image.dpiY * 10000u + 127u) / 254u);
    }
    std::vector<uint8_t> stream;
    std::string why;
    if (!png::encode(picture, stream, &why)) return fail(error, "the PNG encoder failed: " + why);
    File file(path, "wb");
    if (!file.f) return fail(error, systemError());
    // A write the disk refused, now or at the flush of the close: the system says why.
    if (std::fwrite(stream.data(), 1, stream.size(), file.f) != stream.size()) return fail(error, systemError());
    if (!file.close()) return fail(error, systemError());
    return true;
}

bool readPng(const std::string& path, Image& image, std::string* error, bool* aboveLimit) {
    namespace png = orvkrnu::png;
    if (aboveLimit != nullptr) *aboveLimit = false;
    std::vector<uint8_t> stream;
    {
        File file(path, "rb");
        if (!file.f) return fail(error, "cannot open " + path);
        if (!readAll(file.f, stream)) return fail(error, "cannot read " + path);
    }
    png::Header header;
    std::string why;
    if (!png::readHeader(stream.data(), stream.size(), kPngLimits, header, &why))
        return fail(error, path + ": not a PNG file (" + why + ")");
    if (orvkrnu::abovePixelLimit(header.width, header.height)) {
        if (aboveLimit != nullptr) *aboveLimit = true;
        return fail(error, path + ": the image is " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                               " pixels, above the limit of " + std::to_string(orvkrnu::pixelLimit()));
    }
    image = Image{};
    image.width = static_cast<int32_t>(header.width);
    image.height = static_cast<int32_t>(header.height);
    image.viewPerspective = 1;
    if (header.resolution) {
        image.dpiX = static_cast<int32_t>((static_cast<uint64_t>(header.ppmX) * 254 + 5000) / 10000);
        image.dpiY = static_cast<int32_t>((static_cast<uint64_t>(header.ppmY) * 254 + 5000) / 10000);
    }
    if (header.colourType == png::ColourType::Indexed && !header.transparency) {
        std::vector<uint8_t> packed;
        std::vector<PaletteEntry> entries;
        if (!png::decodeIndexed(stream.data(), stream.size(), kPngLimits, packed, entries, &why))
            return fail(error, path + ": " + why);
        const int32_t depth = header.bitDepth == 2 ? 4 : header.bitDepth;
        image.bitsPerPixel = depth;
        image.stride = strideOf(image.width, depth);
        image.pixels.assign(static_cast<size_t>(image.stride) * image.height, 0);
        const size_t inRow = png::rowBytes(header.width, header.bitDepth);
        for (int32_t y = 0; y < image.height; ++y) {
            const uint8_t* in = packed.data() + inRow * y;
            uint8_t* out = image.row(y);
            if (header.bitDepth == 2) {
                for (int32_t x = 0; x < image.width; ++x) {
                    const uint32_t i = orvkrnu::pixelIndex(in, x, 2);
                    orvkrnu::setPixelIndex(out, x, 4, i);
                }
            } else {
                std::memcpy(out, in, inRow);
            }
        }
        image.palette.assign(size_t{1} << depth, PaletteEntry{0, 0, 0, 0});
        for (size_t i = 0; i < entries.size() && i < image.palette.size(); ++i) image.palette[i] = entries[i];
        return true;
    }
    std::vector<uint8_t> rgba;
    if (!png::decodeRgba(stream.data(), stream.size(), kPngLimits, rgba, &why)) return fail(error, path + ": " + why);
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
    const size_t size = static_cast<size_t>(bitmap->bytesPerRow) * static_cast<size_t>(bitmap->height);
    const size_t n = std::min(size, image.pixels.size());
    uint8_t* pixels = orvkrnu::bitmapPixels(*bitmap);
    if (n > 0 && pixels != nullptr) std::memcpy(pixels, image.pixels.data(), n);
    if (!orvkrnu::setBitmapTransparency(*bitmap, image.alpha, image.mask, image.maskStride)) {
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
    return bitmap.release();
}

namespace {

Image describedBy(const BitmapDescriptor& bitmap) {
    Image image;
    image.width = bitmap.width;
    image.height = bitmap.height;
    image.bitsPerPixel = bitmap.bitsPerPixel;
    image.stride = bitmap.bytesPerRow;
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
    if (orvkrnu::copyBitmapContents(bitmap, contents)) fillFrom(image, contents);
    return image;
}

Image takeImageFromBitmap(BitmapDescriptor& bitmap) {
    Image image = describedBy(bitmap);
    orvkrnu::BitmapContents contents;
    if (orvkrnu::takeBitmapContents(bitmap, contents)) fillFrom(image, contents);
    return image;
}

void freeBitmap(BitmapDescriptor* bitmap) {
    if (bitmap == nullptr) return;
    krnBitmapFree(bitmap);
    delete bitmap;
}

}  // namespace orv
