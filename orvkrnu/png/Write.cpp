// The PNG encoder: the chunk framing, the row filter, and zlib's deflate run over
// strips of the filtered rows on several threads.
//
// The filtered rows are one stream of bytes (a filter-type byte and the row's
// filtered bytes, row after row), cut into strips of kStripBytes. Each strip is
// deflated on its own, primed with the 32 KiB of the stream before it (so that it
// loses almost nothing to the cut), and ended with a full flush, which leaves it on
// a byte boundary; the last ends the zlib stream. The strips' Adler-32 checksums are
// joined with adler32_combine. One strip or twenty, the file is the same bytes: the
// cuts do not depend on the number of threads.

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "kernel/RowCopy.h"
#include "orvkrnu/Platform.h"
#include "orvkrnu/png/Codec.h"

namespace orvkrnu::png {

namespace {

constexpr uint64_t kStripBytes = 512 * 1024;  // filtered bytes a strip
constexpr size_t kSegment = 64 * 1024;         // row bytes filtered at once
constexpr uint32_t kWindow = 32 * 1024;        // deflate's window: what a strip is primed with
// More threads than this gain little and cost each a deflate state and strips in flight.
constexpr uint32_t kMostThreads = 8;

// Settings chosen by measurement (4096 x 4096 photo, 2048 x 2048 screen shot and
// gradient, 8-bit graphic, 4-bit screen shot, 1-bit drawing) against the size
// python3-pil's defaults give: Paeth on every row is within 1.1 times of it on all of
// them, where none, Sub and Up each miss some by far (a gradient without a filter is
// 40 times larger, a palette screen shot with Up 1.16 times). Level 4 is the fastest
// that keeps photographs within 1.1; palette pictures need level 6 for that.
constexpr int kTruecolourLevel = 4;
constexpr int kPaletteLevel = 6;

std::atomic<uint32_t> gThreads{0};
std::atomic<bool> gSmallest{false};

bool fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The filtered stream of a picture: row y is its filter byte and rowBytes bytes.
struct Layout {
    uint64_t rowBytes = 0;
    uint32_t pixelBytes = 1;  // bytes of a whole pixel, at least 1: how far back the filter looks
    uint32_t height = 0;
    uint8_t filterType = 4;  // every row's: Paeth, unless the smallest stream is asked for
    uint64_t rowSpan() const { return rowBytes + 1; }
    uint64_t total() const { return rowSpan() * height; }
};

// Filters ranges of the stream into `out`, asking `rows` for the bytes it needs.
class Filter {
public:
    Filter(const RowBytes& rows, const Layout& layout) : rows_(rows), layout_(layout) {
        current_.resize(kSegment + layout.pixelBytes);
        above_.resize(kSegment + layout.pixelBytes);
        out_.resize(kSegment + 1);
    }

    // Hands the filtered bytes [from, to) to take(data, size), a buffer at a time;
    // stops at the first false. A piece is at most kSegment bytes of one row; the pieces
    // of short rows are gathered, so that a tall picture of narrow rows does not cost a
    // call of deflate a row.
    template <class Take>
    bool run(uint64_t from, uint64_t to, Take take) {
        const uint64_t span = layout_.rowSpan();
        auto y = static_cast<uint32_t>(from / span);
        uint64_t at = from % span;  // 0: the row's filter byte
        size_t n = 0;
        while (from < to) {
            if (at == 0) {
                if (n == out_.size() && !flush(take, n)) return false;
                out_[n++] = layout_.filterType;
                at = 1;
                ++from;
            } else {
                const uint64_t rowEnd = std::min<uint64_t>(span, at + (to - from));
                const auto x0 = static_cast<size_t>(at - 1);
                const size_t x1 = std::min(static_cast<size_t>(rowEnd - 1), x0 + kSegment);
                if (x1 - x0 > out_.size() - n && !flush(take, n)) return false;
                filterPiece(y, x0, x1, out_.data() + n);
                n += x1 - x0;
                from += x1 - x0;
                at += x1 - x0;
            }
            if (at == span) {
                at = 0;
                ++y;
            }
        }
        return flush(take, n);
    }

private:
    template <class Take>
    bool flush(Take& take, size_t& n) {
        const size_t count = n;
        n = 0;
        return count == 0 || take(out_.data(), count);
    }

