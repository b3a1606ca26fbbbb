#pragma once

// The facts check finds in an icon or cursor file, and the verdict of each family of
// readers on them, from the rules of api/IconReaders, for check.

#include <cstdint>
#include <string>
#include <vector>

#include "api/IconReaders.h"
#include "tools/orvbmp/IconFile.h"

namespace orvbmp {

// The facts, families and rules live with the API, where the icon writer's defaults
// and the reader tests take them from too.
using orv::Effect;
using orv::isHeld;
using orv::Fact;
using orv::kReaderFamilies;
using orv::readerKey;
using orv::readerName;
using orv::Reader;
using orv::Rule;
using orv::ruleFor;

struct Finding {
    Fact fact;
    int32_t page = 0;    // 0: the file as a whole
    std::string detail;  // what was found, for a person
};

// What the caller says the file is for, where a fact depends on it.
enum class Purpose { Any, Favicon, Application };

// The facts of a file, page by page in directory order, then those of the file as a whole.
std::vector<Finding> findFacts(const IconFile& file, Purpose purpose);

// The page a reader that shows one page shows (python3-pil and a browser's <img>: the
// largest the directory gives; gdk-pixbuf: the largest bitmap page; the last of equals);
// 0 for a reader that reads every page.
int32_t shownPage(const IconFile& file, Reader reader);

struct Verdict {
    Reader reader;
    bool fine = true;
    std::vector<std::pair<const Finding*, const Rule*>> reasons;  // in the order of the findings
};
// Per family: fine unless a finding breaks it or it skips every page.
std::vector<Verdict> verdicts(const IconFile& file, const std::vector<Finding>& findings);

}  // namespace orvbmp
