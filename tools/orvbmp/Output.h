#pragma once

// Every file orvbmp writes or edits goes through these two calls, so that a user's
// file is only ever replaced whole by a finished new one: a refused or failed write
// leaves OUT (or FILE) exactly as it was and no temporary file behind.

#include <functional>
#include <optional>
#include <string>

namespace orvbmp {

// Why a step failed, in words for a person; nothing when it succeeded.
using Failure = std::optional<std::string>;

// produce(temp) writes the whole new file at `temp`, a fresh path in OUT's folder
// (absent or empty when produce starts). When it succeeds the new file replaces OUT;
// otherwise the temporary file is removed and its failure returned.
using Produce = std::function<Failure(const std::string& temp)>;
Failure writeOutput(const std::string& out, const Produce& produce);

// edit(copy) changes a copy of FILE at a fresh path in FILE's folder; when it
// succeeds the copy replaces FILE. A FILE that does not exist yet starts as an absent
// copy, and `created` (when given) tells the caller so.
using Edit = std::function<Failure(const std::string& copy)>;
Failure editCopy(const std::string& file, const Edit& edit, bool* created = nullptr);

}  // namespace orvbmp
