// The operating system for orvbmp's file replacement, on POSIX (Linux first).

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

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
// Once /proc has been seen to lead to a descriptor's own file, it is taken to for the
// rest of the run: a batch does not ask again for every file it makes.
std::string nameOfOpenFile(int fd, const std::string& name) {
    static std::atomic<bool> procSeen{false};
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (procSeen.load(std::memory_order_relaxed)) return proc;
    struct stat viaProc {}, own {};
    if (stat(proc.c_str(), &viaProc) == 0 && fstat(fd, &own) == 0 && sameFile(viaProc, own)) {
        procSeen = true;
        return proc;
    }
    return name;
}

// The run's unfinished files, for a signal handler to remove: a slot is free (0),
// being filled by the thread `creator` (-1), or holds the descriptor of a file of that
// name plus one. Free is zero, so that the table needs no setting up at start, and
// none of its pages is touched before a file is made.
struct Unfinished {
    std::atomic<int> fd{0};
    std::atomic<long> creator{0};
    char name[PATH_MAX];
};
constexpr int kMostUnfinished = 64;  // a few a thread at most; one past them is left on a signal
Unfinished gUnfinished[kMostUnfinished];
std::atomic<int> gUninterrupted{0};
std::atomic<bool> gEnding{false};      // a signal ends the run: no new file is made
volatile sig_atomic_t gDeferred = 0;  // a signal that came in an uninterrupted part
std::atomic<void (*)(int)> gGracefulStop{nullptr};

long threadId() {
    thread_local const long id = syscall(SYS_gettid);
    return id;
}

// Where a thread of a run that a signal ends waits for the end.
[[noreturn]] void waitForTheEnd() {
    for (;;) pause();
}

void endBy(int signal) {
    gEnding = true;
    // A file another thread is creating is waited for, a little, to be removed with the rest.
    const long self = threadId();
    for (Unfinished& u : gUnfinished) {
        for (int waited = 0; waited < 200 && u.fd.load() == -1 && u.creator.load() != self; ++waited) {
            const struct timespec pause {0, 1000000};
            nanosleep(&pause, nullptr);
        }
        const int fd = u.fd.load() - 1;
        if (fd < 0) continue;
        struct stat named {}, own {};
        if (lstat(u.name, &named) == 0 && fstat(fd, &own) == 0 && sameFile(named, own)) unlink(u.name);
    }
    ::signal(signal, SIG_DFL);
    raise(signal);
}

void onSignal(int signal) {
    if (void (*stop)(int) = gGracefulStop.exchange(nullptr)) {
        stop(signal);
        return;
    }
    if (gUninterrupted.load() > 0) {
        gDeferred = signal;
        return;
    }
    endBy(signal);
}

void watchSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction now {}, was {};
            sigaction(signal, nullptr, &was);
            if (was.sa_handler == SIG_IGN) continue;  // started in the background: left ignored
            now.sa_handler = onSignal;
            sigemptyset(&now.sa_mask);
            sigaction(signal, &now, nullptr);
        }
    });
}

// A slot for a file about to be created; null when every one is taken.
Unfinished* claimSlot(const std::string& name) {
    if (name.size() >= PATH_MAX) return nullptr;
    watchSignals();
    for (Unfinished& u : gUnfinished) {
        int free = 0;
        if (!u.fd.compare_exchange_strong(free, -1)) continue;
        u.creator = threadId();
        std::memcpy(u.name, name.c_str(), name.size() + 1);
        return &u;
    }
    return nullptr;
}

void forgetUnfinished(int fd) {
    for (Unfinished& u : gUnfinished) {
        int mine = fd + 1;
        if (u.fd.compare_exchange_strong(mine, 0)) return;
    }
}

}  // namespace

void stopGracefully(void (*stop)(int)) {
    watchSignals();
    gGracefulStop = stop;
}

Uninterrupted::Uninterrupted() { ++gUninterrupted; }

Uninterrupted::~Uninterrupted() {
    if (--gUninterrupted == 0 && gDeferred != 0) endBy(gDeferred);
}

Created createNew(const std::string& path, NewFile& file, std::string& why) {
    if (gEnding) waitForTheEnd();
    // This thread takes no signal while the file has no descriptor in its slot: the
    // handler would not know it.
    sigset_t ending, was;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, &was);
    Unfinished* slot = claimSlot(path);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    const int error = errno;
    if (slot != nullptr) slot->fd = fd < 0 ? 0 : fd + 1;
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    errno = error;
    if (fd >= 0 && gEnding) {
        unlink(path.c_str());
        waitForTheEnd();
    }
    if (fd < 0) {
        failed(why);
        return error == EEXIST ? Created::NameTaken : error == EACCES ? Created::Denied : Created::Failed;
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

namespace {

// The names of a file's extended attributes that this user may see.
bool attributeNames(int fd, std::vector<std::string>& names) {
    names.clear();
    for (;;) {
        const ssize_t size = flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP;  // a file system without them: there are none
        std::vector<char> list(static_cast<size_t>(size) + 1);
        const ssize_t got = flistxattr(fd, list.data(), list.size());
        if (got < 0 && errno == ERANGE) continue;  // one was added meanwhile
        if (got < 0) return false;
        for (ssize_t i = 0; i < got;) {
            const std::string name(list.data() + i);
            i += static_cast<ssize_t>(name.size()) + 1;
            if (!name.empty()) names.push_back(name);
        }
        return true;
    }
}

bool attributeValue(int fd, const std::string& name, std::vector<char>& value) {
    for (;;) {
        const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) return false;
        value.resize(static_cast<size_t>(size));
        const ssize_t got = fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return false;
        value.resize(static_cast<size_t>(got));
        return true;
    }
}

Kept notExactly(std::string& why, const std::string& what) {
    why = what;
    return Kept::NotExactly;
}

}  // namespace

