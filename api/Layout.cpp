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
    uint8_t h[OS2V2_COMPRESSION_END] = {};
    const size_t got = readBytes(in, offset, h, sizeof h);
    if (got < 4) return;
    out.headerSize = GetU32(h);
    if (*out.headerSize == CORE_HEADER_SIZE) {
        out.compression = COMPRESSION_NONE;  // the OS/2 1.x header has no compression field
    } else if (*out.headerSize >= OS2V2_COMPRESSION_END && got == sizeof h) {
        out.compression = GetU32(h + IH_COMPRESSION);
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
    uint8_t head[ARRAY_HEADER_SIZE + FILE_HEADER_SIZE] = {};
    const size_t got = readBytes(in, 0, head, sizeof head);
    if (const uint32_t at = BitmapHeaderOffset(head, static_cast<uint32_t>(got)); at != 0) {
        readBitmapHeader(in, at, out);
        return out;
    }
    const IconDirectory directory = ReadIconDirectory(head);
    if (got < ICON_DIRECTORY_SIZE || !IsIconDirectory(directory) || directory.count == 0) return out;
    const int32_t p = page < 1 ? 1 : std::min<int32_t>(page, directory.count);
    uint8_t bytes[ICON_ENTRY_SIZE];
    if (readBytes(in, static_cast<uint64_t>(IconEntryOffset(p)), bytes, sizeof bytes) != sizeof bytes) return out;
    const IconEntry entry = ReadIconEntry(bytes);
    if (directory.type == ICON_TYPE_CURSOR) out.hotspot = std::array<uint16_t, 2>{entry.planes, entry.bitCount};
    uint8_t signature[PNG_SIGNATURE_SIZE] = {};
    if (readBytes(in, entry.imageOffset, signature, sizeof signature) == sizeof signature && IsPngSignature(signature)) {
        out.png = true;
        return out;
    }
    readBitmapHeader(in, entry.imageOffset, out);
    return out;
}

}  // namespace orv
