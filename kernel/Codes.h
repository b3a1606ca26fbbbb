#pragma once

#include <cstddef>
#include <cstdint>

// Result codes: 1 is success, 0 and negative values are failures.
enum : int32_t {
    RC_SUCCESS = 1,
    RC_FAILURE = 0,
    RC_NO_MEMORY = -1,
    RC_SEEK = -4,
    RC_WRITE = -5,
    RC_READ = -7,
    RC_FORMAT = -9,
    RC_OPEN_READ = -10,
    RC_RANGE = -11,
    RC_PARAMETER = -13,
    RC_OPEN = -14,
    RC_UNSUPPORTED = -16,
    RC_BITS_PER_PIXEL = -27,
    RC_PAGE_RANGE = -310,
    RC_ONLY_PAGE = -311,
};

// Format codes naming the file variants.
enum : int32_t {
    FMT_BMP_WIN = 6,
    FMT_BMP_OS2V1 = 14,
    FMT_BMP_OS2V2 = 74,
    FMT_PNG = 75,
    FMT_BMP_WIN_RLE = 84,
    FMT_ICON = 91,
    FMT_CURSOR = 92,
    FMT_RAW_DIB = 156,
    FMT_RAW_RLE4 = 157,
    FMT_RAW_RLE8 = 158,
    FMT_RAW_BITFIELDS = 159,
    FMT_ICON_LARGE = 321,
};

// The formats of icon and cursor files, whose pages a save can edit.
inline constexpr bool IsIconFormat(int32_t format) {
    return format == FMT_ICON || format == FMT_CURSOR || format == FMT_ICON_LARGE;
}

// The depths a kernel bitmap holds: those a file of the family stores (IsFileDepth,
// layouts/Layouts.h) and 2 bits, which PNG palettes have.
inline constexpr bool IsBitmapDepth(int32_t bits) {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// A code with its name and what it means to a person: the one list of them, which
// the C++ API's resultName, resultMeaning and formatName read.
struct CodeText {
    int32_t code;
    const char* name;
    const char* meaning;
};

inline constexpr CodeText RESULT_CODES[] = {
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

// Any other result comes from a kernel service or a callback, which the filter passes on.
inline constexpr const char* OTHER_RESULT_MEANING = "a kernel service or callback failed";

inline constexpr CodeText FORMAT_CODES[] = {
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

// The entry of `code` in a table above; nullptr for a code it does not hold.
template <size_t N>
constexpr const CodeText* FindCode(const CodeText (&table)[N], int32_t code) {
    for (const CodeText& entry : table)
        if (entry.code == code) return &entry;
    return nullptr;
}

// FileOptions flags.
enum : uint32_t {
    OPT_ACCEPT_SHORT_ROWS = 0x10000,
    SAVE_INSERT_PAGE = 0x800,
    SAVE_REPLACE_PAGE = 0x400,
};

// Row flags handed to loadRow.
enum : uint32_t {
    ROW_ALWAYS = 0x3,
    ROW_FIRST = 0x4,
    ROW_LAST = 0x8,
    ROW_NOT_RLE = 0x20,
};

// View perspective of a bitmap: which picture row its row 0 is.
enum : int32_t {
    VIEW_TOP_DOWN = 1,
    VIEW_BOTTOM_UP = 4,
};

// krnFileOpen modes and attributes.
enum : int32_t {
    FILE_MODE_READ = 0,
    FILE_MODE_READ_WRITE = 2,
    FILE_MODE_CREATE = 0x102,
    FILE_ATTR_OPEN = 0x100,
    FILE_ATTR_NORMAL = 0x80,
};

// krnFileSeek origins.
enum : int32_t {
    SEEK_FROM_START = 0,
    SEEK_FROM_CURRENT = 1,
    SEEK_FROM_END = 2,
};
