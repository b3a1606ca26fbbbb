#pragma once

// A small C++ API over the filter and the stand-in kernel, for the command-line
// tool and the tests: it builds the request records and calls the exports.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>
#include <optional>
#include <string>

#include "api/Image.h"
#include "kernel/Codes.h"
#include "orvkrnu/Control.h"

namespace orv {

using Limit = orvkrnu::Limit;  // which limit on decoded images an image is above (setMaxMemory, setMaxPixels)

const char* resultName(int32_t code);     // "RC_FORMAT"; "" for a code the filter does not name
const char* resultMeaning(int32_t code);  // a short sentence a person understands
const char* formatName(int32_t format);   // "FMT_BMP_WIN"; "" for an unknown code

struct FileInfo {
    int32_t result = 0;
    int32_t format = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 0;
    uint32_t byteSize = 0;
    std::string compression;  // "" when the file names none
    int32_t rowOrder = 0;     // 1 top-down, 4 bottom-up
    int32_t colorOrder = 0;
    std::optional<int32_t> page;   // icons and cursors only
    std::optional<int32_t> pages;
    std::optional<int32_t> dpiX;   // absent when the file gives none
    std::optional<int32_t> dpiY;
    bool openFailed = false;       // the kernel could not open the file at all
};

// Describes page `page` (counted from 1; clamped to the file's pages) of a file.
FileInfo info(const std::string& path, int32_t page = 1);

// A value that a description gives but that no image can have, so that the file cannot
// be decoded although it was described.
struct ImageProblem {
    enum class Kind {
        Width,     // a width of 0 pixels or below; value: the width
        ByteSize,  // stored rows whose size does not fit in 32 bits; value: that size in bytes
    };
    Kind kind = Kind::Width;
    int64_t value = 0;
};
// The problems of a successful description, in the order above; none for a failed one.
std::vector<ImageProblem> imageProblems(const FileInfo& info);

// Loads page `page` of a file (icons and cursors; other files have one image).
// The described image is checked before any pixel storage is allocated: a width of
// 0 or below is refused with RC_FORMAT and `problem` set; an image above a limit
// (aboveLimits) with RC_NO_MEMORY, `limit` saying which, and width, height and
// bitsPerPixel giving what the file claims; then rows whose size does not fit in 32
// bits with RC_FORMAT and `problem`; then an uncompressed file too short to hold the
// rows the load needs (all but the last, which may be short) with RC_READ, as the
// load itself would give once it had allocated the picture.
// A 32-bit image has alpha when its file declares it: an icon or cursor page whose
// fourth bytes are not all 0, a BMP whose header gives an alpha mask.
struct LoadResult {
    int32_t result = 0;
    Image image;
    bool aboveLimit = false;
    Limit limit = Limit::None;
    int64_t width = 0;
    int64_t height = 0;
    int32_t bitsPerPixel = 0;
    std::optional<ImageProblem> problem;
};
LoadResult load(const std::string& path, int32_t page = 1);

struct Layout;
// The same load for a caller that has described the page already: `described` is what
// info(path, page) gave, so fltInfo is not asked again, and `laidOut`, when given, is
// layout(path, page), read once for the caller and the load.
LoadResult load(const std::string& path, int32_t page, const FileInfo& described, const Layout* laidOut = nullptr);

struct PageInfo;
// Loads a page of an icon or cursor file as orv::listPages described it, without asking
// fltInfo again: fltInfo looks at every entry of the file for each page it describes,
// so page after page of a large icon through orv::load costs the square of its pages.
LoadResult loadPage(const std::string& path, const PageInfo& page);

// Headerless pixel data described by the caller (the FMT_RAW_ formats).
struct RawDescription {
    int32_t width = 0;
    int32_t height = 0;            // rows stored bottom-up unless topDown is set
    int32_t bitsPerPixel = 8;
    int32_t format = FMT_RAW_DIB;  // FMT_RAW_DIB, FMT_RAW_RLE4, FMT_RAW_RLE8 or FMT_RAW_BITFIELDS
    bool topDown = false;
    std::optional<int32_t> offset;                 // byte offset of the data; 0 when absent
    std::optional<std::vector<PaletteEntry>> palette;  // else the kernel's default palette
    std::optional<std::array<uint32_t, 3>> masks;  // red, green, blue (16-bit data)
};
LoadResult loadRaw(const std::string& path, const RawDescription& description);

// Saves an image in a format (FMT_*) at a depth. fileFlags and page go into the
// request's FileOptions (SAVE_INSERT_PAGE, SAVE_REPLACE_PAGE, the page number);
// requestFlags into the request's own flags word. The result is fltSave's, except that
// a success is RC_WRITE when a write or the close of the file failed in the kernel all
// the same (the filter asks whether its writes reached the file before it closes it, but
// the close itself reports nothing to it): the file is not as meant.
struct SaveOptions {
    int32_t page = 1;
    uint32_t fileFlags = 0;
    uint32_t requestFlags = 0;
};
int32_t save(const Image& image, const std::string& path, int32_t format, int32_t bitsPerPixel,
             const SaveOptions& options = {});

// The pages of an icon or cursor file, as its directory and the filter describe them.
struct PageInfo {
    int32_t page = 0;
    int32_t result = 0;  // of describing the page
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 0;
    bool png = false;
    uint32_t byteSize = 0;
    uint32_t offset = 0;
    std::optional<std::array<uint16_t, 2>> hotspot;  // x and y, for the pages of a cursor file
    bool entryPastEnd = false;  // the file ends before the page's directory entry (result RC_READ)
};
// RC_SUCCESS with one entry per page, or the failure code (RC_FORMAT: not an icon or cursor file).
int32_t listPages(const std::string& path, std::vector<PageInfo>& pages);
// The same for a caller that has described the file already: `first` is what info(path, 1) gave.
int32_t listPages(const std::string& path, const FileInfo& first, std::vector<PageInfo>& pages);

// How a file (or page `page` of an icon or cursor file) is laid out, read from its
// bytes: what fltInfo does not report. Every field is empty for a file too short to say.
struct Layout {
    uint64_t fileSize = 0;
    std::optional<uint32_t> headerSize;   // the bitmap header's size field (12, 40, 64, 108, 124, ...)
    std::optional<uint32_t> compression;  // the header's compression field; 0 for a 12-byte header
    bool png = false;                     // a PNG-compressed icon page
    std::optional<std::array<uint16_t, 2>> hotspot;  // x and y, for a cursor page
    std::optional<uint32_t> pixelOffset;  // where the rows of a BMP file or bitmap array start, from its file header
};
Layout layout(const std::string& path, int32_t page = 1);

// Pixel data shorter than the header promises: the bytes of rows the file holds from
// where they start, and those its size and depth take.
struct Shortfall {
    uint64_t have = 0;
    uint64_t need = 0;
};
// For a BMP file or bitmap array with uncompressed rows (bit masks too) that `info`
// described and `laidOut` laid out; none for a file that holds all its rows, for one
// whose description has a problem (imageProblems), and for other files, whose rows'
// size the header does not give.
std::optional<Shortfall> pixelShortfall(const FileInfo& info, const Layout& laidOut);

// What the header of a PNG file says, read by the kernel's PNG codec as a convert of
// the file reads it (the filter does not read PNG files).
struct PngInfo {
    int32_t result = 0;  // RC_SUCCESS; RC_OPEN_READ; RC_READ; RC_FORMAT for no PNG or a damaged header, `why` saying so
    std::string why;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bitDepth = 0;    // bits per sample: 1, 2, 4, 8 or 16
    uint8_t colourType = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    bool transparency = false;  // a tRNS chunk
    std::optional<int32_t> dpiX;  // absent when the file gives no resolution in pixels per metre
    std::optional<int32_t> dpiY;
    uint64_t fileSize = 0;
};
PngInfo pngInfo(const std::string& path);

// Removes page `page` of an icon or cursor file; a success is RC_WRITE, as for save,
// when a write of the file failed in the kernel.
int32_t deletePage(const std::string& path, int32_t page);

// A file held for an edit made elsewhere (on a copy that is renamed over it): open
// through the kernel for reading and writing, which holds the file's exclusive lock,
// so the kernel's opens of it in other processes wait until it is released, while
// this process's own opens of it do not.
class HeldFile {
public:
    enum class Outcome {
        Held,
        Absent,       // no file has the name
        NotAFile,     // a folder or something else that is no regular file
        NotWritable,  // the system refuses to open it for writing: `why` says so
        Busy,         // another process held it for the kernel's whole lock wait
        Unsettled,    // it was replaced again and again while this run waited
    };
    HeldFile() = default;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() { release(); }

