// The habits people expect of a command-line tool: a mistyped word answered with
// what was meant, the version by every usual name, values out of range refused as
// usage errors, a manual page and a shell completion written from the command table,
// and output that could not be written reported as a failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/Api.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace {

struct Said {
    std::string args;
    std::string says;  // the first line
};

// The first line of the tool's answer, with status 2 and the file untouched.
void expectUsageErrors(const std::vector<Said>& cases) {
    for (const Said& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "orvbmp: " + c.says);
    }
}

TEST(ToolHabits, AMistypedWordIsAnsweredWithTheOneMeant) {
    TempDir dir;
    writeFile(dir / "e.ico", iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    const Bytes icon = readFile(dir / "e.ico");
    const std::string ico = quoted(dir / "e.ico");
    expectUsageErrors({
        {"convrt a.bmp b.png", "unknown command convrt; did you mean convert?"},
        {"ifno " + ico, "unknown command ifno; did you mean info?"},
        {"verison", "unknown command verison; did you mean version?"},
        {"help convrt", "no command convrt; did you mean convert?"},
        {"info --jsn " + ico, "unknown option --jsn; did you mean --json?"},
        {"convert --all " + ico + " o.png", "unknown option --all; did you mean --all-pages?"},
        {"convert --max-pixel 5 " + ico + " o.png", "unknown option --max-pixel; did you mean --max-pixels?"},
        {"pages delet " + ico, "unknown word delet after pages; did you mean delete?"},
        {"pages reorder " + ico, "unknown word reorder after pages; did you mean order?"},
        {"pages frobnicate " + ico,
         "unknown word frobnicate after pages, which takes insert, replace, append, create, delete, compact, hotspot, "
         "move, order or sort, or FILE alone"},
        // Nothing close: the word alone.
        {"pages " + ico + " --frobnicate", "unknown option --frobnicate"},
    });
    EXPECT_EQ(readFile(dir / "e.ico"), icon);
    // A file that exists is what it names, whatever it is called.
    writeFile(dir / "delet", icon);
    const ToolRun listed = run("pages " + quoted(dir / "delet"));
    EXPECT_EQ(listed.status, 0) << listed.out;
}

TEST(ToolHabits, TheVersionByEveryUsualName) {
    for (const char* asks : {"--version", "-V", "version"}) {
        const ToolRun r = run(asks);
        EXPECT_EQ(r.status, 0) << asks;
        EXPECT_EQ(r.out, std::string("orvbmp ") + ORV_VERSION + "\n") << asks;
    }
}

TEST(ToolHabits, ADepthNoFormatTakesIsAUsageError) {
    TempDir dir;
    writeFile(dir / "a.bmp", bmpFile(infoHeader({40, 4, 3, 24}), {}, Bytes(48, 0)));
    writeFile(dir / "e.ico", iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    const Bytes icon = readFile(dir / "e.ico");
    const std::string bmp = quoted(dir / "a.bmp"), ico = quoted(dir / "e.ico"), out = quoted(dir / "o.bmp");
    expectUsageErrors({
        {"convert " + bmp + " " + out + " --bpp 7", "--bpp takes 1, 4, 8, 16, 24 or 32, not 7"},
        {"convert " + bmp + " " + out + " --bpp 0", "--bpp takes 1, 4, 8, 16, 24 or 32, not 0"},
        {"convert --to bmp --out-dir " + quoted(dir.path()) + " --bpp 2 " + bmp, "--bpp takes 1, 4, 8, 16, 24 or 32, not 2"},
        {"pages append " + ico + " " + bmp + " --bpp 64", "--bpp takes 1, 4, 8, 16, 24 or 32, not 64"},
        {"convert " + bmp + " " + out + " --bpp eight", "--bpp needs a number"},
    });
    EXPECT_FALSE(std::filesystem::exists(dir / "o.bmp"));
    EXPECT_EQ(readFile(dir / "e.ico"), icon);
    // Each depth of the list is one a format takes.
    EXPECT_EQ(run("convert " + bmp + " " + out + " --bpp 16").status, 0);
}

#if defined(_WIN32)
// cmd.exe hands patterns over as they are; orvbmp.exe expands them as programs built
// with the Microsoft runtime's setargv do, and a pattern that matches nothing is named.
TEST(ToolHabits, WildcardsAreExpandedOnWindows) {
    TempDir dir;
    for (const char* name : {"a.bmp", "b.bmp", "ab.bmp"}) writeFile(dir / name, bmpFile(infoHeader({40, 4, 3, 24}), {}, Bytes(48, 0)));
    writeFile(dir / "c.ico", iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    const std::string folder = orv::pathText(dir.path());
    ASSERT_EQ(folder.find(' '), std::string::npos) << "the patterns go unquoted";
    struct Case {
        std::string pattern;
        size_t files;  // described
    };
    const Case cases[] = {{"\\*.bmp", 3}, {"\\?.bmp", 2}, {"\\?.*", 3}, {"/*.ico", 1}};
    for (const Case& c : cases) {
        const ToolRun r = run("info --json " + folder + c.pattern);
        EXPECT_EQ(r.status, 0) << c.pattern << ": " << r.out;
        EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), c.files) << c.pattern << ": " << r.out;
    }
    const ToolRun none = run("info " + folder + "\\*.xyz " + folder + "\\a.bmp");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "orvbmp: no file matches " + folder + "\\*.xyz\n");
}
#else
// The build writes orvbmp.1 and orvbmp.bash beside the tool.
std::filesystem::path besideTool(const char* name) { return std::filesystem::path(ORV_TOOL).parent_path() / name; }

