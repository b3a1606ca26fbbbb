// The PNG decoder through libspng.

#include <spng.h>

#include <cstring>
#include <new>

#include "orvkrnu/png/Codec.h"

namespace orvkrnu::png {

namespace {

struct Context {
    spng_ctx* ctx;
    explicit Context(int flags) : ctx(spng_ctx_new(flags)) {}
    ~Context() { spng_ctx_free(ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

bool fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
}

bool fail(std::string* error, int rc) { return fail(error, spng_strerror(rc)); }

// A decoder over the stream, its header read.
bool open(Context& c, const uint8_t* data, size_t size, const Limits& limits, spng_ihdr& ihdr, std::string* error) {
    if (c.ctx == nullptr) return fail(error, "out of memory");
    spng_set_image_limits(c.ctx, limits.maxSide, limits.maxSide);
    spng_set_chunk_limits(c.ctx, limits.maxChunk, limits.maxChunk);
    int rc = spng_set_png_buffer(c.ctx, data, size);
    if (rc == 0) rc = spng_get_ihdr(c.ctx, &ihdr);
    return rc == 0 || fail(error, rc);
}

}  // namespace

bool readHeader(const uint8_t* data, size_t size, const Limits& limits, Header& header, std::string* error) {
    Context c(0);
    spng_ihdr ihdr{};
    if (!open(c, data, size, limits, ihdr, error)) return false;
    header = Header{};
    header.width = ihdr.width;
    header.height = ihdr.height;
    header.bitDepth = ihdr.bit_depth;
    header.colourType = static_cast<ColourType>(ihdr.color_type);
    spng_trns trns{};
    header.transparency = spng_get_trns(c.ctx, &trns) == 0;
    spng_phys phys{};
    if (spng_get_phys(c.ctx, &phys) == 0 && phys.unit_specifier == 1) {
        header.resolution = true;
        header.ppmX = phys.ppu_x;
        header.ppmY = phys.ppu_y;
    }
    return true;
}

bool decodeIndexed(const uint8_t* data, size_t size, const Limits& limits, std::vector<uint8_t>& rows,
                   std::vector<PaletteEntry>& palette, std::string* error) {
    Context c(0);
    spng_ihdr ihdr{};
    if (!open(c, data, size, limits, ihdr, error)) return false;
    if (ihdr.color_type != SPNG_COLOR_TYPE_INDEXED) return fail(error, "not a palette image");
    spng_plte plte{};
    int rc = spng_get_plte(c.ctx, &plte);
    size_t bytes = 0;
    if (rc == 0) rc = spng_decoded_image_size(c.ctx, SPNG_FMT_PNG, &bytes);
    if (rc != 0) return fail(error, rc);
    try {
        rows.assign(bytes, 0);
        palette.clear();
        for (uint32_t i = 0; i < plte.n_entries && i < 256; ++i)
            palette.push_back({plte.entries[i].blue, plte.entries[i].green, plte.entries[i].red, 0});
    } catch (const std::bad_alloc&) {
        return fail(error, "out of memory");
    }
    rc = spng_decode_image(c.ctx, rows.data(), bytes, SPNG_FMT_PNG, 0);
    return rc == 0 || fail(error, rc);
}

bool decodeRgba(const uint8_t* data, size_t size, const Limits& limits, std::vector<uint8_t>& rgba, std::string* error) {
    Context c(0);
    spng_ihdr ihdr{};
    if (!open(c, data, size, limits, ihdr, error)) return false;
    size_t bytes = 0;
    int rc = spng_decoded_image_size(c.ctx, SPNG_FMT_RGBA8, &bytes);
    if (rc != 0) return fail(error, rc);
    try {
        rgba.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        return fail(error, "out of memory");
    }
    rc = spng_decode_image(c.ctx, rgba.data(), bytes, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    return rc == 0 || fail(error, rc);
}

}  // namespace orvkrnu::png
