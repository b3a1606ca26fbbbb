// orvbmp in pipelines: "-" as standard input and output, the batch's name lists,
// JSON lines, exit status, thread cap, progress and signals, and GNU parallel
// spreading it over jobs as it would over machines.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "api/Api.h"
#include "tests/References.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;
#endif

namespace fs = std::filesystem;

namespace {

const fs::path kSamples = fs::path(ORV_SOURCE_DIR) / "samples";

}  // namespace

// A batch writes one file per input name; two names that the file system takes for
// one (on Windows, names that differ in case only) would write the same output.
TEST(ToolPipes, TheBatchRefusesInputsWhoseOutputsTheFileSystemTakesForOne) {
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::copy_file(kSamples / "gradient.bmp", dir / "a" / "Pic.bmp");
    fs::copy_file(kSamples / "gradient4.bmp", dir / "b" / "pic.bmp");
    const ToolRun r = run("convert --to png --out-dir " + quoted(dir / "out") + " " + quoted(dir / "a" / "Pic.bmp") + " " +
                          quoted(dir / "b" / "pic.bmp"));
#if defined(_WIN32)
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(orv::pathText(dir / "b" / "pic.bmp") + ": skipped, its output in "), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / "Pic.png"));
#else
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(dir / "out" / "Pic.png"));
    EXPECT_TRUE(fs::exists(dir / "out" / "pic.png"));
#endif
}

#if !defined(_WIN32)

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A picture of noise, which no encoder can make small: `side` pixels square at 24 bits.
void writeNoiseBmp(const fs::path& path, int32_t side, uint32_t seed) {
    std::mt19937 random(seed);
    const size_t stride = (static_cast<size_t>(side) * 3 + 3) & ~size_t{3};
    Bytes pixels(stride * side);
    for (uint8_t& b : pixels) b = static_cast<uint8_t>(random());
    Header h;
    h.width = side;
    h.height = side;
    h.bits = 24;
    writeFile(path, bmpFile(infoHeader(h), {}, pixels));
}

// Inputs of every kind the tool reads: bitmaps of each header, RLE, OS/2, an icon, a
// cursor and a PNG.
std::vector<fs::path> streamInputs(const TempDir& dir) {
    std::vector<fs::path> inputs = {kSamples / "gradient.bmp", kSamples / "gradient4.bmp", kSamples / "gradient-os2.bmp",
                                    kSamples / "badge.ico", kSamples / "arrow.cur"};
    EXPECT_EQ(run("convert " + quoted(kSamples / "gradient.bmp") + " " + quoted(dir / "in.png")).status, 0);
    EXPECT_EQ(run("convert " + quoted(kSamples / "gradient.bmp") + " " + quoted(dir / "in-rle.bmp") +
                  " --format bmp-rle --bpp 8")
                  .status,
              0);
    inputs.push_back(dir / "in.png");
    inputs.push_back(dir / "in-rle.bmp");
    return inputs;
}

// The status and, while it runs, the CPU time and wall time of the tool with these arguments.
struct Timed {
    int status = -1;
    double cpu = 0, wall = 0;
};
Timed timed(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ORV_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    Timed t;
    if (posix_spawn(&pid, ORV_TOOL, &actions, nullptr, pointers.data(), environ) != 0) return t;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return t;
}

bool haveScript() {
    static const bool have = shell("script --version").status == 0;
    return have;
}

// The command run with its standard output and error on a terminal (script(1)); everything it printed.
ToolRun onTerminal(const TempDir& dir, const std::string& command) {
    const std::string script = command + "\n";
    writeFile(dir / "terminal.sh", Bytes(script.begin(), script.end()));
    return shell("script -qec 'sh " + (dir / "terminal.sh").string() + "' /dev/null");
}

std::string toolPath() { return ORV_TOOL; }

}  // namespace

