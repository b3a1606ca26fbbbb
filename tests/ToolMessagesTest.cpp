// What orvbmp says when something goes wrong names the thing that is wrong: a name
// that holds a newline stays on one line, a name longer than the system takes says
// so, a full icon, depths headerless data cannot have and a full disk are named as
// such, never as a rule they did not break.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace {

namespace fs = std::filesystem;

#if !defined(_WIN32)
// The name is checked twice: first while no such file exists, through three commands that must
// fail to open it, then through info once the file has been written.
TEST(ToolMessages, ANameWithANewlineStaysOnOneLine) {
    TempDir dir;
    // A real icon, so that in the append case the picture with the odd name is the one file
    // missing.
    writeFile(dir / "e.ico", iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    const std::string folder = (dir.path() / "").string();
    const std::string odd = folder + "a\nb\t.bmp", given = quoted(fs::path(odd));
    // Shell quoting: the single quotes close before each control character, which is written as
    // $'\n' or $'\t' with a literal backslash, and then open again.
    const std::string shown = "'" + folder + "a'$'\\n''b'$'\\t''.bmp'";
    struct Case {
        std::string args;
        std::string says;  // the whole message: one line
    };
    const Case cases[] = {
        {"convert " + given + " " + quoted(dir / "o.png"), "orvbmp: cannot open " + shown + ": no such file\n"},
        {"pages " + given, "orvbmp: cannot open " + shown + ": no such file\n"},
        {"pages append " + quoted(dir / "e.ico") + " " + given, "orvbmp: cannot open " + shown + ": no such file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.says);
    }
    // Written only after the loop, whose cases need the name to be absent.
    writeFile(odd, bmpFile(infoHeader({40, 4, 3, 24}), {}, Bytes(48, 0)));
    const ToolRun listed = run("info " + given);
    ASSERT_EQ(listed.status, 0) << listed.out;
    // A raw newline in the name would end the first line at "a", so this comparison fails unless
    // the name is escaped.
    EXPECT_EQ(listed.out.substr(0, listed.out.find('\n')), shown);
}

// Two limits are crossed separately. The first name is one component of 304 characters, over the
// usual 255. The second keeps each added component to 204 or fewer, but its path passes 4200
// characters, beyond Linux's 4096.
TEST(ToolMessages, AnOutputNameLongerThanTheSystemTakesSaysSo) {
    TempDir dir;
    writeFile(dir / "a.bmp", bmpFile(infoHeader({40, 4, 3, 24}), {}, Bytes(48, 0)));
    std::string deep = dir.path().string();
    while (deep.size() < 4200) deep += "/" + std::string(200, 'd');
    for (const std::string& out : {(dir / (std::string(300, 'x') + ".png")).string(), deep + ".png"}) {
        const ToolRun r = run("convert " + quoted(dir / "a.bmp") + " " + quoted(fs::path(out)));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "orvbmp: cannot write " + out + ": its name is longer than the system's limit for a file name or a path\n");
    }
}
#endif

TEST(ToolMessages, AnIconWithEveryPageItCanCountIsFull) {
    TempDir dir;
    // 65535 entries, all of one small picture.
    const Bytes image = iconImage(4, 4, 24);
    // A 6-byte header and 16 bytes for each entry. The page count is a 16-bit field, so 65535 is
    // the highest it can hold.
    Bytes file(6 + 16 * 65535);
    put16(file, 2, 1);
    put16(file, 4, 65535);
    for (size_t i = 0; i < 65535; ++i) {
        uint8_t* e = file.data() + 6 + 16 * i;
        e[0] = 4, e[1] = 4;
        put16(file, 6 + 16 * i + 4, 1);
        put16(file, 6 + 16 * i + 6, 24);
        put32(file, 6 + 16 * i + 8, static_cast<uint32_t>(image.size()));
        // Every entry points at the same offset, 6 + 16 * 65535 = 1048566, the end of the
        // directory. The image must therefore be appended after the loop, or the size read here
        // would no longer be its start.
        put32(file, 6 + 16 * i + 12, static_cast<uint32_t>(file.size()));
    }
    append(file, image);
    writeFile(dir / "full.ico", file);
    writeFile(dir / "a.bmp", bmpFile(infoHeader({40, 4, 3, 24}), {}, Bytes(48, 0)));
    for (const std::string edit : {"append", "insert"}) {
        const ToolRun r = run("pages " + edit + " " + quoted(dir / "full.ico") + " " + quoted(dir / "a.bmp"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "orvbmp: " + (dir / "full.ico").string() +
                             ": an icon or cursor file holds at most 65535 pages, and this one has them all (RC_RANGE), "
                             "the file is unchanged\n");
    }
    // Compared after both edits, so neither the append nor the insert may have changed a byte.
    EXPECT_EQ(readFile(dir / "full.ico"), file);
}

TEST(ToolMessages, HeaderlessDataOfADepthNoBitmapHasIsAUsageError) {
    TempDir dir;
    // 12288 bytes, enough for 64 x 48 at up to 32 bits.
    writeFile(dir / "raw", Bytes(64 * 48 * 4, 0));
    for (const char* size : {"64x48x3", "64x48x5", "64x48x48", "64x48x0"}) {
        const ToolRun r = run(std::string("convert --raw ") + size + " " + quoted(dir / "raw") + " " + quoted(dir / "o.png"));
        EXPECT_EQ(r.status, 2) << size;
        // Only the first line is compared. A depth of 0 gets the message about the argument's
        // form; the others are named by what follows the six characters "64x48x", so 64x48x48
        // gives 48.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
                  size == std::string("64x48x0")
                      ? "orvbmp: --raw needs WIDTHxHEIGHTxBITS"
                      : "orvbmp: --raw WIDTHxHEIGHTxBITS: headerless pixels are 1, 2, 4, 8, 16, 24 or 32 bits, not " +
                            std::string(size).substr(6))
            << r.out;
    }
    // Has to come before the run below, which succeeds with the same output name. That run uses
    // the same data at 2 bits, so the refusals above come from the depth alone.
    EXPECT_FALSE(fs::exists(dir / "o.png"));
    EXPECT_EQ(run("convert --raw 64x48x2 " + quoted(dir / "raw") + " " + quoted(dir / "o.png")).status, 0);
}

#if !defined(_WIN32)
size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(ToolMessages, AFullDiskIsNamed) {
    TempDir dir;
    // Declared after dir, so it is destroyed first, before the folder it was given.
    const SmallDisk disk(dir.path(), 256 * 1024);
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    // A fatal failure inside a helper returns from the helper alone; this macro ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(disk.fill(8 * 1024));
    writeFile(dir / "big.bmp", bmpFile(infoHeader({40, 128, 128, 24}), {}, Bytes(128 * 128 * 3, 7)));
    // Written after the fill, so this icon has to be small enough for the space left.
    writeFile(disk.at / "keep.ico", iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    const std::string big = quoted(dir / "big.bmp"), keep = (disk.at / "keep.ico").string();
    struct Case {
        std::string args;
        std::string file;
        const char* after;
    };
    // Two new outputs and one edit of an existing icon; only the edit has a file to report as
    // unchanged.
    const Case cases[] = {
        {"convert " + big + " " + quoted(disk.at / "big.bmp"), (disk.at / "big.bmp").string(), ""},
        {"convert " + big + " " + quoted(disk.at / "big.ico") + " --bpp 24", (disk.at / "big.ico").string(), ""},
        {"pages append " + quoted(fs::path(keep)) + " " + big + " --bpp 24", keep, ", the file is unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines(r.out), 1u) << r.out;
        // rfind from position 0 can match only at the start, so this is a prefix test. The number
        // of free bytes varies, which is why the message is checked in two parts around it.
        EXPECT_EQ(r.out.rfind("orvbmp: " + c.file + ": the disk is full (", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(" bytes free) (RC_WRITE -5)" + std::string(c.after) + "\n"), std::string::npos) << r.out;
    }
}
#endif

}  // namespace
