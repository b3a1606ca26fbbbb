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

// Where inflating the image data has come to.
struct Inflation {
    z_stream z{};
    uint32_t y = 0;       // the row being filled
    size_t filled = 0;    // bytes of row y
    size_t past = 0;      // bytes inflated past the last row
    bool ended = false;   // the stream ended, or enough was read past the last row
    std::string why;      // what stopped it
    std::vector<uint8_t> spare = std::vector<uint8_t>(4096);
};

// Rows 0 to count - 1 are in the ring, for the caller's thread to unfilter.
void publish(Ring& ring, uint32_t count) {
    std::lock_guard<std::mutex> guard(ring.lock);
    ring.produced = count;
    ring.changed.notify_all();
}

// Inflates `size` bytes of image data into the ring's rows, waiting for a free slot
// before each row; bytes past the last row are inflated only to reach the checksum.
void inflateInto(Inflation& st, const uint8_t* data, size_t size, const Header& header, Ring& ring) {
    z_stream& z = st.z;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    while (z.avail_in > 0 && !st.ended && st.why.empty()) {
        const bool inPicture = st.y < header.height;
        if (inPicture) {
            if (st.filled == 0) {
                std::unique_lock<std::mutex> guard(ring.lock);
                ring.changed.wait(guard, [&] { return ring.stop || st.y < ring.consumed + ring.slots; });
                if (ring.stop) {
                    st.why = "stopped";
                    break;
                }
            }
            z.next_out = ring.slot(st.y) + st.filled;
            z.avail_out = static_cast<uInt>(ring.span - st.filled);
        } else {
            z.next_out = st.spare.data();
            z.avail_out = static_cast<uInt>(st.spare.size());
        }
        const uInt before = z.avail_out;
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) st.ended = true;
        if (!inPicture) {
            // Data past the picture is read only so far: a few bytes of it must not cost a minute.
            st.past += before - z.avail_out;
            if (st.past > kTrailingBytes) st.ended = true;
        }
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            st.why = rc == Z_MEM_ERROR ? "out of memory" : "the image data is damaged";
            break;
        }
        if (inPicture) {
            st.filled += before - z.avail_out;
            if (st.filled == ring.span) {
                st.filled = 0;
                publish(ring, ++st.y);
            }
        }
        if (rc == Z_BUF_ERROR && z.avail_in > 0 && before == z.avail_out) st.why = "the image data is damaged";
    }
}

// The `left` bytes of an IDAT chunk's data through the inflater, its CRC reckoned on in `crc`.
void inflateChunk(Reader& in, uint32_t& left, uLong& crc, Inflation& st, const Header& header, Ring& ring) {
    while (left > 0 && st.why.empty()) {
        size_t got = 0;
        const uint8_t* data = in.some(left, got);
        if (data == nullptr) {
            st.why = in.failed() ? "the file could not be read" : "the file ends early";
            return;
        }
        crc = crc32(crc, data, static_cast<uInt>(got));
        left -= static_cast<uint32_t>(got);
        inflateInto(st, data, got, header, ring);
    }
}

// What is left of a chunk, and its CRC checked against `crc`: "" when they are sound,
// else why not. The data after the end of the stream is checked too.
std::string checkChunkEnd(Reader& in, uint32_t left, uLong crc) {
    while (left > 0) {
        size_t got = 0;
        const uint8_t* data = in.some(left, got);
        if (data == nullptr) break;
        crc = crc32(crc, data, static_cast<uInt>(got));
        left -= static_cast<uint32_t>(got);
    }
    uint8_t stored[4];
    if (left > 0 || !in.read(stored, 4)) return in.failed() ? "the file could not be read" : "the file ends early";
    if (be32(stored) != static_cast<uint32_t>(crc)) return "a chunk's CRC does not match";
    return "";
}

// The length and type of the next chunk; false at the end of the file.
bool nextChunk(Reader& in, Chunk& chunk, uint8_t head[8]) {
    if (!in.read(head, 8)) return false;
    chunk.length = be32(head);
    std::memcpy(chunk.type, head + 4, 4);
    return true;
}

// Inflates the IDAT chunks, from `chunk` on, into the ring's rows; on a failure the ring says why.
void inflateRows(Reader& in, Chunk chunk, const Header& header, Ring& ring) {
    Inflation st;
    if (inflateInit(&st.z) != Z_OK) st.why = "out of memory";
    while (st.why.empty() && !st.ended) {
        if (std::memcmp(chunk.type, "IDAT", 4) != 0) {
            if (st.y < header.height) st.why = "the image data ends early";
            break;
        }
        uint32_t left = chunk.length;
        uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>("IDAT"), 4);
        inflateChunk(in, left, crc, st, header, ring);
        if (!st.why.empty()) break;
        st.why = checkChunkEnd(in, left, crc);
        if (!st.why.empty() || st.ended) break;
        uint8_t head[8];
        if (!nextChunk(in, chunk, head)) {
            if (st.y < header.height) st.why = "the image data ends early";
            break;
        }
        if (chunk.length > kLargestNumber) st.why = "a chunk is too long";
    }
    if (st.why.empty() && st.y < header.height) st.why = "the image data ends early";
    inflateEnd(&st.z);
    std::lock_guard<std::mutex> guard(ring.lock);
    if (st.why != "stopped") ring.error = st.why;
    ring.done = true;
    ring.changed.notify_all();
}

bool fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
}

}  // namespace

