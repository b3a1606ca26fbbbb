// Files on POSIX: descriptors, positioned reads and writes, UTF-8 paths.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "orvkrnu/Platform.h"

namespace orvkrnu::platform {

namespace {

// The kernel hands over UTF-16 names; POSIX paths are UTF-8 bytes.
std::string utf8Path(const char16_t* name) {
    std::string out;
    for (const char16_t* p = name; *p != 0; ++p) {
        uint32_t c = *p;
        if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(p[1]) - 0xDC00);
            ++p;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

FileHandle openFile(const char16_t* name, OpenMode mode) {
    int flags = 0;
    switch (mode) {
        case OpenMode::Read: flags = O_RDONLY; break;
        case OpenMode::ReadWrite: flags = O_RDWR; break;
        case OpenMode::Create: flags = O_RDWR | O_CREAT | O_TRUNC; break;
    }
    const int fd = open(utf8Path(name).c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return kNoFile;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return kNoFile;
    }
    return fd;
}

bool closeFile(FileHandle file) {
    // After EINTR the descriptor is closed all the same on Linux, and nothing is known to be lost.
    return close(static_cast<int>(file)) == 0 || errno == EINTR;
}

int64_t readAt(FileHandle file, void* data, size_t size, int64_t offset) {
    return pread(static_cast<int>(file), data, size, offset);
}

int64_t writeAt(FileHandle file, const void* data, size_t size, int64_t offset) {
    return pwrite(static_cast<int>(file), data, size, offset);
}

bool truncateFile(FileHandle file, int64_t length) { return ftruncate(static_cast<int>(file), length) == 0; }

int64_t fileSize(FileHandle file) {
    struct stat st {};
    return fstat(static_cast<int>(file), &st) == 0 ? st.st_size : -1;
}

}  // namespace orvkrnu::platform
