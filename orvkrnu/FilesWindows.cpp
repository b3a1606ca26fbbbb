// Files on Windows: handles of CreateFileW, opened by the UTF-16 name just as
// the filter hands it over, positioned reads and writes, and locks between
// processes on two bytes that no read or write ever reaches.

#include "orvkrnu/Windows.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "orvkrnu/Platform.h"

namespace orvkrnu::platform {

namespace {

HANDLE handleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// One transfer moves at most this much: ReadFile and WriteFile count in 32 bits.
constexpr size_t kLargestTransfer = size_t{1} << 30;

// Every handle lets others go on reading, writing, renaming and deleting the file:
// the kernel's locks are what order its users, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

OVERLAPPED at(uint64_t offset) {
    OVERLAPPED o = {};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// The locked bytes: readers share the last one a signed 64-bit offset can name (the
// system's byte offsets are signed); writers first take the gate below it. Both lie so
// far past any data that the locks, which Windows enforces on reads and writes of the
// bytes they cover, never stand in the way of one.
constexpr uint64_t kLockOffset = 0x7FFFFFFFFFFFFFFEull;
constexpr uint64_t kGateOffset = kLockOffset - 1;

// A handle on a file on a disk, or kNoFile (and the handle closed): not a console,
// a pipe, a device or a directory. The standard information answers that;
// GetFileInformationByHandle would also ask the volume, which costs far more.
FileHandle regularOnly(HANDLE h) {
    if (h == INVALID_HANDLE_VALUE) return kNoFile;
    FILE_STANDARD_INFO info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) ||
        info.Directory) {
        CloseHandle(h);
        SetLastError(ERROR_ACCESS_DENIED);
        return kNoFile;
    }
    return reinterpret_cast<FileHandle>(h);
}

FileHandle open(const char16_t* name, DWORD access, DWORD disposition) {
    // A new file is made at the name itself: with the reparse point flag, CREATE_NEW on
    // a symbolic link finds the link there ("exists") and never creates its target.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (disposition == CREATE_NEW ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    return regularOnly(CreateFileW(reinterpret_cast<const wchar_t*>(name), access, kShareAll, nullptr, disposition,
                                   flags, nullptr));
}

bool lockByte(HANDLE h, uint64_t offset, LockKind kind) {
    OVERLAPPED o = at(offset);
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (kind == LockKind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return LockFileEx(h, flags, 0, 1, 0, &o) != 0;
}

void unlockByte(HANDLE h, uint64_t offset) {
    OVERLAPPED o = at(offset);
    UnlockFileEx(h, 0, 1, 0, &o);
}

enum class Attempt { Locked, Unsupported, Refused, Failed };

Attempt tryLock(HANDLE h, uint64_t offset, LockKind kind) {
    if (lockByte(h, offset, kind)) return Attempt::Locked;
    switch (GetLastError()) {
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED: return Attempt::Unsupported;  // a file system without locks
        case ERROR_LOCK_VIOLATION: return Attempt::Refused;      // another process holds it
        default: return Attempt::Failed;
    }
}

}  // namespace

