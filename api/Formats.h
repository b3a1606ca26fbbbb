#pragma once

// The formats fltSave writes, with the rules it applies to them: which depths it
// takes, which of those it run-length encodes, and how large a picture may be.
// The tool reads its --format names, its defaults and its messages from here, so
// they cannot drift from what a save really does.

#include <cstdint>
#include <span>
#include <string_view>

#include "api/Image.h"

namespace orv {

struct SaveFormat {
    const char* name;                        // the tool's name for it: "bmp-rle"
    int32_t code;                            // FMT_BMP_WIN_RLE
    std::span<const int32_t> depths;         // every depth a save takes, ascending
    std::span<const int32_t> encodedDepths;  // those written run-length encoded; the others are written plain
    int32_t maxSide;                         // largest width and height in pixels; 0 when the format sets none
    bool pages;                              // an icon or cursor file: it holds pages, a page can be edited
};

// Every format a save writes, in the order the tool lists them.
std::span<const SaveFormat> saveFormats();
// nullptr for a name or code that is not in the table.
const SaveFormat* findSaveFormat(std::string_view name);
const SaveFormat* findSaveFormat(int32_t code);

bool depthAllowed(const SaveFormat& format, int32_t bitsPerPixel);

// The depth a save of `source` uses when the caller names none: the source's own
// when the format takes it, else 32 for a source with alpha where the format takes
// 32 bits, else 24.
int32_t defaultDepth(const SaveFormat& format, const Image& source);

}  // namespace orv
