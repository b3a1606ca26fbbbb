#pragma once

// Every file orvbmp writes or edits goes through these calls, so that a user's file
// is only ever replaced whole by a finished new one. The new file is created beside
// the old one under a random name, only where no name exists (never through a
// symbolic link), written, flushed to the disk, given the old file's owner, group,
// extended attributes and mode, and renamed over it; then the folder is flushed. A
// refused or failed write, a full disk or a kill leaves the old file exactly as it
// was. An edit holds the old file's exclusive lock (through the kernel) from the copy
// to the rename, so that edits by several runs at once each build on the one before.
//
// Where the new file cannot have all the old one has (another owner, an attribute
// the user may not set, a second link, a folder the user may not write), the new
// bytes go into the old file itself, still under its lock, after a complete flushed
// backup ".FILE.orvbmp-backup-DEVICE-INODE"; a run that finds such a backup, left by
// a run killed part way, puts it back before anything else.
//
// A name that is a symbolic link stands for its target, which is replaced and the
// link kept; a link that leads nowhere is refused, since the file it would create
// lies wherever the link's author chose.
//
// Test only: ORVBMP_TEST_NAME_SEED=N makes the random names predictable: the k-th
// name a run tries for FILE is ".FILE.orvbmp-" and the k-th value of
// std::mt19937_64(N) in 16 lower-case hex digits.

#include <functional>
#include <optional>
#include <string>

namespace orvbmp {

// Why a step failed, in words for a person; nothing when it succeeded.
using Failure = std::optional<std::string>;

// step(temp) writes the whole new file into `temp`, an empty file or a copy of FILE in
// FILE's folder that only this run uses. When it succeeds the new file replaces FILE;
// otherwise it is removed and its failure returned. Every output and every edit goes
// through this one routine.
using Produce = std::function<Failure(const std::string& temp)>;
struct Replacement {
    // The step edits a copy of FILE, made while FILE is held, and is made again on
    // the file there is when another program replaces FILE meanwhile. Otherwise the
    // step writes a new file from nothing, once, before FILE is held.
    bool fromOld = false;
    // A FILE that did not exist at the start but does by the time the new file is
    // ready is left alone and refused.
    bool onlyNew = false;
    // Set to whether the run found no FILE (so there was none to leave unchanged).
    bool* created = nullptr;
};
Failure replaceFile(const std::string& file, const Produce& step, const Replacement& how);

// An output: produce(temp) writes the new file, which then replaces OUT.
Failure writeOutput(const std::string& out, const Produce& produce, bool onlyNew = false);

// A run that writes many new files (the batch) may flush them to the disk together
// rather than one by one, which costs a flush of the disk each. While deferred, an
// output that replaces no file is renamed into place before its flush (no old file
// is at risk: a crash can only lose a new one), and no folder is flushed; an output
// that replaces a file is still flushed before the rename, so the old file is lost to
// nothing. flushDeferred() flushes every file and folder so left, and ends the
// deferral; it fails with the first that cannot be flushed.
void deferFlushes();
Failure flushDeferred();

// edit(copy) changes a copy of FILE, in FILE's folder; when it succeeds the copy
// replaces FILE. A FILE that does not exist yet starts as an empty copy, and `created`
// (when given) tells the caller so; the new file is then placed only where no file
// has appeared meanwhile, else the edit is made again on that one.
using Edit = Produce;
Failure editCopy(const std::string& file, const Edit& edit, bool* created = nullptr);

}  // namespace orvbmp