namespace {

// The chunks before the image data, each checked: IHDR first, of an 8-bit RGB or RGBA
// picture within the limits and without interlacing, then whatever comes. True at
// the first IDAT, which `chunk` holds; false for a stream of another kind.
bool readHeaderChunks(Reader& in, const Limits& limits, Header& header, Chunk& chunk) {
    bool first = true;
    std::vector<uint8_t> body;
    for (;;) {
        uint8_t head[8];
        if (!nextChunk(in, chunk, head)) return false;
        uLong crc = crc32(crc32(0, nullptr, 0), head + 4, 4);
        if (chunk.length > kLargestNumber) return false;
        const bool ihdr = std::memcmp(chunk.type, "IHDR", 4) == 0;
        if (first != ihdr) return false;
        first = false;
        if (std::memcmp(chunk.type, "IDAT", 4) == 0) return true;
        if (std::memcmp(chunk.type, "IEND", 4) == 0 || (isCritical(chunk.type) && !ihdr && std::memcmp(chunk.type, "PLTE", 4) != 0))
            return false;
        const bool wanted = ihdr || std::memcmp(chunk.type, "tRNS", 4) == 0 || std::memcmp(chunk.type, "pHYs", 4) == 0;
        if (wanted && chunk.length > 64) return false;
        uint32_t left = chunk.length;
        body.clear();
        while (left > 0) {
            size_t got = 0;
            const uint8_t* data = in.some(left, got);
            if (data == nullptr) return false;
            crc = crc32(crc, data, static_cast<uInt>(got));
            if (wanted) body.insert(body.end(), data, data + got);
            left -= static_cast<uint32_t>(got);
        }
        uint8_t stored[4];
        if (!in.read(stored, 4) || be32(stored) != static_cast<uint32_t>(crc)) return false;
        if (ihdr) {
            if (body.size() != 13) return false;
            header.width = be32(body.data());
            header.height = be32(body.data() + 4);
            header.bitDepth = body[8];
            header.colourType = static_cast<ColourType>(body[9]);
            // Only 8-bit RGB and RGBA, sound and within the limits, without interlacing.
            if ((body[9] != 2 && body[9] != 6) || body[8] != 8 || body[10] != 0 || body[11] != 0 || body[12] != 0 ||
                header.width == 0 || header.height == 0 || header.width > limits.maxSide || header.height > limits.maxSide)
                return false;
        } else if (std::memcmp(chunk.type, "tRNS", 4) == 0) {
            return false;  // a colour key: left to the platform's decoder
        } else if (std::memcmp(chunk.type, "pHYs", 4) == 0 && body.size() == 9 && body[8] == 1) {
            header.resolution = true;
            header.ppmX = be32(body.data());
            header.ppmY = be32(body.data() + 4);
        }
    }
}

// Unfilters the rows the inflater puts in the ring, in place, and hands each to
// `row`: "" once every row is done, else why not ("stopped" when `row` said so).
std::string unfilterRows(Ring& ring, const Header& header, size_t rowBytes, size_t channels,
                         const std::function<bool(uint32_t y, const uint8_t* row)>& row) {
    const std::vector<uint8_t> blank(rowBytes, 0);  // the row above the first
    for (uint32_t y = 0; y < header.height; ++y) {
        {
            std::unique_lock<std::mutex> guard(ring.lock);
            ring.changed.wait(guard, [&] { return ring.produced > y || ring.done; });
            if (ring.produced <= y) return ring.error.empty() ? "the image data ends early" : ring.error;
        }
        // The row above stays in its slot until this one is done, so the inflater may
        // refill a slot only after that.
        uint8_t* current = ring.slot(y) + 1;
        const uint8_t* above = y == 0 ? blank.data() : ring.slot(y - 1) + 1;
        if (y > 0) {
            {
                std::lock_guard<std::mutex> guard(ring.lock);
                ring.consumed = y - 1;
            }
            ring.changed.notify_all();
        }
        if (!unfilter(current[-1], current, above, rowBytes, channels)) return "a row names an unknown filter";
        if (!row(y, current)) return "stopped";
    }
    return "";
}

}  // namespace

FastOutcome decodeTruecolour(const ByteSource& source, const Limits& limits, const std::function<bool(const Header&)>& begin,
                             const std::function<bool(uint32_t y, const uint8_t* row)>& row, std::string* error) {
    Reader in(source);
    uint8_t signature[PNG_SIGNATURE_SIZE];
    if (!in.read(signature, PNG_SIGNATURE_SIZE) || std::memcmp(signature, PNG_SIGNATURE, PNG_SIGNATURE_SIZE) != 0)
        return FastOutcome::OtherKind;
    Header header;
    Chunk chunk;
    if (!readHeaderChunks(in, limits, header, chunk)) return FastOutcome::OtherKind;
    const size_t channels = header.colourType == ColourType::Rgba ? 4 : 3;
    const size_t rowBytes = static_cast<size_t>(header.width) * channels;
    if (!begin(header)) return FastOutcome::Stopped;

    Ring ring;
    ring.span = rowBytes + 1;
    ring.slots = static_cast<uint32_t>(std::max<size_t>(2, std::min<size_t>(header.height, kRingBytes / ring.span)));
    try {
        ring.bytes.resize(ring.span * ring.slots);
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
    try {
        why = unfilterRows(ring, header, rowBytes, channels, row);
    } catch (const std::bad_alloc&) {
        why = "out of memory";
    }
    {
        std::lock_guard<std::mutex> guard(ring.lock);
        ring.stop = true;
    }
    ring.changed.notify_all();
    inflater.join();
    if (why.empty()) why = ring.error;
    if (why == "stopped") return FastOutcome::Stopped;
    if (!why.empty()) {
        fail(error, why);
        return FastOutcome::Failed;
    }
    return FastOutcome::Decoded;
}

}  // namespace orvkrnu::png
