// The orvbmp command-line tool, run as a person or a script would.

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/Support.h"

namespace {

struct ToolRun {
    int status;
    std::string out;
};

ToolRun run(const std::string& args) {
    const std::string command = std::string(ORV_TOOL) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ToolRun r{-1, ""};
    if (pipe == nullptr) return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

TEST(Tool, InfoJsonHasExactlyTheDocumentedKeys) {
    TempDir dir;
    Bytes bmp = bmpFile(infoHeader({40, 3, -2, 24, 0, 0, 2835, 2835, 0}), {}, Bytes(24, 0));
    writeFile(dir / "a.bmp", bmp);
    const ToolRun r = run("info --json " + quoted(dir / "a.bmp"));
    EXPECT_EQ(r.status, 0);
    const std::string expected = "{\"file\":\"" + (dir / "a.bmp").string() +
                                 "\",\"result\":1,\"result_name\":\"RC_SUCCESS\",\"format\":6,"
                                 "\"format_name\":\"FMT_BMP_WIN\",\"width\":3,\"height\":2,\"bits_per_pixel\":24,"
                                 "\"compression\":\"\",\"row_order\":\"top-down\",\"page\":null,\"pages\":null,"
                                 "\"dpi_x\":72,\"dpi_y\":72,\"byte_size\":24}\n";
    EXPECT_EQ(r.out, expected);
}

TEST(Tool, InfoReportsFailuresAndExitStatus) {
    TempDir dir;
    writeFile(dir / "bad.bmp", {'G', 'I', 'F'});
    writeFile(dir / "ico.ico", iconFile(1, {{16, 16, 0, 1, 8, iconImage(16, 16, 8)},
                                            {32, 32, 0, 1, 4, iconImage(32, 32, 4)}}));
    ToolRun r = run("info --json --page 2 " + quoted(dir / "ico.ico"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\"format_name\":\"FMT_ICON\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"page\":2,\"pages\":2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"width\":32"), std::string::npos) << r.out;

    r = run("info --json " + quoted(dir / "ico.ico") + " " + quoted(dir / "bad.bmp") + " " + quoted(dir / "none"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"result\":-9,\"result_name\":\"RC_FORMAT\",\"message\":\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"result_name\":\"RC_OPEN_READ\",\"message\":\"cannot open"), std::string::npos) << r.out;

    r = run("info " + quoted(dir / "ico.ico"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("FMT_ICON"), std::string::npos);
    EXPECT_NE(r.out.find("1 of 2"), std::string::npos) << r.out;
}

TEST(Tool, UsageErrorsExitWithTwo) {
    for (const char* args : {"", "info", "info --page", "info --page x f", "info --frobnicate f", "transmogrify"}) {
        SCOPED_TRACE(args);
        const ToolRun r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.out.find("usage: orvbmp"), std::string::npos);
    }
}
