// The fast PNG decoder of 8-bit RGB and RGBA pictures without interlacing, the kind
// photographs come in: chunks read as the file streams past, zlib's inflate on one
// thread and the row filters undone on the caller's, so that neither waits for the
// other. libspng takes three times as long over the same rows, most of it undoing
// Paeth one byte at a time; every other kind of stream still goes to the platform's
// decoder.

#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "orvkrnu/png/Codec.h"

namespace orvkrnu::png {

namespace {

constexpr size_t kRingBytes = 4u << 20;  // filtered rows the inflater may run ahead by
constexpr size_t kTrailingBytes = 1u << 20;  // inflated past the last row, looking for the checksum

// The file's bytes through a buffer.
class Reader {
public:
    explicit Reader(const ByteSource& source) : source_(source), buffer_(64 * 1024) {}
    // Exactly `n` bytes; false at the end of the file or on a failed read.
    bool read(uint8_t* out, size_t n) {
        while (n > 0) {
            if (at_ == held_ && !refill()) return false;
            const size_t k = std::min(n, held_ - at_);
            std::memcpy(out, buffer_.data() + at_, k);
            at_ += k;
            out += k;
            n -= k;
        }
        return true;
    }
    // Up to `n` bytes in place, at least one; null at the end of the file.
    const uint8_t* some(size_t n, size_t& got) {
        if (at_ == held_ && !refill()) return nullptr;
        got = std::min(n, held_ - at_);
        const uint8_t* p = buffer_.data() + at_;
        at_ += got;
        return p;
    }
    bool failed() const { return failed_; }

private:
    bool refill() {
        const int64_t n = source_(buffer_.data(), buffer_.size());
        if (n < 0) failed_ = true;
        if (n <= 0) return false;
        at_ = 0;
        held_ = static_cast<size_t>(n);
        return true;
    }
    const ByteSource& source_;
    std::vector<uint8_t> buffer_;
    size_t at_ = 0, held_ = 0;
    bool failed_ = false;
};

struct Chunk {
    uint32_t length = 0;
    char type[5] = {};
};

bool isCritical(const char* type) { return (type[0] & 0x20) == 0; }

uint8_t paeth(int a, int b, int c) {
    const int p = b - c, q = a - c, r = p + q;
    const int pa = p < 0 ? -p : p, pb = q < 0 ? -q : q, pc = r < 0 ? -r : r;
    // Without branches: the choice depends on the pixels, so a predictor misses half the time.
    const int useB = -(pb < pa);
    const int smaller = pa < pb ? pa : pb;
    const int useC = -(pc < smaller);
    const int t = (b & useB) | (a & ~useB);
    return static_cast<uint8_t>((c & useC) | (t & ~useC));
}

// Undoes the filter of one row in place; `above` is the row before, unfiltered (zeros for the first).
bool unfilter(uint8_t type, uint8_t* row, const uint8_t* above, size_t n, size_t bpp) {
    switch (type) {
        case 0: return true;
        case 1:
            for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
            return true;
        case 2:
            for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + above[i]);
            return true;
        case 3:
            for (size_t i = 0; i < bpp && i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + (above[i] >> 1));
            for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + above[i]) >> 1));
            return true;
        case 4:
            for (size_t i = 0; i < bpp && i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + above[i]);
            for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + paeth(row[i - bpp], above[i], above[i - bpp]));
            return true;
        default: return false;
    }
}

// Filtered rows handed from the inflating thread to the caller's, through a ring.
struct Ring {
    std::vector<uint8_t> bytes;
    size_t span = 0;   // bytes of a filtered row
    uint32_t slots = 0;
    uint32_t produced = 0, consumed = 0;
    bool done = false, stop = false;
    std::string error;
    std::mutex lock;
    std::condition_variable changed;
    uint8_t* slot(uint32_t y) { return bytes.data() + static_cast<size_t>(y % slots) * span; }
};

