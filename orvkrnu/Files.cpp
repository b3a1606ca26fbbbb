// Files: real files of the operating system behind small integer handles, each
// with a user-space buffer, because the run-length encoders write one code pair
// at a time. The system calls themselves are the platform's (Platform.h).

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/Codes.h"
#include "kernel/Services.h"
#include "orvkrnu/Control.h"
#include "orvkrnu/Internal.h"
#include "orvkrnu/Platform.h"

namespace orvkrnu {

namespace {

constexpr size_t kBufferSize = 64 * 1024;

struct OpenFile {
    platform::FileHandle fd = platform::kNoFile;
    platform::FileId id;      // of the file whose lock the handle holds (FileLocks.cpp)
    bool writable = false;
    // Not zeroed: only the bytes read into it or written to it are ever used, and an
    // open is made for every small file a batch reads.
    std::unique_ptr<uint8_t[]> buffer{new uint8_t[kBufferSize]};
    int64_t bufferStart = 0;  // file offset of buffer[0]
    size_t bufferLength = 0;  // cached bytes (reading) or pending bytes (writing)
    size_t bufferEnd = 0;     // writing: pending bytes that reach the next 64 KiB boundary of the file
    bool dirty = false;       // the buffer holds pending writes
    bool endKnown = false;    // reading: the file ended at the buffer's end when it was filled
    int64_t position = 0;
};

std::map<int32_t, std::unique_ptr<OpenFile>> gFiles;
int32_t gNextHandle = 3;

// Bumped under the lock by every close, so a cached handle is known to be still open.
std::atomic<uint32_t> gCloses{0};

struct CachedHandle {
    int32_t handle = -1;
    uint32_t closes = 0;
    OpenFile* file = nullptr;
};

// The last file this thread used: the run-length encoders make one call per
// code pair, and a lock and a map search each time would cost more than the copy.
thread_local CachedHandle tLastFile ORVKRNU_INITIAL_EXEC;

[[gnu::noinline]] OpenFile* lookUp(int32_t handle) {
    CachedHandle& cached = tLastFile;
    std::lock_guard<std::mutex> guard(kernelLock());
    auto it = gFiles.find(handle);
    if (it == gFiles.end()) return nullptr;  // handles are never reused, so only open files are cached
    cached = {handle, gCloses.load(std::memory_order_relaxed), it->second.get()};
    return cached.file;
}

// The open file of a handle, or null.
inline OpenFile* fileOf(int32_t handle) {
    const CachedHandle& cached = tLastFile;
    if (cached.handle == handle && cached.closes == gCloses.load(std::memory_order_acquire)) return cached.file;
    return lookUp(handle);
}

thread_local WriteFailures tWriteFailures;

bool writeAll(platform::FileHandle fd, const uint8_t* data, size_t size, int64_t offset) {
    while (size > 0) {
        size_t asked = size;
        int32_t limit;
        if (systemFault(Service::SystemWrite, limit)) {
            asked = limit <= 0 ? 0 : std::min(asked, static_cast<size_t>(limit));
        }
        const int64_t n = asked == 0 ? -1 : platform::writeAt(fd, data, asked, offset);
        if (n <= 0) {
            ++tWriteFailures.writes;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Reads up to `size` bytes at `offset`; `ended` tells whether the end of the file
// was met (and not a failure).
size_t readAll(platform::FileHandle fd, uint8_t* data, size_t size, int64_t offset, bool& ended) {
    ended = false;
    size_t done = 0;
    while (done < size) {
        size_t asked = size - done;
        int32_t limit;
        if (systemFault(Service::SystemRead, limit)) {
            if (limit < 0) break;
            asked = std::min(asked, static_cast<size_t>(limit));
        }
        const int64_t n = asked == 0 ? 0 : platform::readAt(fd, data + done, asked, offset + static_cast<int64_t>(done));
        if (n == 0) ended = true;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Writes the pending bytes and empties the buffer, whose cached bytes a write may
// outdate. Pending bytes the disk refuses stay pending: this handle goes on reading
// what its writes said they wrote, and the next flush tries them again. Dropped, they
// would leave the file unlike what every write reported, and a caller that undoes its
// edit from what it wrote (the filter's page journal) would undo it wrongly.
bool flush(OpenFile& f) {
    if (f.dirty && !writeAll(f.fd, f.buffer.get(), f.bufferLength, f.bufferStart)) return false;
    f.dirty = false;
    f.bufferLength = 0;
    f.endKnown = false;
    return true;
}

int64_t fileLength(OpenFile& f) {
    int64_t length = std::max<int64_t>(platform::fileSize(f.fd), 0);
    if (f.dirty) length = std::max(length, f.bufferStart + static_cast<int64_t>(f.bufferLength));
    return length;
}

int32_t readFile(OpenFile& f, uint8_t* out, size_t count) {
    if (f.dirty && !flush(f)) return -1;
    size_t done = 0;
    while (done < count) {
        const int64_t end = f.bufferStart + static_cast<int64_t>(f.bufferLength);
        if (f.position >= f.bufferStart && f.position < end) {
            const size_t offset = static_cast<size_t>(f.position - f.bufferStart);
            const size_t n = std::min(count - done, f.bufferLength - offset);
            std::memcpy(out + done, f.buffer.get() + offset, n);
            done += n;
            f.position += static_cast<int64_t>(n);
            continue;
        }
        // Where the file ended when the buffer was filled, and past it, a read has
        // nothing to give: no system call. Decoders that read a byte at a time would
        // otherwise make one for every byte they ask for beyond the end.
        if (f.endKnown && f.position >= end) break;
        bool ended = false;
        if (count - done >= kBufferSize) {
            const size_t n = readAll(f.fd, out + done, count - done, f.position, ended);
            done += n;
            f.position += static_cast<int64_t>(n);
            if (ended) {
                f.bufferStart = f.position;
                f.bufferLength = 0;
                f.endKnown = true;
            }
            break;
        }
        f.bufferStart = f.position;
        f.bufferLength = readAll(f.fd, f.buffer.get(), kBufferSize, f.position, ended);
        f.endKnown = ended;
        if (f.bufferLength == 0) break;
    }
    return static_cast<int32_t>(done);
}

// The common case of a write: a few bytes that extend the pending ones
// without reaching the end of the block; false when it is not that case.
inline bool appendPending(OpenFile& f, const uint8_t* data, size_t count) {
    if (!f.dirty || count >= f.bufferEnd - f.bufferLength ||
        f.position != f.bufferStart + static_cast<int64_t>(f.bufferLength))
        return false;
    uint8_t* to = f.buffer.get() + f.bufferLength;
    if (count <= 8) {
        for (size_t i = 0; i < count; ++i) to[i] = data[i];
    } else {
        std::memcpy(to, data, count);
    }
    f.bufferLength += count;
    f.position += static_cast<int64_t>(count);
    return true;
}

// Pending bytes are flushed in blocks that end on a kBufferSize boundary of the
// file, so a sequential writer makes one system call per 64 KiB at the same
// offsets as a plain 64 KiB writer: unaligned flushes split the page cache's
// large folios and cost the kernel far more per byte.
[[gnu::noinline]] int32_t writeFile(OpenFile& f, const uint8_t* data, size_t count) {
    if (appendPending(f, data, count)) return static_cast<int32_t>(count);
    if (!f.dirty) {
        f.bufferLength = 0;  // drop the read cache
        f.endKnown = false;
    } else if (f.position != f.bufferStart + static_cast<int64_t>(f.bufferLength)) {
        if (!flush(f)) return 0;
    }
    const int64_t start = f.position;
    size_t done = 0;
    while (done < count) {
        if (!f.dirty) {
            const size_t offset = static_cast<size_t>(f.position % static_cast<int64_t>(kBufferSize));
            if (offset == 0 && count - done >= kBufferSize) {
                // Whole aligned blocks go straight from the caller's bytes.
                const size_t n = (count - done) / kBufferSize * kBufferSize;
                if (!writeAll(f.fd, data + done, n, f.position)) break;
                f.position += static_cast<int64_t>(n);
                done += n;
                continue;
            }
            f.dirty = true;
            f.bufferStart = f.position;
            f.bufferLength = 0;
            f.bufferEnd = kBufferSize - offset;
        }
        const size_t n = std::min(count - done, f.bufferEnd - f.bufferLength);
        std::memcpy(f.buffer.get() + f.bufferLength, data + done, n);
        f.bufferLength += n;
        f.position += static_cast<int64_t>(n);
        done += n;
        if (f.bufferLength == f.bufferEnd && !flush(f)) break;
    }
    if (done < count) {
        f.position = start;  // a failed flush: the write did not happen
        return 0;
    }
    return static_cast<int32_t>(count);
}

int32_t writeService(OpenFile* f, const Fault* fault, const void* buffer, int32_t count) {
    if (!f->writable) return count == 0 ? -1 : 0;
    if (fault != nullptr) {
        // A zero-byte write cannot come up short: a fault makes the truncation fail.
        if (fault->value < 0 || count == 0) return -1;
        count = std::min(count, fault->value);
        if (count == 0) return 0;  // a failed write, not the zero-byte write that ends the file
    }
    if (count == 0) {
        // A write of zero bytes ends the file at the current position.
        if (!flush(*f) || !platform::truncateFile(f->fd, f->position)) return -1;
        return 0;
    }
    return writeFile(*f, static_cast<const uint8_t*>(buffer), static_cast<size_t>(count));
}

// Closes the file, then gives up its share of the lock; false when the close failed.
bool closeLocked(OpenFile& f) {
    const bool closed = platform::closeFile(f.fd);
    unlockForHandle(f.id, f.writable);
    return closed;
}

// Opens the file and takes its lock by open mode. The lock is taken after the open, so
// the name may have been given to another file while this one was waited for (a new
// version renamed over it): that file is let go for the one the name leads to now,
// since an edit of the old one would be lost with it.
bool openLocked(OpenFile& f, const char16_t* name, platform::OpenMode how) {
    // Every round that finds the name moved on means another writer finished; the
    // bound only keeps a name that is replaced without end from holding the open.
    constexpr int kRounds = 64;
    for (int round = 0; round < kRounds; ++round) {
        f.fd = platform::openFile(name, how);
        if (f.fd == platform::kNoFile) return false;
        if (!platform::fileId(f.fd, f.id) || !lockForHandle(f.fd, f.id, f.writable)) {
            platform::closeFile(f.fd);
            return false;
        }
        platform::FileId now;
        if (platform::nameId(name, now) && now == f.id) return true;
        closeLocked(f);
    }
    return false;
}

}  // namespace

WriteFailures writeFailures() { return tWriteFailures; }
void clearWriteFailures() { tWriteFailures = {}; }

uint32_t openFiles() {
    std::lock_guard<std::mutex> guard(kernelLock());
    return static_cast<uint32_t>(gFiles.size());
}

bool identityOfName(const char16_t* name, FileIdentity& id) {
    platform::FileId file;
    if (name == nullptr || !platform::nameId(name, file)) return false;
    id = {file.volume, file.index};
    return true;
}

bool identityOfHandle(int32_t handle, FileIdentity& id) {
    OpenFile* f = fileOf(handle);
    platform::FileId file;
    if (f == nullptr || !platform::fileId(f->fd, file)) return false;
    id = {file.volume, file.index};
    return true;
}

}  // namespace orvkrnu

using namespace orvkrnu;

extern "C" {

int32_t KRN_STDCALL krnFileOpen(const char16_t* name, int32_t mode, int32_t) {
    if (enter(Service::FileOpen) != nullptr || name == nullptr) return -1;
    platform::OpenMode how;
    switch (mode) {
        case FILE_MODE_READ: how = platform::OpenMode::Read; break;
        case FILE_MODE_READ_WRITE: how = platform::OpenMode::ReadWrite; break;
        case FILE_MODE_CREATE: how = platform::OpenMode::Create; break;
        default: return -1;
    }
    std::unique_ptr<OpenFile> file;
    try {
        file = std::make_unique<OpenFile>();
    } catch (const std::bad_alloc&) {
        return -1;
    }
    file->writable = mode != FILE_MODE_READ;
    if (!openLocked(*file, name, how)) return -1;
    // Truncated only now, under the exclusive lock: a reader elsewhere never sees the file
    // cut. An empty file is left alone: ext4 writes a truncated file out when it is
    // closed, a cost a new file written and flushed by its maker does not need.
    if (how == platform::OpenMode::Create && platform::fileSize(file->fd) != 0 &&
        !platform::truncateFile(file->fd, 0)) {
        closeLocked(*file);
        return -1;
    }
    std::lock_guard<std::mutex> guard(kernelLock());
    try {
        const int32_t handle = gNextHandle;
        gFiles.emplace(handle, std::move(file));
        ++gNextHandle;
        return handle;
    } catch (const std::bad_alloc&) {
        if (file) closeLocked(*file);
        return -1;
    }
}

void KRN_STDCALL krnFileClose(int32_t handle) {
    enter(Service::FileClose);
    std::unique_ptr<OpenFile> file;
    {
        std::lock_guard<std::mutex> guard(kernelLock());
        auto it = gFiles.find(handle);
        if (it == gFiles.end()) return;
        file = std::move(it->second);
        gFiles.erase(it);
        ++gCloses;
    }
    // Nothing reports a failure here to the caller: the thread's record does, for the C++ API.
    const bool flushed = flush(*file);
    if (!closeLocked(*file) || !flushed) ++tWriteFailures.closes;
}

int32_t KRN_STDCALL krnFileRead(int32_t handle, void* buffer, int32_t count) {
    const Fault* fault = enter(Service::FileRead);
    OpenFile* f = fileOf(handle);
    if (f == nullptr || count < 0 || (count > 0 && buffer == nullptr)) return -1;
    const int64_t before = f->position;
    const int32_t asked = count;
    int32_t result;
    if (fault != nullptr && fault->value < 0) {
        result = -1;
    } else {
        if (fault != nullptr) count = std::min(count, fault->value);
        result = readFile(*f, static_cast<uint8_t*>(buffer), static_cast<size_t>(count));
    }
    noteTransfer(Service::FileRead, asked, 0, before, result);
    return result;
}

int32_t KRN_STDCALL krnFileWrite(int32_t handle, const void* buffer, int32_t count) {
    const Fault* fault = countCall(Service::FileWrite);
    OpenFile* f = fileOf(handle);
    if (f == nullptr || count < 0 || (count > 0 && buffer == nullptr)) return -1;
    // The common case, a plain append to the pending bytes, takes the short path.
    if (fault == nullptr && count > 0 && f->writable && !gTracing.load(std::memory_order_relaxed) &&
        appendPending(*f, static_cast<const uint8_t*>(buffer), static_cast<size_t>(count)))
        return count;
    const int64_t before = f->position;
    const int32_t result = writeService(f, fault, buffer, count);
    noteTransfer(Service::FileWrite, count, 0, before, result);
    return result;
}

int32_t KRN_STDCALL krnFileSeek(int32_t handle, int32_t offset, int32_t origin) {
    const Fault* fault = enter(Service::FileSeek);
    OpenFile* f = fileOf(handle);
    if (f == nullptr) return -1;
    const int64_t before = f->position;
    int32_t result = -1;
    if (fault != nullptr) {
        result = fault->value;
    } else if (f->dirty && !flush(*f)) {
        // Pending writes go to the file before the position moves: a seek is where a
        // writer can learn that they could not be written.
        result = -1;
    } else {
        int64_t base = -1;
        switch (origin) {
            case SEEK_FROM_START: base = 0; break;
            case SEEK_FROM_CURRENT: base = f->position; break;
            case SEEK_FROM_END: base = fileLength(*f); break;
            default: break;
        }
        const int64_t target = base + offset;
        if (base >= 0 && target >= 0 && target <= INT32_MAX) {
            f->position = target;
            result = static_cast<int32_t>(target);
        }
    }
    noteTransfer(Service::FileSeek, offset, origin, before, result);
    return result;
}
}
