// orvbmp in hostile surroundings: many runs editing one file at once, a full disk,
// kills part way through an edit, symbolic links planted in a shared folder. The
// user's file is always the old one or the new one, whole.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/Api.h"
#include "api/Image.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace fs = std::filesystem;

namespace {

// A picture of its own colour, `side` pixels square, as a PNG.
fs::path picture(const TempDir& dir, int32_t side, uint8_t shade) {
    const fs::path path = dir / ("p" + std::to_string(side) + "-" + std::to_string(shade) + ".png");
    writeRgbaPng(path, Bytes(static_cast<size_t>(side) * side * 4, shade), side, side);
    return path;
}

// Every page of the file is described and loads.
::testing::AssertionResult everyPageLoads(const fs::path& file, size_t pages) {
    std::vector<orv::PageInfo> listed;
    const int32_t rc = orv::listPages(file.string(), listed);
    if (rc != 1) return ::testing::AssertionFailure() << "the pages cannot be listed: " << rc;
    if (listed.size() != pages) return ::testing::AssertionFailure() << listed.size() << " pages, not " << pages;
    for (const orv::PageInfo& p : listed) {
        const orv::LoadResult r = orv::load(file.string(), p.page);
        if (p.result != 1 || r.result != 1) return ::testing::AssertionFailure() << "page " << p.page << " does not load";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// Twenty runs append a page each to one icon at the same time: each builds on the one
// before it, so all twenty pages land, after the two the file had, and all are whole.
// Where there is no file yet, the first run to finish makes it and the others add to it.
TEST(ToolSafety, ConcurrentAppendsEachBuildOnTheLast) {
    constexpr int kRuns = 20;
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "a two-page icon" : "no file yet");
        TempDir dir;
        const fs::path icon = dir / "shared.ico";
        if (existing) writeFile(icon, twoBitmapPages());
        const size_t first = existing ? 2 : 0;
        std::vector<pid_t> runs;
        for (int k = 1; k <= kRuns; ++k)
            runs.push_back(startTool({"pages", "append", icon.string(), picture(dir, k, static_cast<uint8_t>(10 * k)).string()},
                                 dir / ("log" + std::to_string(k))));
        for (int k = 1; k <= kRuns; ++k) {
            ASSERT_GT(runs[k - 1], 0);
            EXPECT_EQ(finishTool(runs[k - 1]), 0) << textOf(dir / ("log" + std::to_string(k)));
        }
        ASSERT_TRUE(everyPageLoads(icon, first + kRuns));
        // The pages there were are untouched, and every run's picture is there once (each has its own size).
        const std::vector<Bytes> pages = pageImages(readFile(icon));
        if (existing) {
            const std::vector<Bytes> before = pageImages(twoBitmapPages());
            EXPECT_EQ(pages[0], before[0]);
            EXPECT_EQ(pages[1], before[1]);
        }
        std::multiset<int32_t> sides, expected;
        for (int k = 1; k <= kRuns; ++k) {
            sides.insert(orv::load(icon.string(), static_cast<int32_t>(first) + k).image.width);
            expected.insert(k);
        }
        EXPECT_EQ(sides, expected);
        EXPECT_TRUE(temporaries(dir.path()).empty());
    }
}

// A run that waits for an icon another program holds goes on with the file that
// program put in its place, so the other program's pages are not lost.
TEST(ToolSafety, AWaitingEditGoesOnWithTheFileThatReplacedTheOne) {
    TempDir dir;
    const fs::path icon = dir / "held.ico";
    writeFile(icon, twoBitmapPages());
    const Bytes replacement =
        iconFile(1, {{8, 8, 0, 1, 24, iconImage(8, 8, 24)}, {16, 16, 0, 1, 8, iconImage(16, 16, 8)}, {4, 4, 0, 1, 1, iconImage(4, 4, 1)}});
    orv::HeldFile held;
    ASSERT_EQ(held.hold(icon.string()), orv::HeldFile::Outcome::Held);
    const pid_t run = startTool({"pages", "append", icon.string(), picture(dir, 5, 77).string()}, dir / "log");
    ASSERT_GT(run, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    EXPECT_EQ(waitpid(run, &status, WNOHANG), 0) << "the edit did not wait for the held file";
    EXPECT_EQ(readFile(icon), twoBitmapPages());
    // What another editor does: its new file renamed over the one it held, then the hold let go.
    writeFile(dir / "new.ico", replacement);
    fs::rename(dir / "new.ico", icon);
    held.release();
    EXPECT_EQ(finishTool(run), 0) << textOf(dir / "log");
    EXPECT_TRUE(everyPageLoads(icon, 4));
    const std::vector<Bytes> pages = pageImages(readFile(icon));
    const std::vector<Bytes> kept = pageImages(replacement);
    for (size_t p = 0; p < kept.size(); ++p) EXPECT_EQ(pages[p], kept[p]) << "page " << p + 1;
}

// On a disk too full for the new file, the write fails, says so, and leaves the old
// file as it was and nothing of the new one; a write that fits still succeeds. The
// medium picture fits in the kernel's write buffer, so only its last flush, when the
// file is closed, meets the full disk.
TEST(ToolSafety, AFullDiskFailsTheWriteAndKeepsTheOldFile) {
    TempDir dir;
    const SmallDisk disk(dir.path(), 512 * 1024);
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    ASSERT_NO_FATAL_FAILURE(disk.fill(16 * 1024));
    std::mt19937 noise(7);
    const auto noisy = [&](int32_t side) {
        Bytes rgba(static_cast<size_t>(side) * side * 4);
        for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(noise());
        return rgba;
    };
    writeRgbaPng(dir / "big.png", noisy(200), 200, 200);       // 120 KB of pixels, a PNG of about as much
    writeRgbaPng(dir / "medium.png", noisy(90), 90, 90);       // 24 KB of pixels at 24 bits
    writeRgbaPng(dir / "small.png", Bytes(4 * 4 * 4, 200), 4, 4);
    writeFile(disk.at / "keep.bmp", bmpFile(infoHeader({40, 1, 1, 24}), {}, Bytes(4, 9)));
    writeRgbaPng(disk.at / "keep.png", Bytes(2 * 2 * 4, 50), 2, 2);
    writeFile(disk.at / "keep.ico", twoBitmapPages());
    struct Case {
        std::string args;
        const char* file;
    };
    const Case cases[] = {
        {"convert " + quoted(dir / "big.png") + " " + quoted(disk.at / "keep.bmp"), "keep.bmp"},
        {"convert " + quoted(dir / "medium.png") + " " + quoted(disk.at / "keep.bmp"), "keep.bmp"},
        {"convert " + quoted(dir / "big.png") + " " + quoted(disk.at / "keep.png"), "keep.png"},
        {"pages append " + quoted(disk.at / "keep.ico") + " " + quoted(dir / "big.png"), "keep.ico"},
        {"pages append " + quoted(disk.at / "keep.ico") + " " + quoted(dir / "medium.png") + " --bpp 24", "keep.ico"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Bytes before = readFile(disk.at / c.file);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find((disk.at / c.file).string()), std::string::npos) << r.out;
        EXPECT_EQ(readFile(disk.at / c.file), before);
        EXPECT_TRUE(temporaries(disk.at).empty());
    }
    // With no room at all, a PNG small enough for stdio to hold it until the close
    // meets the full disk only there.
    writeRgbaPng(dir / "little.png", noisy(24), 24, 24);
    ASSERT_LT(fs::file_size(dir / "little.png"), 4096u);
    {
        FILE* rest = std::fopen((disk.at / "rest").c_str(), "wb");
        ASSERT_NE(rest, nullptr);
        while (std::fputc('x', rest) != EOF && std::fflush(rest) == 0) {
        }
        std::fclose(rest);
        const Bytes before = readFile(disk.at / "keep.png");
        const ToolRun r = run("convert " + quoted(dir / "little.png") + " " + quoted(disk.at / "keep.png"));
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(readFile(disk.at / "keep.png"), before);
        EXPECT_TRUE(temporaries(disk.at).empty());
        fs::remove(disk.at / "rest");
    }
    const ToolRun fits = run("convert " + quoted(dir / "small.png") + " " + quoted(disk.at / "keep.bmp"));
    EXPECT_EQ(fits.status, 0) << fits.out;
    EXPECT_EQ(orv::info((disk.at / "keep.bmp").string()).width, 4);
}

// Edits of a large icon killed at random moments: after each, the file is the old one
// or the new one, byte for byte, as an edit left to finish makes it; and a killed run's
// lock dies with it, so the next edit does not wait. A file with a second link is
// edited in place: a run killed while it changes the file leaves a backup, which the
// next run puts back first (here a run that then fails, on a page the file does not
// have), so that the file is again the old one; no backup is left behind.
TEST(ToolSafety, AKilledEditLeavesTheOldFileOrTheNew) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "edited in place" : "replaced");
        TempDir dir;
        std::vector<IconPage> pages;
        for (uint8_t k = 0; k < 6; ++k) pages.push_back({0, 0, 0, 1, 32, iconImage(256, 256, 32)});
        const fs::path icon = dir / "large.ico";
        writeFile(icon, iconFile(1, pages));  // 1.6 MB
        if (linked) fs::create_hard_link(icon, dir / "large-link.ico");
        const fs::path added = picture(dir, 256, 40);
        const auto backups = [&] {
            int n = 0;
            for (const std::string& name : temporaries(dir.path())) n += name.find("orvbmp-backup") != std::string::npos;
            return n;
        };
        std::mt19937 random(20);
        int killed = 0, putBack = 0;
        for (int edit = 0; edit < 20; ++edit) {
            // Insertions, and deletions of the first page once there are more pages than at
            // the start, keep the file near its size whichever edits are killed.
            const bool insert = orv::info(icon.string()).pages.value_or(0) <= 6;
            const std::vector<std::string> args = insert
                                                      ? std::vector<std::string>{"pages", "insert", "", added.string(), "--page", "2"}
                                                      : std::vector<std::string>{"pages", "delete", "", "--page", "1"};
            const Bytes old = readFile(icon);
            // The new file, and how long the edit takes, from the same edit left to finish on a copy.
            const fs::path copy = dir / "copy.ico";
            fs::remove(copy);
            fs::remove(dir / "copy-link.ico");
            writeFile(copy, old);
            if (linked) fs::create_hard_link(copy, dir / "copy-link.ico");
            std::vector<std::string> onCopy = args;
            onCopy[2] = copy.string();
            const auto began = std::chrono::steady_clock::now();
            ASSERT_EQ(finishTool(startTool(onCopy, dir / "log")), 0) << textOf(dir / "log");
            const auto took = std::chrono::steady_clock::now() - began;
            const Bytes fresh = readFile(copy);

            std::vector<std::string> onIcon = args;
            onIcon[2] = icon.string();
            // Late in the run, where the file is changed, more often than not.
            const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(took) *
                               std::uniform_real_distribution<double>(linked ? 0.3 : 0.0, 1.0)(random);
            SCOPED_TRACE("edit " + std::to_string(edit) + ", killed after " + std::to_string(delay.count()) + " us");
            const pid_t pid = startTool(onIcon, dir / "log");
            ASSERT_GT(pid, 0);
            std::this_thread::sleep_for(delay);
            kill(pid, SIGKILL);
            if (finishTool(pid) == -1) ++killed;
            if (linked) {
                putBack += backups();
                EXPECT_EQ(finishTool(startTool({"pages", "delete", icon.string(), "--page", "99"}, dir / "log")), 1) << textOf(dir / "log");
                EXPECT_EQ(backups(), 0);
                EXPECT_EQ(readFile(dir / "large-link.ico"), readFile(icon));
            }
            const Bytes now = readFile(icon);
            EXPECT_TRUE(now == old || now == fresh) << "the file is neither the old one nor the new one";
            // A killed run leaves its unfinished file behind, never in the user's file's place.
            for (const std::string& name : temporaries(dir.path())) fs::remove(dir / name);
        }
        std::printf("%d of 20 edits killed before they finished, %d with a backup to put back\n", killed, putBack);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(run("pages delete " + quoted(icon) + " --page 1").status, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        EXPECT_TRUE(everyPageLoads(icon, orv::info(icon.string()).pages.value_or(0)));
    }
}