    // Takes hold of the file `path` leads to. While another process holds it, waits;
    // a holder that renames a new file over it hands the wait on to that file, and
    // Busy comes only after a whole lock wait in which the file stayed the same.
    Outcome hold(const std::string& path);
    const std::string& why() const { return why_; }
    // The held file's bytes, from its start on: the count read, 0 at the end, -1 on failure.
    int32_t read(void* buffer, int32_t count);
    // Whether `path` still leads to the held file.
    bool stillNamedBy(const std::string& path) const;
    void release();

private:
    int32_t handle_ = -1;
    std::string why_;
};

// Limits on the images that the API, orv::readPng and the kernel's PNG decoder
// allocate: a budget of bytes of pixel storage (default 512 MiB: 2^27 pixels at 32
// bits, 2^32 at 1 bit) and a number of pixels (none by default). 0 turns one off.
// Larger images are refused before any pixel storage is allocated.
void setMaxPixels(uint64_t pixels);
uint64_t maxPixels();
void setMaxMemory(uint64_t bytes);
uint64_t maxMemory();
// Above the limits too, whatever they are set to: storage above addressableBytes(),
// which no one block of this process can hold (Limit::Addressable).
Limit aboveLimits(int64_t width, int64_t height, int32_t bitsPerPixel);
uint64_t addressableBytes();
// The bytes of pixel storage an image of that size and depth takes (|height| rows).
uint64_t storageBytes(int64_t width, int64_t height, int32_t bitsPerPixel);
// What a refusal by `limit` says of the image: "the image is 4 x 3 pixels, above the
// limit of 11", or "the image is 100000 x 100000 pixels at 24 bits, 30000000000 bytes
// of pixel storage, above the limit of 536870912"; storage no block can hold says that
// instead of naming a limit.
std::string limitDescription(Limit limit, int64_t width, int64_t height, int32_t bitsPerPixel);

// What the system says of errno, to go on a message: "no such file or directory".
std::string errnoText();

// UTF-16 file name for the request records; empty (a name that opens nothing) for a
// path that is not valid UTF-8, which no UTF-16 name stands for.
std::u16string widePath(const std::string& path);
// Whether the text is valid UTF-8: no stray or missing continuation bytes, overlong
// forms, surrogates or code points past U+10FFFF.
bool validUtf8(const std::string& text);
// The bytes of the UTF-8 character at `at`: 1 to 4, or 0 where no valid one starts.
size_t utf8Length(const std::string& text, size_t at);

// A UTF-8 path as the standard library's path, and back. Plain strings would be
// taken in the system's code page on Windows, which cannot name every file.
std::filesystem::path filePath(const std::string& path);
std::string pathText(const std::filesystem::path& path);
// std::fopen for a UTF-8 path, by the UTF-16 name on Windows; on POSIX systems only a
// regular file is opened (null, errno EINVAL, for a FIFO or a device), and the open
// never waits for a FIFO's other end.
std::FILE* openFile(const std::string& path, const char* mode);

}  // namespace orv

