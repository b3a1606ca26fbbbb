// The PNG decoder through libspng.

#include <spng.h>

#include <cstring>
#include <new>

#include "orvkrnu/png/Codec.h"

namespace orvkrnu::png {

namespace {

// Owns one libspng context for the length of a call, so each early return frees it. Copying is
// deleted because two owners would free the same context twice. The constructor cannot report a
// failed allocation; `open` checks for the null instead.
struct Context {
    spng_ctx* ctx;
    explicit Context(int flags) : ctx(spng_ctx_new(flags)) {}
    ~Context() { spng_ctx_free(ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

// The result is false on each path, so a caller can write `return fail(...)`; a null `error` just
// drops the text.
bool fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
}

bool fail(std::string* error, int rc) { return fail(error, spng_strerror(rc)); }

// A decoder over the stream, its header read.
bool open(Context& c, const uint8_t* data, size_t size, const Limits& limits, spng_ihdr& ihdr, std::string* error) {
    if (c.ctx == nullptr) return fail(error, "out of memory");
    // Set before the header is read, so that an oversized picture is refused by spng_get_ihdr,
    // before any row memory is asked for.
    spng_set_image_limits(c.ctx, limits.maxSide, limits.maxSide);
    spng_set_chunk_limits(c.ctx, limits.maxChunk, limits.maxChunk);
    // libspng keeps the pointer and does not copy the bytes, so `data` must outlive the context.
    int rc = spng_set_png_buffer(c.ctx, data, size);
    if (rc == 0) rc = spng_get_ihdr(c.ctx, &ihdr);
    return rc == 0 || fail(error, rc);
}

// What the header chunks say, once the decoder has read them.
Header headerOf(spng_ctx* ctx, const spng_ihdr& ihdr) {
    Header header;
    header.width = ihdr.width;
    header.height = ihdr.height;
    header.bitDepth = ihdr.bit_depth;
    header.colourType = static_cast<ColourType>(ihdr.color_type);
    header.interlaced = ihdr.interlace_method != 0;
    spng_trns trns{};
    // A nonzero code, which is also what a stream without the chunk gives, counts as no
    // transparency.
    header.transparency = spng_get_trns(ctx, &trns) == 0;
    spng_phys phys{};
    // Unit 1 is the metre; with unit 0 the two numbers give only the pixel's shape, so no
    // resolution is set.
    if (spng_get_phys(ctx, &phys) == 0 && phys.unit_specifier == 1) {
        header.resolution = true;
        header.ppmX = phys.ppu_x;
        header.ppmY = phys.ppu_y;
    }
    return header;
}

}  // namespace

bool readHeader(const uint8_t* data, size_t size, const Limits& limits, Header& header, std::string* error) {
    Context c(0);
    spng_ihdr ihdr{};
    if (!open(c, data, size, limits, ihdr, error)) return false;
    header = headerOf(c.ctx, ihdr);
    return true;
}

bool decodeRows(const uint8_t* data, size_t size, const Limits& limits, Samples samples, const RowSink& sink,
                std::string* error) {
    Context c(0);
    spng_ihdr ihdr{};
    if (!open(c, data, size, limits, ihdr, error)) return false;
    const bool indexed = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
    // Packed samples are for palette indices and grey of up to 8 bits: 16-bit grey is refused
    // here.
    if (samples == Samples::Packed && !indexed && !(ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth <= 8))
        return fail(error, "no packed samples in this kind of stream");
    const int format = samples == Samples::Packed ? SPNG_FMT_PNG : samples == Samples::Rgb ? SPNG_FMT_RGB8 : SPNG_FMT_RGBA8;
    const int flags = SPNG_DECODE_PROGRESSIVE | (samples == Samples::Rgba ? SPNG_DECODE_TRNS : 0);
    // With the progressive flag this call only prepares decoding, hence the null output; the rows
    // come from spng_decode_row below.
    int rc = spng_decode_image(c.ctx, nullptr, 0, format, flags);
    if (rc != 0) return fail(error, rc);
    // Read only now: the decoder has gone through every chunk before the image data.
    const Header header = headerOf(c.ctx, ihdr);
    std::vector<PaletteEntry> palette;
    const size_t bytes = rowBytes(header.width, sampleBits(samples, header));
    std::vector<uint8_t> first;
    try {
        first.assign(bytes, 0);
        spng_plte plte{};
        // Only for indexed streams, since a truecolour stream may carry a PLTE chunk as a mere
        // suggestion.
        if (indexed && spng_get_plte(c.ctx, &plte) == 0)
            for (uint32_t i = 0; i < plte.n_entries && i < 256; ++i)
                palette.push_back({plte.entries[i].blue, plte.entries[i].green, plte.entries[i].red, 0});
    } catch (const std::bad_alloc&) {
        return fail(error, "out of memory");
    }
    // The first row goes to a row of its own: the picture is allocated once it has decoded.
    spng_row_info row{};
    // Asked before the row is decoded, as it names the row that comes next.
    rc = spng_get_row_info(c.ctx, &row);
    if (rc == 0) rc = spng_decode_row(c.ctx, first.data(), bytes);
    // SPNG_EOI comes with the last row and means success: a picture of one row gets it here and
    // skips the loop.
    if (rc != 0 && rc != SPNG_EOI) return fail(error, rc);
    if (!sink.begin(header, palette)) return fail(error, "stopped");
    std::memcpy(sink.at(row.row_num), first.data(), bytes);
    if (!header.interlaced) sink.done(row.row_num);
    while (rc != SPNG_EOI) {
        rc = spng_get_row_info(c.ctx, &row);
        // An interlaced row is met in several passes, each adding its own pixels, so `sink.at`
        // must give back the same row with its earlier pixels kept. Row 0 of an 8 by 8 picture is
        // met in passes 1, 2, 4 and 6.
        if (rc == 0) rc = spng_decode_row(c.ctx, sink.at(row.row_num), bytes);
        if (rc != 0 && rc != SPNG_EOI) return fail(error, rc);
        if (!header.interlaced) sink.done(row.row_num);
    }
    // No interlaced row is reported before the last pass has ended, as until then it may still
    // have gaps.
    if (header.interlaced)
        for (uint32_t y = 0; y < header.height; ++y) sink.done(y);
    return true;
}

}  // namespace orvkrnu::png
