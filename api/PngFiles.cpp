// PNG files of the C++ API's images: written through the kernel's encoder straight
// from the image's rows, read through the kernel's decoder.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "api/Api.h"
#include "api/Image.h"
#include "orvkrnu/Access.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/png/Codec.h"

namespace orv {

namespace {

namespace png = orvkrnu::png;

// Any side PNG can have: the budget of pixel storage is what bounds a picture.
constexpr orvkrnu::png::Limits kPngLimits = {0x7FFFFFFF, 64u << 20};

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
        const uint32_t c = orvkrnu::pixel555ToRgb(row[2 * x] | (row[2 * x + 1] << 8));
        rgb[0] = static_cast<uint8_t>(c >> 16);
        rgb[1] = static_cast<uint8_t>(c >> 8);
        rgb[2] = static_cast<uint8_t>(c);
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
        picture.ppmX = png::ppmOf(image.dpiX);
        picture.ppmY = png::ppmOf(image.dpiY);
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
        alphas = png::alphasOf(plan);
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
                        const uint32_t i = orvkrnu::pixelIndex(row, static_cast<int32_t>(x), image.bitsPerPixel);
                        orvkrnu::setPixelIndex(out + (b - begin), static_cast<int32_t>(k), depth,
                                               png::remapIndex(plan, i, masked(m, x)));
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
                    png::paletteRgba(image.palette[orvkrnu::pixelIndex(row, static_cast<int32_t>(x), bits)], masked(m, x),
                                     px);
                    return;
                }
                colourOf(row, x, bits, px);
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
    if (!file.f) return fail(error, errnoText());
    std::setvbuf(file.f, nullptr, _IOFBF, 256 * 1024);
    bool refused = false;
    const png::ByteSink sink = [&](const uint8_t* data, size_t size) {
        refused = std::fwrite(data, 1, size, file.f) != size;
        return !refused;
    };
    std::string why;
    // A write the disk refused, now or at the flush of the close: the system says why.
    if (!png::encode(picture, rows, sink, &why)) return fail(error, refused ? errnoText() : "the PNG encoder failed: " + why);
    if (!file.close()) return fail(error, errnoText());
    return true;
}

namespace {

// A picture PNG holds as 8-bit RGB or RGBA, decoded by the kernel's fast decoder
// straight into the image's rows; nullopt for a stream of another kind.
std::optional<bool> readTruecolour(const std::string& path, FILE* f, Image& image, std::string* error, Limit* aboveLimit) {
    const png::ByteSource source = [f](uint8_t* buffer, size_t size) -> int64_t {
        const size_t got = std::fread(buffer, 1, size, f);
        return got == 0 && std::ferror(f) ? -1 : static_cast<int64_t>(got);
    };
    std::string refused;
    bool opaque = true;
    const auto begin = [&](const png::Header& h) {
        const int32_t bits = h.colourType == png::ColourType::Rgba ? 32 : 24;
        const Limit limit = aboveLimits(h.width, h.height, bits);
        if (limit != Limit::None) {
            if (aboveLimit != nullptr) *aboveLimit = limit;
            refused = path + ": " + limitDescription(limit, h.width, h.height, bits);
            return false;
        }
        image = Image{};
        image.width = static_cast<int32_t>(h.width);
        image.height = static_cast<int32_t>(h.height);
        image.bitsPerPixel = bits;
        image.stride = strideOf(image.width, bits);
        image.viewPerspective = 1;
        if (h.resolution) {
            image.dpiX = png::dpiOf(h.ppmX);
            image.dpiY = png::dpiOf(h.ppmY);
        }
        try {
            // aboveLimits held the 64-bit size to what a block can hold, so it fits in size_t.
            image.pixels.assign(static_cast<size_t>(storageBytes(h.width, h.height, bits)), 0);
        } catch (const std::bad_alloc&) {
            refused = path + ": out of memory";
            return false;
        }
        return true;
    };
    const auto row = [&](uint32_t y, const uint8_t* in) {
        uint8_t* out = image.row(static_cast<int32_t>(y));
        const auto w = static_cast<size_t>(image.width);
        if (image.bitsPerPixel == 24) {
            for (size_t x = 0; x < w; ++x, in += 3, out += 3) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            }
            return true;
        }
        uint8_t all = 255;
        for (size_t x = 0; x < w; ++x, in += 4, out += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = in[3];
            all &= in[3];
        }
        opaque = opaque && all == 255;
        return true;
    };
    std::string why;
    switch (png::decodeTruecolour(source, kPngLimits, begin, row, &why)) {
        case png::FastOutcome::OtherKind: return std::nullopt;
        case png::FastOutcome::Stopped: image = Image{}; return fail(error, refused);
        case png::FastOutcome::Failed: image = Image{}; return fail(error, path + ": " + why);
        case png::FastOutcome::Decoded: break;
    }
    if (image.bitsPerPixel == 32 && opaque) {
        // An RGBA stream all of whose pixels are opaque is a 24-bit picture: the rows
        // close up in place, each 24-bit pixel at or before the 32-bit one it comes from.
        const int32_t stride = strideOf(image.width, 24);
        for (int32_t y = 0; y < image.height; ++y) {
            const uint8_t* in = image.row(y);
            uint8_t* out = image.pixels.data() + static_cast<size_t>(y) * stride;
            for (int32_t x = 0; x < image.width; ++x) {
                out[3 * x] = in[4 * x];
                out[3 * x + 1] = in[4 * x + 1];
                out[3 * x + 2] = in[4 * x + 2];
            }
        }
        image.bitsPerPixel = 24;
        image.stride = stride;
        image.pixels.resize(static_cast<size_t>(stride) * image.height);
    }
    image.alpha = image.bitsPerPixel == 32;
    return true;
}

}  // namespace

