#pragma once

// What a page edit changed in an icon or cursor file, so that a failure part way
// puts the file back to its former bytes: the original directory and length, and
// how far the tail had been moved.

#include <cstdint>

#include "common/FileIo.h"
#include "common/FileTail.h"
#include "kernel/Codes.h"

struct PageJournal {
    uint8_t* directory;     // the header and every entry as they were
    uint32_t directorySize;
    uint32_t length;        // the file's length before the edit
    bool changed;           // something was written
    bool shifted;           // the tail move started
    uint32_t shiftFrom;
    uint32_t shiftTo;
    CopyProgress tail;      // how far the tail move got
};

// Reads the directory of `pages` entries and the file's length, and refuses a directory
// that the edit cannot rely on (CheckEditDirectory). Results: RC_SUCCESS, RC_FORMAT,
// RC_NO_MEMORY, RC_READ. CloseJournal follows in every case.
int32_t OpenJournal(int32_t file, uint32_t pages, PageJournal& journal);

// MoveFileTail, recorded. Results: those of MoveFileTail.
int32_t ShiftTail(int32_t file, PageJournal& journal, uint32_t from, uint32_t to);

// Undoes the tail move, ends the file at its former length and writes the former
// directory back. Best effort: a failure here leaves what could not be undone.
void RestoreFile(int32_t file, PageJournal& journal);

void CloseJournal(PageJournal& journal);

// Runs `edit(journal)` on the open file under a journal of its `pages` entries: when
// the edit fails, or its writes did not all reach the file, the file is put back as it
// was. Results: those of OpenJournal and of the edit, RC_WRITE.
template <typename Edit>
int32_t EditUnderJournal(int32_t file, uint32_t pages, Edit edit) {
    PageJournal journal;
    int32_t rc = OpenJournal(file, pages, journal);
    if (rc == RC_SUCCESS) {
        rc = edit(journal);
        if (rc == RC_SUCCESS && !WritesReached(file)) rc = RC_WRITE;
        if (rc != RC_SUCCESS) RestoreFile(file, journal);
    }
    CloseJournal(journal);
    return rc;
}
