// The operating system for orvbmp's file replacement, on Windows.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/Api.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Windows.h"
#include "tools/orvbmp/System.h"

namespace orvbmp::sys {

namespace {

// Flags of FileRenameInfoEx (Windows 10 1809), which older headers may lack.
constexpr DWORD kRenameReplace = 0x1;       // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosix = 0x2;         // FILE_RENAME_FLAG_POSIX_SEMANTICS
constexpr int kFileRenameInfoEx = 22;       // FileRenameInfoEx in FILE_INFO_BY_HANDLE_CLASS

// The system's words for the last error, lower case and without the closing period.
bool failed(std::string& why, DWORD error = GetLastError()) {
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    why = n > 0 && text != nullptr ? std::string(text, n) : "system error " + std::to_string(error);
    if (text != nullptr) LocalFree(text);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ' || why.back() == '.')) why.pop_back();
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return false;
}

HANDLE handleOf(const NewFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

std::wstring wide(const std::string& path) {
    const std::u16string name = orv::widePath(path);
    return std::wstring(name.begin(), name.end());
}

// A rename through the handle, to the full path of `target`.
bool renameTo(HANDLE h, const std::string& target, int kind, DWORD flags) {
    const std::wstring name = wide(target);
    const DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (size == 0) return false;
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return false;
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    if (kind == kFileRenameInfoEx) {
        DWORD word = flags;
        std::memcpy(info, &word, sizeof word);  // the flags share the place of ReplaceIfExists
    } else {
        info->ReplaceIfExists = (flags & kRenameReplace) != 0;
    }
    info->RootDirectory = nullptr;
    info->FileNameLength = length * sizeof(wchar_t);
    std::memcpy(info->FileName, full.data(), length * sizeof(wchar_t));
    return SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kind), info,
                                      static_cast<DWORD>(buffer.size())) != 0;
}

// The volume serial number and file index of what a handle is open on.
bool identityOf(HANDLE h, uint64_t& volume, uint64_t& index) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    volume = info.dwVolumeSerialNumber;
    index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return true;
}

// A handle by the file's name with the right to rename and delete it, when the name
// still leads to the file itself (not through a link, not to a file planted in its
// place); INVALID_HANDLE_VALUE otherwise.
HANDLE deleterOf(const NewFile& file) {
    const HANDLE h = CreateFileW(wide(file.name).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    uint64_t volume = 0, index = 0, ownVolume = 0, ownIndex = 0;
    if (identityOf(h, volume, index) && identityOf(handleOf(file), ownVolume, ownIndex) && volume == ownVolume &&
        index == ownIndex)
        return h;
    CloseHandle(h);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

Created createNew(const std::string& path, NewFile& file, std::string& why) {
    // The filter and the API open it again by its name, with the share modes of the C
    // runtime (reading and writing). A handle with the right to delete would shut those
    // out, so this one has none and shares deletion; the rename and the removal go
    // through a handle opened for them at the end, which must be on this very file.
    const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        failed(why, error);
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Created::NameTaken : Created::Failed;
    }
    file.handle = reinterpret_cast<intptr_t>(h);
    file.name = path;
    file.openName = path;
    return Created::Yes;
}

bool writeAll(const NewFile& file, const void* data, size_t size, std::string& why) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD done = 0;
        const DWORD ask = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
        if (!WriteFile(handleOf(file), p, ask, &done, nullptr)) return failed(why);
        if (done == 0) return failed(why, ERROR_DISK_FULL);
        p += done;
        size -= done;
    }
    return true;
}

bool syncFile(const NewFile& file, std::string& why) { return FlushFileBuffers(handleOf(file)) != 0 || failed(why); }

bool setPermissions(const NewFile& file, uint32_t mode, std::string& why) {
    if ((mode & 0222) != 0) return true;
    FILE_BASIC_INFO info;
    if (!GetFileInformationByHandleEx(handleOf(file), FileBasicInfo, &info, sizeof info)) return failed(why);
    info.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    return SetFileInformationByHandle(handleOf(file), FileBasicInfo, &info, sizeof info) != 0 || failed(why);
}

