// Files on POSIX: descriptors, positioned reads and writes, UTF-8 paths, and locks
// of the open file description.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "orvkrnu/Platform.h"
#include "orvkrnu/RegularFile.h"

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

// The identity of the file this thread opened last, which the open learnt: the kernel
// asks for it right after the open, and need not ask the system again.
struct Opened {
    int fd = -1;
    FileId id;
};
thread_local Opened tOpened;

int opened(int fd, const struct stat& st) {
    if (fd >= 0) tOpened = {fd, {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}};
    return fd;
}

}  // namespace

FileHandle openFile(const char16_t* name, OpenMode mode) {
    const std::string path = utf8Path(name);
    struct stat st {};
    switch (mode) {
        case OpenMode::Read: return opened(orvkrnu::openRegular(path.c_str(), O_RDONLY, 0644, &st), st);
        case OpenMode::ReadWrite: return opened(orvkrnu::openRegular(path.c_str(), O_RDWR, 0644, &st), st);
        case OpenMode::Create: break;
    }
    // O_CREAT alone would follow a symbolic link that leads nowhere and create its
    // target. So an existing file is opened as such, and a new one is made with
    // O_EXCL, which never follows a link: EEXIST then means a dangling link, or a file
    // another process made in between, which the next round opens.
    for (int round = 0; round < 3; ++round) {
        const int fd = orvkrnu::openRegular(path.c_str(), O_RDWR, 0644, &st);
        if (fd >= 0 || errno != ENOENT) return opened(fd, st);
        const int created = orvkrnu::openRegular(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644, &st);
        if (created >= 0 || errno != EEXIST) return opened(created, st);
    }
    return kNoFile;
}

bool closeFile(FileHandle file) {
    if (tOpened.fd == static_cast<int>(file)) tOpened.fd = -1;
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

bool fileId(FileHandle file, FileId& id) {
    if (tOpened.fd == static_cast<int>(file)) {
        id = tOpened.id;
        tOpened.fd = -1;
        return true;
    }
    struct stat st {};
    if (fstat(static_cast<int>(file), &st) != 0) return false;
    id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

bool nameId(const char16_t* name, FileId& id) {
    struct stat st {};
    if (stat(utf8Path(name).c_str(), &st) != 0) return false;
    id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

// The locks are those of the open file description (F_OFD_SETLK on the whole file),
// which a dup shares: the lock handle keeps the lock when the descriptor it was made
// from is closed, and two descriptors opened apart (two handles of the kernel) would
// conflict, which is why the kernel keeps one lock handle per file. Unlike flock, they
// change from shared to exclusive in one step: a change that must wait keeps the
// shared lock all along, so no writer of another process gets in meanwhile. A write
// lock needs a descriptor open for writing, so a lock handle made from a reader opens
// the file again for reading and writing where it may; where it may not, no handle of
// this process can write the file either.
FileHandle openLock(FileHandle file, const FileId& id, bool writable) {
    const int fd = static_cast<int>(file);
    if (!writable) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int again = open(self.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat now {};
        if (again >= 0 && fstat(again, &now) == 0 && static_cast<uint64_t>(now.st_dev) == id.volume &&
            static_cast<uint64_t>(now.st_ino) == id.index)
            return again;
        if (again >= 0) close(again);
    }
    const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return dup < 0 ? kNoFile : dup;
}

LockKind setLock(FileHandle lock, LockKind held, LockKind want, uint32_t waitMs) {
    struct flock range {};
    range.l_type = want == LockKind::Exclusive ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;  // from the start, to the end of the file whatever its length
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (int pause = 1;; pause = std::min(pause * 2, 20)) {
        if (fcntl(static_cast<int>(lock), F_OFD_SETLK, &range) == 0) return want;
        if (errno == EINTR) continue;
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return want;  // a file system without locks
        // A refused change leaves the lock as it was.
        if ((errno != EAGAIN && errno != EACCES) || std::chrono::steady_clock::now() >= deadline) return held;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
}

}  // namespace orvkrnu::platform
