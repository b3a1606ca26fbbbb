// How orvbmp replaces a user's file, on Windows: many runs editing one file at once,
// and a file with a second link, which is edited in place.

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace fs = std::filesystem;

namespace {

Bytes twoPages() { return iconFile(1, {{16, 16, 0, 1, 8, iconImage(16, 16, 8)}, {32, 32, 16, 1, 4, iconImage(32, 32, 4)}}); }

}  // namespace

// Twenty runs append a page each to one icon at the same time. Where the system
// cannot replace an open file (Wine), a run overtaken by another starts again after a
// random pause: at least 19 of 20 get through, and no page is lost or there twice.
TEST(ToolKeepWindows, ConcurrentAppendsNearlyAllGetThrough) {
    constexpr int kRuns = 20;
    TempDir dir;
    const fs::path icon = dir / "shared.ico";
    writeFile(icon, twoPages());
    std::vector<ToolRun> runs(kRuns);
    std::vector<std::thread> threads;
    for (int k = 0; k < kRuns; ++k) {
        const fs::path picture = dir / ("p" + std::to_string(k + 1) + ".png");
        writeRgbaPng(picture, Bytes(static_cast<size_t>(k + 1) * (k + 1) * 4, static_cast<uint8_t>(10 * k)), k + 1, k + 1);
        threads.emplace_back([&, k, picture] { runs[k] = run("pages append " + quoted(icon) + " " + quoted(picture)); });
    }
    for (std::thread& t : threads) t.join();
    std::multiset<int32_t> appended;
    for (int k = 0; k < kRuns; ++k) {
        if (runs[k].status == 0) {
            appended.insert(k + 1);
        } else {
            EXPECT_NE(runs[k].out.find("try again"), std::string::npos) << runs[k].out;
        }
    }
    EXPECT_GE(appended.size(), 19u);
    std::vector<orv::PageInfo> pages;
    ASSERT_EQ(orv::listPages(icon.string(), pages), RC_SUCCESS);
    ASSERT_EQ(pages.size(), 2 + appended.size());
    std::multiset<int32_t> sides;
    for (size_t p = 2; p < pages.size(); ++p) {
        EXPECT_EQ(orv::load(icon.string(), static_cast<int32_t>(p + 1)).result, RC_SUCCESS);
        sides.insert(pages[p].width);
    }
    EXPECT_EQ(sides, appended);
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

// A file with a second link is edited in place, so both names show the edit, and no
// backup is left; the edit of a file with one link still replaces it whole.
TEST(ToolKeepWindows, AnEditOfALinkedFileShowsUnderBothNames) {
    TempDir dir;
    const fs::path icon = dir / "linked.ico";
    writeFile(icon, twoPages());
    fs::create_hard_link(icon, dir / "other.ico");
    const ToolRun r = run("pages delete " + quoted(icon) + " --page 1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(orv::info(icon.string()).pages.value_or(0), 1);
    EXPECT_EQ(readFile(dir / "other.ico"), readFile(icon));
    EXPECT_TRUE(temporaries(dir.path()).empty());
}
