// The pages of an icon or cursor file: listing them from the directory, and deleting one.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "api/Api.h"
#include "api/Writes.h"
#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"
#include "orvkrnu/Callbacks.h"

namespace orv {

namespace {

bool readAt(int32_t file, uint32_t offset, void* buffer, int32_t count) {
    return krnFileSeek(file, static_cast<int32_t>(offset), SEEK_FROM_START) == static_cast<int32_t>(offset) &&
           krnFileRead(file, buffer, count) == count;
}

// The bytes of a PNG entry read to describe it: the signature, IHDR and what follows up to this.
constexpr uint32_t kPngHead = 4096;

// One page, from its directory entry and the start of its image, with the results
// fltInfo gives when asked for that page (a test holds the two together). fltInfo
// itself looks at every entry of the file for each page it describes, so asking it
// page by page would cost the square of the page count.
void describePage(int32_t file, uint32_t length, bool cursor, const uint8_t* bytes, PageInfo& page) {
    const IconEntry entry = ReadIconEntry(bytes);
    page.byteSize = entry.bytesInRes;
    page.offset = entry.imageOffset;
    // A cursor's entry holds the hot spot where an icon's holds its planes and depth.
    if (cursor) page.hotspot = std::array<uint16_t, 2>{entry.planes, entry.bitCount};
    uint8_t head[INFO_HEADER_SIZE];
    if (!readAt(file, page.offset, head, PNG_SIGNATURE_SIZE)) {
        page.result = RC_READ;
        return;
    }
    page.png = IsPngSignature(head);
    if (page.png) {
        if (cursor) {
            page.result = RC_FORMAT;
            return;
        }
        if (page.offset > length || page.byteSize > length - page.offset) {
            page.result = RC_READ;
            return;
        }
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
    if (!readAt(file, page.offset, head, INFO_HEADER_SIZE)) {
        page.result = RC_READ;
        return;
    }
    const InfoHeader header = ReadInfoHeader(head);
    if (header.size != INFO_HEADER_SIZE) {
        page.result = RC_FAILURE;
        return;
    }
    const int32_t height = header.height / 2;  // image and mask
    page.width = header.width;
    page.height = height < 0 ? -height : height;
    page.bitsPerPixel = header.bitsPerPixel;
    page.result = IsFileDepth(header.bitsPerPixel) ? RC_SUCCESS : RC_FORMAT;
}

}  // namespace

int32_t listPages(const std::string& path, std::vector<PageInfo>& pages) {
    return listPages(path, info(path, 1), pages);  // the filter's verdict on the directory
}

int32_t listPages(const std::string& path, const FileInfo& first, std::vector<PageInfo>& pages) {
    pages.clear();
    if (first.openFailed) return RC_OPEN_READ;
    if (!first.pages) return first.result == RC_SUCCESS ? RC_FORMAT : first.result;
    const std::u16string name = widePath(path);
    const int32_t file = krnFileOpen(name.c_str(), FILE_MODE_READ, FILE_ATTR_OPEN);
    if (file == -1) return RC_OPEN_READ;
    const int32_t end = krnFileSeek(file, 0, SEEK_FROM_END);
    const uint32_t length = end < 0 ? 0 : static_cast<uint32_t>(end);
    uint8_t header[ICON_DIRECTORY_SIZE] = {};
    const bool cursor = readAt(file, 0, header, ICON_DIRECTORY_SIZE) && ReadIconDirectory(header).type == ICON_TYPE_CURSOR;
    // The whole directory in one read. fltInfo takes an entry the file cuts short with
    // its missing bytes as zeros; entries the file does not reach cannot be read.
    const auto count = static_cast<uint32_t>(*first.pages);
    std::vector<uint8_t> directory(ICON_ENTRY_SIZE * static_cast<size_t>(count));
    krnFileSeek(file, ICON_DIRECTORY_SIZE, SEEK_FROM_START);
    const int32_t got = krnFileRead(file, directory.data(), static_cast<int32_t>(directory.size()));
    const uint32_t held = got <= 0 ? 0 : (static_cast<uint32_t>(got) + ICON_ENTRY_SIZE - 1) / ICON_ENTRY_SIZE;
    if (got > 0) std::fill(directory.begin() + got, directory.end(), uint8_t{0});
    pages.reserve(count);
    for (uint32_t p = 1; p <= count; ++p) {
        PageInfo page;
        page.page = static_cast<int32_t>(p);
        if (p <= held) {
            describePage(file, length, cursor, directory.data() + ICON_ENTRY_SIZE * static_cast<size_t>(p - 1), page);
        } else {
            page.result = RC_READ;
            page.entryPastEnd = true;
        }
        pages.push_back(page);
    }
    krnFileClose(file);
    return RC_SUCCESS;
}

int32_t deletePage(const std::string& path, int32_t page) {
    HeldFile held;
    if (holdForEdit(path, held) != RC_SUCCESS) return RC_OPEN;
    const std::u16string name = widePath(path);
    DeletePageRequest request{name.c_str(), page};
    return withWritesChecked([&] { return fltDeletePage(&request); });
}

}  // namespace orv
