#pragma once

// Running the orvbmp tool and the outside programs the tool tests read its files
// back with (python3-pil, icotool from icoutils).

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include "tests/Support.h"

struct ToolRun {
    int status;
    std::string out;  // stdout and stderr together
};

// The tool with these arguments (a shell word list), as a person would type it.
ToolRun run(const std::string& args);
// The same, with only what the tool printed on standard output.
ToolRun runOutputOnly(const std::string& args);
// A shell command line, with its exit status and everything it printed.
ToolRun shell(const std::string& command);
#if !defined(_WIN32)
// The tool started with these arguments (no shell), with `env` added to its environment
// and its output into `log`; -1 when it could not be started.
pid_t startTool(const std::vector<std::string>& args, const std::filesystem::path& log,
                const std::vector<std::string>& env = {});
// The exit status of a started tool, or -1 when it ended by a signal.
int finishTool(pid_t pid);
#endif
std::string quoted(const std::filesystem::path& p);
// A path as a JSON string holds it: Windows paths have backslashes to escape.
std::string jsonText(const std::filesystem::path& p);

bool haveIcotool();
// `icotool -l FILE`: one line per page, and its warnings.
std::string icotoolList(const std::filesystem::path& file);

// Every name in the folder that is a temporary file of the tool.
std::vector<std::string> temporaries(const std::filesystem::path& dir);
// Every name in the folder.
std::set<std::string> namesIn(const std::filesystem::path& dir);
// A file's bytes as text.
std::string textOf(const std::filesystem::path& file);

// The fuzzers' regression files (fuzz/regress), hostile input of every kind found so far.
std::vector<std::filesystem::path> hostileFiles();

// An icon of two bitmap pages: 16 x 16 at 8 bits and 32 x 32 at 4.
Bytes twoBitmapPages();

// Each page's image bytes of an icon or cursor file, in directory order.
std::vector<Bytes> pageImages(const Bytes& file);

// An RGBA picture (top row first) written as a PNG file.
void writeRgbaPng(const std::filesystem::path& path, const Bytes& rgba, int32_t width, int32_t height);
// A picture whose alpha runs across its columns from 0 to 255: every shade of partial transparency.
Bytes fadingRgba(int32_t width, int32_t height);

// Runs python3 (with PIL) on `code`, a program without single quotes, with the files as
// sys.argv[1:]; havePil() (tests/References.h) tells whether it is installed.
ToolRun python(const std::string& code, const std::vector<std::filesystem::path>& files);
