// Everything in front of the pixel rows of a single-image file: the BMP file
// header or the icon directory with its one entry, the info header and the
// palette. Sizes are those of the uncompressed image; the save driver patches
// them for run-length files once the rows are written.

#include "common/Saving.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"

namespace {

bool WriteExactly(int32_t file, const void* data, uint32_t count) {
    return krnFileWrite(file, data, static_cast<int32_t>(count)) == static_cast<int32_t>(count);
}

// Results: RC_SUCCESS, RC_WRITE.
int32_t WriteFileHeader(int32_t file, uint32_t headerSize, uint32_t paletteBytes, uint32_t imageSize) {
    const uint32_t pixelOffset = FILE_HEADER_SIZE + headerSize + paletteBytes;
    uint8_t bytes[FILE_HEADER_SIZE];
    WriteBmpFileHeader({SIGNATURE_BM, pixelOffset + imageSize, 0, 0, pixelOffset}, bytes);
    return WriteExactly(file, bytes, FILE_HEADER_SIZE) ? RC_SUCCESS : RC_WRITE;
}

// Results: RC_SUCCESS, RC_WRITE.
int32_t WriteIconHeaders(int32_t file, uint16_t type, const BitmapDescriptor* output, uint32_t paletteCount,
                         uint32_t imageAndMask) {
    uint8_t bytes[ICON_DIRECTORY_SIZE + ICON_ENTRY_SIZE];
    WriteIconDirectory({0, type, 1}, bytes);
    IconEntry entry = {};
    entry.width = static_cast<uint8_t>(output->width);
    entry.height = static_cast<uint8_t>(output->height);  // the picture's height, not doubled
    // Low 8 bits of the colour count: 2, 16, and 0 from 8 bits on.
    const int32_t bits = output->bitsPerPixel;
    entry.colorCount = static_cast<uint8_t>(bits >= 0 && bits < 8 ? 1u << bits : 0);
    entry.bytesInRes = INFO_HEADER_SIZE + 4 * paletteCount + imageAndMask;
    entry.imageOffset = ICON_DIRECTORY_SIZE + ICON_ENTRY_SIZE;
    WriteIconEntry(entry, bytes + ICON_DIRECTORY_SIZE);
    return WriteExactly(file, bytes, sizeof bytes) ? RC_SUCCESS : RC_WRITE;
}

}  // namespace

// Writes the headers and palette of `kind` for the output descriptor's image.
// Results: RC_SUCCESS, RC_WRITE (the first short write; nothing is written after it).
int32_t WriteBitmapHeaders(const SavePaletteBlock* palette, int32_t kind, int32_t file, const BitmapDescriptor* output,
                           int32_t bitsPerPixel) {
    const uint32_t paletteCount = bitsPerPixel <= 8 ? 1u << bitsPerPixel : 0;
    const uint32_t imageSize = static_cast<uint32_t>(output->bytesPerRow) * static_cast<uint32_t>(output->height);
    const uint32_t maskRowSize = (static_cast<uint32_t>(output->width) + 31) / 32 * 4;
    const uint32_t imageAndMask = (maskRowSize + static_cast<uint32_t>(output->bytesPerRow)) *
                                  static_cast<uint32_t>(output->height);
    const bool icon = kind == HDR_ICON || kind == HDR_CURSOR;

    int32_t rc;
    if (icon) {
        rc = WriteIconHeaders(file, kind == HDR_ICON ? ICON_TYPE_ICON : ICON_TYPE_CURSOR, output, paletteCount,
                              imageAndMask);
    } else if (kind == HDR_OS2V1) {
        rc = WriteFileHeader(file, CORE_HEADER_SIZE, 3 * paletteCount, imageSize);
    } else {
        const uint32_t headerSize = kind == HDR_OS2V2 ? OS2V2_HEADER_SIZE : INFO_HEADER_SIZE;
        rc = WriteFileHeader(file, headerSize, 4 * paletteCount, imageSize);
    }
    if (rc != RC_SUCCESS) return rc;

    if (kind == HDR_OS2V1) {
        uint8_t core[CORE_HEADER_SIZE];
        WriteCoreHeader({CORE_HEADER_SIZE, static_cast<uint16_t>(output->width), static_cast<uint16_t>(output->height),
                         1, static_cast<uint16_t>(bitsPerPixel)},
                        core);
        if (!WriteExactly(file, core, CORE_HEADER_SIZE)) return RC_WRITE;
        // OS/2 1.x palette entries have no reserved byte.
        for (uint32_t i = 0; i < paletteCount; ++i)
            if (!WriteExactly(file, &palette->entries[i], 3)) return RC_WRITE;
        return RC_SUCCESS;
    }

    InfoHeader header = {};
    header.size = INFO_HEADER_SIZE;
    header.width = output->width;
    header.height = icon ? 2 * output->height : output->height;  // an icon's height covers image and mask
    header.planes = 1;
    header.bitsPerPixel = static_cast<uint16_t>(bitsPerPixel);
    if (kind == HDR_WIN_RLE) header.compression = bitsPerPixel == 8 ? COMPRESSION_RLE8 : COMPRESSION_RLE4;
    header.imageSize = icon ? imageAndMask : imageSize;
    if (!icon) {
        header.xPelsPerMeter = static_cast<int32_t>(DpiToPpm(output->dpiX));
        header.yPelsPerMeter = static_cast<int32_t>(DpiToPpm(output->dpiY));
    }
    uint8_t bytes[OS2V2_HEADER_SIZE] = {};  // the OS/2 2.x fields past the first 40 bytes stay 0
    WriteInfoHeader(header, bytes);
    if (kind == HDR_OS2V2) PutU32(bytes, OS2V2_HEADER_SIZE);
    if (!WriteExactly(file, bytes, kind == HDR_OS2V2 ? OS2V2_HEADER_SIZE : INFO_HEADER_SIZE)) return RC_WRITE;
    if (paletteCount > 0 && !WriteExactly(file, palette->entries, 4 * paletteCount)) return RC_WRITE;
    return RC_SUCCESS;
}
