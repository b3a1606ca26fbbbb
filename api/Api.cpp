/*
 * Fills in the request records of the filter's exports and turns what comes back into plain
 * structs and result codes. Paths arrive as UTF-8 and go through widePath before a kernel call, so
 * a malformed path fails as a file that cannot be opened. info describes one page through fltInfo;
 * listPages takes the page count from such a description and then reads the directory and the
 * image headers itself. layout reads the bytes through a standard stream instead of the kernel's
 * file calls. The limits on decoded images are kept in orvkrnu and only forwarded here.
 */
#include "api/Api.h"
#include "api/Writes.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include "orvkrnu/RegularFile.h"
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "kernel/Services.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"

namespace orv {

namespace {

// Either signature the filter takes for a PNG page: the standard one and its variant
// ending 0D 05.
bool isPageSignature(const uint8_t* bytes) {
    // Compares 8 bytes unconditionally, so callers must have read that many before asking.
    return std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8) == 0 || std::memcmp(bytes, "\x89PNG\r\n\r\x05", 8) == 0;
}

// One row of the lookup tables below. The strings are literals, so the pointers handed out by the
// public lookups stay valid for the whole run.
struct CodeText {
    int32_t code;
    const char* name;
    const char* meaning;
};

const CodeText kResults[] = {
    {RC_SUCCESS, "RC_SUCCESS", "the operation completed"},
    {RC_FAILURE, "RC_FAILURE", "a header has a size the filter cannot use"},
    {RC_NO_MEMORY, "RC_NO_MEMORY", "not enough memory"},
    {RC_SEEK, "RC_SEEK", "the file could not be positioned at a header or at the pixel data"},
    {RC_WRITE, "RC_WRITE", "the file could not be written completely"},
    {RC_READ, "RC_READ", "the file ends too early or could not be read"},
    {RC_FORMAT, "RC_FORMAT", "not a file of the bitmap family, or its header is not usable"},
    {RC_OPEN_READ, "RC_OPEN_READ", "the file could not be opened for reading"},
    {RC_RANGE, "RC_RANGE", "the bitmap is too large for an icon or cursor entry"},
    {RC_PARAMETER, "RC_PARAMETER", "a request or a kernel service is missing"},
    {RC_OPEN, "RC_OPEN", "the file could not be opened or created for writing"},
    {RC_UNSUPPORTED, "RC_UNSUPPORTED", "this format cannot be written"},
    {RC_BITS_PER_PIXEL, "RC_BITS_PER_PIXEL", "this bit depth is not allowed here"},
    {RC_PAGE_RANGE, "RC_PAGE_RANGE", "no such page in the file"},
    {RC_ONLY_PAGE, "RC_ONLY_PAGE", "the only page of a file cannot be deleted"},
};

const CodeText kFormats[] = {
    {FMT_BMP_WIN, "FMT_BMP_WIN", "Windows BMP"},
    {FMT_BMP_WIN_RLE, "FMT_BMP_WIN_RLE", "Windows BMP, run-length encoded"},
    {FMT_BMP_OS2V1, "FMT_BMP_OS2V1", "OS/2 1.x bitmap"},
    {FMT_BMP_OS2V2, "FMT_BMP_OS2V2", "OS/2 2.x bitmap"},
    {FMT_ICON, "FMT_ICON", "Windows icon"},
    {FMT_CURSOR, "FMT_CURSOR", "Windows cursor"},
    {FMT_ICON_LARGE, "FMT_ICON_LARGE", "Windows icon with large or PNG entries"},
    {FMT_PNG, "FMT_PNG", "PNG"},
    {FMT_RAW_DIB, "FMT_RAW_DIB", "headerless pixel data"},
    {FMT_RAW_RLE4, "FMT_RAW_RLE4", "headerless RLE4 data"},
    {FMT_RAW_RLE8, "FMT_RAW_RLE8", "headerless RLE8 data"},
    {FMT_RAW_BITFIELDS, "FMT_RAW_BITFIELDS", "headerless pixel data with bit masks"},
};

// Linear search in which the first matching row wins. An unknown code gives null, which each
// public lookup replaces with a text of its own, so their callers always get a usable string.
const CodeText* find(const CodeText* table, size_t n, int32_t code) {
    for (size_t i = 0; i < n; ++i)
        if (table[i].code == code) return &table[i];
    return nullptr;
}

// Written into the optional fields of the info record before fltInfo runs. A field that still
// holds it afterwards was not filled in and is reported as absent, which keeps a 0 from the filter
// distinct from no value.
constexpr int32_t kUnset = INT32_MIN;

// Stops at a zero unit or after `max` units, whichever comes first, so a field filled to its end
// needs no terminator. Units outside ASCII become '?', one for each UTF-16 unit.
std::string narrow(const char16_t* s, size_t max) {
    std::string out;
    for (size_t i = 0; i < max && s[i] != 0; ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    return out;
}

}  // namespace

const char* resultName(int32_t code) {
    const CodeText* t = find(kResults, std::size(kResults), code);
    return t ? t->name : "";
}

// Unlike the name lookups, gives a text for an unknown code too, since codes from a callback or
// the kernel can be passed on unchanged as results.
const char* resultMeaning(int32_t code) {
    const CodeText* t = find(kResults, std::size(kResults), code);
    return t ? t->meaning : "a kernel service or callback failed";
}

const char* formatName(int32_t format) {
    const CodeText* t = find(kFormats, std::size(kFormats), format);
    return t ? t->name : "";
}

size_t utf8Length(const std::string& text, size_t at) {
    // Positions past the end read as 0, which is no continuation byte. A character cut off by the
    // end of the text therefore fails the range checks without a separate length test.
    const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned c = byte(at);
    // ASCII, including a zero byte. An `at` at or past the end also lands here and gives 1, so
    // loops must test the size themselves.
    if (c < 0x80) return 1;
    const auto follows = [&](size_t i, unsigned low, unsigned high) { return byte(i) >= low && byte(i) <= high; };
    // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) return follows(at + 1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // E0 followed by less than A0 would encode a value below U+0800, which fits in two bytes.
        // ED A0 80 would decode to U+D800, the first surrogate, hence the upper bound of 9F after
        // ED.
        const unsigned low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        return follows(at + 1, low, high) && follows(at + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // F0 90 80 80 is U+10000, the lowest value that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the highest there is.
        const unsigned low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        return follows(at + 1, low, high) && follows(at + 2, 0x80, 0xBF) && follows(at + 3, 0x80, 0xBF) ? 4 : 0;
    }
    // Reached by stray continuation bytes (80 to BF), by C0 and C1, which could only start
    // overlong forms, and by F5 and above.
    return 0;
}

bool validUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8Length(text, i);
        // Stopping here also keeps the loop finite, because a length of 0 would not advance `i`.
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Reads errno at the time of the call, so call it before anything else that may change errno. The
// first letter is lowered so that the text can follow a colon in a longer message.
std::string errnoText() {
    std::string why = std::generic_category().message(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return why;
}

std::u16string widePath(const std::string& path) {
    // No UTF-16 name stands for bytes that are not UTF-8: decoding them anyway would
    // name another file. The empty name opens nothing.
    if (!validUtf8(path)) return {};
    std::u16string out;
    for (size_t i = 0; i < path.size();) {
        const auto c = static_cast<unsigned char>(path[i]);
        uint32_t cp = c;
        size_t n = 1;
        // The text was validated above, so the lead byte alone decides the length. The masks drop
        // the marker bits, and also the sign extension where char is signed.
        if (c >= 0xF0 && i + 3 < path.size()) {
            cp = ((c & 0x07u) << 18) | ((path[i + 1] & 0x3Fu) << 12) | ((path[i + 2] & 0x3Fu) << 6) | (path[i + 3] & 0x3Fu);
            n = 4;
        } else if (c >= 0xE0 && i + 2 < path.size()) {
            cp = ((c & 0x0Fu) << 12) | ((path[i + 1] & 0x3Fu) << 6) | (path[i + 2] & 0x3Fu);
            n = 3;
        } else if (c >= 0xC0 && i + 1 < path.size()) {
            cp = ((c & 0x1Fu) << 6) | (path[i + 1] & 0x3Fu);
            n = 2;
        }
        // Code points above U+FFFF become a surrogate pair. U+1F600 leaves F600 after the
        // subtraction: its upper bits 3D give D83D and its lower ten bits 200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += n;
    }
    return out;
}

std::filesystem::path filePath(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string pathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::FILE* openFile(const std::string& path, const char* mode) {
#if defined(_WIN32)
    const std::u16string name = widePath(path);
    const std::string narrow(mode);
    // wchar_t is 16 bits wide on Windows, so the UTF-16 units can be passed as they are. The mode
    // is ASCII and is widened one character at a time.
    return _wfopen(reinterpret_cast<const wchar_t*>(name.c_str()), std::wstring(narrow.begin(), narrow.end()).c_str());
#else
    // Opened without waiting, then held to a regular file: a FIFO opened for reading
    // would wait for a writer for ever, and a device never ends.
    const std::string m(mode);
    // Translates the fopen mode into open flags: "rb" gives O_RDONLY, "r+" O_RDWR, "w" O_WRONLY
    // with create and truncate, "a+" O_RDWR with create and append. The descriptor must permit
    // what the same mode asks of fdopen below.
    const bool update = m.find('+') != std::string::npos;
    int flags = update ? O_RDWR : m[0] == 'r' ? O_RDONLY : O_WRONLY;
    if (m[0] == 'w') flags |= O_CREAT | O_TRUNC;
    if (m[0] == 'a') flags |= O_CREAT | O_APPEND;
    const int fd = orvkrnu::openRegular(path.c_str(), flags, 0666);
    if (fd == -1) return nullptr;
    std::FILE* f = fdopen(fd, mode);
    // A failed fdopen does not take over the descriptor, so it has to be closed here; after a
    // success, fclose on the stream closes it.
    if (f == nullptr) ::close(fd);
    return f;
#endif
}

FileInfo info(const std::string& path, int32_t page) {
    FileInfo out;
    const std::u16string name = widePath(path);
    const int32_t file = krnFileOpen(name.c_str(), FILE_MODE_READ, FILE_ATTR_OPEN);
    if (file == -1) {
        out.result = RC_OPEN_READ;
        out.openFailed = true;
        return out;
    }
    auto record = std::make_unique<InfoRecord>();
    // Zeroing comes first, so that fields the filter leaves alone read as 0 or as an empty string.
    // The size and the unset marks must be written after it.
    std::memset(record.get(), 0, sizeof *record);
    record->size = INFO_RECORD_SIZE;
    record->page = record->pages = record->dpiX = record->dpiY = kUnset;
    FileOptions options{};
    options.page = page;
    auto request = std::make_unique<InfoRequest>();
    std::memset(request.get(), 0, sizeof *request);
    request->file = file;
    request->info = record.get();
    request->options = &options;
    request->infoFromMemory = orvkrnu::infoFromMemory;
    out.result = fltInfo(request.get());
    // The record is this function's own memory, so the file can be closed before the results are
    // copied. They are copied after a failure too: check `result` before relying on the other
    // fields.
    krnFileClose(file);

    out.format = record->format;
    out.width = record->width;
    out.height = record->height;
    out.bitsPerPixel = record->bitsPerPixel;
    out.byteSize = record->byteSize;
    // The limit of 20 units keeps the read inside the name field even when no zero ends it.
    out.compression = narrow(record->compressionName, 20);
    out.rowOrder = record->rowOrder;
    out.colorOrder = record->colorOrder;
    if (record->page != kUnset) out.page = record->page;
    if (record->pages != kUnset) out.pages = record->pages;
    if (record->dpiX != kUnset) out.dpiX = record->dpiX;
    if (record->dpiY != kUnset) out.dpiY = record->dpiY;
    return out;
}

// Reports one problem at most, because a bad width returns before the size is computed. A failed
// description gives an empty list, so an empty list alone does not mean that the file can be
// decoded.
std::vector<ImageProblem> imageProblems(const FileInfo& info) {
    std::vector<ImageProblem> problems;
    if (info.result != RC_SUCCESS) return problems;
    if (info.width <= 0) {
        problems.push_back({ImageProblem::Kind::Width, info.width});
        return problems;  // no size follows from it
    }
    // The rows as the file stores them, which the filter reads and counts in 32 bits.
    const uint64_t bytes = storageBytes(info.width, info.height, info.bitsPerPixel);
    // 100000 x 100000 pixels at 24 bits take 30000000000 bytes, well above the 4294967295 that 32
    // bits can count. The reported value is signed, so it is capped at INT64_MAX rather than
    // turning negative.
    if (bytes > UINT32_MAX)
        problems.push_back({ImageProblem::Kind::ByteSize, static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX))});
    return problems;
}

}  // namespace orv

