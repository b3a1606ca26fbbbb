// The orvbmp command-line tool, run as a person or a script would.

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "api/Api.h"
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

TEST(Tool, ConvertWritesThePageAsPng) {
    TempDir dir;
    writeFile(dir / "i.ico", iconFile(1, {{8, 8, 2, 1, 1, iconImage(8, 8, 1)}, {4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    ToolRun r = run("convert " + quoted(dir / "i.ico") + " " + quoted(dir / "p2.png") + " --page 2");
    ASSERT_EQ(r.status, 0) << r.out;
    orv::Image png;
    ASSERT_TRUE(orv::readPng((dir / "p2.png").string(), png));
    const orv::LoadResult direct = orv::load((dir / "i.ico").string(), 2);
    ASSERT_EQ(direct.result, 1);
    EXPECT_EQ(png.width, 4);
    EXPECT_EQ(orv::toRgba(png), orv::toRgba(direct.image));

    // Headerless data: 2 x 2 pixels of RLE8 after a 3-byte prefix, with a palette file.
    writeFile(dir / "raw", {0xEE, 0xEE, 0xEE, 2, 1, 0, 0, 1, 0, 2, 0, 0, 1});
    Bytes palette(8, 0);
    palette[4 + 2] = 200;  // entry 1: red
    writeFile(dir / "pal", palette);
    r = run("convert --raw 2x2x8 --compression rle8 --offset 3 --palette " + quoted(dir / "pal") + " " + quoted(dir / "raw") +
            " " + quoted(dir / "raw.png"));
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(orv::readPng((dir / "raw.png").string(), png));
    const Bytes rgba = orv::toRgba(png);
    // Bottom row first in the file: the picture's bottom row is red, the top row black.
    EXPECT_EQ(Bytes(rgba.begin(), rgba.begin() + 4), Bytes({0, 0, 0, 255}));
    EXPECT_EQ(Bytes(rgba.begin() + 8, rgba.begin() + 12), Bytes({200, 0, 0, 255}));
}

TEST(Tool, ConvertFailuresNameTheFileAndTheCode) {
    TempDir dir;
    writeFile(dir / "bad.bmp", {'B', 'M', 0, 0});
    const ToolRun r = run("convert " + quoted(dir / "bad.bmp") + " " + quoted(dir / "o.png"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find((dir / "bad.bmp").string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("RC_FORMAT"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "o.png"));
    EXPECT_EQ(run("convert only-one-file").status, 2);
}

TEST(Tool, ConvertPngToEverySaveFormat) {
    TempDir dir;
    std::vector<uint8_t> rgba;
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x) rgba.insert(rgba.end(), {uint8_t(x * 28), uint8_t(y * 40), 77, uint8_t(x == y ? 0 : 255)});
    ASSERT_TRUE(orv::writePng((dir / "in.png").string(), orv::fromRgba(rgba, 9, 6)));
    struct Case {
        const char* args;
        const char* out;
        const char* format;
        int32_t bits;
    };
    const Case cases[] = {
        {"--format bmp-rle --bpp 8", "a.bmp", "FMT_BMP_WIN_RLE", 8},
        {"--format os2v1 --bpp 4", "b.bmp", "FMT_BMP_OS2V1", 4},
        {"--format os2v2", "c.bmp", "FMT_BMP_OS2V2", 24},  // a 32-bit source falls back to 24 bits
        {"", "d.ico", "FMT_ICON", 24},
        {"--bpp 8", "e.cur", "FMT_CURSOR", 8},
        {"--bpp 16", "f.bmp", "FMT_BMP_WIN", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run("convert " + quoted(dir / "in.png") + " " + quoted(dir / c.out) + " " + c.args);
        ASSERT_EQ(r.status, 0) << r.out;
        const orv::FileInfo info = orv::info((dir / c.out).string());
        EXPECT_EQ(std::string(orv::formatName(info.format)), c.format);
        EXPECT_EQ(info.bitsPerPixel, c.bits);
        EXPECT_EQ(info.width, 9);
    }
    // The icon keeps the transparent diagonal.
    const orv::LoadResult icon = orv::load((dir / "d.ico").string());
    ASSERT_EQ(icon.result, 1);
    const Bytes back = orv::toRgba(icon.image);
    EXPECT_EQ(back[3], 0);
    EXPECT_EQ(back[7], 255);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".orvbmp-"), std::string::npos) << "temporary file left behind";
}

TEST(Tool, RefusedSavesNameTheRuleAndKeepTheOldFile) {
    TempDir dir;
    ASSERT_TRUE(orv::writePng((dir / "wide.png").string(), orv::fromRgba(std::vector<uint8_t>(300 * 2 * 4, 255), 300, 2)));
    writeFile(dir / "old.bmp", {'o', 'l', 'd'});
    struct Case {
        const char* args;
        const char* out;
        const char* says;
    };
    const Case cases[] = {
        {"--format os2v1 --bpp 16", "old.bmp", "os2v1 files take 1, 4, 8 or 24 bits per pixel, not 16 (RC_BITS_PER_PIXEL)"},
        {"--format bmp-rle --bpp 32", "old.bmp", "(RC_BITS_PER_PIXEL)"},
        {"", "x.ico", "ico entries are at most 255 pixels wide and high (RC_RANGE)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run("convert " + quoted(dir / "wide.png") + " " + quoted(dir / c.out) + " " + c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    EXPECT_EQ(readFile(dir / "old.bmp"), (Bytes{'o', 'l', 'd'}));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.ico"));
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2u);
}

TEST(Tool, RefusesAnImageAboveThePixelLimit) {
    TempDir dir;
    // 54 bytes of headers claiming 100000 x 100000 pixels, and one row of data.
    writeFile(dir / "huge.bmp", bmpFile(infoHeader({40, 100000, 100000, 24}), {}, Bytes(12, 0)));
    writeFile(dir / "small.bmp", bmpFile(infoHeader({40, 4, 3, 24}), {}, Bytes(48, 0)));
    ASSERT_TRUE(orv::writePng((dir / "small.png").string(), orv::fromRgba(std::vector<uint8_t>(4 * 3 * 4, 255), 4, 3)));
    writeFile(dir / "raw", Bytes(16, 0));
    struct Case {
        std::string args;
        std::string says;  // empty: the conversion succeeds
    };
    const std::string out = " " + quoted(dir / "o.png");
    writeFile(dir / "p.ico", iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    const Bytes icon = readFile(dir / "p.ico");
    const Case cases[] = {
        {"convert " + quoted(dir / "huge.bmp") + out,
         (dir / "huge.bmp").string() + ": the image is 100000 x 100000 pixels, above the limit of 134217728 (--max-pixels)"},
        {"convert " + quoted(dir / "small.bmp") + out + " --max-pixels 11",
         (dir / "small.bmp").string() + ": the image is 4 x 3 pixels, above the limit of 11 (--max-pixels)"},
        {"convert --max-pixels 11 " + quoted(dir / "small.png") + out,
         (dir / "small.png").string() + ": the image is 4 x 3 pixels, above the limit of 11 (--max-pixels)"},
        {"convert --raw 100000x50000x8 " + quoted(dir / "raw") + out,
         (dir / "raw").string() + ": the image is 100000 x 50000 pixels, above the limit of 134217728 (--max-pixels)"},
        {"pages append " + quoted(dir / "p.ico") + " " + quoted(dir / "huge.bmp"),
         (dir / "huge.bmp").string() + ": the image is 100000 x 100000 pixels, above the limit of 134217728 (--max-pixels)"},
        {"sheet " + quoted(dir / "p.ico") + out + " --max-pixels 15",
         (dir / "p.ico").string() + " page 1: the image is 4 x 4 pixels, above the limit of 15 (--max-pixels)"},
        {"convert " + quoted(dir / "small.bmp") + out + " --max-pixels 12", ""},
        {"convert " + quoted(dir / "small.png") + out + " --max-pixels 12", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::filesystem::remove(dir / "o.png");
        const ToolRun r = run(c.args);
        if (c.says.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "orvbmp: " + c.says + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "o.png"));
    }
    EXPECT_EQ(readFile(dir / "p.ico"), icon);
    for (const char* bad : {" --max-pixels 0", " --max-pixels -5", " --max-pixels x", " --max-pixels"})
        EXPECT_EQ(run("convert " + quoted(dir / "small.bmp") + out + bad).status, 2) << bad;
}

TEST(Tool, PagesEditListAndSheet) {
    TempDir dir;
    const std::string icon = quoted(dir / "p.ico");
    writeFile(dir / "a.bmp", bmpFile(infoHeader({40, 16, 16, 24, 0, 0, 0, 0, 0}), {}, Bytes(16 * 48, 0x80)));
    orv::Image big = orv::fromRgba(Bytes(256 * 256 * 4, 0x40), 256, 256);
    ASSERT_TRUE(orv::writePng((dir / "big.png").string(), big));
    ASSERT_EQ(run("pages append " + icon + " " + quoted(dir / "a.bmp")).status, 0);
    ASSERT_EQ(run("pages append " + icon + " " + quoted(dir / "a.bmp") + " --bpp 4").status, 0);
    ASSERT_EQ(run("pages insert " + icon + " " + quoted(dir / "big.png") + " --page 1 --format ico-large").status, 0);
    ToolRun r = run("pages " + icon);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("1        256    256    32 PNG"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3         16     16     4 bitmap"), std::string::npos) << r.out;
    // A refused edit names the rule and leaves the file alone.
    const Bytes before = readFile(dir / "p.ico");
    r = run("pages replace " + icon + " " + quoted(dir / "big.png") + " --page 2");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("at most 255 pixels"), std::string::npos) << r.out;
    r = run("pages delete " + icon + " --page 9");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("RC_PAGE_RANGE"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(dir / "p.ico"), before);
    // A copy cut short inside its directory (head -c 22) is refused, not written into.
    const Bytes cut(before.begin(), before.begin() + 22);
    writeFile(dir / "t.ico", cut);
    r = run("pages replace " + quoted(dir / "t.ico") + " " + quoted(dir / "a.bmp"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("RC_FORMAT"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(dir / "t.ico"), cut);
    ASSERT_EQ(run("pages delete " + icon + " --page 2").status, 0);
    EXPECT_EQ(orv::info((dir / "p.ico").string()).pages.value_or(0), 2);
    ASSERT_EQ(run("sheet " + icon + " " + quoted(dir / "sheet.png")).status, 0);
    orv::Image sheet;
    ASSERT_TRUE(orv::readPng((dir / "sheet.png").string(), sheet));
    EXPECT_EQ(sheet.width, 8 + 256 + 8 + 16 + 8);
    EXPECT_EQ(run("pages " + quoted(dir / "a.bmp")).status, 1);
}

TEST(Tool, HelpPrintsTheUsageThatUsageErrorsRepeat) {
    const std::string usage =
        "usage: orvbmp info [--page N] [--json] FILE...\n"
        "       orvbmp convert IN OUT [--page N] [--format bmp|bmp-rle|os2v1|os2v2|ico|cur|ico-large] [--bpp N]\n"
        "       orvbmp convert --raw WIDTHxHEIGHTxBITS [--compression none|rle4|rle8|bitfields] [--offset N]\n"
        "                      [--palette FILE] [--masks R,G,B] [--top-down] IN OUT\n"
        "       orvbmp pages FILE\n"
        "       orvbmp pages insert|replace|append FILE IMAGE [--page N] [--format ico|cur|ico-large] [--bpp N]\n"
        "       orvbmp pages delete FILE --page N\n"
        "       orvbmp sheet FILE OUT.png\n"
        "every command takes --max-pixels N: the largest image it loads (default 134217728 pixels)\n";
    ToolRun r = run("help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage);
    r = run("convert --format gif a b");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "orvbmp: --format needs one of bmp, bmp-rle, os2v1, os2v2, ico, cur, ico-large\n" + usage);
}

// Every number an option takes is checked against the range of what it fills; a value
// past it is a usage error, never a clamped or wrapped number.
TEST(Tool, NumbersOutsideTheirRangeAreUsageErrors) {
    TempDir dir;
    writeFile(dir / "a.ico", iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    writeFile(dir / "raw", Bytes(16, 0));
    const std::string icon = quoted(dir / "a.ico"), raw = quoted(dir / "raw"), out = " " + quoted(dir / "o.png");
    struct Case {
        std::string args;
        const char* says;
    };
    const Case cases[] = {
        {"info --page 4294967297 " + icon, "--page needs a number"},
        {"info --page -2147483649 " + icon, "--page needs a number"},
        {"convert " + icon + out + " --bpp 2147483648", "--bpp needs a number"},
        {"convert --raw 2x2x8 --offset 4294967296 " + raw + out, "--offset needs a byte offset"},
        {"convert --raw 4294967298x1x8 " + raw + out, "--raw needs WIDTHxHEIGHTxBITS"},
        {"convert --raw 2x1x16 --masks 0x100000000,0,0 " + raw + out, "--masks needs R,G,B"},
        {"convert --raw 2x1x16 --masks -1,0,0 " + raw + out, "--masks needs R,G,B"},
        {"convert " + icon + out + " --max-pixels 18446744073709551616", "--max-pixels needs a positive number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), std::string("orvbmp: ") + c.says + "\n") << r.out;
        EXPECT_FALSE(std::filesystem::exists(dir / "o.png"));
    }
}

TEST(Tool, MasksTakeTheWholeUnsignedRange) {
    TempDir dir;
    // Two 5-6-5 pixels, pure red and pure blue.
    writeFile(dir / "raw", {0x00, 0xF8, 0x1F, 0x00});
    const std::string io = quoted(dir / "raw") + " " + quoted(dir / "o.png");
    ToolRun r = run("convert --raw 2x1x16 --compression bitfields --masks 0xF800,0x7E0,0x1F " + io);
    ASSERT_EQ(r.status, 0) << r.out;
    orv::Image png;
    ASSERT_TRUE(orv::readPng((dir / "o.png").string(), png));
    const Bytes rgba = orv::toRgba(png);
    EXPECT_GT(rgba[0], 0xF0);
    EXPECT_EQ(rgba[2], 0);
    EXPECT_EQ(rgba[4], 0);
    EXPECT_GT(rgba[6], 0xF0);
    // Masks with the top bit set do not fit an int.
    r = run("convert --raw 2x1x16 --masks 0xFFFFFFFF,0xFF000000,037777777777 " + io);
    EXPECT_EQ(r.status, 0) << r.out;
}

// One parser serves every command: global options anywhere after the command, even
// before a verb; "--" ends the options; an option a command does not have is refused.
TEST(Tool, EveryCommandParsesItsArgumentsAlike) {
    TempDir dir;
    writeFile(dir / "small.bmp", bmpFile(infoHeader({40, 4, 3, 24}), {}, Bytes(48, 0)));
    writeFile(dir / "p.ico", iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    const Bytes icon = readFile(dir / "p.ico");
    const std::string small = quoted(dir / "small.bmp"), ico = quoted(dir / "p.ico");
    struct Case {
        std::string args;
        int status;
        std::string says;  // the first line of the output
    };
    const Case cases[] = {
        {"pages --max-pixels 11 append " + ico + " " + small, 1,
         "orvbmp: " + (dir / "small.bmp").string() + ": the image is 4 x 3 pixels, above the limit of 11 (--max-pixels)"},
        {"info --json -- " + small, 0, "{\"file\":\"" + (dir / "small.bmp").string() + "\",\"result\":1,"},
        {"sheet --frobnicate " + ico + " " + quoted(dir / "s.png"), 2, "orvbmp: unknown option --frobnicate"},
        {"pages delete " + ico + " --bpp 4", 2, "orvbmp: unknown option --bpp"},
        {"pages delete " + ico + " " + small + " --page 1", 2, "orvbmp: unexpected " + (dir / "small.bmp").string()},
        {"pages " + ico + " " + small, 2, "orvbmp: pages needs one FILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.out.substr(0, c.says.size()), c.says) << r.out;
        if (c.status == 0) {
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        }
    }
    EXPECT_EQ(readFile(dir / "p.ico"), icon);
    EXPECT_FALSE(std::filesystem::exists(dir / "s.png"));
}
