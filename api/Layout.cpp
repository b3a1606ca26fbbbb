// orv::layout: what a file's headers say that fltInfo does not report.

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvkrnu/RegularFile.h"
#endif

#include "api/Api.h"
#include "kernel/Codes.h"
#include "layouts/Layouts.h"

namespace orv {

namespace {

// A file's bytes at any offset: its first kHeadBytes read once, where the headers,
// the directory and a small icon's images lie, and anything further read where it is.
class FileBytes {
public:
    explicit FileBytes(const std::string& path) {
#if defined(_WIN32)
        in_.open(filePath(path), std::ios::binary);
        if (!in_) return;
        in_.seekg(0, std::ios::end);
        const std::streamoff end = in_.tellg();
        if (end <= 0) return;
        size_ = static_cast<uint64_t>(end);
#else
        // A regular file only, and no wait on a FIFO: a FIFO opened for reading waits for a writer.
        struct stat st {};
        fd_ = orvkrnu::openRegular(path.c_str(), O_RDONLY, 0, &st);
        if (fd_ < 0 || st.st_size <= 0) return;
        size_ = static_cast<uint64_t>(st.st_size);
#endif
        headLength_ = readFile(0, head_, static_cast<size_t>(std::min<uint64_t>(size_, sizeof head_)));
    }
    ~FileBytes() {
#if !defined(_WIN32)
        if (fd_ >= 0) close(fd_);
#endif
    }
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    // The file's length; 0 when it could not be opened or is empty.
    uint64_t size() const { return size_; }

    // `count` bytes at `offset`, or fewer where the file ends.
    size_t read(uint64_t offset, uint8_t* buffer, size_t count) {
        if (size_ == 0) return 0;
        if (offset <= headLength_ && count <= headLength_ - offset) {
            std::memcpy(buffer, head_ + offset, count);
            return count;
        }
        return readFile(offset, buffer, count);
    }

private:
    static constexpr size_t kHeadBytes = 1024;

    size_t readFile(uint64_t offset, uint8_t* buffer, size_t count) {
#if defined(_WIN32)
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        if (!in_) return 0;
        in_.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(count));
        return static_cast<size_t>(in_.gcount());
#else
        size_t done = 0;
        while (done < count) {
            const ssize_t n = pread(fd_, buffer + done, count - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        return done;
#endif
    }

#if defined(_WIN32)
    std::ifstream in_;
#else
    int fd_ = -1;
#endif
    uint64_t size_ = 0;
    uint8_t head_[kHeadBytes] = {};
    size_t headLength_ = 0;
};

// The size and compression fields of the bitmap header at `offset`.
void readBitmapHeader(FileBytes& in, uint64_t offset, Layout& out) {
    uint8_t h[OS2V2_COMPRESSION_END] = {};
    const size_t got = in.read(offset, h, sizeof h);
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
    FileBytes in(path);
    if (in.size() == 0) return out;
    out.fileSize = in.size();
    uint8_t head[ARRAY_HEADER_SIZE + FILE_HEADER_SIZE] = {};
    const size_t got = in.read(0, head, sizeof head);
    if (const uint32_t at = BitmapHeaderOffset(head, static_cast<uint32_t>(got)); at != 0) {
        if (got >= at) out.pixelOffset = ReadBmpFileHeader(head + at - FILE_HEADER_SIZE).pixelOffset;
        readBitmapHeader(in, at, out);
        return out;
    }
    const IconDirectory directory = ReadIconDirectory(head);
    if (got < ICON_DIRECTORY_SIZE || !IsIconDirectory(directory) || directory.count == 0) return out;
    const int32_t p = page < 1 ? 1 : std::min<int32_t>(page, directory.count);
    uint8_t bytes[ICON_ENTRY_SIZE];
    if (in.read(static_cast<uint64_t>(IconEntryOffset(p)), bytes, sizeof bytes) != sizeof bytes) return out;
    const IconEntry entry = ReadIconEntry(bytes);
    if (directory.type == ICON_TYPE_CURSOR) out.hotspot = std::array<uint16_t, 2>{entry.planes, entry.bitCount};
    uint8_t signature[PNG_SIGNATURE_SIZE] = {};
    if (in.read(entry.imageOffset, signature, sizeof signature) == sizeof signature && IsPngSignature(signature)) {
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
