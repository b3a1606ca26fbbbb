/*
 * Turns the bytes of an icon, cursor or PNG file into an IconFile, and lays such a file out again
 * from its parts. readIconFile loads the bytes and parseIconFile takes them over, recording for
 * each directory entry both what the entry says and what the image's own header says. fixLayout
 * compares the two, builds a list of pages and hands it to layOutIconFile, which places the images
 * and sets the offsets. Images are passed along as views into IconFile::bytes, so the IconFile
 * must stay alive and unchanged until the new file is laid out.
 */
#include "tools/orvbmp/IconFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string_view>
#include <unordered_map>

#include "api/Api.h"
#include "orvkrnu/png/Codec.h"

namespace orvbmp {

namespace {

using orvkrnu::png::be32;

// IHDR comes first: its length and type, then width, height, bit depth and colour type.
constexpr uint32_t kIhdrWidth = PNG_SIGNATURE_SIZE + 8;
constexpr uint32_t kIhdrHeight = kIhdrWidth + 4;
constexpr uint32_t kIhdrDepth = kIhdrHeight + 4;
constexpr uint32_t kIhdrColourType = kIhdrDepth + 1;
// The IHDR data is 13 bytes from offset 16, so a stream needs at least 29 bytes before these
// fields may be read.
constexpr uint32_t kIhdrEnd = kIhdrWidth + 13;

// Bits per pixel of a PNG's colour type and bit depth.
int32_t pngBits(uint8_t colourType, uint8_t depth) {
    switch (colourType) {
        case 0: case 3: return depth;          // grey, palette
        case 2: return 3 * depth;               // RGB
        case 4: return 2 * depth;               // grey and alpha
        case 6: return 4 * depth;               // RGBA
        // A colour type that PNG does not define gives 0, which entryFromImage later takes as 32
        // bits.
        default: return 0;
    }
}

// The bytes from the signature to the end of IEND, or 0 when the stream has no IEND
// within `count` bytes or the walk has used up `steps`, the chunks the file's pages may
// walk together.
uint64_t pngLength(const uint8_t* p, uint64_t count, uint64_t& steps) {
    // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence 12 bytes
    // besides the data. After the signature (8), a 13-byte IHDR moves the walk to 33, and an empty
    // IEND there would end it at 45.
    uint64_t at = PNG_SIGNATURE_SIZE;
    while (at + 12 <= count) {
        if (steps == 0) return 0;
        --steps;
        const uint64_t length = be32(p + at);
        const bool end = p[at + 4] == 'I' && p[at + 5] == 'E' && p[at + 6] == 'N' && p[at + 7] == 'D';
        at += 12 + length;
        // The length comes from the file and may carry the walk past the end, so even an IEND
        // counts only if it ends within the bytes held.
        if (end) return at <= count ? at : 0;
    }
    return 0;
}

void readPngImage(const uint8_t* p, uint64_t count, IconImage& image, uint64_t& steps) {
    if (count < kIhdrEnd) return;
    image.headerRead = true;
    // PNG sizes are unsigned 32-bit values. Capping them keeps a huge one from turning negative in
    // the signed field.
    image.width = static_cast<int32_t>(std::min<uint32_t>(be32(p + kIhdrWidth), INT32_MAX));
    image.height = static_cast<int32_t>(std::min<uint32_t>(be32(p + kIhdrHeight), INT32_MAX));
    image.bitsPerPixel = pngBits(p[kIhdrColourType], p[kIhdrDepth]);
    image.needed = pngLength(p, count, steps);
}

// Adds up what the bitmap takes from its header alone. Where the header is cut short or its size
// field is too small, headerRead stays false and the sizes stay 0.
void readBitmapImage(const uint8_t* p, uint64_t count, IconImage& image) {
    if (count < 4) return;
    const uint32_t size = GetU32(p);
    // The old core header has no compression or colour count, so both stay 0 below, and its
    // palette entries take 3 bytes rather than 4.
    const bool core = size == CORE_HEADER_SIZE;
    if (count < (core ? CORE_HEADER_SIZE : IH_FIELDS_END) || (!core && size < IH_FIELDS_END)) return;
    image.headerRead = true;
    int64_t height;
    uint32_t colours = 0;
    if (core) {
        const CoreHeader h = ReadCoreHeader(p);
        image.width = h.width;
        height = h.height;
        image.bitsPerPixel = h.bitsPerPixel;
    } else {
        image.width = GetI32(p + IH_WIDTH);
        height = GetI32(p + IH_HEIGHT);
        image.bitsPerPixel = GetU16(p + IH_BITS);
        image.compression = GetU32(p + IH_COMPRESSION);
        colours = GetU32(p + IH_COLORS_USED);
    }
    // The stored height covers the colour image and the AND mask.
    image.height = static_cast<int32_t>(height / 2);
    // A negative size counts as 0, since as an unsigned factor it would become enormous.
    const uint64_t w = image.width > 0 ? static_cast<uint64_t>(image.width) : 0;
    const uint64_t h = image.height > 0 ? static_cast<uint64_t>(image.height) : 0;
    uint64_t palette = 0;
    if (image.bitsPerPixel >= 1 && image.bitsPerPixel <= 8) {
        // A colour count of 0 means the full palette for the depth. A larger count than the depth
        // can use is cut down to that.
        const uint64_t entries = colours != 0 ? std::min<uint64_t>(colours, PaletteEntriesOf(image.bitsPerPixel))
                                              : PaletteEntriesOf(image.bitsPerPixel);
        palette = entries * (core ? 3 : 4);
    }
    // With the plain info header the colour masks follow it as extra bytes. Longer headers have
    // them inside, already counted in `size`.
    if (!core && size == INFO_HEADER_SIZE && image.compression == COMPRESSION_BITFIELDS) palette += BIT_MASKS_SIZE;
    const bool runLength = image.compression == COMPRESSION_RLE8 || image.compression == COMPRESSION_RLE4;
    // Run-length rows have no length that follows from the width, so the header's own image size
    // is taken. Other rows are padded to 4 bytes: 17 pixels at 4 bits are 68 bits, (68 + 31) / 32
    // = 3 words, 12 bytes a row.
    const uint64_t colourRows = runLength ? (count >= INFO_HEADER_SIZE ? ReadInfoHeader(p).imageSize : 0)
                                    : (w * static_cast<uint64_t>(std::max(image.bitsPerPixel, 0)) + 31) / 32 * 4 * h;
    image.maskBytes = (w + 31) / 32 * 4 * h;
    // For 32 x 32 at 24 bits with a 40-byte header: no palette, 96 * 32 = 3072 bytes of colour, 4
    // * 32 = 128 of mask, 3240 in all.
    image.needed = size + palette + colourRows + image.maskBytes;
}

}  // namespace

// Starts from an empty IconFile, so nothing is left of an earlier file. Bytes that are neither a
// PNG nor an icon directory are no error here: pngFile and directory both stay false and there are
// no images.
void parseIconFile(std::vector<uint8_t> bytes, IconFile& file) {
    file = IconFile{};
    file.bytes = std::move(bytes);
    const uint8_t* p = file.bytes.data();
    const uint64_t size = file.bytes.size();
    file.fileSize = size;
    if (size >= PNG_SIGNATURE_SIZE && IsPngSignature(p)) {
        file.pngFile = true;
        IconImage image;
        // A chunk takes at least 12 bytes, so this allowance cannot run out before the stream
        // does.
        uint64_t steps = size;
        readPngImage(p, size, image, steps);
        if (image.headerRead)
            file.pngKind = std::to_string(image.width) + " x " + std::to_string(image.height) + " at " +
                           std::to_string(image.bitsPerPixel) + " bits";
        return;
    }
    if (size < ICON_DIRECTORY_SIZE) return;
    const IconDirectory directory = ReadIconDirectory(p);
    if (!IsIconDirectory(directory)) return;
    file.directory = true;
    file.cursor = directory.type == ICON_TYPE_CURSOR;
    file.declaredPages = directory.count;
    // Entries may all point at one image, or into each other's: each image is read once,
    // and the chunks of PNG pages walked at most a few times the file's length together.
    std::map<std::pair<uint64_t, uint64_t>, IconImage> seen;
    // 12 is the smallest chunk, so a file of 1,200,000 bytes allows 404,096 steps. Once they are
    // used up, later PNG pages get a `needed` of 0 and fixLayout goes by their entries.
    uint64_t steps = 4 * (size / 12) + 4096;
    for (int32_t page = 1; page <= directory.count; ++page) {
        const uint64_t at = static_cast<uint64_t>(IconEntryOffset(page));
        // Pages read before the cut are kept, so images may hold fewer than declaredPages.
        if (at + ICON_ENTRY_SIZE > size) {
            file.directoryCut = true;
            break;
        }
        IconImage image;
        image.page = page;
        image.entry = ReadIconEntry(p + at);
        const uint64_t offset = image.entry.imageOffset;
        // The offset is held in 64 bits so that the sum cannot wrap. In a file of 1000 bytes, an
        // entry at 900 with 200 bytes is not inFile, yet 100 bytes are held and its header can
        // still be read.
        image.inFile = offset + image.entry.bytesInRes <= size && image.entry.bytesInRes > 0;
        image.held = offset < size ? std::min<uint64_t>(image.entry.bytesInRes, size - offset) : 0;
        if (const auto it = seen.find({offset, image.held}); it != seen.end()) {
            IconImage same = it->second;
            same.page = page;
            same.entry = image.entry;
            // Entries with different byte counts can share one key: at offset 900 of 1000 bytes,
            // counts of 100 and 200 both hold 100, but only the first lies in the file. So this
            // flag comes from the page's own entry.
            same.inFile = image.inFile;
            file.images.push_back(same);
            continue;
        }
        if (image.held >= PNG_SIGNATURE_SIZE && IsPngSignature(p + offset)) {
            image.png = true;
            readPngImage(p + offset, image.held, image, steps);
        } else if (image.held > 0) {
            readBitmapImage(p + offset, image.held, image);
        }
        seen.emplace(std::make_pair(offset, image.held), image);
        file.images.push_back(image);
    }
}

std::optional<std::string> writeBytes(const std::string& path, const std::string& shown, const std::vector<uint8_t>& bytes) {
    std::FILE* f = orv::openFile(path, "wb");
    if (f == nullptr) return "cannot write " + shown + ": " + orv::errnoText();
    const bool wrote = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closing flushes what is still buffered, so a full disk may show only here. The stream is
    // closed whether or not the write succeeded.
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) return "cannot write " + shown + ": " + orv::errnoText();
    return std::nullopt;
}

