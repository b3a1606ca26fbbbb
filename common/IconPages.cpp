// Page edits of existing icon and cursor files (insert, replace, append), and
// icon pages written as PNG streams. A new page image always goes to the end of
// the file; the directory at the front is edited in place.

#include "common/Drivers.h"
#include "common/Memory.h"
#include "common/PageJournal.h"
#include "common/Saving.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"

int32_t SavePngPage(SaveRequest* request, int32_t file, uint32_t entryPosition, PageJournal& journal);

namespace {

constexpr uint16_t kMaxPages = 0xFFFF;  // the page count is a 16-bit word
const uint8_t kPngIconHeader[ICON_DIRECTORY_SIZE] = {0, 0, 1, 0, 1, 0};

bool WriteAt(int32_t file, uint32_t position, const void* data, int32_t count) {
    const int32_t at = krnFileSeek(file, static_cast<int32_t>(position), SEEK_FROM_START);
    return at != -1 && static_cast<uint32_t>(at) == position && krnFileWrite(file, data, count) == count;
}

bool ReadAt(int32_t file, uint32_t position, void* data, int32_t count) {
    const int32_t at = krnFileSeek(file, static_cast<int32_t>(position), SEEK_FROM_START);
    return at != -1 && static_cast<uint32_t>(at) == position && krnFileRead(file, data, count) == count;
}

// The length of the file, where a page image is appended; -1 when unknown.
int32_t EndOfFile(int32_t file) { return krnFileSeek(file, 0, SEEK_FROM_END); }

// Every exit of an edit: a failure puts the file back as it was, then the file is closed.
int32_t CloseEdit(int32_t file, PageJournal& journal, int32_t rc) {
    if (rc != RC_SUCCESS) RestoreFile(file, journal);
    CloseJournal(journal);
    krnFileClose(file);
    return rc;
}

// The directory entry of a PNG page, without its byte size and image offset.
IconEntry PngEntry(const SaveRequest* request) {
    const int32_t bits = request->bitsPerPixel;
    IconEntry e = {};
    e.width = static_cast<uint8_t>(request->source->width);  // 256 is stored as 0
    e.height = static_cast<uint8_t>(request->source->height);
    e.colorCount = static_cast<uint8_t>(bits == 1 ? 2 : bits == 4 ? 16 : 0);
    e.bitCount = static_cast<uint16_t>(bits);
    return e;
}

// Opens a gap of one entry at `entry` and counts the new page in the directory.
// Results: RC_SUCCESS, RC_READ, RC_WRITE.
int32_t InsertEntry(int32_t file, PageJournal& journal, IconDirectory directory, int32_t page) {
    const uint32_t entry = static_cast<uint32_t>(IconEntryOffset(page));
    int32_t rc = ShiftTail(file, journal, entry, entry + ICON_ENTRY_SIZE);
    if (rc != RC_SUCCESS) return rc;
    // Every old image moved 16 bytes on: entries 1 to page - 1 in place, the others one place further.
    uint8_t bytes[ICON_ENTRY_SIZE];
    for (int32_t k = 1; k <= directory.count + 1; ++k) {
        if (k == page) continue;
        const uint32_t at = static_cast<uint32_t>(IconEntryOffset(k));
        if (!ReadAt(file, at, bytes, ICON_ENTRY_SIZE)) return RC_READ;
        IconEntry e = ReadIconEntry(bytes);
        e.imageOffset += ICON_ENTRY_SIZE;
        WriteIconEntry(e, bytes);
        if (!WriteAt(file, at, bytes, ICON_ENTRY_SIZE)) return RC_WRITE;
    }
    directory.count = static_cast<uint16_t>(directory.count + 1);
    uint8_t header[ICON_DIRECTORY_SIZE];
    WriteIconDirectory(directory, header);
    if (!WriteAt(file, 0, header, ICON_DIRECTORY_SIZE)) return RC_WRITE;
    return RC_SUCCESS;
}

// A bitmap page (formats 91 and 92): entry at `entry`, then header, palette,
// colour rows and mask rows at the end of the file, as the single-image icon
// save writes them; closes the file.
// Results: RC_SUCCESS, saveStart's result below 1, RC_NO_MEMORY, RC_WRITE,
// saveGetRow's failure, saveStart's result above 1 for an image without rows.
int32_t SaveBitmapPage(SaveRequest* request, int32_t file, PageJournal& journal, uint32_t entry) {
    BitmapDescriptor* source = request->source;
    const int32_t bits = request->bitsPerPixel;
    BitmapDescriptor* output = nullptr;
    void* rowBuffer = nullptr;
    SavePaletteBlock* palette = nullptr;
    uint32_t flags = request->flags;
    const int32_t started =
        request->saveStart(source, &output, bits, &flags, &rowBuffer, 1, request->pass1, request->pass2, &palette);
    request->flags = flags;
    auto finish = [&] { request->saveFinish(source, &output, &flags, &rowBuffer, &palette); };
    if (started < 1) {
        CloseEdit(file, journal, started);
        finish();
        return started;
    }
    BitmapDescriptor* mask = CreateSaveMask(source);
    if (mask == nullptr) {
        CloseEdit(file, journal, RC_NO_MEMORY);
        finish();
        return RC_NO_MEMORY;
    }
    // The one clean-up order of every later exit: file, mask, the kernel's data.
    auto cleanUp = [&](int32_t code) {
        CloseEdit(file, journal, code);
        ReleaseSaveMask(mask);
        finish();
        return code;
    };

    const uint32_t maskRow = (static_cast<uint32_t>(output->width) + 31) / 32 * 4;
    const uint32_t imageBytes = (maskRow + static_cast<uint32_t>(output->bytesPerRow)) * static_cast<uint32_t>(output->height);
    const uint32_t paletteEntries = bits <= 8 ? (1u << bits) : 0;
    const int32_t end = EndOfFile(file);
    if (end == -1) return cleanUp(RC_WRITE);
    IconEntry e = {};
    e.width = static_cast<uint8_t>(output->width);
    e.height = static_cast<uint8_t>(output->height);
    e.colorCount = static_cast<uint8_t>(bits <= 8 ? (1u << output->bitsPerPixel) : 0);
    e.bytesInRes = INFO_HEADER_SIZE + 4 * paletteEntries + imageBytes;
    e.imageOffset = static_cast<uint32_t>(end);
    uint8_t bytes[INFO_HEADER_SIZE];
    WriteIconEntry(e, bytes);
    journal.changed = true;
    if (!WriteAt(file, entry, bytes, ICON_ENTRY_SIZE)) return cleanUp(RC_WRITE);

    InfoHeader h = {};
    h.size = INFO_HEADER_SIZE;
    h.width = output->width;
    h.height = 2 * output->height;  // colour rows and mask rows together
    h.planes = 1;
    h.bitsPerPixel = static_cast<uint16_t>(bits);
    h.imageSize = imageBytes;
    WriteInfoHeader(h, bytes);
    if (!WriteAt(file, static_cast<uint32_t>(end), bytes, INFO_HEADER_SIZE)) return cleanUp(RC_WRITE);
    if (paletteEntries > 0 && WritePalette(file, palette->entries, static_cast<int32_t>(paletteEntries)) == 0)
        return cleanUp(RC_WRITE);

    const RowOrder order = RowOrderOf(source);
    const int32_t status = WriteImageRows(request, file, output, rowBuffer, palette, flags, started, order);
    if (status != RC_SUCCESS) return cleanUp(status);
    return cleanUp(WriteMaskRows(file, mask, static_cast<uint8_t*>(rowBuffer), order.first, order.step, source->height));
}

// Chooses the mode and the position, opens a gap for an insertion and writes the
// page; closes the file. Results: RC_SUCCESS, RC_RANGE (no room for another page),
// RC_PAGE_RANGE (nothing to replace), RC_NO_MEMORY, RC_READ, RC_WRITE, or the
// result of the page writer.
int32_t EditPages(SaveRequest* request, int32_t file, const IconDirectory& directory) {
    PageJournal journal = {};
    const FileOptions* options = request->options;
    int32_t page = options->page;
    bool insert = true;
    if ((request->flags & SAVE_FLAG_INSERT) == 0 && (options->flags & SAVE_INSERT_PAGE) == 0) {
        if (options->flags & SAVE_REPLACE_PAGE) {
            insert = false;
        } else {
            page = -1;  // neither flag: the page goes after the last one
        }
    }
    const int32_t count = directory.count;
    // -1, and any page below it, means after the last page (insert) or the last page (replace).
    if (page <= -1 || page > count) {
        page = insert ? count + 1 : count;
    } else if (page == 0) {
        page = 1;
    }
    if (insert && count >= kMaxPages) return CloseEdit(file, journal, RC_RANGE);
    if (!insert && page < 1) return CloseEdit(file, journal, RC_PAGE_RANGE);

    int32_t rc = OpenJournal(file, directory.count, journal);
    if (rc != RC_SUCCESS) return CloseEdit(file, journal, rc);
    if (insert) {
        rc = InsertEntry(file, journal, directory, page);
        if (rc != RC_SUCCESS) return CloseEdit(file, journal, rc);
    }
    const uint32_t entry = static_cast<uint32_t>(IconEntryOffset(page));
    if (request->format == FMT_ICON_LARGE) return SavePngPage(request, file, entry, journal);
    return SaveBitmapPage(request, file, journal, entry);
}

}  // namespace

