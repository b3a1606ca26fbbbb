// A page edit applied to any bytes taken as an icon or cursor file. The first four
// bytes choose the edit (insert, replace, append, delete, and the request's insert
// flag), the page number (a signed byte: 0, -1 and pages past the end included),
// the format and depth of the page, and the size of a small fixed picture; the
// rest is the file. A failed edit must leave the file as it was.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "kernel/Codes.h"
#include "kernel/Records.h"
#include "api/Api.h"

namespace {

enum Edit { Insert, Replace, Append, Delete };

std::vector<uint8_t> readBack() {
    std::ifstream in(fuzz::inputPath(), std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t pageCount(const std::vector<uint8_t>& file) { return file.size() < 6 ? 0 : file[4] | (file[5] << 8); }

bool iconDirectory(const std::vector<uint8_t>& file) {
    return file.size() >= 6 && file[0] == 0 && file[1] == 0 && (file[2] == 1 || file[2] == 2) && file[3] == 0;
}

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// A picture of a few colours, some of them transparent.
orv::Image picture(uint8_t shape) {
    const int32_t width = 1 + (shape & 7), height = 1 + ((shape >> 3) & 3);
    std::vector<uint8_t> rgba;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            rgba.insert(rgba.end(), {uint8_t(x * 40), uint8_t(y * 70), uint8_t(shape), uint8_t((shape & 0x80) && x == y ? 0 : 255)});
    return orv::fromRgba(rgba, width, height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const Edit edit = static_cast<Edit>(data[0] & 3);
    const int32_t page = static_cast<int8_t>(data[1]);
    static const int32_t kFormats[3] = {FMT_ICON, FMT_CURSOR, FMT_ICON_LARGE};
    static const int32_t kDepths[5] = {1, 4, 8, 24, 32};
    const int32_t format = kFormats[(data[2] >> 4) % 3];
    const int32_t bits = kDepths[(data[2] & 0x0F) % 5];
    const std::vector<uint8_t> before(data + 4, data + size);
    fuzz::writeInput(before.data(), before.size());

    int32_t rc;
    bool editing = true, replacing = false;
    if (edit == Delete) {
        rc = orv::deletePage(fuzz::inputPath(), page);
    } else {
        orv::SaveOptions options;
        options.page = page;
        options.fileFlags = edit == Insert ? uint32_t{SAVE_INSERT_PAGE} : edit == Replace ? uint32_t{SAVE_REPLACE_PAGE} : 0u;
        if (data[0] & 4) options.requestFlags = SAVE_FLAG_INSERT;
        // Without a flag and with a page number of 1 or less the save writes a new file.
        editing = options.fileFlags != 0 || page > 1;
        replacing = edit == Replace && (data[0] & 4) == 0;
        rc = orv::save(picture(data[3]), fuzz::inputPath(), format, bits, options);
    }
    fuzz::requireResult(rc);
    fuzz::requireClean();

    const std::vector<uint8_t> after = readBack();
    if (rc != RC_SUCCESS) {
        require(after == before, "a failed edit changed the file");
        return 0;
    }
    // A successful edit of an icon directory changes the page count by what it did.
    const uint32_t count = pageCount(before), now = pageCount(after);
    if (!editing) {
        require(iconDirectory(after) && now == 1, "a save did not write a new one-page file");
    } else if (iconDirectory(before)) {
        if (edit == Delete) {
            require(now + 1 == count && after.size() + 16 == before.size(), "a deletion did not remove one entry");
        } else if (replacing) {
            require(now == count, "a replacement changed the page count");
        } else {
            require(now == count + 1, "an insertion did not add one page");
        }
    }
    return 0;
}