uint64_t iconReadLimit() {
    const uint64_t budget = orv::maxMemory();
    // A budget of 0 sets no limit of its own. The directory's offsets and byte counts are 32-bit,
    // which bounds the rest.
    return budget == 0 ? UINT32_MAX : std::min<uint64_t>(budget, UINT32_MAX);
}

std::optional<std::string> readIconFile(const std::string& path, uint64_t limit, IconFile& file) {
    std::FILE* f = orv::openFile(path, "rb");
    if (f == nullptr) return "cannot open " + path + ": " + orv::errnoText();
    std::vector<uint8_t> bytes;
    uint8_t block[65536];
    size_t got;
    bool tooLarge = false;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0) {
        // Checked before the block is appended, so the bytes kept never exceed the limit, and a
        // file of exactly `limit` bytes is accepted.
        if (bytes.size() + got > limit) {
            tooLarge = true;
            break;
        }
        bytes.insert(bytes.end(), block, block + got);
    }
    // The error flag belongs to the stream and must be read before it is closed.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (tooLarge) return path + ": larger than " + std::to_string(limit) + " bytes, the most --max-memory lets it read";
    if (failed) return "cannot read " + path + ": " + orv::errnoText();
    parseIconFile(std::move(bytes), file);
    return std::nullopt;
}

