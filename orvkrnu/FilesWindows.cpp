// Files on Windows: handles of CreateFileW, opened by the UTF-16 name just as
// the filter hands it over, positioned reads and writes, and locks between
// processes on one byte that no read or write ever reaches.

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

// The locked byte: the last one a signed 64-bit offset can name (the system's byte
// offsets are signed), so far past any data that the lock, which Windows enforces on
// reads and writes of the bytes it covers, never stands in the way of one.
constexpr uint64_t kLockOffset = 0x7FFFFFFFFFFFFFFEull;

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
    return regularOnly(CreateFileW(reinterpret_cast<const wchar_t*>(name), access, kShareAll, nullptr, disposition,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool lockByte(HANDLE h, LockKind kind) {
    OVERLAPPED o = at(kLockOffset);
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (kind == LockKind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return LockFileEx(h, flags, 0, 1, 0, &o) != 0;
}

void unlockByte(HANDLE h) {
    OVERLAPPED o = at(kLockOffset);
    UnlockFileEx(h, 0, 1, 0, &o);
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
    // them (its target is not created). Such a link, or a file another process made
    // in between, answers the second open with "exists"; the next round opens the file.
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
FileHandle openLock(FileHandle file) {
    HANDLE lock = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handleOf(file), GetCurrentProcess(), &lock, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return kNoFile;
    return reinterpret_cast<FileHandle>(lock);
}

LockKind setLock(FileHandle lock, LockKind held, LockKind want, uint32_t waitMs) {
    if (held == want) return want;
    const HANDLE h = handleOf(lock);
    if (held == LockKind::Exclusive) {
        // Lowering never waits: only a process that took the exclusive lock in the
        // moment between the two calls can refuse it.
        unlockByte(h);
        return lockByte(h, LockKind::Shared) ? LockKind::Shared : LockKind::None;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    LockKind now = held;
    for (int pause = 1;; pause = std::min(pause * 2, 20)) {
        // An exclusive lock may not overlap this handle's own shared one.
        if (now != LockKind::None) unlockByte(h);
        now = LockKind::None;
        if (lockByte(h, want)) return want;
        const DWORD error = GetLastError();
        if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) return want;  // a file system without locks
        // The shared lock, which the caller still counts on, is held again while waiting.
        if (held == LockKind::Shared) now = lockByte(h, LockKind::Shared) ? LockKind::Shared : LockKind::None;
        if (error != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
}

}  // namespace orvkrnu::platform