    // Bytes [x0, x1) of row y, filtered against the bytes before them and the row above.
    void filterPiece(uint32_t y, size_t x0, size_t x1, uint8_t* out) {
        const size_t back = std::min<size_t>(layout_.pixelBytes, x0);  // the bytes to the left that are there
        const size_t count = x1 - x0;
        // The piece before was the same bytes of the row above (rows that fit in one
        // piece, filtered one after another): its row is this one's above, not asked again.
        const bool aboveHeld = held_ && y > 0 && heldY_ == y - 1 && heldX0_ == x0 && heldX1_ == x1;
        if (aboveHeld) current_.swap(above_);
        ClearRowBytes(current_.data(), layout_.pixelBytes);
        uint8_t* cur = current_.data() + layout_.pixelBytes;  // cur[-pixelBytes .. -1] are the left context
        uint8_t* up = above_.data() + layout_.pixelBytes;
        if (!aboveHeld) {
            ClearRowBytes(above_.data(), layout_.pixelBytes);
            if (y > 0) {
                rows_(y - 1, x0 - back, x1, up - back);
            } else {
                std::memset(up - back, 0, back + count);
            }
        }
        rows_(y, x0 - back, x1, cur - back);
        held_ = true;
        heldY_ = y;
        heldX0_ = x0;
        heldX1_ = x1;
        const size_t b = layout_.pixelBytes;
        // Bytes left of the row's start count as 0: the first ones of a row are filtered
        // apart, and the rest in a loop of one filter type without a test a byte.
        const size_t noLeft = x0 >= b ? 0 : std::min(count, b - x0);
        const uint8_t* left = cur - b;  // the byte a pixel to the left, in the context before the piece
        const uint8_t* upLeft = up - b;
        const auto filterWith = [&](auto predict) {
            for (size_t i = 0; i < noLeft; ++i) out[i] = static_cast<uint8_t>(cur[i] - predict(0, up[i], 0));
            for (size_t i = noLeft; i < count; ++i)
                out[i] = static_cast<uint8_t>(cur[i] - predict(left[i], up[i], upLeft[i]));
        };
        switch (layout_.filterType) {
            case 1: filterWith([](int a, int, int) { return a; }); break;                           // Sub
            case 2: filterWith([](int, int up, int) { return up; }); break;                         // Up
            case 3: filterWith([](int a, int up, int) { return (a + up) / 2; }); break;             // Average
            case 4: filterWith([](int a, int up, int c) { return static_cast<int>(paeth(a, up, c)); }); break;  // Paeth
            default: filterWith([](int, int, int) { return 0; }); break;                            // None
        }
    }