int32_t WritePalette(int32_t file, const PaletteEntry* entries, int32_t count) {
    return krnFileWrite(file, entries, 4 * count) == 4 * count ? 1 : 0;
}

// Results: RC_SUCCESS, RC_OPEN (no file to edit, or an empty one: the caller writes a
// new file), RC_FORMAT, RC_RANGE, RC_PAGE_RANGE, RC_NO_MEMORY, RC_READ, RC_WRITE, or
// the result of the save callbacks or the PNG encoder. A failure after the file was
// first changed puts it back to its former bytes.
int32_t SaveIconPage(SaveRequest* request) {
    const int32_t file = krnFileOpen(request->fileName, FILE_MODE_READ_WRITE, FILE_ATTR_OPEN);
    if (file == -1) return RC_OPEN;
    uint8_t header[ICON_DIRECTORY_SIZE];
    const int32_t got = krnFileRead(file, header, ICON_DIRECTORY_SIZE);
    if (got == 0) {
        krnFileClose(file);
        return RC_OPEN;
    }
    // An edit never writes into a file that is not an icon or cursor file.
    const IconDirectory directory = ReadIconDirectory(header);
    if (got != static_cast<int32_t>(ICON_DIRECTORY_SIZE) || directory.reserved != 0 ||
        (directory.type != ICON_TYPE_ICON && directory.type != ICON_TYPE_CURSOR)) {
        krnFileClose(file);
        return RC_FORMAT;
    }
    return EditPages(request, file, directory);
}

