#pragma once

// The headers that fltInfo and fltLoad both read: the info header of a bitmap
// file, and the page of an icon or cursor file. Each has one reader; the two
// callers differ only in where the bytes come from (fltInfo probes the first 64
// bytes, fltLoad reads the file as a stream) and in the codes their refusals
// carry, which they pass in.

#include <cstdint>

#include "kernel/Codes.h"
#include "layouts/Layouts.h"

// The layout of an info header, told by its size: 12 bytes OS/2 1.x, 40 bytes
// Windows, any other size OS/2 2.x (the longer Windows headers included).
enum class HeaderLayout { Core, Windows, Os2v2 };

HeaderLayout LayoutOf(uint32_t size);

// What an info header says, as far as its size reaches.
struct BitmapHeader {
    HeaderLayout layout;
    uint32_t size;
    int32_t width;
    int32_t height;        // negative when the rows are stored top row first
    int32_t bits;
    uint32_t compression;  // COMPRESSION_NONE when the header is too short to have one
    uint32_t colorsUsed;   // Windows layout only
    int32_t xppm;          // pixels per metre, where ResolutionGiven says so
    int32_t yppm;
};

// Parses the info header at `bytes`, its size taken from its first field. It reads
// no more than the first min(size, IH_FIELDS_END) bytes; the caller guarantees
// IH_FIELDS_END readable bytes. Results: RC_SUCCESS; `shortHeader` for an OS/2 2.x
// header below 16 bytes, with the layout, size, width and height already filled.
int32_t ParseBitmapHeader(const uint8_t* bytes, int32_t shortHeader, BitmapHeader& header);

// Whether the header gives this resolution (a value of its xppm or yppm): a Windows
// header each one that is not 0, an OS/2 2.x header of at least 32 bytes both, zeros
// included, and an OS/2 1.x header none.
bool ResolutionGiven(const BitmapHeader& header, int32_t ppm);

// The page of an icon or cursor file asked for, kept between 1 and `count` (at least
// 1): 0 and below give page 1, a page beyond the last gives the last.
int32_t ClampPage(int32_t requested, int32_t count);

// What the entry of an icon page holds: a bitmap image (info header, palette, colour
// rows, AND mask) or a PNG stream.
enum class EntryKind { Bitmap, Png };

struct IconPage {
    uint8_t entryBytes[ICON_ENTRY_SIZE];  // the directory entry as read
    IconEntry entry;
    EntryKind kind;
    BitmapHeader header;  // a bitmap entry's: Windows layout, the height halved
};

// Where the callers' rules for reading an icon page differ.
struct IconPageRules {
    bool probeEntry;         // the entry is probed (ProbeAt): missing bytes are zeros, only nothing at all fails
    int32_t shortEntry;      // the directory entry cannot be read
    int32_t shortHeader;     // fewer than 40 bytes of info header
    int32_t headerNotForty;  // an info header whose size is not 40
};
inline constexpr IconPageRules kInfoIconRules = {true, RC_READ, RC_READ, RC_FAILURE};
inline constexpr IconPageRules kLoadIconRules = {false, RC_FORMAT, RC_FORMAT, RC_FORMAT};

// Reads the directory entry of `page` (already clamped), tells a PNG stream from a
// bitmap image by the first 8 bytes at the image offset, and for a bitmap reads and
// parses its 40-byte info header. Every seek is unexamined. The file is left 8 bytes
// past the image offset for a PNG entry, right behind the info header otherwise.
// Results: RC_SUCCESS (page.kind tells which), RC_READ (the 8 bytes at the image
// offset short), and the rules' shortEntry, shortHeader and headerNotForty.
int32_t ReadIconPage(int32_t file, int32_t page, const IconPageRules& rules, IconPage& out);

// The directory header at the start of a file about to be edited, read at the current
// position (the start). `empty` is set when the file's length is 0.
// Results: RC_SUCCESS, RC_FORMAT (a file too short for the header, or not an icon or
// cursor directory), RC_READ (the read failed, or came up short of what the file holds).
int32_t ReadEditDirectory(int32_t file, IconDirectory& directory, bool& empty);

// Whether the file can hold the directory of `count` entries it begins with (`bytes`,
// read whole) and every image those entries point at lies behind the directory and
// inside the file's `length` bytes: the edits move and renumber images on that footing.
// Results: RC_SUCCESS, RC_FORMAT.
int32_t CheckEditDirectory(const uint8_t* bytes, uint32_t count, uint32_t length);

// The PNG stream of an icon entry, read whole into a new block (the caller frees it
// with BmpFree). Results: RC_SUCCESS, RC_NO_MEMORY, RC_READ (the file holds fewer
// bytes at the image offset than the entry's byte size, found before anything is
// allocated, or its length cannot be learnt).
int32_t ReadPngStream(int32_t file, const IconEntry& entry, uint8_t*& stream);
