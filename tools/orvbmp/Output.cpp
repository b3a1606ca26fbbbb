#include "tools/orvbmp/Output.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "api/Api.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/System.h"

namespace orvbmp {

namespace fs = std::filesystem;

namespace {

// 64 random bits a name: only a folder that someone fills with names like ours runs out.
constexpr int kNameTries = 16;
// How often an edit starts again because FILE appeared, or was replaced by a program
// that does not take its lock, while the edit was being made.
constexpr int kRounds = 8;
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

fs::path temporaryName(const fs::path& target) {
    std::string name = orv::pathText(target.filename());
    if (name.size() > kNameKept) {
        size_t n = kNameKept;
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;  // not inside a UTF-8 character
        name.resize(n);
    }
    return orv::filePath(folderOf(target)) / orv::filePath("." + name + ".orvbmp-" + randomPart());
}

// How a failure of an output or an edit is put: "cannot write OUT: why" or "cannot edit FILE: why".
using Say = std::string (*)(const std::string& file, const std::string& why);

// The first symbolic link that reaching `path` follows (in its folders, at its end,
// and in what those links lead to, as canonical() walks them) that sys::mayFollowLink
// refuses, with why; nothing when every link may be followed.
std::optional<std::pair<fs::path, std::string>> unsafeLinkOn(const fs::path& path) {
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
        if (fs::symlink_status(next, ec).type() != fs::file_type::symlink) {
            at = next;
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
    if (const auto unsafe = unsafeLinkOn(target)) {
        const bool itself = unsafe->first == fs::absolute(target, ec).lexically_normal();
        return say(name, (itself ? "it is " : "its path goes through " + orv::pathText(unsafe->first) + ", ") +
                             unsafe->second + ": orvbmp does not follow it");
    }
    const fs::file_status own = fs::symlink_status(target, ec);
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

uint32_t permissionsOf(const fs::path& target) {
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    if (ec) return sys::defaultPermissions();
    return static_cast<uint32_t>(status.permissions() & fs::perms::all);
}

Failure createBeside(const fs::path& target, const std::string& shown, Say say, sys::NewFile& file) {
    std::string why;
    for (int i = 0; i < kNameTries; ++i) {
        switch (sys::createNew(orv::pathText(temporaryName(target)), file, why)) {
            case sys::Created::Yes: return std::nullopt;
            case sys::Created::NameTaken: continue;
            case sys::Created::Failed: return say(shown, "cannot create a new file in " + folderOf(target) + ": " + why);
        }
    }
    return say(shown, "every one of " + std::to_string(kNameTries) + " random names for a new file in " +
                          folderOf(target) + " is taken");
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
        case orv::HeldFile::Outcome::Busy: return say(shown, "another program is changing it and has not finished; try again later");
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

// The finished file on the disk with the permission bits it will have in its place.
Failure ready(sys::NewFile& file, uint32_t mode, const std::string& shown, Say say) {
    std::string why;
    if (!sys::syncFile(file, why) || !sys::setPermissions(file, mode, why)) return say(shown, why);
    if (!sys::stillNamed(file)) return say(shown, "another program moved its new file away");
    return std::nullopt;
}

// After the rename the new file is the user's; a folder that cannot be flushed puts it at risk in a crash.
void settle(sys::NewFile& file, const fs::path& target, const std::string& shown) {
    sys::close(file);
    std::string why;
    if (!sys::syncFolder(folderOf(target), why))
        warn(shown + " is written, but its folder could not be flushed to the disk (" + why +
             "): a crash of the system may yet lose it");
}

// Runs a step that writes the new file; one that runs out of memory fails as any
// other does, so that its unfinished file is removed and the user's left alone.
Failure guarded(const std::function<Failure(const std::string&)>& step, const std::string& name,
                const std::string& shown, Say say) {
    try {
        return step(name);
    } catch (const std::bad_alloc&) {
        return say(shown, "not enough memory");
    }
}

}  // namespace

Failure writeOutput(const std::string& out, const Produce& produce, bool onlyNew) {
    fs::path target;
    bool exists = false;
    if (Failure why = resolve(out, writeMessage, target, exists)) return why;
    sys::NewFile file;
    if (Failure why = createBeside(target, out, writeMessage, file)) return why;
    if (Failure why = guarded(produce, file.openName, out, writeMessage)) return discarded(file, why);
    std::string why;
    for (int round = 0; round < kRounds; ++round) {
        if (existsNow(target)) {
            if (onlyNew && !exists)
                return discarded(file, writeMessage(out, "a file of that name appeared meanwhile; it is left as it is"));
            // Held while it is replaced, so that an edit of the old file by another run
            // finishes first and is not lost, and a later one builds on this file.
            orv::HeldFile held;
            const orv::HeldFile::Outcome outcome = held.hold(orv::pathText(target));
            if (outcome == orv::HeldFile::Outcome::Absent) continue;
            if (Failure bad = heldMessage(held, outcome, out, replaceMessage)) return discarded(file, bad);
            if (Failure bad = ready(file, permissionsOf(target), out, writeMessage)) return discarded(file, bad);
            if (!held.stillNamedBy(orv::pathText(target))) continue;
            const sys::Replaced replaced = sys::replaceWith(file, orv::pathText(target), why, [&] { held.release(); });
            if (replaced == sys::Replaced::Overtaken) continue;
            if (replaced == sys::Replaced::Failed) return discarded(file, replaceMessage(out, why));
        } else {
            if (Failure bad = ready(file, sys::defaultPermissions(), out, writeMessage)) return discarded(file, bad);
            bool taken = false;
            if (!sys::placeAt(file, orv::pathText(target), taken, why)) {
                if (taken) continue;
                return discarded(file, writeMessage(out, why));
            }
        }
        settle(file, target, out);
        return std::nullopt;
    }
    return discarded(file, replaceMessage(out, "other programs kept replacing it; try again"));
}

Failure editCopy(const std::string& file, const Edit& edit, bool* created) {
    fs::path target;
    bool exists = false;
    const Failure unusable = resolve(file, editMessage, target, exists);
    if (created != nullptr) *created = !exists;  // no file to leave unchanged
    if (unusable) return unusable;
    std::string why;
    for (int round = 0; round < kRounds; ++round) {
        orv::HeldFile held;
        exists = existsNow(target);
        if (exists) {
            const orv::HeldFile::Outcome outcome = held.hold(orv::pathText(target));
            if (outcome == orv::HeldFile::Outcome::Absent) {
                exists = false;
            } else if (Failure bad = heldMessage(held, outcome, file, editMessage)) {
                return bad;
            }
        }
        if (created != nullptr) *created = !exists;
        sys::NewFile copy;
        if (Failure bad = createBeside(target, file, editMessage, copy)) return bad;
        if (exists)
            if (Failure bad = copyHeld(held, copy, file)) return discarded(copy, bad);
        if (Failure bad = guarded(edit, copy.openName, file, editMessage)) return discarded(copy, bad);
        const uint32_t mode = exists ? permissionsOf(target) : sys::defaultPermissions();
        if (Failure bad = ready(copy, mode, file, writeMessage)) return discarded(copy, bad);
        if (exists) {
            // Replaced by a program that does not take the lock: the edit is made again on its file.
            if (!held.stillNamedBy(orv::pathText(target))) {
                sys::discard(copy);
                continue;
            }
            const sys::Replaced replaced = sys::replaceWith(copy, orv::pathText(target), why, [&] { held.release(); });
            if (replaced == sys::Replaced::Overtaken) {
                sys::discard(copy);  // made on the file that was there: made again on the one there is now
                continue;
            }
            if (replaced == sys::Replaced::Failed) return discarded(copy, replaceMessage(file, why));
        } else {
            bool taken = false;
            if (!sys::placeAt(copy, orv::pathText(target), taken, why)) {
                sys::discard(copy);
                if (taken) continue;  // another run made FILE first: the edit goes into that one
                return writeMessage(file, why);
            }
        }
        settle(copy, target, file);
        return std::nullopt;
    }
    return editMessage(file, "other programs kept replacing it; try again");
}

}  // namespace orvbmp
