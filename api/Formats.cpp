#include "api/Formats.h"

#include <algorithm>

#include "kernel/Codes.h"

namespace orv {

namespace {

constexpr int32_t kWindowsDepths[] = {1, 4, 8, 16, 24, 32};
constexpr int32_t kPaletteOr24[] = {1, 4, 8, 24};
constexpr int32_t kIconDepths[] = {1, 4, 8, 24, 32};  // 32: blue, green, red and alpha
constexpr int32_t kRleDepths[] = {4, 8};  // RLE4 and RLE8; the other depths have no run-length encoding

constexpr int32_t kIconSide = 255;       // an icon directory entry stores its size in a byte
constexpr int32_t kLargeIconSide = 256;  // 256 is stored as 0
constexpr int32_t kCoreHeaderSide = 0xFFFF;  // the OS/2 1.x header holds 16-bit sizes

const SaveFormat kSaveFormats[] = {
    {"bmp", FMT_BMP_WIN, kWindowsDepths, {}, 0, false},
    {"bmp-rle", FMT_BMP_WIN_RLE, kPaletteOr24, kRleDepths, 0, false},
    {"os2v1", FMT_BMP_OS2V1, kPaletteOr24, {}, kCoreHeaderSide, false},
    {"os2v2", FMT_BMP_OS2V2, kPaletteOr24, {}, 0, false},
    {"ico", FMT_ICON, kIconDepths, {}, kIconSide, true},
    {"cur", FMT_CURSOR, kIconDepths, {}, kIconSide, true},
    {"ico-large", FMT_ICON_LARGE, kIconDepths, {}, kLargeIconSide, true},
};

}  // namespace

std::span<const SaveFormat> saveFormats() { return kSaveFormats; }

const SaveFormat* findSaveFormat(std::string_view name) {
    for (const SaveFormat& f : kSaveFormats)
        if (name == f.name) return &f;
    return nullptr;
}

const SaveFormat* findSaveFormat(int32_t code) {
    for (const SaveFormat& f : kSaveFormats)
        if (code == f.code) return &f;
    return nullptr;
}

bool depthAllowed(const SaveFormat& format, int32_t bitsPerPixel) {
    return std::ranges::find(format.depths, bitsPerPixel) != format.depths.end();
}

int32_t defaultDepth(const SaveFormat& format, const Image& source) {
    if (depthAllowed(format, source.bitsPerPixel)) return source.bitsPerPixel;
    return source.alpha && depthAllowed(format, 32) ? 32 : 24;
}

}  // namespace orv
