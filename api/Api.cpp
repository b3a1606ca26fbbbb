#include "api/Api.h"

#include <climits>
#include <cstring>
#include <memory>

#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "kernel/Services.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"

namespace orv {

namespace {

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

const CodeText* find(const CodeText* table, size_t n, int32_t code) {
    for (size_t i = 0; i < n; ++i)
        if (table[i].code == code) return &table[i];
    return nullptr;
}

constexpr int32_t kUnset = INT32_MIN;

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

const char* resultMeaning(int32_t code) {
    const CodeText* t = find(kResults, std::size(kResults), code);
    return t ? t->meaning : "a kernel service or callback failed";
}

const char* formatName(int32_t format) {
    const CodeText* t = find(kFormats, std::size(kFormats), format);
    return t ? t->name : "";
}

std::u16string widePath(const std::string& path) {
    std::u16string out;
    for (size_t i = 0; i < path.size();) {
        const auto c = static_cast<unsigned char>(path[i]);
        uint32_t cp = c;
        size_t n = 1;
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
    krnFileClose(file);

    out.format = record->format;
    out.width = record->width;
    out.height = record->height;
    out.bitsPerPixel = record->bitsPerPixel;
    out.byteSize = record->byteSize;
    out.compression = narrow(record->compressionName, 20);
    out.rowOrder = record->rowOrder;
    out.colorOrder = record->colorOrder;
    if (record->page != kUnset) out.page = record->page;
    if (record->pages != kUnset) out.pages = record->pages;
    if (record->dpiX != kUnset) out.dpiX = record->dpiX;
    if (record->dpiY != kUnset) out.dpiY = record->dpiY;
    return out;
}

}  // namespace orv

namespace orv {

void setMaxPixels(uint64_t pixels) { orvkrnu::setPixelLimit(pixels); }
uint64_t maxPixels() { return orvkrnu::pixelLimit(); }
bool aboveMaxPixels(int64_t width, int64_t height) { return orvkrnu::abovePixelLimit(width, height); }

int32_t listPages(const std::string& path, std::vector<PageInfo>& pages) {
    pages.clear();
    const FileInfo first = info(path, 1);
    if (first.openFailed) return RC_OPEN_READ;
    if (!first.pages) return first.result == RC_SUCCESS ? RC_FORMAT : first.result;
    const std::u16string name = widePath(path);
    const int32_t file = krnFileOpen(name.c_str(), FILE_MODE_READ, FILE_ATTR_OPEN);
    if (file == -1) return RC_OPEN_READ;
    for (int32_t p = 1; p <= *first.pages; ++p) {
        PageInfo page;
        page.page = p;
        uint8_t entry[16] = {};
        krnFileSeek(file, 6 + 16 * (p - 1), SEEK_FROM_START);
        if (krnFileRead(file, entry, 16) == 16) {
            page.byteSize = static_cast<uint32_t>(entry[8] | (entry[9] << 8) | (entry[10] << 16) | (entry[11] << 24));
            page.offset = static_cast<uint32_t>(entry[12] | (entry[13] << 8) | (entry[14] << 16) | (entry[15] << 24));
            uint8_t signature[8] = {};
            krnFileSeek(file, static_cast<int32_t>(page.offset), SEEK_FROM_START);
            page.png = krnFileRead(file, signature, 8) == 8 && std::memcmp(signature, "\x89PNG", 4) == 0;
        }
        const FileInfo described = info(path, p);
        page.result = described.result;
        page.width = described.width;
        page.height = described.height;
        page.bitsPerPixel = described.bitsPerPixel;
        pages.push_back(page);
    }
    krnFileClose(file);
    return RC_SUCCESS;
}

int32_t deletePage(const std::string& path, int32_t page) {
    const std::u16string name = widePath(path);
    DeletePageRequest request{name.c_str(), page};
    return fltDeletePage(&request);
}

}  // namespace orv