// Inflates the IDAT chunks into the ring's rows; on a failure the ring says why.
void inflateRows(Reader& in, Chunk chunk, const Header& header, Ring& ring) {
    z_stream z{};
    std::string why;
    if (inflateInit(&z) != Z_OK) {
        why = "out of memory";
    }
    uint32_t y = 0;
    size_t filled = 0;  // of row y
    std::vector<uint8_t> spare(4096);
    size_t past = 0;  // bytes inflated past the last row
    bool ended = false;
    auto publish = [&](uint32_t count) {
        std::lock_guard<std::mutex> guard(ring.lock);
        ring.produced = count;
        ring.changed.notify_all();
    };
    while (why.empty() && !ended) {
        if (std::memcmp(chunk.type, "IDAT", 4) != 0) {
            if (y < header.height) why = "the image data ends early";
            break;
        }
        uint32_t left = chunk.length;
        uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>("IDAT"), 4);
        while (left > 0 && why.empty()) {
            size_t got = 0;
            const uint8_t* data = in.some(left, got);
            if (data == nullptr) {
                why = in.failed() ? "the file could not be read" : "the file ends early";
                break;
            }
            crc = crc32(crc, data, static_cast<uInt>(got));
            left -= static_cast<uint32_t>(got);
            z.next_in = const_cast<Bytef*>(data);
            z.avail_in = static_cast<uInt>(got);
            while (z.avail_in > 0 && !ended && why.empty()) {
                if (y < header.height) {
                    if (filled == 0) {
                        std::unique_lock<std::mutex> guard(ring.lock);
                        ring.changed.wait(guard, [&] { return ring.stop || y < ring.consumed + ring.slots; });
                        if (ring.stop) {
                            why = "stopped";
                            break;
                        }
                    }
                    z.next_out = ring.slot(y) + filled;
                    z.avail_out = static_cast<uInt>(ring.span - filled);
                } else {
                    // Bytes past the last row: inflated to reach the checksum, and dropped.
                    z.next_out = spare.data();
                    z.avail_out = static_cast<uInt>(spare.size());
                }
                const uInt before = z.avail_out;
                const int rc = inflate(&z, Z_NO_FLUSH);
                if (rc == Z_STREAM_END) ended = true;
                if (y >= header.height) {
                    // Data past the picture is read only so far: a few bytes of it must not cost a minute.
                    past += before - z.avail_out;
                    if (past > kTrailingBytes) ended = true;
                }
                if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                    why = rc == Z_MEM_ERROR ? "out of memory" : "the image data is damaged";
                    break;
                }
                if (y < header.height) {
                    filled += before - z.avail_out;
                    if (filled == ring.span) {
                        filled = 0;
                        publish(++y);
                    }
                }
                if (rc == Z_BUF_ERROR && z.avail_in > 0 && before == z.avail_out) {
                    why = "the image data is damaged";
                    break;
                }
            }
        }
        if (!why.empty() || ended) {
            if (why.empty()) {
                uint8_t stored[4];
                // The rest of the chunk and its CRC: the data that ended the stream is checked too.
                while (left > 0) {
                    size_t got = 0;
                    const uint8_t* data = in.some(left, got);
                    if (data == nullptr) break;
                    crc = crc32(crc, data, static_cast<uInt>(got));
                    left -= static_cast<uint32_t>(got);
                }
                if (left > 0 || !in.read(stored, 4)) {
                    why = in.failed() ? "the file could not be read" : "the file ends early";
                } else if (be32(stored) != static_cast<uint32_t>(crc)) {
                    why = "a chunk's CRC does not match";
                }
            }
            break;
        }
        uint8_t stored[4], head[8];
        if (!in.read(stored, 4)) {
            why = "the file ends early";
            break;
        }
        if (be32(stored) != static_cast<uint32_t>(crc)) {
            why = "a chunk's CRC does not match";
            break;
        }
        if (!in.read(head, 8)) {
            if (y < header.height) why = "the image data ends early";
            break;
        }
        chunk.length = be32(head);
        std::memcpy(chunk.type, head + 4, 4);
        if (chunk.length > kLargestNumber) why = "a chunk is too long";
    }
    if (why.empty() && y < header.height) why = "the image data ends early";
    inflateEnd(&z);
    std::lock_guard<std::mutex> guard(ring.lock);
    if (why != "stopped") ring.error = why;
    ring.done = true;
    ring.changed.notify_all();
}

bool fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
}

}  // namespace