FileHandle openFile(const char16_t* name, OpenMode mode) {
    switch (mode) {
        case OpenMode::Read: return open(name, GENERIC_READ, OPEN_EXISTING);
        case OpenMode::ReadWrite: return open(name, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
        case OpenMode::Create: break;
    }
    // An existing file is opened as such, and a new one made with CREATE_NEW, which
    // fails on any name that exists, a symbolic link whose target does not among
    // them (its target is not created). A file another process made in between
    // answers the second open with "exists" and the next round opens it; a dangling
    // link does so every round, and the open fails.
    for (int round = 0; round < 3; ++round) {
        const FileHandle existing = open(name, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
        if (existing != kNoFile || GetLastError() != ERROR_FILE_NOT_FOUND) return existing;
        const FileHandle created = open(name, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
        if (created != kNoFile || (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS))
            return created;
    }
    return kNoFile;
}

bool closeFile(FileHandle file) { return CloseHandle(handleOf(file)) != 0; }

int64_t readAt(FileHandle file, void* data, size_t size, int64_t offset) {
    OVERLAPPED o = at(static_cast<uint64_t>(offset));
    DWORD done = 0;
    const DWORD ask = static_cast<DWORD>(std::min(size, kLargestTransfer));
    if (!ReadFile(handleOf(file), data, ask, &done, &o)) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return done;
}

int64_t writeAt(FileHandle file, const void* data, size_t size, int64_t offset) {
    OVERLAPPED o = at(static_cast<uint64_t>(offset));
    DWORD done = 0;
    const DWORD ask = static_cast<DWORD>(std::min(size, kLargestTransfer));
    if (!WriteFile(handleOf(file), data, ask, &done, &o)) return -1;
    return done;
}

bool truncateFile(FileHandle file, int64_t length) {
    LARGE_INTEGER to;
    to.QuadPart = length;
    return SetFilePointerEx(handleOf(file), to, nullptr, FILE_BEGIN) && SetEndOfFile(handleOf(file));
}

int64_t fileSize(FileHandle file) {
    LARGE_INTEGER size;
    return GetFileSizeEx(handleOf(file), &size) ? size.QuadPart : -1;
}

// The volume serial number and the file index, as GetFileInformationByHandle gives
// them. FileIdInfo has both in one smaller query; its identifier is wider only on file
// systems whose ids outgrow 64 bits, and there the old call says what Windows does.
bool fileId(FileHandle file, FileId& id) {
    FILE_ID_INFO wide;
    if (GetFileInformationByHandleEx(handleOf(file), FileIdInfo, &wide, sizeof wide)) {
        uint64_t low = 0, high = 0;
        std::memcpy(&low, wide.FileId.Identifier, 8);
        std::memcpy(&high, wide.FileId.Identifier + 8, 8);
        if (high == 0) {
            id = {wide.VolumeSerialNumber & 0xFFFFFFFFu, low};
            return true;
        }
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handleOf(file), &info)) return false;
    id = {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    return true;
}

bool nameId(const char16_t* name, FileId& id) {
    // No access rights: a handle that reads and writes nothing, and that no lock or
    // share mode refuses. FILE_FLAG_BACKUP_SEMANTICS lets it open a folder too.
    const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(name), 0, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool known = fileId(reinterpret_cast<FileHandle>(h), id);
    CloseHandle(h);
    return known;
}

// A duplicate shares the file object, and so the locks taken through it, and keeps
// both when the handle it was made from is closed.
FileHandle openLock(FileHandle file, const FileId&, bool) {
    HANDLE lock = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handleOf(file), GetCurrentProcess(), &lock, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return kNoFile;
    return reinterpret_cast<FileHandle>(lock);
}

LockKind setLock(FileHandle lock, LockKind held, LockKind want, uint32_t waitMs) {
    if (held == want) return want;
    const HANDLE h = handleOf(lock);
    if (held == LockKind::Exclusive) {
        // Lowering never waits: the gate, still held, keeps every other writer out
        // while the readers' byte changes from exclusive to shared.
        unlockByte(h, kLockOffset);
        const bool shared = lockByte(h, kLockOffset, LockKind::Shared);
        unlockByte(h, kGateOffset);
        return shared ? LockKind::Shared : LockKind::None;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    const auto pauseOrGiveUp = [&deadline](int& pause) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        pause = std::min(pause * 2, 20);
        return true;
    };
    int pause = 1;
    if (want == LockKind::Shared) {  // from no lock at all
        for (;;) {
            const Attempt a = tryLock(h, kLockOffset, LockKind::Shared);
            if (a == Attempt::Locked || a == Attempt::Unsupported) return want;
            if (a == Attempt::Failed || !pauseOrGiveUp(pause)) return held;
        }
    }
    // Exclusive: the gate first, so that two writers never both wait for the readers' byte.
    for (;;) {
        const Attempt a = tryLock(h, kGateOffset, LockKind::Exclusive);
        if (a == Attempt::Unsupported) return want;
        if (a == Attempt::Locked) break;
        if (a == Attempt::Failed || !pauseOrGiveUp(pause)) return held;
    }
    for (;;) {
        // An exclusive lock may not overlap this handle's own shared one. While the
        // byte is free, readers of other processes may come in, but no writer: it
        // would need the gate.
        if (held == LockKind::Shared) unlockByte(h, kLockOffset);
        const Attempt a = tryLock(h, kLockOffset, LockKind::Exclusive);
        if (a == Attempt::Locked || a == Attempt::Unsupported) return want;
        // Taken again at once: only a holder of the gate could hold the byte exclusively.
        const bool shared = held == LockKind::Shared && lockByte(h, kLockOffset, LockKind::Shared);
        if (a == Attempt::Failed || !pauseOrGiveUp(pause)) {
            unlockByte(h, kGateOffset);
            return held == LockKind::Shared && !shared ? LockKind::None : held;
        }
    }
}

}  // namespace orvkrnu::platform