std::span<const uint8_t> imageBytes(const IconFile& file, const IconImage& image) {
    // A nonzero `held` means the offset lies inside the file and the piece ends there at the
    // latest, so the subspan below is in range. The view points into file.bytes.
    if (image.held == 0) return {};
    return std::span<const uint8_t>(file.bytes).subspan(image.entry.imageOffset, image.held);
}

bool layOutIconFile(bool cursor, const std::vector<PageBytes>& pages, uint64_t limit, std::vector<uint8_t>& out) {
    const uint64_t front = ICON_DIRECTORY_SIZE + uint64_t{ICON_ENTRY_SIZE} * pages.size();
    // The size first, each piece of memory counted once, so that a directory of many
    // entries into one image costs that image once and a hostile one nothing at all.
    std::map<std::pair<const uint8_t*, size_t>, bool> pieces;
    uint64_t total = front;
    for (const PageBytes& p : pages)
        if (pieces.emplace(std::make_pair(p.image.data(), p.image.size()), true).second) total += p.image.size();
    // The total is an upper bound: equal bytes at different addresses count separately here,
    // though they are stored once below. On refusal `out` is left as it was.
    if (total > limit || total > UINT32_MAX) return false;
    // Room for the directory and all entries is set aside first, so images can be appended while
    // the entries are filled in.
    out.assign(static_cast<size_t>(front), 0);
    WriteIconDirectory({0, cursor ? ICON_TYPE_CURSOR : ICON_TYPE_ICON, static_cast<uint16_t>(pages.size())}, out.data());
    // Identical bytes are stored once, wherever they came from; a piece seen before is
    // not looked at again.
    std::map<std::pair<const uint8_t*, size_t>, uint32_t> placedPieces;
    std::unordered_map<std::string_view, uint32_t> placed;
    for (size_t i = 0; i < pages.size(); ++i) {
        IconEntry entry = pages[i].entry;
        const std::span<const uint8_t> image = pages[i].image;
        // Looked up by address and length first, so the bytes of a piece shared by many entries
        // are hashed only once.
        auto [piece, freshPiece] = placedPieces.try_emplace({image.data(), image.size()}, 0);
        if (freshPiece) {
            // The key views the caller's memory, not `out`, whose bytes may move as it grows.
            const std::string_view key(reinterpret_cast<const char*>(image.data()), image.size());
            // The offset is the size of `out` before the image is added. With two pages the front
            // takes 6 + 2 * 16 = 38 bytes, so the first image goes to 38. An identical second one
            // gets 38 too, a different one follows it.
            auto [where, fresh] = placed.try_emplace(key, static_cast<uint32_t>(out.size()));
            if (fresh) out.insert(out.end(), image.begin(), image.end());
            piece->second = where->second;
        }
        entry.imageOffset = piece->second;
        entry.bytesInRes = static_cast<uint32_t>(image.size());
        WriteIconEntry(entry, out.data() + IconEntryOffset(static_cast<int32_t>(i + 1)));
    }
    return true;
}