namespace orv {

void setMaxPixels(uint64_t pixels) { orvkrnu::setPixelLimit(pixels); }
uint64_t maxPixels() { return orvkrnu::pixelLimit(); }
void setMaxMemory(uint64_t bytes) { orvkrnu::setStorageLimit(bytes); }
uint64_t maxMemory() { return orvkrnu::storageLimit(); }
Limit aboveLimits(int64_t width, int64_t height, int32_t bitsPerPixel) {
    return orvkrnu::aboveLimits(width, height, bitsPerPixel);
}
uint64_t addressableBytes() { return orvkrnu::addressableBytes(); }
uint64_t storageBytes(int64_t width, int64_t height, int32_t bitsPerPixel) {
    return orvkrnu::storageBytes(width, height, bitsPerPixel);
}
// Quotes the limits as they stand now, so call it before they are changed after a refusal. The
// pixel text leaves out the depth, which plays no part in that limit. A `limit` that is neither
// Pixels nor Addressable gets the memory text.
std::string limitDescription(Limit limit, int64_t width, int64_t height, int32_t bitsPerPixel) {
    const std::string size = "the image is " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
    if (limit == Limit::Pixels) return size + ", above the limit of " + std::to_string(maxPixels());
    const std::string storage = size + " at " + std::to_string(bitsPerPixel) + " bits, " +
                                std::to_string(storageBytes(width, height, bitsPerPixel)) + " bytes of pixel storage";
    if (limit == Limit::Addressable)
        return storage + ", more than one block of this program's memory can hold (" +
               std::to_string(addressableBytes()) + " bytes)";
    return storage + ", above the limit of " + std::to_string(maxMemory());
}

namespace {

// Assembled byte by byte, so the pointer needs no alignment and the host's byte order does not
// matter.
uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

// Succeeds only when the seek lands on the offset and all `count` bytes arrive; a short read is a
// failure here, whereas readBytes below returns the partial count.
bool readAt(int32_t file, uint32_t offset, void* buffer, int32_t count) {
    return krnFileSeek(file, static_cast<int32_t>(offset), SEEK_FROM_START) == static_cast<int32_t>(offset) &&
           krnFileRead(file, buffer, count) == count;
}

bool knownDepth(int32_t bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32; }

// The bytes of a PNG entry read to describe it: the signature, IHDR and what follows up to this.
constexpr uint32_t kPngHead = 4096;

// One page, from its directory entry and the start of its image, with the results
// fltInfo gives when asked for that page (a test holds the two together). fltInfo
// itself looks at every entry of the file for each page it describes, so asking it
// page by page would cost the square of the page count.
void describePage(int32_t file, uint32_t length, bool cursor, const uint8_t* entry, PageInfo& page) {
    // Set before anything can fail, so that a page with an error still shows where its entry
    // points.
    page.byteSize = le32(entry + 8);
    page.offset = le32(entry + 12);
    // A cursor's entry holds the hot spot where an icon's holds its planes and depth.
    if (cursor) page.hotspot = std::array<uint16_t, 2>{static_cast<uint16_t>(le16(entry + 4)), static_cast<uint16_t>(le16(entry + 6))};
    uint8_t head[40];
    // Eight bytes are enough to tell a PNG stream from a bitmap header; the full header is read
    // only for the latter.
    if (!readAt(file, page.offset, head, 8)) {
        page.result = RC_READ;
        return;
    }
    page.png = isPageSignature(head);
    if (page.png) {
        if (cursor) {
            page.result = RC_FORMAT;
            return;
        }
        // Testing the offset first keeps `length - page.offset` from wrapping, and subtracting
        // avoids a 32-bit sum that could wrap. In a file of 1000 bytes, an entry at 900 with 200
        // bytes fails because only 100 remain.
        if (page.offset > length || page.byteSize > length - page.offset) {
            page.result = RC_READ;
            return;
        }
        // A small entry is read whole and a large one only up to the cap, so the cost of a listing
        // does not grow with the size of the PNG images.
        const uint32_t n = std::min(page.byteSize, kPngHead);
        std::vector<uint8_t> stream(n);
        if (!readAt(file, page.offset, stream.data(), static_cast<int32_t>(n))) {
            page.result = RC_READ;
            return;
        }
        auto record = std::make_unique<InfoRecord>();
        std::memset(record.get(), 0, sizeof *record);
        record->size = INFO_RECORD_SIZE;
        page.result = orvkrnu::infoFromMemory(stream.data(), record.get(), INFO_RECORD_SIZE, n, 0, 0);
        if (page.result != RC_SUCCESS) return;
        // The stream's own depth, as fltInfo reports it; the directory's bit count is not used.
        page.width = record->width;
        page.height = record->height;
        page.bitsPerPixel = record->bitsPerPixel;
        return;
    }
    // Starts again at the image's offset, since the signature check has already moved the file
    // position by 8 bytes.
    if (!readAt(file, page.offset, head, 40)) {
        page.result = RC_READ;
        return;
    }
    if (le32(head) != 40) {
        page.result = RC_FAILURE;
        return;
    }
    const auto width = static_cast<int32_t>(le32(head + 4));
    // The stored height counts both the colour rows and the mask rows, so 64 means a picture of 32
    // rows.
    const int32_t height = static_cast<int32_t>(le32(head + 8)) / 2;  // image and mask
    const auto bits = static_cast<int32_t>(le16(head + 14));
    page.width = width;
    // A negative height marks top-down rows: -64 is halved to -32 and reported as 32. Halving
    // first also means that the negation cannot overflow, even for the lowest 32-bit value.
    page.height = height < 0 ? -height : height;
    page.bitsPerPixel = bits;
    // The size and depth are already filled in, so a page with a depth outside the list still
    // shows what its header claims.
    page.result = knownDepth(bits) ? RC_SUCCESS : RC_FORMAT;
}

}  // namespace

int32_t listPages(const std::string& path, std::vector<PageInfo>& pages) {
    return listPages(path, info(path, 1), pages);  // the filter's verdict on the directory
}

// `first` must describe the same file, because its page count sizes the directory read. `pages` is
// cleared at once, so after a failure the list is empty rather than left from an earlier call.
int32_t listPages(const std::string& path, const FileInfo& first, std::vector<PageInfo>& pages) {
    pages.clear();
    if (first.openFailed) return RC_OPEN_READ;
    // Only icons and cursors have a page count. A file described without one, such as a BMP, gives
    // RC_FORMAT, while a failed description passes its own code on. With a count present,
    // `first.result` is not consulted, so a bad first page does not hide the others.
    if (!first.pages) return first.result == RC_SUCCESS ? RC_FORMAT : first.result;
    const std::u16string name = widePath(path);
    const int32_t file = krnFileOpen(name.c_str(), FILE_MODE_READ, FILE_ATTR_OPEN);
    if (file == -1) return RC_OPEN_READ;
    const int32_t end = krnFileSeek(file, 0, SEEK_FROM_END);
    // A failed seek counts as length 0, which makes the bounds check on PNG entries report
    // RC_READ.
    const uint32_t length = end < 0 ? 0 : static_cast<uint32_t>(end);
    uint8_t header[6] = {};
    // The word at byte 2 of the file header is 2 for a cursor and 1 for an icon.
    const bool cursor = readAt(file, 0, header, 6) && le16(header + 2) == 2;
    // The whole directory in one read. fltInfo takes an entry the file cuts short with
    // its missing bytes as zeros; entries the file does not reach cannot be read.
    const auto count = static_cast<uint32_t>(*first.pages);
    std::vector<uint8_t> directory(16 * static_cast<size_t>(count));
    krnFileSeek(file, 6, SEEK_FROM_START);
    const int32_t got = krnFileRead(file, directory.data(), static_cast<int32_t>(directory.size()));
    // Rounds up so that a partly present entry counts. If 40 bytes arrive, (40 + 15) / 16 is 3:
    // two whole entries and one with 8 of its 16 bytes.
    const uint32_t held = got <= 0 ? 0 : (static_cast<uint32_t>(got) + 15) / 16;
    if (got > 0) std::fill(directory.begin() + got, directory.end(), uint8_t{0});
    pages.reserve(count);
    // Pages count from 1 and directory entries from 0, hence the `p - 1`. Failed pages are
    // appended too, so page p is always at index p - 1.
    for (uint32_t p = 1; p <= count; ++p) {
        PageInfo page;
        page.page = static_cast<int32_t>(p);
        if (p <= held) {
            describePage(file, length, cursor, directory.data() + 16 * static_cast<size_t>(p - 1), page);
        } else {
            page.result = RC_READ;
            page.entryPastEnd = true;
        }
        pages.push_back(page);
    }
    krnFileClose(file);
    // Success means that the directory was listed; each page carries the outcome of its own
    // description.
    return RC_SUCCESS;
}

namespace {

// `count` bytes at `offset`, or fewer where the file ends.
size_t readBytes(std::ifstream& in, uint64_t offset, uint8_t* buffer, size_t count) {
    // An earlier read that met the end of the file leaves the stream's fail state set, and a seek
    // would then do nothing.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return 0;
    in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(count));
    return static_cast<size_t>(in.gcount());
}

// The size and compression fields of the bitmap header at `offset`.
void readBitmapHeader(std::ifstream& in, uint64_t offset, Layout& out) {
    // Twenty bytes reach from the size field at 0 to the end of the compression field at 16.
    uint8_t h[20] = {};
    const size_t got = readBytes(in, offset, h, sizeof h);
    // Without a whole size field neither value is known, and both stay empty.
    if (got < 4) return;
    out.headerSize = le32(h);
    // The size decides whether bytes 16 to 19 are a compression field at all. It stays empty for
    // sizes between 13 and 19, and where the file ends before byte 20 of the header.
    if (*out.headerSize == 12) {
        out.compression = 0;  // the OS/2 1.x header has no compression field
    } else if (*out.headerSize >= 20 && got == sizeof h) {
        out.compression = le32(h + 16);
    }
}

}  // namespace