// Symbolic links planted in the folder at the names the tool would give its new file
// (made predictable here by the test seed): the tool never writes through one and
// goes on to the next name; only when every name it would try is taken does it give up.
TEST(ToolSafety, LinksPlantedAtTheNewFilesNamesAreNeverFollowed) {
    constexpr int kNames = 16;  // the names a run tries
    constexpr uint64_t kSeed = 4242;
    const auto nameOf = [](const std::string& file, int k) {
        std::mt19937_64 names(kSeed);
        uint64_t value = 0;
        for (int i = 0; i <= k; ++i) value = names();
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
        return "." + file + ".orvbmp-" + hex;
    };
    struct Case {
        const char* file;
        std::vector<std::string> args;  // FILE is the first operand after the command's words
    };
    TempDir dir;
    const fs::path in = picture(dir, 6, 120);
    const Case cases[] = {
        {"out.bmp", {"convert", in.string()}},
        {"out.png", {"convert", in.string()}},
        {"shared.ico", {"pages", "append"}},
    };
    for (const Case& c : cases) {
        for (int planted : {kNames, kNames - 1}) {
            SCOPED_TRACE(std::string(c.file) + " with " + std::to_string(planted) + " names taken");
            TempDir folder;
            const fs::path file = folder / c.file;
            writeFile(folder / "victim", {'m', 'i', 'n', 'e'});
            if (std::string(c.file) == "shared.ico") writeFile(file, twoBitmapPages());
            // Half the links lead to a file of the user's, half to names that do not exist.
            for (int k = 0; k < planted; ++k) {
                const fs::path to = k % 2 == 0 ? folder / "victim" : folder / ("made-" + std::to_string(k));
                fs::create_symlink(to, folder / nameOf(c.file, k));
            }
            const Bytes before = readFile(file);
            std::vector<std::string> args = c.args;
            if (args[0] == "convert") {
                args.push_back(file.string());
            } else {
                args.push_back(file.string());
                args.push_back(in.string());
            }
            const int status = finishTool(startTool(args, folder / "log", {"ORVBMP_TEST_NAME_SEED=" + std::to_string(kSeed)}));
            if (planted == kNames) {
                EXPECT_EQ(status, 1);
                EXPECT_NE(textOf(folder / "log").find("16 random names"), std::string::npos) << textOf(folder / "log");
                EXPECT_EQ(readFile(file), before);
            } else {
                EXPECT_EQ(status, 0) << textOf(folder / "log");
                EXPECT_NE(readFile(file), before);
            }
            EXPECT_EQ(textOf(folder / "victim"), "mine");
            for (int k = 0; k < planted; ++k) {
                EXPECT_TRUE(fs::is_symlink(folder / nameOf(c.file, k)));
                EXPECT_FALSE(fs::exists(folder / ("made-" + std::to_string(k))));
            }
            EXPECT_EQ(temporaries(folder.path()).size(), static_cast<size_t>(planted)) << "only the planted links";
        }
    }
}

