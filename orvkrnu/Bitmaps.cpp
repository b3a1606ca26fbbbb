// Bitmaps: storage, rows, palette, access counting, fill, default palettes,
// the hook table and the two hooks.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Internal.h"

namespace orvkrnu {

namespace {


uint32_t gLiveStores = 0;
uint64_t gPixelBytes = 0;  // live pixel blocks, and the masks of live stores
uint64_t gPeakPixelBytes = 0;

// Blocks from this size on come straight from the system (Platform.h's allocateLarge).
constexpr size_t kLargeBlock = size_t{1} << 20;

void addPixelBytes(uint64_t bytes) {
    gPixelBytes += bytes;
    if (gPixelBytes > gPeakPixelBytes) gPeakPixelBytes = gPixelBytes;
}

// Brings the store's mask into the total of pixel storage (under the kernel lock).
void countMask(BitmapStore& s) {
    const size_t now = s.mask.size();
    gPixelBytes -= s.counted;
    addPixelBytes(now);
    s.counted = now;
}

uint32_t magicOf(const BitmapDescriptor* b) {
    uint32_t m;
    std::memcpy(&m, b->kernel_0x50 + kMagicAt, 4);
    return m;
}

void setStore(BitmapDescriptor* b, BitmapStore* s) { std::memcpy(b->kernel_0x50 + kStoreAt, &s, sizeof s); }

bool initDescriptor(BitmapDescriptor* b, int32_t width, int32_t height, int32_t bits) {
    if (width < 0 || height < 0 || !IsBitmapDepth(bits)) return false;
    const int32_t stride = rowStride(width, bits);
    if (width > 0 && stride == 0) return false;
    if (height > 0 && static_cast<uint64_t>(stride) * static_cast<uint64_t>(height) > allocationLimit()) return false;
    std::memset(b, 0, sizeof *b);
    b->width = width;
    b->height = height;
    b->bitsPerPixel = bits;
    b->bytesPerRow = stride;
    b->paletteCount = bits <= 8 ? (1 << bits) : 0;
    b->viewPerspective = VIEW_BOTTOM_UP;
    b->colorOrder = bits > 8 ? 1 : 0;
    const uint32_t magic = kBitmapMagic;
    std::memcpy(b->kernel_0x50 + kMagicAt, &magic, 4);
    return true;
}

// Zeroed pixels of `bytes` bytes; throws std::bad_alloc.
void allocatePixels(BitmapStore& s, size_t bytes) {
    s.pixels.assign(bytes, 0);
    s.lent = false;
    s.untouchedKnown = true;
    s.untouchedFrom = 0;
}

// Attaches the icon's AND mask (bit 1 = transparent) to the target; mask row i covers target row i.
int32_t KRN_STDCALL loadMaskHook(BitmapDescriptor* target, int32_t, BitmapDescriptor* mask, int32_t) {
    if (const Fault* f = enter(Service::LoadMaskHook)) return f->value;
    BitmapStore* source = storeOf(mask);
    if (source == nullptr || mask->bitsPerPixel != 1 || !ensurePixels(mask, *source)) return 0;
    BitmapStore* store = ensureStore(target);
    if (store == nullptr) return 0;
    try {
        store->mask.assign(source->pixels.begin(), source->pixels.end());
    } catch (const std::bad_alloc&) {
        return 0;
    }
    store->maskStride = mask->bytesPerRow;
    std::lock_guard<std::mutex> guard(kernelLock());
    countMask(*store);
    return 1;
}

// Builds a 1-bit mask of the source (bit 1 = opaque) from its attached AND mask
// or from the alpha of 32-bit pixels; a source without either is all opaque.
int32_t KRN_STDCALL saveMaskHook(BitmapDescriptor* source, BitmapDescriptor* mask, int32_t recordSize) {
    if (const Fault* f = enter(Service::SaveMaskHook)) return f->value;
    static const PaletteEntry kBlackWhite[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    if (krnBitmapCreate(mask, recordSize, 1, source->width, source->height, 1, 0, kBlackWhite,
                        source->viewPerspective, 0, 0) != 1)
        return 0;
    BitmapStore* out = storeOf(mask);
    const BitmapStore* in = storeOf(source);
    const bool hasAlpha = in != nullptr && in->alpha && source->bitsPerPixel == 32 && !in->pixels.empty();
    if (in == nullptr || (in->mask.empty() && !hasAlpha)) {
        // Nothing transparent: every row is whole bytes of opaque bits, row padding left 0
        // as pixel by pixel, and the mask keeps just that row. Filled out, the mask of a
        // picture of 512 MiB would touch another 16 MiB, though only an icon reads it.
        try {
            out->uniformRow.assign(static_cast<size_t>(mask->bytesPerRow), 0);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        if (source->width > 0 && source->height > 0) {
            std::memset(out->uniformRow.data(), 0xFF, static_cast<size_t>(source->width / 8));
            if (source->width % 8 != 0)
                out->uniformRow[static_cast<size_t>(source->width / 8)] = static_cast<uint8_t>(0xFF00 >> (source->width % 8));
        }
        out->pixels.clear();
        return 1;
    }
    // The attached AND mask decides where there is one, else the alpha.
    touchPixels(*out);
    const bool fromMask = !in->mask.empty();
    for (int32_t y = 0; y < source->height; ++y) {
        uint8_t* row = out->pixels.data() + static_cast<size_t>(y) * mask->bytesPerRow;
        const uint8_t* m = fromMask ? in->mask.data() + static_cast<size_t>(y) * in->maskStride : nullptr;
        const uint8_t* alpha = fromMask ? nullptr : in->pixels.data() + static_cast<size_t>(y) * source->bytesPerRow + 3;
        for (int32_t x = 0; x < source->width; ++x) {
            const bool opaque = fromMask ? (m[x / 8] & (0x80 >> (x & 7))) == 0 : alpha[4 * static_cast<size_t>(x)] >= 128;
            setPixelIndex(row, x, 1, opaque ? 1 : 0);
        }
    }
    return 1;
}

LoadMaskHook gLoadMask = loadMaskHook;
SaveMaskHook gSaveMask = saveMaskHook;

}  // namespace

namespace {

// A zeroed block from the system or the C heap, not yet counted.
uint8_t* allocateUncounted(size_t bytes, size_t& capacity) {
    if (bytes >= kLargeBlock) return platform::allocateLarge(bytes, capacity);
    capacity = bytes;
    return static_cast<uint8_t*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
}

// Every live block by the thread that took it, and what each thread holds: a thread
// that holds none may wait for room in the budget, since the threads it waits for
// hold what it waits for and never wait themselves. The kernel lock guards them.
std::unordered_map<const uint8_t*, std::thread::id> gOwners;
std::unordered_map<std::thread::id, uint64_t> gHeldByThread;
uint64_t gBlockBytes = 0;     // of every live block, without the masks
uint64_t gReservedBytes = 0;  // counted for blocks within the budget while they are had
std::condition_variable gPixelsReleased;
// How long a picture waits for room in the budget without any block being released.
constexpr std::chrono::seconds kBudgetPatience{60};

// Counts a block as held by the calling thread (under the kernel lock); false, with
// nothing counted, when there is no memory to record it.
bool countBlock(const uint8_t* block, size_t capacity) {
    const std::thread::id self = std::this_thread::get_id();
    try {
        gOwners[block] = self;
        try {
            gHeldByThread[self] += capacity;
        } catch (const std::bad_alloc&) {
            gOwners.erase(block);
            return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    gBlockBytes += capacity;
    addPixelBytes(capacity);
    return true;
}

// Gives a block that was never counted back to the system.
void releaseUncounted(uint8_t* block, size_t capacity) {
    if (capacity >= kLargeBlock) {
        platform::releaseLarge(block, capacity);
    } else {
        std::free(block);
    }
}

}  // namespace

uint8_t* allocatePixelBlock(size_t bytes, size_t& capacity) {
    capacity = 0;
    uint8_t* block = allocateUncounted(bytes, capacity);
    if (block == nullptr) return nullptr;
    bool counted;
    {
        std::lock_guard<std::mutex> guard(kernelLock());
        counted = countBlock(block, capacity);
    }
    if (counted) return block;
    releaseUncounted(block, capacity);
    return nullptr;
}

uint8_t* allocateBudgetedPixelBlock(size_t bytes, size_t& capacity, bool& overBudget) {
    capacity = 0;
    overBudget = false;
    const uint64_t limit = storageLimit();
    const std::thread::id self = std::this_thread::get_id();
    {
        std::unique_lock<std::mutex> lock(kernelLock());
        const auto room = [&] { return limit == 0 || (gPixelBytes <= limit && bytes <= limit - gPixelBytes); };
        // Room is waited for only by a thread that holds no block, while other threads
        // hold some: no two threads ever wait on each other. A thread that does not
        // release what it holds cannot keep a waiter for longer than kBudgetPatience.
        const auto othersHold = [&] {
            const auto own = gHeldByThread.find(self);
            const uint64_t mine = own == gHeldByThread.end() ? 0 : own->second;
            return mine == 0 && (gBlockBytes > 0 || gReservedBytes > 0) && bytes <= limit;
        };
        while (!room()) {
            if (!othersHold() || gPixelsReleased.wait_for(lock, kBudgetPatience) == std::cv_status::timeout) {
                overBudget = !room();
                if (overBudget) return nullptr;
                break;
            }
        }
        // The bytes are counted before the block is had, so that two threads cannot
        // both find the same room left in the budget.
        addPixelBytes(bytes);
        gReservedBytes += bytes;
    }
    uint8_t* block = allocateUncounted(bytes, capacity);
    bool counted = false;
    {
        std::lock_guard<std::mutex> guard(kernelLock());
        gPixelBytes -= bytes;
        gReservedBytes -= bytes;
        gPixelsReleased.notify_all();
        counted = block != nullptr && countBlock(block, capacity);
    }
    if (counted) return block;
    if (block != nullptr) releaseUncounted(block, capacity);
    return nullptr;
}

void releasePixelBlock(uint8_t* block, size_t capacity) {
    if (block == nullptr) return;
    {
        // Before the block goes back: its address may come out of the next allocation.
        std::lock_guard<std::mutex> guard(kernelLock());
        if (const auto it = gOwners.find(block); it != gOwners.end()) {
            const auto held = gHeldByThread.find(it->second);
            if ((held->second -= capacity) == 0) gHeldByThread.erase(held);
            gBlockBytes -= capacity;
            gOwners.erase(it);
        }
    }
    releaseUncounted(block, capacity);
    std::lock_guard<std::mutex> guard(kernelLock());
    gPixelBytes -= capacity;
    gPixelsReleased.notify_all();
}

int32_t rowStride(int32_t width, int32_t bits) {
    if (width < 0 || !IsBitmapDepth(bits)) return 0;
    const uint64_t bytes = (static_cast<uint64_t>(width) * static_cast<uint64_t>(bits) + 31) / 32 * 4;
    return bytes > 0x7FFFFFFF ? 0 : static_cast<int32_t>(bytes);
}

bool fillUniformRows(const BitmapDescriptor* bitmap, BitmapStore& store) {
    const size_t stride = static_cast<size_t>(bitmap->bytesPerRow);
    try {
        allocatePixels(store, stride * static_cast<size_t>(bitmap->height));
    } catch (const std::bad_alloc&) {
        return false;
    }
    touchPixels(store);
    for (int32_t y = 0; y < bitmap->height; ++y)
        std::memcpy(store.pixels.data() + static_cast<size_t>(y) * stride, store.uniformRow.data(), stride);
    store.uniformRow.clear();
    return true;
}

BitmapStore* ensureStore(BitmapDescriptor* b) {
    if (b == nullptr || magicOf(b) != kBitmapMagic) return nullptr;
    BitmapStore* s = storeOf(b);
    if (s == nullptr) {
        s = new (std::nothrow) BitmapStore;
        if (s == nullptr) return nullptr;
        setStore(b, s);
        b->palette = s->palette;
        std::lock_guard<std::mutex> guard(kernelLock());
        ++gLiveStores;
    }
    return s;
}

uint32_t liveBitmaps() {
    std::lock_guard<std::mutex> guard(kernelLock());
    return gLiveStores;
}

uint64_t peakPixelBytes() {
    std::lock_guard<std::mutex> guard(kernelLock());
    return gPeakPixelBytes;
}

void resetPixelPeak() {
    std::lock_guard<std::mutex> guard(kernelLock());
    gPeakPixelBytes = gPixelBytes;
}

void setHooks(LoadMaskHook loadMask, SaveMaskHook saveMask) {
    gLoadMask = loadMask;
    gSaveMask = saveMask;
}

void restoreDefaultHooks() { setHooks(loadMaskHook, saveMaskHook); }
LoadMaskHook defaultLoadMaskHook() { return loadMaskHook; }
SaveMaskHook defaultSaveMaskHook() { return saveMaskHook; }

}  // namespace orvkrnu

using namespace orvkrnu;

extern "C" {

int32_t KRN_STDCALL krnBitmapInit(BitmapDescriptor* bitmap, int32_t recordSize, int32_t width, int32_t height,
                                  int32_t bitsPerPixel) {
    if (const Fault* f = enter(Service::BitmapInit)) return f->value;
    if (bitmap == nullptr || recordSize != BITMAP_DESCRIPTOR_SIZE) return 0;
    return initDescriptor(bitmap, width, height, bitsPerPixel) ? 1 : 0;
}

int32_t KRN_STDCALL krnBitmapAllocate(BitmapDescriptor* bitmap, int32_t) {
    if (const Fault* f = enter(Service::BitmapAllocate)) return f->value;
    BitmapStore* s = ensureStore(bitmap);
    if (s == nullptr) return 0;
    const uint64_t bytes = static_cast<uint64_t>(bitmap->bytesPerRow) * static_cast<uint64_t>(bitmap->height);
    if (bytes > allocationLimit()) return 0;
    try {
        allocatePixels(*s, static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    bitmap->flags |= BITMAP_OWNS_STORAGE;
    return 1;
}

int32_t KRN_STDCALL krnBitmapCreate(BitmapDescriptor* bitmap, int32_t recordSize, int32_t, int32_t width,
                                    int32_t height, int32_t bitsPerPixel, int32_t, const PaletteEntry* palette,
                                    int32_t viewPerspective, int32_t, int32_t) {
    if (const Fault* f = enter(Service::BitmapCreate)) return f->value;
    if (bitmap == nullptr || recordSize != BITMAP_DESCRIPTOR_SIZE) return 0;
    if (!initDescriptor(bitmap, width, height, bitsPerPixel)) return 0;
    BitmapStore* s = ensureStore(bitmap);
    if (s == nullptr) return 0;
    const uint64_t bytes = static_cast<uint64_t>(bitmap->bytesPerRow) * static_cast<uint64_t>(height);
    try {
        allocatePixels(*s, static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
        krnBitmapFree(bitmap);
        return 0;
    }
    bitmap->flags |= BITMAP_OWNS_STORAGE;
    if (palette != nullptr && bitsPerPixel <= 8) std::memcpy(s->palette, palette, sizeof(PaletteEntry) << bitsPerPixel);
    bitmap->viewPerspective = viewPerspective;
    return 1;
}

// Colour 0x01nnnnnn fills with palette index nnnnnn; any other value is a 0x00RRGGBB colour.
int32_t KRN_STDCALL krnBitmapFill(BitmapDescriptor* bitmap, uint32_t colour) {
    if (const Fault* f = enter(Service::BitmapFill)) return f->value;
    BitmapStore* s = storeOf(bitmap);
    if (s == nullptr || !ensurePixels(bitmap, *s) || s->pixels.empty() || s->lent) return 0;
    touchPixels(*s);
    const int32_t bits = bitmap->bitsPerPixel;
    for (int32_t y = 0; y < bitmap->height; ++y) {
        uint8_t* row = s->pixels.data() + static_cast<size_t>(y) * bitmap->bytesPerRow;
        for (int32_t x = 0; x < bitmap->width; ++x) {
            if (bits <= 8) {
                setPixelIndex(row, x, bits, colour & 0xFFFFFF);
            } else if (bits == 16) {
                const uint16_t p = rgbToPixel555(colour);
                row[2 * x] = static_cast<uint8_t>(p);
                row[2 * x + 1] = static_cast<uint8_t>(p >> 8);
            } else {
                const int32_t n = bits / 8;
                row[n * x] = static_cast<uint8_t>(colour);
                row[n * x + 1] = static_cast<uint8_t>(colour >> 8);
                row[n * x + 2] = static_cast<uint8_t>(colour >> 16);
                if (n == 4) row[n * x + 3] = 0xFF;
            }
        }
    }
    return 1;
}

int32_t KRN_STDCALL krnBitmapAccess(BitmapDescriptor* bitmap) {
    if (const Fault* f = enter(Service::BitmapAccess)) return f->value;
    BitmapStore* s = storeOf(bitmap);
    if (s == nullptr) return 0;
    ++s->access;
    return 1;
}

int32_t KRN_STDCALL krnBitmapRelease(BitmapDescriptor* bitmap) {
    if (const Fault* f = enter(Service::BitmapRelease)) return f->value;
    BitmapStore* s = storeOf(bitmap);
    if (s == nullptr || s->access <= 0) return 0;
    --s->access;
    return 1;
}

int32_t KRN_STDCALL krnBitmapPutRow(BitmapDescriptor* bitmap, const void* buffer, int32_t row, int32_t bytes) {
    if (const Fault* f = enter(Service::BitmapPutRow)) return f->value;
    BitmapStore* s = storeOf(bitmap);
    if (s == nullptr || !ensurePixels(bitmap, *s) || s->pixels.empty() || s->lent || row < 0 ||
        row >= bitmap->height || bytes < 0)
        return 0;
    const int32_t n = bytes < bitmap->bytesPerRow ? bytes : bitmap->bytesPerRow;
    touchPixels(*s);
    std::memcpy(s->pixels.data() + static_cast<size_t>(row) * bitmap->bytesPerRow, buffer, static_cast<size_t>(n));
    return 1;
}

int32_t KRN_STDCALL krnBitmapGetRow(BitmapDescriptor* bitmap, void* buffer, int32_t row, int32_t bytes) {
    if (const Fault* f = enter(Service::BitmapGetRow)) return f->value;
    BitmapStore* s = storeOf(bitmap);
    if (s == nullptr || row < 0 || row >= bitmap->height || bytes < 0) return 0;
    const int32_t n = bytes < bitmap->bytesPerRow ? bytes : bitmap->bytesPerRow;
    if (!s->uniformRow.empty()) {
        std::memcpy(buffer, s->uniformRow.data(), static_cast<size_t>(n));
        return 1;
    }
    if (s->pixels.empty()) return 0;
    std::memcpy(buffer, s->pixels.data() + static_cast<size_t>(row) * bitmap->bytesPerRow, static_cast<size_t>(n));
    return 1;
}

int32_t KRN_STDCALL krnBitmapFree(BitmapDescriptor* bitmap) {
    if (const Fault* f = enter(Service::BitmapFree)) return f->value;
    BitmapStore* s = storeOf(bitmap);
    if (s == nullptr) return 1;
    setStore(bitmap, nullptr);
    bitmap->palette = nullptr;
    bitmap->flags &= ~BITMAP_OWNS_STORAGE;
    const size_t counted = s->counted;
    delete s;
    std::lock_guard<std::mutex> guard(kernelLock());
    gPixelBytes -= counted;
    --gLiveStores;
    return 1;
}

int32_t KRN_STDCALL krnBitmapSetPalette(BitmapDescriptor* bitmap, const PaletteEntry* entries, int32_t count) {
    if (const Fault* f = enter(Service::BitmapSetPalette)) return f->value;
    BitmapStore* s = ensureStore(bitmap);
    if (s == nullptr || entries == nullptr || count < 0) return 0;
    if (count > 256) count = 256;
    std::memcpy(s->palette, entries, sizeof(PaletteEntry) * static_cast<size_t>(count));
    return 1;
}

// 1 bit: black and white; 4 bits: the 16 standard colours; 8 bits: a 6 x 6 x 6
// colour cube followed by a 40-step grey ramp.
int32_t KRN_STDCALL krnDefaultPalette(PaletteEntry* entries, int32_t bitsPerPixel) {
    if (const Fault* f = enter(Service::DefaultPalette)) return f->value;
    if (entries == nullptr) return 0;
    static const uint8_t k16[16][3] = {{0, 0, 0},     {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                       {0, 0, 128},   {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                       {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
                                       {0, 0, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
    auto rgb = [&](int i, int r, int g, int b) {
        entries[i] = {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r), 0};
    };
    switch (bitsPerPixel) {
        case 1: rgb(0, 0, 0, 0); rgb(1, 255, 255, 255); return 1;
        case 2: for (int i = 0; i < 4; ++i) rgb(i, 85 * i, 85 * i, 85 * i); return 1;
        case 4: for (int i = 0; i < 16; ++i) rgb(i, k16[i][0], k16[i][1], k16[i][2]); return 1;
        case 8:
            for (int i = 0; i < 216; ++i) rgb(i, 51 * (i / 36), 51 * (i / 6 % 6), 51 * (i % 6));
            for (int i = 0; i < 40; ++i) rgb(216 + i, i * 255 / 39, i * 255 / 39, i * 255 / 39);
            return 1;
        default: return 0;
    }
}

int32_t KRN_STDCALL krnGetHookTable(KernelHookTable* table) {
    if (const Fault* f = enter(Service::GetHookTable)) return f->value;
    if (table == nullptr) return 0;
    std::memset(table, 0, sizeof *table);
    table->loadMask = gLoadMask;
    table->saveMask = gSaveMask;
    return 1;
}
}