// Writes the page's entry at `entryPosition` and its stream at the end of the file;
// closes the file. Results: RC_SUCCESS, RC_WRITE, RC_NO_MEMORY (the stream cannot be
// locked), or the encoder's failure.
int32_t SavePngPage(SaveRequest* request, int32_t file, uint32_t entryPosition, PageJournal& journal) {
    IconEntry e = PngEntry(request);
    GlobalHandle handle = nullptr;
    uint32_t length = 0;
    const int32_t rc = request->saveToMemory(&handle, request->source, FMT_PNG, request->bitsPerPixel, 0, &length, 0);
    if (rc != RC_SUCCESS) return CloseEdit(file, journal, rc);
    BmpHandleRegister(1, handle);
    const int32_t end = EndOfFile(file);
    e.bytesInRes = length;
    e.imageOffset = static_cast<uint32_t>(end);
    uint8_t bytes[ICON_ENTRY_SIZE];
    WriteIconEntry(e, bytes);
    journal.changed = true;
    if (end == -1 || !WriteAt(file, entryPosition, bytes, ICON_ENTRY_SIZE)) {
        CloseEdit(file, journal, RC_WRITE);
        BmpHandleDiscard(handle);
        return RC_WRITE;
    }
    const void* stream = GlobalLock(handle);
    if (stream == nullptr) {
        CloseEdit(file, journal, RC_NO_MEMORY);
        BmpHandleDiscard(handle);
        return RC_NO_MEMORY;
    }
    if (!WriteAt(file, static_cast<uint32_t>(end), stream, static_cast<int32_t>(length))) {
        CloseEdit(file, journal, RC_WRITE);
        GlobalUnlock(handle);
        BmpHandleDiscard(handle);
        return RC_WRITE;
    }
    GlobalUnlock(handle);
    BmpHandleDiscard(handle);
    return CloseEdit(file, journal, RC_SUCCESS);
}

// A new icon file with one PNG page. Results: RC_SUCCESS, RC_OPEN, RC_WRITE,
// RC_NO_MEMORY (the stream cannot be locked), or the encoder's failure.
int32_t SavePngIcon(SaveRequest* request) {
    const int32_t file = krnFileOpen(request->fileName, FILE_MODE_CREATE, FILE_ATTR_OPEN);
    if (file == -1) return RC_OPEN;
    if (krnFileWrite(file, kPngIconHeader, ICON_DIRECTORY_SIZE) != static_cast<int32_t>(ICON_DIRECTORY_SIZE)) {
        krnFileClose(file);
        return RC_WRITE;
    }
    IconEntry e = PngEntry(request);
    GlobalHandle handle = nullptr;
    uint32_t length = 0;
    const int32_t rc = request->saveToMemory(&handle, request->source, FMT_PNG, request->bitsPerPixel, 0, &length, 0);
    if (rc != RC_SUCCESS) {
        krnFileClose(file);
        return rc;
    }
    BmpHandleRegister(3, handle);
    e.bytesInRes = length;
    e.imageOffset = ICON_DIRECTORY_SIZE + ICON_ENTRY_SIZE;
    uint8_t bytes[ICON_ENTRY_SIZE];
    WriteIconEntry(e, bytes);
    if (krnFileWrite(file, bytes, ICON_ENTRY_SIZE) != static_cast<int32_t>(ICON_ENTRY_SIZE)) {
        BmpHandleFree(handle);
        krnFileClose(file);
        return RC_WRITE;
    }
    const void* stream = GlobalLock(handle);
    if (stream == nullptr) {
        krnFileClose(file);
        BmpHandleFree(handle);
        return RC_NO_MEMORY;
    }
    const bool written = krnFileWrite(file, stream, static_cast<int32_t>(length)) == static_cast<int32_t>(length);
    krnFileClose(file);
    GlobalUnlock(handle);
    BmpHandleFree(handle);
    return written ? RC_SUCCESS : RC_WRITE;
}