// Every edit, whatever it changes, replaces the file a link stands for and keeps the
// link, and the edited file keeps its permission bits; a new file has the bits the
// umask gives.
TEST(ToolSafety, EditsKeepTheLinkAndThePermissionBits) {
    TempDir dir;
    const fs::path pic = picture(dir, 6, 90);
    const std::string link = quoted(dir / "link.ico");
    const std::string cursorLink = quoted(dir / "link.cur");
    const std::vector<std::string> edits = {
        "pages append " + link + " " + quoted(pic),
        "pages insert " + link + " " + quoted(pic) + " --page 1",
        "pages replace " + link + " " + quoted(pic) + " --page 2",
        "pages delete " + link + " --page 1",
        "pages compact " + link,
        "pages append " + cursorLink + " " + quoted(pic) + " --hotspot 2,3",
    };
    const fs::perms bits = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;  // 0604
    for (const std::string& edit : edits) {
        SCOPED_TRACE(edit);
        const bool cursor = edit.find("link.cur") != std::string::npos;
        const fs::path target = dir / (cursor ? "target.cur" : "target.ico");
        // With a page deleted and another replaced, compact has bytes to reclaim.
        Bytes file = iconFile(cursor ? 2 : 1, {{16, 16, 0, 1, 8, iconImage(16, 16, 8)}, {8, 8, 0, 1, 24, iconImage(8, 8, 24)}});
        file.resize(file.size() + 100, 0);
        writeFile(target, file);
        fs::permissions(target, bits);
        fs::remove(dir / (cursor ? "link.cur" : "link.ico"));
        fs::create_symlink(target.filename(), dir / (cursor ? "link.cur" : "link.ico"));
        const ToolRun r = run(edit);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(fs::is_symlink(dir / (cursor ? "link.cur" : "link.ico")));
        EXPECT_NE(readFile(target), file);
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, bits);
        EXPECT_TRUE(temporaries(dir.path()).empty());
    }
    for (const char* make : {"convert", "pages append"}) {
        SCOPED_TRACE(make);
        const fs::path made = dir / (std::string(make) == "convert" ? "new.bmp" : "new.ico");
        const ToolRun r = shell("umask 027; " + std::string(ORV_TOOL) + " " + make + " " +
                                (std::string(make) == "convert" ? quoted(pic) + " " + quoted(made) : quoted(made) + " " + quoted(pic)));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
}

