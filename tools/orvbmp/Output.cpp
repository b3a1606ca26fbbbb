#include "tools/orvbmp/Output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/Api.h"
#include "orvkrnu/Control.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Streams.h"
#include "tools/orvbmp/System.h"

namespace orvbmp {

namespace fs = std::filesystem;

namespace {

// 64 random bits a name: only a folder that someone fills with names like ours runs out.
constexpr int kNameTries = 16;
// How often an edit starts again, at least, because FILE appeared, or was replaced by
// another run or a program that does not take its lock, while the edit was being made;
// past these it goes on until the lock wait has passed.
constexpr int kRounds = 8;
// The longest pause between two rounds: runs that overtook each other then start
// again at random moments, and one of them gets through first.
constexpr int kMostPauseMs = 200;
// The bytes of FILE's name kept in a temporary name, which must stay within the 255
// bytes a name may have.
constexpr size_t kNameKept = 160;
constexpr int32_t kCopyChunk = 64 * 1024;

// The random part of a temporary name: the system's randomness, or under test a seeded sequence.
std::string randomPart() {
    static std::mutex mutex;
    static std::optional<std::mt19937_64> seeded = []() -> std::optional<std::mt19937_64> {
        const char* seed = std::getenv("ORVBMP_TEST_NAME_SEED");
        if (seed == nullptr || *seed == 0) return std::nullopt;
        return std::mt19937_64(std::strtoull(seed, nullptr, 10));
    }();
    uint64_t value = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (seeded) {
            value = (*seeded)();
        } else {
            static std::random_device device;
            value = (static_cast<uint64_t>(device()) << 32) | device();
        }
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string folderOf(const fs::path& target) {
    const fs::path folder = target.parent_path();
    return folder.empty() ? "." : orv::pathText(folder);
}

// A name in `folder` for a file of this run's that belongs to `target`: ".NAME." and `kind`.
fs::path nameFor(const std::string& folder, const fs::path& target, const std::string& kind) {
    std::string name = orv::pathText(target.filename());
    if (name.size() > kNameKept) {
        size_t n = kNameKept;
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;  // not inside a UTF-8 character
        name.resize(n);
    }
    return orv::filePath(folder) / orv::filePath("." + name + "." + kind);
}

fs::path temporaryName(const std::string& folder, const fs::path& target) {
    return nameFor(folder, target, "orvbmp-" + randomPart());
}

// How a failure of an output or an edit is put: "cannot write OUT: why" or "cannot edit FILE: why".
using Say = std::string (*)(const std::string& file, const std::string& why);

// The first symbolic link that reaching `path` follows (in its folders, at its end,
// and in what those links lead to, as canonical() walks them) that sys::mayFollowLink
// refuses, with why; nothing when every link may be followed. `end` gets the status of
// the path's last name as the walk found it, when it walked there through no link.
std::optional<std::pair<fs::path, std::string>> unsafeLinkOn(const fs::path& path, std::optional<fs::file_status>& end) {
    end.reset();
    constexpr int kMostLinks = 40;  // as many as the system follows; more is a loop, which fails later
    std::error_code ec;
    fs::path at = path.is_absolute() ? path.root_path() : fs::current_path(ec);
    std::vector<fs::path> rest;  // the names still to walk, the next one last
    const auto walkAlso = [&rest](const fs::path& p) {
        const fs::path relative = p.relative_path();
        const std::vector<fs::path> parts(relative.begin(), relative.end());
        rest.insert(rest.end(), parts.rbegin(), parts.rend());
    };
    walkAlso(path);
    for (int links = 0; !rest.empty();) {
        const fs::path part = rest.back();
        rest.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / part;
        const fs::file_status status = fs::symlink_status(next, ec);
        if (status.type() != fs::file_type::symlink) {
            at = next;
            if (rest.empty() && links == 0 && (!ec || status.type() == fs::file_type::not_found)) end = status;
            continue;
        }
        std::string why;
        if (!sys::mayFollowLink(orv::pathText(next), why)) return std::make_pair(next, why);
        const fs::path to = fs::read_symlink(next, ec);
        if (ec || ++links > kMostLinks) return std::nullopt;
        if (to.is_absolute()) at = to.root_path();
        walkAlso(to);
    }
    return std::nullopt;
}

// The file a name stands for, and whether it exists. A symbolic link stands for its
// target, which is replaced in the link's stead; a link that leads nowhere is refused,
// and so is a name of something other than a regular file, and a path through a link
// that anyone but the user or its folder's owner may have planted in a shared folder.
Failure resolve(const std::string& name, Say say, fs::path& target, bool& exists) {
    std::error_code ec;
    target = orv::filePath(name);
    exists = false;
    std::optional<fs::file_status> walked;
    if (const auto unsafe = unsafeLinkOn(target, walked)) {
        const bool itself = unsafe->first == fs::absolute(target, ec).lexically_normal();
        return say(name, (itself ? "it is " : "its path goes through " + orv::pathText(unsafe->first) + ", ") +
                             unsafe->second + ": orvbmp does not follow it");
    }
    const fs::file_status own = walked ? *walked : fs::symlink_status(target, ec);
    if (own.type() == fs::file_type::not_found) return std::nullopt;
    if (ec == std::errc::filename_too_long) return say(name, pathTooLong());
    if (own.type() == fs::file_type::symlink) {
        const fs::path resolved = fs::canonical(target, ec);
        if (ec) {
            const fs::path to = fs::read_symlink(target, ec);
            return say(name, "it is a symbolic link to " + orv::pathText(to) + ", which does not exist: orvbmp makes no "
                             "file through a link");
        }
        target = resolved;
    }
    const fs::file_status status = fs::status(target, ec);
    if (status.type() == fs::file_type::directory) return say(name, "it is a folder");
    if (status.type() != fs::file_type::regular) return say(name, "it is not a regular file");
    exists = true;
    return std::nullopt;
}

bool existsNow(const fs::path& target) {
    std::error_code ec;
    return fs::symlink_status(target, ec).type() != fs::file_type::not_found;
}

// A new file of this run's in `folder`. Denied (the user may not write the folder) is
// told apart, for an edit to go elsewhere.
Failure createIn(const std::string& folder, const fs::path& target, const std::string& shown, Say say, sys::NewFile& file,
                 bool* denied = nullptr) {
    std::string why;
    for (int i = 0; i < kNameTries; ++i) {
        switch (sys::createNew(orv::pathText(temporaryName(folder, target)), file, why)) {
            case sys::Created::Yes: return std::nullopt;
            case sys::Created::NameTaken: continue;
            case sys::Created::Denied:
                if (denied != nullptr) *denied = true;
                [[fallthrough]];
            case sys::Created::Failed: return say(shown, "cannot create a new file in " + folder + ": " + why);
        }
    }
    return say(shown, "every one of " + std::to_string(kNameTries) + " random names for a new file in " + folder +
                          " is taken");
}

// Where the run's files for `target` go: beside it, or, for a file that exists in a
// folder the user may not write, in the user's own state folder, from where nothing
// can be renamed over it: the edit is then made in place.
Failure createFor(const fs::path& target, bool exists, const std::string& shown, Say say, sys::NewFile& file,
                  std::string& folder) {
    folder = folderOf(target);
    bool denied = false;
    Failure why = createIn(folder, target, shown, say, file, &denied);
    if (!why || !denied || !exists) return why;
    std::string because;
    const std::string state = sys::stateFolder(true, because);
    if (state.empty()) return why;
    folder = state;
    return createIn(folder, target, shown, say, file);
}

// The backup an edit in place keeps of the file while it changes it, in the folder of
// the edit's files. It is named after the file it belongs to, by name and identity,
// so that it is never put back into another file of that name.
std::optional<fs::path> backupName(const std::string& folder, const fs::path& target) {
    orvkrnu::FileIdentity id;
    const std::u16string wide = orv::widePath(orv::pathText(target));
    if (!orvkrnu::identityOfName(wide.c_str(), id)) return std::nullopt;
    char key[48];
    std::snprintf(key, sizeof key, "orvbmp-backup-%llx-%llx", static_cast<unsigned long long>(id.volume),
                  static_cast<unsigned long long>(id.index));
    return nameFor(folder, target, key);
}

// Removes the unfinished file and passes on why it was given up: the step's own
// failure, never the clean-up's.
Failure discarded(sys::NewFile& file, const Failure& why) {
    sys::discard(file);
    return why;
}

Failure heldMessage(const orv::HeldFile& held, orv::HeldFile::Outcome outcome, const std::string& shown, Say say) {
    switch (outcome) {
        case orv::HeldFile::Outcome::NotAFile: return say(shown, "it is not a regular file");
        case orv::HeldFile::Outcome::NotWritable: return say(shown, held.why());
        case orv::HeldFile::Outcome::Busy: return say(shown, "another program has the file open; try again when it has closed it");
        case orv::HeldFile::Outcome::Unsettled: return say(shown, "other programs kept replacing it; try again");
        case orv::HeldFile::Outcome::Held:
        case orv::HeldFile::Outcome::Absent: break;
    }
    return std::nullopt;
}

// The held file's bytes into the new file.
Failure copyHeld(orv::HeldFile& held, const sys::NewFile& copy, const std::string& shown) {
    std::vector<uint8_t> chunk(kCopyChunk);
    std::string why;
    for (;;) {
        const int32_t n = held.read(chunk.data(), kCopyChunk);
        if (n < 0) return editMessage(shown, "it could not be read");
        if (n == 0) return std::nullopt;
        if (!sys::writeAll(copy, chunk.data(), static_cast<size_t>(n), why)) return editMessage(shown, why);
    }
}

// The flushes left for flushDeferred(): the new files placed unflushed, and the folders.
struct Deferred {
    std::mutex mutex;
    bool on = false;
    std::vector<std::string> files;
    std::vector<std::string> folders;
};
Deferred& deferred() {
    static Deferred d;
    return d;
}

bool deferring() {
    Deferred& d = deferred();
    std::lock_guard<std::mutex> guard(d.mutex);
    return d.on;
}

// The finished file on the disk (unless its flush is deferred), with the permission
// bits `mode` where it replaces no file.
Failure ready(sys::NewFile& file, std::optional<uint32_t> mode, const std::string& shown, Say say, bool flush = true) {
    std::string why;
    if ((mode && !sys::setPermissions(file, *mode, why)) || (flush && !sys::syncFile(file, why))) return say(shown, why);
    if (!sys::stillNamed(file)) return say(shown, "another program moved its new file away");
    return std::nullopt;
}

// Puts back a backup that an edit in place left when it was killed, so that the file
// is again the one before that edit and not part of each. The caller holds the file.
// Only a backup of the user's own with no other link is trusted.
Failure recover(const fs::path& target, const std::string& shown, Say say) {
    const sys::Uninterrupted whole;
    std::string why;
    std::vector<std::string> folders{folderOf(target)};
    if (std::string state = sys::stateFolder(false, why); !state.empty()) folders.push_back(state);
    for (const std::string& folder : folders) {
        const std::optional<fs::path> backup = backupName(folder, target);
        if (!backup || !existsNow(*backup)) continue;
        const std::string name = orv::pathText(*backup);
        sys::NewFile from, to;
        if (!sys::openExisting(name, true, from, why))
            return say(shown, "an edit that did not finish left its backup " + name + ", which cannot be opened: " + why);
        if (!sys::ownedAlone(from)) {
            sys::close(from);
            return say(shown, name + " looks like a backup of it, but it is not yours alone; both are left as they are");
        }
        const bool restored = sys::openExisting(orv::pathText(target), false, to, why) && sys::copyContents(from, to, why) &&
                              sys::syncFile(to, why);
        sys::close(from);
        sys::close(to);
        if (!restored)
            return say(shown, "an edit that did not finish left its backup " + name + ", which could not be put back: " + why);
        if (!sys::removeName(name, why)) warn(name + " is put back into " + shown + " but cannot be removed: " + why);
        sys::syncFolder(folder, why);
        warn(shown + " is put back as it was before an edit that did not finish, from " + name);
    }
    return std::nullopt;
}

// Makes the edit in the file itself, for a file whose owner, group, attributes or
// links a new file cannot keep, or whose folder the user may not write. The caller
// holds the file throughout. A complete backup is written and flushed beside the
// run's files first, then the new bytes go into the file, which is flushed, and then
// the backup is removed; a kill part way leaves the backup, which the next run puts back.
Failure editInPlace(sys::NewFile& edited, const fs::path& target, const std::string& folder, const std::string& shown,
                    Say say) {
    const std::optional<fs::path> backupPath = backupName(folder, target);
    if (!backupPath) return say(shown, "it is gone");
    const std::string backupText = orv::pathText(*backupPath);
    const sys::Uninterrupted whole;
    sys::NewFile original, backup;
    std::string why;
    if (!sys::openExisting(orv::pathText(target), false, original, why)) return say(shown, why);
    const auto fail = [&](const Failure& failure) {
        sys::close(original);
        sys::discard(backup);
        return failure;
    };
    if (Failure bad = createIn(folder, target, shown, say, backup)) return fail(bad);
    if (!sys::copyContents(original, backup, why) || !sys::syncFile(backup, why))
        return fail(say(shown, "its backup could not be written: " + why));
    bool taken = false;
    if (!sys::placeAt(backup, backupText, taken, why) || !sys::syncFolder(folder, why)) {
        if (backup.name.empty()) sys::removeName(backupText, why);
        return fail(say(shown, "its backup could not be put in place: " + why));
    }
    if (!sys::copyContents(edited, original, why) || !sys::syncFile(original, why)) {
        // The old bytes back at once, from the backup still open.
        std::string again;
        const bool back = sys::copyContents(backup, original, again) && sys::syncFile(original, again);
        sys::close(backup);
        if (back) sys::removeName(backupText, again);
        return fail(say(shown, why + (back ? "" : "; its old bytes are in " + backupText +
                                                      ", which the next run of orvbmp on it puts back")));
    }
    sys::close(original);
    sys::close(backup);
    if (!sys::removeName(backupText, why) || !sys::syncFolder(folder, why))
        warn(shown + " is edited, but its backup " + backupText + " could not be removed: " + why);
    sys::discard(edited);
    return std::nullopt;
}

// After the rename the new file is the user's; a folder that cannot be flushed puts it at risk in a crash.
void settle(sys::NewFile& file, const fs::path& target, const std::string& shown, bool flushed = true) {
    sys::close(file);
    {
        Deferred& d = deferred();
        std::lock_guard<std::mutex> guard(d.mutex);
        if (d.on) {
            if (!flushed) d.files.push_back(orv::pathText(target));
            const std::string folder = folderOf(target);
            if (std::find(d.folders.begin(), d.folders.end(), folder) == d.folders.end()) d.folders.push_back(folder);
            return;
        }
    }
    std::string why;
    if (!sys::syncFolder(folderOf(target), why))
        warn(shown + " is written, but its folder could not be flushed to the disk (" + why +
             "): a crash of the system may yet lose it");
}

// Runs a step that writes the new file; one that runs out of memory or throws fails
// as any other does, so that its unfinished file is removed and the user's left alone.
Failure guarded(const std::function<Failure(const std::string&)>& step, const std::string& name,
                const std::string& shown, Say say) {
    try {
        return step(name);
    } catch (const std::bad_alloc&) {
        return say(shown, "not enough memory");
    } catch (const std::exception& e) {
        return say(shown, e.what());
    }
}

}  // namespace

Failure replaceFile(const std::string& name, const Produce& step, const Replacement& how) {
    const Say say = how.fromOld ? editMessage : writeMessage;      // what the file is to this run
    const Say sayHeld = how.fromOld ? editMessage : replaceMessage;  // when the file there keeps it from this run
    fs::path target;
    bool existed = false;
    const Failure unusable = resolve(name, say, target, existed);
    if (how.created != nullptr) *how.created = !existed;  // no file to leave unchanged
    if (unusable) return unusable;
    // A new file is written once, before anything is held; a copy to edit is made
    // from the file each round finds.
    sys::NewFile file;
    std::string folder;  // where this run's files go
    if (!how.fromOld) {
        if (Failure why = createFor(target, existed, name, say, file, folder)) return why;
        if (Failure why = guarded(step, file.openName, name, say)) return discarded(file, why);
    }
    // A round whose new file was made on a file that is gone drops it; a new file
    // that does not depend on the old one stays for the next round, which starts
    // after a random pause, longer each round.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(orvkrnu::lockWait());
    int round = 0;
    const auto again = [&] {
        if (how.fromOld) sys::discard(file);
        static thread_local std::minstd_rand pauses(std::random_device{}());
        const int most = std::min(kMostPauseMs, 4 << std::min(round, 8));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, most)(pauses)));
    };
    std::string why;
    for (; round < kRounds || std::chrono::steady_clock::now() < deadline; ++round) {
        bool flushed = true;  // the new file went to the disk before its rename
        // Held while it is replaced, so that an edit of the old file by another run
        // finishes first and is not lost, and a later one builds on this file.
        orv::HeldFile held;
        // A new file's first round goes by the look resolve() took: a file that appeared
        // since makes the rename that never replaces fail, and the next round hold it.
        bool exists = round == 0 && !existed && !how.fromOld ? false : existsNow(target);
        if (exists) {
            if (how.onlyNew && !existed)
                return discarded(file, say(name, "a file of that name appeared meanwhile; it is left as it is"));
            sys::waitForReplacement(orv::pathText(target));
            const orv::HeldFile::Outcome outcome = held.hold(orv::pathText(target));
            if (outcome == orv::HeldFile::Outcome::Absent) {
                exists = false;
            } else if (Failure bad = heldMessage(held, outcome, name, sayHeld)) {
                return discarded(file, bad);
            } else if (sys::beingReplaced(orv::pathText(target))) {
                held.release();  // for the run that is replacing it, which then goes first
                again();
                continue;
            } else if (Failure bad = recover(target, name, say)) {
                return discarded(file, bad);
            }
        }
        if (how.created != nullptr) *how.created = !exists;
        if (how.fromOld) {
            if (Failure bad = createFor(target, exists, name, say, file, folder)) return bad;
            if (exists)
                if (Failure bad = copyHeld(held, file, name)) return discarded(file, bad);
            if (Failure bad = guarded(step, file.openName, name, say)) return discarded(file, bad);
        }
        if (exists) {
            // The new file keeps what the old one has; where it cannot, the edit goes
            // into the old file itself.
            sys::Kept kept = sys::Kept::NotExactly;
            std::string because;
            if (folder == folderOf(target)) kept = sys::keepAttributes(file, orv::pathText(target), because);
            if (kept == sys::Kept::Failed) return discarded(file, say(name, because));
            if (!held.stillNamedBy(orv::pathText(target))) {
                again();  // replaced by a program that does not take the lock: made again on its file
                continue;
            }
            if (kept == sys::Kept::NotExactly) {
                if (Failure bad = editInPlace(file, target, folder, name, say)) return discarded(file, bad);
                return std::nullopt;
            }
            if (Failure bad = ready(file, std::nullopt, name, writeMessage)) return discarded(file, bad);
            if (!held.stillNamedBy(orv::pathText(target))) {
                again();
                continue;
            }
            const sys::Replaced replaced = sys::replaceWith(file, orv::pathText(target), why, [&] { held.release(); });
            if (replaced == sys::Replaced::Overtaken) {
                again();  // another run got there first: made again on the file there is now
                continue;
            }
            if (replaced == sys::Replaced::Failed) return discarded(file, replaceMessage(name, why));
        } else {
            // A batch may flush its new files together at its end: a file that replaces
            // none puts no old one at risk.
            flushed = !deferring();
            if (Failure bad = ready(file, sys::defaultPermissions(), name, writeMessage, flushed)) return discarded(file, bad);
            bool taken = false;
            if (!sys::placeAt(file, orv::pathText(target), taken, why)) {
                if (!taken) return discarded(file, writeMessage(name, why));
                again();  // another run made FILE first: the edit goes into that one
                continue;
            }
        }
        settle(file, target, name, flushed);
        return std::nullopt;
    }
    return discarded(file, sayHeld(name, "other programs kept replacing it; try again"));
}

