#pragma once

// What orvbmp needs of the operating system to put a new file in place of a user's
// one safely, beyond what std::filesystem and the kernel give: a file created only
// where no name exists (never through a symbolic link), its bytes flushed to the
// disk, and a rename that replaces the old file or one that never replaces anything.
// One source per platform implements these (SystemPosix.cpp; Win32 on Windows).
//
// Every call that fails says why in `why`, in the system's words, lower case
// ("no space left on device").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace orvbmp::sys {

// A file this run created and holds open until it is placed or discarded.
struct NewFile {
    intptr_t handle = -1;  // a descriptor on POSIX, a HANDLE on Windows; -1 when none
    std::string name;      // the path it was created under
    // A path that leads to this very file for as long as it is open, whatever another
    // program does to `name` meanwhile; the filter and the writers open the file by it.
    // Linux: /proc/self/fd/N (`name` where /proc is not mounted). Windows: `name`
    // itself; the rename at the end goes through a handle checked to be on this file.
    std::string openName;
};

// Denied: the user may not create files in the folder (EACCES; ERROR_ACCESS_DENIED).
enum class Created { Yes, NameTaken, Denied, Failed };

// Creates `path` as a new regular file, readable and writable by its owner only, and
// opens it for reading and writing. Only where nothing has the name: a file, a folder
// or a symbolic link there, dangling or not, gives NameTaken, and a link is never
// followed.
// POSIX: open(O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600).
// Windows: CreateFileW(CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT), with GENERIC_READ |
// GENERIC_WRITE access and every share mode: the filter and the C runtime open it again
// by openName, and a handle with DELETE access would refuse the runtime's opens, which
// do not share deletion. ERROR_FILE_EXISTS and ERROR_ALREADY_EXISTS give NameTaken.
Created createNew(const std::string& path, NewFile& file, std::string& why);

// Writes all `size` bytes at the end of what this handle wrote so far.
bool writeAll(const NewFile& file, const void* data, size_t size, std::string& why);

// Puts the file's bytes on the disk, whichever handle wrote them (POSIX fsync,
// Windows FlushFileBuffers). A write the disk refused after accepting it is reported here.
bool syncFile(const NewFile& file, std::string& why);

// Gives the file the permission bits `mode` (the POSIX 0777 bits). Windows: the
// read-only attribute when no write bit is set, nothing otherwise.
bool setPermissions(const NewFile& file, uint32_t mode, std::string& why);

// What the new file keeps of the one it is to replace.
enum class Kept {
    Exactly,     // everything: the new file may take the old one's place
    NotExactly,  // something the user may not give a new file, said in `why`: edit the old file in place
    Failed,      // the old file could not be read: `why`
};
// Gives the new file the owner and group of `old` (as far as the user may), every
// extended attribute the user may set (ACLs included; the new file's own ones that
// `old` lacks are removed), and last its mode. NotExactly where one of them cannot be
// given exactly, and for an `old` with more than one link, which a new file would
// part from the others. POSIX: fchown, flistxattr, fgetxattr, fsetxattr,
// fremovexattr, fchmod, then fstat to see they hold. Windows: the owner, group and
// access list of the security descriptor (GetSecurityInfo, SetSecurityInfo), and
// NotExactly for more than one link or any alternate data stream (FindFirstStreamW),
// which no rename keeps.
Kept keepAttributes(const NewFile& file, const std::string& old, std::string& why);

// Opens the existing regular file `path` for reading and writing (for reading only
// with `readOnly`), never through a symbolic link, as a handle like a new file's.
bool openExisting(const std::string& path, bool readOnly, NewFile& file, std::string& why);

// Makes `to` hold exactly the bytes of `from`, from the start of each, and no more.
bool copyContents(const NewFile& from, const NewFile& to, std::string& why);

// Whether the file is this user's own and has no other link: a file of orvbmp's
// that no one else could have put in its place. Windows: the link count only.
bool ownedAlone(const NewFile& file);

// Removes the name `path`, never what a link there leads to.
bool removeName(const std::string& path, std::string& why);

// A folder of the user's own for the files of an edit that cannot go beside the file
// it edits, created (readable by the user only) when missing: $XDG_STATE_HOME/orvbmp,
// else ~/.local/state/orvbmp (Windows: %LOCALAPPDATA%\orvbmp); "" with `why` when
// there is none. With `create` false, "" too when it does not exist yet.
std::string stateFolder(bool create, std::string& why);

