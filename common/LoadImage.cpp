// fltLoad: recognise the variant, read headers, palette and bit masks, describe
// the image in the target bitmap and hand the file to the row decoder.

#include <climits>

#include "common/Decode.h"
#include "common/Drivers.h"
#include "common/FileIo.h"
#include "common/Memory.h"
#include "common/ParseHeaders.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"

namespace {

constexpr uint32_t kPaletteEntries = 256;

// Reads an info header whose first byte is at the current position; keeps at most
// `capacity` bytes and skips the rest. Returns true when everything needed arrived;
// false also for a rest the kernel's signed 32-bit seek cannot skip (a size near
// 4 GiB would turn into a seek backwards, into the headers).
bool ReadHeaderRest(int32_t file, uint8_t* buffer, uint32_t size, uint32_t capacity) {
    if (size <= capacity) return ReadExact(file, buffer, size);
    const uint32_t rest = size - capacity;
    if (rest > static_cast<uint32_t>(INT32_MAX)) return false;
    if (!ReadExact(file, buffer, capacity)) return false;
    return krnFileSeek(file, static_cast<int32_t>(rest), SEEK_FROM_CURRENT) != -1;
}

// Whether 32-bit pixels with these masks are already the kernel's blue, green, red and
// fourth byte, and need no conversion (without an alpha field the fourth byte stays as
// stored, as it always has).
bool StandardMasks32(uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha) {
    return red == 0xFF0000 && green == 0xFF00 && blue == 0xFF && (alpha == 0 || alpha == 0xFF000000);
}

// 16-bit rows take any masks; 32-bit rows masks that are each one run of set bits
// (RGBA and ABGR orders, 10-10-10 and the like), converted unless they are the
// standard ones. `alpha` is the alpha field's mask, 0 for none.
// Results: 1, or RC_FORMAT for masks this filter does not decode.
int32_t CheckBitMasks(uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha, int32_t& needConversion,
                      int32_t bits) {
    if (bits == 16) {
        needConversion = (red == 0x7C00 && green == 0x3E0 && blue == 0x1F) ? 0 : 1;
        return RC_SUCCESS;
    }
    if (bits != 32) return RC_FORMAT;
    if (StandardMasks32(red, green, blue, alpha)) return RC_SUCCESS;
    if (!IsOneRun(red) || !IsOneRun(green) || !IsOneRun(blue)) return RC_FORMAT;
    needConversion = 1;
    return RC_SUCCESS;
}

// Whether the three colour masks are read: deep rows stored with bit fields.
bool MasksRead(const BitmapHeader& header) { return header.bits > 8 && header.compression == COMPRESSION_BITFIELDS; }

// The palette entries a Windows file stores: the colours-used count when it is given
// and not above the depth's palette, else the whole palette.
uint32_t StoredPaletteEntries(const BitmapHeader& header) {
    const uint32_t n = PaletteEntriesOf(header.bits);
    return header.colorsUsed != 0 && header.colorsUsed <= n ? header.colorsUsed : n;
}

// Reads the palette that follows the header into the 256-entry work area.
// Results: RC_SUCCESS, RC_READ, RC_NO_MEMORY.
int32_t ReadPalette(int32_t file, const BitmapHeader& header, PaletteEntry* work) {
    const uint32_t n = PaletteEntriesOf(header.bits);
    if (header.layout == HeaderLayout::Windows) {
        if (!ReadExact(file, work, StoredPaletteEntries(header) * 4)) return RC_READ;
        for (uint32_t i = 0; i < n; ++i) work[i].reserved = 0;
        return RC_SUCCESS;
    }
    const uint32_t entrySize = header.layout == HeaderLayout::Core ? 3 : 4;
    auto* raw = static_cast<uint8_t*>(BmpAlloc(n, entrySize));
    if (raw == nullptr) return RC_NO_MEMORY;
    const bool read = ReadExact(file, raw, n * entrySize);
    for (uint32_t i = 0; read && i < n; ++i) {
        work[i].blue = raw[entrySize * i];
        work[i].green = raw[entrySize * i + 1];
        work[i].red = raw[entrySize * i + 2];
        work[i].reserved = 0;
    }
    BmpFree(raw);
    return read ? RC_SUCCESS : RC_READ;
}

// Everything known about the image once its headers are read.
struct ImageHeader {
    BitmapHeader info;  // icon and cursor entries: the Windows layout, the height halved
    uint32_t pixelOffset;
    bool masksInHeader;
    uint8_t bytes[OS2V2_HEADER_SIZE];  // as much of the info header as the buffer holds
};

// Icon or cursor file: the directory, then the page's entry and its info header.
// Results: RC_SUCCESS (page.kind tells a PNG entry from a bitmap), RC_FORMAT, RC_READ.
int32_t ReadIconHeader(LoadRequest* request, int32_t file, ImageHeader& h, IconPage& page) {
    uint8_t directoryBytes[ICON_DIRECTORY_SIZE];
    if (!ReadExact(file, directoryBytes, ICON_DIRECTORY_SIZE)) return RC_FORMAT;
    const IconDirectory directory = ReadIconDirectory(directoryBytes);
    if (!IsIconDirectory(directory) || directory.count == 0) return RC_FORMAT;
    const int32_t requested = request->options != nullptr ? request->options->page : 1;
    const int32_t rc = ReadIconPage(file, ClampPage(requested, directory.count), kLoadIconRules, page);
    if (rc != RC_SUCCESS || page.kind == EntryKind::Png) return rc;
    h.info = page.header;
    // The rows follow the 40-byte header and the palette, or the three masks behind it.
    h.pixelOffset = page.entry.imageOffset + INFO_HEADER_SIZE + 4 * StoredPaletteEntries(h.info);
    if (MasksRead(h.info)) h.pixelOffset += BIT_MASKS_SIZE;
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

    if (!ReadExact(file, h.bytes, CORE_HEADER_SIZE)) return RC_FORMAT;
    const uint32_t size = GetU32(h.bytes);
    if (LayoutOf(size) != HeaderLayout::Core) {
        // A longer header is read again from its start, as far as the buffer holds it.
        if (!SeekTo(file, headerStart)) return RC_SEEK;
        if (!ReadHeaderRest(file, h.bytes, size, OS2V2_HEADER_SIZE)) return RC_FORMAT;
    }
    h.masksInHeader = HeaderCarriesMasks(size);
    return ParseBitmapHeader(h.bytes, RC_FORMAT, h.info);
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
    SeekUnexamined(file, 0);

    ImageHeader h = {};
    IconPage page = {};
    const int32_t rc = icon ? ReadIconHeader(request, file, h, page) : ReadBitmapHeader(file, signature, h);
    if (rc != RC_SUCCESS) return rc;
    if (icon && page.kind == EntryKind::Png) return LoadPngEntry(request, page.entryBytes, file);

    const BitmapHeader& info = h.info;
    if (!IsFileDepth(info.bits)) return RC_FORMAT;
    const int32_t sizeCheck = CheckImageSize(info.width, info.height, info.bits);
    if (sizeCheck != RC_SUCCESS) return sizeCheck;

    const uint32_t n = PaletteEntriesOf(info.bits);
    if (info.bits <= 8) {
        const int32_t paletteRc = ReadPalette(file, info, work);
        if (paletteRc != RC_SUCCESS) return paletteRc;
    }

    int32_t needConversion = 0;
    uint32_t alphaMask = 0;
    if (MasksRead(info)) {
        uint8_t maskBytes[BIT_MASKS_SIZE];
        if (h.masksInHeader) {
            for (uint32_t i = 0; i < BIT_MASKS_SIZE; ++i) maskBytes[i] = h.bytes[IH_MASKS + i];
        } else if (!ReadExact(file, maskBytes, BIT_MASKS_SIZE)) {
            return RC_READ;
        }
        if (HeaderCarriesAlphaMask(info.size)) alphaMask = GetU32(h.bytes + IH_ALPHA_MASK);
        // An alpha mask that is not one run is no field; the colours do not depend on it.
        if (!IsOneRun(alphaMask)) alphaMask = 0;
        const BitMasks masks = ReadBitMasks(maskBytes);
        const int32_t maskRc = CheckBitMasks(masks.red, masks.green, masks.blue, alphaMask, needConversion, info.bits);
        if (maskRc != RC_SUCCESS) return maskRc;
        request->redMask = masks.red;
        request->greenMask = masks.green;
        request->blueMask = masks.blue;
    }

    // The position is asked first: a file that already stands at the pixel data needs no seek.
    const int32_t position = Position(file);
    if ((position == -1 || static_cast<uint32_t>(position) != h.pixelOffset) && !SeekTo(file, h.pixelOffset))
        return RC_SEEK;

    target->paletteCount = static_cast<int32_t>(n);
    if (info.bits <= 8) krnBitmapSetPalette(target, work, static_cast<int32_t>(n));
    if (ResolutionGiven(info, info.xppm)) target->dpiX = PpmToDpi(info.xppm);
    if (ResolutionGiven(info, info.yppm)) target->dpiY = PpmToDpi(info.yppm);
    int32_t height = info.height;
    if (height < 0) {
        height = -height;
        target->viewPerspective = VIEW_TOP_DOWN;
    } else {
        target->viewPerspective = VIEW_BOTTOM_UP;
    }
    target->colorOrder = (colorOrderPreset == 0 || colorOrderPreset == 1) ? colorOrderPreset : (info.bits > 8 ? 1 : 0);
    return DecodeRows(request, file, info.width, height, info.bits, info.compression, needConversion, alphaMask, icon);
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
    SeekUnexamined(file, static_cast<uint32_t>(request->rawHasOffset != 0 ? request->rawOffset : 0));
    int32_t needConversion = 0;
    if ((request->rawFlags & RAW_USE_MASKS) && bits == 16)
        CheckBitMasks(request->redMask, request->greenMask, request->blueMask, 0, needConversion, 16);
    const int32_t rc = DecodeRows(request, file, width, height, bits, compression, needConversion, 0, false);
    krnFileClose(file);
    return rc;
}

}  // namespace

int32_t CheckImageSize(int32_t width, int32_t height, int32_t bits) {
    if (width <= 0 || height == INT32_MIN) return RC_FORMAT;
    const uint64_t rows = static_cast<uint64_t>(height < 0 ? -static_cast<int64_t>(height) : height);
    const uint64_t rowBytes = (static_cast<uint64_t>(width) * static_cast<uint64_t>(bits) + 31) / 32 * 4;
    // A row is read and handed on with 32-bit signed lengths.
    if (rowBytes > INT32_MAX || rowBytes * rows > UINT32_MAX) return RC_FORMAT;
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
    if (!IsFileDepth(bits)) return RC_BITS_PER_PIXEL;
    const int32_t file = krnFileOpen(request->fileName, FILE_MODE_READ, FILE_ATTR_OPEN);
    if (file == -1) return RC_OPEN_READ;
    const int32_t rc = LoadFileImage(request, file, colorOrderPreset, work);
    krnFileClose(file);
    return rc;
}
