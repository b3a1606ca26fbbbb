/*
 * Runs the tool and other command lines as child processes and hands back their exit status and
 * captured text, with helpers that build pictures and take icon files apart for the tests. On each
 * platform run passes through shell, and shell and runOutputOnly end in runLine, which adds the
 * redirection that merges or drops stderr. These take one shell word list, so a path has to pass
 * through quoted before it is joined in. Outside Windows, startTool skips the shell and returns
 * while the child runs, and finishTool then has to collect that pid.
 */
#include "tests/ToolSupport.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;
#endif

#include <cstdio>

#include "api/Api.h"
#include "api/Image.h"

namespace {

// Everything the stream gives until its end.
std::string readAll(FILE* stream) {
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) out.append(buffer, n);
    return out;
}

}  // namespace

#if defined(_WIN32)
// cmd.exe runs the line; it drops the outer pair of quotes of a line that starts
// with one. The line goes over in UTF-16, so names outside ASCII reach the tool whole.
namespace {

ToolRun runLine(const std::string& command, const char* errors) {
    const std::u16string line = orv::widePath("\"" + command + " 2>" + errors + "\"");
    FILE* pipe = _wpopen(reinterpret_cast<const wchar_t*>(line.c_str()), L"rb");
    ToolRun r{-1, ""};
    if (pipe == nullptr) return r;
    r.out = readAll(pipe);
    r.status = _pclose(pipe);
    return r;
}

}  // namespace

ToolRun shell(const std::string& command) { return runLine(command, "&1"); }

ToolRun run(const std::string& args) { return shell("\"" ORV_TOOL "\" " + args); }

ToolRun runOutputOnly(const std::string& args) { return runLine("\"" ORV_TOOL "\" " + args, "NUL"); }

std::string quoted(const std::filesystem::path& p) { return "\"" + orv::pathText(p) + "\""; }
#else
namespace {

ToolRun runLine(const std::string& command, const char* errors) {
    // The redirection is added at the end of the text, so in a line of several commands joined by
    // ; or | it covers the last one only.
    FILE* pipe = popen((command + " 2>" + errors).c_str(), "r");
    ToolRun r{-1, ""};
    if (pipe == nullptr) return r;
    r.out = readAll(pipe);
    const int status = pclose(pipe);
    // pclose gives a wait status, not an exit code: on Linux an exit with 1 arrives as 256. An end
    // by signal becomes -1, the same value as a pipe that could not be opened.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace

ToolRun shell(const std::string& command) { return runLine(command, "&1"); }

ToolRun run(const std::string& args) { return shell(std::string(ORV_TOOL) + " " + args); }

ToolRun runOutputOnly(const std::string& args) { return runLine(std::string(ORV_TOOL) + " " + args, "/dev/null"); }

// Single quotes keep spaces, $ and backslashes from the shell; the path itself must hold no single
// quote, which would end the word early.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

pid_t startTool(const std::vector<std::string>& args, const std::filesystem::path& log, const std::vector<std::string>& env) {
    std::vector<std::string> words{ORV_TOOL};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not grow or change between here and
    // posix_spawn.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The caller's settings go in front of the inherited ones, so a lookup that takes the first
    // match for a name finds the caller's.
    std::vector<std::string> envWords(env);
    for (char** e = environ; *e != nullptr; ++e) envWords.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : envWords) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Order matters: descriptor 1 is opened on the log first, then 2 is made a duplicate of it.
    // Sharing one file offset, the two streams follow each other in the log instead of
    // overwriting.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, ORV_TOOL, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int finishTool(pid_t pid) {
    int status = 0;
    // A signal that arrives during the wait is no answer about the child, so the wait is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

std::string jsonText(const std::filesystem::path& p) {
    std::string out;
    for (const char c : orv::pathText(p)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

bool haveIcotool() {
#if defined(_WIN32)
    return false;  // the outside programs run with the Linux build
#else
    // The static runs icotool once per test process, however many tests ask.
    static const bool have = shell("icotool --version").status == 0;
    return have;
#endif
}

std::string icotoolList(const std::filesystem::path& file) { return shell("icotool -l " + quoted(file)).out; }

std::vector<std::string> temporaries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().find(".orvbmp-") != std::string::npos) names.push_back(entry.path().filename().string());
    return names;
}

std::set<std::string> namesIn(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

std::string textOf(const std::filesystem::path& file) {
    const Bytes b = readFile(file);
    return std::string(b.begin(), b.end());
}

std::vector<Bytes> pageImages(const Bytes& b) {
    std::vector<Bytes> pages;
    if (b.size() < 6) return pages;
    const uint32_t n = b[4] | (b[5] << 8);
    // A damaged file makes the comparison fail, never the test crash: the directory
    // stops where the file does, and an image outside the file is an empty page.
    for (uint32_t k = 0; k < n && 6 + 16 * (size_t{k} + 1) <= b.size(); ++k) {
        const uint8_t* e = b.data() + 6 + 16 * k;
        const uint32_t size = e[8] | (e[9] << 8) | (e[10] << 16) | (uint32_t(e[11]) << 24);
        const uint32_t offset = e[12] | (e[13] << 8) | (e[14] << 16) | (uint32_t(e[15]) << 24);
        // The size is compared with what is left after the offset, because offset + size in 32
        // bits could wrap to a small number and pass.
        if (offset > b.size() || size > b.size() - offset) {
            pages.emplace_back();
            continue;
        }
        pages.emplace_back(b.begin() + offset, b.begin() + offset + size);
    }
    return pages;
}

void writeRgbaPng(const std::filesystem::path& path, const Bytes& rgba, int32_t width, int32_t height) {
    ASSERT_TRUE(orv::writePng(path.string(), orv::fromRgba(rgba, width, height)));
}

Bytes fadingRgba(int32_t width, int32_t height) {
    // At a width of 5 the alphas are 0, 63, 127, 191 and 255. A single column would divide by
    // zero, so it gets 255.
    Bytes rgba;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            rgba.insert(rgba.end(), {uint8_t(x * 7 + y), uint8_t(y * 5), uint8_t(200 - x), uint8_t(width > 1 ? x * 255 / (width - 1) : 255)});
    return rgba;
}

ToolRun python(const std::string& code, const std::vector<std::filesystem::path>& files) {
    std::string command = "/usr/bin/python3 -c '" + code + "'";
    for (const auto& f : files) command += " " + quoted(f);
    return shell(command);
}

std::vector<std::filesystem::path> hostileFiles() {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(ORV_SOURCE_DIR) / "fuzz" / "regress", ec))
        if (e.is_regular_file()) files.push_back(e.path());
    return files;
}

Bytes twoBitmapPages() {
    return iconFile(1, {{16, 16, 0, 1, 8, iconImage(16, 16, 8)}, {32, 32, 16, 1, 4, iconImage(32, 32, 4)}});
}
