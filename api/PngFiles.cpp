// PNG files of the C++ API's images: written through the kernel's encoder straight
// from the image's rows, read through the kernel's decoder.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "api/Api.h"
#include "api/Image.h"
#include "kernel/RowCopy.h"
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
void setSmallestPng(bool smallest) { png::setSmallestStreams(smallest); }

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
                CopyRowBytes(out, pictureRow(image, y) + begin, end - begin);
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

    // The stream's buffer, ours: stdio asks the system for a buffer size of its own
    // choosing otherwise (a stat a file), and outlives the stream.
    constexpr size_t kStreamBuffer = 256 * 1024;
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kStreamBuffer]);
    File file(path, "wb");
    if (!file.f) return fail(error, errnoText());
    if (buffer) std::setvbuf(file.f, buffer.get(), _IOFBF, kStreamBuffer);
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

// The pixel storage of a picture that readPng decodes into, counted against the
// process's budget: false with the reason (and the budget as the limit) when it cannot be had.
bool allocatePicture(const std::string& path, Image& image, std::string& refused, Limit* aboveLimit) {
    const uint64_t bytes = storageBytes(image.width, image.height, image.bitsPerPixel);
    bool overBudget = false;
    // aboveLimits held the 64-bit size to what a block can hold, so it fits in size_t.
    if (image.pixels.assignWithinBudget(static_cast<size_t>(bytes), overBudget)) return true;
    if (!overBudget) {
        refused = path + ": out of memory";
        return false;
    }
    if (aboveLimit != nullptr) *aboveLimit = Limit::Storage;
    refused = path + ": the image's " + std::to_string(bytes) + " bytes of pixel storage do not fit in what other " +
              "images of this process leave of the limit of " + std::to_string(maxMemory());
    return false;
}

// An RGBA picture all of whose pixels are opaque becomes a 24-bit one: the rows close
// up in place, each 24-bit pixel at or before the 32-bit one it comes from.
void dropOpaqueAlpha(Image& image, bool opaque) {
    if (image.bitsPerPixel == 32 && opaque) {
        const int32_t stride = strideOf(image.width, 24);
        for (int32_t y = 0; y < image.height; ++y) {
            const uint8_t* in = image.row(y);
            uint8_t* out = image.pixels.data() + static_cast<size_t>(y) * stride;
            for (int32_t x = 0; x < image.width; ++x) {
                out[3 * x] = in[4 * x];
                out[3 * x + 1] = in[4 * x + 1];
                out[3 * x + 2] = in[4 * x + 2];
            }
            // The padding after the pixels held the 32-bit row's bytes: rows end in zeros.
            std::memset(out + 3 * static_cast<size_t>(image.width), 0, static_cast<size_t>(stride) - 3 * image.width);
        }
        image.bitsPerPixel = 24;
        image.stride = stride;
        image.pixels.resize(static_cast<size_t>(stride) * image.height);
    }
    image.alpha = image.bitsPerPixel == 32;
}

// Whether every pixel of an RGBA or BGRA row is opaque.
bool opaqueRow(const uint8_t* row, int32_t width) {
    uint8_t all = 255;
    for (int32_t x = 0; x < width; ++x) all &= row[4 * x + 3];
    return all == 255;
}

// The image a header describes, without pixels yet; false when it is above the limits.
bool describeImage(const std::string& path, const png::Header& h, int32_t bits, Image& image, std::string& refused,
                   Limit* aboveLimit) {
    if (const Limit limit = aboveLimits(h.width, h.height, bits); limit != Limit::None) {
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
    return true;
}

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
        return describeImage(path, h, h.colourType == png::ColourType::Rgba ? 32 : 24, image, refused, aboveLimit);
    };
    const auto row = [&](uint32_t y, const uint8_t* in) {
        // The storage is made once the first row has decoded: a header alone costs none.
        if (y == 0 && !allocatePicture(path, image, refused, aboveLimit)) return false;
        uint8_t* out = image.row(static_cast<int32_t>(y));
        const size_t pixel = image.bitsPerPixel / 8;
        std::memcpy(out, in, static_cast<size_t>(image.width) * pixel);
        png::swapRedBlue(out, static_cast<uint32_t>(image.width), pixel);
        if (pixel == 4) opaque = opaque && opaqueRow(out, image.width);
        return true;
    };
    std::string why;
    switch (png::decodeTruecolour(source, kPngLimits, begin, row, &why)) {
        case png::FastOutcome::OtherKind: return std::nullopt;
        case png::FastOutcome::Stopped: image = Image{}; return fail(error, refused);
        case png::FastOutcome::Failed: image = Image{}; return fail(error, path + ": " + why);
        case png::FastOutcome::Decoded: break;
    }
    dropOpaqueAlpha(image, opaque);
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
    std::string refused;
    if (!describeImage(path, header, bits, image, refused, aboveLimit)) return fail(error, refused);
    bool opaque = true;
    png::RowSink sink;
    sink.begin = [&](const png::Header&, const std::vector<PaletteEntry>& entries) {
        if (!allocatePicture(path, image, refused, aboveLimit)) return false;
        if (indexed) {
            image.palette.assign(size_t{1} << bits, PaletteEntry{0, 0, 0, 0});
            for (size_t i = 0; i < entries.size() && i < image.palette.size(); ++i) image.palette[i] = entries[i];
        }
        return true;
    };
    sink.at = [&](uint32_t y) { return image.row(static_cast<int32_t>(y)); };
    sink.done = [&](uint32_t y) {
        uint8_t* row = image.row(static_cast<int32_t>(y));
        if (!indexed) {
            png::swapRedBlue(row, header.width, 4);
            opaque = opaque && opaqueRow(row, image.width);
        } else if (header.bitDepth != bits) {
            png::widenPacked(row, header.width, header.bitDepth, bits);
        }
    };
    if (!png::decodeRows(stream.data(), stream.size(), kPngLimits, indexed ? png::Samples::Packed : png::Samples::Rgba,
                         sink, &why)) {
        image = Image{};
        return fail(error, refused.empty() ? path + ": " + why : refused);
    }
    if (!indexed) dropOpaqueAlpha(image, opaque);
    return true;
}

}  // namespace orv
