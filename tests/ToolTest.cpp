// The orvbmp command-line tool, run as a person or a script would.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "tests/References.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

// Compares the complete output line, so an added, missing, renamed or reordered key fails here, as
// does a second line of output.
TEST(Tool, InfoJsonHasExactlyTheDocumentedKeys) {
    TempDir dir;
    // The numbers in the expected text follow from this header. A row of 3 pixels at 24 bits is 9
    // bytes, padded to 12, so two rows take 24 bytes and the file 14 + 40 + 24 = 78. The height of
    // -2 means two rows stored top-down, and 2835 pixels per metre times 0.0254 is 72 dots per
    // inch.
    Bytes bmp = bmpFile(infoHeader({40, 3, -2, 24, 0, 0, 2835, 2835, 0}), {}, Bytes(24, 0));
    writeFile(dir / "a.bmp", bmp);
    const ToolRun r = run("info --json " + quoted(dir / "a.bmp"));
    EXPECT_EQ(r.status, 0);
    // The path goes through jsonText because the tool prints it inside a JSON string, where a
    // backslash or a quote is escaped.
    const std::string expected = "{\"file\":\"" + jsonText(dir / "a.bmp") +
                                 "\",\"result\":1,\"result_name\":\"RC_SUCCESS\",\"format\":6,"
                                 "\"format_name\":\"FMT_BMP_WIN\",\"width\":3,\"height\":2,\"bits_per_pixel\":24,"
                                 "\"compression\":\"\",\"row_order\":\"top-down\",\"page\":null,\"pages\":null,"
                                 "\"dpi_x\":72,\"dpi_y\":72,\"byte_size\":24,\"problems\":[],\"ok\":true,\"kind\":\"bmp\","
                                 "\"header_size\":40,\"compression_kind\":\"none\",\"file_size\":78,\"hotspot\":null}\n";
    EXPECT_EQ(r.out, expected);
}