Kept keepAttributes(const NewFile& file, const std::string& old, std::string& why) {
    const int from = open(old.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (from < 0) {
        failed(why);
        return Kept::Failed;
    }
    const auto done = [from](Kept kept) {
        ::close(from);
        return kept;
    };
    const int to = fdOf(file);
    struct stat st {}, now {};
    if (fstat(from, &st) != 0) {
        failed(why);
        return done(Kept::Failed);
    }
    if (st.st_nlink > 1)
        return done(notExactly(why, "it has " + std::to_string(st.st_nlink) + " links, which a new file would part"));
    if (fstat(to, &now) != 0 || ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) && fchown(to, st.st_uid, st.st_gid) != 0))
        return done(notExactly(why, "its owner and group cannot be given to a new file: " + orv::errnoText()));
    std::vector<std::string> names, own;
    if (!attributeNames(from, names)) {
        failed(why);
        return done(Kept::Failed);
    }
    if (!attributeNames(to, own)) return done(notExactly(why, "the new file's extended attributes cannot be read"));
    // The new file's own attributes (an access list inherited from the folder) go first.
    for (const std::string& name : own)
        if (std::find(names.begin(), names.end(), name) == names.end() && fremovexattr(to, name.c_str()) != 0)
            return done(notExactly(why, "the new file's attribute " + name + " cannot be removed: " + orv::errnoText()));
    std::vector<char> value;
    for (const std::string& name : names) {
        if (!attributeValue(from, name, value)) {
            failed(why);
            return done(Kept::Failed);
        }
        if (fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0)
            return done(notExactly(why, "its attribute " + name + " cannot be given to a new file: " + orv::errnoText()));
    }
    // The mode last: a change of owner clears the set-user-ID and set-group-ID bits,
    // and the access list's mask and the group bits are one.
    const mode_t mode = st.st_mode & 07777;
    if (fchmod(to, mode) != 0 || fstat(to, &now) != 0 || (now.st_mode & 07777) != mode || now.st_uid != st.st_uid ||
        now.st_gid != st.st_gid)
        return done(notExactly(why, "its mode cannot be given to a new file"));
    return done(Kept::Exactly);
}

bool openExisting(const std::string& path, bool readOnly, NewFile& file, std::string& why) {
    const int fd = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return failed(why);
    struct stat st {};
    const bool stated = fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        if (stated) why = "it is not a regular file";
        else failed(why);
        ::close(fd);
        return false;
    }
    file.handle = fd;
    file.name = path;
    file.openName = nameOfOpenFile(fd, path);
    return true;
}

bool copyContents(const NewFile& from, const NewFile& to, std::string& why) {
    std::vector<char> chunk(64 * 1024);
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fdOf(from), chunk.data(), chunk.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(why);
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = pwrite(fdOf(to), chunk.data() + done, static_cast<size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = ENOSPC;
                return failed(why);
            }
            done += w;
        }
        at += n;
    }
    return ftruncate(fdOf(to), at) == 0 || failed(why);
}

bool ownedAlone(const NewFile& file) {
    struct stat st {};
    return fstat(fdOf(file), &st) == 0 && st.st_uid == geteuid() && st.st_nlink == 1;
}

bool removeName(const std::string& path, std::string& why) { return unlink(path.c_str()) == 0 || failed(why); }

std::string stateFolder(bool create, std::string& why) {
    std::string base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        base = std::string(home) + "/.local/state";
    } else {
        why = "neither XDG_STATE_HOME nor HOME names a folder";
        return "";
    }
    const std::string folder = base + "/orvbmp";
    struct stat st {};
    if (!create && lstat(folder.c_str(), &st) != 0) {
        failed(why);
        return "";
    }
    // Each step made when missing, the last one the user's alone.
    for (size_t slash = base.find('/', 1); slash != std::string::npos; slash = base.find('/', slash + 1))
        mkdir(base.substr(0, slash).c_str(), 0755);
    mkdir(base.c_str(), 0700);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        failed(why);
        return "";
    }
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        why = folder + " is not a folder of yours";
        return "";
    }
    return folder;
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

void waitForReplacement(const std::string&) {}

bool beingReplaced(const std::string&) { return false; }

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

Synced syncFileSystem(const std::string& folder, std::string& why) {
#if defined(__linux__)
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Synced::Unavailable;
    // A write that failed when the system wrote it out earlier, and that no one was told
    // of yet, is reported here too (as fsync of a file opened anew reports its own).
    const bool synced = syncfs(fd) == 0;
    if (!synced) failed(why);
    ::close(fd);
    return synced ? Synced::Yes : Synced::Failed;
#else
    (void)folder;
    why = "no call flushes a whole file system here";
    return Synced::Unavailable;
#endif
}

void close(NewFile& file) {
    if (file.handle != -1) {
        forgetUnfinished(fdOf(file));
        ::close(fdOf(file));
    }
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