bool stillNamed(const NewFile& file) {
    const HANDLE h = deleterOf(file);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

namespace {

Replaced replaceThrough(HANDLE h, const std::string& target, std::string& why, const std::function<void()>& letGo) {
    if (renameTo(h, target, kFileRenameInfoEx, kRenameReplace | kRenamePosix)) return Replaced::Yes;
    const DWORD error = GetLastError();
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) {
        failed(why, error);
        return Replaced::Failed;
    }
    // No rename here replaces an open file, so the target must be let go first, and
    // its lock no longer keeps other runs out. A mutex named after the file stands in
    // for it while the name changes hands: every run of orvbmp replaces the file only
    // under it, and only while the name still leads to the file the run held, so a
    // run that edited the same old file meanwhile and got there first is never undone.
    const std::u16string name = orv::widePath(target);
    orvkrnu::FileIdentity held;
    if (!orvkrnu::identityOfName(name.c_str(), held)) {
        failed(why);
        return Replaced::Failed;
    }
    char mutexName[64];
    std::snprintf(mutexName, sizeof mutexName, "Local\\orvbmp-replace-%llx-%llx", static_cast<unsigned long long>(held.volume),
                  static_cast<unsigned long long>(held.index));
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, mutexName);
    if (mutex == nullptr) {
        failed(why);
        return Replaced::Failed;
    }
    if (letGo) letGo();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(orvkrnu::lockWait());
    Replaced replaced = Replaced::Failed;
    for (int pause = 1;; pause = std::min(pause * 2, 50)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const DWORD waited = WaitForSingleObject(mutex, static_cast<DWORD>(std::max<int64_t>(left.count(), 0)));
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
            failed(why, ERROR_SHARING_VIOLATION);
            break;
        }
        orvkrnu::FileIdentity now;
        if (!orvkrnu::identityOfName(name.c_str(), now) || !(now == held)) {
            ReleaseMutex(mutex);
            why = "another program replaced it meanwhile";
            replaced = Replaced::Overtaken;
            break;
        }
        const bool renamed = renameTo(h, target, FileRenameInfo, kRenameReplace);
        const DWORD refused = GetLastError();
        ReleaseMutex(mutex);
        if (renamed) {
            replaced = Replaced::Yes;
            break;
        }
        if ((refused != ERROR_ACCESS_DENIED && refused != ERROR_SHARING_VIOLATION) ||
            std::chrono::steady_clock::now() >= deadline) {
            failed(why, refused);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    CloseHandle(mutex);
    return replaced;
}

}  // namespace

Replaced replaceWith(NewFile& file, const std::string& target, std::string& why, const std::function<void()>& letGo) {
    const HANDLE h = deleterOf(file);
    if (h == INVALID_HANDLE_VALUE) {
        why = "another program moved its new file away";
        return Replaced::Failed;
    }
    const Replaced replaced = replaceThrough(h, target, why, letGo);
    CloseHandle(h);
    if (replaced == Replaced::Yes) file.name.clear();  // the name is the user's file now: a discard must not remove it
    return replaced;
}

bool placeAt(NewFile& file, const std::string& target, bool& taken, std::string& why) {
    taken = false;
    const HANDLE h = deleterOf(file);
    if (h == INVALID_HANDLE_VALUE) {
        why = "another program moved its new file away";
        return false;
    }
    // The plain rename never replaces when asked not to, on every version.
    const bool placed = renameTo(h, target, FileRenameInfo, 0);
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (placed) {
        file.name.clear();
        return true;
    }
    taken = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
    return failed(why, error);
}

bool syncFolder(const std::string& folder, std::string& why) {
    const HANDLE h = CreateFileW(wide(folder).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A folder that may not be opened for this, or a file system that cannot flush
    // one, is not an error: the rename is the file system's to keep.
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_ACCESS_DENIED || failed(why);
    const bool flushed = FlushFileBuffers(h) != 0;
    const DWORD error = GetLastError();
    CloseHandle(h);
    return flushed || error == ERROR_INVALID_FUNCTION || error == ERROR_ACCESS_DENIED || failed(why, error);
}

bool syncNamed(const std::string& path, std::string& why) {
    const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed(why);
    const bool flushed = FlushFileBuffers(h) != 0;
    const DWORD error = GetLastError();
    CloseHandle(h);
    return flushed || failed(why, error);
}

void close(NewFile& file) {
    if (file.handle != -1) CloseHandle(handleOf(file));
    file.handle = -1;
}

void discard(NewFile& file) {
    if (file.handle == -1) return;
    if (!file.name.empty()) {
        const HANDLE h = deleterOf(file);
        if (h != INVALID_HANDLE_VALUE) {
            FILE_DISPOSITION_INFO gone = {TRUE};
            SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
            CloseHandle(h);
        }
    }
    close(file);
}

bool mayFollowLink(const std::string&, std::string&) { return true; }

uint32_t defaultPermissions() { return 0666; }

}  // namespace orvbmp::sys
