// PNG files of the C++ API's images: written through the kernel's encoder straight
// from the image's rows, read through the kernel's decoder.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/Api.h"
#include "api/Image.h"
#include "orvkrnu/Access.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/PngCodec.h"

namespace orv {

namespace {

namespace png = orvkrnu::png;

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


uint8_t expand5(uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }

// The image's rows from the top of the picture.
const uint8_t* pictureRow(const Image& image, uint32_t y) {
    return image.row(image.viewPerspective == 1 ? static_cast<int32_t>(y) : image.height - 1 - static_cast<int32_t>(y));
}
const uint8_t* pictureMaskRow(const Image& image, uint32_t y) {
    const int32_t stored = image.viewPerspective == 1 ? static_cast<int32_t>(y) : image.height - 1 - static_cast<int32_t>(y);
    return image.mask.data() + static_cast<size_t>(stored) * image.maskStride;
}
bool masked(const uint8_t* maskRow, size_t x) { return (maskRow[x / 8] & (0x80 >> (x & 7))) != 0; }

// Whether the image has an AND mask that makes some pixel transparent.
bool maskMakesTransparent(const Image& image) {
    if (image.alpha || image.mask.empty()) return false;
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* m = pictureMaskRow(image, static_cast<uint32_t>(y));
        for (int32_t x = 0; x < image.width; ++x)
            if (masked(m, static_cast<size_t>(x))) return true;
    }
    return false;
}

// Bytes [begin, end) of a row of `n`-byte pixels, each made by pixel(x, bytes).
template <class Pixel>
void pixelBytes(size_t begin, size_t end, size_t n, uint8_t* out, Pixel pixel) {
    uint8_t px[4];
    size_t i = begin;
    while (i < end && i % n != 0) {  // the end of a pixel the piece starts inside
        pixel(i / n, px);
        *out++ = px[i % n];
        ++i;
    }
    for (; i + n <= end; i += n, out += n) pixel(i / n, out);
    if (i < end) {
        pixel(i / n, px);
        std::memcpy(out, px, end - i);
    }
}

// How a palette image goes into a palette PNG: false where it cannot (an 8-bit image
// whose opaque pixels use all 256 entries while others are transparent).
bool planPalette(const Image& image, png::PaletteTransparency& plan, bool& transparency) {
    const int32_t bits = image.bitsPerPixel;
    transparency = maskMakesTransparent(image);
    if (!transparency) {
        plan = png::PaletteTransparency{};
        plan.depth = static_cast<uint8_t>(bits);
        plan.entries = 1u << bits;
        return true;
    }
    bool opaque[256] = {}, clear[256] = {};
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = pictureRow(image, static_cast<uint32_t>(y));
        const uint8_t* m = pictureMaskRow(image, static_cast<uint32_t>(y));
        for (int32_t x = 0; x < image.width; ++x) {
            const uint32_t i = orvkrnu::pixelIndex(row, x, bits);
            (masked(m, static_cast<size_t>(x)) ? clear : opaque)[i] = true;
        }
    }
    return png::planTransparency(bits, opaque, clear, plan);
}

bool truecolourHasAlpha(const Image& image) {
    if (image.bitsPerPixel == 32 && image.alpha) {
        for (int32_t y = 0; y < image.height; ++y) {
            const uint8_t* row = image.row(y);
            for (int32_t x = 0; x < image.width; ++x)
                if (row[4 * x + 3] != 255) return true;
        }
        return false;
    }
    return maskMakesTransparent(image);
}

// The colour of pixel x of a 16, 24 or 32-bit row as R, G, B.
void colourOf(const uint8_t* row, size_t x, int32_t bits, uint8_t* rgb) {
    if (bits == 16) {
        const uint32_t p = row[2 * x] | (row[2 * x + 1] << 8);
        rgb[0] = expand5((p >> 10) & 0x1F);
        rgb[1] = expand5((p >> 5) & 0x1F);
        rgb[2] = expand5(p & 0x1F);
        return;
    }
    const uint8_t* p = row + (bits / 8) * x;
    rgb[0] = p[2];
    rgb[1] = p[1];
    rgb[2] = p[0];
}

}  // namespace

void setPngThreads(uint32_t threads) { png::setEncoderThreads(threads); }

