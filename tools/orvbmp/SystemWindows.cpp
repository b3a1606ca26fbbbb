// The operating system for orvbmp's file replacement, on Windows.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/Api.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Windows.h"
// After windows.h, which these need.
#include <aclapi.h>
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

// The run's unfinished files, for the console's control handler to remove.
struct Unfinished {
    HANDLE handle;
    std::wstring name;
};
std::mutex gUnfinishedMutex;
std::vector<Unfinished> gUnfinished;
std::atomic<int> gUninterrupted{0};
std::atomic<void (*)(int)> gGracefulStop{nullptr};

// Runs on a thread of its own: it waits for an edit of the user's file to finish,
// removes the unfinished files, and leaves the ending to the default handler.
BOOL WINAPI onControl(DWORD) {
    if (void (*stop)(int) = gGracefulStop.exchange(nullptr)) {
        stop(SIGINT);
        return TRUE;
    }
    while (gUninterrupted.load() > 0) Sleep(10);
    std::lock_guard<std::mutex> guard(gUnfinishedMutex);
    for (const Unfinished& u : gUnfinished) {
        const HANDLE h = CreateFileW(u.name.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        uint64_t volume = 0, index = 0, ownVolume = 0, ownIndex = 0;
        if (identityOf(h, volume, index) && identityOf(u.handle, ownVolume, ownIndex) && volume == ownVolume && index == ownIndex) {
            FILE_DISPOSITION_INFO gone = {TRUE};
            SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
        }
        CloseHandle(h);
    }
    return FALSE;
}

void watchControl() {
    static std::once_flag once;
    std::call_once(once, [] { SetConsoleCtrlHandler(onControl, TRUE); });
}

void noteUnfinished(HANDLE h, const std::string& name) {
    watchControl();
    std::lock_guard<std::mutex> guard(gUnfinishedMutex);
    try {
        gUnfinished.push_back({h, wide(name)});
    } catch (const std::bad_alloc&) {
        // left behind on an interrupt, as after a kill
    }
}

void forgetUnfinished(HANDLE h) {
    std::lock_guard<std::mutex> guard(gUnfinishedMutex);
    std::erase_if(gUnfinished, [h](const Unfinished& u) { return u.handle == h; });
}

}  // namespace

void stopGracefully(void (*stop)(int)) {
    watchControl();
    gGracefulStop = stop;
}

Uninterrupted::Uninterrupted() { ++gUninterrupted; }

Uninterrupted::~Uninterrupted() { --gUninterrupted; }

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
        if (error == ERROR_ACCESS_DENIED) return Created::Denied;
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Created::NameTaken : Created::Failed;
    }
    file.handle = reinterpret_cast<intptr_t>(h);
    file.name = path;
    file.openName = path;
    noteUnfinished(h, path);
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

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Kept notExactly(std::string& why, const std::string& what) {
    why = what;
    return Kept::NotExactly;
}

// The owner, group and access list of `from` given to `to`, or the system's error.
DWORD copySecurity(HANDLE from, const NewFile& to) {
    constexpr SECURITY_INFORMATION kWhat = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSID owner = nullptr, group = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD error = GetSecurityInfo(from, SE_FILE_OBJECT, kWhat, &owner, &group, &dacl, nullptr, &sd);
    if (error != ERROR_SUCCESS) return error;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    const SECURITY_INFORMATION what =
        kWhat | ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const HANDLE h = CreateFileW(wide(to.name).c_str(), WRITE_DAC | WRITE_OWNER | READ_CONTROL, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    uint64_t volume = 0, index = 0, ownVolume = 0, ownIndex = 0;
    if (h == INVALID_HANDLE_VALUE) {
        error = GetLastError();
    } else if (!identityOf(h, volume, index) || !identityOf(handleOf(to), ownVolume, ownIndex) || volume != ownVolume ||
               index != ownIndex) {
        error = ERROR_FILE_NOT_FOUND;
    } else {
        error = SetSecurityInfo(h, SE_FILE_OBJECT, what, owner, group, dacl, nullptr);
    }
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    LocalFree(sd);
    return error;
}

}  // namespace

Kept keepAttributes(const NewFile& file, const std::string& old, std::string& why) {
    const HANDLE from = CreateFileW(wide(old).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (from == INVALID_HANDLE_VALUE) {
        failed(why);
        return Kept::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    Kept kept = Kept::Exactly;
    if (!GetFileInformationByHandle(from, &info)) {
        failed(why);
        kept = Kept::Failed;
    } else if (info.nNumberOfLinks > 1) {
        kept = notExactly(why, "it has " + std::to_string(info.nNumberOfLinks) + " links, which a new file would part");
    }
    // Alternate data streams: no rename keeps them, and copying them is not worth a second way to lose one.
    WIN32_FIND_STREAM_DATA stream;
    const HANDLE find = kept == Kept::Exactly ? FindFirstStreamW(wide(old).c_str(), FindStreamInfoStandard, &stream, 0)
                                              : INVALID_HANDLE_VALUE;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (std::wcscmp(stream.cStreamName, L"::$DATA") != 0) {
                kept = notExactly(why, "it has an alternate data stream, which a new file would lose");
                break;
            }
        } while (FindNextStreamW(find, &stream));
        FindClose(find);
    }
    if (kept == Kept::Exactly) {
        const DWORD error = copySecurity(from, file);
        if (error != ERROR_SUCCESS) {
            failed(why, error);
            kept = notExactly(why, "its security descriptor cannot be given to a new file: " + why);
        }
    }
    if (kept == Kept::Exactly && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 && !setPermissions(file, 0444, why))
        kept = Kept::Failed;
    CloseHandle(from);
    return kept;
}

