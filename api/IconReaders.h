#pragma once

// What the programs that read icons accept, and the pages a new icon gets from that.
// The writer's defaults come from here, so that whatever later judges a file by its
// readers judges it by the same facts.

#include <cstdint>
#include <span>
#include <vector>

namespace orv {

// A reader of icon files, and what of a page it takes.
struct IconReader {
    const char* name;    // "gdk-pixbuf"
    bool pngPages;       // it shows a PNG-compressed page (false: it skips or refuses one)
    bool bitmapPages32;  // it shows a 32-bit bitmap page with its alpha
};
// The readers the icon tests hold written files to.
std::span<const IconReader> iconReaders();

// The largest side of a bitmap page: the directory stores a side in a byte, and 256 as 0,
// which only readers of PNG pages expect.
constexpr int32_t kLargestBitmapPage = 255;
constexpr int32_t kLargestIconPage = 256;
// The depth of a bitmap page unless one is asked for: every reader above shows its alpha.
constexpr int32_t kBitmapPageDepth = 32;

// Which pages of an icon are PNG-compressed. The convention is the one every reader
// above holds with: bitmap pages below 256, which all of them show, and PNG at 256, a
// size only readers of PNG pages have a use for.
struct PngPages {
    enum class Mode { Convention, All, None, Sizes } mode = Mode::Convention;
    std::vector<int32_t> sizes;  // Mode::Sizes: pages whose larger side is one of these
};
bool isPngPage(const PngPages& rule, int32_t width, int32_t height);

}  // namespace orv
