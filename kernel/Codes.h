#pragma once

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