    const RowBytes& rows_;
    Layout layout_;
    std::vector<uint8_t> current_, above_, out_;
    // What current_ holds: bytes [heldX0_ - back, heldX1_) of row heldY_, when held_.
    bool held_ = false;
    uint32_t heldY_ = 0;
    size_t heldX0_ = 0, heldX1_ = 0;
};

// One strip deflated: its bytes (the zlib header before the first, the end of the
// stream in the last) and the Adler-32 of the filtered bytes it holds.
struct Strip {
    std::vector<uint8_t> bytes;
    uLong adler = 1;
    uint64_t length = 0;  // filtered bytes
    bool ready = false;
    bool failed = false;
};

// Deflates strips on one thread: its deflate state, filter and dictionary are made
// once and reset for each strip, so that a picture of a hundred strips does not map
// and fault in a hundred of each.
class Compressor {
public:
    Compressor(const RowBytes& rows, const Layout& layout, int level) : filter_(rows, layout), layout_(layout), level_(level) {
        ready_ = deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_FILTERED) == Z_OK;
        dictionary_.reserve(kWindow);
    }
    ~Compressor() {
        if (ready_) deflateEnd(&z_);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Strip k of `count` into `strip`, whose buffer may be one used before.
    bool run(uint64_t k, uint64_t count, Strip& strip) {
        // A state fresh from deflateInit2 is a reset one already: the reset, which
        // clears the 64 KiB hash table, is for the strips after the first.
        if (!ready_ || (used_ && deflateReset(&z_) != Z_OK)) return false;
        used_ = true;
        const uint64_t from = k * kStripBytes;
        const uint64_t to = std::min(layout_.total(), from + kStripBytes);
        strip.length = to - from;
        strip.bytes.clear();
        strip.bytes.reserve(static_cast<size_t>(deflateBound(&z_, static_cast<uLong>(to - from))) + 16);
        if (k == 0) {
            // The zlib header: deflate with a 32 KiB window, the level in FLEVEL, and the check bits.
            const uint8_t cmf = 0x78;
            const uint8_t flevel = level_ < 2 ? 0 : level_ < 6 ? 1 : level_ == 6 ? 2 : 3;
            uint8_t flg = static_cast<uint8_t>(flevel << 6);
            flg = static_cast<uint8_t>(flg + (31 - (cmf * 256 + flg) % 31) % 31);
            strip.bytes.push_back(cmf);
            strip.bytes.push_back(flg);
        } else {
            dictionary_.clear();
            filter_.run(from - std::min<uint64_t>(from, kWindow), from, [&](const uint8_t* d, size_t n) {
                dictionary_.insert(dictionary_.end(), d, d + n);
                return true;
            });
            if (deflateSetDictionary(&z_, dictionary_.data(), static_cast<uInt>(dictionary_.size())) != Z_OK) return false;
        }
        strip.adler = adler32(0, nullptr, 0);
        return filter_.run(from, to, [&](const uint8_t* d, size_t n) {
                   strip.adler = adler32(strip.adler, d, static_cast<uInt>(n));
                   return pump(d, n, Z_NO_FLUSH, strip);
               }) &&
               pump(nullptr, 0, k + 1 == count ? Z_FINISH : Z_FULL_FLUSH, strip);
    }

private:
    bool pump(const uint8_t* data, size_t n, int flush, Strip& strip) {
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = static_cast<uInt>(n);
        do {
            z_.next_out = out_;
            z_.avail_out = sizeof out_;
            if (deflate(&z_, flush) == Z_STREAM_ERROR) return false;
            strip.bytes.insert(strip.bytes.end(), out_, out_ + (sizeof out_ - z_.avail_out));
        } while (z_.avail_out == 0 || z_.avail_in > 0);
        return true;
    }

    Filter filter_;
    Layout layout_;
    int level_;
    z_stream z_{};
    bool ready_ = false;
    bool used_ = false;  // a strip has been deflated since deflateInit2
    std::vector<uint8_t> dictionary_;
    uint8_t out_[16 * 1024];
};

class ChunkWriter {
public:
    explicit ChunkWriter(const ByteSink& sink) : sink_(sink) {}
    bool write(const char* type, const uint8_t* data, size_t size) {
        uint8_t head[8];
        put32(head, static_cast<uint32_t>(size));
        std::memcpy(head + 4, type, 4);
        uLong crc = crc32(0, head + 4, 4);
        if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
        uint8_t tail[4];
        put32(tail, static_cast<uint32_t>(crc));
        return sink_(head, 8) && (size == 0 || sink_(data, size)) && sink_(tail, 4);
    }

private:
    const ByteSink& sink_;
};

// Checks the picture and describes its filtered stream; false with the reason.
bool describe(const Picture& p, Layout& layout, std::string* error) {
    if (p.width == 0 || p.height == 0) return fail(error, "an empty picture");
    if (p.width > kLargestNumber || p.height > kLargestNumber)
        return fail(error, "PNG holds at most 2147483647 pixels a side");
    uint32_t channels = 0;
    switch (p.colourType) {
        case ColourType::Rgb: channels = 3; break;
        case ColourType::Rgba: channels = 4; break;
        case ColourType::Indexed: channels = 1; break;
        default: return fail(error, "unsupported colour type");
    }
    const bool depthOk = p.colourType == ColourType::Indexed
                             ? (p.bitDepth == 1 || p.bitDepth == 2 || p.bitDepth == 4 || p.bitDepth == 8)
                             : p.bitDepth == 8;
    if (!depthOk) return fail(error, "unsupported bit depth");
    if (p.colourType == ColourType::Indexed &&
        (p.palette == nullptr || p.paletteCount == 0 || p.paletteCount > 256 || p.paletteCount > (1u << p.bitDepth) ||
         p.alphaCount > p.paletteCount))
        return fail(error, "a palette that does not fit the bit depth");
    layout.rowBytes = (static_cast<uint64_t>(p.width) * channels * p.bitDepth + 7) / 8;
    if (layout.rowBytes > SIZE_MAX - kSegment)
        return fail(error, "a row of " + std::to_string(layout.rowBytes) + " bytes, more than this process can address");
    layout.pixelBytes = std::max<uint32_t>(1, channels * p.bitDepth / 8);
    layout.height = p.height;
    return true;
}

bool writeHeaders(ChunkWriter& out, const Picture& p) {
    uint8_t ihdr[13];
    put32(ihdr, p.width);
    put32(ihdr + 4, p.height);
    ihdr[8] = p.bitDepth;
    ihdr[9] = static_cast<uint8_t>(p.colourType);
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
    if (!out.write("IHDR", ihdr, sizeof ihdr)) return false;
    if (p.ppmX > 0 && p.ppmY > 0) {
        uint8_t phys[9];
        put32(phys, p.ppmX);
        put32(phys + 4, p.ppmY);
        phys[8] = 1;  // per metre
        if (!out.write("pHYs", phys, sizeof phys)) return false;
    }
    if (p.colourType != ColourType::Indexed) return true;
    uint8_t plte[3 * 256];
    for (uint32_t i = 0; i < p.paletteCount; ++i) {
        plte[3 * i] = p.palette[i].red;
        plte[3 * i + 1] = p.palette[i].green;
        plte[3 * i + 2] = p.palette[i].blue;
    }
    if (!out.write("PLTE", plte, 3 * static_cast<size_t>(p.paletteCount))) return false;
    return p.alphaCount == 0 || out.write("tRNS", p.alphas, p.alphaCount);
}

uint32_t threadsFor(uint64_t strips) {
    uint32_t threads = gThreads.load();
    if (threads == 0) threads = platform::usableCores();
    return static_cast<uint32_t>(std::min<uint64_t>({threads, kMostThreads, strips}));
}

// Deflates the strips on `threads` threads and writes each, in order, as an IDAT
// chunk. At most `inFlight` strips are held at once, so memory stays bounded however
// far the compression runs ahead of the writing.
bool writeStrips(ChunkWriter& out, const RowBytes& rows, const Layout& layout, int level, std::string* error) {
    const uint64_t count = (layout.total() + kStripBytes - 1) / kStripBytes;
    const uint32_t threads = threadsFor(count);
    uLong adler = adler32(0, nullptr, 0);
    std::string why;
    // Writes strip k as an IDAT chunk, the stream's check value after the last.
    auto emit = [&](uint64_t k, Strip& strip) {
        adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.length));
        if (k + 1 == count) {
            uint8_t check[4];
            put32(check, static_cast<uint32_t>(adler));
            strip.bytes.insert(strip.bytes.end(), check, check + 4);
        }
        if (!out.write("IDAT", strip.bytes.data(), strip.bytes.size())) why = "the output refused the stream";
    };
    if (threads == 1) {
        // One thread allowed (or one strip to make): compressed and written in turn on
        // this one, with no second thread started.
        try {
            Compressor compressor(rows, layout, level);
            Strip strip;
            for (uint64_t k = 0; k < count && why.empty(); ++k) {
                if (compressor.run(k, count, strip)) emit(k, strip);
                else why = "out of memory";
            }
        } catch (const std::bad_alloc&) {
            why = "out of memory";
        }
        return why.empty() || fail(error, why);
    }
    const uint32_t inFlight = static_cast<uint32_t>(std::min<uint64_t>(count, 2 * threads));
    std::vector<Strip> slots(inFlight);
    std::vector<std::vector<uint8_t>> spare;  // the buffers of strips written, for the next ones
    std::mutex lock;
    std::condition_variable changed;
    uint64_t next = 0, written = 0;
    bool stop = false;

