#pragma once

// A small C++ API over the filter and the stand-in kernel, for the command-line
// tool and the tests: it builds the request records and calls the exports.

#include <cstdint>
#include <optional>
#include <string>

namespace orv {

const char* resultName(int32_t code);     // "RC_FORMAT"; "" for a code the filter does not name
const char* resultMeaning(int32_t code);  // a short sentence a person understands
const char* formatName(int32_t format);   // "FMT_BMP_WIN"; "" for an unknown code

struct FileInfo {
    int32_t result = 0;
    int32_t format = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 0;
    uint32_t byteSize = 0;
    std::string compression;  // "" when the file names none
    int32_t rowOrder = 0;     // 1 top-down, 4 bottom-up
    int32_t colorOrder = 0;
    std::optional<int32_t> page;   // icons and cursors only
    std::optional<int32_t> pages;
    std::optional<int32_t> dpiX;   // absent when the file gives none
    std::optional<int32_t> dpiY;
    bool openFailed = false;       // the kernel could not open the file at all
};

// Describes page `page` (counted from 1; clamped to the file's pages) of a file.
FileInfo info(const std::string& path, int32_t page = 1);

// UTF-16 file name for the request records.
std::u16string widePath(const std::string& path);

}  // namespace orv