// Every input format through a pipe into every output format out of one: the bytes the
// file route writes, and info and pages say what they say of the file.
TEST(ToolPipes, PipesInAndOutWriteWhatFilesDo) {
    TempDir dir;
    const std::vector<fs::path> inputs = streamInputs(dir);
    // The file route names PNG by OUT's extension, the pipe by --to.
    const std::vector<std::string> formats = {"", "--format bmp", "--format bmp-rle --bpp 8", "--format os2v1",
                                              "--format os2v2", "--format ico", "--format cur", "--format ico-large"};
    const std::vector<std::string> extensions = {".png", ".bmp", ".bmp", ".bmp", ".bmp", ".ico", ".cur", ".ico"};
    const std::string tool = toolPath();
    for (const fs::path& in : inputs) {
        for (size_t f = 0; f < formats.size(); ++f) {
            SCOPED_TRACE(in.filename().string() + " " + formats[f]);
            const fs::path byFile = dir / ("file" + extensions[f]);
            const fs::path byPipe = dir / "pipe.out", byRedirect = dir / "redirect.out";
            fs::remove(byFile);
            const ToolRun file = run("convert " + quoted(in) + " " + quoted(byFile) + " " + formats[f]);
            const std::string format = formats[f].empty() ? "--to png" : formats[f];
            // Standard error apart: a file of several pages written as one picture says so there.
            const std::string err = " 2>" + quoted(dir / "err.txt");
            const ToolRun pipe = shell("{ cat " + quoted(in) + " | " + tool + " convert - - " + format + " > " + quoted(byPipe) + err + "; }");
            const Bytes errBytes = readFile(dir / "err.txt");
            const std::string pipeErr(errBytes.begin(), errBytes.end());
            const ToolRun redirect = shell("{ " + tool + " convert - - " + format + " < " + quoted(in) + " > " + quoted(byRedirect) + err + "; }");
            EXPECT_EQ(pipe.status, file.status) << pipeErr << file.out;
            EXPECT_EQ(redirect.status, file.status) << redirect.out;
            if (file.status != 0) continue;
            EXPECT_EQ(pipe.out, "");
            const bool onePageOfTwo = file.out.find("wrote page 1 of") != std::string::npos;
            EXPECT_EQ(pipeErr, onePageOfTwo ? "orvbmp: standard input: wrote page 1 of 2 (use --all-pages for every page)\n" : "");
            EXPECT_EQ(readFile(byPipe), readFile(byFile));
            EXPECT_EQ(readFile(byRedirect), readFile(byFile));
        }
        // info and pages of a pipe: the file's description, under the stream's name.
        for (const std::string command : {"info", "info --json", "pages", "pages --json"}) {
            SCOPED_TRACE(in.filename().string() + " " + command);
            const ToolRun file = run(command + " " + quoted(in));
            const ToolRun pipe = shell("cat " + quoted(in) + " | " + tool + " " + command + " -");
            EXPECT_EQ(pipe.status, file.status);
            // The JSON "file" is "-"; everywhere else the stream is "standard input".
            std::string expected = file.out;
            const std::pair<std::string, std::string> names[] = {{"\"" + jsonText(in) + "\"", "\"-\""},
                                                                 {in.string(), "standard input"}};
            for (const auto& [name, shown] : names)
                for (size_t at = expected.find(name); at != std::string::npos; at = expected.find(name, at + shown.size()))
                    expected.replace(at, name.size(), shown);
            EXPECT_EQ(pipe.out, expected);
        }
    }
    // An icon made of many pictures takes one of them from standard input.
    const ToolRun both = run("convert " + quoted(kSamples / "gradient4.bmp") + " " + quoted(kSamples / "arrow.cur") + " " +
                             quoted(dir / "two.ico"));
    ASSERT_EQ(both.status, 0) << both.out;
    const ToolRun mixed = shell("cat " + quoted(kSamples / "arrow.cur") + " | " + tool + " convert " +
                                quoted(kSamples / "gradient4.bmp") + " - " + quoted(dir / "mixed.ico"));
    ASSERT_EQ(mixed.status, 0) << mixed.out;
    EXPECT_EQ(readFile(dir / "mixed.ico"), readFile(dir / "two.ico"));
    // The sheet of an icon's pages, to standard output.
    ASSERT_EQ(run("sheet " + quoted(kSamples / "badge.ico") + " " + quoted(dir / "sheet.png")).status, 0);
    const ToolRun sheet = shell(tool + " sheet " + quoted(kSamples / "badge.ico") + " - --format png > " + quoted(dir / "sheet.out"));
    ASSERT_EQ(sheet.status, 0) << sheet.out;
    EXPECT_EQ(readFile(dir / "sheet.out"), readFile(dir / "sheet.png"));
}

