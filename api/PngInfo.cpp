// orv::pngInfo: the header of a PNG file, as the kernel's PNG codec reads it.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "orvkrnu/png/Codec.h"

namespace orv {

namespace {

namespace png = orvkrnu::png;

// The chunks before the image data (the header, the palette, tRNS, pHYs) sit in the
// first bytes of any real file; a file larger than this is read no further.
constexpr size_t kHeadBytes = 1u << 20;
constexpr png::Limits kLimits = {0x7FFFFFFF, kHeadBytes};

}  // namespace

PngInfo pngInfo(const std::string& path) {
    PngInfo out;
    std::FILE* f = openFile(path, "rb");
    if (f == nullptr) {
        out.result = RC_OPEN_READ;
        return out;
    }
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(filePath(path), ec);
    // Room for what the file holds, up to the head: a small file costs no zeroed megabyte.
    std::vector<uint8_t> head(ec ? kHeadBytes : static_cast<size_t>(std::min<std::uintmax_t>(size, kHeadBytes)));
    head.resize(std::fread(head.data(), 1, head.size(), f));
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    out.fileSize = ec ? head.size() : static_cast<uint64_t>(size);
    if (failed) {
        out.result = RC_READ;
        return out;
    }
    png::Header header;
    if (!png::readHeader(head.data(), head.size(), kLimits, header, &out.why)) {
        out.result = RC_FORMAT;
        return out;
    }
    out.result = RC_SUCCESS;
    out.width = header.width;
    out.height = header.height;
    out.bitDepth = header.bitDepth;
    out.colourType = static_cast<uint8_t>(header.colourType);
    out.transparency = header.transparency;
    if (header.resolution) {
        out.dpiX = png::dpiOf(header.ppmX);
        out.dpiY = png::dpiOf(header.ppmY);
    }
    return out;
}

}  // namespace orv
