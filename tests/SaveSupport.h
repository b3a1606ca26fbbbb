#pragma once

// Support for the save tests: small pictures, and a save request built by hand
// so a test can watch the callbacks and read back what the request holds.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/Records.h"
#include "api/Image.h"
#include "tests/Support.h"

// A palette image whose stored rows are given byte for byte (padded to 4 bytes);
// palette entry i is (i, 255 - i, i * 7) as red, green, blue.
orv::Image paletteImage(int32_t width, int32_t bits, const std::vector<Bytes>& rows, int32_t view = 4);
// A 24-bit image of width x height whose pixel (x, y), y counted from the top, is colour(x, y) as 0xRRGGBB.
template <typename F>
orv::Image colourImage(int32_t width, int32_t height, F colour) {
    std::vector<uint8_t> rgba;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t c = colour(x, y);
            rgba.insert(rgba.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), 255});
        }
    return orv::fromRgba(rgba, width, height);
}

// What the watched callbacks saw.
struct Watch {
    int starts = 0;
    int finishes = 0;
    std::vector<int32_t> rows;         // rows asked of saveGetRow, in order
    std::vector<uint32_t> rowFlags;    // the flags word saveGetRow was given
    uint32_t openFilesAtFinish = 99;
    uint32_t liveBitmapsAtFinish = 99;  // the source is one
    size_t liveBlocksAtFinish = 99;
    int32_t startResult = 0;            // forced result of saveStart when not 0 (after the real work)
    uint32_t startSetsFlags = 0;        // bits saveStart adds to the flags word
};

// A SaveRequest around a kernel bitmap of the image, with watched callbacks.
class SaveCall {
public:
    SaveCall(const orv::Image& image, const std::filesystem::path& path, int32_t format, int32_t bits);
    ~SaveCall();
    int32_t run();
    SaveRequest& request() { return *request_; }
    FileOptions& options() { return options_; }
    static Watch watch;

private:
    BitmapDescriptor* source_;
    std::u16string name_;
    FileOptions options_{};
    std::unique_ptr<SaveRequest> request_;
};

// Saves through fltSave with the kernel's own callbacks; returns the result.
int32_t saveFile(const orv::Image& image, const std::filesystem::path& path, int32_t format, int32_t bits);
