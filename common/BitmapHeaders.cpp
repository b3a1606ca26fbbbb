// Everything in front of the pixel rows of a single-image file: the BMP file
// header or the icon directory with its one entry, the info header and the
// palette; and the directory entry and info header of an icon page. Sizes are
// those of the uncompressed image; the save driver patches them for run-length
// files once the rows are written.

#include "common/FileIo.h"
#include "common/Saving.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"

namespace {

// Results: RC_SUCCESS, RC_WRITE.
int32_t WriteFileHeader(int32_t file, uint32_t headerSize, uint32_t paletteBytes, uint32_t imageSize) {
    const uint32_t pixelOffset = FILE_HEADER_SIZE + headerSize + paletteBytes;
    uint8_t bytes[FILE_HEADER_SIZE];
    WriteBmpFileHeader({SIGNATURE_BM, pixelOffset + imageSize, 0, 0, pixelOffset}, bytes);
    return WriteExactly(file, bytes, FILE_HEADER_SIZE) ? RC_SUCCESS : RC_WRITE;
}

// `count` palette entries of 4 bytes, in one write. Results: RC_SUCCESS, RC_WRITE.
int32_t WritePalette(int32_t file, const SavePaletteBlock* palette, uint32_t count) {
    if (count == 0) return RC_SUCCESS;
    return WriteExactly(file, palette->entries, 4 * count) ? RC_SUCCESS : RC_WRITE;
}

// An info header of `header.size` bytes (40, or 64 for OS/2 2.x, whose fields past
// the first 40 bytes stay 0), then the palette. Results: RC_SUCCESS, RC_WRITE.
int32_t WriteInfoHeaderAndPalette(int32_t file, const InfoHeader& header, const SavePaletteBlock* palette,
                                  uint32_t paletteCount) {
    uint8_t bytes[OS2V2_HEADER_SIZE] = {};
    WriteInfoHeader(header, bytes);
    if (!WriteExactly(file, bytes, header.size)) return RC_WRITE;
    return WritePalette(file, palette, paletteCount);
}

// The bytes of an icon image behind its info header and palette: colour rows and mask rows.
uint32_t IconImageBytes(const BitmapDescriptor* output) {
    const uint32_t maskRow = StoredRowBytes(static_cast<uint32_t>(output->width), 1);
    return (maskRow + static_cast<uint32_t>(output->bytesPerRow)) * static_cast<uint32_t>(output->height);
}

}  // namespace

IconEntry IconEntryOf(int32_t width, int32_t height, int32_t bits) {
    IconEntry entry = {};
    entry.width = static_cast<uint8_t>(width);
    entry.height = static_cast<uint8_t>(height);  // the picture's height, not doubled
    entry.colorCount = static_cast<uint8_t>(PaletteEntriesOf(bits));
    return entry;
}

IconEntry BitmapPageEntry(const BitmapDescriptor* output, int32_t bitsPerPixel, uint32_t offset, bool cursor) {
    IconEntry entry = IconEntryOf(output->width, output->height, output->bitsPerPixel);
    if (bitsPerPixel == 32 && !cursor) {
        // Readers that pick a page by its entry, or take its alpha only when the entry
        // says 32 bits, need the depth here; a cursor keeps its hot spot in these words.
        entry.planes = 1;
        entry.bitCount = 32;
    }
    entry.bytesInRes = INFO_HEADER_SIZE + 4 * PaletteEntriesOf(bitsPerPixel) + IconImageBytes(output);
    entry.imageOffset = offset;
    return entry;
}

int32_t WriteIconImageHeader(int32_t file, const SavePaletteBlock* palette, const BitmapDescriptor* output,
                             int32_t bitsPerPixel) {
    InfoHeader header = {};
    header.size = INFO_HEADER_SIZE;
    header.width = output->width;
    header.height = 2 * output->height;  // an icon's height covers image and mask
    header.planes = 1;
    header.bitsPerPixel = static_cast<uint16_t>(bitsPerPixel);
    header.imageSize = IconImageBytes(output);
    return WriteInfoHeaderAndPalette(file, header, palette, PaletteEntriesOf(bitsPerPixel));
}

int32_t WriteBitmapHeaders(const SavePaletteBlock* palette, HeaderKind kind, int32_t file,
                           const BitmapDescriptor* output, int32_t bitsPerPixel) {
    const uint32_t paletteCount = PaletteEntriesOf(bitsPerPixel);
    const uint32_t imageSize = static_cast<uint32_t>(output->bytesPerRow) * static_cast<uint32_t>(output->height);

    if (kind == HeaderKind::Icon || kind == HeaderKind::Cursor) {
        uint8_t bytes[ICON_DIRECTORY_SIZE + ICON_ENTRY_SIZE];
        WriteIconDirectory({0, kind == HeaderKind::Icon ? ICON_TYPE_ICON : ICON_TYPE_CURSOR, 1}, bytes);
        WriteIconEntry(BitmapPageEntry(output, bitsPerPixel, sizeof bytes, kind == HeaderKind::Cursor),
                       bytes + ICON_DIRECTORY_SIZE);
        if (!WriteExactly(file, bytes, sizeof bytes)) return RC_WRITE;
        return WriteIconImageHeader(file, palette, output, bitsPerPixel);
    }

    if (kind == HeaderKind::Os2v1) {
        if (WriteFileHeader(file, CORE_HEADER_SIZE, 3 * paletteCount, imageSize) != RC_SUCCESS) return RC_WRITE;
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
    header.size = kind == HeaderKind::Os2v2 ? OS2V2_HEADER_SIZE : INFO_HEADER_SIZE;
    if (WriteFileHeader(file, header.size, 4 * paletteCount, imageSize) != RC_SUCCESS) return RC_WRITE;
    header.width = output->width;
    header.height = output->height;
    header.planes = 1;
    header.bitsPerPixel = static_cast<uint16_t>(bitsPerPixel);
    if (kind == HeaderKind::WindowsRle) header.compression = bitsPerPixel == 8 ? COMPRESSION_RLE8 : COMPRESSION_RLE4;
    header.imageSize = imageSize;
    header.xPelsPerMeter = static_cast<int32_t>(DpiToPpm(output->dpiX));
    header.yPelsPerMeter = static_cast<int32_t>(DpiToPpm(output->dpiY));
    return WriteInfoHeaderAndPalette(file, header, palette, paletteCount);
}
