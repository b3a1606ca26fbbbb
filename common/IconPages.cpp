// Page edits of existing icon and cursor files (insert, replace, append), and
// icon pages written as PNG streams. A new page image always goes to the end of
// the file; the directory at the front is edited in place.

#include "common/Drivers.h"
#include "common/FileIo.h"
#include "common/Memory.h"
#include "common/PageJournal.h"
#include "common/ParseHeaders.h"
#include "common/Saving.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"

namespace {

constexpr uint16_t kMaxPages = 0xFFFF;  // the page count is a 16-bit word

// A PNG stream the kernel encoded, owned from its registration to its release.
struct PngStream {
    GlobalHandle handle;
    uint32_t length;
    HandleKind kind;
};

// The source encoded by the kernel's saveToMemory and registered as a handle of `kind`.
// Results: RC_SUCCESS, or the encoder's failure (nothing is registered then).
int32_t EncodePng(SaveRequest* request, HandleKind kind, PngStream& png) {
    png = {nullptr, 0, kind};
    const int32_t rc =
        request->saveToMemory(&png.handle, request->source, FMT_PNG, request->bitsPerPixel, 0, &png.length, 0);
    if (rc != RC_SUCCESS) return rc;
    BmpHandleRegister(kind, png.handle);
    return RC_SUCCESS;
}

void ReleasePng(const PngStream& png) { BmpHandleRelease(png.kind, png.handle); }

// The stream written straight from the locked block, at `position`.
// Results: RC_SUCCESS, RC_WRITE, RC_NO_MEMORY (the block cannot be locked).
int32_t WritePngStream(int32_t file, const PngStream& png, uint32_t position) {
    const void* stream = GlobalLock(png.handle);
    if (stream == nullptr) return RC_NO_MEMORY;
    const bool written = WriteAt(file, position, stream, png.length);
    GlobalUnlock(png.handle);
    return written ? RC_SUCCESS : RC_WRITE;
}

// The directory entry of a PNG page: a PNG entry records its depth in the bit count.
IconEntry PngEntry(const SaveRequest* request, const PngStream& png, uint32_t offset) {
    IconEntry entry = IconEntryOf(request->source->width, request->source->height, request->bitsPerPixel);
    entry.bitCount = static_cast<uint16_t>(request->bitsPerPixel);
    entry.bytesInRes = png.length;
    entry.imageOffset = offset;
    return entry;
}

// Where a page edit puts the page.
struct PagePlace {
    int32_t page;  // counted from 1, within the directory after the edit
    bool insert;   // a new entry at `page`, or the entry of `page` replaced
};

// Chooses the mode and the page from the request's flags and page number.
// Results: RC_SUCCESS, RC_RANGE (no room for another page), RC_PAGE_RANGE (nothing to replace).
int32_t ChoosePlace(const SaveRequest* request, const IconDirectory& directory, PagePlace& place) {
    const FileOptions options = SaveFileOptions(request);
    int32_t page = options.page;
    bool insert = true;
    if ((request->flags & SAVE_FLAG_INSERT) == 0 && (options.flags & SAVE_INSERT_PAGE) == 0) {
        if (options.flags & SAVE_REPLACE_PAGE) {
            insert = false;
        } else {
            page = -1;  // neither flag: the page goes after the last one
        }
    }
    const int32_t count = directory.count;
    if (insert && count >= kMaxPages) return RC_RANGE;
    // A file of no pages has nothing to replace, whichever page is asked for.
    if (!insert && count == 0) return RC_PAGE_RANGE;
    // -1, and any page below it, means after the last page (insert) or the last page (replace).
    if (page <= -1 || page > count) {
        page = insert ? count + 1 : count;
    } else if (page == 0) {
        page = 1;
    }
    place = {page, insert};
    return RC_SUCCESS;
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

// The page image at `end`, the end of the file: its info header, palette, colour rows
// and mask rows, as the single-image icon save writes them; `entry` gets its directory
// entry. Results: RC_SUCCESS, RC_WRITE, or those of WriteImageRows.
int32_t WriteBitmapImage(SaveSession& session, int32_t file, uint32_t end, bool cursor, IconEntry& entry) {
    const int32_t bits = session.request->bitsPerPixel;
    entry = BitmapPageEntry(session.output, bits, end, cursor);
    if (!SeekTo(file, end) || WriteIconImageHeader(file, session.palette, session.output, bits) != RC_SUCCESS)
        return RC_WRITE;
    const int32_t status = WriteImageRows(session, file);
    if (status != RC_SUCCESS) return status;
    return WriteMaskRows(session, file);
}

// A bitmap page image (formats 91 and 92) through a save session; `cursor` for a page
// of a cursor file. Results: RC_SUCCESS, saveStart's result below 1, RC_NO_MEMORY,
// RC_WRITE, saveGetRow's failure, saveStart's result above 1 for an image without rows.
int32_t SaveBitmapImage(SaveRequest* request, int32_t file, uint32_t end, bool cursor, IconEntry& entry) {
    SaveSession session;
    int32_t rc = StartSaveSession(request, session);
    if (rc == RC_SUCCESS) rc = WriteBitmapImage(session, file, end, cursor, entry);
    EndSaveSession(session);
    return rc;
}

// A PNG page's stream at `end`, the end of the file; `entry` gets its directory entry.
// Results: RC_SUCCESS, RC_WRITE, RC_NO_MEMORY (the stream cannot be locked), or the encoder's failure.
int32_t SavePngImage(SaveRequest* request, int32_t file, uint32_t end, IconEntry& entry) {
    PngStream png;
    int32_t rc = EncodePng(request, HandleKind::Discarded, png);
    if (rc != RC_SUCCESS) return rc;
    entry = PngEntry(request, png, end);
    rc = WritePngStream(file, png, end);
    ReleasePng(png);
    return rc;
}

// The page image at the end of the file, then the gap of an insertion, then the page's
// entry. The directory changes only once the image is in the file: a disk that fills up
// refuses the image, and every page is still where the directory says. An insertion
// moves the new image with the tail, 16 bytes on.
// Results: RC_WRITE, and those of InsertEntry and the image writers.
int32_t WritePage(SaveRequest* request, int32_t file, PageJournal& journal, const IconDirectory& directory,
                  const PagePlace& place) {
    const int32_t end = SeekToEnd(file);
    if (end == -1) return RC_WRITE;
    journal.changed = true;
    IconEntry entry = {};
    int32_t rc = request->format == FMT_ICON_LARGE ? SavePngImage(request, file, static_cast<uint32_t>(end), entry)
                                                   : SaveBitmapImage(request, file, static_cast<uint32_t>(end),
                                                                     directory.type == ICON_TYPE_CURSOR, entry);
    if (rc != RC_SUCCESS) return rc;
    if (!WritesReached(file)) return RC_WRITE;
    if (place.insert) {
        rc = InsertEntry(file, journal, directory, place.page);
        if (rc != RC_SUCCESS) return rc;
        entry.imageOffset += ICON_ENTRY_SIZE;
    }
    uint8_t bytes[ICON_ENTRY_SIZE];
    WriteIconEntry(entry, bytes);
    return WriteAt(file, static_cast<uint32_t>(IconEntryOffset(place.page)), bytes, ICON_ENTRY_SIZE) ? RC_SUCCESS
                                                                                                   : RC_WRITE;
}

// The edit of an open file: its directory, the place of the page, and the page
// written under a journal that puts the file back when anything fails.
// Results: RC_SUCCESS, kNoFileToEdit (an empty file), RC_FORMAT, RC_RANGE,
// RC_PAGE_RANGE, RC_NO_MEMORY, RC_READ, RC_WRITE, or the page writers'.
int32_t EditIconFile(SaveRequest* request, int32_t file) {
    IconDirectory directory;
    bool empty = false;
    int32_t rc = ReadEditDirectory(file, directory, empty);
    if (empty) return kNoFileToEdit;
    if (rc != RC_SUCCESS) return rc;
    PagePlace place;
    rc = ChoosePlace(request, directory, place);
    if (rc != RC_SUCCESS) return rc;

    rc = EditUnderJournal(file, directory.count, [&](PageJournal& journal) {
        return WritePage(request, file, journal, directory, place);
    });
    // A kernel callback's value passed on here must never read as "no file": the driver
    // would write a new file over this one.
    return rc == kNoFileToEdit ? RC_FAILURE : rc;
}

// The new file of a PNG icon: header, entry, and the stream from its locked block.
// Results: RC_SUCCESS, RC_WRITE.
int32_t WritePngIcon(const SaveRequest* request, int32_t file, const PngStream& png, const void* stream) {
    uint8_t directory[ICON_DIRECTORY_SIZE];
    WriteIconDirectory({0, ICON_TYPE_ICON, 1}, directory);
    uint8_t entry[ICON_ENTRY_SIZE];
    WriteIconEntry(PngEntry(request, png, ICON_DIRECTORY_SIZE + ICON_ENTRY_SIZE), entry);
    const bool written = WriteExactly(file, directory, ICON_DIRECTORY_SIZE) &&
                         WriteExactly(file, entry, ICON_ENTRY_SIZE) && WriteExactly(file, stream, png.length);
    return written ? RC_SUCCESS : RC_WRITE;
}

}  // namespace

// Results: RC_SUCCESS, kNoFileToEdit (no file, or an empty one: the caller writes a new
// file), RC_OPEN (a file that cannot be opened for writing, left alone), and those of
// EditIconFile. A failure after the file was first changed puts it back to its former bytes.
int32_t SaveIconPage(SaveRequest* request) {
    const int32_t file = krnFileOpen(request->fileName, FILE_MODE_READ_WRITE, FILE_ATTR_OPEN);
    if (file == -1) {
        // The kernel has no service that asks whether a file exists: a file that opens for
        // reading exists, and a new one written in its place would lose all its pages.
        const int32_t reader = krnFileOpen(request->fileName, FILE_MODE_READ, FILE_ATTR_OPEN);
        if (reader == -1) return kNoFileToEdit;
        krnFileClose(reader);
        return RC_OPEN;
    }
    const int32_t rc = EditIconFile(request, file);
    krnFileClose(file);
    return rc;
}

// A new icon file with one PNG page. The stream is encoded and locked before the file
// is created: creating it empties a file of that name, and an encoder that refuses the
// picture, or a block that cannot be locked, must leave such a file as it was.
// Results: RC_SUCCESS, RC_OPEN, RC_WRITE (also for writes that did not reach the file),
// RC_NO_MEMORY (the stream cannot be locked), or the encoder's failure.
int32_t SavePngIcon(SaveRequest* request) {
    PngStream png;
    int32_t rc = EncodePng(request, HandleKind::Freed, png);
    if (rc != RC_SUCCESS) return rc;
    const void* stream = GlobalLock(png.handle);
    if (stream == nullptr) {
        rc = RC_NO_MEMORY;
    } else {
        const int32_t file = krnFileOpen(request->fileName, FILE_MODE_CREATE, FILE_ATTR_OPEN);
        if (file == -1) {
            rc = RC_OPEN;
        } else {
            rc = CloseWrittenFile(file, WritePngIcon(request, file, png, stream));
        }
        GlobalUnlock(png.handle);
    }
    ReleasePng(png);
    return rc;
}
