// The info-header parser and the icon-page reader that fltInfo and fltLoad share,
// and the directory check of the page edits.

#include "common/ParseHeaders.h"

#include "common/FileIo.h"
#include "common/Memory.h"

HeaderLayout LayoutOf(uint32_t size) {
    if (size == CORE_HEADER_SIZE) return HeaderLayout::Core;
    if (size == INFO_HEADER_SIZE) return HeaderLayout::Windows;
    return HeaderLayout::Os2v2;
}

int32_t ParseBitmapHeader(const uint8_t* bytes, int32_t shortHeader, BitmapHeader& h) {
    h = {};
    h.size = GetU32(bytes);
    h.layout = LayoutOf(h.size);
    h.compression = COMPRESSION_NONE;
    if (h.layout == HeaderLayout::Core) {
        const CoreHeader core = ReadCoreHeader(bytes);
        h.width = core.width;
        h.height = core.height;  // unsigned: always stored bottom row first
        h.bits = core.bitsPerPixel;
        return RC_SUCCESS;
    }
    h.width = GetI32(bytes + IH_WIDTH);
    h.height = GetI32(bytes + IH_HEIGHT);
    // The OS/2 2.x header may end after any field; these are the sizes that carry each one.
    if (h.layout == HeaderLayout::Os2v2 && h.size < MIN_OS2V2_HEADER_SIZE) return shortHeader;
    h.bits = GetU16(bytes + IH_BITS);
    const bool windows = h.layout == HeaderLayout::Windows;
    if (windows || h.size >= OS2V2_COMPRESSION_END) h.compression = GetU32(bytes + IH_COMPRESSION);
    if (windows || h.size >= OS2V2_RESOLUTION_END) {
        h.xppm = GetI32(bytes + IH_X_PPM);
        h.yppm = GetI32(bytes + IH_Y_PPM);
    }
    if (windows) h.colorsUsed = GetU32(bytes + IH_COLORS_USED);
    return RC_SUCCESS;
}

bool ResolutionGiven(const BitmapHeader& h, int32_t ppm) {
    switch (h.layout) {
        case HeaderLayout::Windows: return ppm != 0;
        case HeaderLayout::Os2v2: return h.size >= OS2V2_RESOLUTION_END;
        case HeaderLayout::Core: break;
    }
    return false;
}

int32_t ClampPage(int32_t requested, int32_t count) {
    if (requested < 1) return 1;
    return requested > count ? count : requested;
}

int32_t ReadIconPage(int32_t file, int32_t page, const IconPageRules& rules, IconPage& out) {
    const uint32_t entryAt = static_cast<uint32_t>(IconEntryOffset(page));
    if (rules.probeEntry) {
        if (ProbeAt(file, entryAt, out.entryBytes, ICON_ENTRY_SIZE) <= 0) return rules.shortEntry;
    } else {
        SeekUnexamined(file, entryAt);
        if (!ReadExact(file, out.entryBytes, ICON_ENTRY_SIZE)) return rules.shortEntry;
    }
    out.entry = ReadIconEntry(out.entryBytes);

    uint8_t header[INFO_HEADER_SIZE];
    SeekUnexamined(file, out.entry.imageOffset);
    if (!ReadExact(file, header, PNG_SIGNATURE_SIZE)) return RC_READ;
    if (IsPngSignature(header)) {
        out.kind = EntryKind::Png;
        return RC_SUCCESS;
    }
    out.kind = EntryKind::Bitmap;
    SeekUnexamined(file, out.entry.imageOffset);
    if (!ReadExact(file, header, INFO_HEADER_SIZE)) return rules.shortHeader;
    if (GetU32(header) != INFO_HEADER_SIZE) return rules.headerNotForty;
    ParseBitmapHeader(header, rules.headerNotForty, out.header);  // a 40-byte header is never short
    // The stored height covers the colour image and the AND mask.
    out.header.height /= 2;
    return RC_SUCCESS;
}

int32_t ReadPngStream(int32_t file, const IconEntry& entry, uint8_t*& stream) {
    stream = nullptr;
    // The directory's byte size is a claim: a few bytes of directory must not buy a block
    // of any size, so the stream is allocated only when the file holds it.
    const int32_t length = SeekToEnd(file);
    if (length == -1 || entry.imageOffset > static_cast<uint32_t>(length) ||
        entry.bytesInRes > static_cast<uint32_t>(length) - entry.imageOffset)
        return RC_READ;
    stream = static_cast<uint8_t*>(BmpAlloc(entry.bytesInRes, 1));
    if (stream == nullptr) return RC_NO_MEMORY;
    SeekUnexamined(file, entry.imageOffset);
    if (ReadExact(file, stream, entry.bytesInRes)) return RC_SUCCESS;
    BmpFree(stream);
    stream = nullptr;
    return RC_READ;
}

int32_t ReadEditDirectory(int32_t file, IconDirectory& directory, bool& empty) {
    uint8_t header[ICON_DIRECTORY_SIZE];
    const int32_t got = krnFileRead(file, header, ICON_DIRECTORY_SIZE);
    empty = false;
    directory = {};
    if (got != static_cast<int32_t>(ICON_DIRECTORY_SIZE)) {
        // A short header is a short file only when the file's length says so: a read that
        // failed or stopped early must not make an icon look empty (the save would write a
        // new file over it) or foreign.
        if (got < 0 || SeekToEnd(file) != got) return RC_READ;
        empty = got == 0;
        return RC_FORMAT;
    }
    directory = ReadIconDirectory(header);
    // An edit never writes into a file that is not an icon or cursor file.
    return IsIconDirectory(directory) ? RC_SUCCESS : RC_FORMAT;
}

int32_t CheckEditDirectory(const uint8_t* bytes, uint32_t count, uint32_t length) {
    const uint32_t end = ICON_DIRECTORY_SIZE + ICON_ENTRY_SIZE * count;
    if (end > length) return RC_FORMAT;
    for (uint32_t k = 0; k < count; ++k) {
        const IconEntry entry = ReadIconEntry(bytes + ICON_DIRECTORY_SIZE + ICON_ENTRY_SIZE * k);
        if (entry.imageOffset < end || entry.imageOffset > length || entry.bytesInRes > length - entry.imageOffset)
            return RC_FORMAT;
    }
    return RC_SUCCESS;
}
