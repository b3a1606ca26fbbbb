// The save callbacks: saveStart prepares an output descriptor, a row buffer and
// a palette for the requested depth, saveGetRow converts one source row into
// the buffer, saveFinish releases what saveStart prepared.
//
// A palette source kept at its own depth (or saved deeper) keeps its palette
// and indices. Other sources saved at 1, 4 or 8 bits get their palette from the
// quantiser (Quantise.cpp).

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "kernel/Codes.h"
#include "kernel/RowCopy.h"
#include "layouts/Layouts.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/RowConverter.h"

namespace orvkrnu {

namespace {

// The converters saveStart handed out, by their output descriptor, until saveFinish.
std::map<const BitmapDescriptor*, std::unique_ptr<RowConverter>> gSessions;

// Chooses how rows are converted and fills the palette.
void plan(RowConverter& s, const BitmapDescriptor* source, const BitmapStore* store, int32_t bits) {
    const int32_t from = source->bitsPerPixel;
    if (bits > 8) {
        // Rows already in the output layout are copied: 16 and 24 bits, and 32-bit alpha kept for an icon.
        const bool same = from == bits && (bits != 32 || (store->alpha && s.keepAlpha));
        s.mode = same ? ConvertMode::CopyRows : ConvertMode::Direct;
        return;
    }
    const int32_t size = 1 << bits;
    if (from == bits) {
        s.mode = ConvertMode::CopyRows;
        std::memcpy(s.palette.entries, store->palette, sizeof(PaletteEntry) * static_cast<size_t>(size));
        return;
    }
    if (from <= 8) {
        int32_t highest = 0;
        for (int32_t y = 0; y < source->height; ++y) {
            const uint8_t* row = sourceRow(source, store, y);
            for (int32_t x = 0; x < source->width; ++x) highest = std::max<int32_t>(highest, pixelIndex(row, x, from));
        }
        if (highest < size) {
            // Every index fits the new depth, so the indices stay as they are.
            s.mode = ConvertMode::MapIndices;
            const int32_t keep = std::min(size, 1 << from);
            std::memcpy(s.palette.entries, store->palette, sizeof(PaletteEntry) * static_cast<size_t>(keep));
            for (int32_t i = 0; i < 256; ++i) s.indexMap[i] = static_cast<uint8_t>(i);
            return;
        }
    }
    choosePalette(s, source, store, bits);
}

// Bumped under the lock by every saveFinish that releases a converter, so a cached one
// is known to be still alive.
std::atomic<uint32_t> gReleases{0};

struct CachedConverter {
    const BitmapDescriptor* output = nullptr;
    uint32_t releases = 0;
    RowConverter* converter = nullptr;
};

// The converter this thread asked for last: saveGetRow runs once a row, and a lock and a
// map search each time would cost more than a short row's conversion.
thread_local CachedConverter tLastConverter ORVKRNU_INITIAL_EXEC;

[[gnu::noinline]] RowConverter* lookUp(const BitmapDescriptor* output) {
    std::lock_guard<std::mutex> guard(kernelLock());
    auto it = gSessions.find(output);
    if (it == gSessions.end()) return nullptr;
    tLastConverter = {output, gReleases.load(std::memory_order_relaxed), it->second.get()};
    return it->second.get();
}

RowConverter* sessionOf(const BitmapDescriptor* output) {
    const CachedConverter& cached = tLastConverter;
    if (output != nullptr && cached.output == output && cached.releases == gReleases.load(std::memory_order_acquire))
        return cached.converter;
    return lookUp(output);
}

}  // namespace

uint32_t liveSaveSessions() {
    std::lock_guard<std::mutex> guard(kernelLock());
    return static_cast<uint32_t>(gSessions.size());
}

std::unique_ptr<RowConverter> openConverter(BitmapDescriptor* source, int32_t bitsPerPixel, bool keepAlpha, int32_t& rc) {
    BitmapStore* store = storeOf(source);
    rc = RC_PARAMETER;
    if (store == nullptr || !IsBitmapDepth(source->bitsPerPixel)) return nullptr;
    rc = RC_NO_MEMORY;
    if (!ensurePixels(source, *store)) return nullptr;
    rc = RC_PARAMETER;
    if (source->height > 0 && store->pixels.size() < static_cast<size_t>(source->bytesPerRow) * source->height)
        return nullptr;
    rc = RC_BITS_PER_PIXEL;
    if (!IsFileDepth(bitsPerPixel)) return nullptr;
    rc = RC_NO_MEMORY;
    const int32_t stride = rowStride(source->width, bitsPerPixel);
    if (source->width > 0 && stride == 0) return nullptr;
    std::unique_ptr<RowConverter> s(new (std::nothrow) RowConverter);
    if (!s) return nullptr;
    try {
        // Room for a row of the output and for a row of the 1-bit mask.
        s->row.assign(static_cast<size_t>(std::max({stride, rowStride(source->width, 1), 4})), 0);
        s->keepAlpha = keepAlpha;
        plan(*s, source, store, bitsPerPixel);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    BitmapDescriptor& out = s->output;
    out.width = source->width;
    out.height = source->height;
    out.bitsPerPixel = bitsPerPixel;
    out.bytesPerRow = stride;
    out.paletteCount = bitsPerPixel <= 8 ? 1 << bitsPerPixel : 0;
    out.palette = s->palette.entries;
    out.viewPerspective = source->viewPerspective;
    out.colorOrder = bitsPerPixel > 8 ? 1 : 0;
    out.dpiX = source->dpiX;
    out.dpiY = source->dpiY;
    rc = RC_SUCCESS;
    return s;
}

void convertRow(RowConverter& s, const BitmapDescriptor* source, const BitmapStore* store, int32_t row) {
    const uint8_t* in = sourceRow(source, store, row);
    uint8_t* out = s.row.data();
    const int32_t bits = s.output.bitsPerPixel;
    if (s.mode == ConvertMode::CopyRows) {
        if (s.output.bytesPerRow > 0) CopyRowBytes(out, in, static_cast<size_t>(s.output.bytesPerRow));
        return;
    }
    std::memset(out, 0, s.row.size());
    for (int32_t x = 0; x < source->width; ++x) {
        if (s.mode == ConvertMode::MapIndices) {
            setPixelIndex(out, x, bits, s.indexMap[pixelIndex(in, x, source->bitsPerPixel)]);
            continue;
        }
        const uint32_t c = colourAt(source, store, in, row, x);
        if (s.mode == ConvertMode::MapColours) {
            setPixelIndex(out, x, bits, mapColour(s, c));
        } else if (bits == 16) {
            const uint16_t p = rgbToPixel555(c);
            out[2 * x] = static_cast<uint8_t>(p);
            out[2 * x + 1] = static_cast<uint8_t>(p >> 8);
        } else {
            uint8_t* p = out + (bits / 8) * x;
            p[0] = static_cast<uint8_t>(c);
            p[1] = static_cast<uint8_t>(c >> 8);
            p[2] = static_cast<uint8_t>(c >> 16);
            if (bits == 32 && s.keepAlpha) p[3] = static_cast<uint8_t>(c >> 24);
        }
    }
}

int32_t KRN_STDCALL saveStart(BitmapDescriptor* source, BitmapDescriptor** output, int32_t bitsPerPixel, uint32_t*,
                              void** rowBuffer, int32_t, uint32_t pass1, uint32_t, SavePaletteBlock** palette) {
    if (const Fault* f = enter(Service::SaveStart)) return f->value;
    if (output == nullptr || rowBuffer == nullptr || palette == nullptr) return RC_PARAMETER;
    int32_t rc = RC_SUCCESS;
    std::unique_ptr<RowConverter> s = openConverter(source, bitsPerPixel, IsIconFormat(static_cast<int32_t>(pass1)), rc);
    if (!s) return rc;
    *output = &s->output;
    *rowBuffer = s->row.data();
    *palette = &s->palette;
    std::lock_guard<std::mutex> guard(kernelLock());
    gSessions[&s->output] = std::move(s);
    return RC_SUCCESS;
}

int32_t KRN_STDCALL saveGetRow(BitmapDescriptor* source, BitmapDescriptor* output, void* rowBuffer, int32_t row,
                               int32_t, uint32_t, uint32_t, uint32_t, SavePaletteBlock*) {
    if (const Fault* f = countCall(Service::SaveGetRow)) return f->value;  // enter(), inline: once a row
    RowConverter* s = sessionOf(output);
    const BitmapStore* store = storeOf(source);
    if (s == nullptr || store == nullptr || rowBuffer != s->row.data() || row < 0 || row >= source->height)
        return RC_PARAMETER;
    if (s->mode == ConvertMode::CopyRows && s->output.bytesPerRow > 0) {
        // The common case of a tall picture, without the call.
        CopyRowBytes(s->row.data(), sourceRow(source, store, row), static_cast<size_t>(s->output.bytesPerRow));
    } else {
        convertRow(*s, source, store, row);
    }
    return RC_SUCCESS;
}

int32_t KRN_STDCALL saveFinish(BitmapDescriptor*, BitmapDescriptor** output, uint32_t*, void** rowBuffer,
                               SavePaletteBlock** palette) {
    enter(Service::SaveFinish);  // always releases: its result is not looked at
    if (output != nullptr && *output != nullptr) {
        std::unique_ptr<RowConverter> s;
        {
            std::lock_guard<std::mutex> guard(kernelLock());
            auto it = gSessions.find(*output);
            if (it != gSessions.end()) {
                s = std::move(it->second);
                gSessions.erase(it);
                ++gReleases;
            }
        }
        *output = nullptr;
    }
    if (rowBuffer != nullptr) *rowBuffer = nullptr;
    if (palette != nullptr) *palette = nullptr;
    return RC_SUCCESS;
}

}  // namespace orvkrnu
