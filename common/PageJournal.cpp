#include "common/PageJournal.h"

#include "common/FileIo.h"
#include "common/FileTail.h"
#include "common/Memory.h"
#include "common/ParseHeaders.h"
#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "layouts/Layouts.h"

int32_t OpenJournal(int32_t file, uint32_t pages, PageJournal& journal) {
    journal = {};
    const int32_t end = SeekToEnd(file);
    if (end == -1) return RC_READ;
    journal.length = static_cast<uint32_t>(end);
    journal.directorySize = ICON_DIRECTORY_SIZE + ICON_ENTRY_SIZE * pages;
    // The page count is the file's claim: the copy is made only of a directory the file holds.
    if (journal.directorySize > journal.length) return RC_FORMAT;
    journal.directory = static_cast<uint8_t*>(BmpAlloc(journal.directorySize, 1));
    if (journal.directory == nullptr) return RC_NO_MEMORY;
    if (!ReadAt(file, 0, journal.directory, journal.directorySize)) return RC_READ;
    return CheckEditDirectory(journal.directory, pages, journal.length);
}

int32_t ShiftTail(int32_t file, PageJournal& journal, uint32_t from, uint32_t to) {
    journal.changed = true;
    journal.shifted = true;
    journal.shiftFrom = from;
    journal.shiftTo = to;
    return MoveFileTail(file, from, to, journal.tail);
}

void RestoreFile(int32_t file, PageJournal& journal) {
    if (!journal.changed) return;
    if (journal.shifted) {
        const CopyProgress& tail = journal.tail;
        // A piece whose write failed may have overwritten part of its own source: put it back first.
        if (tail.pendingLength > 0) WriteAt(file, tail.pendingFrom, tail.pending, tail.pendingLength);
        const uint32_t from = journal.shiftFrom, to = journal.shiftTo, copied = tail.copied;
        if (copied > 0) {
            auto* undo = static_cast<CopyProgress*>(BmpAlloc(1, sizeof(CopyProgress)));
            if (undo != nullptr) {
                if (to > from) {
                    // The last `copied` bytes of the tail went up by the distance: bring them back down.
                    const uint32_t length = tail.length;
                    CopyFileRange(file, to + length - copied, from + length - copied, copied, *undo);
                } else {
                    // The first `copied` bytes went down: bring them back up (this also regrows a cut file).
                    CopyFileRange(file, to, from, copied, *undo);
                }
                BmpFree(undo);
            }
        }
    }
    EndFileAt(file, journal.length);
    WriteAt(file, 0, journal.directory, journal.directorySize);
}

void CloseJournal(PageJournal& journal) {
    if (journal.directory != nullptr) BmpFree(journal.directory);
    journal.directory = nullptr;
}
