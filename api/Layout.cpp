// orv::layout: what a file's headers say that fltInfo does not report.

#include <algorithm>
#include <fstream>

#include "api/Api.h"
#include "layouts/Layouts.h"

namespace orv {

namespace {

// `count` bytes at `offset`, or fewer where the file ends.
size_t readBytes(std::ifstream& in, uint64_t offset, uint8_t* buffer, size_t count) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return 0;
    in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(count));
    return static_cast<size_t>(in.gcount());
}

// The size and compression fields of the bitmap header at `offset`.
void readBitmapHeader(std::ifstream& in, uint64_t offset, Layout& out) {
    uint8_t h[20] = {};
    const size_t got = readBytes(in, offset, h, sizeof h);
    if (got < 4) return;
    out.headerSize = GetU32(h);
    if (*out.headerSize == 12) {
        out.compression = 0;  // the OS/2 1.x header has no compression field
    } else if (*out.headerSize >= 20 && got == sizeof h) {
        out.compression = GetU32(h + 16);
    }
}

}  // namespace

Layout layout(const std::string& path, int32_t page) {
    Layout out;
    std::ifstream in(filePath(path), std::ios::binary);
    if (!in) return out;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end <= 0) return out;
    out.fileSize = static_cast<uint64_t>(end);
    uint8_t head[30] = {};
    const size_t got = readBytes(in, 0, head, sizeof head);
    if (got >= 2 && head[0] == 'B' && head[1] == 'M') {
        readBitmapHeader(in, 14, out);
    } else if (got >= 16 && head[0] == 'B' && head[1] == 'A' && head[14] == 'B' && head[15] == 'M') {
        readBitmapHeader(in, 28, out);  // the first image of an OS/2 bitmap array
    } else if (got >= 6 && GetU16(head) == 0 && (GetU16(head + 2) == 1 || GetU16(head + 2) == 2) && GetU16(head + 4) != 0) {
        const uint32_t count = GetU16(head + 4);
        const uint32_t p = page < 1 ? 1 : std::min(static_cast<uint32_t>(page), count);
        uint8_t entry[16];
        if (readBytes(in, 6 + 16 * static_cast<uint64_t>(p - 1), entry, sizeof entry) != sizeof entry) return out;
        if (GetU16(head + 2) == 2)
            out.hotspot = std::array<uint16_t, 2>{static_cast<uint16_t>(GetU16(entry + 4)), static_cast<uint16_t>(GetU16(entry + 6))};
        const uint32_t offset = GetU32(entry + 12);
        uint8_t signature[8] = {};
        if (readBytes(in, offset, signature, sizeof signature) == sizeof signature && IsPngSignature(signature)) {
            out.png = true;
            return out;
        }
        readBitmapHeader(in, offset, out);
    }
    return out;
}

}  // namespace orv