FastOutcome decodeTruecolour(const ByteSource& source, const Limits& limits, const std::function<bool(const Header&)>& begin,
                             const std::function<bool(uint32_t y, const uint8_t* row)>& row, std::string* error) {
    Reader in(source);
    uint8_t signature[8];
    if (!in.read(signature, 8) || std::memcmp(signature, kSignature, 8) != 0) return FastOutcome::OtherKind;
    Header header;
    Chunk chunk;
    bool first = true;
    std::vector<uint8_t> body;
    // The chunks before the image data: IHDR first, then whatever comes, each checked.
    for (;;) {
        uint8_t head[8];
        if (!in.read(head, 8)) return FastOutcome::OtherKind;
        chunk.length = be32(head);
        std::memcpy(chunk.type, head + 4, 4);
        uLong crc = crc32(crc32(0, nullptr, 0), head + 4, 4);
        if (chunk.length > kLargestNumber) return FastOutcome::OtherKind;
        const bool ihdr = std::memcmp(chunk.type, "IHDR", 4) == 0;
        if (first != ihdr) return FastOutcome::OtherKind;
        first = false;
        if (std::memcmp(chunk.type, "IDAT", 4) == 0) break;
        if (std::memcmp(chunk.type, "IEND", 4) == 0 || (isCritical(chunk.type) && !ihdr && std::memcmp(chunk.type, "PLTE", 4) != 0))
            return FastOutcome::OtherKind;
        const bool wanted = ihdr || std::memcmp(chunk.type, "tRNS", 4) == 0 || std::memcmp(chunk.type, "pHYs", 4) == 0;
        if (wanted && chunk.length > 64) return FastOutcome::OtherKind;
        uint32_t left = chunk.length;
        body.clear();
        while (left > 0) {
            size_t got = 0;
            const uint8_t* data = in.some(left, got);
            if (data == nullptr) return FastOutcome::OtherKind;
            crc = crc32(crc, data, static_cast<uInt>(got));
            if (wanted) body.insert(body.end(), data, data + got);
            left -= static_cast<uint32_t>(got);
        }
        uint8_t stored[4];
        if (!in.read(stored, 4) || be32(stored) != static_cast<uint32_t>(crc)) return FastOutcome::OtherKind;
        if (ihdr) {
            if (body.size() != 13) return FastOutcome::OtherKind;
            header.width = be32(body.data());
            header.height = be32(body.data() + 4);
            header.bitDepth = body[8];
            header.colourType = static_cast<ColourType>(body[9]);
            // Only 8-bit RGB and RGBA, sound and within the limits, without interlacing.
            if ((body[9] != 2 && body[9] != 6) || body[8] != 8 || body[10] != 0 || body[11] != 0 || body[12] != 0 ||
                header.width == 0 || header.height == 0 || header.width > limits.maxSide || header.height > limits.maxSide)
                return FastOutcome::OtherKind;
        } else if (std::memcmp(chunk.type, "tRNS", 4) == 0) {
            return FastOutcome::OtherKind;  // a colour key: left to the platform's decoder
        } else if (std::memcmp(chunk.type, "pHYs", 4) == 0 && body.size() == 9 && body[8] == 1) {
            header.resolution = true;
            header.ppmX = be32(body.data());
            header.ppmY = be32(body.data() + 4);
        }
    }
    const size_t channels = header.colourType == ColourType::Rgba ? 4 : 3;
    const size_t rowBytes = static_cast<size_t>(header.width) * channels;
    if (!begin(header)) return FastOutcome::Stopped;

    Ring ring;
    ring.span = rowBytes + 1;
    ring.slots = static_cast<uint32_t>(std::max<size_t>(2, std::min<size_t>(header.height, kRingBytes / ring.span)));
    std::vector<uint8_t> blank;  // the row above the first
    try {
        ring.bytes.resize(ring.span * ring.slots);
        blank.assign(rowBytes, 0);
    } catch (const std::bad_alloc&) {
        fail(error, "out of memory");
        return FastOutcome::Failed;
    }
    std::thread inflater;
    try {
        inflater = std::thread([&] { inflateRows(in, chunk, header, ring); });
    } catch (const std::system_error&) {
        fail(error, "no thread to inflate the image data on");
        return FastOutcome::Failed;
    }
    std::string why;
    for (uint32_t y = 0; y < header.height && why.empty(); ++y) {
        {
            std::unique_lock<std::mutex> guard(ring.lock);
            ring.changed.wait(guard, [&] { return ring.produced > y || ring.done; });
            if (ring.produced <= y) {
                why = ring.error.empty() ? "the image data ends early" : ring.error;
                break;
            }
        }
        // The filters are undone in the ring itself; the row above stays in its slot
        // until this one is done, so the inflater may refill a slot only after that.
        uint8_t* current = ring.slot(y) + 1;
        const uint8_t* above = y == 0 ? blank.data() : ring.slot(y - 1) + 1;
        if (y > 0) {
            {
                std::lock_guard<std::mutex> guard(ring.lock);
                ring.consumed = y - 1;
            }
            ring.changed.notify_all();
        }
        if (!unfilter(current[-1], current, above, rowBytes, channels)) {
            why = "a row names an unknown filter";
            break;
        }
        if (!row(y, current)) why = "stopped";
    }
    {
        std::lock_guard<std::mutex> guard(ring.lock);
        ring.stop = true;
    }
    ring.changed.notify_all();
    if (inflater.joinable()) inflater.join();
    if (why.empty()) why = ring.error;
    if (why == "stopped") return FastOutcome::Stopped;
    if (!why.empty()) {
        fail(error, why);
        return FastOutcome::Failed;
    }
    return FastOutcome::Decoded;
}

}  // namespace orvkrnu::png
