#pragma once

// convert's parts that the batch (convert --to F --out-dir DIR) shares with the
// forms of one input, and the batch itself.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/Api.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

// What every picture written takes from the command line.
struct Writing {
    OutputKind kind;
    int32_t bits = 0;  // 0: the format's default for the picture
    std::optional<Hotspot> hotspot;
};

// IN to OUT. An icon or cursor file written as an icon or cursor keeps every page unless
// `page` names one; otherwise that page (the first unless named) is written, a cursor
// page written as a cursor with its hot spot unless one is given, and a file with more
// pages than were written says so. IN is held from its description to its last load.
// `pages`, when given, gets the number of pages IN holds once it is read.
Failure convertFile(const std::string& in, std::optional<int32_t> page, const std::string& out, const Writing& w,
                    int32_t* pages = nullptr);
// Every page of IN, to the names `nameOf` gives; the failures, one a page. `pages` and
// `written`, when given, get the pages IN holds and the names written.
std::vector<std::string> convertAllPages(const std::string& in, const Writing& w,
                                         const std::function<std::string(int32_t)>& nameOf, int32_t* pages = nullptr,
                                         std::vector<std::string>* written = nullptr);
// The folder, "x", page 2 and ".png" give "folder/x-2.png".
std::string numbered(const std::filesystem::path& folder, const std::string& stem, int32_t page,
                     const std::string& extension);
Failure makeFolder(const std::string& dir);
// One a core this process may run on.
uint64_t defaultThreads();

struct BatchRequest {
    std::vector<std::string> files;        // the operands
    std::optional<std::string> filesFrom;  // --files-from: a list of names, "-" for standard input
    bool nulSeparated = false;             // -0: the list's names end in NUL, not in a newline
    bool json = false;                     // --json: a line for each input as it finishes
    std::string dir;
    std::optional<int32_t> page;
    bool allPages = false;
    uint64_t threads = 1;
};

// convert --to F --out-dir DIR FILE...: each input on a pool of threads; the exit status.
int convertMany(const BatchRequest& request, const Writing& w);

}  // namespace orvbmp
