// Locks by open mode. A handle open for reading and writing holds its file's
// exclusive lock for as long as it is open, a handle open for reading a shared one,
// against other processes. The handles of this process share one lock per file, so
// they never wait on each other (the API keeps a read handle open while it asks
// fltInfo about the same file, and a save may run on one thread while a load holds
// the file on another): the lock is as strong as the strongest handle open, raised
// when a writer opens beside readers and lowered when the last writer closes.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>

#include "orvkrnu/Control.h"
#include "orvkrnu/Internal.h"
#include "orvkrnu/Platform.h"

namespace orvkrnu {

namespace {

using platform::LockKind;
using Clock = std::chrono::steady_clock;

struct FileLock {
    platform::FileHandle handle = platform::kNoFile;
    LockKind held = LockKind::None;
    uint32_t readers = 0;
    uint32_t writers = 0;
    bool changing = false;  // a thread waits for the lock to change, without the mutex
    uint32_t waiting = 0;   // threads that wait for that thread
};

std::mutex gMutex;
std::condition_variable gChanged;
std::map<platform::FileId, FileLock> gLocks;
std::atomic<uint32_t> gWaitMs{10000};

bool covers(LockKind held, LockKind want) { return held == LockKind::Exclusive || held == want; }

uint32_t& handlesOf(FileLock& lock, bool writer) { return writer ? lock.writers : lock.readers; }

// Forgets a file no handle and no waiting thread uses any more, releasing its lock.
void dropIfUnused(std::map<platform::FileId, FileLock>::iterator it) {
    const FileLock& lock = it->second;
    if (lock.readers != 0 || lock.writers != 0 || lock.changing || lock.waiting != 0) return;
    if (lock.handle != platform::kNoFile) platform::closeFile(lock.handle);
    gLocks.erase(it);
}

// Rounded up, so that the whole wait is never shorter than the one set.
uint32_t millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<uint32_t>(left);
}

}  // namespace

void setLockWait(uint32_t milliseconds) { gWaitMs = milliseconds; }
uint32_t lockWait() { return gWaitMs; }

uint32_t lockedFiles() {
    std::lock_guard<std::mutex> guard(gMutex);
    return static_cast<uint32_t>(gLocks.size());
}

bool lockForHandle(platform::FileHandle file, const platform::FileId& id, bool writer) {
    const LockKind want = writer ? LockKind::Exclusive : LockKind::Shared;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(gWaitMs.load());
    std::unique_lock<std::mutex> guard(gMutex);
    std::map<platform::FileId, FileLock>::iterator it;
    try {
        it = gLocks.try_emplace(id).first;
    } catch (const std::bad_alloc&) {
        return false;
    }
    FileLock& lock = it->second;
    // Another thread of this process is changing the lock: its outcome may serve this handle too.
    while (lock.changing && !covers(lock.held, want)) {
        ++lock.waiting;
        const bool late = gChanged.wait_until(guard, deadline) == std::cv_status::timeout;
        --lock.waiting;
        if (late && lock.changing && !covers(lock.held, want)) return false;  // that thread cleans up
    }
    if (!covers(lock.held, want)) {
        // The wait for other processes happens without the mutex, so that this
        // process's other files, and the readers of this one, are not held up.
        lock.changing = true;
        platform::FileHandle handle = lock.handle;
        const LockKind held = lock.held;
        guard.unlock();
        if (handle == platform::kNoFile) handle = platform::openLock(file, id, writer);
        const LockKind now =
            handle == platform::kNoFile ? LockKind::None : platform::setLock(handle, held, want, millisecondsLeft(deadline));
        guard.lock();
        lock.handle = handle;
        lock.held = now;
        lock.changing = false;
        gChanged.notify_all();
        if (!covers(now, want)) {
            dropIfUnused(it);
            return false;
        }
    }
    ++handlesOf(lock, writer);
    return true;
}

void unlockForHandle(const platform::FileId& id, bool writer) {
    std::lock_guard<std::mutex> guard(gMutex);
    const auto it = gLocks.find(id);
    if (it == gLocks.end()) return;
    FileLock& lock = it->second;
    uint32_t& handles = handlesOf(lock, writer);
    if (handles > 0) --handles;
    if (lock.readers == 0 && lock.writers == 0) {
        dropIfUnused(it);
        return;
    }
    // The last writer has closed: readers of other processes may come in beside ours.
    if (lock.writers == 0 && lock.held == LockKind::Exclusive && !lock.changing)
        lock.held = platform::setLock(lock.handle, LockKind::Exclusive, LockKind::Shared, 0);
}

}  // namespace orvkrnu
