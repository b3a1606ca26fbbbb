/*
 * Runs python3-pil and ImageMagick as shell commands and collects what they decode through raw
 * files in the caller's scratch directory. Both decoders end in an Rgba, whose pixels the two
 * counting functions then compare four bytes at a time.
 */
#include "tests/References.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fs = std::filesystem;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// True only for exit status 0; the command's own output is discarded, so a failure shows up as
// false alone.
bool quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

Rgba readRgba(const fs::path& file) {
    const Bytes b = readFile(file);
    Rgba r;
    // Without a full header the result stays 0 x 0 with no pixels.
    if (b.size() < 8) return r;
    r.width = static_cast<int32_t>(le32(b, 0));
    r.height = static_cast<int32_t>(le32(b, 4));
    r.pixels.assign(b.begin() + 8, b.end());
    return r;
}

bool havePil() {
#if defined(_WIN32)
    return false;
#else
    // The static runs the probe once per process; later calls reuse the answer.
    static const bool have = fs::exists(kPython) && quiet(std::string(kPython) + " -c 'import PIL'");
    return have;
#endif
}

bool haveMagick() {
#if defined(_WIN32)
    return false;
#else
    static const bool have = quiet("convert -version");
    return have;
#endif
}

std::string referencesMissing(bool pil, bool magick) {
#if defined(_WIN32)
    (void)pil;
    (void)magick;
    return "the outside references run with the Linux build";
#else
    if (pil && !havePil()) return "python3-pil is not installed (./run setup installs it)";
    if (magick && !haveMagick()) return "imagemagick is not installed (./run setup installs it)";
    return "";
#endif
}

std::map<std::string, Rgba> pilDecode(const TempDir& scratch, const std::vector<fs::path>& files) {
    const fs::path out = scratch / "pil";
    fs::create_directories(out);
    std::string command = std::string(kPython) + " '" + ORV_SOURCE_DIR + "/tests/reference_decode.py' '" + out.string() + "'";
    for (const fs::path& f : files) command += " '" + f.string() + "'";
    EXPECT_TRUE(quiet(command));
    std::map<std::string, Rgba> decoded;
    for (const auto& e : fs::directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        // For example, "a.bmp.rgba" has 10 characters, so the first 5 give the key "a.bmp".
        decoded[name.substr(0, name.size() - 5)] = readRgba(e.path());  // without ".rgba"
        // Calls with the same scratch share this directory, so a file left here would turn up in
        // the next call's map.
        fs::remove(e.path());
    }
    return decoded;
}

Rgba magickDecode(const TempDir& scratch, const fs::path& file, int frame) {
    Rgba r;
    // The quotes also keep the shell from treating the brackets as a pattern.
    const std::string source = "'" + file.string() + "[" + std::to_string(frame) + "]'";
    // The rgba: output below has no header, so the size has to be asked for separately.
    FILE* pipe = popen(("identify -format '%w %h' " + source + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return r;
    if (std::fscanf(pipe, "%d %d", &r.width, &r.height) != 2) r.width = r.height = 0;
    pclose(pipe);
    const fs::path out = scratch / "magick.rgba";
    if (r.width == 0 || !quiet("convert " + source + " -depth 8 'rgba:" + out.string() + "'")) return Rgba{};
    r.pixels = readFile(out);
    return r;
}

size_t visibleDifferences(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return SIZE_MAX;
    size_t n = 0;
    for (size_t i = 0; i + 3 < a.size(); i += 4)
        n += (a[i + 3] == 0 && b[i + 3] == 0) || std::memcmp(&a[i], &b[i], 4) == 0 ? 0 : 1;
    return n;
}

size_t differences(const Bytes& a, const Bytes& b, int bits) {
    if (a.size() != b.size()) return SIZE_MAX;
    // With bits = 5 the mask is 0xF8: 0x84 and 0x87 both become 0x80 and match, while 0x88
    // differs.
    const uint8_t keep = static_cast<uint8_t>(0xFF << (8 - bits));
    size_t n = 0;
    for (size_t i = 0; i + 3 < a.size(); i += 4) {
        bool same = true;
        for (size_t c = 0; c < 4; ++c) same = same && (a[i + c] & keep) == (b[i + c] & keep);
        n += same ? 0 : 1;
    }
    return n;
}
