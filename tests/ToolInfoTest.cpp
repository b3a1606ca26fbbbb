// What `orvbmp info` says of headers, compressions, short pixel data and PNG files,
// and where it says that a file failed.

#include <string>

#include "kernel/Codes.h"
#include "tests/Support.h"
#include "tests/ToolSupport.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A 2 x 2 palette PNG of `depth` bits with a tRNS chunk, or a 16-bit RGB one without.
Bytes smallPng(uint8_t colourType, uint8_t depth) {
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr(13, 0);
    ihdr[3] = 2;
    ihdr[7] = 2;
    ihdr[8] = depth;
    ihdr[9] = colourType;
    pngChunk(out, "IHDR", ihdr);
    if (colourType == 3) {
        pngChunk(out, "PLTE", {0, 0, 0, 255, 255, 255});
        pngChunk(out, "tRNS", {0});
    }
    const size_t rowBytes = colourType == 3 ? (2 * depth + 7) / 8 : 2 * 3 * depth / 8;
    pngEnd(out, Bytes(2 * (1 + rowBytes), 0));
    return out;
}

}  // namespace

// The filter gives the V4 and V5 headers the OS/2 2.x code, which stays; the header
// line names them, and a bit-field file's compression is called so.
TEST(ToolInfo, NamesTheHeaderAndTheCompression) {
    TempDir dir;
    struct Case {
        const char* name;
        Bytes file;
        std::string format, header, compression;
    };
    const Case cases[] = {
        {"v5.bmp", bmpFile(infoHeader({124, 2, 2, 24}), {}, Bytes(16, 0)), "FMT_BMP_OS2V2 (bmp)",
         "Windows V5 header, 124 bytes", "none"},
        {"v4.bmp", bmpFile(infoHeader({108, 2, 2, 16, 3}), bitMasks(0xF800, 0x07E0, 0x001F), Bytes(8, 0)), "FMT_BMP_OS2V2 (bmp)",
         "Windows V4 header, 108 bytes", "bitfields"},
        {"v3.bmp", bmpFile(infoHeader({56, 2, 2, 16, 3}), bitMasks(0xF800, 0x07E0, 0x001F), Bytes(8, 0)), "FMT_BMP_OS2V2 (bmp)",
         "Windows V3 header, 56 bytes", "bitfields"},
        {"os2.bmp", bmpFile(infoHeader({64, 2, 2, 24}), {}, Bytes(16, 0)), "FMT_BMP_OS2V2 (os2v2)",
         "OS/2 2.x header, 64 bytes", "none"},
        {"os2short.bmp", bmpFile(infoHeader({16, 2, 2, 24}), {}, Bytes(16, 0)), "FMT_BMP_OS2V2 (os2v2)",
         "OS/2 2.x header, 16 bytes", "none"},
        {"core.bmp", bmpFile(coreHeader(2, 2, 24), {}, Bytes(16, 0)), "FMT_BMP_OS2V1 (os2v1)", "OS/2 1.x header, 12 bytes",
         "none"},
        {"fields.bmp", bmpFile(infoHeader({40, 2, 2, 16, 3}), bitMasks(0xF800, 0x07E0, 0x001F), Bytes(8, 0)), "FMT_BMP_WIN (bmp)",
         "Windows info header, 40 bytes", "bitfields"},
        {"rle8.bmp", bmpFile(infoHeader({40, 2, 2, 8, 1}), palette(256), {0, 1}), "FMT_BMP_WIN_RLE (bmp-rle)",
         "Windows info header, 40 bytes", "Run Length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / c.name, c.file);
        const ToolRun r = run("info " + quoted(dir / c.name));
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(contains(r.out, "  format       " + c.format + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "  compression  " + c.compression + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "  header       " + c.header + "\n")) << r.out;
    }
}

// Rows the file does not hold: the description succeeds (the filter only reads the
// headers), but the file is not whole, and info says so and fails.
TEST(ToolInfo, PixelDataShorterThanTheHeaderPromisesIsNamed) {
    TempDir dir;
    const Bytes whole = bmpFile(infoHeader({40, 4, 3, 24}), {}, Bytes(36, 0));  // rows of 12 bytes
    Bytes cut30 = whole;
    cut30.resize(30);
    Bytes lastByte = whole;
    lastByte.pop_back();
    Bytes fields = bmpFile(infoHeader({40, 3, 2, 16, 3}), bitMasks(0xF800, 0x07E0, 0x001F), Bytes(16, 0));  // rows of 8 bytes
    fields.resize(fields.size() - 9);
    struct Case {
        const char* name;
        Bytes file;
        int have, need;  // need 0: whole
    };
    const Case cases[] = {
        {"whole.bmp", whole, 0, 0},
        {"cut30.bmp", cut30, 0, 36},
        {"lastbyte.bmp", lastByte, 35, 36},
        {"array.bmp", bitmapArray(lastByte), 35, 36},
        {"fields.bmp", fields, 7, 16},
        // Run-length data has no size the header promises.
        {"rle.bmp", bmpFile(infoHeader({40, 64, 64, 8, 1}), palette(256), {0, 1}), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / c.name, c.file);
        const ToolRun json = run("info --json " + quoted(dir / c.name));
        const ToolRun human = run("info " + quoted(dir / c.name));
        EXPECT_TRUE(contains(json.out, "\"result\":1,")) << json.out;
        // A header the file cuts before its compression field has none to tell.
        EXPECT_EQ(contains(json.out, "\"compression_kind\":null"), c.name == std::string("cut30.bmp")) << json.out;
        if (c.need == 0) {
            EXPECT_EQ(json.status, 0);
            EXPECT_TRUE(contains(json.out, "\"problems\":[],\"ok\":true,")) << json.out;
            EXPECT_FALSE(contains(human.out, "truncated")) << human.out;
            continue;
        }
        const std::string have = std::to_string(c.have), need = std::to_string(c.need);
        EXPECT_EQ(json.status, 1);
        EXPECT_TRUE(contains(json.out, "\"problems\":[{\"kind\":\"truncated\",\"have\":" + have + ",\"need\":" + need +
                                           "}],\"ok\":false,"))
            << json.out;
        EXPECT_EQ(human.status, 1);
        EXPECT_TRUE(contains(human.out, "  truncated    the pixel data is cut short: the file holds " + have + " of its " +
                                            need + " bytes\n"))
            << human.out;
    }
}

// A PNG file, which convert reads, is described by its header.
TEST(ToolInfo, DescribesPngFiles) {
    TempDir dir;
    writeFile(dir / "rgba.png", pngStream(20, 10, true, 3780));
    writeFile(dir / "pal.png", smallPng(3, 1));
    writeFile(dir / "deep.png", smallPng(2, 16));
    struct Case {
        const char* name;
        std::string json, human;
    };
    const Case cases[] = {
        {"rgba.png",
         "\"result\":1,\"result_name\":\"RC_SUCCESS\",\"format\":75,\"format_name\":\"FMT_PNG\",\"width\":20,\"height\":10,"
         "\"bits_per_pixel\":32,\"bit_depth\":8,\"colour_type\":6,\"colour_type_name\":\"RGBA\",\"transparency\":false,"
         "\"dpi_x\":96,\"dpi_y\":96,\"problems\":[],\"ok\":true,\"kind\":\"png\",\"file_size\":",
         "  format       FMT_PNG (png)\n  size         20 x 10\n  depth        8 bits per sample, 32 bits per pixel\n"
         "  colour type  RGBA (6)\n  resolution   96 x 96 dpi\n"},
        {"pal.png", "\"bits_per_pixel\":1,\"bit_depth\":1,\"colour_type\":3,\"colour_type_name\":\"palette\",\"transparency\":true,"
                    "\"dpi_x\":null,\"dpi_y\":null,",
         "  depth        1 bit per sample, 1 bit per pixel\n  colour type  palette (3), transparency from tRNS\n  file size"},
        {"deep.png", "\"bits_per_pixel\":48,\"bit_depth\":16,\"colour_type\":2,\"colour_type_name\":\"RGB\",",
         "  depth        16 bits per sample, 48 bits per pixel\n  colour type  RGB (2)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun json = run("info --json " + quoted(dir / c.name));
        EXPECT_EQ(json.status, 0);
        EXPECT_TRUE(contains(json.out, c.json)) << json.out;
        const ToolRun human = run("info " + quoted(dir / c.name));
        EXPECT_EQ(human.status, 0);
        EXPECT_TRUE(contains(human.out, c.human)) << human.out;
    }
    // A damaged header, and a page a PNG does not have.
    Bytes damaged = pngStream(4, 4);
    damaged[20] ^= 0xFF;  // inside IHDR: its CRC no longer matches
    writeFile(dir / "damaged.png", damaged);
    ToolRun r = run("info --json " + quoted(dir / "damaged.png"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "\"result\":-9,\"result_name\":\"RC_FORMAT\",\"message\":\"" + jsonText(dir / "damaged.png") +
                                    ": not a PNG file (")) << r.out;
    r = run("info --page 2 " + quoted(dir / "rgba.png"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "orvbmp: " + (dir / "rgba.png").string() + ": --page 2 is out of range; the file holds one image\n");
}

// A person's info prints descriptions to standard output and failures to standard error.
TEST(ToolInfo, ErrorLinesGoToStandardError) {
    TempDir dir;
    writeFile(dir / "good.bmp", bmpFile(infoHeader({40, 2, 2, 24}), {}, Bytes(16, 0)));
    writeFile(dir / "bad.bmp", {'n', 'o', 't', ' ', 'a', ' ', 'b', 'm', 'p'});
    const std::string args = "info " + quoted(dir / "bad.bmp") + " " + quoted(dir / "good.bmp");
    const ToolRun both = run(args);
    EXPECT_EQ(both.status, 1);
    EXPECT_TRUE(contains(both.out, "orvbmp: " + (dir / "bad.bmp").string() + ": not a file of the bitmap family")) << both.out;
    const ToolRun output = runOutputOnly(args);
    EXPECT_EQ(output.status, 1);
    EXPECT_EQ(output.out.rfind((dir / "good.bmp").string() + "\n  format", 0), 0u) << output.out;
    EXPECT_FALSE(contains(output.out, "bad.bmp")) << output.out;
    // The JSON keeps its messages in the JSON, on standard output.
    const ToolRun json = runOutputOnly("info --json " + quoted(dir / "bad.bmp"));
    EXPECT_TRUE(contains(json.out, "\"message\":\"" + jsonText(dir / "bad.bmp") + ": not a file")) << json.out;
}
