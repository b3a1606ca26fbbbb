// Files on Windows: handles of CreateFileW, opened by the UTF-16 name just as
// the filter hands it over, and positioned reads and writes.

#include "orvkrnu/Windows.h"

#include "orvkrnu/Platform.h"

namespace orvkrnu::platform {

namespace {

HANDLE handleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// One transfer moves at most this much: ReadFile and WriteFile count in 32 bits.
constexpr size_t kLargestTransfer = size_t{1} << 30;

OVERLAPPED at(int64_t offset) {
    OVERLAPPED o = {};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return o;
}

}  // namespace

FileHandle openFile(const char16_t* name, OpenMode mode) {
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
        case OpenMode::Read: break;
        case OpenMode::ReadWrite: access |= GENERIC_WRITE; break;
        case OpenMode::Create:
            access |= GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
            break;
    }
    // Others may go on reading, writing, renaming and deleting the file, as on POSIX.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(name), access, share, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kNoFile;
    // A file on a disk only: not a console, a pipe, a device or a directory. (The
    // standard information answers that; GetFileInformationByHandle also asks the
    // volume, which costs far more.)
    FILE_STANDARD_INFO info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) ||
        info.Directory) {
        CloseHandle(h);
        return kNoFile;
    }
    return reinterpret_cast<FileHandle>(h);
}

void closeFile(FileHandle file) { CloseHandle(handleOf(file)); }

int64_t readAt(FileHandle file, void* data, size_t size, int64_t offset) {
    OVERLAPPED o = at(offset);
    DWORD done = 0;
    const DWORD ask = static_cast<DWORD>(size < kLargestTransfer ? size : kLargestTransfer);
    if (!ReadFile(handleOf(file), data, ask, &done, &o)) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return done;
}

int64_t writeAt(FileHandle file, const void* data, size_t size, int64_t offset) {
    OVERLAPPED o = at(offset);
    DWORD done = 0;
    const DWORD ask = static_cast<DWORD>(size < kLargestTransfer ? size : kLargestTransfer);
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

}  // namespace orvkrnu::platform