// Checks a chosen page, a run over good and bad files together, and the plain text form, each with
// its exit status.
TEST(Tool, InfoReportsFailuresAndExitStatus) {
    TempDir dir;
    writeFile(dir / "bad.bmp", {'G', 'I', 'F'});
    writeFile(dir / "ico.ico", iconFile(1, {{16, 16, 0, 1, 8, iconImage(16, 16, 8)},
                                            {32, 32, 0, 1, 4, iconImage(32, 32, 4)}}));
    // The two pages differ in width, so finding a width of 32 shows that the second entry was
    // described and not the first.
    ToolRun r = run("info --json --page 2 " + quoted(dir / "ico.ico"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\"format_name\":\"FMT_ICON\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"page\":2,\"pages\":2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"width\":32"), std::string::npos) << r.out;

    // One readable file and two failures in one run: the status is 1, yet both failures are still
    // reported, so the first does not end the run. The bad file gives a format error, the missing
    // one an open error, each with its own result name.
    r = run("info --json " + quoted(dir / "ico.ico") + " " + quoted(dir / "bad.bmp") + " " + quoted(dir / "none"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"result\":-9,\"result_name\":\"RC_FORMAT\",\"message\":\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"result_name\":\"RC_OPEN_READ\",\"message\":\"cannot open"), std::string::npos) << r.out;

    r = run("info " + quoted(dir / "ico.ico"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("FMT_ICON"), std::string::npos);
    // Without --page the first page is described, and the text says how many there are.
    EXPECT_NE(r.out.find("1 of 2"), std::string::npos) << r.out;
}

// Values that a header gives but that no image can have are marked where info prints
// them, listed under "problems", and named when a load refuses them.
TEST(Tool, UndecodableValuesAreNamed) {
    // Each file goes through three commands, info --json, info and convert, and the same words for
    // the problem are expected from all three. A change to the wording has to reach every one of
    // them.
    TempDir dir;
    writeFile(dir / "neg.bmp", bmpFile(infoHeader({40, -5, 2, 24}), {}, Bytes(32, 0)));
    writeFile(dir / "zero.bmp", bmpFile(infoHeader({40, 0, 2, 24}), {}, Bytes(32, 0)));
    // 70000 x 70000 x 24 bits: rows of 210000 bytes, 14700000000 in all, which wraps to 1815098112.
    writeFile(dir / "big.bmp", bmpFile(infoHeader({40, 70000, 70000, 24}), {}, Bytes(64, 0)));
    const std::string out = " " + quoted(dir / "o.png");
    const std::string bigText = "an image of 14700000000 bytes, more than 32 bits can count";
    struct Case {
        std::string file, problem, convertArgs;
    };
    // The third file has 70000 x 70000 = 4900000000 pixels. The limit is raised to 5000000000 so
    // that the pixel limit does not refuse it first and the message about its size in bytes is the
    // one seen.
    const Case cases[] = {
        {"neg.bmp", "a width of -5 pixels", ""},
        {"zero.bmp", "a width of 0 pixels", ""},
        {"big.bmp", bigText, " --max-pixels 5000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = (dir / c.file).string();
        ToolRun r = run("info --json " + quoted(dir / c.file));
        // Describing such a file succeeds with status 0 and lists the problem; only the conversion
        // below, which needs the pixels, fails with 1.
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(",\"problems\":[\"" + c.problem + "\"],"), std::string::npos) << r.out;
        r = run("info " + quoted(dir / c.file));
        EXPECT_NE(r.out.find(" (cannot be decoded: " + c.problem + ")\n"), std::string::npos) << r.out;
        r = run("convert " + quoted(dir / c.file) + out + c.convertArgs);
        EXPECT_EQ(r.status, 1);
        // The whole output is compared, so the refusal is a single line naming the file, the value
        // and the code.
        EXPECT_EQ(r.out, "orvbmp: " + path + ": the header gives " + c.problem + " (RC_FORMAT -9)\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "o.png"));
    }
    // The values themselves are printed as the header gives them.
    ToolRun r = run("info --json " + quoted(dir / "neg.bmp") + " " + quoted(dir / "big.bmp"));
    EXPECT_NE(r.out.find("\"width\":-5,\"height\":2,"), std::string::npos) << r.out;
    // The true size is 14700000000; less three times 4294967296 it is 1815098112, the 32-bit value
    // info still prints.
    EXPECT_NE(r.out.find("\"byte_size\":1815098112,"), std::string::npos) << r.out;
    r = run("info " + quoted(dir / "neg.bmp"));
    EXPECT_NE(r.out.find("  size         -5 x 2 (cannot be decoded: a width of -5 pixels)\n"), std::string::npos) << r.out;
    // 1073741800 is what unsigned 32-bit arithmetic makes of a width of -5. The row has -120 bits;
    // adding 31 gives 4294967207, which divided by 32 is 134217725 whole words, or 536870900
    // bytes, and two rows double that.
    EXPECT_NE(r.out.find("  byte size    1073741800 (cannot be decoded: a width of -5 pixels)\n"), std::string::npos)
        << r.out;
}

// A usage error is one line naming what is wrong and where to read more, never the
// whole usage, and exit status 2.
TEST(Tool, UsageErrorsNameTheProblemInOneLine) {
    // The icon is a real, readable file, so in the cases that name it the arguments are the only
    // thing left to complain about.
    TempDir dir;
    writeFile(dir / "m.ico", iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    const std::string ico = quoted(dir / "m.ico");
    struct Case {
        std::string args;
        std::string says;
        const char* see;
    };
    // The third field is the help the second output line points to: the general one while no
    // command is known, the command's own once it is. With several words after help, the count is
    // reported before any name is looked up, so a wrong name among them is not mentioned. A
    // missing value, a word, 0 and -3 for --page all get the same message.
    const Case cases[] = {
        {"", "no command given", "orvbmp --help"},
        {"transmogrify", "unknown command transmogrify", "orvbmp --help"},
        {"help transmogrify", "no command transmogrify", "orvbmp --help"},
        {"help convert x", "help takes one command name, and was given 2: convert x", "orvbmp --help"},
        {"help transmogrify convert info", "help takes one command name, and was given 3: transmogrify convert info",
         "orvbmp --help"},
        {"info", "info needs at least one FILE", "orvbmp help info"},
        {"info --page", "--page needs a page number, 1 or more", "orvbmp help info"},
        {"info --page x f", "--page needs a page number, 1 or more", "orvbmp help info"},
        {"info --frobnicate f", "unknown option --frobnicate", "orvbmp help info"},
        {"pages delete " + ico + " --page 0", "--page needs a page number, 1 or more", "orvbmp help pages"},
        {"pages delete " + ico, "pages delete needs --page N", "orvbmp help pages"},
        {"pages " + ico + " --page 1", "--page is for insert, replace and delete: pages FILE lists every page",
         "orvbmp help pages"},
        {"pages insert " + ico + " x.png --page -3", "--page needs a page number, 1 or more", "orvbmp help pages"},
        {"pages append " + ico + " " + ico + " --page 2",
         "--page does nothing for append, which adds the last page; use insert", "orvbmp help pages"},
        {"pages delete " + ico + " --json --page 1", "unknown option --json", "orvbmp help pages"},
        {"sheet " + ico, "sheet needs FILE and OUT", "orvbmp help sheet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 2);
        // Equality, not a search: two lines and nothing else, so a usage text printed after them
        // would fail the test.
        EXPECT_EQ(r.out, "orvbmp: " + c.says + "\nsee " + c.see + "\n");
    }
    // The counterpart of the refused --json above: pages takes that option when it lists, and
    // pages delete does not.
    const ToolRun listed = run("pages --json " + ico);
    EXPECT_EQ(listed.status, 0) << listed.out;
}

// A file that cannot be opened says why, in the words of the system.
TEST(Tool, OpenFailuresSayWhy) {
    // Runs every kind of unopenable file through each command that reads one, and expects the same
    // reason in the same words from all of them.
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    writeFile(dir / "locked.bmp", bmpFile(infoHeader({40, 1, 1, 24}), {}, Bytes(4, 0)));
    // Without permission bits the file exists and is a valid bitmap, but opening it fails for an
    // ordinary user.
    std::filesystem::permissions(dir / "locked.bmp", std::filesystem::perms::none);
    struct Case {
        std::string name;
        const char* why;
    };
    std::vector<Case> cases = {{"missing.bmp", "no such file"}, {"folder", "it is a folder"}};
#if !defined(_WIN32)
    // root reads every file whatever its permission bits say (and Windows keeps no such bits).
    if (geteuid() != 0) cases.push_back({"locked.bmp", "permission denied"});
#endif
    for (const Case& c : cases) {
        const std::string path = (dir / c.name).string();
        const std::string says = "cannot open " + path + ": " + c.why;
        const std::string name = quoted(dir / c.name);
        // In the append command the unopenable file is the picture to add, while n.ico does not
        // exist. The message has to name the picture, and the check at the end shows that the
        // refused append did not create n.ico.
        for (const std::string& args : {"convert " + name + " " + quoted(dir / "o.png"), "pages " + name,
                                        "pages delete " + name + " --page 1", "pages append " + quoted(dir / "n.ico") + " " + name}) {
            SCOPED_TRACE(args);
            const ToolRun r = run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "orvbmp: " + says + "\n");
        }
        const ToolRun r = run("info --json " + name);
        // The path is escaped for JSON here, unlike in the plain messages above. The closing brace
        // in the expected text shows that a failed file's object ends right after the message and
        // ok.
        EXPECT_NE(r.out.find("\"message\":\"cannot open " + jsonText(dir / c.name) + ": " + c.why + "\",\"ok\":false}"),
                  std::string::npos)
            << r.out;
    }
    // Checked once after all the cases: no refused command left an output behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "o.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "n.ico"));
}

// Converts one page of an icon, then headerless data described by options alone, and compares
// pixels rather than file bytes.
TEST(Tool, ConvertWritesThePageAsPng) {
    TempDir dir;
    writeFile(dir / "i.ico", iconFile(1, {{8, 8, 2, 1, 1, iconImage(8, 8, 1)}, {4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    ToolRun r = run("convert " + quoted(dir / "i.ico") + " " + quoted(dir / "p2.png") + " --page 2");
    ASSERT_EQ(r.status, 0) << r.out;
    orv::Image png;
    ASSERT_TRUE(orv::readPng((dir / "p2.png").string(), png));
    // The same page loaded through the API is the reference. Equal pixels show both that --page 2
    // chose the second entry and that the trip through PNG changed nothing.
    const orv::LoadResult direct = orv::load((dir / "i.ico").string(), 2);
    ASSERT_EQ(direct.result, 1);
    EXPECT_EQ(png.width, 4);
    EXPECT_EQ(orv::toRgba(png), orv::toRgba(direct.image));

    // Headerless data: 2 x 2 pixels of RLE8 after a 3-byte prefix, with a palette file.
    writeFile(dir / "raw", {0xEE, 0xEE, 0xEE, 2, 1, 0, 0, 1, 0, 2, 0, 0, 1});
    // Two entries of four bytes each, stored blue, green, red, reserved; the red of entry 1 is
    // therefore at byte 4 + 2. Entry 0 stays black.
    Bytes palette(8, 0);
    palette[4 + 2] = 200;  // entry 1: red
    writeFile(dir / "pal", palette);
    // --offset 3 skips the three 0xEE bytes. After them, 2 1 is a run of two pixels of index 1, 0
    // 0 ends that row, index 0 fills the next row and 0 1 ends the picture. Reading from the wrong
    // offset would take 0xEE as a run length.
    r = run("convert --raw 2x2x8 --compression rle8 --offset 3 --palette " + quoted(dir / "pal") + " " + quoted(dir / "raw") +
            " " + quoted(dir / "raw.png"));
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(orv::readPng((dir / "raw.png").string(), png));
    const Bytes rgba = orv::toRgba(png);
    // Bottom row first in the file: the picture's bottom row is red, the top row black.
    EXPECT_EQ(Bytes(rgba.begin(), rgba.begin() + 4), Bytes({0, 0, 0, 255}));
    // The picture is 2 pixels wide at 4 bytes each, so its second row starts at byte 8.
    EXPECT_EQ(Bytes(rgba.begin() + 8, rgba.begin() + 12), Bytes({200, 0, 0, 255}));
}

// A 32-bit BMP whose header gives an alpha mask (56, 108 and 124 bytes) keeps its
// transparency; every other 32-bit BMP is opaque, whatever its fourth bytes hold.
// The outside references read them so: ImageMagick each of these files, python3-pil
// each but the one with the 56-byte header, which it refuses.
TEST(Tool, ConvertKeepsTheAlphaThatA32BitBmpDeclares) {
    // The same eight pixels are wrapped in five headers, so the outputs can differ only through
    // what each header declares about the fourth byte.
    TempDir dir;
    // 4 x 2 pixels: blue, green, red, fourth byte.
    const Bytes pixels = {0x33, 0x22, 0x11, 0x80, 0x66, 0x55, 0x44, 0x00, 0x99, 0x88, 0x77, 0xFF, 0xCC, 0xBB, 0xAA, 0x10,
                          0x01, 0x02, 0x03, 0x40, 0x04, 0x05, 0x06, 0xC0, 0x07, 0x08, 0x09, 0x00, 0x0A, 0x0B, 0x0C, 0xFF};
    // Builds one 32-bit bitfields file with the given header size. The three colour masks are the
    // same in each; the header size decides where they are stored and whether there is a field for
    // an alpha mask at all.
    auto bmp32 = [&](uint32_t size, uint32_t alphaMask) {
        Bytes h = infoHeader({size, 4, 2, 32, 3});
        Bytes masks;
        put32(masks, 0, 0xFF0000);
        put32(masks, 4, 0xFF00);
        put32(masks, 8, 0xFF);
        // A 40-byte header has no mask fields, so the masks follow it as separate data, and
        // alphaMask is not used. Longer headers hold the masks inside, red at byte 40, green at
        // 44, blue at 48 and alpha at 52.
        if (size == 40) return bmpFile(h, masks, pixels);
        std::copy(masks.begin(), masks.end(), h.begin() + 40);
        put32(h, 52, alphaMask);
        if (size >= 108) put32(h, 56, 0x73524742);  // the colour space: sRGB
        return bmpFile(h, {}, pixels);
    };
    struct Case {
        const char* file;
        Bytes bytes;
        bool alpha;
        bool pilReads;  // whether python3-pil decodes the file
    };
    // The 124-byte header appears twice, with and without an alpha mask: the mask decides about
    // transparency, not the size of the header.
    const Case cases[] = {
        {"v5.bmp", bmp32(124, 0xFF000000), true, true},
        {"v4.bmp", bmp32(108, 0xFF000000), true, true},
        {"v3.bmp", bmp32(56, 0xFF000000), true, false},
        {"v5-no-alpha-mask.bmp", bmp32(124, 0), false, true},
        {"junk-in-the-fourth-byte.bmp", bmp32(40, 0), false, true},
    };
    std::vector<std::filesystem::path> files;
    for (const Case& c : cases) {
        writeFile(dir / c.file, c.bytes);
        files.push_back(dir / c.file);
    }
    // Without python3-pil the map is empty, so the lookups below find nothing and only the tool's
    // own expectations are checked.
    const auto pil = havePil() ? pilDecode(dir, files) : std::map<std::string, Rgba>{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path png = dir / (std::string(c.file) + ".png");
        const ToolRun r = run("convert " + quoted(dir / c.file) + " " + quoted(png));
        ASSERT_EQ(r.status, 0) << r.out;
        orv::Image image;
        ASSERT_TRUE(orv::readPng(png.string(), image));
        // An opaque result has to be a 24-bit PNG, without an alpha channel, not a 32-bit one
        // filled with 255.
        ASSERT_EQ(image.bitsPerPixel, c.alpha ? 32 : 24);
        const Bytes rgba = orv::toRgba(image);
        ASSERT_EQ(rgba.size(), pixels.size());
        // Picture row 0 is the second stored row.
        for (size_t i = 0; i < rgba.size(); i += 4) {
            // A row is 16 bytes and both rows are 32, so adding 16 and wrapping at 32 swaps the
            // rows. For i = 0 this is byte 16, stored 01 02 03 40, which has to come out as red 3,
            // green 2, blue 1 and, where alpha is declared, 0x40.
            const size_t at = (i + 16) % 32;
            EXPECT_EQ(Bytes(rgba.begin() + i, rgba.begin() + i + 4),
                      Bytes({pixels[at + 2], pixels[at + 1], pixels[at], c.alpha ? pixels[at + 3] : uint8_t{255}}))
                << i / 4;
        }
        // A reference that is installed and reads the file must give its pixels: a decode
        // that comes back empty fails here instead of leaving the comparison out.
        if (havePil() && c.pilReads) {
            EXPECT_EQ(pil.count(c.file), 1u) << "python3-pil gives no pixels";
        }
        // For a file the library refuses there is no entry, and the comparison is left out.
        if (auto it = pil.find(c.file); it != pil.end()) {
            EXPECT_EQ(differences(rgba, it->second.pixels), 0u) << "python3-pil";
        }
        if (haveMagick()) {
            const Rgba magick = magickDecode(dir, dir / c.file);
            EXPECT_FALSE(magick.pixels.empty()) << "ImageMagick gives no pixels";
            if (!magick.pixels.empty()) {
                EXPECT_EQ(differences(rgba, magick.pixels), 0u) << "ImageMagick";
            }
        }
    }
}

// Separates the two failure statuses: 1 for a file that cannot be converted, 2 for a command line
// that is not complete.
TEST(Tool, ConvertFailuresNameTheFileAndTheCode) {
    TempDir dir;
    // The file starts like a bitmap but ends after four bytes, inside the 14-byte file header, so
    // what fails is its structure and not its signature.
    writeFile(dir / "bad.bmp", {'B', 'M', 0, 0});
    const ToolRun r = run("convert " + quoted(dir / "bad.bmp") + " " + quoted(dir / "o.png"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find((dir / "bad.bmp").string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("RC_FORMAT"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "o.png"));
    EXPECT_EQ(run("convert only-one-file").status, 2);
}

// Saves one picture in each format with explicit, default and reduced depths, and reads the result
// back through the API to see what was really written.
TEST(Tool, ConvertPngToEverySaveFormat) {
    TempDir dir;
    std::vector<uint8_t> rgba;
    // A 9 x 6 picture, opaque except where x equals y. The transparent diagonal gives the source
    // an alpha channel and a spot to look for in the icon.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x) rgba.insert(rgba.end(), {uint8_t(x * 28), uint8_t(y * 40), 77, uint8_t(x == y ? 0 : 255)});
    ASSERT_TRUE(orv::writePng((dir / "in.png").string(), orv::fromRgba(rgba, 9, 6)));
    struct Case {
        const char* args;
        const char* out;
        const char* format;
        int32_t bits;
    };
    // Where the format option is empty, the extension of the output decides between icon, cursor
    // and bitmap. The icon without --bpp keeps 32 bits; the other rows name a depth or, for os2v2,
    // have to come down to one the format can hold.
    const Case cases[] = {
        {"--format bmp-rle --bpp 8", "a.bmp", "FMT_BMP_WIN_RLE", 8},
        {"--format os2v1 --bpp 4", "b.bmp", "FMT_BMP_OS2V1", 4},
        {"--format os2v2", "c.bmp", "FMT_BMP_OS2V2", 24},  // a 32-bit source falls back to 24 bits
        {"", "d.ico", "FMT_ICON", 32},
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
    // Byte 3 is the alpha of the pixel at 0,0, on the diagonal, and byte 7 that of its right
    // neighbour, which is off it.
    EXPECT_EQ(back[3], 0);
    EXPECT_EQ(back[7], 255);
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{}) << "temporary files left behind";
}

// A save that breaks a rule of the format has to fail before it touches the file at the output
// name.
TEST(Tool, RefusedSavesNameTheRuleAndKeepTheOldFile) {
    TempDir dir;
    ASSERT_TRUE(orv::writePng((dir / "wide.png").string(), orv::fromRgba(std::vector<uint8_t>(300 * 2 * 4, 255), 300, 2)));
    // Three bytes that are no picture: if they are still there afterwards, nothing was written
    // over them, not even for a moment that ended in a failure.
    writeFile(dir / "old.bmp", {'o', 'l', 'd'});
    struct Case {
        const char* args;
        const char* out;
        const char* says;
    };
    // The first two rules come from the format and the depth together, the third from the size:
    // 300 pixels is wider than the 256 an icon page may have.
    const Case cases[] = {
        {"--format os2v1 --bpp 16", "old.bmp", "os2v1 files take 1, 4, 8 or 24 bits per pixel, not 16 (RC_BITS_PER_PIXEL)"},
        {"--format bmp-rle --bpp 32", "old.bmp", "bmp-rle is run-length encoded only at 4 or 8 bits per pixel, not 32; give --bpp 8 or --bpp 4"},
        {"", "x.ico", "wide.png: the picture is 300 x 2 pixels; icon and cursor pages are at most 256 x 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run("convert " + quoted(dir / "wide.png") + " " + quoted(dir / c.out) + " " + c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    EXPECT_EQ(readFile(dir / "old.bmp"), (Bytes{'o', 'l', 'd'}));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.ico"));
    // Counting entries catches what the checks by name would miss, such as a half-written
    // temporary file. The two left are wide.png and old.bmp.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2u);
}

namespace {

// A PNG stream that claims a size and holds no image: its signature, IHDR (and a
// PLTE for a palette stream), an empty IDAT and IEND. A refusal made from the header
// never reaches the missing rows.
Bytes claimedPng(uint32_t width, uint32_t height, uint8_t colourType) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The size is written high byte first, as PNG stores its numbers. The depth is fixed at 8 bits
    // per sample, so colour type 6 means 32 bits per pixel, 2 means 24 and 3 means 8.
    pngChunk(out, "IHDR", {uint8_t(width >> 24), uint8_t(width >> 16), uint8_t(width >> 8), uint8_t(width), uint8_t(height >> 24),
                          uint8_t(height >> 16), uint8_t(height >> 8), uint8_t(height), 8, colourType, 0, 0, 0});
    // A stream of colour type 3 must have a palette, or it could be refused for the missing
    // palette before its size is judged.
    if (colourType == 3) pngChunk(out, "PLTE", {0, 0, 0, 255, 255, 255});
    pngChunk(out, "IDAT", {0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    pngChunk(out, "IEND", {});
    return out;
}

}  // namespace

TEST(Tool, RefusesAnImageAboveThePixelLimit) {
    // Checks the limits from both sides: a value one below what a picture needs refuses it, the
    // exact value lets it through. The messages state the computed size, so they also check the
    // arithmetic.
    TempDir dir;
    // 54 bytes of headers claiming 100000 x 100000 pixels, and one row of data.
    writeFile(dir / "huge.bmp", bmpFile(infoHeader({40, 100000, 100000, 24}), {}, Bytes(12, 0)));
    // 4 x 3 pixels at 24 bits are 36 bytes, since a 12-byte row needs no padding. The limits tried
    // on this file are 35 and 36 bytes, and 11 and 12 pixels.
    writeFile(dir / "small.bmp", bmpFile(infoHeader({40, 4, 3, 24}), {}, Bytes(48, 0)));
    ASSERT_TRUE(orv::writePng((dir / "small.png").string(), orv::fromRgba(std::vector<uint8_t>(4 * 3 * 4, 255), 4, 3)));
    writeFile(dir / "raw", Bytes(16, 0));
    // Storage that wraps in 32 bits (131072 bytes once wrapped, for the first), refused
    // whatever limits are set: the two decoders of PNG files and the kernel's.
    writeFile(dir / "rgba.png", claimedPng(32768, 32769, 6));
    // In 32 bits this one's 98304 x 43691 = 4295000064 bytes would wrap to 32768, and the next
    // one's 65536 x 65537 = 4295032832 to 65536. Both would slip under any limit if the size were
    // not kept in 64 bits.
    writeFile(dir / "rgb.png", claimedPng(32768, 43691, 2));
    writeFile(dir / "indexed.png", claimedPng(65536, 65537, 3));
    // The largest block is asked of the API, so the expected text follows the value the library
    // itself uses.
    const std::string noBlock = " bytes of pixel storage, more than one block of this program's memory can hold (" +
                                std::to_string(orv::addressableBytes()) + " bytes)";
    struct Case {
        std::string args;
        std::string says;  // empty: the conversion succeeds
    };
    const std::string out = " " + quoted(dir / "o.png");
    writeFile(dir / "p.ico", iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    // Kept to show at the end that the refused append left the icon as it was.
    const Bytes icon = readFile(dir / "p.ico");
    // PNG pages, which the kernel decodes through RGBA rows and so budgets at 32 bits
    // whatever depth the page has: a page of 16384 x 16384 at 8 bits in a few hundred
    // bytes, and one of 4 x 3 at 24 bits, 48 bytes of storage at 32.
    writeFile(dir / "png16k.ico", iconFile(1, {{0, 0, 0, 1, 8, claimedPng(16384, 16384, 3)}}));
    writeFile(dir / "png4x3.ico", iconFile(1, {{4, 3, 0, 1, 24, pngStream(4, 3)}}));
    // At its own 8 bits the page of 16384 x 16384 would need 268435456 bytes and pass the limit of
    // 536870912; at 32 bits it needs 1073741824 and is refused. The two-picture cases at the end
    // need 36 bytes twice, so 71 refuses them and 72 does not, though each alone would fit in
    // either.
    const Case cases[] = {
        {"convert " + quoted(dir / "png16k.ico") + out,
         (dir / "png16k.ico").string() + ": the image is 16384 x 16384 pixels at 32 bits, 1073741824 bytes of pixel "
                                         "storage, above the limit of 536870912 (--max-memory)"},
        {"convert " + quoted(dir / "png4x3.ico") + out + " --max-memory 47",
         (dir / "png4x3.ico").string() + ": the image is 4 x 3 pixels at 32 bits, 48 bytes of pixel storage, above "
                                         "the limit of 47 (--max-memory)"},
        {"info " + quoted(dir / "png4x3.ico") + " --max-memory 47", ""},  // a description allocates no pixels
        {"convert " + quoted(dir / "png4x3.ico") + out + " --max-memory 48", ""},
        {"convert " + quoted(dir / "huge.bmp") + out,
         (dir / "huge.bmp").string() + ": the image is 100000 x 100000 pixels at 24 bits, 30000000000 bytes of pixel "
                                       "storage, above the limit of 536870912 (--max-memory)"},
        {"convert " + quoted(dir / "huge.bmp") + out + " --max-pixels 134217728",
         (dir / "huge.bmp").string() + ": the image is 100000 x 100000 pixels, above the limit of 134217728 (--max-pixels)"},
        {"convert " + quoted(dir / "small.bmp") + out + " --max-memory 35",
         (dir / "small.bmp").string() + ": the image is 4 x 3 pixels at 24 bits, 36 bytes of pixel storage, above the "
                                        "limit of 35 (--max-memory)"},
        {"convert " + quoted(dir / "small.png") + out + " --max-memory 35 --max-pixels 12",
         (dir / "small.png").string() + ": the image is 4 x 3 pixels at 24 bits, 36 bytes of pixel storage, above the "
                                        "limit of 35 (--max-memory)"},
        {"convert " + quoted(dir / "small.bmp") + out + " --max-pixels 11",
         (dir / "small.bmp").string() + ": the image is 4 x 3 pixels, above the limit of 11 (--max-pixels)"},
        {"convert --max-pixels 11 " + quoted(dir / "small.png") + out,
         (dir / "small.png").string() + ": the image is 4 x 3 pixels, above the limit of 11 (--max-pixels)"},
        {"convert --raw 100000x50000x8 " + quoted(dir / "raw") + out,
         (dir / "raw").string() + ": the image is 100000 x 50000 pixels at 8 bits, 5000000000 bytes of pixel storage, "
                                  "above the limit of 536870912 (--max-memory)"},
        {"pages append " + quoted(dir / "p.ico") + " " + quoted(dir / "huge.bmp") + " --max-pixels 134217728",
         (dir / "huge.bmp").string() + ": the image is 100000 x 100000 pixels, above the limit of 134217728 (--max-pixels)"},
        {"sheet " + quoted(dir / "p.ico") + out + " --max-pixels 15",
         (dir / "p.ico").string() + " page 1: the image is 4 x 4 pixels, above the limit of 15 (--max-pixels)"},
        {"convert " + quoted(dir / "rgba.png") + out + " --max-pixels 2000000000",
         (dir / "rgba.png").string() + ": the image is 32768 x 32769 pixels at 32 bits, 4295098368" + noBlock},
        {"convert " + quoted(dir / "rgba.png") + out + " --max-memory 8589934592",
         (dir / "rgba.png").string() + ": the image is 32768 x 32769 pixels at 32 bits, 4295098368" + noBlock},
        {"convert " + quoted(dir / "rgb.png") + out + " --max-memory 8589934592",
         (dir / "rgb.png").string() + ": the image is 32768 x 43691 pixels at 24 bits, 4295000064" + noBlock},
        {"convert " + quoted(dir / "indexed.png") + out + " --max-memory 8589934592",
         (dir / "indexed.png").string() + ": the image is 65536 x 65537 pixels at 8 bits, 4295032832" + noBlock},
        {"convert " + quoted(dir / "small.bmp") + out + " --max-pixels 12", ""},
        {"convert " + quoted(dir / "small.png") + out + " --max-pixels 12", ""},
        {"convert " + quoted(dir / "small.bmp") + out + " --max-memory 36", ""},
        // Pictures that make one icon are held together, so they fit the budget together.
        {"convert " + quoted(dir / "small.bmp") + " " + quoted(dir / "small.bmp") + " " + quoted(dir / "two.ico") +
             " --max-memory 71",
         "the pictures of " + (dir / "two.ico").string() +
             " take more than 71 bytes of pixel storage together, the limit (--max-memory)"},
        {"convert " + quoted(dir / "small.bmp") + " " + quoted(dir / "small.bmp") + " " + quoted(dir / "two.ico") +
             " --max-memory 72",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Cases that succeed write o.png, so it is removed before each run; otherwise a later
        // refusal would seem to have written it.
        std::filesystem::remove(dir / "o.png");
        const ToolRun r = run(c.args);
        if (c.says.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        // The refusal is one line with no pointer to the help: the arguments were valid, the
        // picture was too large for them.
        EXPECT_EQ(r.out, "orvbmp: " + c.says + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "o.png"));
    }
    EXPECT_EQ(readFile(dir / "p.ico"), icon);
    // Zero, a negative number, a word and a missing value are mistakes in the command line, so the
    // status is 2 and not the 1 of a picture above a valid limit. Zero does not mean unlimited.
    for (const char* bad : {" --max-pixels 0", " --max-pixels -5", " --max-pixels x", " --max-pixels", " --max-memory 0",
                            " --max-memory -1", " --max-memory"})
        EXPECT_EQ(run("convert " + quoted(dir / "small.bmp") + out + bad).status, 2) << bad;
}

TEST(Tool, PagesEditListAndSheet) {
    // The steps build on one file: each edit starts from the pages the one before left, so their
    // order and page numbers belong together.
    TempDir dir;
    const std::string icon = quoted(dir / "p.ico");
    writeFile(dir / "a.bmp", bmpFile(infoHeader({40, 16, 16, 24, 0, 0, 0, 0, 0}), {}, Bytes(16 * 48, 0x80)));
    orv::Image big = orv::fromRgba(Bytes(256 * 256 * 4, 0x40), 256, 256);
    ASSERT_TRUE(orv::writePng((dir / "big.png").string(), big));
    // p.ico does not exist yet, so the first append also has to create it.
    ASSERT_EQ(run("pages append " + icon + " " + quoted(dir / "a.bmp")).status, 0);
    ASSERT_EQ(run("pages append " + icon + " " + quoted(dir / "a.bmp") + " --bpp 4").status, 0);
    // Inserting at 1 moves the two small pages to 2 and 3. The listing below therefore shows the
    // 256-pixel page first, stored as PNG, and the 4-bit page as the third.
    ASSERT_EQ(run("pages insert " + icon + " " + quoted(dir / "big.png") + " --page 1 --format ico-large").status, 0);
    ToolRun r = run("pages " + icon);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("1        256    256    32 PNG"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3         16     16     4 bitmap"), std::string::npos) << r.out;
    // A refused edit names the rule and leaves the file alone.
    const Bytes before = readFile(dir / "p.ico");
    // One pixel wider than a page may be, and one row high, so the width alone breaks the rule.
    ASSERT_TRUE(orv::writePng((dir / "wide.png").string(), orv::fromRgba(Bytes(257 * 4, 0x40), 257, 1)));
    r = run("pages replace " + icon + " " + quoted(dir / "wide.png") + " --page 2 --format ico");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("pages are at most 256 x 256"), std::string::npos) << r.out;
    r = run("pages delete " + icon + " --page 9");
    EXPECT_EQ(r.status, 1);
    // The text names the pages the file has at this point, three, and says that nothing was
    // changed; the byte comparison after it checks that claim.
    EXPECT_EQ(r.out, "orvbmp: " + (dir / "p.ico").string() + ": --page 9 is out of range; the file has pages 1 to 3, the file is unchanged\n");
    EXPECT_EQ(readFile(dir / "p.ico"), before);
    // A copy cut short inside its directory (head -c 22) is refused, not written into:
    // the tool finds the first page's image missing (RC_READ) before the filter, whose
    // own refusal (RC_FORMAT) the page edit tests show.
    const Bytes cut(before.begin(), before.begin() + 22);
    // 22 bytes are the 6-byte header and the first 16-byte entry, while the header still counts
    // three pages.
    writeFile(dir / "t.ico", cut);
    r = run("pages replace " + quoted(dir / "t.ico") + " " + quoted(dir / "a.bmp"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("unchanged"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(dir / "t.ico"), cut);
    ASSERT_EQ(run("pages delete " + icon + " --page 2").status, 0);
    // value_or(0) turns a missing page count into a plain mismatch instead of an exception.
    EXPECT_EQ(orv::info((dir / "p.ico").string()).pages.value_or(0), 2);
    ASSERT_EQ(run("sheet " + icon + " " + quoted(dir / "sheet.png")).status, 0);
    orv::Image sheet;
    ASSERT_TRUE(orv::readPng((dir / "sheet.png").string(), sheet));
    // Margin, the 256-pixel page, gap, the label's 64 pixels, margin: 344 in all. The width
    // changes if the text of the label or its font does.
    EXPECT_EQ(sheet.width, 8 + 256 + 8 + 64 + 8);  // the 16-pixel page's column as wide as its label
    // A bitmap has no page directory, so listing its pages fails with 1 even though the file
    // itself is valid.
    EXPECT_EQ(run("pages " + quoted(dir / "a.bmp")).status, 1);
}

// The usage section of the README is `orvbmp --help`, word for word; every way of
// asking for one command's help gives the same text, with an example.
TEST(Tool, HelpIsTheDocumentation) {
    // The README is read from the source tree, so a change to the help text fails here until the
    // README is changed with it.
    std::ifstream readme(std::string(ORV_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << readme.rdbuf();
    const std::string doc = text.str();
    const size_t section = doc.find("## Using orvbmp");
    ASSERT_NE(section, std::string::npos);
    const size_t open = doc.find("```\n", section);
    // The search starts four characters later, past the opening fence and its line break; from
    // open itself it would find the same fence again.
    const size_t close = doc.find("```\n", open + 4);
    ASSERT_NE(close, std::string::npos);
    // The text between the fences, including its last line break, which the tool prints too.
    const std::string usage = doc.substr(open + 4, close - open - 4);
    for (const char* asks : {"--help", "-h", "help"}) {
        const ToolRun r = run(asks);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage) << asks;
    }
    for (const char* command : {"info", "convert", "pages", "sheet", "check", "fix", "optimize"}) {
        SCOPED_TRACE(command);
        const ToolRun help = run(std::string("help ") + command);
        EXPECT_EQ(help.status, 0);
        // rfind with position 0 can match only at the start, so this says that the help begins
        // with the usage line.
        EXPECT_EQ(help.out.rfind(std::string("usage: orvbmp ") + command, 0), 0u) << help.out;
        EXPECT_NE(help.out.find("\nexample:\n  orvbmp " + std::string(command) + " "), std::string::npos) << help.out;
        // In the last form --help comes after a file that does not exist: the help is printed and
        // the file is never reported missing.
        for (const std::string& other : {std::string(command) + " --help", std::string(command) + " -h",
                                         std::string(command) + " some.file --help"})
            EXPECT_EQ(run(other).out, help.out) << other;
    }
    const ToolRun version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("orvbmp ") + ORV_VERSION + "\n");
    // After "--", --help is a file name like any other.
    EXPECT_EQ(run("info -- --help").status, 1);
}

// Every number an option takes is checked against the range of what it fills; a value
// past it is a usage error, never a clamped or wrapped number.
TEST(Tool, NumbersOutsideTheirRangeAreUsageErrors) {
    // Each case ends in a usage error from the parser, before any file is written.
    TempDir dir;
    writeFile(dir / "a.ico", iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    writeFile(dir / "raw", Bytes(16, 0));
    const std::string icon = quoted(dir / "a.ico"), raw = quoted(dir / "raw"), out = " " + quoted(dir / "o.png");
    struct Case {
        std::string args;
        const char* says;
    };
    // The values are chosen for what they would become if they were cut to 32 bits: 4294967297
    // would be page 1, 4294967298 a width of 2, and 4294967296 and 0x100000000 would be 0, all of
    // them acceptable numbers. 2147483648 is one more than a signed 32-bit number holds, and
    // 18446744073709551616 is 2 to the 64th, one more than fits in 64 bits.
    const Case cases[] = {
        {"info --page 4294967297 " + icon, "--page needs a page number, 1 or more"},
        {"info --page -2147483649 " + icon, "--page needs a page number, 1 or more"},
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
        // Only the first line is compared, as the second one points to the help. Adding 1 keeps
        // the line break in the comparison.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), std::string("orvbmp: ") + c.says + "\n") << r.out;
        EXPECT_FALSE(std::filesystem::exists(dir / "o.png"));
    }
}

TEST(Tool, MasksTakeTheWholeUnsignedRange) {
    TempDir dir;
    // Two 5-6-5 pixels, pure red and pure blue.
    writeFile(dir / "raw", {0x00, 0xF8, 0x1F, 0x00});
    // Pixels are stored low byte first: 00 F8 is 0xF800, all red bits set, and 1F 00 is 0x001F,
    // all blue bits set.
    const std::string io = quoted(dir / "raw") + " " + quoted(dir / "o.png");
    ToolRun r = run("convert --raw 2x1x16 --compression bitfields --masks 0xF800,0x7E0,0x1F " + io);
    ASSERT_EQ(r.status, 0) << r.out;
    orv::Image png;
    ASSERT_TRUE(orv::readPng((dir / "o.png").string(), png));
    const Bytes rgba = orv::toRgba(png);
    // A full 5-bit channel may become 248 or 255 in 8 bits, depending on how it is widened, so the
    // test asks for more than 240. The channels that are empty must be exactly 0.
    EXPECT_GT(rgba[0], 0xF0);
    EXPECT_EQ(rgba[2], 0);
    EXPECT_EQ(rgba[4], 0);
    EXPECT_GT(rgba[6], 0xF0);
    // Masks with the top bit set do not fit an int.
    r = run("convert --raw 2x1x16 --masks 0xFFFFFFFF,0xFF000000,037777777777 " + io);
    // The three spellings also show that masks are taken in hexadecimal with 0x and in octal with
    // a leading 0; 037777777777 is 0xFFFFFFFF. Only acceptance is checked here, not the colours.
    EXPECT_EQ(r.status, 0) << r.out;
}

// One parser serves every command: global options anywhere after the command, even
// before a verb; "--" ends the options; an option a command does not have is refused.
TEST(Tool, EveryCommandParsesItsArgumentsAlike) {
    // Mixes the places an option may stand in with options and files that one verb takes and
    // another does not.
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
    // The limit given before append has to reach the picture that append loads: 4 x 3 is 12
    // pixels, one above 11. --bpp is an option of pages append, but pages delete refuses it, so
    // the options are checked per verb and not just per command. A file too many is named rather
    // than ignored.
    const Case cases[] = {
        {"pages --max-pixels 11 append " + ico + " " + small, 1,
         "orvbmp: " + (dir / "small.bmp").string() + ": the image is 4 x 3 pixels, above the limit of 11 (--max-pixels)"},
        {"info --json -- " + small, 0, "{\"file\":\"" + jsonText(dir / "small.bmp") + "\",\"result\":1,"},
        {"sheet --frobnicate " + ico + " " + quoted(dir / "s.png"), 2, "orvbmp: unknown option --frobnicate"},
        {"pages delete " + ico + " --bpp 4", 2, "orvbmp: unknown option --bpp"},
        {"pages delete " + ico + " " + small + " --page 1", 2, "orvbmp: unexpected " + (dir / "small.bmp").string()},
        {"pages " + ico + " " + small, 2, "orvbmp: unexpected " + (dir / "small.bmp").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        // Cuts the output to the length of the expected text, so this is a check of how it begins.
        EXPECT_EQ(r.out.substr(0, c.says.size()), c.says) << r.out;
        if (c.status == 0) {
            // Ensures that the JSON for one file is one line, which a script can read line by
            // line.
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        }
    }
    // The cases that name the icon for an edit are all refused, so its bytes have to be the same
    // as before them.
    EXPECT_EQ(readFile(dir / "p.ico"), icon);
    EXPECT_FALSE(std::filesystem::exists(dir / "s.png"));
}

// A page the file does not have is refused with the pages it has. The filter takes
// the nearest page instead, which is not the page the person named.
TEST(Tool, PagesOutOfRangeAreRefusedWithTheRange) {
    // The file has two pages, so 3 is the first number past the end for delete and convert, and is
    // still a valid place for insert.
    TempDir dir;
    writeFile(dir / "m.ico", iconFile(1, {{8, 8, 0, 1, 24, iconImage(8, 8, 24)}, {4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    writeFile(dir / "one.bmp", bmpFile(infoHeader({40, 2, 2, 24}), {}, Bytes(16, 0)));
    writeRgbaPng(dir / "x.png", Bytes(3 * 3 * 4, 255), 3, 3);
    const Bytes before = readFile(dir / "m.ico");
    const std::string ico = quoted(dir / "m.ico"), x = quoted(dir / "x.png"), name = (dir / "m.ico").string();
    const std::string out = " " + quoted(dir / "p.png");
    // Shared by the commands that only need an existing page; commands that edit add that the file
    // is unchanged, while convert and info, which do not write to it, do not.
    const std::string range = ": --page 3 is out of range; the file has pages 1 to 2";
    struct Case {
        std::string args;
        std::string says;
    };
    // replace takes 1 to 2, but insert takes 1 to 3, since a page may also go after the last one.
    // For a file that is no icon or cursor the message says that it holds one image, in place of a
    // range.
    const Case cases[] = {
        {"pages replace " + ico + " " + x + " --page 9",
         "orvbmp: " + name + ": --page 9 is out of range; replace takes 1 to 2, the file is unchanged\n"},
        {"pages insert " + ico + " " + x + " --page 9",
         "orvbmp: " + name + ": --page 9 is out of range; insert takes 1 to 3, the file is unchanged\n"},
        {"pages delete " + ico + " --page 3", "orvbmp: " + name + range + ", the file is unchanged\n"},
        {"convert " + ico + out + " --page 3", "orvbmp: " + name + range + "\n"},
        {"convert " + quoted(dir / "one.bmp") + out + " --page 2",
         "orvbmp: " + (dir / "one.bmp").string() + ": --page 2 is out of range; the file holds one image\n"},
        {"convert " + x + out + " --page 2",
         "orvbmp: " + (dir / "x.png").string() + ": --page 2 is out of range; the file holds one image\n"},
        {"info --page 3 " + ico, "orvbmp: " + name + range + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.says);
    }
    EXPECT_EQ(readFile(dir / "m.ico"), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "p.png"));
    const ToolRun json = run("info --json --page 3 " + ico + " " + quoted(dir / "one.bmp"));
    EXPECT_EQ(json.status, 1);
    // The same sentence as in the plain message, under its own result name, so that a script can
    // tell a wrong page number from a damaged file.
    EXPECT_NE(json.out.find("\"result_name\":\"RC_PAGE_RANGE\",\"message\":\"" + jsonText(dir / "m.ico") + range + "\",\"ok\":false}"),
              std::string::npos)
        << json.out;

    // The ends of each range are taken: insert at N + 1, then replace the new last page.
    ASSERT_EQ(run("pages insert " + ico + " " + x + " --page 3").status, 0);
    // The page just inserted at 3 was 3 pixels wide and this one is 2, so the width read back
    // shows whether it was replaced.
    ASSERT_EQ(run("pages replace " + ico + " " + quoted(dir / "one.bmp") + " --page 3").status, 0);
    EXPECT_EQ(orv::info(name, 3).width, 2);
    // Page 2 still has its old width, so neither edit moved or overwrote the pages in front.
    EXPECT_EQ(orv::info(name, 2).width, 4);
    if (haveIcotool()) {
        const std::string listed = icotoolList(dir / "m.ico");
        // An independent reader must find three pages and no fourth: a replace that added a page
        // instead would show up here.
        EXPECT_EQ(listed.find("--index=4"), std::string::npos) << listed;
        EXPECT_NE(listed.find("--index=3 --width=2 --height=2"), std::string::npos) << listed;
    }
}

// An option that contradicts OUT, or that the conversion would ignore, is refused
// before anything is written, so that nobody believes it applied.
TEST(Tool, ContradictoryAndIgnoredOptionsAreRefused) {
    // The cases share one set of inputs, and after each one none of the possible outputs may
    // exist.
    TempDir dir;
    writeRgbaPng(dir / "rgb.png", Bytes(6 * 4 * 4, 200), 6, 4);
    writeFile(dir / "raw", Bytes(16, 0));
    writeFile(dir / "pal", Bytes(8, 0));
    // Ends with a space so that a case can put the output right behind it, or repeat it to give
    // two input pictures.
    const std::string in = quoted(dir / "rgb.png") + " ";
    auto at = [&](const char* name) { return (dir / name).string(); };
    struct Case {
        std::string args;
        int status;
        std::string says;  // the first line
    };
    // The status separates two kinds of refusal. 2 means that the options contradict each other or
    // the output's name. 1 is expected where bmp-rle meets a depth it cannot encode, be it the one
    // given with --bpp or the one chosen without it.
    const Case cases[] = {
        {in + quoted(dir / "x.png") + " --format ico", 2,
         at("x.png") + " ends in .png, but --format ico writes an icon: end it in .ico, or leave out --format"},
        {in + quoted(dir / "x.bmp") + " --format cur", 2,
         at("x.bmp") + " ends in .bmp, but --format cur writes a cursor: end it in .cur, or leave out --format"},
        {in + quoted(dir / "x.ico") + " --format os2v2", 2,
         at("x.ico") + " ends in .ico, but --format os2v2 writes a bitmap: end it in .bmp, or leave out --format"},
        {in + quoted(dir / "x.gif"), 2,
         "cannot tell the output format from the name " + at("x.gif") + ": end it in .png, .bmp, .dib, .ico or .cur, or give --format"},
        {in + quoted(dir / "x.bmp") + " --format bmp-rle", 1,
         at("x.bmp") + ": bmp-rle is run-length encoded only at 4 or 8 bits per pixel, not 24; give --bpp 8 or --bpp 4"},
        {in + quoted(dir / "x.bmp") + " --format bmp-rle --bpp 1", 1,
         at("x.bmp") + ": bmp-rle is run-length encoded only at 4 or 8 bits per pixel, not 1; give --bpp 8 or --bpp 4"},
        {in + quoted(dir / "x.png") + " --bpp 8", 2, "--bpp does nothing for PNG output"},
        {in + quoted(dir / "x.bmp") + " --compression rle8", 2, "--compression describes headerless data: give --raw too"},
        {in + quoted(dir / "x.bmp") + " --offset 4", 2, "--offset describes headerless data: give --raw too"},
        {in + quoted(dir / "x.bmp") + " --masks 1,2,3", 2, "--masks describes headerless data: give --raw too"},
        {in + quoted(dir / "x.bmp") + " --top-down", 2, "--top-down describes headerless data: give --raw too"},
        {in + quoted(dir / "x.bmp") + " --palette " + quoted(dir / "pal"), 2, "--palette describes headerless data: give --raw too"},
        {in + quoted(dir / "x.ico") + " --hotspot 1,1", 2, "--hotspot is for cursor output (OUT.cur or --format cur)"},
        {in + quoted(dir / "x.png") + " --json", 2, "--json is for --out-dir"},
        {in + quoted(dir / "x.png") + " --files-from " + quoted(dir / "pal"), 2, "--files-from is for --out-dir"},
        {"--raw 2x2x8 --page 2 " + quoted(dir / "raw") + " " + quoted(dir / "x.png"), 2,
         "--page does not go with --raw: headerless data is one image"},
        {in + quoted(dir / "x.png") + " --page 1 --all-pages", 2, "give --page or --all-pages, not both"},
        // Raw options that the depth given makes meaningless: only 16-bit pixels are read
        // through masks, and only indexed ones through a palette.
        {"--raw 8x8x24 --masks 255,65280,16711680 " + quoted(dir / "raw") + " " + quoted(dir / "x.png"), 2,
         "--masks is for 16-bit data (--raw WIDTHxHEIGHTx16)"},
        {"--raw 8x8x32 --masks 255,65280,16711680 " + quoted(dir / "raw") + " " + quoted(dir / "x.png"), 2,
         "--masks is for 16-bit data (--raw WIDTHxHEIGHTx16)"},
        {"--raw 8x8x32 --compression bitfields --masks 255,65280,16711680 " + quoted(dir / "raw") + " " +
             quoted(dir / "x.png"), 2, "--masks is for 16-bit data (--raw WIDTHxHEIGHTx16)"},
        {"--raw 8x8x8 --masks 1,2,4 " + quoted(dir / "raw") + " " + quoted(dir / "x.png"), 2,
         "--masks is for 16-bit data (--raw WIDTHxHEIGHTx16)"},
        {"--raw 8x8x24 --palette " + quoted(dir / "pal") + " " + quoted(dir / "raw") + " " + quoted(dir / "x.png"), 2,
         "--palette is for data of 8 bits or fewer: deeper pixels hold their colours"},
        {"--raw 8x8x16 --palette " + quoted(dir / "pal") + " " + quoted(dir / "raw") + " " + quoted(dir / "x.png"), 2,
         "--palette is for data of 8 bits or fewer: deeper pixels hold their colours"},
        {in + in + quoted(dir / "x.png"), 2,
         "many pictures go into an icon or cursor (OUT.ico or OUT.cur); to convert each, give --to and --out-dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run("convert " + c.args);
        EXPECT_EQ(r.status, c.status);
        // Usage errors have a second line that points to the help, and the refusals with status 1
        // need not, so only the first line is compared.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "orvbmp: " + c.says);
        for (const char* out : {"x.png", "x.bmp", "x.ico", "x.gif"}) EXPECT_FALSE(std::filesystem::exists(dir / out)) << out;
    }
    // What the refusals point to works: run-length data at 8 and 4 bits, and --format for a name without a known extension.
    ASSERT_EQ(run("convert " + in + quoted(dir / "r8.bmp") + " --format bmp-rle --bpp 8").status, 0);
    ASSERT_EQ(run("convert " + in + quoted(dir / "r4.bmp") + " --format bmp-rle --bpp 4").status, 0);
    ASSERT_EQ(run("convert " + in + quoted(dir / "icon.data") + " --format ico").status, 0);
    // Skipping comes after the tool's own statuses have been checked, so without the library only
    // the outside reading is lost.
    if (!havePil()) GTEST_SKIP() << "python3-pil is not installed";
    // The program is handed over inside single quotes, so its strings use double quotes.
    const ToolRun pil = python("import sys\nfrom PIL import Image\nfor f in sys.argv[1:]:\n im = Image.open(f)\n"
                               " print(im.format, im.info.get(\"compression\"), im.size)",
                               {dir / "r8.bmp", dir / "r4.bmp", dir / "icon.data"});
    // The number is the bitmap's compression code, 1 for RLE8 and 2 for RLE4, so both files are
    // really run-length encoded. The third file is recognised by its contents as an icon, although
    // its name says nothing.
    EXPECT_EQ(pil.out, "BMP 1 (6, 4)\nBMP 2 (6, 4)\nICO None (6, 4)\n");
}

// sheet writes what OUT's name says, as convert does.
TEST(Tool, SheetWritesTheFormatItsOutputNames) {
    // Writes the same sheet under three extensions and has another program say what each file is.
    TempDir dir;
    writeFile(dir / "m.ico", iconFile(1, {{8, 8, 0, 1, 24, iconImage(8, 8, 24)}, {4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    const std::string ico = quoted(dir / "m.ico") + " ";
    for (const char* out : {"s.png", "s.bmp", "s.ico"}) ASSERT_EQ(run("sheet " + ico + quoted(dir / out)).status, 0) << out;
    const ToolRun r = run("sheet " + ico + quoted(dir / "s.gif"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "orvbmp: cannot tell the output format from the name " +
                                                     (dir / "s.gif").string() + ": end it in .png, .bmp, .dib, .ico or .cur, or give --format");
    if (!havePil()) GTEST_SKIP() << "python3-pil is not installed";
    const ToolRun pil = python("import sys\nfrom PIL import Image\nfor f in sys.argv[1:]:\n im = Image.open(f)\n print(im.format, im.size)",
                               {dir / "s.png", dir / "s.bmp", dir / "s.ico"});
    // The width is 8 + 70 + 8 + 70 + 8 = 164, with labels of 70 pixels. The height is the taller
    // page's 8 rows plus 56 for margins and label. That stays below 256, so the sheet also fits
    // into an icon.
    EXPECT_EQ(pil.out, "PNG (164, 64)\nBMP (164, 64)\nICO (164, 64)\n");  // each column as wide as its label
}

namespace {

// An icon whose `entries` directory entries all lead to one 1-bit bitmap image `width`
// pixels wide and one row high, of which the file holds 16 bytes of rows.
Bytes sharedWideIcon(uint32_t width, uint16_t entries) {
    // The header's height is 2 because an icon image counts its colour row and its mask row
    // together; the picture is one row high.
    Bytes image = infoHeader({40, static_cast<int32_t>(width), 2, 1});
    append(image, {0, 0, 0, 0, 255, 255, 255, 0});
    append(image, Bytes(16, 0x55));
    Bytes out(6 + 16 * static_cast<size_t>(entries), 0);
    put16(out, 2, 1);
    put16(out, 4, entries);
    for (size_t i = 0; i < entries; ++i) {
        const size_t at = 6 + 16 * i;
        // The width and height bytes of the entry stay 0, which stands for 256, as one byte cannot
        // hold the real width. That is found only in the image's own header.
        out[at + 2] = 2;
        put16(out, at + 4, 1);
        put16(out, at + 6, 1);
        put32(out, at + 8, static_cast<uint32_t>(image.size()));
        // While the loop runs, out holds just the directory, so its size is where the image will
        // begin. The image must be appended after the loop, or the offsets would point behind it.
        // All entries get the same size and offset.
        put32(out, at + 12, static_cast<uint32_t>(out.size()));
    }
    append(out, image);
    return out;
}

}  // namespace

// The sheet is drawn on an RGBA canvas as wide as all the pages: a page or many entries
// leading to one wide image make a canvas that is held to the limits like any image
// (its size in 64 bits, never wrapped), refused before it is allocated.
TEST(Tool, SheetCanvasIsHeldToTheLimits) {
    // The files are tiny, yet their pages add up to canvases of gigabytes, so a tool that
    // allocated before checking would fail here in another way than the expected message.
    TempDir dir;
    writeFile(dir / "w27.ico", sharedWideIcon(1u << 27, 1));
    writeFile(dir / "w25.ico", sharedWideIcon(1u << 25, 1));
    // 64 pages of 33554432 pixels and 65 margins of 8 make 2147484168, more than a signed 32-bit
    // width can hold, from a file of 1094 bytes.
    writeFile(dir / "w25x64.ico", sharedWideIcon(1u << 25, 64));
    writeFile(dir / "small.ico", iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}}));
    writeFile(dir / "page200.ico", iconFile(1, {{200, 200, 0, 1, 24, iconImage(200, 200, 24)}}));
    const std::string noBlock = "more than one block of this program's memory can hold (" +
                                std::to_string(orv::addressableBytes()) + " bytes)";
    struct Case {
        std::string file, options;
        std::string says;  // empty: the sheet is written
    };
    // Two peaks are counted and the larger one decides. For the small page it is the writing: 86 x
    // 60 x 4 = 20640, plus a copy with rows of 258 bytes padded to 260, 15600, makes 36240. For
    // the large page it is the drawing: 221184 + 120000 + 160000 = 501184. Each limit is tried at
    // the exact sum and one below.
    const Case cases[] = {
        {"w27.ico", "",
         ": the sheet of its pages: the image is 134217744 x 57 pixels at 32 bits, 30601645632 bytes of pixel storage, "
         "above the limit of 536870912 (--max-memory)"},
        {"w25.ico", "",
         ": the sheet of its pages: the image is 33554448 x 57 pixels at 32 bits, 7650414144 bytes of pixel storage, "
         "above the limit of 536870912 (--max-memory)"},
        {"w25x64.ico", " --max-pixels 1000000000000",  // a width beyond 32 bits
         ": the sheet of its pages: the image is 2147484168 x 57 pixels at 32 bits, 489626390304 bytes of pixel "
         "storage, " + noBlock},
        {"w25x64.ico", " --max-memory 1000000000000",
         ": the sheet of its pages: the image is 2147484168 x 57 pixels at 32 bits, 489626390304 bytes of pixel "
         "storage, " + noBlock},
        // The 4-pixel page's column is as wide as its label, and the labels go under the pages.
        {"small.ico", " --max-memory 20639",
         ": the sheet of its pages: the image is 86 x 60 pixels at 32 bits, 20640 bytes of pixel storage, above the "
         "limit of 20639 (--max-memory)"},
        // What is held at once counts together: the canvas (20640 bytes) and its 24-bit
        // copy (15600), or, for a large page, the canvas (221184), the page (120000) and
        // its RGBA copy (160000).
        {"small.ico", " --max-memory 20640",
         ": the sheet of its pages: the image is 86 x 60 pixels at 32 bits, and with what is drawn on it and written "
         "from it, 36240 bytes of pixel storage at once, above the limit of 20640 (--max-memory)"},
        {"small.ico", " --max-memory 36239",
         ": the sheet of its pages: the image is 86 x 60 pixels at 32 bits, and with what is drawn on it and written "
         "from it, 36240 bytes of pixel storage at once, above the limit of 36239 (--max-memory)"},
        {"small.ico", " --max-memory 36240", ""},
        {"page200.ico", " --max-memory 501183",
         ": the sheet of its pages: the image is 216 x 256 pixels at 32 bits, and with what is drawn on it and written "
         "from it, 501184 bytes of pixel storage at once, above the limit of 501183 (--max-memory)"},
        {"page200.ico", " --max-memory 501184", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + c.options);
        // A sheet left by an earlier successful case would make the check for a missing output
        // fail.
        std::filesystem::remove(dir / "s.png");
        const ToolRun r = run("sheet " + quoted(dir / c.file) + " " + quoted(dir / "s.png") + c.options);
        if (c.says.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        // The message names the icon and not the output, because the icon's pages are what makes
        // the sheet too large.
        EXPECT_EQ(r.out, "orvbmp: " + (dir / c.file).string() + c.says + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "s.png"));
    }
}

// The keys added for scripts, on fixtures of every kind: the filter names the V4 and
// V5 headers OS/2 2.x, so header_size and kind tell them apart.
TEST(Tool, InfoJsonTellsKindHeaderCompressionAndSize) {
    // One fixture for each combination of file kind, header size and compression that the keys
    // have to tell apart.
    TempDir dir;
    const Bytes masks = bitMasks(0x7C00, 0x03E0, 0x001F);
    struct Case {
        const char* name;
        Bytes file;
        std::string keys;
    };
    // The 108 and 124-byte headers are reported as bmp and the 64-byte one as os2v2. The
    // run-length files hold nothing but the code that ends a picture, enough for a description. A
    // page stored as PNG has no bitmap header, hence null. In the cursor's entry, the two numbers
    // after the colour count are the hot spot, 5,6, reported as stored although the page is only 4
    // x 4.
    const Case cases[] = {
        {"v5.bmp", bmpFile(infoHeader({124, 2, 2, 24}), {}, Bytes(16, 0)),
         "\"kind\":\"bmp\",\"header_size\":124,\"compression_kind\":\"none\""},
        {"v4.bmp", bmpFile(infoHeader({108, 2, 2, 16, 3}), masks, Bytes(8, 0)),
         "\"kind\":\"bmp\",\"header_size\":108,\"compression_kind\":\"bitfields\""},
        {"os2.bmp", bmpFile(infoHeader({64, 2, 2, 24}), {}, Bytes(16, 0)),
         "\"kind\":\"os2v2\",\"header_size\":64,\"compression_kind\":\"none\""},
        {"core.bmp", bmpFile(coreHeader(2, 2, 24), {}, Bytes(16, 0)),
         "\"kind\":\"os2v1\",\"header_size\":12,\"compression_kind\":\"none\""},
        {"rle8.bmp", bmpFile(infoHeader({40, 2, 2, 8, 1}), palette(256), {0, 1}),
         "\"kind\":\"bmp-rle\",\"header_size\":40,\"compression_kind\":\"rle8\""},
        {"rle4.bmp", bmpFile(infoHeader({40, 2, 2, 4, 2}), palette(16), {0, 1}),
         "\"kind\":\"bmp-rle\",\"header_size\":40,\"compression_kind\":\"rle4\""},
        {"fields.bmp", bmpFile(infoHeader({40, 2, 2, 16, 3}), masks, Bytes(8, 0)),
         "\"kind\":\"bmp\",\"header_size\":40,\"compression_kind\":\"bitfields\""},
        {"i.ico", iconFile(1, {{4, 4, 0, 1, 24, iconImage(4, 4, 24)}}),
         "\"kind\":\"ico\",\"header_size\":40,\"compression_kind\":\"none\""},
        {"png.ico", iconFile(1, {{16, 16, 0, 1, 32, pngStream(16, 16, true)}}),
         "\"kind\":\"ico-large\",\"header_size\":null,\"compression_kind\":\"png\""},
        {"c.cur", iconFile(2, {{4, 4, 0, 5, 6, iconImage(4, 4, 24)}}),
         "\"kind\":\"cur\",\"header_size\":40,\"compression_kind\":\"none\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / c.name, c.file);
        const ToolRun r = run("info --json " + quoted(dir / c.name));
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string hotspot = std::string(c.name) == "c.cur" ? "[5,6]" : "null";
        // The keys are matched as one unbroken run up to the closing brace, so their order counts
        // and nothing may come after the hot spot.
        EXPECT_NE(r.out.find(",\"ok\":true," + c.keys + ",\"file_size\":" + std::to_string(c.file.size()) +
                             ",\"hotspot\":" + hotspot + "}\n"),
                  std::string::npos)
            << r.out;
    }
}

// Outputs replace whole files: the old file's permission bits stay, a symlink's
// target is replaced and the link kept, and no temporary file is left.
TEST(Tool, OutputsReplaceTheFileTheNameStandsFor) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows keeps no permission bits, and makes symbolic links only with a privilege";
#endif
    // Converts onto an existing file and onto a link, then looks at everything around the contents
    // that a replacement could lose.
    TempDir dir;
    writeRgbaPng(dir / "in.png", Bytes(2 * 2 * 4, 90), 2, 2);
    writeFile(dir / "old.bmp", {'o', 'l', 'd'});
    // Read and write for the owner and read for the group: a set that differs from the usual one
    // for new files, so it would not come about by itself if the bits were not carried over.
    std::filesystem::permissions(dir / "old.bmp", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                      std::filesystem::perms::group_read);
    writeFile(dir / "target.bmp", {'o', 'l', 'd'});
    std::filesystem::create_symlink(dir / "target.bmp", dir / "link.bmp");
    for (const char* out : {"old.bmp", "link.bmp"}) ASSERT_EQ(run("convert " + quoted(dir / "in.png") + " " + quoted(dir / out)).status, 0);
    EXPECT_EQ(std::filesystem::status(dir / "old.bmp").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bmp"));
    // Read through the target's own name: the new picture has to be there, not in a file that took
    // the place of the link.
    EXPECT_EQ(orv::info((dir / "target.bmp").string()).width, 2);
    EXPECT_EQ(orv::info((dir / "old.bmp").string()).width, 2);
    // The four are the input, the two old files and the link; a fifth would be a temporary file.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 4u);
}

TEST(Tool, FileNamesOutsideAscii) {
    // The name has to survive each step: the command line, the printed output, the files written
    // and the API's own functions.
    TempDir dir;
    // Latin, CJK and a character beyond the 16-bit plane (a surrogate pair in UTF-16).
    const std::string name = "bild-\xC3\xA4\xC3\xB6-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x96\xBC";
    // The text is UTF-8 and goes through filePath to become a path, and through pathText to become
    // text again, so the test does not depend on how the platform stores names.
    const std::filesystem::path bmp = dir.path() / orv::filePath(name + ".bmp");
    writeFile(bmp, bmpFile(infoHeader({40, 4, 3, 24}), {}, Bytes(48, 0x40)));
    ToolRun r = run("info --json " + quoted(bmp));
    EXPECT_EQ(r.status, 0) << r.out;
    // The name has to appear in the JSON as it is, not as escaped code points.
    EXPECT_NE(r.out.find(name + ".bmp\",\"result\":1,"), std::string::npos) << r.out;
    for (const char* extension : {".ico", ".png"}) {
        SCOPED_TRACE(extension);
        const std::filesystem::path out = dir.path() / orv::filePath(name + extension);
        r = run("convert " + quoted(bmp) + " " + quoted(out));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(std::filesystem::exists(out));
    }
    orv::Image png;
    EXPECT_TRUE(orv::readPng(orv::pathText(dir.path() / orv::filePath(name + ".png")), png));
    // Opening the outputs by the same name through the API shows that the tool created exactly
    // that name and not a changed form of it.
    EXPECT_EQ(orv::info(orv::pathText(dir.path() / orv::filePath(name + ".ico"))).format, FMT_ICON);
    r = run("pages " + quoted(dir.path() / orv::filePath(name + ".ico")));
    EXPECT_EQ(r.status, 0) << r.out;
}

// A name that is not UTF-8 has no UTF-16 form for the kernel: read as if it were,
// caf\xe9.bmp became the name of another file (caf\xe9\xae\xa2mp, whose first three
// bytes a loose decoder took for one character). It is refused, and nothing is opened.
TEST(Tool, NamesThatAreNotUtf8AreRefused) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows hands the tool its arguments in UTF-16, always valid";
#else
    TempDir dir;
    const std::filesystem::path badPath = dir / "caf\xe9.bmp";
    // The decoy's name is what joining the bytes blindly gives: after 0xE9 a decoder expects two
    // more bytes and keeps their low six bits, which turns the dot, 0x2E, into 0xAE and the b,
    // 0x62, into 0xA2.
    const std::string bad = badPath.string(), decoy = (dir / "caf\xe9\xae\xa2mp").string();
    writeFile(bad, bmpFile(infoHeader({40, 4, 3, 24}), {}, Bytes(48, 0x40)));
    // Its size of 9 x 7 differs from the other file's 4 x 3, so the output would give away which
    // of them was opened.
    writeFile(decoy, bmpFile(infoHeader({40, 9, 7, 8}), palette(256), Bytes(7 * 12, 1)));
    // In messages the invalid byte is shown as a backslash, x and two digits, so that the output
    // itself stays valid text.
    const std::string shown = dir.path().string() + "/caf\\xe9.bmp";
    struct Case {
        std::string args;
        const char* command;
    };
    // In the second convert case the input x.bmp does not exist either, but the complaint is about
    // the output's name: names are checked before any file is opened.
    const Case cases[] = {
        {"info " + quoted(badPath), "info"},
        {"info --json " + quoted(badPath), "info"},
        {"convert " + quoted(badPath) + " " + quoted(dir / "o.png"), "convert"},
        {"convert " + quoted(dir / "x.bmp") + " " + quoted(dir / "caf\xe9.png"), "convert"},
        {"pages " + quoted(badPath), "pages"},
        {"sheet " + quoted(badPath) + " " + quoted(dir / "o.png"), "sheet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 2);
        const std::string name = c.args.find("caf\xe9.png") != std::string::npos ? dir.path().string() + "/caf\\xe9.png" : shown;
        EXPECT_EQ(r.out, "orvbmp: " + name + " is not valid UTF-8: orvbmp takes file names in UTF-8 only\nsee orvbmp help " +
                             c.command + "\n");
        EXPECT_EQ(r.out.find("9 x 7"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "o.png"));
    // The API opens nothing for such a name: it has no UTF-16 form.
    EXPECT_TRUE(orv::widePath(bad).empty());
    // info and load both report an open failure, so a caller needs no separate case for such
    // names.
    EXPECT_TRUE(orv::info(bad).openFailed);
    EXPECT_EQ(orv::load(bad).result, RC_OPEN_READ);
    struct Text {
        const char* bytes;
        bool valid;
    };
    // The third text is the replacement character U+FFFD itself, which is valid: a check that
    // decodes and then looks for that character would wrongly refuse it. The last two are a
    // character cut off after two of its three bytes and a continuation byte with nothing before
    // it.
    for (const Text& t : {Text{"caf\xc3\xa9", true}, {"\xf0\x9f\x96\xbc", true}, {"\xef\xbf\xbd", true},
                          {"caf\xe9", false}, {"\xc0\xaf", false},   // an overlong '/'
                          {"\xed\xa0\x80", false},                      // a surrogate
                          {"\xf4\x90\x80\x80", false},                  // past U+10FFFF
                          {"\xe6\x97", false}, {"\x80", false}})
        EXPECT_EQ(orv::validUtf8(t.bytes), t.valid) << t.bytes;
#endif
}

// A few bytes that claim 65535 pages: the listing says once which entries the file
// does not hold, instead of a line for each of them.
TEST(Tool, PagesOfADirectoryTheFileCutsShort) {
    // Covers both wordings of the message: a range of missing entries, and a single one.
    TempDir dir;
    writeFile(dir / "claims.ico", {0, 0, 1, 0, 0xFF, 0xFF});
    ToolRun r = run("pages " + quoted(dir / "claims.ico"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("pages 1 to 65535: the file ends before their directory entries (RC_READ -7)"), std::string::npos)
        << r.out;
    // Fewer than four lines for 65535 claimed pages, so the output does not grow with a number
    // taken from the file.
    EXPECT_LT(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;

    Bytes icon = iconFile(1, {{16, 16, 0, 1, 8, iconImage(16, 16, 8)}, {8, 8, 0, 1, 4, iconImage(8, 8, 4)}});
    // Bytes 4 and 5 of the file hold the page count, which now says one more than the directory
    // has.
    put16(icon, 4, 3);  // a third entry, and the file ends where it would begin
    // 38 bytes: the header and two whole entries. The images are cut away too, but only the third
    // page may be reported as having no entry.
    icon.resize(6 + 16 * 2);
    writeFile(dir / "three.ico", icon);
    r = run("pages " + quoted(dir / "three.ico"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("page 3: the file ends before its directory entry (RC_READ -7)"), std::string::npos) << r.out;
}