namespace orv {

// A file held for reading from its description to its last load: open through the
// kernel for reading, which holds the file's shared lock, so that edits through the
// kernel (which take the exclusive one) wait until it is released. A program that
// takes no lock may still rename another file over the name or write into it; what
// the file was when it was held (its identity, size and modification time) tells
// whether the name still leads to the same bytes.
class ReadHold {
public:
    ReadHold() = default;
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;
    ~ReadHold() { release(); }

    // Takes hold of the file `path` leads to; false when the kernel cannot open it for
    // reading (no such file, no regular file, no permission, held for writing elsewhere
    // for the whole lock wait), which the caller's own reads then report.
    bool hold(const std::string& path);
    bool held() const { return handle_ != -1; }
    // Whether `path` leads to the held file still, with the size and modification time
    // it had when it was held.
    bool unchanged() const;
    // Reads the file's first `count` bytes through the held handle: the bytes read,
    // or -1 when nothing is held or the read fails.
    int32_t readHead(void* buffer, int32_t count) const;
    void release();

private:
    struct Seen {
        orvkrnu::FileIdentity id;
        uint64_t size = 0;
        std::filesystem::file_time_type modified;
        friend bool operator==(const Seen&, const Seen&) = default;
    };
    // What the name leads to now; false when it leads to no file.
    bool look(Seen& seen) const;

    std::string path_;
    int32_t handle_ = -1;
    Seen seen_;
};

// Loads the pages of an icon or cursor file as orv::listPages described them, each
// image that several entries point at (the same bytes, described alike) decoded once:
// it is kept for the entries still to come that share it, while the images kept take
// at most `keep` bytes of pixel storage, and decoded again past that.
class PageLoader {
public:
    PageLoader(const std::string& path, const std::vector<PageInfo>& pages, uint64_t keep);
    LoadResult load(const PageInfo& page);
    uint32_t decodes() const { return decodes_; }  // the loads made so far

private:
    struct Kept {
        uint32_t users = 0;  // entries still to be loaded that share the image
        std::optional<Image> image;
    };
    using Key = std::array<uint64_t, 5>;
    static Key keyOf(const PageInfo& page);
    std::string path_;
    std::map<Key, Kept> kept_;
    uint64_t keep_ = 0;
    uint64_t keptBytes_ = 0;
    uint32_t decodes_ = 0;
};

}  // namespace orv
