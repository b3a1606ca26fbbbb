// PNG streams held in memory, through libspng.

#include <spng.h>

#include <cstring>

#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Internal.h"

namespace orvkrnu {

namespace {

constexpr uint32_t kMaxSide = 1u << 16;
constexpr size_t kChunkLimit = 16u << 20;

struct Decoder {
    spng_ctx* ctx = spng_ctx_new(0);
    ~Decoder() { spng_ctx_free(ctx); }
};

// Depth at which the kernel holds a PNG: palette images at their own depth,
// everything else as 24-bit BGR or 32-bit BGRA.
int32_t depthOf(const spng_ihdr& h) {
    switch (h.color_type) {
        case SPNG_COLOR_TYPE_INDEXED: return h.bit_depth == 2 ? 4 : h.bit_depth;
        case SPNG_COLOR_TYPE_GRAYSCALE:
        case SPNG_COLOR_TYPE_TRUECOLOR: return 24;
        default: return 32;
    }
}

bool readPngHeader(Decoder& d, const void* data, size_t size, spng_ihdr& header) {
    if (d.ctx == nullptr) return false;
    spng_set_image_limits(d.ctx, kMaxSide, kMaxSide);
    spng_set_chunk_limits(d.ctx, kChunkLimit, kChunkLimit);
    if (spng_set_png_buffer(d.ctx, data, size) != 0) return false;
    return spng_get_ihdr(d.ctx, &header) == 0;
}

}  // namespace

int32_t KRN_STDCALL infoFromMemory(const void* data, InfoRecord* record, int32_t recordSize, uint32_t byteCount,
                                   int32_t, int32_t) {
    if (const Fault* f = enter(Service::InfoFromMemory)) return f->value;
    if (data == nullptr || record == nullptr || recordSize != INFO_RECORD_SIZE) return 0;
    Decoder d;
    spng_ihdr header{};
    if (!readPngHeader(d, data, byteCount, header)) return 0;
    record->format = 75;
    record->width = static_cast<int32_t>(header.width);
    record->height = static_cast<int32_t>(header.height);
    record->bitsPerPixel = depthOf(header);
    record->rowOrder = 1;
    record->colorOrder = record->bitsPerPixel > 8 ? 1 : 0;
    const uint32_t rowBytes = (static_cast<uint32_t>(record->bitsPerPixel) * header.width + 31u) / 32u * 4u;
    record->byteSize = rowBytes * header.height;
    static const char16_t kName[] = u"Deflate";
    std::memcpy(record->compressionName, kName, sizeof kName);
    spng_phys phys{};
    if (spng_get_phys(d.ctx, &phys) == 0 && phys.unit_specifier == 1) {
        record->dpiX = static_cast<int32_t>((static_cast<uint64_t>(phys.ppu_x) * 254 + 5000) / 10000);
        record->dpiY = static_cast<int32_t>((static_cast<uint64_t>(phys.ppu_y) * 254 + 5000) / 10000);
    }
    return 1;
}

}  // namespace orvkrnu
