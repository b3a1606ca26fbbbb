// orv::layout: what a file's headers say that fltInfo does not report.

#include <algorithm>
#include <fstream>

#include "api/Api.h"
#include "kernel/Codes.h"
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
        if (got >= at) out.pixelOffset = ReadBmpFileHeader(head + at - FILE_HEADER_SIZE).pixelOffset;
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

std::optional<Shortfall> pixelShortfall(const FileInfo& info, const Layout& laidOut) {
    // An image with a problem (imageProblems) has no size that rows could fill.
    if (!laidOut.pixelOffset || !laidOut.headerSize || info.result != RC_SUCCESS || !imageProblems(info).empty())
        return std::nullopt;
    // A header the file cuts short is read with its missing bytes as zeros, so as
    // uncompressed rows. Compression 3 is bit masks in the Windows headers and in
    // none of the OS/2 2.x ones.
    const uint32_t size = *laidOut.headerSize;
    const uint32_t compression = laidOut.compression.value_or(COMPRESSION_NONE);
    const bool masks = compression == COMPRESSION_BITFIELDS && (size == INFO_HEADER_SIZE || HeaderCarriesMasks(size));
    if (compression != COMPRESSION_NONE && !masks) return std::nullopt;
    const uint64_t need = storageBytes(info.width, info.height, info.bitsPerPixel);
    const uint64_t have = laidOut.fileSize > *laidOut.pixelOffset ? laidOut.fileSize - *laidOut.pixelOffset : 0;
    if (have >= need) return std::nullopt;
    return Shortfall{have, need};
}

}  // namespace orv