Layout layout(const std::string& path, int32_t page) {
    Layout out;
    std::ifstream in(filePath(path), std::ios::binary);
    if (!in) return out;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    // An empty file, or one whose length cannot be told, returns the defaults with a file size of
    // 0.
    if (end <= 0) return out;
    out.fileSize = static_cast<uint64_t>(end);
    uint8_t head[30] = {};
    // The count read guards each branch below, so a short file cannot match on the zeros that fill
    // the rest of the buffer.
    const size_t got = readBytes(in, 0, head, sizeof head);
    if (got >= 2 && head[0] == 'B' && head[1] == 'M') {
        // The BMP file header takes 14 bytes, and the bitmap header follows it.
        readBitmapHeader(in, 14, out);
    } else if (got >= 16 && head[0] == 'B' && head[1] == 'A' && head[14] == 'B' && head[15] == 'M') {
        // The array header and the file header nested in it take 14 bytes each, which puts the
        // bitmap header at 28.
        readBitmapHeader(in, 28, out);  // the first image of an OS/2 bitmap array
    } else if (got >= 6 && le16(head) == 0 && (le16(head + 2) == 1 || le16(head + 2) == 2) && le16(head + 4) != 0) {
        const uint32_t count = le16(head + 4);
        // Clamps the page to the directory: in a file of three pages, 0 gives page 1 and 9 gives
        // page 3. Values below 1 are caught before the cast, which would turn -1 into a huge
        // number and select the last page.
        const uint32_t p = page < 1 ? 1 : std::min(static_cast<uint32_t>(page), count);
        uint8_t entry[16];
        // Entries of 16 bytes follow the 6-byte header, so page 3 has its entry at 6 + 32 = 38. If
        // the entry is cut short, only the file size is returned.
        if (readBytes(in, 6 + 16 * static_cast<uint64_t>(p - 1), entry, sizeof entry) != sizeof entry) return out;
        if (le16(head + 2) == 2)
            out.hotspot = std::array<uint16_t, 2>{static_cast<uint16_t>(le16(entry + 4)), static_cast<uint16_t>(le16(entry + 6))};
        const uint32_t offset = le32(entry + 12);
        uint8_t signature[8] = {};
        // A PNG stream has no bitmap header, so the size and compression fields stay empty for it.
        if (readBytes(in, offset, signature, sizeof signature) == sizeof signature && isPageSignature(signature)) {
            out.png = true;
            return out;
        }
        readBitmapHeader(in, offset, out);
    }
    return out;
}

int32_t deletePage(const std::string& path, int32_t page) {
    // Declared first and so destroyed last: the hold lasts until the deletion and the check of its
    // writes are finished. Whatever the reason the hold fails, the caller sees RC_OPEN.
    HeldFile held;
    if (holdForEdit(path, held) != RC_SUCCESS) return RC_OPEN;
    const std::u16string name = widePath(path);
    // The request keeps a bare pointer into `name`, which must therefore outlive the call below.
    DeletePageRequest request{name.c_str(), page};
    return withWritesChecked([&] { return fltDeletePage(&request); });
}

}  // namespace orv
