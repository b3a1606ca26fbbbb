// fltLoad: recognise the variant, read headers, palette and bit masks, describe
// the image in the target bitmap and hand the file to the row decoder.

#include <climits>

#include "common/Decode.h"
#include "common/Drivers.h"
#include "common/Memory.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"

namespace {

enum class Variant { Windows, Os2v1, Os2v2 };

constexpr uint32_t kPaletteEntries = 256;

bool IsKnownDepth(int32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

bool ReadExact(int32_t file, void* buffer, int32_t count) { return krnFileRead(file, buffer, count) == count; }

// Seeks from the start and reports whether the file now stands at that offset.
bool SeekTo(int32_t file, uint32_t offset) {
    const int32_t position = krnFileSeek(file, static_cast<int32_t>(offset), SEEK_FROM_START);
    return position != -1 && static_cast<uint32_t>(position) == offset;
}

// Windows headers of these sizes carry the colour masks at bytes 40 to 51.
bool HeaderCarriesMasks(uint32_t size) { return size == 52 || size == 56 || size == 108 || size == 124; }

// Reads an info header whose first byte is at the current position; keeps at most
// `capacity` bytes and skips the rest. Returns true when everything needed arrived.
bool ReadHeaderRest(int32_t file, uint8_t* buffer, uint32_t size, uint32_t capacity) {
    if (size <= capacity) return ReadExact(file, buffer, static_cast<int32_t>(size));
    if (!ReadExact(file, buffer, static_cast<int32_t>(capacity))) return false;
    return krnFileSeek(file, static_cast<int32_t>(size - capacity), SEEK_FROM_CURRENT) != -1;
}

// Results: 1, or RC_FORMAT for masks this filter does not decode.
int32_t CheckBitMasks(uint32_t red, uint32_t green, uint32_t blue, int32_t& needConversion, int32_t bits) {
    if (bits == 16) {
        needConversion = (red == 0x7C00 && green == 0x3E0 && blue == 0x1F) ? 0 : 1;
        return RC_SUCCESS;
    }
    if (bits == 32) return (red == 0xFF0000 && green == 0xFF00 && blue == 0xFF) ? RC_SUCCESS : RC_FORMAT;
    return RC_FORMAT;
}

// Reads the palette that follows the header into the 256-entry work area.
// Results: RC_SUCCESS, RC_READ, RC_NO_MEMORY.
int32_t ReadPalette(int32_t file, Variant variant, int32_t bits, uint32_t colorsUsed, PaletteEntry* work) {
    const uint32_t n = 1u << bits;
    if (variant == Variant::Windows) {
        const uint32_t m = (colorsUsed != 0 && colorsUsed <= n) ? colorsUsed : n;
        if (!ReadExact(file, work, static_cast<int32_t>(m * 4))) return RC_READ;
        for (uint32_t i = 0; i < n; ++i) work[i].reserved = 0;
        return RC_SUCCESS;
    }
    const uint32_t entrySize = variant == Variant::Os2v1 ? 3 : 4;
    auto* raw = static_cast<uint8_t*>(BmpAlloc(n, entrySize));
    if (raw == nullptr) return RC_NO_MEMORY;
    if (!ReadExact(file, raw, static_cast<int32_t>(n * entrySize))) {
        BmpFree(raw);
        return RC_READ;
    }
    for (uint32_t i = 0; i < n; ++i) {
        work[i].blue = raw[entrySize * i];
        work[i].green = raw[entrySize * i + 1];
        work[i].red = raw[entrySize * i + 2];
        work[i].reserved = 0;
    }
    BmpFree(raw);
    return RC_SUCCESS;
}

// Everything known about the image once its headers are read.
struct ImageHeader {
    Variant variant;
    int32_t width;
    int32_t height;
    int32_t bits;
    uint32_t compression;
    uint32_t headerSize;
    uint32_t pixelOffset;
    uint32_t colorsUsed;
    bool hasResolution;
    int32_t xppm;
    int32_t yppm;
    bool masksInHeader;
    uint8_t header[OS2V2_HEADER_SIZE];
};

// Icon or cursor file: the directory, the entry of the page, its 40-byte header.
// Results: RC_SUCCESS, RC_FORMAT, RC_READ, 2 when the entry is PNG-compressed (entry filled).
int32_t ReadIconHeader(LoadRequest* request, int32_t file, ImageHeader& h, uint8_t* entryBytes) {
    uint8_t directoryBytes[ICON_DIRECTORY_SIZE];
    if (!ReadExact(file, directoryBytes, ICON_DIRECTORY_SIZE)) return RC_FORMAT;
    const IconDirectory directory = ReadIconDirectory(directoryBytes);
    if (directory.reserved != 0 || (directory.type != ICON_TYPE_ICON && directory.type != ICON_TYPE_CURSOR) ||
        directory.count == 0)
        return RC_FORMAT;
    int32_t page = request->options != nullptr ? request->options->page : 1;
    if (page > directory.count) page = directory.count;
    if (page < 1) page = 1;
    krnFileSeek(file, IconEntryOffset(page), SEEK_FROM_START);
    if (!ReadExact(file, entryBytes, ICON_ENTRY_SIZE)) return RC_FORMAT;
    const IconEntry entry = ReadIconEntry(entryBytes);

    uint8_t signature[PNG_SIGNATURE_SIZE];
    krnFileSeek(file, static_cast<int32_t>(entry.imageOffset), SEEK_FROM_START);
    if (!ReadExact(file, signature, PNG_SIGNATURE_SIZE)) return RC_READ;
    if (IsPngSignature(signature)) return 2;

    krnFileSeek(file, static_cast<int32_t>(entry.imageOffset), SEEK_FROM_START);
    if (!ReadExact(file, h.header, INFO_HEADER_SIZE)) return RC_FORMAT;
    const InfoHeader info = ReadInfoHeader(h.header);
    if (info.size != INFO_HEADER_SIZE) return RC_FORMAT;
    h.variant = Variant::Windows;
    h.headerSize = INFO_HEADER_SIZE;
    h.width = info.width;
    h.height = info.height / 2;  // the stored height covers the colour image and the AND mask
    h.bits = info.bitsPerPixel;
    h.compression = info.compression;
    h.colorsUsed = info.colorsUsed;
    h.hasResolution = true;
    h.xppm = info.xPelsPerMeter;
    h.yppm = info.yPelsPerMeter;
    uint32_t n = h.bits <= 8 ? (1u << h.bits) : 0;
    if (info.colorsUsed != 0 && info.colorsUsed <= n) n = info.colorsUsed;
    h.pixelOffset = entry.imageOffset + INFO_HEADER_SIZE + 4 * n;
    return RC_SUCCESS;
}

// "BM" file or "BA" array (its first image). Results: RC_SUCCESS, RC_FORMAT, RC_SEEK.
int32_t ReadBitmapHeader(int32_t file, uint16_t signature, ImageHeader& h) {
    uint8_t bytes[FILE_HEADER_SIZE];
    uint32_t headerStart = FILE_HEADER_SIZE;
    if (signature == SIGNATURE_BA) {
        if (!ReadExact(file, bytes, ARRAY_HEADER_SIZE) || ReadBitmapArrayHeader(bytes).signature != SIGNATURE_BA)
            return RC_FORMAT;
        headerStart += ARRAY_HEADER_SIZE;
    }
    if (!ReadExact(file, bytes, FILE_HEADER_SIZE)) return RC_FORMAT;
    const BmpFileHeader fileHeader = ReadBmpFileHeader(bytes);
    if (fileHeader.signature != SIGNATURE_BM) return RC_FORMAT;
    h.pixelOffset = fileHeader.pixelOffset;  // counts from the start of the file, also in an array

    if (!ReadExact(file, h.header, CORE_HEADER_SIZE)) return RC_FORMAT;
    h.headerSize = GetU32(h.header);
    h.compression = COMPRESSION_NONE;
    if (h.headerSize == CORE_HEADER_SIZE) {
        const CoreHeader core = ReadCoreHeader(h.header);
        h.variant = Variant::Os2v1;
        h.width = core.width;
        h.height = core.height;  // always stored bottom row first
        h.bits = core.bitsPerPixel;
        return RC_SUCCESS;
    }
    if (!SeekTo(file, headerStart)) return RC_SEEK;
    if (h.headerSize == INFO_HEADER_SIZE) {
        if (!ReadHeaderRest(file, h.header, INFO_HEADER_SIZE, INFO_HEADER_SIZE)) return RC_FORMAT;
        const InfoHeader info = ReadInfoHeader(h.header);
        h.variant = Variant::Windows;
        h.width = info.width;
        h.height = info.height;
        h.bits = info.bitsPerPixel;
        h.compression = info.compression;
        h.hasResolution = true;
        h.xppm = info.xPelsPerMeter;
        h.yppm = info.yPelsPerMeter;
        h.colorsUsed = info.colorsUsed;
        return RC_SUCCESS;
    }
    if (!ReadHeaderRest(file, h.header, h.headerSize, OS2V2_HEADER_SIZE)) return RC_FORMAT;
    if (h.headerSize < MIN_OS2V2_HEADER_SIZE) return RC_FORMAT;
    h.variant = Variant::Os2v2;
    h.width = GetI32(h.header + IH_WIDTH);
    h.height = GetI32(h.header + IH_HEIGHT);
    h.bits = GetU16(h.header + IH_BITS);
    if (h.headerSize >= OS2V2_COMPRESSION_END) h.compression = GetU32(h.header + IH_COMPRESSION);
    if (h.headerSize >= OS2V2_RESOLUTION_END) {
        h.hasResolution = true;
        h.xppm = GetI32(h.header + IH_X_PPM);
        h.yppm = GetI32(h.header + IH_Y_PPM);
    }
    h.masksInHeader = HeaderCarriesMasks(h.headerSize);
    return RC_SUCCESS;
}

// Headers, palette, masks, position and descriptor of a file image, then its rows.
// Results: those of the readers above, RC_READ, RC_NO_MEMORY, RC_SEEK, RC_FORMAT, or the decoder's.
int32_t LoadFileImage(LoadRequest* request, int32_t file, int32_t colorOrderPreset, PaletteEntry* work) {
    BitmapDescriptor* target = request->target;
    uint8_t signatureBytes[2];
    if (!ReadExact(file, signatureBytes, 2)) return RC_FORMAT;
    const uint16_t signature = GetU16(signatureBytes);
    const bool icon = signature == 0;
    if (!icon && signature != SIGNATURE_BM && signature != SIGNATURE_BA) return RC_FORMAT;
    krnFileSeek(file, 0, SEEK_FROM_START);

    ImageHeader h = {};
    uint8_t entry[ICON_ENTRY_SIZE];
    const int32_t rc = icon ? ReadIconHeader(request, file, h, entry) : ReadBitmapHeader(file, signature, h);
    if (rc == 2) return LoadPngEntry(request, entry, file);
    if (rc != RC_SUCCESS) return rc;

    if (!IsKnownDepth(h.bits)) return RC_FORMAT;
    const int32_t sizeCheck = CheckImageSize(h.width, h.height, h.bits);
    if (sizeCheck != RC_SUCCESS) return sizeCheck;

    const uint32_t n = h.bits <= 8 ? (1u << h.bits) : 0;
    if (h.bits <= 8) {
        const int32_t paletteRc = ReadPalette(file, h.variant, h.bits, h.colorsUsed, work);
        if (paletteRc != RC_SUCCESS) return paletteRc;
    }

    int32_t needConversion = 0;
    if (h.bits > 8 && h.compression == COMPRESSION_BITFIELDS) {
        uint8_t maskBytes[BIT_MASKS_SIZE];
        if (h.masksInHeader) {
            for (uint32_t i = 0; i < BIT_MASKS_SIZE; ++i) maskBytes[i] = h.header[IH_MASKS + i];
        } else if (!ReadExact(file, maskBytes, BIT_MASKS_SIZE)) {
            return RC_READ;
        }
        const BitMasks masks = ReadBitMasks(maskBytes);
        const int32_t maskRc = CheckBitMasks(masks.red, masks.green, masks.blue, needConversion, h.bits);
        if (maskRc != RC_SUCCESS) return maskRc;
        request->redMask = masks.red;
        request->greenMask = masks.green;
        request->blueMask = masks.blue;
    }

    const int32_t position = krnFileSeek(file, 0, SEEK_FROM_CURRENT);
    if ((position == -1 || static_cast<uint32_t>(position) != h.pixelOffset) && !SeekTo(file, h.pixelOffset))
        return RC_SEEK;

    target->paletteCount = static_cast<int32_t>(n);
    if (h.bits <= 8) krnBitmapSetPalette(target, work, static_cast<int32_t>(n));
    if (h.variant == Variant::Windows) {
        if (h.xppm != 0) target->dpiX = PpmToDpi(h.xppm);
        if (h.yppm != 0) target->dpiY = PpmToDpi(h.yppm);
    } else if (h.hasResolution) {
        target->dpiX = PpmToDpi(h.xppm);
        target->dpiY = PpmToDpi(h.yppm);
    }
    int32_t height = h.height;
    if (height < 0) {
        height = -height;
        target->viewPerspective = VIEW_TOP_DOWN;
    } else {
        target->viewPerspective = VIEW_BOTTOM_UP;
    }
    target->colorOrder = (colorOrderPreset == 0 || colorOrderPreset == 1) ? colorOrderPreset : (h.bits > 8 ? 1 : 0);
    return DecodeRows(request, file, h.width, height, h.bits, h.compression, needConversion, icon);
}

// Headerless pixel data described by the request. Results: RC_OPEN_READ, RC_FORMAT, or the decoder's.
int32_t LoadRawImage(LoadRequest* request, int32_t width, int32_t height, int32_t bits) {
    BitmapDescriptor* target = request->target;
    const int32_t sizeCheck = CheckImageSize(width, height, bits);
    if (sizeCheck != RC_SUCCESS) return sizeCheck;
    PaletteEntry area[kPaletteEntries];
    if (bits <= 8) {
        krnMemSet(area, 0, sizeof area);
        if (request->rawFlags & RAW_USE_PALETTE) {
            krnMemCopy(area, request->rawPalette, sizeof area);
        } else {
            krnDefaultPalette(area, bits);
        }
    }
    uint32_t compression = COMPRESSION_NONE;
    switch (request->info->format) {
        case FMT_RAW_RLE4: compression = COMPRESSION_RLE4; break;
        case FMT_RAW_RLE8: compression = COMPRESSION_RLE8; break;
        case FMT_RAW_BITFIELDS: compression = COMPRESSION_BITFIELDS; break;
        default: break;
    }
    if (bits <= 8) {
        // The caller keeps its palette count within the 256 entries of the area.
        int32_t count = target->paletteCount;
        if (count < 0) count = 0;
        if (count > static_cast<int32_t>(kPaletteEntries)) count = kPaletteEntries;
        krnBitmapSetPalette(target, area, count);
    }
    const int32_t file = krnFileOpen(request->fileName, FILE_MODE_READ, FILE_ATTR_OPEN);
    if (file == -1) return RC_OPEN_READ;
    krnFileSeek(file, request->rawHasOffset != 0 ? request->rawOffset : 0, SEEK_FROM_START);
    int32_t needConversion = 0;
    if ((request->rawFlags & RAW_USE_MASKS) && bits == 16)
        CheckBitMasks(request->redMask, request->greenMask, request->blueMask, needConversion, 16);
    const int32_t rc = DecodeRows(request, file, width, height, bits, compression, needConversion, false);
    krnFileClose(file);
    return rc;
}

}  // namespace

int32_t CheckImageSize(int32_t width, int32_t height, int32_t bits) {
    if (width <= 0 || height == INT32_MIN) return RC_FORMAT;
    const uint64_t rows = static_cast<uint64_t>(height < 0 ? -static_cast<int64_t>(height) : height);
    const uint64_t rowBytes = (static_cast<uint64_t>(width) * static_cast<uint64_t>(bits) + 31) / 32 * 4;
    const uint64_t rowBuffer = static_cast<uint64_t>(width) * 4;
    if (rowBuffer > UINT32_MAX || rowBytes * rows > UINT32_MAX) return RC_FORMAT;
    return RC_SUCCESS;
}

// Results: RC_BITS_PER_PIXEL, RC_OPEN_READ, RC_FORMAT, RC_READ, RC_SEEK, RC_NO_MEMORY,
// or the result of the row decoder, the icon mask hook, loadRow or the PNG entry loader.
int32_t LoadImage(LoadRequest* request) {
    BitmapDescriptor* target = request->target;
    const int32_t colorOrderPreset = target->colorOrder;
    const int32_t width = target->width;
    const int32_t height = target->height;
    const int32_t bits = target->bitsPerPixel;
    const int32_t format = request->info->format;
    if (format == FMT_RAW_DIB || format == FMT_RAW_RLE4 || format == FMT_RAW_RLE8 || format == FMT_RAW_BITFIELDS)
        return LoadRawImage(request, width, height, bits);

    krnGetHookTable(&gHookTable);
    PaletteEntry work[kPaletteEntries];
    krnMemSet(work, 0, sizeof work);
    if (!IsKnownDepth(bits)) return RC_BITS_PER_PIXEL;
    const int32_t file = krnFileOpen(request->fileName, FILE_MODE_READ, FILE_ATTR_OPEN);
    if (file == -1) return RC_OPEN_READ;
    const int32_t rc = LoadFileImage(request, file, colorOrderPreset, work);
    krnFileClose(file);
    return rc;
}