bool writePng(const std::string& path, const Image& image, std::string* error) {
    const int32_t bits = image.bitsPerPixel;
    if (image.width <= 0 || image.height <= 0) return fail(error, "the PNG encoder failed: an empty picture");
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return fail(error, "the PNG encoder failed: no PNG kind for " + std::to_string(bits) + " bits per pixel");
    png::Picture picture;
    picture.width = static_cast<uint32_t>(image.width);
    picture.height = static_cast<uint32_t>(image.height);
    if (image.dpiX > 0 && image.dpiY > 0) {
        picture.ppmX = static_cast<uint32_t>((image.dpiX * 10000u + 127u) / 254u);
        picture.ppmY = static_cast<uint32_t>((image.dpiY * 10000u + 127u) / 254u);
    }
    std::vector<PaletteEntry> palette;
    std::vector<uint8_t> alphas;
    png::PaletteTransparency plan;
    bool transparency = false;
    png::RowBytes rows;
    const bool indexed = bits <= 8 && planPalette(image, plan, transparency);
    if (indexed) {
        picture.colourType = png::ColourType::Indexed;
        picture.bitDepth = plan.depth;
        palette.assign(plan.entries, PaletteEntry{0, 0, 0, 0});
        for (size_t i = 0; i < palette.size() && i < image.palette.size(); ++i) palette[i] = image.palette[i];
        for (uint32_t i = 0; i < plan.alphaCount; ++i) alphas.push_back(plan.clear[i] ? 0 : 255);
        if (!transparency) {
            rows = [&image](uint32_t y, size_t begin, size_t end, uint8_t* out) {
                std::memcpy(out, pictureRow(image, y) + begin, end - begin);
            };
        } else {
            const auto depth = static_cast<int32_t>(plan.depth);
            rows = [&image, &plan, depth](uint32_t y, size_t begin, size_t end, uint8_t* out) {
                const uint8_t* row = pictureRow(image, y);
                const uint8_t* m = pictureMaskRow(image, y);
                const size_t perByte = static_cast<size_t>(8 / depth);
                std::memset(out, 0, end - begin);
                for (size_t b = begin; b < end; ++b) {
                    for (size_t k = 0; k < perByte; ++k) {
                        const size_t x = b * perByte + k;
                        if (x >= static_cast<size_t>(image.width)) break;
                        uint32_t i = orvkrnu::pixelIndex(row, static_cast<int32_t>(x), image.bitsPerPixel);
                        if (masked(m, x) && !plan.clear[i]) i = plan.shared;
                        orvkrnu::setPixelIndex(out + (b - begin), static_cast<int32_t>(k), depth, i);
                    }
                }
            };
        }
    } else if (!truecolourHasAlpha(image)) {
        picture.colourType = png::ColourType::Rgb;
        rows = [&image, bits](uint32_t y, size_t begin, size_t end, uint8_t* out) {
            const uint8_t* row = pictureRow(image, y);
            pixelBytes(begin, end, 3, out, [&](size_t x, uint8_t* px) { colourOf(row, x, bits, px); });
        };
    } else {
        picture.colourType = png::ColourType::Rgba;
        const bool alpha = bits == 32 && image.alpha;
        rows = [&image, bits, alpha](uint32_t y, size_t begin, size_t end, uint8_t* out) {
            const uint8_t* row = pictureRow(image, y);
            const uint8_t* m = alpha ? nullptr : pictureMaskRow(image, y);
            pixelBytes(begin, end, 4, out, [&](size_t x, uint8_t* px) {
                if (bits <= 8) {
                    const PaletteEntry& e = image.palette[orvkrnu::pixelIndex(row, static_cast<int32_t>(x), bits)];
                    px[0] = e.red;
                    px[1] = e.green;
                    px[2] = e.blue;
                } else {
                    colourOf(row, x, bits, px);
                }
                px[3] = alpha ? row[4 * x + 3] : masked(m, x) ? 0 : 255;
            });
        };
    }
    if (indexed) {
        picture.palette = palette.data();
        picture.paletteCount = static_cast<uint32_t>(palette.size());
        picture.alphas = alphas.data();
        picture.alphaCount = static_cast<uint32_t>(alphas.size());
    }

    File file(path, "wb");
    if (!file.f) return fail(error, systemError());
    std::setvbuf(file.f, nullptr, _IOFBF, 256 * 1024);
    bool refused = false;
    const png::ByteSink sink = [&](const uint8_t* data, size_t size) {
        refused = std::fwrite(data, 1, size, file.f) != size;
        return !refused;
    };
    std::string why;
    // A write the disk refused, now or at the flush of the close: the system says why.
    if (!png::encode(picture, rows, sink, &why)) return fail(error, refused ? systemError() : "the PNG encoder failed: " + why);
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


}  // namespace orv
