#include "tests/ToolSupport.h"

#include <sys/wait.h>

#include <cstdio>

#include "api/Image.h"

ToolRun shell(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    ToolRun r{-1, ""};
    if (pipe == nullptr) return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

ToolRun run(const std::string& args) { return shell(std::string(ORV_TOOL) + " " + args); }

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

bool haveIcotool() {
    static const bool have = shell("icotool --version").status == 0;
    return have;
}

std::string icotoolList(const std::filesystem::path& file) { return shell("icotool -l " + quoted(file)).out; }

void writeRgbaPng(const std::filesystem::path& path, const Bytes& rgba, int32_t width, int32_t height) {
    ASSERT_TRUE(orv::writePng(path.string(), orv::fromRgba(rgba, width, height)));
}

Bytes fadingRgba(int32_t width, int32_t height) {
    Bytes rgba;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            rgba.insert(rgba.end(), {uint8_t(x * 7 + y), uint8_t(y * 5), uint8_t(200 - x), uint8_t(width > 1 ? x * 255 / (width - 1) : 255)});
    return rgba;
}

bool havePython() {
    static const bool have = shell("/usr/bin/python3 -c 'import PIL'").status == 0;
    return have;
}

ToolRun python(const std::string& code, const std::vector<std::filesystem::path>& files) {
    std::string command = "/usr/bin/python3 -c '" + code + "'";
    for (const auto& f : files) command += " " + quoted(f);
    return shell(command);
}