// A link that leads nowhere is refused: the file it would make lies wherever the
// link's author chose. Nothing is created, and the link stays.
TEST(ToolSafety, ALinkThatLeadsNowhereIsRefused) {
    TempDir dir;
    const fs::path pic = picture(dir, 6, 30);
    for (const char* name : {"dangling.bmp", "dangling.png", "dangling.ico"}) fs::create_symlink(dir / "nowhere", dir / name);
    const std::string commands[] = {
        "convert " + quoted(pic) + " " + quoted(dir / "dangling.bmp"),
        "convert " + quoted(pic) + " " + quoted(dir / "dangling.png"),
        "pages append " + quoted(dir / "dangling.ico") + " " + quoted(pic),
        "pages create " + quoted(dir / "dangling.ico") + " " + quoted(pic),
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const ToolRun r = run(command);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("is a symbolic link to " + (dir / "nowhere").string() + ", which does not exist"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("unchanged"), std::string::npos) << "there is no file to leave unchanged: " << r.out;
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
        EXPECT_TRUE(temporaries(dir.path()).empty());
    }
}

// A link in a sticky folder that anyone may write to (/tmp) is followed only when it
// belongs to the user or to the folder's owner, the rule of Linux's fs.protected_symlinks:
// anyone else may have planted it to make the user's run replace a file of the user's.
// A refused link is named, and everything stays as it was: the link, the file it leads
// to, and no new file beside either. Links elsewhere are followed, whoever owns them.
TEST(ToolSafety, LinksOfOthersInSharedFoldersAreNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* what;
        mode_t folderMode;
        uid_t folderOwner, linkOwner;
        bool throughFolder;  // a link to the target's folder, rather than to the target
        bool followed;
    };
    const Case cases[] = {
        {"another user's link in a sticky shared folder", 01777, 0, kOther, false, false},
        {"another user's link to a folder, in a sticky shared folder", 01777, 0, kOther, true, false},
        {"the user's own link there", 01777, 0, 0, false, true},
        {"the folder owner's link there", 01777, kOther, kOther, false, true},
        {"another user's link in a shared folder that is not sticky", 0777, 0, kOther, false, true},
        {"another user's link in a sticky folder only its owner writes to", 01755, 0, kOther, false, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path pic = picture(dir, 6, 70);
        const fs::path shared = dir / "shared";
        fs::create_directory(shared);
        ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
        ASSERT_EQ(chown(shared.c_str(), c.folderOwner, 0), 0);
        fs::create_directory(dir / "own");
        for (const char* command : {"convert", "pages append"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + command);
            const bool convert = std::string(command) == "convert";
            const fs::path target = dir / "own" / (convert ? "mine.bmp" : "mine.ico");
            const Bytes file = convert ? bmpFile(infoHeader({40, 2, 2, 24}), {}, Bytes(16, 9)) : twoBitmapPages();
            writeFile(target, file);
            const fs::path link = shared / (c.throughFolder ? "folder" : convert ? "out.bmp" : "out.ico");
            fs::remove(link);
            fs::create_symlink(c.throughFolder ? target.parent_path() : target, link);
            ASSERT_EQ(lchown(link.c_str(), c.linkOwner, 0), 0);
            const fs::path named = c.throughFolder ? link / target.filename() : link;
            const ToolRun r = run(convert ? "convert " + quoted(pic) + " " + quoted(named)
                                          : "pages append " + quoted(named) + " " + quoted(pic));
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_TRUE(temporaries(shared).empty());
            EXPECT_TRUE(temporaries(target.parent_path()).empty());
            if (c.followed) {
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_NE(readFile(target), file);
                continue;
            }
            EXPECT_EQ(r.status, 1);
            const std::string why = "a symbolic link in " + shared.string() + ", a sticky folder anyone may write to, "
                                    "and it belongs to user 65534, who is neither you nor the folder's owner: orvbmp "
                                    "does not follow it";
            EXPECT_EQ(r.out, "orvbmp: cannot " + std::string(convert ? "write " : "edit ") + named.string() + ": " +
                                 (c.throughFolder ? "its path goes through " + link.string() + ", " : "it is ") + why + "\n");
            EXPECT_EQ(readFile(target), file);
        }
    }
}