    auto work = [&] {
        std::unique_ptr<Compressor> compressor;
        for (;;) {
            uint64_t k;
            Strip strip;
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return stop || next >= count || next < written + inFlight; });
                if (stop || next >= count) return;
                k = next++;
                if (!spare.empty()) {
                    strip.bytes.swap(spare.back());
                    spare.pop_back();
                }
            }
            bool ok = false;
            try {
                if (!compressor) compressor = std::make_unique<Compressor>(rows, layout, level);
                ok = compressor->run(k, count, strip);
            } catch (const std::bad_alloc&) {
                ok = false;
            }
            std::lock_guard<std::mutex> guard(lock);
            Strip& slot = slots[k % inFlight];
            slot = std::move(strip);
            slot.failed = !ok;
            slot.ready = true;
            changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    try {
        for (uint32_t t = 0; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: those that started do the work.
    }
    auto finish = [&] {
        {
            std::lock_guard<std::mutex> guard(lock);
            stop = true;
        }
        changed.notify_all();
        for (std::thread& t : pool) t.join();
    };
    if (pool.empty()) return fail(error, "no thread to compress the picture on");

    for (uint64_t k = 0; k < count && why.empty(); ++k) {
        Strip strip;
        {
            std::unique_lock<std::mutex> guard(lock);
            Strip& slot = slots[k % inFlight];
            changed.wait(guard, [&] { return slot.ready; });
            strip = std::move(slot);
            slot = Strip{};
            ++written;
        }
        changed.notify_all();
        if (strip.failed) {
            why = "out of memory";
            break;
        }
        emit(k, strip);
        std::lock_guard<std::mutex> guard(lock);
        spare.push_back(std::move(strip.bytes));
    }
    finish();
    return why.empty() || fail(error, why);
}

}  // namespace

