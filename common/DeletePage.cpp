// fltDeletePage: cuts one directory entry out of an icon or cursor file and
// corrects the directory. The removed page's image bytes stay, unreferenced.

#include "common/Drivers.h"
#include "common/FileIo.h"
#include "common/PageJournal.h"
#include "common/ParseHeaders.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"

namespace {

// Results: RC_SUCCESS, RC_READ, RC_WRITE.
int32_t CutEntry(int32_t file, PageJournal& journal, int32_t page, int32_t count) {
    const uint32_t entry = static_cast<uint32_t>(IconEntryOffset(page));
    int32_t rc = ShiftTail(file, journal, entry + ICON_ENTRY_SIZE, entry);
    if (rc != RC_SUCCESS) return rc;

    uint8_t header[ICON_DIRECTORY_SIZE];
    if (!ReadAt(file, 0, header, ICON_DIRECTORY_SIZE)) return RC_READ;
    IconDirectory directory = ReadIconDirectory(header);
    directory.count = static_cast<uint16_t>(directory.count - 1);
    WriteIconDirectory(directory, header);
    if (!WriteAt(file, 0, header, ICON_DIRECTORY_SIZE)) return RC_WRITE;

    // All image data lies behind the directory, so all of it moved 16 bytes towards the start.
    uint8_t bytes[ICON_ENTRY_SIZE];
    for (int32_t k = 1; k <= count - 1; ++k) {
        const uint32_t at = static_cast<uint32_t>(IconEntryOffset(k));
        if (!ReadAt(file, at, bytes, ICON_ENTRY_SIZE)) return RC_READ;
        IconEntry e = ReadIconEntry(bytes);
        e.imageOffset -= ICON_ENTRY_SIZE;
        WriteIconEntry(e, bytes);
        if (!WriteAt(file, at, bytes, ICON_ENTRY_SIZE)) return RC_WRITE;
    }
    return RC_SUCCESS;
}

// Results: RC_SUCCESS, RC_FORMAT (not an icon or cursor directory), RC_ONLY_PAGE,
// RC_PAGE_RANGE, RC_NO_MEMORY, RC_READ, RC_WRITE; a failure after the first change
// leaves the file as it was.
int32_t DeleteFromOpenFile(int32_t file, int32_t page) {
    IconDirectory directory;
    bool empty = false;  // an empty file is refused like any other that is not an icon file
    const int32_t rc = ReadEditDirectory(file, directory, empty);
    if (rc != RC_SUCCESS) return rc;
    const int32_t count = directory.count;
    if (page == 1 && count == 1) return RC_ONLY_PAGE;
    if (page > count || page < 1) return RC_PAGE_RANGE;

    // A deletion that fails part way puts the file back as it was.
    return EditUnderJournal(file, directory.count,
                            [&](PageJournal& journal) { return CutEntry(file, journal, page, count); });
}

}  // namespace

// Results: RC_SUCCESS, RC_OPEN, RC_FORMAT, RC_ONLY_PAGE, RC_PAGE_RANGE, RC_NO_MEMORY, RC_READ, RC_WRITE.
int32_t DeleteIconPage(DeletePageRequest* request) {
    const int32_t file = krnFileOpen(request->fileName, FILE_MODE_READ_WRITE, FILE_ATTR_OPEN);
    if (file == -1) return RC_OPEN;
    const int32_t rc = DeleteFromOpenFile(file, request->page);
    krnFileClose(file);
    return rc;
}
