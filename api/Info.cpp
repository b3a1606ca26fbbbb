// orv::info: fltInfo's description of a file, and what in it no image can have.

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "kernel/Services.h"
#include "orvkrnu/Callbacks.h"

namespace orv {

namespace {

// Asks fltInfo to describe one page of a file, turns its fixed record into a FileInfo, and judges
// from that description whether an image can be made of it. The page, page count and resolution
// fields start at this value: one that still holds it after the call was not filled in and is left
// out of the result, while a reported 0 is kept.
constexpr int32_t kUnset = INT32_MIN;

// Stops at a NUL or after max units, so a name that fills its field without a terminator is not
// read past. Each unit outside ASCII becomes one question mark.
std::string narrow(const char16_t* s, size_t max) {
    std::string out;
    for (size_t i = 0; i < max && s[i] != 0; ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    return out;
}

}  // namespace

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

    // These are copied even when fltInfo failed, so check result before relying on them.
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

// At most one problem comes back. A failed description gives none, so an empty list means
// something only when result is RC_SUCCESS.
std::vector<ImageProblem> imageProblems(const FileInfo& info) {
    std::vector<ImageProblem> problems;
    if (info.result != RC_SUCCESS) return problems;
    if (info.width <= 0) {
        problems.push_back({ImageProblem::Kind::Width, info.width});
        return problems;  // no size follows from it
    }
    // The rows as the file stores them, which the filter reads and counts in 32 bits.
    const uint64_t bytes = storageBytes(info.width, info.height, info.bitsPerPixel);
    // 65536 x 65536 at 32 bits takes 17179869184 bytes, above 4294967295, and is reported. The
    // clamp keeps the signed cast from going negative.
    if (bytes > UINT32_MAX)
        problems.push_back({ImageProblem::Kind::ByteSize, static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX))});
    return problems;
}

}  // namespace orv
