// The operating system for orvbmp's file replacement, on POSIX (Linux first).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "api/Api.h"
#include "tools/orvbmp/System.h"

namespace orvbmp::sys {

namespace {

// The umask is read once, before main: reading it means setting it, and later the
// batch conversion runs writers on several threads.
const mode_t gUmask = [] {
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}();

bool failed(std::string& why) {
    why = orv::errnoText();
    return false;
}

int fdOf(const NewFile& file) { return static_cast<int>(file.handle); }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// /proc/self/fd/N reopens the descriptor's own file even when its name has been given
// to something else; where /proc is missing, the name is all there is.
std::string nameOfOpenFile(int fd, const std::string& name) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    struct stat viaProc {}, own {};
    if (stat(proc.c_str(), &viaProc) == 0 && fstat(fd, &own) == 0 && sameFile(viaProc, own)) return proc;
    return name;
}

}  // namespace

Created createNew(const std::string& path, NewFile& file, std::string& why) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        const bool taken = errno == EEXIST;
        failed(why);
        return taken ? Created::NameTaken : Created::Failed;
    }
    file.handle = fd;
    file.name = path;
    file.openName = nameOfOpenFile(fd, path);
    return Created::Yes;
}

bool writeAll(const NewFile& file, const void* data, size_t size, std::string& why) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fdOf(file), p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return failed(why);
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool syncFile(const NewFile& file, std::string& why) {
    return fsync(fdOf(file)) == 0 || failed(why);
}

bool setPermissions(const NewFile& file, uint32_t mode, std::string& why) {
    return fchmod(fdOf(file), static_cast<mode_t>(mode & 0777)) == 0 || failed(why);
}

bool stillNamed(const NewFile& file) {
    struct stat named {}, own {};
    return lstat(file.name.c_str(), &named) == 0 && S_ISREG(named.st_mode) && fstat(fdOf(file), &own) == 0 &&
           sameFile(named, own);
}

// rename replaces an open file as well: the target stays held to the end.
Replaced replaceWith(NewFile& file, const std::string& target, std::string& why, const std::function<void()>&) {
    if (rename(file.name.c_str(), target.c_str()) != 0) {
        failed(why);
        return Replaced::Failed;
    }
    file.name.clear();  // the name is the user's file now: a discard must not remove it
    return Replaced::Yes;
}

bool placeAt(NewFile& file, const std::string& target, bool& taken, std::string& why) {
    taken = false;
    if (renameat2(AT_FDCWD, file.name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        file.name.clear();
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        taken = errno == EEXIST;
        return failed(why);
    }
    // A file system without the flag: a new hard link never replaces a name either.
    if (link(file.name.c_str(), target.c_str()) == 0) {
        unlink(file.name.c_str());
        file.name.clear();
        return true;
    }
    if (errno != EPERM && errno != ENOTSUP) {
        taken = errno == EEXIST;
        return failed(why);
    }
    // Nor hard links (FAT): a look before the rename, which another writer can overtake.
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0 || errno != ENOENT) {
        taken = true;
        errno = EEXIST;
        return failed(why);
    }
    return replaceWith(file, target, why, {}) == Replaced::Yes;
}

bool syncFolder(const std::string& folder, std::string& why) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed(why);
    const bool synced = fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
    if (!synced) failed(why);
    ::close(fd);
    return synced;
}

bool syncNamed(const std::string& path, std::string& why) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return failed(why);
    const bool synced = fsync(fd) == 0;
    if (!synced) failed(why);
    ::close(fd);
    return synced;
}

void close(NewFile& file) {
    if (file.handle != -1) ::close(fdOf(file));
    file.handle = -1;
}

void discard(NewFile& file) {
    if (file.handle == -1) return;
    if (stillNamed(file)) unlink(file.name.c_str());
    close(file);
}

bool mayFollowLink(const std::string& link, std::string& why) {
    struct stat own {};
    if (lstat(link.c_str(), &own) != 0 || !S_ISLNK(own.st_mode)) return true;  // no link to follow
    if (own.st_uid == geteuid()) return true;
    const size_t slash = link.rfind('/');  // `link` names the link itself: no slash ends it
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : link.substr(0, slash);
    struct stat in {};
    if (stat(folder.c_str(), &in) != 0) return true;  // the link could not be reached either
    const bool shared = (in.st_mode & S_ISVTX) != 0 && (in.st_mode & S_IWOTH) != 0;
    if (!shared || in.st_uid == own.st_uid) return true;
    why = "a symbolic link in " + folder + ", a sticky folder anyone may write to, and it belongs to user " +
          std::to_string(own.st_uid) + ", who is neither you nor the folder's owner";
    return false;
}

uint32_t defaultPermissions() { return 0666u & ~static_cast<uint32_t>(gUmask); }

}  // namespace orvbmp::sys