bool openExisting(const std::string& path, bool readOnly, NewFile& file, std::string& why) {
    const HANDLE h = CreateFileW(wide(path).c_str(), readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, kShareAll,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed(why);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        why = "it is not a regular file";
        CloseHandle(h);
        return false;
    }
    file.handle = reinterpret_cast<intptr_t>(h);
    file.name = path;
    file.openName = path;
    return true;
}

bool copyContents(const NewFile& from, const NewFile& to, std::string& why) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(handleOf(from), start, nullptr, FILE_BEGIN) || !SetFilePointerEx(handleOf(to), start, nullptr, FILE_BEGIN))
        return failed(why);
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(handleOf(from), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) return failed(why);
        if (got == 0) break;
        if (!writeAll(to, chunk.data(), got, why)) return false;
    }
    return SetEndOfFile(handleOf(to)) != 0 || failed(why);
}

bool ownedAlone(const NewFile& file) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(handleOf(file), &info) && info.nNumberOfLinks == 1;
}

bool removeName(const std::string& path, std::string& why) { return DeleteFileW(wide(path).c_str()) != 0 || failed(why); }

std::string stateFolder(bool create, std::string& why) {
    wchar_t base[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        why = "LOCALAPPDATA names no folder";
        return "";
    }
    const std::wstring folder = std::wstring(base, n) + L"\\orvbmp";
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && (!create || !CreateDirectoryW(folder.c_str(), nullptr))) {
        failed(why);
        return "";
    }
    return orv::pathText(std::filesystem::path(folder));
}

bool stillNamed(const NewFile& file) {
    const HANDLE h = deleterOf(file);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

namespace {

std::string replaceMutexName(const orvkrnu::FileIdentity& id) {
    char name[64];
    std::snprintf(name, sizeof name, "Local\\orvbmp-replace-%llx-%llx", static_cast<unsigned long long>(id.volume),
                  static_cast<unsigned long long>(id.index));
    return name;
}

Replaced replaceThrough(HANDLE h, const std::string& target, std::string& why, const std::function<void()>& letGo) {
    if (renameTo(h, target, kFileRenameInfoEx, kRenameReplace | kRenamePosix)) return Replaced::Yes;
    const DWORD error = GetLastError();
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) {
        failed(why, error);
        return Replaced::Failed;
    }
    // No rename here replaces an open file, so the target must be let go first, and
    // its lock no longer keeps other runs out. A mutex named after the file stands in
    // for it while the name changes hands: it is taken before the file is let go and
    // kept until the rename is made, a run that takes the file meanwhile lets it go
    // again (beingReplaced), and the rename is made only while the name still leads
    // to the file this run held, so a run that edited the same old file meanwhile and
    // got there first is never undone.
    const std::u16string name = orv::widePath(target);
    orvkrnu::FileIdentity held;
    if (!orvkrnu::identityOfName(name.c_str(), held)) {
        failed(why);
        return Replaced::Failed;
    }
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, replaceMutexName(held).c_str());
    if (mutex == nullptr) {
        failed(why);
        return Replaced::Failed;
    }
    const DWORD waited = WaitForSingleObject(mutex, orvkrnu::lockWait());
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        failed(why, ERROR_SHARING_VIOLATION);
        return Replaced::Failed;
    }
    if (letGo) letGo();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(orvkrnu::lockWait());
    Replaced replaced = Replaced::Failed;
    for (int pause = 1;; pause = std::min(pause * 2, 20)) {
        orvkrnu::FileIdentity now;
        if (!orvkrnu::identityOfName(name.c_str(), now) || !(now == held)) {
            why = "another program replaced it meanwhile";
            replaced = Replaced::Overtaken;
            break;
        }
        const bool renamed = renameTo(h, target, FileRenameInfo, kRenameReplace);
        const DWORD refused = GetLastError();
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
    ReleaseMutex(mutex);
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

void waitForReplacement(const std::string& target) {
    orvkrnu::FileIdentity id;
    const std::u16string name = orv::widePath(target);
    if (!orvkrnu::identityOfName(name.c_str(), id)) return;
    const HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, replaceMutexName(id).c_str());
    if (mutex == nullptr) return;
    const DWORD waited = WaitForSingleObject(mutex, orvkrnu::lockWait());
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ReleaseMutex(mutex);
    CloseHandle(mutex);
}

bool beingReplaced(const std::string& target) {
    orvkrnu::FileIdentity id;
    const std::u16string name = orv::widePath(target);
    if (!orvkrnu::identityOfName(name.c_str(), id)) return false;
    const HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, replaceMutexName(id).c_str());
    if (mutex == nullptr) return false;
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ReleaseMutex(mutex);
    CloseHandle(mutex);
    return waited == WAIT_TIMEOUT;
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

// Flushing a volume takes the right to administer it: the new files are flushed one by one.
Synced syncFileSystem(const std::string&, std::string& why) {
    why = "a whole volume is flushed only by its administrator";
    return Synced::Unavailable;
}

void close(NewFile& file) {
    if (file.handle != -1) {
        forgetUnfinished(handleOf(file));
        CloseHandle(handleOf(file));
    }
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
