// The PNG page encoder of the save callbacks: saveToMemory encodes a picture as the
// PNG stream of an icon page.

#include <cstring>
#include <new>
#include <vector>

#include "kernel/Codes.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/RowConverter.h"
#include "orvkrnu/png/Codec.h"

namespace orvkrnu {

namespace {

// The page's rows converted to the output depth, top row first. For palette output,
// the pixels that are transparent and the indices opaque and transparent pixels use.
struct PageImage {
    std::vector<uint8_t> pixels;
    size_t rowBytes = 0;
    int32_t depth = 0;  // bits per sample (palette: per index)
    size_t channels = 0;
    std::vector<bool> clear;
    bool anyClear = false;
    bool opaqueUses[256] = {};
    bool clearUses[256] = {};
};

// Converts every row of the source into the page. Results: RC_SUCCESS, RC_NO_MEMORY.
int32_t convertPage(RowConverter& c, const BitmapDescriptor* source, int32_t bitsPerPixel, PageImage& page) {
    const BitmapStore* store = storeOf(source);
    const int32_t w = source->width, h = source->height;
    page.depth = bitsPerPixel <= 8 ? bitsPerPixel : 8;
    page.channels = bitsPerPixel == 32 ? 4 : bitsPerPixel == 24 ? 3 : 1;
    try {
        page.pixels.resize(png::rowBytes(static_cast<uint32_t>(w), static_cast<uint32_t>(page.channels * page.depth)) *
                           static_cast<size_t>(h));
        if (bitsPerPixel <= 8) page.clear.assign(static_cast<size_t>(w) * static_cast<size_t>(h), false);
    } catch (const std::bad_alloc&) {
        return RC_NO_MEMORY;
    }
    page.rowBytes = page.pixels.size() / static_cast<size_t>(h);
    const size_t channels = page.channels;
    for (int32_t y = 0; y < h; ++y) {
        // PNG rows run from the top of the picture.
        const int32_t stored = source->viewPerspective == VIEW_TOP_DOWN ? y : h - 1 - y;
        convertRow(c, source, store, stored);
        uint8_t* out = page.pixels.data() + page.rowBytes * static_cast<size_t>(y);
        const uint8_t* in = c.row.data();
        if (bitsPerPixel <= 8) {
            std::memcpy(out, in, page.rowBytes);
            const uint8_t* pixels = sourceRow(source, store, stored);
            for (int32_t x = 0; x < w; ++x) {
                const bool transparent = (colourAt(source, store, pixels, stored, x) >> 24) < 128;
                page.clear[static_cast<size_t>(y) * w + x] = transparent;
                page.anyClear = page.anyClear || transparent;
                (transparent ? page.clearUses : page.opaqueUses)[pixelIndex(out, x, page.depth)] = true;
            }
            continue;
        }
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* p = in + channels * x;
            out[channels * x] = p[2];
            out[channels * x + 1] = p[1];
            out[channels * x + 2] = p[0];
            if (channels == 4) out[channels * x + 3] = p[3];
        }
    }
    return RC_SUCCESS;
}

// The palette page's transparent pixels moved to an index no opaque pixel uses, marked in
// `alphas`; false when every index is an opaque colour. May throw std::bad_alloc.
bool giveTransparentIndex(PageImage& page, int32_t w, int32_t h, png::Picture& picture,
                          std::vector<PaletteEntry>& palette, std::vector<uint8_t>& alphas) {
    png::PaletteTransparency plan;
    if (!png::planTransparency(page.depth, page.opaqueUses, page.clearUses, plan)) return false;
    const size_t planRow = png::rowBytes(static_cast<uint32_t>(w), plan.depth);
    std::vector<uint8_t> remapped(planRow * static_cast<size_t>(h), 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t i = pixelIndex(page.pixels.data() + page.rowBytes * static_cast<size_t>(y), x, page.depth);
            setPixelIndex(remapped.data() + planRow * static_cast<size_t>(y), x, plan.depth,
                          png::remapIndex(plan, i, page.clear[static_cast<size_t>(y) * w + x]));
        }
    palette.resize(plan.entries, PaletteEntry{0, 0, 0, 0});
    alphas = png::alphasOf(plan);
    picture.bitDepth = plan.depth;
    page.pixels.swap(remapped);
    return true;
}

// The palette page as RGBA, for a page whose 256 entries are all opaque colours.
// May throw std::bad_alloc.
void expandToRgba(PageImage& page, int32_t w, int32_t h, png::Picture& picture, std::vector<PaletteEntry>& palette) {
    const size_t rgbaRow = static_cast<size_t>(w) * 4;
    std::vector<uint8_t> rgba(rgbaRow * static_cast<size_t>(h), 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            png::paletteRgba(palette[pixelIndex(page.pixels.data() + page.rowBytes * static_cast<size_t>(y), x, page.depth)],
                             page.clear[static_cast<size_t>(y) * w + x],
                             rgba.data() + rgbaRow * static_cast<size_t>(y) + 4 * static_cast<size_t>(x));
        }
    picture.colourType = png::ColourType::Rgba;
    picture.bitDepth = 8;
    palette.clear();
    page.pixels.swap(rgba);
}

}  // namespace

