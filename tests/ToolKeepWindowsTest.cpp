// How orvbmp replaces a user's file, on Windows: a file with a second link, which no
// rename keeps, is edited in place.

#include <filesystem>
#include <string>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace fs = std::filesystem;

// A file with a second link is edited in place, so both names show the edit, and no
// backup is left; the edit of a file with one link still replaces it whole.
TEST(ToolKeepWindows, AnEditOfALinkedFileShowsUnderBothNames) {
    TempDir dir;
    const fs::path icon = dir / "linked.ico";
    writeFile(icon, twoBitmapPages());
    fs::create_hard_link(icon, dir / "other.ico");
    const ToolRun r = run("pages delete " + quoted(icon) + " --page 1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(orv::info(icon.string()).pages.value_or(0), 1);
    EXPECT_EQ(readFile(dir / "other.ico"), readFile(icon));
    EXPECT_TRUE(temporaries(dir.path()).empty());
}
