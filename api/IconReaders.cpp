#include "api/IconReaders.h"

#include <algorithm>

namespace orv {

namespace {

// gdk-pixbuf (2.42) skips PNG pages and reads the bitmap pages beside them.
constexpr IconReader kReaders[] = {
    {"python3-pil", true, true}, {"ImageMagick", true, true}, {"icotool", true, true},
    {"gdk-pixbuf", false, true}, {"Windows user32", true, true}, {"Chromium", true, true},
};

}  // namespace

std::span<const IconReader> iconReaders() { return kReaders; }

bool isPngPage(const PngPages& rule, int32_t width, int32_t height) {
    const int32_t side = std::max(width, height);
    switch (rule.mode) {
        case PngPages::Mode::All: return true;
        case PngPages::Mode::None: return false;
        case PngPages::Mode::Sizes: return std::ranges::find(rule.sizes, side) != rule.sizes.end();
        case PngPages::Mode::Convention: break;
    }
    return side > kLargestBitmapPage;
}

}  // namespace orv