Failure writeOutput(const std::string& out, const Produce& produce, bool onlyNew) {
    if (isStream(out)) return writeStandardOutput(produce);
    return replaceFile(out, produce, {.fromOld = false, .onlyNew = onlyNew});
}

void deferFlushes() {
    Deferred& d = deferred();
    std::lock_guard<std::mutex> guard(d.mutex);
    d.on = true;
}

Failure flushDeferred() {
    Deferred& d = deferred();
    std::vector<std::string> files, folders;
    {
        std::lock_guard<std::mutex> guard(d.mutex);
        d.on = false;
        files.swap(d.files);
        folders.swap(d.folders);
    }
    // Each folder's file system at once, where the system can: the new files' bytes and
    // the folder's names with them. Elsewhere the files first, then the folders that
    // hold their names.
    Failure first;
    std::string why;
    std::vector<std::string> unsynced;
    for (const std::string& f : folders) {
        const sys::Synced synced = sys::syncFileSystem(f, why);
        if (synced == sys::Synced::Unavailable) unsynced.push_back(f);
        if (synced == sys::Synced::Failed && !first) first = "the new files in " + f + " could not be flushed to the disk (" + why + ")";
    }
    for (const std::string& f : files) {
        if (std::find(unsynced.begin(), unsynced.end(), folderOf(orv::filePath(f))) == unsynced.end()) continue;
        // One another program has removed meanwhile is not this run's to keep.
        if (!sys::syncNamed(f, why) && existsNow(orv::filePath(f)) && !first)
            first = f + " is written, but could not be flushed to the disk (" + why + ")";
    }
    for (const std::string& f : unsynced)
        if (!sys::syncFolder(f, why) && !first) first = "the folder " + f + " could not be flushed to the disk (" + why + ")";
    return first;
}

Failure editCopy(const std::string& file, const Edit& edit, bool* created) {
    return replaceFile(file, edit, {.fromOld = true, .created = created});
}

}  // namespace orvbmp