bool readPng(const std::string& path, Image& image, std::string* error, Limit* aboveLimit) {
    if (aboveLimit != nullptr) *aboveLimit = Limit::None;
    std::vector<uint8_t> stream;
    {
        File file(path, "rb");
        if (!file.f) return fail(error, "cannot open " + path);
        if (const std::optional<bool> done = readTruecolour(path, file.f, image, error, aboveLimit)) return *done;
        std::rewind(file.f);
        if (!readAll(file.f, stream)) return fail(error, "cannot read " + path);
    }
    png::Header header;
    std::string why;
    if (!png::readHeader(stream.data(), stream.size(), kPngLimits, header, &why))
        return fail(error, path + ": not a PNG file (" + why + ")");
    // Palette streams keep their depth; the others are decoded as RGBA, four bytes a pixel.
    const bool indexed = header.colourType == png::ColourType::Indexed && !header.transparency;
    const int32_t bits = indexed ? (header.bitDepth == 2 ? 4 : header.bitDepth) : 32;
    if (const Limit limit = aboveLimits(header.width, header.height, bits); limit != Limit::None) {
        if (aboveLimit != nullptr) *aboveLimit = limit;
        return fail(error, path + ": " + limitDescription(limit, header.width, header.height, bits));
    }
    image = Image{};
    image.width = static_cast<int32_t>(header.width);
    image.height = static_cast<int32_t>(header.height);
    image.viewPerspective = 1;
    if (header.resolution) {
        image.dpiX = png::dpiOf(header.ppmX);
        image.dpiY = png::dpiOf(header.ppmY);
    }
    if (indexed) {
        std::vector<uint8_t> packed;
        std::vector<PaletteEntry> entries;
        if (!png::decodeIndexed(stream.data(), stream.size(), kPngLimits, packed, entries, &why))
            return fail(error, path + ": " + why);
        image.bitsPerPixel = bits;
        image.stride = strideOf(image.width, bits);
        try {
            image.pixels.assign(static_cast<size_t>(storageBytes(header.width, header.height, bits)), 0);
        } catch (const std::bad_alloc&) {
            return fail(error, path + ": out of memory");
        }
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
        image.palette.assign(size_t{1} << bits, PaletteEntry{0, 0, 0, 0});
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