// What a stream cannot be is refused with a message, before anything is written; no
// temporary file is left behind by any failure.
TEST(ToolPipes, BadStreamsFailWithTheirMessage) {
    TempDir dir;
    fs::create_directories(dir / "tmp");
    const std::string tool = "TMPDIR=" + quoted(dir / "tmp") + " " + toolPath();
    const Bytes bmp = readFile(kSamples / "gradient.bmp");
    writeFile(dir / "short.bmp", Bytes(bmp.begin(), bmp.begin() + static_cast<long>(bmp.size() / 2)));
    writeFile(dir / "empty", {});
    writeNoiseBmp(dir / "noise.bmp", 700, 1);
    const std::string out = quoted(dir / "out.png");
    struct Case {
        std::string command;
        int status;
        std::string says;
    };
    const std::string ends = "standard input: the file ends too early or could not be read (RC_READ -7)";
    const std::vector<Case> cases = {
        {"cat " + quoted(dir / "empty") + " | " + tool + " convert - " + out, 1, "orvbmp: " + ends},
        {"cat " + quoted(dir / "short.bmp") + " | " + tool + " convert - " + out, 1, "orvbmp: " + ends},
        {tool + " convert - " + out + " < " + quoted(dir / "short.bmp"), 1, "orvbmp: " + ends},
        {"cat " + quoted(dir / "empty") + " | " + tool + " info -", 1, "orvbmp: " + ends},
        {"cat " + quoted(dir / "short.bmp") + " | " + tool + " pages -", 1,
         "orvbmp: standard input: not an icon or cursor file (RC_FORMAT)"},
        {tool + " convert - " + out + " <&-", 1, "orvbmp: standard input is closed"},
        {tool + " convert " + quoted(kSamples / "gradient.bmp") + " -", 2,
         "orvbmp: - as OUT writes to standard output: give its format with --format or --to"},
        {tool + " convert " + quoted(kSamples / "badge.ico") + " - --all-pages --to png", 2,
         "orvbmp: --all-pages writes a file a page, and - is one stream"},
        // A failure to write standard output names it so.
        {tool + " convert " + quoted(kSamples / "gradient.bmp") + " - --format bmp-rle", 1,
         "orvbmp: standard output: bmp-rle is run-length encoded only at 4 or 8 bits per pixel, not 24; give --bpp 8 or --bpp 4"},
        {tool + " sheet " + quoted(kSamples / "badge.ico") + " -", 2,
         "orvbmp: - as OUT writes to standard output: give its format with --format"},
        {tool + " convert --to png --out-dir " + quoted(dir / "o") + " -", 2,
         "orvbmp: - names no file for --out-dir; to read the names from standard input, give --files-from -"},
        // A reader that goes away before the end: a failure that says so, not a silent death by SIGPIPE.
        {"{ { " + tool + " convert " + quoted(dir / "noise.bmp") + " - --format bmp; echo status $? >&2; } | head -c 1 >/dev/null; }", 0,
         "orvbmp: cannot write standard output: the program reading it closed it before the end\nstatus 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const ToolRun r = shell(c.command);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out.substr(0, c.says.size()), c.says) << r.out;
        EXPECT_FALSE(fs::exists(dir / "out.png"));
        EXPECT_EQ(namesIn(dir / "tmp"), std::set<std::string>{});
    }
    if (!haveScript()) GTEST_SKIP() << "script (util-linux) is not installed";
    // Binary data is not written to a terminal.
    const ToolRun terminal = onTerminal(dir, toolPath() + " convert " + quoted(kSamples / "gradient.bmp") + " - --to png");
    EXPECT_NE(terminal.out.find("orvbmp: standard output is a terminal, and a picture's bytes would garble it"),
              std::string::npos)
        << terminal.out;
    EXPECT_EQ(terminal.out.find("PNG"), std::string::npos);
    const ToolRun typed = onTerminal(dir, toolPath() + " info -");
    EXPECT_NE(typed.out.find("standard input is a terminal: redirect a file into orvbmp or pipe one in"), std::string::npos)
        << typed.out;
}

// The batch for machines: names from a list (a line each, or NUL-separated), a JSON
// line per input, each name handled alone, the summary on standard error, exit status 1.
TEST(ToolPipes, TheBatchTakesNameListsAndTellsEachInputInJson) {
    TempDir dir;
    fs::create_directories(dir / "in");
    for (const char* name : {"gradient.bmp", "badge.ico", "arrow.cur"}) fs::copy_file(kSamples / name, dir / "in" / name);
    const Bytes bmp = readFile(kSamples / "gradient4.bmp");
    writeFile(dir / "in" / "damaged.bmp", Bytes(bmp.begin(), bmp.begin() + 60));
    const std::vector<std::string> names = {(dir / "in" / "gradient.bmp").string(), (dir / "in" / "damaged.bmp").string(),
                                            "",
                                            (dir / "in" / "missing.bmp").string(),
                                            (dir / "in" / "caf\xe9.bmp").string(),
                                            (dir / "in" / "badge.ico").string(),
                                            (dir / "in" / "arrow.cur").string()};
    std::string lines, nuls;
    for (const std::string& n : names) {
        lines += n + "\n";
        nuls += n + '\0';
    }
    writeFile(dir / "list", Bytes(lines.begin(), lines.end()));
    writeFile(dir / "list0", Bytes(nuls.begin(), nuls.end()));
    const std::string tool = toolPath() + " convert --to png --json --out-dir ";
    for (const std::string& how : {"--files-from " + quoted(dir / "list"), "--files-from - < " + quoted(dir / "list"),
                                   "--files-from " + quoted(dir / "list0") + " -0", "-0 --files-from - < " + quoted(dir / "list0")}) {
        SCOPED_TRACE(how);
        const fs::path out = dir / "out";
        fs::remove_all(out);
        const ToolRun r = shell("{ " + tool + quoted(out) + " " + how + " 2>" + quoted(dir / "err") + "; echo $?; }");
        const std::vector<std::string> got = linesOf(r.out);
        ASSERT_EQ(got.size(), names.size() + 1) << r.out;
        EXPECT_EQ(got.back(), "1");
        // Each line is JSON with the same keys, in order; parsed by python where it is at hand.
        std::map<std::string, std::string> byFile;
        for (size_t i = 0; i + 1 < got.size(); ++i) {
            const size_t start = got[i].find("\"file\":\""), stop = got[i].find("\",\"outputs\":");
            ASSERT_TRUE(start == 1 && stop != std::string::npos) << got[i];
            byFile[got[i].substr(9, stop - 9)] = got[i];
        }
        const auto line = [&](const fs::path& p) { return byFile[jsonText(p)]; };
        EXPECT_EQ(line(dir / "in" / "gradient.bmp"),
                  "{\"file\":\"" + jsonText(dir / "in" / "gradient.bmp") + "\",\"outputs\":[\"" + jsonText(out / "gradient.png") +
                      "\"],\"ok\":true,\"result\":1,\"result_name\":\"RC_SUCCESS\",\"message\":null,\"pages\":1}");
        EXPECT_NE(line(dir / "in" / "badge.ico").find("\"ok\":true,\"result\":1,\"result_name\":\"RC_SUCCESS\",\"message\":null,\"pages\":2}"),
                  std::string::npos);
        EXPECT_EQ(line(dir / "in" / "damaged.bmp"),
                  "{\"file\":\"" + jsonText(dir / "in" / "damaged.bmp") + "\",\"outputs\":[],\"ok\":false,\"result\":-7,"
                  "\"result_name\":\"RC_READ\",\"message\":\"" + jsonText(dir / "in" / "damaged.bmp") +
                  ": the file ends too early or could not be read (RC_READ -7)\",\"pages\":null}");
        EXPECT_NE(line(dir / "in" / "missing.bmp").find("\"ok\":false,\"result\":-10,\"result_name\":\"RC_OPEN_READ\",\"message\":\"cannot open"),
                  std::string::npos);
        EXPECT_NE(byFile[""].find("an empty name"), std::string::npos) << byFile[""];
        EXPECT_NE(byFile[jsonText(dir / "in" / "caf") + "\\ufffd.bmp"].find("is not valid UTF-8"), std::string::npos);
        const std::string err = textOf(dir / "err");
        EXPECT_NE(err.find("converted 3 of 7 files into " + out.string() + "; 4 failed\n"), std::string::npos) << err;
        EXPECT_EQ(namesIn(out), (std::set<std::string>{"arrow.png", "badge.png", "gradient.png"})) << "no temporary file";
        if (havePil()) {  // python3 is at hand with it
            std::string json;
            for (size_t i = 0; i + 1 < got.size(); ++i) json += got[i] + "\n";
            writeFile(dir / "lines.jsonl", Bytes(json.begin(), json.end()));
            const ToolRun parsed = python("import json, sys\nfor l in open(sys.argv[1]):\n print(list(json.loads(l)))",
                                          {dir / "lines.jsonl"});
            const std::string keys = "['file', 'outputs', 'ok', 'result', 'result_name', 'message', 'pages']\n";
            std::string expected;
            for (size_t i = 0; i < names.size(); ++i) expected += keys;
            EXPECT_EQ(parsed.out, expected);
        }
    }
    // -q leaves errors only; without --json the summary is on standard output, as ever.
    const ToolRun quietRun = run("convert --to png -q --out-dir " + quoted(dir / "q") + " --files-from " + quoted(dir / "list"));
    EXPECT_EQ(quietRun.status, 1);
    for (const std::string& l : linesOf(quietRun.out)) EXPECT_EQ(l.rfind("orvbmp: ", 0), 0u) << l;
    EXPECT_EQ(linesOf(quietRun.out).size(), 4u);
    // A list that cannot be read fails the run before anything is converted.
    const ToolRun noList = run("convert --to png --out-dir " + quoted(dir / "n") + " --files-from " + quoted(dir / "nolist"));
    EXPECT_EQ(noList.status, 1);
    EXPECT_EQ(noList.out.substr(0, noList.out.find('\n')),
              "orvbmp: cannot read the names from " + (dir / "nolist").string() + ": no such file or directory");
}

// -j 1 keeps the whole run, the PNG encoder's threads too, to one core.
TEST(ToolPipes, OneThreadUsesOneCore) {
    TempDir dir;
    std::vector<std::string> batch = {"convert", "--to", "png", "--out-dir", (dir / "out").string(), "-j", "1"};
    for (uint32_t i = 0; i < 3; ++i) {
        writeNoiseBmp(dir / ("noise" + std::to_string(i) + ".bmp"), 1200, i);
        batch.push_back((dir / ("noise" + std::to_string(i) + ".bmp")).string());
    }
    const std::vector<std::vector<std::string>> runs = {
        batch, {"convert", (dir / "noise0.bmp").string(), (dir / "one.png").string(), "-j", "1"}};
    for (const auto& args : runs) {
        const Timed t = timed(args);
        SCOPED_TRACE(args.size());
        ASSERT_EQ(t.status, 0);
        EXPECT_LE(t.cpu, 1.1 * t.wall) << "CPU " << t.cpu << " s in " << t.wall << " s";
    }
}

// On a terminal a run over a second shows its progress on one line of standard error;
// -q silences it, and off a terminal there is none. A signal stops the batch after the
// files under way, leaving no temporary file.
TEST(ToolPipes, ProgressOnATerminalAndAStopBySignal) {
    TempDir dir;
    // Twelve files for the plain runs; all 36 for the one on a terminal, which must take
    // over a second on a fast machine too (twelve took 0.8 s on a quiet one).
    std::string files, many;
    for (uint32_t i = 0; i < 36; ++i) {
        writeNoiseBmp(dir / ("n" + std::to_string(i) + ".bmp"), 900, i);
        const std::string name = " " + quoted(dir / ("n" + std::to_string(i) + ".bmp"));
        if (i < 12) files += name;
        many += name;
    }
    const std::string batch = toolPath() + " convert --to png -j 1 --out-dir ";
    const ToolRun plain = run("convert --to png -j 1 --out-dir " + quoted(dir / "plain") + files);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "converted 12 of 12 files into " + (dir / "plain").string() + "\n");

    if (haveScript()) {
        const ToolRun shown = onTerminal(dir, batch + quoted(dir / "shown") + many);
        EXPECT_NE(shown.out.find(" of 36 files, 0 failed, "), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find("files/s"), std::string::npos);
        const ToolRun quiet = onTerminal(dir, batch + quoted(dir / "quiet") + " -q" + many);
        EXPECT_EQ(quiet.out, "") << quiet.out;
    }

    // SIGTERM, as GNU parallel's --halt and a job scheduler send it.
    const std::string out = (dir / "stopped").string();
    std::vector<std::string> args = {"convert", "--to", "png", "-j", "1", "--out-dir", out};
    for (uint32_t i = 0; i < 36; ++i) args.push_back((dir / ("n" + std::to_string(i) + ".bmp")).string());
    const pid_t pid = startTool(args, dir / "stopped.txt");
    ASSERT_GE(pid, 0);
    // Once the first output is there, the run is under way.
    for (int i = 0; i < 400 && !fs::exists(dir / "stopped" / "n0.png"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    // The files under way were finished, and the summary says where the run stopped.
    const std::string said = textOf(dir / "stopped.txt");
    EXPECT_NE(said.find("; stopped by signal 15, "), std::string::npos) << said;
    const std::set<std::string> left = namesIn(dir / "stopped");
    EXPECT_LT(left.size(), 36u);
    for (const std::string& name : left) EXPECT_EQ(name.find(".orvbmp-"), std::string::npos) << name;
    for (const std::string& name : left) EXPECT_EQ(readFile(dir / "stopped" / name), readFile(dir / "plain" / name)) << name;
}

// GNU parallel runs orvbmp over the shards of a list as it would over machines: the
// job log names the shards that failed, --resume-failed after mending runs only those,
// and the JSON lines of all jobs account for every name of the list.
TEST(ToolPipes, GnuParallelSpreadsTheListAndResumesTheFailedShards) {
    if (shell("parallel --version").status != 0) GTEST_SKIP() << "GNU parallel is not installed";
    TempDir dir;
    fs::create_directories(dir / "in");
    std::vector<fs::path> inputs;
    const std::vector<std::string> samples = {"gradient.bmp", "gradient4.bmp", "gradient-os2.bmp", "badge.ico", "arrow.cur"};
    for (int copy = 0; copy < 4; ++copy)
        for (const std::string& s : samples) {
            const fs::path p = dir / "in" / (std::to_string(copy) + "-" + s);
            fs::copy_file(kSamples / s, p);
            inputs.push_back(p);
        }
    const std::set<std::string> damaged = {inputs[2].string(), inputs[13].string()};
    for (const std::string& d : damaged) {
        const Bytes b = readFile(d);
        writeFile(d, Bytes(b.begin(), b.begin() + 40));
    }
    std::string list;
    for (const fs::path& p : inputs) list += p.string() + "\n";
    writeFile(dir / "list", Bytes(list.begin(), list.end()));
    // The recipe of the README, with local jobs in place of --sshlogin: four names a job.
    const std::string job = "parallel --jobs 4 -N 4 --joblog " + quoted(dir / "jobs.log") + " " + toolPath() +
                            " convert --to png --json -q --out-dir " + quoted(dir / "out") + " :::: " + quoted(dir / "list");
    const ToolRun first = shell("{ " + job + " > " + quoted(dir / "first.jsonl") + " 2>" + quoted(dir / "first.err") + "; }");
    EXPECT_EQ(first.status, 2) << "two jobs failed: " << first.out;

    const auto jsonLines = [&](const fs::path& file) {
        std::map<std::string, bool> okOf;
        for (const std::string& l : linesOf(textOf(file))) {
            EXPECT_EQ(l.rfind("{\"file\":\"", 0), 0u) << l;
            const size_t stop = l.find("\",\"outputs\":");
            okOf[l.substr(9, stop - 9)] = l.find("\"ok\":true") != std::string::npos;
        }
        return okOf;
    };
    const std::map<std::string, bool> firstLines = jsonLines(dir / "first.jsonl");
    EXPECT_EQ(firstLines.size(), inputs.size()) << "a line for every name";
    for (const fs::path& p : inputs) EXPECT_EQ(firstLines.at(p.string()), damaged.count(p.string()) == 0) << p;
    if (havePil()) {
        const ToolRun parsed = python("import json, sys\nn = 0\nfor l in open(sys.argv[1]):\n json.loads(l)\n n += 1\nprint(n)",
                                      {dir / "first.jsonl"});
        EXPECT_EQ(parsed.out, std::to_string(inputs.size()) + "\n");
    }
    // The job log: the shards with a damaged file exit 1, and name their files.
    std::set<std::string> failedShards;
    for (const std::string& l : linesOf(textOf(dir / "jobs.log"))) {
        if (l.rfind("Seq", 0) == 0) continue;
        std::vector<std::string> fields;
        for (size_t at = 0;;) {
            const size_t tab = l.find('\t', at);
            fields.push_back(l.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        ASSERT_EQ(fields.size(), 9u) << l;
        const bool holdsDamaged =
            std::any_of(damaged.begin(), damaged.end(), [&](const std::string& d) { return fields[8].find(d) != std::string::npos; });
        EXPECT_EQ(fields[6], holdsDamaged ? "1" : "0") << l;
        if (fields[6] != "0") failedShards.insert(fields[8]);
    }
    EXPECT_EQ(failedShards.size(), 2u);

    // Mended, the failed jobs run again, and only they.
    for (const std::string& d : damaged) {
        const std::string name = fs::path(d).filename().string();
        fs::copy_file(kSamples / name.substr(name.find('-') + 1), d, fs::copy_options::overwrite_existing);
    }
    const ToolRun again = shell("parallel --resume-failed " + job.substr(std::string("parallel ").size()) + " > " +
                                quoted(dir / "again.jsonl"));
    EXPECT_NE(textOf(dir / "first.err").find(": the file ends too early or could not be read (RC_READ -7)"), std::string::npos)
        << "the errors on standard error";
    EXPECT_EQ(again.status, 0) << again.out;
    const std::map<std::string, bool> againLines = jsonLines(dir / "again.jsonl");
    EXPECT_EQ(againLines.size(), 8u) << "the two shards of four";
    for (const auto& [file, ok] : againLines) {
        EXPECT_TRUE(ok) << file;
        EXPECT_TRUE(std::any_of(failedShards.begin(), failedShards.end(),
                                [&](const std::string& shard) { return shard.find(file) != std::string::npos; }))
            << file << " was not in a failed shard";
    }
    for (const std::string& d : damaged) EXPECT_EQ(againLines.count(d), 1u) << d;
    // Every output is what the file route writes.
    for (const fs::path& p : inputs) {
        const fs::path single = dir / "single.png";
        fs::remove(single);
        ASSERT_EQ(run("convert " + quoted(p) + " " + quoted(single)).status, 0);
        EXPECT_EQ(readFile(dir / "out" / (p.stem().string() + ".png")), readFile(single)) << p;
    }
    EXPECT_EQ(temporaries(dir / "out"), std::vector<std::string>{});
}

#endif