namespace {

// The entry a page's own image gives, hot spot kept for a cursor.
IconEntry entryFromImage(const IconFile& file, const IconImage& image) {
    IconEntry e = image.entry;
    // Sizes of 256 and more do not fit the byte and are stored as 0. The caller has checked that
    // both sizes are positive.
    e.width = image.width >= 256 ? 0 : static_cast<uint8_t>(image.width);
    e.height = image.height >= 256 ? 0 : static_cast<uint8_t>(image.height);
    e.reserved = 0;
    if (image.png) {
        e.colorCount = 0;
    } else {
        // 4 bits give 16 colours. From 8 bits on the count no longer fits a byte and is 0.
        e.colorCount = image.bitsPerPixel < 8 ? static_cast<uint8_t>(1u << image.bitsPerPixel) : 0;
    }
    // In a cursor these two words are the hot spot, so they must stay as the entry had them.
    if (!file.cursor) {
        e.planes = 1;
        e.bitCount = static_cast<uint16_t>(image.png ? (image.bitsPerPixel > 0 ? image.bitsPerPixel : 32) : image.bitsPerPixel);
    }
    return e;
}

}  // namespace

Fixed fixLayout(const IconFile& file, uint64_t limit, std::vector<uint8_t>& out, std::vector<std::string>& changes) {
    std::vector<PageBytes> pages;
    // One line for many pages that a change shares, not a line each: a few bytes of
    // directory can hold 65535 entries.
    std::vector<int32_t> dropped, rewritten;
    for (const IconImage& image : file.images) {
        // Only pages wholly in the file are kept. A partly held image is dropped even if its
        // header could be read.
        if (!image.inFile) {
            dropped.push_back(image.page);
            continue;
        }
        // The starting point is the entry and the bytes it gives. A page whose header gives no
        // usable size keeps both.
        PageBytes kept{image.entry, imageBytes(file, image)};
        if (image.headerRead && image.width > 0 && image.height > 0) {
            kept.entry = entryFromImage(file, image);
            // An image takes what its header says, where the file holds that, whatever
            // the entry gives.
            if (image.needed != 0 && image.entry.imageOffset + image.needed <= file.fileSize)
                kept.image = std::span<const uint8_t>(file.bytes).subspan(image.entry.imageOffset, image.needed);
        }
        const IconEntry& a = image.entry;
        const IconEntry& b = kept.entry;
        // The offset is not compared, since moving an image does not count as rewriting its entry.
        if (a.width != b.width || a.height != b.height || a.colorCount != b.colorCount || a.reserved != b.reserved ||
            a.planes != b.planes || a.bitCount != b.bitCount || a.bytesInRes != kept.image.size())
            rewritten.push_back(image.page);
        pages.push_back(std::move(kept));
    }
    const auto listed = [](const std::vector<int32_t>& pages) {
        std::string text = pages.size() == 1 ? "page " : "pages ";
        // Eight pages read as "pages 1, 2, 3, 4, 5 and 3 more".
        for (size_t i = 0; i < pages.size() && i < 5; ++i) text += (i ? ", " : "") + std::to_string(pages[i]);
        if (pages.size() > 5) text += " and " + std::to_string(pages.size() - 5) + " more";
        return text;
    };
    if (!dropped.empty())
        changes.push_back("dropped " + listed(dropped) + ": " + (dropped.size() == 1 ? "its image runs" : "their images run") +
                          " past the end of the file");
    if (!rewritten.empty())
        changes.push_back(listed(rewritten) + (rewritten.size() == 1 ? "'s directory entry" : ": directory entries") +
                          " taken from " + (rewritten.size() == 1 ? "its image" : "their images"));
    if (!layOutIconFile(file.cursor, pages, limit, out)) {
        changes.push_back("laid out anew, its images would take more than " + std::to_string(limit) +
                          " bytes, the most a file written here may hold");
        return Fixed::TooLarge;
    }
    // Must come after the lines above are added: whether `changes` is still empty decides how the
    // saving is worded.
    if (out.size() < file.fileSize && changes.empty())
        changes.push_back(std::to_string(file.fileSize - out.size()) + " unreferenced bytes removed");
    else if (out.size() < file.fileSize)
        changes.push_back("the file laid out anew, " + std::to_string(file.fileSize - out.size()) + " bytes smaller");
    // The bytes are compared as well, because images may merely have moved with no line to report.
    // Changed can therefore come with an empty `changes`.
    return !changes.empty() || out != file.bytes ? Fixed::Changed : Fixed::Nothing;
}

uint64_t uncoveredBytes(uint64_t fileSize, std::vector<std::pair<uint64_t, uint64_t>> used) {
    // Sorted by start, the ranges can be covered in one sweep, with `reach` as the end of what is
    // covered so far.
    std::sort(used.begin(), used.end());
    uint64_t covered = 0, reach = 0;
    for (const auto& [begin, end] : used) {
        // Only the part beyond `reach` is new. For 100 bytes and [0, 22), [30, 60), [50, 80), the
        // sweep adds 22, 30 and 20, which leaves 28 uncovered.
        const uint64_t from = std::max(begin, reach), to = std::min(end, fileSize);
        if (to > from) covered += to - from;
        // A range nested in an earlier one must not pull `reach` back, or later bytes would count
        // twice.
        reach = std::max(reach, to);
    }
    return fileSize - covered;
}

}  // namespace orvbmp