void setEncoderThreads(uint32_t threads) { gThreads = threads; }
void setSmallestStreams(bool smallest) { gSmallest = smallest; }

bool planTransparency(int depth, const bool opaqueUses[256], const bool clearUses[256], PaletteTransparency& plan) {
    plan = PaletteTransparency{};
    const uint32_t entries = 1u << depth;
    plan.depth = static_cast<uint8_t>(depth);
    plan.entries = entries;
    int32_t shared = -1, highest = -1;
    for (uint32_t i = 0; i < entries; ++i) {
        plan.clear[i] = clearUses[i] && !opaqueUses[i];
        if (plan.clear[i]) {
            if (shared < 0) shared = static_cast<int32_t>(i);
            highest = static_cast<int32_t>(i);
        }
    }
    bool sharedNeeded = false;
    for (uint32_t i = 0; i < entries; ++i) sharedNeeded = sharedNeeded || (clearUses[i] && opaqueUses[i]);
    if (sharedNeeded && shared < 0) {
        for (uint32_t i = 0; i < entries && shared < 0; ++i)
            if (!opaqueUses[i]) shared = static_cast<int32_t>(i);
        if (shared < 0) {
            if (depth == 8) return false;
            plan.depth = static_cast<uint8_t>(depth == 1 ? 2 : depth == 2 ? 4 : 8);
            shared = static_cast<int32_t>(entries);
        }
        plan.clear[shared] = true;
        highest = std::max(highest, shared);
    }
    plan.shared = shared < 0 ? 0 : static_cast<uint32_t>(shared);
    // Entries past the last transparent one need no tRNS byte; a deeper stream needs no more than it uses.
    plan.entries = plan.depth == depth ? entries : static_cast<uint32_t>(highest) + 1;
    plan.alphaCount = static_cast<uint32_t>(highest + 1);
    return true;
}

namespace {

// A sink that appends the stream to `stream`; false when there is no memory for it.
ByteSink appendTo(std::vector<uint8_t>& stream) {
    return [&stream](const uint8_t* data, size_t size) {
        if (size == 0) return true;
        const size_t at = stream.size();
        try {
            stream.resize(at + size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        std::memcpy(stream.data() + at, data, size);
        return true;
    };
}

// The whole stream: signature, headers, the image data at `level`, IEND.
bool writeStream(const Picture& picture, const RowBytes& rows, const Layout& layout, int level, const ByteSink& sink,
                 std::string* error) {
    ChunkWriter out(sink);
    if (!sink(PNG_SIGNATURE, PNG_SIGNATURE_SIZE) || !writeHeaders(out, picture))
        return fail(error, "the output refused the stream");
    if (!writeStrips(out, rows, layout, level, error)) return false;
    return out.write("IEND", nullptr, 0) || fail(error, "the output refused the stream");
}

}  // namespace

bool encode(const Picture& picture, const RowBytes& rows, const ByteSink& sink, std::string* error) {
    Layout layout;
    if (!describe(picture, layout, error)) return false;
    if (!gSmallest)
        return writeStream(picture, rows, layout, picture.colourType == ColourType::Indexed ? kPaletteLevel : kTruecolourLevel,
                           sink, error);
    // Each filter type on every row at the highest level; the smallest stream is written.
    std::vector<uint8_t> best;
    for (uint8_t type = 0; type <= 4; ++type) {
        std::vector<uint8_t> stream;
        layout.filterType = type;
        if (!writeStream(picture, rows, layout, Z_BEST_COMPRESSION, appendTo(stream), error)) return false;
        if (best.empty() || stream.size() < best.size()) best.swap(stream);
    }
    return sink(best.data(), best.size()) || fail(error, "the output refused the stream");
}

bool encode(const Picture& picture, const uint8_t* rows, std::vector<uint8_t>& stream, std::string* error) {
    Layout layout;
    if (!describe(picture, layout, error)) return false;
    const auto rowBytes = static_cast<size_t>(layout.rowBytes);
    const RowBytes from = [&](uint32_t y, size_t begin, size_t end, uint8_t* out) {
        std::memcpy(out, rows + static_cast<size_t>(y) * rowBytes + begin, end - begin);
    };
    stream.clear();
    return encode(picture, from, appendTo(stream), error);
}

}  // namespace orvkrnu::png