// Encodes the source as a PNG stream at the requested depth into a new global-memory
// block: 24 bits as RGB, 32 as RGBA with the source's transparency, and 1, 4 and 8
// bits as a palette PNG whose transparent pixels (alpha below 128, or the AND mask)
// take an index no opaque pixel uses, marked transparent in a tRNS chunk. Where the
// opaque pixels use every index of the depth, the stream goes one palette depth
// deeper for it; at 8 bits, to RGBA. A page is at most 256 pixels a side, so its
// rows are converted into one buffer first.
int32_t KRN_STDCALL saveToMemory(GlobalHandle* handle, BitmapDescriptor* source, int32_t, int32_t bitsPerPixel, int32_t,
                                 uint32_t* byteCount, int32_t) {
    if (const Fault* f = enter(Service::SaveToMemory)) return f->value;
    if (handle == nullptr || byteCount == nullptr) return RC_PARAMETER;
    if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32)
        return RC_BITS_PER_PIXEL;
    // A page is at most 256 pixels a side, which the page's buffers are sized by in
    // 32-bit arithmetic: a larger picture is no page, whoever asks, and is refused
    // before its colours are counted.
    constexpr int32_t kLargestPage = 256;
    if (source == nullptr || source->width > kLargestPage || source->height > kLargestPage) return RC_PARAMETER;
    int32_t rc = RC_SUCCESS;
    std::unique_ptr<RowConverter> c = openConverter(source, bitsPerPixel, true, rc);
    if (!c) return rc;
    const int32_t w = source->width, h = source->height;
    if (w <= 0 || h <= 0) return RC_PARAMETER;
    PageImage page;
    rc = convertPage(*c, source, bitsPerPixel, page);
    if (rc != RC_SUCCESS) return rc;
    png::Picture picture;
    picture.width = static_cast<uint32_t>(w);
    picture.height = static_cast<uint32_t>(h);
    picture.colourType = bitsPerPixel <= 8 ? png::ColourType::Indexed
                                           : (page.channels == 4 ? png::ColourType::Rgba : png::ColourType::Rgb);
    picture.bitDepth = static_cast<uint8_t>(page.depth);
    std::vector<PaletteEntry> palette(c->palette.entries, c->palette.entries + (bitsPerPixel <= 8 ? 1 << bitsPerPixel : 0));
    std::vector<uint8_t> alphas;
    if (page.anyClear) {
        try {
            if (!giveTransparentIndex(page, w, h, picture, palette, alphas)) expandToRgba(page, w, h, picture, palette);
        } catch (const std::bad_alloc&) {
            return RC_NO_MEMORY;
        }
    }
    picture.palette = palette.data();
    picture.paletteCount = static_cast<uint32_t>(palette.size());
    picture.alphas = alphas.data();
    picture.alphaCount = static_cast<uint32_t>(alphas.size());
    std::vector<uint8_t> stream;
    if (!png::encode(picture, page.pixels.data(), stream)) return RC_NO_MEMORY;
    *handle = platform::newGlobalBlock(stream.data(), static_cast<uint32_t>(stream.size()));
    if (*handle == nullptr) return RC_NO_MEMORY;
    *byteCount = static_cast<uint32_t>(stream.size());
    return RC_SUCCESS;
}

}  // namespace orvkrnu
