// fltInfo: what a file holds, from its headers alone. The kernel opened the
// file; this reads with seeks and reads only and leaves the position where the
// last read ended.

#include <climits>

#include "common/Drivers.h"
#include "common/Memory.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"

namespace {

constexpr int32_t kProbeSize = 64;

bool IsKnownDepth(int32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

uint32_t UncompressedByteSize(int32_t bits, int32_t width, int32_t height) {
    const uint32_t rowBytes = ((static_cast<uint32_t>(bits) * static_cast<uint32_t>(width) + 31u) / 8u) & ~3u;
    return rowBytes * static_cast<uint32_t>(height);
}

void WriteName(char16_t* field, const char16_t* name) {
    int32_t i = 0;
    for (; i < 19 && name[i] != 0; ++i) field[i] = name[i];
    field[i] = 0;
}

// Clears the buffer, then reads up to count bytes from offset; returns what the read returned.
int32_t ReadAt(int32_t file, uint32_t offset, uint8_t* buffer, int32_t count) {
    krnFileSeek(file, static_cast<int32_t>(offset), SEEK_FROM_START);
    krnMemSet(buffer, 0, static_cast<uint32_t>(count));
    return krnFileRead(file, buffer, count);
}

// Describes a PNG-compressed icon entry through the kernel's infoFromMemory.
// Results: RC_SUCCESS, RC_FORMAT (cursor file), RC_NO_MEMORY, RC_READ, or the callback's failure.
int32_t DescribePngEntry(InfoRequest* request, const IconEntry& entry, uint16_t type) {
    InfoRecord* record = request->info;
    if (type == ICON_TYPE_CURSOR) return RC_FORMAT;
    auto* stream = static_cast<uint8_t*>(BmpAlloc(entry.bytesInRes, 1));
    if (stream == nullptr) return RC_NO_MEMORY;
    krnFileSeek(request->file, static_cast<int32_t>(entry.imageOffset), SEEK_FROM_START);
    const int32_t got = krnFileRead(request->file, stream, static_cast<int32_t>(entry.bytesInRes));
    if (got < 0 || static_cast<uint32_t>(got) != entry.bytesInRes) {
        BmpFree(stream);
        return RC_READ;
    }
    InfoRecord local;
    krnMemSet(&local, 0, sizeof local);
    local.size = INFO_RECORD_SIZE;
    local.flags = 0;
    const int32_t rc = request->infoFromMemory(stream, &local, INFO_RECORD_SIZE, entry.bytesInRes, 0, 0);
    if (rc != RC_SUCCESS) {
        BmpFree(stream);
        return rc;
    }
    record->format = FMT_ICON_LARGE;
    record->bitsPerPixel = entry.bitCount != 0 ? entry.bitCount : local.bitsPerPixel;
    record->width = local.width;
    record->height = local.height;
    WriteName(record->compressionName, local.compressionName);
    record->rowOrder = local.rowOrder;
    record->colorOrder = local.colorOrder;
    record->byteSize = UncompressedByteSize(record->bitsPerPixel, record->width, record->height);
    record->dpiX = local.dpiX;
    record->dpiY = local.dpiY;
    BmpFree(stream);
    return RC_SUCCESS;
}

// Whether any entry of an icon file is PNG-compressed or 256 pixels wide or high.
// Results: 1 (found), 0 (none), RC_READ.
int32_t ScanForLargeEntry(int32_t file, uint32_t count) {
    uint8_t entryBytes[ICON_ENTRY_SIZE];
    uint8_t probe[INFO_HEADER_SIZE];
    for (uint32_t k = 1; k <= count; ++k) {
        if (ReadAt(file, static_cast<uint32_t>(IconEntryOffset(static_cast<int32_t>(k))), entryBytes, ICON_ENTRY_SIZE) <= 0)
            return RC_READ;
        const IconEntry entry = ReadIconEntry(entryBytes);
        krnFileSeek(file, static_cast<int32_t>(entry.imageOffset), SEEK_FROM_START);
        if (krnFileRead(file, probe, PNG_SIGNATURE_SIZE) < static_cast<int32_t>(PNG_SIGNATURE_SIZE)) return RC_READ;
        if (IsPngSignature(probe)) return 1;
        if (entry.width == 0 || entry.height == 0) {
            krnFileSeek(file, static_cast<int32_t>(entry.imageOffset), SEEK_FROM_START);
            if (krnFileRead(file, probe, INFO_HEADER_SIZE) < static_cast<int32_t>(INFO_HEADER_SIZE)) return RC_READ;
            const InfoHeader header = ReadInfoHeader(probe);
            if (header.width == 256 || header.height / 2 == 256) return 1;
        }
    }
    return 0;
}

// The checks and values every successful description ends with.
int32_t FinishInfo(InfoRecord* record, int32_t bits, int32_t width, int32_t height, uint32_t compression) {
    if (!IsKnownDepth(bits)) return RC_FORMAT;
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

// Results: RC_SUCCESS, RC_FAILURE, RC_FORMAT, RC_NO_MEMORY, RC_READ, or infoFromMemory's failure.
int32_t DescribeIconFile(InfoRequest* request, const IconDirectory& directory) {
    InfoRecord* record = request->info;
    const int32_t count = directory.count;
    record->pages = count;
    int32_t page = request->options->page;
    if (page <= 0) page = 1;
    if (page > count) page = count;
    request->options->page = page;
    record->page = page;

    uint8_t entryBytes[ICON_ENTRY_SIZE];
    if (ReadAt(request->file, static_cast<uint32_t>(IconEntryOffset(page)), entryBytes, ICON_ENTRY_SIZE) <= 0) return RC_READ;
    const IconEntry entry = ReadIconEntry(entryBytes);

    uint8_t header[INFO_HEADER_SIZE];
    krnFileSeek(request->file, static_cast<int32_t>(entry.imageOffset), SEEK_FROM_START);
    if (krnFileRead(request->file, header, PNG_SIGNATURE_SIZE) < static_cast<int32_t>(PNG_SIGNATURE_SIZE)) return RC_READ;
    if (IsPngSignature(header)) return DescribePngEntry(request, entry, directory.type);

    krnFileSeek(request->file, static_cast<int32_t>(entry.imageOffset), SEEK_FROM_START);
    if (krnFileRead(request->file, header, INFO_HEADER_SIZE) < static_cast<int32_t>(INFO_HEADER_SIZE)) return RC_READ;
    const InfoHeader info = ReadInfoHeader(header);
    if (info.size != INFO_HEADER_SIZE) return RC_FAILURE;

    // The stored height covers the colour image and the AND mask.
    const int32_t height = info.height / 2;
    record->width = info.width;
    record->height = height;
    record->bitsPerPixel = info.bitsPerPixel;
    if (directory.type == ICON_TYPE_CURSOR) {
        record->format = FMT_CURSOR;
    } else {
        record->format = (info.width == 256 || height == 256) ? FMT_ICON_LARGE : FMT_ICON;
    }
    if (info.xPelsPerMeter != 0) record->dpiX = PpmToDpi(info.xPelsPerMeter);
    if (info.yPelsPerMeter != 0) record->dpiY = PpmToDpi(info.yPelsPerMeter);

    if (directory.type == ICON_TYPE_ICON) {
        const int32_t found = ScanForLargeEntry(request->file, directory.count);
        if (found < 0) return found;
        if (found == 1) record->format = FMT_ICON_LARGE;
    }
    return FinishInfo(record, info.bitsPerPixel, info.width, height, info.compression);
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
    const uint8_t* header = fileHeader + FILE_HEADER_SIZE;
    const uint32_t size = GetU32(header);
    if (size < CORE_HEADER_SIZE) return RC_FORMAT;

    int32_t width = 0;
    int32_t height = 0;
    int32_t bits = 0;
    uint32_t compression = COMPRESSION_NONE;
    if (size == INFO_HEADER_SIZE) {
        // Only the fields up to the resolutions: in a bitmap array they end at byte 60 of the probe.
        width = GetI32(header + IH_WIDTH);
        height = GetI32(header + IH_HEIGHT);
        bits = GetU16(header + IH_BITS);
        compression = GetU32(header + IH_COMPRESSION);
        record->format = (compression == COMPRESSION_NONE || compression == COMPRESSION_BITFIELDS) ? FMT_BMP_WIN : FMT_BMP_WIN_RLE;
        record->width = width;
        record->height = height;
        record->bitsPerPixel = bits;
        const int32_t xppm = GetI32(header + IH_X_PPM);
        const int32_t yppm = GetI32(header + IH_Y_PPM);
        if (xppm != 0) record->dpiX = PpmToDpi(xppm);
        if (yppm != 0) record->dpiY = PpmToDpi(yppm);
    } else if (size == CORE_HEADER_SIZE) {
        const CoreHeader core = ReadCoreHeader(header);
        width = core.width;
        height = core.height;
        bits = core.bitsPerPixel;
        record->format = FMT_BMP_OS2V1;
        record->width = width;
        record->height = height;
        record->bitsPerPixel = bits;
    } else {
        width = GetI32(header + IH_WIDTH);
        height = GetI32(header + IH_HEIGHT);
        record->format = FMT_BMP_OS2V2;
        record->width = width;
        record->height = height;
        if (size < MIN_OS2V2_HEADER_SIZE) return RC_FAILURE;
        bits = GetU16(header + IH_BITS);
        record->bitsPerPixel = bits;
        if (size >= OS2V2_COMPRESSION_END) compression = GetU32(header + IH_COMPRESSION);
        if (size >= OS2V2_RESOLUTION_END) {
            record->dpiX = PpmToDpi(GetI32(header + IH_X_PPM));
            record->dpiY = PpmToDpi(GetI32(header + IH_Y_PPM));
        }
    }
    return FinishInfo(record, bits, width, height, compression);
}

}  // namespace

// Results: RC_SUCCESS, RC_FAILURE, RC_NO_MEMORY, RC_READ, RC_FORMAT, or infoFromMemory's failure.
int32_t GetFileInfo(InfoRequest* request) {
    uint8_t probe[kProbeSize];
    if (ReadAt(request->file, 0, probe, kProbeSize) <= 0) return RC_READ;
    const IconDirectory directory = ReadIconDirectory(probe);
    if (directory.reserved == 0 && (directory.type == ICON_TYPE_ICON || directory.type == ICON_TYPE_CURSOR) &&
        directory.count != 0)
        return DescribeIconFile(request, directory);
    return DescribeBitmapFile(request->info, probe);
}
