// The PNG codec through libspng.

#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "orvkrnu/PngCodec.h"

namespace orvkrnu::png {

namespace {

// Owns one libspng context for the length of a call, so every early return frees it. Creation can
// fail and leave ctx null, which open checks for the decoders and encode checks for itself.
// Copying is deleted because two owners would free the same context twice.
struct Context {
    spng_ctx* ctx;
    explicit Context(int flags) : ctx(spng_ctx_new(flags)) {}
    ~Context() { spng_ctx_free(ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

// Stores the reason when the caller passed a string and returns false, so a failing path can be
// written as one return statement.
bool fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
}

// Turns a libspng result code into its message. Callers write rc == 0 || fail(error, rc), which
// reaches this only for a nonzero code.
bool fail(std::string* error, int rc) { return fail(error, spng_strerror(rc)); }

// A decoder over the stream, its header read.
bool open(Context& c, const uint8_t* data, size_t size, const Limits& limits, spng_ihdr& ihdr, std::string* error) {
    if (c.ctx == nullptr) return fail(error, "out of memory");
    // Both limits are set before the header is read, so an oversized image already fails at
    // spng_get_ihdr, before a caller allocates pixels.
    spng_set_image_limits(c.ctx, limits.maxSide, limits.maxSide);
    // The second argument bounds the memory for all stored chunks together; here it equals the
    // limit for a single chunk.
    spng_set_chunk_limits(c.ctx, limits.maxChunk, limits.maxChunk);
    // libspng reads from data in place, so the stream must outlive the context.
    int rc = spng_set_png_buffer(c.ctx, data, size);
    if (rc == 0) rc = spng_get_ihdr(c.ctx, &ihdr);
    return rc == 0 || fail(error, rc);
}

}  // namespace

bool readHeader(const uint8_t* data, size_t size, const Limits& limits, Header& header, std::string* error) {
    Context c(0);
    spng_ihdr ihdr{};
    if (!open(c, data, size, limits, ihdr, error)) return false;
    // Written only once the stream has opened, so a failure leaves the caller's header as it was.
    header = Header{};
    header.width = ihdr.width;
    header.height = ihdr.height;
    header.bitDepth = ihdr.bit_depth;
    // ColourType's values are the PNG colour type numbers, so the cast needs no table.
    header.colourType = static_cast<ColourType>(ihdr.color_type);
    spng_trns trns{};
    header.transparency = spng_get_trns(c.ctx, &trns) == 0;
    spng_phys phys{};
    // Unit 1 is the metre; with an unknown unit the two numbers give only an aspect ratio, and
    // resolution stays false.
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
    // SPNG_FMT_PNG keeps the stream's own packing: a row of 10 pixels at 4 bits takes 5 bytes.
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
    // From here on a failure leaves rows and palette already overwritten, so their contents count
    // only when the result is true.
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
    // SPNG_DECODE_TRNS turns a tRNS chunk into alpha values; without the flag those pixels would
    // come out opaque.
    rc = spng_decode_image(c.ctx, rgba.data(), bytes, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    return rc == 0 || fail(error, rc);
}

bool encode(const Picture& picture, std::vector<uint8_t>& stream, std::string* error) {
    Context c(SPNG_CTX_ENCODER);
    if (c.ctx == nullptr) return fail(error, "out of memory");
    // Has to be set before encoding starts, as spng_get_png_buffer below relies on the internal
    // buffer.
    spng_set_option(c.ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = picture.width;
    ihdr.height = picture.height;
    ihdr.bit_depth = picture.bitDepth;
    ihdr.color_type = static_cast<uint8_t>(picture.colourType);
    // From here rc carries the first error: each later step runs only while it is 0.
    int rc = spng_set_ihdr(c.ctx, &ihdr);
    if (rc == 0 && picture.colourType == ColourType::Indexed) {
        spng_plte plte{};
        plte.n_entries = picture.paletteCount;
        for (uint32_t i = 0; i < picture.paletteCount && i < 256; ++i) {
            plte.entries[i].red = picture.palette[i].red;
            plte.entries[i].green = picture.palette[i].green;
            plte.entries[i].blue = picture.palette[i].blue;
        }
        rc = spng_set_plte(c.ctx, &plte);
    }
    if (rc == 0 && picture.ppmX > 0 && picture.ppmY > 0) {
        spng_phys phys{};
        phys.ppu_x = picture.ppmX;
        phys.ppu_y = picture.ppmY;
        phys.unit_specifier = 1;
        rc = spng_set_phys(c.ctx, &phys);
    }
    const uint32_t channels = picture.colourType == ColourType::Rgba ? 4 : picture.colourType == ColourType::Rgb ? 3 : 1;
    // Size of the packed rows the caller must supply: 5 pixels at 4 bits give (20 + 7) / 8 = 3
    // bytes a row, so 2 rows make 6.
    const size_t bytes = rowBytes(picture.width, channels * picture.bitDepth) * picture.height;
    if (rc == 0) rc = spng_encode_image(c.ctx, picture.rows, bytes, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t length = 0;
    // The buffer passes to this function, and the context no longer frees it, hence std::free on
    // both paths below.
    void* png = rc == 0 ? spng_get_png_buffer(c.ctx, &length, &rc) : nullptr;
    if (png == nullptr) return fail(error, rc);
    try {
        stream.assign(static_cast<const uint8_t*>(png), static_cast<const uint8_t*>(png) + length);
    } catch (const std::bad_alloc&) {
        std::free(png);
        return fail(error, "out of memory");
    }
    std::free(png);
    return true;
}

}  // namespace orvkrnu::png
