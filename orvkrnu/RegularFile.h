#pragma once

// POSIX: the one way both the kernel and the C++ API open a name that must be a
// regular file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvkrnu {

// Opens a name as a regular file, with `flags` and, for a new file, `mode`.
// O_NONBLOCK keeps a FIFO or a device planted at the name from holding the open up
// (a FIFO opened for reading waits for a writer); such a file is refused (-1, errno
// EINVAL), and a regular file reads and writes the same without the flag, which is
// cleared again (F_SETFL changes only the status flags, so `flags` serve as they are).
// O_TRUNC empties the file only once it is known to be a regular one, and only when
// it holds something: a truncation, even of an empty file, has ext4 write the file
// out when it is closed, which a new file filled through this descriptor does not need.
// `seen`, when given, gets the file's status as the open found it.
inline int openRegular(const char* path, int flags, mode_t mode, struct stat* seen = nullptr) {
    const bool truncate = (flags & O_TRUNC) != 0;
    const int fd = open(path, (flags & ~O_TRUNC) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    struct stat own {};
    struct stat& st = seen != nullptr ? *seen : own;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (truncate && st.st_size != 0 && ftruncate(fd, 0) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace orvkrnu