// Whether `file.name` still leads to the file itself, not through a link (POSIX:
// lstat of the name against fstat of the handle; Windows: a handle opened by the name
// with FILE_FLAG_OPEN_REPARSE_POINT against the file's own, by volume and file index).
bool stillNamed(const NewFile& file);

// Renames the file to `target` (a path in the same folder), replacing what is there.
// POSIX rename. Windows: SetFileInformationByHandle(FileRenameInfoEx) with
// FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS, through the
// handle, since the kernel's lock handle holds the target open while it is replaced.
// Where the system has no such rename (before Windows 10 1809, FAT, Wine), no open
// file can be replaced: `letGo` then releases what holds the target, and the plain
// rename follows, retried while another program has the file open, for the kernel's
// lock wait. A run that edited the same file meanwhile and got there first is never
// undone: Overtaken says so, and the new file stays where it is, for the caller to
// make its change again on the file that is there now.
enum class Replaced { Yes, Overtaken, Failed };
Replaced replaceWith(NewFile& file, const std::string& target, std::string& why, const std::function<void()>& letGo);

// Whether another run let `target` go for a rename over it that it has not made yet
// (Windows where the rename above cannot replace an open file): a run that took the
// file meanwhile lets it go again, since that rename waits for it to close the file.
// POSIX: never. waitForReplacement waits, for the lock wait at most, until such a
// rename is made, without holding the file open, which would keep the rename from
// being made.
bool beingReplaced(const std::string& target);
void waitForReplacement(const std::string& target);

// Renames the file to `target` only when nothing has that name; `taken` is set when
// something does, and the file stays where it was. POSIX renameat2(RENAME_NOREPLACE),
// or link and unlink where the file system lacks it. Windows: FileRenameInfoEx without
// REPLACE_IF_EXISTS, ERROR_ALREADY_EXISTS giving `taken`.
bool placeAt(NewFile& file, const std::string& target, bool& taken, std::string& why);

// Makes the folder's entries durable, so that a rename in it survives a crash (POSIX:
// fsync of the folder; a file system that cannot sync a folder is not an error).
// Windows: FlushFileBuffers on the folder opened with FILE_FLAG_BACKUP_SEMANTICS.
bool syncFolder(const std::string& folder, std::string& why);

// While one is alive (on any thread), SIGINT and SIGTERM (POSIX: also SIGHUP) wait: an
// edit of the user's file itself finishes before the run ends. Otherwise the first of them removes every
// file createNew made that is still open under its name (the run's unfinished files),
// then ends the process as the signal would. Windows: Ctrl-C, Ctrl-Break and the
// console's close, through SetConsoleCtrlHandler.
class Uninterrupted {
public:
    Uninterrupted();
    ~Uninterrupted();
    Uninterrupted(const Uninterrupted&) = delete;
    Uninterrupted& operator=(const Uninterrupted&) = delete;
};

// While `stop` is set, the first of those signals is handed to it instead of ending
// the run, for a batch to finish the files under way and stop; the next one ends the
// run as above. Null takes it back. `stop` runs in a signal handler (Windows: on the
// console's control thread, with SIGINT).
void stopGracefully(void (*stop)(int));
// Puts the bytes of the file that `path` names on the disk, opened anew for it
// (POSIX: open without following a link, fsync; Windows: FlushFileBuffers).
bool syncNamed(const std::string& path, std::string& why);

// Puts everything written to the file system that holds `folder` on the disk, names
// and bytes, in one go: what a flush of each new file and its folder would do, with one
// flush of the disk's cache instead of one a file (Linux: syncfs). Failed says why in
// `why`; Unavailable where the system has no such call (Windows) or the folder cannot
// be opened, for the caller to flush file by file.
enum class Synced { Yes, Failed, Unavailable };
Synced syncFileSystem(const std::string& folder, std::string& why);

// Closes the file's handle; the file stays where it is.
void close(NewFile& file);
// Removes the file when its name still leads to it, and closes its handle.
void discard(NewFile& file);

// Whether orvbmp may follow the symbolic link `link`, by the rule Linux applies with
// fs.protected_symlinks: a link in a sticky folder that anyone may write to (like
// /tmp) is followed only when it belongs to this process's user or to the folder's
// owner, since anyone else may have planted it there; any other link is followed. A
// link refused has `why` say whose it is and where. Windows: every link is followed.
bool mayFollowLink(const std::string& link, std::string& why);

// The permission bits a new file gets where it replaces none: 0666 less the
// process's umask (Windows: 0666).
uint32_t defaultPermissions();

}  // namespace orvbmp::sys
