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
// EINVAL), and a regular file reads and writes the same without the flag.
inline int openRegular(const char* path, int flags, mode_t mode) {
    const int fd = open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    struct stat st {};
    const int status = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace orvkrnu
