#pragma once

// An icon or cursor file as its bytes lay it out, for check, fix and optimize: the
// directory's words beside what each image's own header says, read from the bytes
// with the structures of layouts/, and a writer that lays a file out anew from
// entries and image bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "layouts/Layouts.h"

namespace orvbmp {

// One directory entry and the image it points at.
struct IconImage {
    int32_t page = 0;        // counted from 1
    IconEntry entry = {};    // the directory's words
    bool inFile = false;     // the entry's bytes lie within the file
    bool png = false;        // the image starts with the PNG signature
    bool headerRead = false; // the image's own header was there to read
    // What the image says of itself (a bitmap's header, a PNG's IHDR).
    int32_t width = 0;
    int32_t height = 0;      // a bitmap's colour image only, not the AND mask
    int32_t bitsPerPixel = 0;
    uint32_t compression = 0;
    // The bytes the image takes as its header says: a bitmap's header, palette,
    // colour rows and AND mask; a PNG's chunks up to the end of IEND (0 without one).
    uint64_t needed = 0;
    uint64_t maskBytes = 0;  // of `needed`, the AND mask's
    // The bytes of the image that the file holds, from the entry's offset on, up to
    // its byte count.
    uint64_t held = 0;
};

struct IconFile {
    uint64_t fileSize = 0;
    bool pngFile = false;    // the file is a PNG stream, not an icon directory
    bool directory = false;  // reserved 0 and type 1 or 2
    bool cursor = false;
    int32_t declaredPages = 0;
    bool directoryCut = false;  // the file ends inside the directory
    std::vector<IconImage> images;
    std::vector<uint8_t> bytes;
    std::string pngKind;  // for a PNG file: its size and colour, for messages
};

// The most bytes of a file that check, fix and optimize read: what --max-memory allows.
uint64_t iconReadLimit();
// Writes `bytes` as the whole file at `path`; a failure names `shown`, the file asked for.
std::optional<std::string> writeBytes(const std::string& path, const std::string& shown, const std::vector<uint8_t>& bytes);
// Reads FILE whole (at most `limit` bytes) and lays it out; a failure in words.
std::optional<std::string> readIconFile(const std::string& path, uint64_t limit, IconFile& file);
// Lays out bytes already read.
void parseIconFile(std::vector<uint8_t> bytes, IconFile& file);

// The image bytes of a page as its entry gives them (what the file holds of them).
std::span<const uint8_t> imageBytes(const IconFile& file, const IconImage& image);

// A page for the writer: its entry (offset and byte count are set by the writer) and
// its image: bytes of its own, or a piece of a file read, which must outlive it. Many
// entries may share one piece, which is then laid out once.
struct PageBytes {
    IconEntry entry = {};
    std::span<const uint8_t> image;
    std::vector<uint8_t> owned;  // the bytes `image` shows, when they are the page's own

    PageBytes() = default;
    PageBytes(const IconEntry& e, std::span<const uint8_t> bytes) : entry(e), image(bytes) {}
    PageBytes(PageBytes&&) = default;  // a moved vector keeps its bytes where they are
    PageBytes& operator=(PageBytes&&) = default;
    PageBytes(const PageBytes&) = delete;
    PageBytes& operator=(const PageBytes&) = delete;
    void own(std::vector<uint8_t> bytes) {
        owned = std::move(bytes);
        image = owned;
    }
};
// A file with these pages, compact: the directory, then each distinct image once, in
// page order; pages whose bytes are identical share them. False when the file would be
// larger than `limit` bytes, which is checked before anything is copied.
bool layOutIconFile(bool cursor, const std::vector<PageBytes>& pages, uint64_t limit, std::vector<uint8_t>& out);

// What fix makes of a file: each entry from its image's own header, entries whose
// image lies outside the file dropped, the rest laid out compact; what was done, a
// line each, in `changes`. Nothing when the file is already so; TooLarge (with the
// reason last in `changes`) when the file laid out anew would be larger than `limit`.
enum class Fixed { Nothing, Changed, TooLarge };
Fixed fixLayout(const IconFile& file, uint64_t limit, std::vector<uint8_t>& out, std::vector<std::string>& changes);

// The bytes of a file of `fileSize` bytes that none of the ranges [begin, end) covers;
// ranges that run past the end count up to it.
uint64_t uncoveredBytes(uint64_t fileSize, std::vector<std::pair<uint64_t, uint64_t>> used);

// The entry's size in pixels: 0 stands for 256.
inline int32_t entryWidth(const IconEntry& e) { return e.width == 0 ? 256 : e.width; }
inline int32_t entryHeight(const IconEntry& e) { return e.height == 0 ? 256 : e.height; }

}  // namespace orvbmp
