// check and fix on any bytes taken as an icon or cursor file. The facts and verdicts
// of every file come out without a fault, and fix's rewrite is a file that needs no
// further fixing: every image inside it, and fixing it again changes nothing.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/orvbmp/IconFile.h"
#include "tools/orvbmp/Readers.h"

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvbmp;
    IconFile file;
    parseIconFile(std::vector<uint8_t>(data, data + size), file);
    for (Purpose purpose : {Purpose::Any, Purpose::Favicon, Purpose::Application}) {
        const std::vector<Finding> findings = findFacts(file, purpose);
        // verdicts passes over a page it has no image for, so a wrong page number would go unseen there.
        for (const Finding& f : findings)
            require(f.page >= 0 && static_cast<size_t>(f.page) <= file.images.size(), "a finding names a page of the file");
        const std::vector<Verdict> all = verdicts(file, findings);
        require(all.size() == std::size(kReaderFamilies), "a verdict for every reader family");
    }
    if (!file.directory || file.directoryCut) return 0;
    std::vector<uint8_t> fixed;
    std::vector<std::string> changes;
    constexpr uint64_t kLimit = 64u << 20;  // the fix of a few kilobytes never needs more
    if (fixLayout(file, kLimit, fixed, changes) == Fixed::TooLarge) return 0;
    IconFile again;
    parseIconFile(fixed, again);
    require(again.directory && !again.directoryCut, "fix writes a whole directory");
    for (const IconImage& image : again.images) require(image.inFile, "fix leaves no image outside the file");
    std::vector<uint8_t> twice;
    changes.clear();
    require(fixLayout(again, kLimit, twice, changes) == Fixed::Nothing && twice == fixed, "a fixed file needs no more fixing");
    return 0;
}