// A FIFO or a device given as a file is refused as not a regular file, by every
// command that reads one, without ever opening it for reading: that open would wait
// for a writer for ever, and a device never ends. Each run has a time limit, so a
// hang fails the test instead of stopping the suite.
TEST(ToolSafety, FifosAndDevicesAreRefusedWithoutWaiting) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    writeFile(dir / "raw", Bytes(4, 0));
    writeFile(dir / "m.ico", iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    const Bytes icon = readFile(dir / "m.ico");
    struct Case {
        std::string args;  // FILE stands for the FIFO or the device
        std::string says;  // FILE stands for its name
    };
    const std::string out = quoted(dir / "o.png");
    const std::string open = "orvbmp: cannot open FILE: it is not a regular file\n";
    const Case cases[] = {
        {"info FILE", open},
        {"info --json FILE", "{\"file\":\"FILE\",\"result\":-10,\"result_name\":\"RC_OPEN_READ\",\"message\":\"cannot open "
                             "FILE: it is not a regular file\",\"ok\":false}\n"},
        {"convert FILE " + out, open},
        {"pages FILE", open},
        {"sheet FILE " + out, open},
        {"pages append " + quoted(dir / "m.ico") + " FILE", open},
        {"convert FILE " + quoted(dir / "m.ico") + " " + quoted(dir / "n.ico"), open},
        {"convert --to png --out-dir " + quoted(dir / "od") + " FILE",
         "orvbmp: cannot open FILE: it is not a regular file\nconverted 0 of 1 files into " + (dir / "od").string() +
             "; 1 failed\n"},
        {"convert --raw 2x2x8 --palette FILE " + quoted(dir / "raw") + " " + out, open},
    };
    for (const std::string& file : {(dir / "fifo").string(), std::string("/dev/zero")}) {
        for (const Case& c : cases) {
            std::string args = c.args, says = c.says;
            for (size_t at; (at = args.find("FILE")) != std::string::npos;) args.replace(at, 4, ::quoted(fs::path(file)));
            for (size_t at = 0; (at = says.find("FILE", at)) != std::string::npos; at += file.size()) says.replace(at, 4, file);
            SCOPED_TRACE(args);
            const ToolRun r = shell("timeout 20 " ORV_TOOL " " + args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, says);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "o.png"));
    EXPECT_FALSE(fs::exists(dir / "n.ico"));
    EXPECT_EQ(readFile(dir / "m.ico"), icon);
}
