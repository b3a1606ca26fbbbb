// The names and meanings of the filter's result and format codes.

#include <cstddef>
#include <iterator>

#include "api/Api.h"
#include "kernel/Codes.h"

namespace orv {

namespace {

struct CodeText {
    int32_t code;
    const char* name;
    const char* meaning;
};

const CodeText kResults[] = {
    {RC_SUCCESS, "RC_SUCCESS", "the operation completed"},
    {RC_FAILURE, "RC_FAILURE", "a header has a size the filter cannot use"},
    {RC_NO_MEMORY, "RC_NO_MEMORY", "not enough memory"},
    {RC_SEEK, "RC_SEEK", "the file could not be positioned at a header or at the pixel data"},
    {RC_WRITE, "RC_WRITE", "the file could not be written completely"},
    {RC_READ, "RC_READ", "the file ends too early or could not be read"},
    {RC_FORMAT, "RC_FORMAT", "not a file of the bitmap family, or its header is not usable"},
    {RC_OPEN_READ, "RC_OPEN_READ", "the file could not be opened for reading"},
    {RC_RANGE, "RC_RANGE", "the bitmap is too large for an icon or cursor entry"},
    {RC_PARAMETER, "RC_PARAMETER", "a request or a kernel service is missing"},
    {RC_OPEN, "RC_OPEN", "the file could not be opened or created for writing"},
    {RC_UNSUPPORTED, "RC_UNSUPPORTED", "this format cannot be written"},
    {RC_BITS_PER_PIXEL, "RC_BITS_PER_PIXEL", "this bit depth is not allowed here"},
    {RC_PAGE_RANGE, "RC_PAGE_RANGE", "no such page in the file"},
    {RC_ONLY_PAGE, "RC_ONLY_PAGE", "the only page of a file cannot be deleted"},
};

const CodeText kFormats[] = {
    {FMT_BMP_WIN, "FMT_BMP_WIN", "Windows BMP"},
    {FMT_BMP_WIN_RLE, "FMT_BMP_WIN_RLE", "Windows BMP, run-length encoded"},
    {FMT_BMP_OS2V1, "FMT_BMP_OS2V1", "OS/2 1.x bitmap"},
    {FMT_BMP_OS2V2, "FMT_BMP_OS2V2", "OS/2 2.x bitmap"},
    {FMT_ICON, "FMT_ICON", "Windows icon"},
    {FMT_CURSOR, "FMT_CURSOR", "Windows cursor"},
    {FMT_ICON_LARGE, "FMT_ICON_LARGE", "Windows icon with large or PNG entries"},
    {FMT_PNG, "FMT_PNG", "PNG"},
    {FMT_RAW_DIB, "FMT_RAW_DIB", "headerless pixel data"},
    {FMT_RAW_RLE4, "FMT_RAW_RLE4", "headerless RLE4 data"},
    {FMT_RAW_RLE8, "FMT_RAW_RLE8", "headerless RLE8 data"},
    {FMT_RAW_BITFIELDS, "FMT_RAW_BITFIELDS", "headerless pixel data with bit masks"},
};

const CodeText* find(const CodeText* table, size_t n, int32_t code) {
    for (size_t i = 0; i < n; ++i)
        if (table[i].code == code) return &table[i];
    return nullptr;
}

}  // namespace

const char* resultName(int32_t code) {
    const CodeText* t = find(kResults, std::size(kResults), code);
    return t ? t->name : "";
}

const char* resultMeaning(int32_t code) {
    const CodeText* t = find(kResults, std::size(kResults), code);
    return t ? t->meaning : "a kernel service or callback failed";
}

const char* formatName(int32_t format) {
    const CodeText* t = find(kFormats, std::size(kFormats), format);
    return t ? t->name : "";
}

}  // namespace orv
