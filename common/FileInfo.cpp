// fltInfo: what a file holds, from its headers alone. The kernel opened the
// file; this reads with seeks and reads only and leaves the position where the
// last read ended.

#include <climits>

#include "common/Drivers.h"
#include "common/FileIo.h"
#include "common/Memory.h"
#include "common/ParseHeaders.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"

namespace {

constexpr int32_t kProbeSize = 64;
// The probe holds every field the header parser reads, also behind a bitmap-array header.
static_assert(kProbeSize >= ARRAY_HEADER_SIZE + FILE_HEADER_SIZE + IH_FIELDS_END);

uint32_t UncompressedByteSize(int32_t bits, int32_t width, int32_t height) {
    return StoredRowBytes(static_cast<uint32_t>(width), static_cast<uint32_t>(bits)) * static_cast<uint32_t>(height);
}

void WriteName(char16_t* field, const char16_t* name) {
    int32_t i = 0;
    for (; i < 19 && name[i] != 0; ++i) field[i] = name[i];
    field[i] = 0;
}

// Describes a PNG-compressed icon entry through the kernel's infoFromMemory.
// Results: RC_SUCCESS, RC_FORMAT (cursor file), RC_NO_MEMORY, RC_READ, or the callback's failure.
int32_t DescribePngEntry(InfoRequest* request, const IconEntry& entry, uint16_t type) {
    InfoRecord* record = request->info;
    if (type == ICON_TYPE_CURSOR) return RC_FORMAT;
    uint8_t* stream = nullptr;
    const int32_t read = ReadPngStream(request->file, entry, stream);
    if (read != RC_SUCCESS) return read;
    InfoRecord local;
    krnMemSet(&local, 0, sizeof local);
    local.size = INFO_RECORD_SIZE;
    local.flags = 0;
    const int32_t rc = request->infoFromMemory(stream, &local, INFO_RECORD_SIZE, entry.bytesInRes, 0, 0);
    BmpFree(stream);
    if (rc != RC_SUCCESS) return rc;
    record->format = FMT_ICON_LARGE;
    // The stream's own depth: real files carry 4 or 8 in the directory over an RGBA
    // stream, or no depth at all, and a target made at such a depth loses the picture.
    record->bitsPerPixel = local.bitsPerPixel;
    record->width = local.width;
    record->height = local.height;
    WriteName(record->compressionName, local.compressionName);
    record->rowOrder = local.rowOrder;
    record->colorOrder = local.colorOrder;
    record->byteSize = UncompressedByteSize(record->bitsPerPixel, record->width, record->height);
    record->dpiX = local.dpiX;
    record->dpiY = local.dpiY;
    return RC_SUCCESS;
}

// Whether any entry of an icon file is PNG-compressed or 256 pixels wide or high.
// The entries are read a block at a time, so that the directory and the images are
// not read in turn, which would cost the kernel a fresh read of the file for each.
// Each entry is still taken as a read at its own offset would give it: where the
// block read came back short, the entries past it are read one by one.
// Results: 1 (found), 0 (none), RC_READ.
int32_t ScanForLargeEntry(int32_t file, uint32_t count) {
    constexpr uint32_t kBlockEntries = 64;
    uint8_t block[ICON_ENTRY_SIZE * kBlockEntries];
    uint8_t probe[INFO_HEADER_SIZE];
    for (uint32_t first = 1; first <= count; first += kBlockEntries) {
        const uint32_t entries = count - first + 1 < kBlockEntries ? count - first + 1 : kBlockEntries;
        const uint32_t at = static_cast<uint32_t>(IconEntryOffset(static_cast<int32_t>(first)));
        const int32_t blockGot = ProbeAt(file, at, block, static_cast<int32_t>(ICON_ENTRY_SIZE * entries));
        const uint32_t held = blockGot <= 0 ? 0 : static_cast<uint32_t>(blockGot);
        for (uint32_t j = 0; j < entries; ++j) {
            uint8_t* entryBytes = block + ICON_ENTRY_SIZE * j;
            const uint32_t entryAt = at + ICON_ENTRY_SIZE * j;
            if (held > ICON_ENTRY_SIZE * j) {
                const uint32_t got = held - ICON_ENTRY_SIZE * j;
                // Where the entry's own read would have ended.
                SeekUnexamined(file, entryAt + (got < ICON_ENTRY_SIZE ? got : ICON_ENTRY_SIZE));
            } else if (ProbeAt(file, entryAt, entryBytes, ICON_ENTRY_SIZE) <= 0) {
                return RC_READ;
            }
            const IconEntry entry = ReadIconEntry(entryBytes);
            SeekUnexamined(file, entry.imageOffset);
            if (!ReadExact(file, probe, PNG_SIGNATURE_SIZE)) return RC_READ;
            if (IsPngSignature(probe)) return 1;
            if (entry.width == 0 || entry.height == 0) {
                SeekUnexamined(file, entry.imageOffset);
                if (!ReadExact(file, probe, INFO_HEADER_SIZE)) return RC_READ;
                const InfoHeader header = ReadInfoHeader(probe);
                if (header.width == 256 || header.height / 2 == 256) return 1;
            }
        }
    }
    return 0;
}

// The checks and values every successful description ends with.
// Results: RC_SUCCESS, RC_FORMAT (a depth the family does not have, a height of INT32_MIN).
int32_t FinishInfo(InfoRecord* record, int32_t bits, int32_t width, int32_t height, uint32_t compression) {
    if (!IsFileDepth(bits)) return RC_FORMAT;
    // A height of INT32_MIN has no positive counterpart.
    if (height == INT32_MIN) return RC_FORMAT;
    if (height < 0) {
        height = -height;
        record->height = height;
        record->rowOrder = VIEW_TOP_DOWN;
    } else {
        record->rowOrder = VIEW_BOTTOM_UP;
    }
    record->colorOrder = bits > 8 ? 1 : 0;
    record->byteSize = UncompressedByteSize(bits, width, height);
    if (compression != COMPRESSION_NONE && compression != COMPRESSION_BITFIELDS) WriteName(record->compressionName, u"Run Length");
    return RC_SUCCESS;
}

// Each resolution the header gives, in dots per inch; the others keep the caller's value.
void WriteResolution(InfoRecord* record, const BitmapHeader& header) {
    if (ResolutionGiven(header, header.xppm)) record->dpiX = PpmToDpi(header.xppm);
    if (ResolutionGiven(header, header.yppm)) record->dpiY = PpmToDpi(header.yppm);
}

// Results: RC_SUCCESS, RC_FAILURE, RC_FORMAT, RC_NO_MEMORY, RC_READ, or infoFromMemory's failure.
int32_t DescribeIconFile(InfoRequest* request, const IconDirectory& directory) {
    InfoRecord* record = request->info;
    record->pages = directory.count;
    // Without options the first page is described, as a load without them loads it.
    FileOptions* options = request->options;
    const int32_t page = ClampPage(options != nullptr ? options->page : 1, directory.count);
    if (options != nullptr) options->page = page;
    record->page = page;

    IconPage chosen;
    const int32_t rc = ReadIconPage(request->file, page, kInfoIconRules, chosen);
    if (rc != RC_SUCCESS) return rc;
    if (chosen.kind == EntryKind::Png) return DescribePngEntry(request, chosen.entry, directory.type);

    const BitmapHeader& header = chosen.header;
    record->width = header.width;
    record->height = header.height;
    record->bitsPerPixel = header.bits;
    if (directory.type == ICON_TYPE_CURSOR) {
        record->format = FMT_CURSOR;
    } else {
        record->format = (header.width == 256 || header.height == 256) ? FMT_ICON_LARGE : FMT_ICON;
    }
    WriteResolution(record, header);

    if (directory.type == ICON_TYPE_ICON) {
        const int32_t found = ScanForLargeEntry(request->file, directory.count);
        if (found < 0) return found;
        if (found == 1) record->format = FMT_ICON_LARGE;
    }
    return FinishInfo(record, header.bits, header.width, header.height, header.compression);
}

int32_t FormatOf(const BitmapHeader& header) {
    switch (header.layout) {
        case HeaderLayout::Core: return FMT_BMP_OS2V1;
        case HeaderLayout::Os2v2: return FMT_BMP_OS2V2;
        case HeaderLayout::Windows: break;
    }
    const bool plain = header.compression == COMPRESSION_NONE || header.compression == COMPRESSION_BITFIELDS;
    return plain ? FMT_BMP_WIN : FMT_BMP_WIN_RLE;
}

// Results: RC_SUCCESS, RC_FAILURE (OS/2 2.x header below 16 bytes), RC_FORMAT.
int32_t DescribeBitmapFile(InfoRecord* record, const uint8_t* probe) {
    const uint16_t signature = GetU16(probe);
    const uint8_t* fileHeader = nullptr;
    if (signature == SIGNATURE_BM) {
        fileHeader = probe;
    } else if (signature == SIGNATURE_BA && GetU16(probe + ARRAY_HEADER_SIZE) == SIGNATURE_BM) {
        fileHeader = probe + ARRAY_HEADER_SIZE;
    } else {
        return RC_FORMAT;
    }
    const uint8_t* bytes = fileHeader + FILE_HEADER_SIZE;
    if (GetU32(bytes) < CORE_HEADER_SIZE) return RC_FORMAT;

    BitmapHeader header;
    const int32_t rc = ParseBitmapHeader(bytes, RC_FAILURE, header);
    // Fields are written as they are found: a short OS/2 2.x header still reports its size.
    record->format = FormatOf(header);
    record->width = header.width;
    record->height = header.height;
    if (rc != RC_SUCCESS) return rc;
    record->bitsPerPixel = header.bits;
    WriteResolution(record, header);
    return FinishInfo(record, header.bits, header.width, header.height, header.compression);
}

}  // namespace

// Results: RC_SUCCESS, RC_FAILURE, RC_NO_MEMORY, RC_READ, RC_FORMAT, or infoFromMemory's failure.
int32_t GetFileInfo(InfoRequest* request) {
    uint8_t probe[kProbeSize];
    if (ProbeAt(request->file, 0, probe, kProbeSize) <= 0) return RC_READ;
    const IconDirectory directory = ReadIconDirectory(probe);
    if (IsIconDirectory(directory) && directory.count != 0) return DescribeIconFile(request, directory);
    return DescribeBitmapFile(request->info, probe);
}