// What the completion offers for the words typed so far (the last one being completed).
std::vector<std::string> completions(const std::string& typed) {
    const ToolRun r = shell("bash -c 'source \"$0\"; COMP_WORDS=(orvbmp " + typed +
                            "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _orvbmp; printf \"%s\\n\" \"${COMPREPLY[@]}\"' " +
                            quoted(besideTool("orvbmp.bash")));
    std::vector<std::string> words;
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t end = r.out.find('\n', at);
        if (end > at) words.push_back(r.out.substr(at, end - at));
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    return words;
}

TEST(ToolHabits, TheCompletionKnowsCommandsOptionsAndFormats) {
    using Words = std::vector<std::string>;
    struct Case {
        std::string typed;  // an empty last word: COMP_WORDS gets ""
        Words offered;      // exactly, in order
    };
    const Case cases[] = {
        {"c", {"convert", "check"}},
        {"ver", {"version"}},
        {"info --", {"--page", "--json", "--max-pixels", "--max-memory", "--lock-wait", "--quiet", "--help"}},
        {"convert --fo", {"--format"}},
        {"convert --format \"\"", {"bmp", "bmp-rle", "os2v1", "os2v2", "ico", "cur", "ico-large"}},
        {"convert --to p", {"png"}},
        {"convert --compression r", {"rle4", "rle8"}},
        {"convert --bpp \"\"", {}},
        {"pages a", {"append"}},
        {"pages --max-pixels 9 append x.ico --b", {"--bpp"}},
        {"pages delete x.ico --", {"--page", "--keep-layout", "--max-pixels", "--max-memory", "--lock-wait", "--quiet", "--help"}},
        {"pages append x.ico --format i", {"ico", "ico-large"}},
    };
    for (const Case& c : cases) {
        Words offered = completions(c.typed);
        Words expected = c.offered;
        std::sort(offered.begin(), offered.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(offered, expected) << c.typed;
    }
}

// The manual page is the help: every line --help and help COMMAND print, as man shows it.
TEST(ToolHabits, TheManualPageSaysWhatTheHelpSays) {
    const ToolRun page = shell("LC_ALL=C MANWIDTH=200 man -l " + quoted(besideTool("orvbmp.1")) + " | col -bx");
    ASSERT_EQ(page.status, 0) << page.out;
    std::vector<std::string> helps{"--help"};
    for (const char* command : {"info", "convert", "pages", "sheet"}) helps.push_back(std::string("help ") + command);
    for (const std::string& asks : helps) {
        const ToolRun help = run(asks);
        size_t at = 0;
        while (at < help.out.size()) {
            const size_t end = help.out.find('\n', at);
            std::string line = help.out.substr(at, end - at);
            at = end + 1;
            line.erase(0, line.find_first_not_of(' '));
            // The title line is the page's name line.
            if (line.rfind("orvbmp: ", 0) == 0 && asks == "--help") line.replace(0, 8, "orvbmp - ");
            if (!line.empty()) {
                EXPECT_NE(page.out.find(line), std::string::npos) << asks << ": " << line;
            }
        }
    }
}

// A write to standard output or standard error that fails is a failure of the run,
// said on standard error while that still works.
TEST(ToolHabits, OutputThatCannotBeWrittenFailsTheRun) {
    TempDir dir;
    writeFile(dir / "a.bmp", bmpFile(infoHeader({40, 4, 3, 24}), {}, Bytes(48, 0)));
    writeFile(dir / "e.ico", iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    const std::string tool = ORV_TOOL, bmp = quoted(dir / "a.bmp"), ico = quoted(dir / "e.ico");
    const std::vector<std::string> printing{"info --json " + bmp, "info " + bmp, "pages " + ico, "pages --json " + ico,
                                            "--help", "help convert", "--version"};
    for (const std::string& args : printing) {
        SCOPED_TRACE(args);
        const ToolRun r = shell("{ " + tool + " " + args + " > /dev/full; }");
        EXPECT_EQ(r.status, 1);
        // The reason is there when the failing write is the last one; a text longer than the
        // stream's buffer fails part way, and stdio keeps no reason for that (GNU's tools
        // then say "write error" alone too).
        EXPECT_TRUE(r.out == "orvbmp: cannot write to standard output: no space left on device\n" ||
                    r.out == "orvbmp: cannot write to standard output\n")
            << r.out;
    }
    // A batch whose summary cannot be written, and a run whose messages cannot be either.
    const std::string batch = tool + " convert --to png --out-dir " + quoted(dir.path()) + " " + bmp;
    EXPECT_EQ(shell("{ " + batch + " > /dev/full; }").status, 1);
    EXPECT_TRUE(std::filesystem::exists(dir / "a.png"));
    EXPECT_EQ(shell(batch).status, 0);
    EXPECT_EQ(shell(tool + " info --json " + bmp + " > /dev/full 2>&1").status, 1);
}
#endif

}  // namespace
